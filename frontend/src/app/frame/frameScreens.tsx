// The frame's screens and the application menu's entries: each part of the
// frame registers its entries together with its screen, so the menu offers
// only what has a screen to open. An entry may also name the screen it opens
// (`opens`), a frame screen or a registered dialog; it is left out while that
// screen is not registered. The frame mounts the registered screens in the
// order they were registered, which is the order their layers stack in when
// they open together.
import { For, createSignal, untrack, type JSX } from 'solid-js';
import { shownEntries, type DialogRegistry } from '../dialogs/DialogRegistry';
import { menuSections, type MenuEntry } from '../kit/ContextMenu';

/** The application menu's groups, in the menu's order, with a separator between them. */
export const MENU_SECTIONS = ['workspace', 'preferences', 'help'] as const;
export type MenuSection = (typeof MENU_SECTIONS)[number];

export interface FrameScreen {
  name: string;
  /** The menu group its entries stand in. */
  section?: MenuSection;
  /** Its application-menu entries, in the order they stand in within the group. */
  entries?: () => MenuEntry[];
  /**
   * What the frame mounts for it (a dialog shows itself only while open).
   * None when it shows elsewhere: in the main area, or through the provider.
   */
  screen?: () => JSX.Element;
}

export interface FrameScreens {
  /** Registers (or replaces) a screen; the answer unregisters it. */
  register(screen: FrameScreen): () => void;
  /** Whether a frame screen or a dialog of that name is registered. */
  has(name: string): boolean;
  /** The application menu: each group's entries of the registered screens. */
  menuEntries(): MenuEntry[];
  /** The registered screens, in registration order. */
  Screens: () => JSX.Element;
}

/** The registry; `dialogs` are the registered dialogs an entry may open as well. */
export function createFrameScreens(dialogs: Pick<DialogRegistry, 'has'>): FrameScreens {
  const [list, setList] = createSignal<FrameScreen[]>([]);
  const registry: FrameScreens = {
    register: (screen) => {
      setList([...untrack(list).filter((known) => known.name !== screen.name), screen]);
      return () => setList(untrack(list).filter((known) => known !== screen));
    },
    has: (name) => list().some((known) => known.name === name) || dialogs.has(name),
    menuEntries: () => {
      const groups = MENU_SECTIONS.map((section) =>
        list()
          .filter((screen) => screen.section === section)
          .flatMap((screen) => screen.entries?.() ?? []),
      );
      return shownEntries(menuSections(...groups), registry);
    },
    Screens: () => <For each={list()}>{(screen) => screen.screen?.()}</For>,
  };
  return registry;
}
