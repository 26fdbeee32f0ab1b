import { cleanup, render } from '@solidjs/testing-library';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { App } from '../src/app/App';
import { USER_SETTINGS_KEY } from '../src/app/settings/UserSettings';

const menuButton = () => document.querySelector<HTMLButtonElement>('.app-menu-toggle')!;
const dialog = () => document.querySelector<HTMLElement>('[role="dialog"]');
const stored = () => JSON.parse(localStorage.getItem(USER_SETTINGS_KEY) ?? 'null');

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

describe('settings dialog', () => {
  it('opens from the application menu on the theme select and stores a chosen theme at once', async () => {
    const user = userEvent.setup();
    render(() => <App />);
    const box = await openSettings(user);
    expect(box.getAttribute('aria-label')).toBe('Settings');
    const select = document.getElementById('appearance-theme') as HTMLSelectElement;
    expect(document.activeElement).toBe(select);
    expect(select.value).toBe('default');
    expect(Array.from(select.querySelectorAll('optgroup')).map((group) => group.label)).toEqual(['Bundled']);
    await user.selectOptions(select, 'light');
    expect(stored().theme).toBe('light');
    expect(document.documentElement.style.getPropertyValue('--theme-scheme')).toBe('light');

    await user.click(Array.from(box.querySelectorAll('button')).find((b) => b.textContent === 'Reset display defaults')!);
    expect(stored().theme).toBeUndefined();
    expect(select.value).toBe('default');
    expect(document.documentElement.style.getPropertyValue('--theme-scheme')).toBe('dark');
  });

  it('shows the stored theme as chosen when it opens', async () => {
    localStorage.setItem(
      USER_SETTINGS_KEY,
      JSON.stringify({ version: 1, uiFontSize: 14, resultFontSize: 12, rowDensity: 'compact', showBsonTypes: true, theme: 'light' }),
    );
    render(() => <App />);
    await openSettings(userEvent.setup());
    expect((document.getElementById('appearance-theme') as HTMLSelectElement).value).toBe('light');
  });

  it('closes on Escape and on Close, never on the backdrop, and gives focus back to the menu button', async () => {
    const user = userEvent.setup();
    render(() => <App />);
    await openSettings(user);
    await user.click(document.querySelector('.dialog-backdrop')!);
    expect(dialog()).not.toBeNull();
    await user.keyboard('{Escape}');
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(menuButton());

    const box = await openSettings(user);
    await user.click(Array.from(box.querySelectorAll('button')).find((b) => b.textContent === 'Close')!);
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(menuButton());
  });
});
