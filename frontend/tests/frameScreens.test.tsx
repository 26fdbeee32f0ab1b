import { cleanup, render } from '@solidjs/testing-library';
import { createRoot } from 'solid-js';
import { afterEach, describe, expect, it } from 'vitest';
import { createFrameScreens, type FrameScreen, type FrameScreens } from '../src/app/frame/frameScreens';
import { isSeparator, type MenuEntry } from '../src/app/kit/ContextMenu';

afterEach(cleanup);

const labels = (entries: MenuEntry[]) => entries.map((entry) => (isSeparator(entry) ? '---' : entry.label));
const entry = (label: string, opens?: string): MenuEntry => ({ label, run: () => {}, opens });
const screen = (name: string, section: FrameScreen['section'], ...entries: MenuEntry[]): FrameScreen => ({
  name,
  section,
  entries: () => entries,
});

/** The registry, with the dialog registry standing in as a set of names. */
function registry(dialogs: string[] = []): FrameScreens {
  return createRoot(() => createFrameScreens({ has: (name) => dialogs.includes(name) }));
}

describe('frame screens and the application menu', () => {
  it('groups the entries by section in the menu order, and leaves out those whose screen is not registered', () => {
    const cases: Array<{ what: string; dialogs?: string[]; screens: FrameScreen[]; menu: string[] }> = [
      {
        what: 'sections stand in menu order whatever the registration order',
        screens: [
          screen('help', 'help', entry('Documentation')),
          screen('settings', 'preferences', entry('Settings')),
          screen('editor', 'workspace', entry('New workspace')),
          screen('shell', 'workspace', entry('Shell')),
        ],
        menu: ['New workspace', 'Shell', '---', 'Settings', '---', 'Documentation'],
      },
      {
        what: 'an empty section leaves no doubled separator',
        screens: [screen('editor', 'workspace', entry('New workspace')), screen('help', 'help', entry('Documentation'))],
        menu: ['New workspace', '---', 'Documentation'],
      },
      {
        what: 'an entry naming a screen nobody registered is not shown, nor is its section',
        screens: [screen('editor', 'workspace', entry('New workspace')), screen('extra', 'help', entry('Notices…', 'notices'))],
        menu: ['New workspace'],
      },
      {
        what: 'an entry may open a frame screen or a registered dialog',
        dialogs: ['notices'],
        screens: [
          screen('editor', 'workspace', entry('New workspace'), entry('Settings…', 'settings')),
          screen('settings', 'preferences'),
          screen('extra', 'help', entry('Notices…', 'notices')),
        ],
        menu: ['New workspace', 'Settings…', '---', 'Notices…'],
      },
    ];
    for (const { what, dialogs, screens, menu } of cases) {
      const frame = registry(dialogs);
      for (const registration of screens) frame.register(registration);
      expect(labels(frame.menuEntries()), what).toEqual(menu);
    }
  });

  it('mounts the registered screens in registration order, and an unregistered one goes with its entries', () => {
    const frame = registry();
    const shown = (name: string): FrameScreen => ({
      name,
      section: 'workspace',
      entries: () => [entry(`Open ${name}`)],
      screen: () => <p data-screen={name} />,
    });
    frame.register(shown('first'));
    const second = frame.register(shown('second'));
    render(() => <frame.Screens />);
    frame.register(shown('third'));
    const mounted = () => [...document.querySelectorAll('[data-screen]')].map((element) => element.getAttribute('data-screen'));
    expect(mounted()).toEqual(['first', 'second', 'third']);

    second();
    expect(mounted()).toEqual(['first', 'third']);
    expect(labels(frame.menuEntries())).toEqual(['Open first', 'Open third']);
    expect(frame.has('second')).toBe(false);
    // Registering a name again replaces the earlier screen and moves it last.
    frame.register(shown('first'));
    expect(mounted()).toEqual(['third', 'first']);
  });
});
