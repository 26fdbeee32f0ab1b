import { cleanup, fireEvent, render } from '@solidjs/testing-library';
import userEvent from '@testing-library/user-event';
import { createSignal } from 'solid-js';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { App } from '../src/app/App';
import {
  SettingsDialog,
  UPDATE_SERVICE_HOST,
  type ToolPaths,
  type ToolPathsSettings,
  type WorkspacePreference,
} from '../src/app/settings/SettingsDialog';
import { createUserSettingsStore, USER_SETTINGS_KEY } from '../src/app/settings/UserSettings';
import { useClient } from '../src/app/clientContext';
import { createThemeController } from '../src/app/theme/ThemeController';

const menuButton = () => document.querySelector<HTMLButtonElement>('.app-menu-toggle')!;
const dialog = () => document.querySelector<HTMLElement>('[role="dialog"]');
const stored = () => JSON.parse(localStorage.getItem(USER_SETTINGS_KEY) ?? 'null');
const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;
const buttonNamed = (text: string, scope: ParentNode = document) =>
  Array.from(scope.querySelectorAll<HTMLButtonElement>('button')).find(
    (b) => b.textContent === text || b.getAttribute('aria-label') === text,
  )!;
const tabIds = () => Array.from(document.querySelectorAll('[role="tab"]')).map((tab) => tab.id.replace('settings-tab-', ''));

async function openSettings(user: ReturnType<typeof userEvent.setup>) {
  await user.click(menuButton());
  const entry = Array.from(document.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')).find(
    (item) => item.textContent === 'Settings',
  )!;
  await user.click(entry);
  return dialog()!;
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  document.body.innerHTML = '';
  document.documentElement.removeAttribute('style');
});

describe('settings dialog in the main frame', () => {
  it('opens on Appearance with the frame inert, stores a chosen theme at once, and resets it', async () => {
    const user = userEvent.setup();
    render(() => <App />);
    const box = await openSettings(user);
    expect(box.getAttribute('aria-labelledby')).toBe('display-settings-heading');
    expect(byId('display-settings-heading').textContent).toBe('Settings');
    expect(document.activeElement).toBe(byId('settings-tab-appearance'));
    const frame = document.querySelector('main.workspace-app')!;
    const siblings = Array.from(frame.children).filter((child) => !child.contains(box));
    expect(siblings.length).toBeGreaterThan(0);
    expect(siblings.every((child) => child.hasAttribute('inert'))).toBe(true);

    const select = byId<HTMLSelectElement>('appearance-theme');
    expect(select.value).toBe('default');
    expect(Array.from(select.querySelectorAll('optgroup')).map((group) => group.label)).toEqual(['Bundled']);
    await user.selectOptions(select, 'light');
    expect(stored().theme).toBe('light');
    expect(document.documentElement.style.getPropertyValue('--theme-scheme')).toBe('light');

    await user.click(buttonNamed('Reset display defaults', box));
    expect(stored().theme).toBeUndefined();
    expect(select.value).toBe('default');
    expect(document.documentElement.style.getPropertyValue('--theme-scheme')).toBe('dark');

    await user.keyboard('{Escape}');
    expect(dialog()).toBeNull();
    expect(siblings.some((child) => child.hasAttribute('inert'))).toBe(false);
    expect(document.activeElement).toBe(menuButton());
  });

  it('shows the stored theme as chosen when it opens', async () => {
    localStorage.setItem(
      USER_SETTINGS_KEY,
      JSON.stringify({ version: 1, uiFontSize: 14, resultFontSize: 12, rowDensity: 'compact', showBsonTypes: true, theme: 'light' }),
    );
    render(() => <App />);
    await openSettings(userEvent.setup());
    expect(byId<HTMLSelectElement>('appearance-theme').value).toBe('light');
    expect(byId<HTMLSelectElement>('row-density').value).toBe('compact');
  });

  it('closes on Escape and on Close, never on the backdrop, and gives focus back to the menu button', async () => {
    const user = userEvent.setup();
    render(() => <App />);
    await openSettings(user);
    await user.click(document.querySelector('.dialog-backdrop')!);
    expect(dialog()).not.toBeNull();
    byId('appearance-theme').focus();
    await user.keyboard('{Escape}');
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(menuButton());

    const box = await openSettings(user);
    await user.click(buttonNamed('Close', box));
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(menuButton());
  });
});

interface Harness {
  tools: ToolPathsSettings & { updates: ToolPaths[]; resets: number };
  workspace: WorkspacePreference & { calls: boolean[] };
}

function mountDialog(options: { tools?: boolean; workspace?: boolean; stored?: object } = {}) {
  if (options.stored) localStorage.setItem(USER_SETTINGS_KEY, JSON.stringify(options.stored));
  const model = createUserSettingsStore(localStorage);
  const [paths, setPaths] = createSignal<ToolPaths>({ mongodump: 'mongodump', mongorestore: 'mongorestore' });
  const [remember, setRemember] = createSignal(true);
  const harness: Harness = {
    tools: {
      updates: [],
      resets: 0,
      settings: paths,
      error: () => '',
      update(next) {
        harness.tools.updates.push(next);
        setPaths(next);
      },
      reset() {
        harness.tools.resets++;
      },
    },
    workspace: {
      calls: [],
      remember,
      setRemember(value) {
        harness.workspace.calls.push(value);
        setRemember(value);
      },
      error: () => '',
    },
  };
  const [open, setOpen] = createSignal(true);
  render(() => {
    // One controller for the dialog's life: a call inside the JSX would be
    // a getter that builds another controller, with its own effects, on
    // every read of the prop.
    const themes = createThemeController(model.settings, { native: false, client: useClient() });
    return (
      <>
        {open() && (
          <SettingsDialog
            model={model}
            themes={themes}
            tools={options.tools ? harness.tools : undefined}
            workspace={options.workspace ? harness.workspace : undefined}
            onClose={() => setOpen(false)}
          />
        )}
      </>
    );
  });
  return { model, harness, open };
}

describe('settings dialog', () => {
  it('moves between tabs by key with wrap, Home and End, keeping one tab in the Tab order', async () => {
    const user = userEvent.setup();
    mountDialog({ workspace: true });
    expect(tabIds()).toEqual([
      'appearance',
      'documents',
      'explorer',
      'colours',
      'queries',
      'notifications',
      'tools',
      'workspace',
      'updates',
    ]);
    const content = document.querySelector<HTMLElement>('.settings-content')!;
    content.scrollTop = 50;
    await user.keyboard('{ArrowLeft}');
    expect(document.activeElement?.id).toBe('settings-tab-updates');
    expect(content.scrollTop).toBe(0);
    expect(byId('settings-panel-updates').hidden).toBe(false);
    expect(byId('settings-panel-appearance').hidden).toBe(true);
    await user.keyboard('{ArrowRight}');
    expect(document.activeElement?.id).toBe('settings-tab-appearance');
    await user.keyboard('{End}');
    expect(document.activeElement?.id).toBe('settings-tab-updates');
    await user.keyboard('{Home}{ArrowRight}');
    expect(document.activeElement?.id).toBe('settings-tab-documents');
    const tabindexes = Array.from(document.querySelectorAll('[role="tab"]')).map((tab) => tab.getAttribute('tabindex'));
    expect(tabindexes.filter((value) => value === '0')).toHaveLength(1);
    expect(byId('settings-tab-documents').getAttribute('aria-selected')).toBe('true');
  });

  it('has eight tabs without a workspace and no Database Tools block without tools', () => {
    mountDialog();
    expect(tabIds()).toEqual(['appearance', 'documents', 'explorer', 'colours', 'queries', 'notifications', 'tools', 'updates']);
    expect(document.querySelector('.database-tools-settings')).toBeNull();
    expect(byId('mongosh-path')).not.toBeNull();
    expect(byId('settings-panel-updates').textContent).toContain(`Velnor asks ${UPDATE_SERVICE_HOST} for a newer version`);
    expect(UPDATE_SERVICE_HOST).toMatch(/^[a-z0-9.-]+\.[a-z]+$/);
  });

  it('sends focus that lands in a hidden panel back to the selected tab', () => {
    mountDialog();
    byId('date-format').focus();
    expect(document.activeElement?.id).toBe('settings-tab-appearance');
  });

  it('keeps at least one filter mode and offers only enabled modes as the default', async () => {
    const user = userEvent.setup();
    mountDialog({
      stored: {
        version: 1,
        uiFontSize: 14,
        resultFontSize: 12,
        rowDensity: 'comfortable',
        showBsonTypes: true,
        enabledFilterModes: ['visual'],
      },
    });
    await user.click(byId('settings-tab-queries'));
    const box = (name: string) => document.querySelector<HTMLInputElement>(`input[aria-label="${name} filter mode"]`)!;
    expect(box('Visual').disabled).toBe(true);
    expect(box('Source').checked).toBe(false);
    const options = () => Array.from(byId<HTMLSelectElement>('default-filter-mode').options).map((o) => o.textContent);
    expect(options()).toEqual(['Visual']);
    await user.click(box('Source'));
    expect(stored().enabledFilterModes).toEqual(['source', 'visual']);
    expect(options()).toEqual(['Source', 'Visual']);
    expect(box('Visual').disabled).toBe(false);
    expect(byId<HTMLSelectElement>('result-budget').selectedOptions[0].textContent).toBe('128 MB (default)');
  });

  it('edits value colours through the hex editor and its presets', async () => {
    const user = userEvent.setup();
    const { model } = mountDialog();
    await user.click(byId('settings-tab-colours'));
    expect(document.querySelectorAll('.value-colour-row')).toHaveLength(19);
    const field = byId<HTMLInputElement>('value-colour-date');
    expect(field.disabled).toBe(true);
    expect(field.value).toBe('#83d6dd');
    await user.click(document.querySelector<HTMLInputElement>('input[aria-label="Use custom Date value colour"]')!);
    expect(model.settings().valueColors).toEqual({ date: '#83d6dd' });
    fireEvent.input(field, { target: { value: '#abc' } });
    expect(field.getAttribute('aria-invalid')).toBe('true');
    expect(byId('value-colour-date-error').textContent).toBe('Enter a colour as #RRGGBB (six hex digits).');
    expect(model.settings().valueColors).toEqual({ date: '#83d6dd' });
    fireEvent.input(field, { target: { value: '#A1B2C3' } });
    expect(stored().valueColors).toEqual({ date: '#a1b2c3' });
    expect(byId('value-colour-date-error')).toBeNull();
    const swatch = document.querySelector<HTMLButtonElement>('button[aria-label="Set Date value colour to #7eecb1"]')!;
    await user.click(swatch);
    expect(stored().valueColors).toEqual({ date: '#7eecb1' });
    expect(swatch.getAttribute('aria-pressed')).toBe('true');
    await user.click(buttonNamed('Reset Date value colour'));
    expect(stored().valueColors).toBeUndefined();
    expect(field.disabled).toBe(true);
    expect(swatch.disabled).toBe(true);
  });

  it('edits tool paths and the remember choice, and Reset keeps both', async () => {
    const user = userEvent.setup();
    const { harness } = mountDialog({ tools: true, workspace: true });
    await user.click(byId('settings-tab-tools'));
    await user.type(byId('mongodump-path'), 'X');
    expect(harness.tools.updates.at(-1)).toEqual({ mongodump: 'mongodumpX', mongorestore: 'mongorestore' });
    await user.click(buttonNamed('Reset tool paths'));
    expect(harness.tools.resets).toBe(1);
    await user.click(byId('settings-tab-workspace'));
    await user.click(document.querySelector<HTMLInputElement>('.workspace-preferences input[type="checkbox"]')!);
    expect(harness.workspace.calls).toEqual([false]);
    await user.click(buttonNamed('Reset display defaults'));
    expect(harness.tools.resets).toBe(1);
    expect(harness.workspace.calls).toEqual([false]);
  });
});
