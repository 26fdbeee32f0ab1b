import { cleanup, fireEvent, render } from '@solidjs/testing-library';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { App, DOCUMENTATION_ADDRESS } from '../src/app/App';
import { createClient } from '../src/app/bridge';
import { ClientContext } from '../src/app/clientContext';
import { USER_SETTINGS_KEY } from '../src/app/settings/UserSettings';
import type { WorkspaceModel } from '../src/app/workspace/WorkspaceModel';

const root = document.documentElement;
const frame = () => document.querySelector<HTMLElement>('main.workspace-app')!;
const menuButton = () => document.querySelector<HTMLButtonElement>('.app-menu-toggle')!;

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  document.body.innerHTML = '';
});

describe('main frame shell', () => {
  it('applies the stored settings to the frame and the root, and restores the root when it goes', () => {
    root.style.setProperty('--ui-font-size', '9px');
    localStorage.setItem(
      USER_SETTINGS_KEY,
      JSON.stringify({
        version: 1,
        uiFontSize: 16,
        resultFontSize: 13,
        rowDensity: 'compact',
        showBsonTypes: false,
        theme: 'light',
        explorerNameDisplay: 'truncate',
        valueColors: { date: '#ABCDEF' },
      }),
    );
    const { unmount } = render(() => <App />);
    expect(document.querySelector('.brand-mark')!.getAttribute('src')).toBe('/velnor.svg');
    expect(frame().dataset.rowDensity).toBe('compact');
    expect(frame().dataset.bsonTypes).toBe('hide');
    expect(frame().dataset.explorerNameDisplay).toBe('truncate');
    expect(frame().style.getPropertyValue('--ui-font-size')).toBe('16px');
    expect(frame().style.getPropertyValue('--result-font-size')).toBe('13px');
    expect(frame().style.getPropertyValue('--bson-value-color-date')).toBe('#abcdef');
    expect(frame().style.getPropertyValue('--bson-value-color-string')).toBe('');
    expect(root.style.getPropertyValue('--ui-font-size')).toBe('16px');
    expect(root.style.getPropertyValue('--theme-scheme')).toBe('light');
    expect(root.style.getPropertyValue('--bson-value-color-date')).toBe('#abcdef');
    expect(document.querySelector('.toast-region')!.getAttribute('data-position')).toBe('top-right');
    unmount();
    expect(root.style.getPropertyValue('--ui-font-size')).toBe('9px');
    expect(root.style.getPropertyValue('--theme-scheme')).toBe('');
    root.removeAttribute('style');
  });

  it('shows unreadable stored settings as a storage warning and leaves them alone', () => {
    localStorage.setItem(USER_SETTINGS_KEY, '{"version":2}');
    render(() => <App />);
    const warning = document.querySelector('.storage-warning')!;
    expect(warning.getAttribute('role')).toBe('alert');
    expect(warning.textContent).toBe(
      'Saved display settings are invalid or unsupported. Saved data is untouched. Changes apply only this session until you choose Reset display defaults.',
    );
    expect(frame().dataset.bsonTypes).toBe('show');
    expect(localStorage.getItem(USER_SETTINGS_KEY)).toBe('{"version":2}');
  });

  it('makes the workspace model over local storage, shows its storage warning first, and copies settings into it', () => {
    const corrupted = '{"version":3}';
    localStorage.setItem('quorbel.workspace.v1', corrupted);
    localStorage.setItem(USER_SETTINGS_KEY, '{"version":2}');
    const { unmount } = render(() => <App />);
    expect(Array.from(document.querySelectorAll('.storage-warning'), (warning) => warning.textContent)).toEqual([
      'Workspace storage not loaded: Error: Unsupported workspace version. Saved data is untouched. Disable Remember to explicitly clear it.',
      'Saved display settings are invalid or unsupported. Saved data is untouched. Changes apply only this session until you choose Reset display defaults.',
    ]);
    const model = (window as unknown as { __velnorWorkspace: WorkspaceModel }).__velnorWorkspace;
    expect(model.blocked).toBe(true);
    expect(model.resultBudgetMib).toBe(128);
    expect(model.mongoshPath).toBe('mongosh');
    unmount();
    localStorage.setItem(
      USER_SETTINGS_KEY,
      JSON.stringify({
        version: 1,
        uiFontSize: 14,
        resultFontSize: 12,
        rowDensity: 'comfortable',
        showBsonTypes: true,
        resultBudgetMib: 32,
        mongoshPath: '/opt/mongosh',
      }),
    );
    render(() => <App />);
    const second = (window as unknown as { __velnorWorkspace: WorkspaceModel }).__velnorWorkspace;
    expect(second).not.toBe(model);
    expect(second.resultBudgetMib).toBe(32);
    expect(second.mongoshPath).toBe('/opt/mongosh');
    expect(localStorage.getItem('quorbel.workspace.v1')).toBe(corrupted);
  });

  it('shows one "Copied" notice per collection: copying it again replaces the notice', () => {
    render(() => <App />);
    const model = (window as unknown as { __velnorWorkspace: WorkspaceModel }).__velnorWorkspace;
    const copied = () => Array.from(document.querySelectorAll('.toast strong'), (title) => title.textContent);
    model.onCollectionCopied!({ id: 'c1', database: 'shop', collection: 'orders' });
    model.onCollectionCopied!({ id: 'c1', database: 'shop', collection: 'orders' });
    expect(copied()).toEqual(['Copied shop.orders.']);
    model.onCollectionCopied!({ id: 'c1', database: 'shop', collection: 'items' });
    expect(copied()).toEqual(['Copied shop.orders.', 'Copied shop.items.']);
  });

  it('toggles the application menu from its button and offers help links', async () => {
    const user = userEvent.setup();
    render(() => <App />);
    await user.click(menuButton());
    const menu = document.querySelector('[role="menu"]')!;
    expect(menu.getAttribute('aria-label')).toBe('Application menu');
    expect(menuButton().getAttribute('aria-expanded')).toBe('true');
    await user.click(menuButton());
    expect(document.querySelector('[role="menu"]')).toBeNull();
    expect(menuButton().getAttribute('aria-expanded')).toBe('false');

    menuButton().focus();
    fireEvent.keyDown(menuButton(), { key: 'ArrowDown' });
    const documentation = Array.from(document.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')).find(
      (item) => item.textContent === 'Documentation',
    )!;
    await user.click(documentation);
    expect(document.activeElement).toBe(menuButton());
    // Outside the desktop program the bridge refuses every call.
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(document.querySelector('.toast strong')!.textContent).toBe('Could not open your browser.');
    expect(document.querySelector('.toast p')!.textContent).toBe(`Visit ${DOCUMENTATION_ADDRESS} to read the documentation.`);
  });

  it('calls the help commands through the client it is given', async () => {
    const user = userEvent.setup();
    const calls: Array<[string, object]> = [];
    // The saved-connection list is a list, as the back end answers it; everything else null.
    const client = createClient(async (command, args) => (calls.push([command, args]), command === 'list_connections' ? [] : null));
    render(() => (
      <ClientContext.Provider value={client}>
        <App />
      </ClientContext.Provider>
    ));
    for (const label of ['Documentation', 'Issues & discussions']) {
      await user.click(menuButton());
      const item = Array.from(document.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')).find(
        (entry) => entry.textContent === label,
      )!;
      await user.click(item);
    }
    await new Promise((resolve) => setTimeout(resolve, 0));
    // The frame also loads the saved connections and the protection status.
    expect(calls.filter(([command]) => command.startsWith('open_'))).toEqual([
      ['open_documentation', {}],
      ['open_community', {}],
    ]);
    expect(document.querySelector('.toast')).toBeNull();
  });

  it('follows the interface font slider on the root and the frame, and puts the root back when it goes', async () => {
    root.style.setProperty('--ui-font-size', '11px');
    const { unmount } = render(() => <App />);
    expect(root.style.getPropertyValue('--ui-font-size')).toBe('14px');
    menuButton().focus();
    fireEvent.keyDown(menuButton(), { key: 'ArrowDown' });
    const settings = Array.from(document.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')).find(
      (item) => item.textContent === 'Settings',
    )!;
    fireEvent.click(settings);
    const slider = document.querySelector<HTMLInputElement>('#ui-font-size')!;
    slider.value = '17';
    fireEvent.input(slider);
    expect(root.style.getPropertyValue('--ui-font-size')).toBe('17px');
    expect(frame().style.getPropertyValue('--ui-font-size')).toBe('17px');
    unmount();
    expect(root.style.getPropertyValue('--ui-font-size')).toBe('11px');
    root.removeAttribute('style');
  });

  it('renames a collection in the named workspaces before telling the user', () => {
    const member = { id: 'c1', mode: 'selection', databasePattern: '', collectionPattern: '' };
    localStorage.setItem(
      'quorbel.named-workspaces.v1',
      JSON.stringify({
        version: 1,
        active: null,
        workspaces: [
          {
            id: 'w1',
            name: 'Desk',
            connections: [{ ...member, selection: [{ database: 'shop', collections: ['orders', 'users'] }] }],
            activeConnection: 'c1',
          },
        ],
      }),
    );
    render(() => <App />);
    const model = (window as unknown as { __velnorWorkspace: WorkspaceModel }).__velnorWorkspace;
    model.onCollectionRenamed?.({ id: 'c1', database: 'shop', collection: 'orders', newName: 'purchases' });
    const stored = JSON.parse(localStorage.getItem('quorbel.named-workspaces.v1')!);
    expect(stored.workspaces[0].connections[0].selection).toEqual([{ database: 'shop', collections: ['purchases', 'users'] }]);
    expect(document.querySelector('.toast strong')!.textContent).toBe('Renamed shop.orders to purchases.');
    expect(document.querySelector('.toast p')!.textContent).toBe('Rerun loaded queries to refresh results.');
  });

  it('ignores the window keys while an update installs', async () => {
    // The desktop's script message handler, played by a stand-in: the
    // install never answers, as when the program is restarting.
    (window as { webkit?: unknown }).webkit = {
      messageHandlers: { velnor: { postMessage: async () => JSON.stringify({ ok: true, value: null }) } },
    };
    const release = { status: 'available', version: '0.8.0', currentVersion: '0.7.0', notes: null, date: null };
    const client = createClient(async (command) => {
      if (command === 'application_info') return { name: 'Velnor', version: '0.7.0', platform: 'linux' };
      if (command === 'list_connections')
        return [{ id: 'c1', name: 'Main', uriInfo: { database: null, hosts: ['h:1'], usesTls: false } }];
      if (command === 'check_for_update') return release;
      if (command === 'install_update') return new Promise(() => {});
      return null;
    });
    // A stored workspace whose active connection has no tabs yet: the frame
    // opens on it, not on the connection manager.
    localStorage.setItem(
      'quorbel.workspace.v1',
      JSON.stringify({
        version: 2,
        active: 'c1',
        workspaces: [
          { id: 'c1', groups: [{ tabs: [], active: null }], activeGroup: 0, ratio: 50, search: '', database: '', collection: '' },
        ],
      }),
    );
    try {
      render(() => (
        <ClientContext.Provider value={client}>
          <App />
        </ClientContext.Provider>
      ));
      const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
      await settle();
      const model = (window as unknown as { __velnorWorkspace: WorkspaceModel }).__velnorWorkspace;
      const shortcuts: unknown[][] = [];
      model.tabs.keyboard = (...args: unknown[]) => void shortcuts.push(args);
      expect(model.drafts.active).toBe('c1');
      const press = () => fireEvent.keyDown(document.body, { key: 'ArrowRight', ctrlKey: true, altKey: true });
      const button = (label: string) =>
        Array.from(document.querySelectorAll<HTMLButtonElement>('button')).find((b) => b.textContent === label)!;

      fireEvent.click(document.querySelector<HTMLButtonElement>('.update-status > .status-bar-item')!);
      await settle();
      fireEvent.click(button('Check for updates'));
      await settle();
      fireEvent.click(button('Download update'));
      await settle();
      expect(press()).toBe(false);
      expect(shortcuts).toEqual([['c1', 'next']]);

      fireEvent.click(button('Install and restart'));
      await settle();
      expect(document.querySelector('dialog.update-install-dialog')).not.toBeNull();
      expect(press()).toBe(true);
      expect(fireEvent.keyDown(document.body, { key: 'w', ctrlKey: true, altKey: true })).toBe(true);
      expect(shortcuts).toHaveLength(1);
    } finally {
      delete (window as { webkit?: unknown }).webkit;
    }
  });

  describe('inside or outside the desktop program', () => {
    afterEach(() => {
      delete (window as { webkit?: unknown }).webkit;
    });
    // Outside the desktop the page has no bridge; inside it the bridge is a
    // script message handler. Here a stand-in handler plays the desktop's part
    // (the real one is driven by the window tests).
    /** Renders the frame inside the desktop or outside it, the program saying `startWarnings`; the commands it was called with. */
    async function renderFrame(inside: boolean, startWarnings: string[] = []): Promise<string[]> {
      const calls: string[] = [];
      if (inside)
        (window as { webkit?: unknown }).webkit = {
          messageHandlers: { velnor: { postMessage: async () => JSON.stringify({ ok: true, value: null }) } },
        };
      const client = createClient(async (command) => {
        calls.push(command);
        if (command === 'application_info') return { name: 'Velnor', version: '1.4.2', platform: 'linux', startWarnings };
        if (command === 'list_connections') return [];
        return null;
      });
      render(() => (
        <ClientContext.Provider value={client}>
          <App />
        </ClientContext.Provider>
      ));
      await new Promise((resolve) => setTimeout(resolve, 0));
      return calls;
    }

    const cases: Array<[string, boolean, string]> = [
      ['outside: no version is asked', false, 'Updates'],
      ['inside: the version is asked once and shown', true, 'v1.4.2'],
    ];
    it.each(cases)('%s', async (_name, inside, shown) => {
      const calls = await renderFrame(inside);
      expect(calls.filter((command) => command === 'application_info')).toHaveLength(inside ? 1 : 0);
      expect(document.querySelector('.update-status > .status-bar-item')?.textContent ?? '').toBe(shown);
    });

    // A copy started from a launcher has no standard error anyone reads:
    // what its start could not do stands above the main area.
    const warningCases: Array<[string, string[]]> = [
      ['none', []],
      ['one', ['Velnor cannot listen for later starts on this data folder (@name: Address already in use)']],
      ['two', ['the first', 'the second']],
    ];
    it.each(warningCases)('inside: shows each warning of the start (%s)', async (_name, warnings) => {
      await renderFrame(true, warnings);
      const shown = [...document.querySelectorAll('.workspace-app > .start-warning')];
      expect(shown.map((warning) => warning.textContent)).toEqual(warnings);
      expect(shown.every((warning) => warning.getAttribute('role') === 'alert')).toBe(true);
      expect(document.querySelectorAll('.storage-warning')).toHaveLength(0);
    });
  });
});
