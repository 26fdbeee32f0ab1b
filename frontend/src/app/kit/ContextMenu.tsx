// The one popup menu of the interface: right-click menus and the application
// menu. It takes focus, is driven from the keyboard or the pointer, opens
// nested submenus beside their entries, runs the chosen action after it has
// closed and gives focus back to the element it belongs to.
import { Index, Show, createSignal, onCleanup, onMount, type JSX } from 'solid-js';
import { insert } from 'solid-js/web';
import { keyName } from './focus';
import { pointerMoved } from './pointerAtRest';
import { createLayer } from './layer';
import './kit.css';

export const menuIcons = {
  open: 'M4 6h6l2 2h8v12H4Z M4 12h16',
  split: 'M3 4h18v16H3Z M12 4v16',
  copy: 'M9 9h11v12H9Z M15 9V3H3v12h6',
  paste: 'M9 5H5v16h14V5h-4 M9 3h6v4H9Z',
  edit: 'm15 4 5 5 M4 20l5-1L21 7l-5-5L4 14Z',
  delete: 'M3 6h18 M9 6V3h6v3 M5 6l1 15h12l1-15 M10 10v7 M14 10v7',
  add: 'M12 4v16 M4 12h16',
  shell: 'M3 4h18v16H3Z m4 5 3 3-3 3 M13 15h4',
  filter: 'M3 4h18l-7 8v7l-4 2v-9Z',
  pin: 'm8 3 8 0-1 7 4 4H5l4-4Z M12 14v8',
  left: 'm10 5-7 7 7 7 M3 12h18',
  right: 'm14 5 7 7-7 7 M3 12h18',
  close: 'm6 6 12 12 M6 18 18 6',
  download: 'M12 3v12 m-5-5 5 5 5-5 M4 16v5h16v-5',
  upload: 'M12 15V3 m-5 5 5-5 5 5 M4 16v5h16v-5',
  link: 'm10 13 4-4 M8 16l-1 1a4 4 0 0 1-6-6l4-4a4 4 0 0 1 6 0 M13 7l1-1a4 4 0 0 1 6 6l-4 4a4 4 0 0 1-6 0',
} as const;

export type MenuIconName = keyof typeof menuIcons;

export interface MenuSeparator {
  separator: true;
}

export interface MenuSubmenu {
  label: string;
  children: MenuEntry[];
  disabled?: boolean;
  danger?: boolean;
  icon?: MenuIconName;
}

export interface MenuAction {
  label: string;
  run: () => void;
  /** The registered dialog the entry opens; the menu's owner leaves the entry out until it is registered. */
  opens?: string;
  disabled?: boolean;
  danger?: boolean;
  icon?: MenuIconName;
}

export type MenuEntry = MenuSeparator | MenuSubmenu | MenuAction;

export interface MenuAnchor {
  trigger: HTMLElement;
  x: number;
  y: number;
}

export interface ContextMenuProps {
  anchor: MenuAnchor;
  label: string;
  actions: MenuEntry[];
  onClose: () => void;
}

// The kind of an entry is decided by which keys it has, not by their values.
export function isSeparator(entry: MenuEntry): entry is MenuSeparator {
  return 'separator' in entry;
}

export function isSubmenu(entry: MenuEntry): entry is MenuSubmenu {
  return !isSeparator(entry) && 'children' in entry;
}

const EDGE = 8;

export interface LevelBox {
  width: number;
  height: number;
}

export interface EntryBox {
  left: number;
  right: number;
  top: number;
}

/**
 * Where a level goes: at the anchor point (root) or beside its entry (submenu,
 * on the left when the right side lacks room), then kept 8 px inside the window.
 */
export function placeLevel(
  size: LevelBox,
  view: LevelBox,
  origin: { x: number; y: number } | { entry: EntryBox },
): { left: number; top: number } {
  let left: number;
  let top: number;
  if ('entry' in origin) {
    left = origin.entry.right + size.width + EDGE <= view.width ? origin.entry.right : origin.entry.left - size.width;
    top = origin.entry.top;
  } else {
    left = origin.x;
    top = origin.y;
  }
  return {
    left: Math.max(EDGE, Math.min(left, view.width - size.width - EDGE)),
    top: Math.max(EDGE, Math.min(top, view.height - size.height - EDGE)),
  };
}

/**
 * Turns a right-click, the ContextMenu key or Shift+F10 into an anchor at the
 * pointer or below the element's left edge; any other key gives nothing and is
 * left alone.
 */
export function contextMenuAnchor(event: MouseEvent | KeyboardEvent): MenuAnchor | undefined {
  const keyboard = 'key' in event;
  if (keyboard && event.key !== 'ContextMenu' && !(event.key === 'F10' && event.shiftKey)) return undefined;
  event.preventDefault();
  event.stopPropagation();
  const trigger = event.currentTarget as HTMLElement;
  if (keyboard) {
    const box = trigger.getBoundingClientRect();
    return { trigger, x: box.left, y: box.bottom };
  }
  return { trigger, x: (event as MouseEvent).clientX, y: (event as MouseEvent).clientY };
}

/** Joins groups of entries with single separators and never a leading, trailing or doubled one. */
export function menuSections(...groups: MenuEntry[][]): MenuEntry[] {
  const result: MenuEntry[] = [];
  for (const group of groups) {
    const cleaned: MenuEntry[] = [];
    for (const entry of group) {
      if (isSeparator(entry)) {
        const last = cleaned[cleaned.length - 1];
        if (last && !isSeparator(last)) cleaned.push(entry);
      } else {
        cleaned.push(entry);
      }
    }
    while (cleaned.length > 0 && isSeparator(cleaned[cleaned.length - 1])) cleaned.pop();
    if (cleaned.length === 0) continue;
    if (result.length > 0) result.push({ separator: true });
    result.push(...cleaned);
  }
  return result;
}

function MenuIcon(props: { name: MenuIconName }): JSX.Element {
  return (
    <svg class="context-menu-icon" aria-hidden="true" viewBox="0 0 24 24">
      <path d={menuIcons[props.name]} />
    </svg>
  );
}

let submenuCounter = 0;

interface OpenLevel {
  element: HTMLElement;
  scrolled: () => void;
}

interface MenuRoot {
  levels: Set<OpenLevel>;
  closeAll: () => void;
}

interface LevelHandle {
  focusFirst: () => void;
}

interface LevelProps {
  root: MenuRoot;
  entries: MenuEntry[];
  label: string;
  id?: string;
  focusOnOpen: boolean;
  origin: () => { x: number; y: number } | { entry: EntryBox };
  /** Closes this submenu and focuses its entry; absent on the root. */
  leave?: () => void;
  handle?: (handle: LevelHandle) => void;
}

function MenuLevel(props: LevelProps): JSX.Element {
  let element!: HTMLDivElement;
  const buttons: HTMLButtonElement[] = [];
  const [open, setOpen] = createSignal<{ index: number; id: string } | null>(null);
  let openHandle: LevelHandle | undefined;

  const enabledIndexes = () => props.entries.flatMap((entry, index) => (!isSeparator(entry) && !entry.disabled ? [index] : []));
  const focusedIndex = () => buttons.indexOf(document.activeElement as HTMLButtonElement);

  const focusFirst = () => {
    const [first] = enabledIndexes();
    (first === undefined ? element : buttons[first]).focus();
  };

  const place = () => {
    const box = element.getBoundingClientRect();
    const spot = placeLevel(
      { width: box.width, height: box.height },
      { width: window.innerWidth, height: window.innerHeight },
      props.origin(),
    );
    element.style.left = `${spot.left}px`;
    element.style.top = `${spot.top}px`;
  };

  const closeSubmenu = () => {
    setOpen(null);
    openHandle = undefined;
  };

  const requestSubmenu = (index: number, withFocus: boolean) => {
    const entry = props.entries[index];
    if (!entry || !isSubmenu(entry) || entry.disabled) return;
    const current = open();
    if (!current || current.index !== index) {
      openHandle = undefined;
      // The submenu mounts at once and hands over its handle.
      setOpen({ index, id: `context-menu-${++submenuCounter}` });
    }
    if (withFocus) openHandle?.focusFirst();
  };

  const activate = (index: number) => {
    const entry = props.entries[index];
    if (!entry || isSeparator(entry) || entry.disabled) return;
    if (isSubmenu(entry)) {
      requestSubmenu(index, true);
      return;
    }
    props.root.closeAll();
    entry.run();
  };

  const move = (key: string) => {
    const enabled = enabledIndexes();
    if (enabled.length === 0) return;
    const at = enabled.indexOf(focusedIndex());
    let next: number;
    if (key === 'Home') next = 0;
    else if (key === 'End') next = enabled.length - 1;
    else if (key === 'ArrowDown') next = at === -1 ? 0 : (at + 1) % enabled.length;
    else next = at === -1 ? enabled.length - 1 : (at - 1 + enabled.length) % enabled.length;
    buttons[enabled[next]].focus();
  };

  const onKeyDown = (event: KeyboardEvent) => {
    event.stopPropagation();
    switch (keyName(event)) {
      case 'Escape':
        event.preventDefault();
        if (props.leave) props.leave();
        else props.root.closeAll();
        break;
      case 'ArrowLeft':
        if (props.leave) {
          event.preventDefault();
          props.leave();
        }
        break;
      case 'ArrowRight': {
        const index = focusedIndex();
        const entry = props.entries[index];
        if (entry && isSubmenu(entry)) {
          event.preventDefault();
          requestSubmenu(index, true);
        }
        break;
      }
      case 'ArrowDown':
      case 'ArrowUp':
      case 'Home':
      case 'End':
        event.preventDefault();
        move(event.key);
        break;
      case 'Tab':
        // Focus returns to the trigger first, so Tab moves on from there.
        props.root.closeAll();
        break;
      case 'Enter':
      case ' ': {
        const index = focusedIndex();
        if (index !== -1) {
          event.preventDefault();
          activate(index);
        }
        break;
      }
    }
  };

  const onPointerEnter = (index: number) => {
    const entry = props.entries[index];
    if (!entry || isSeparator(entry)) return;
    if (entry.disabled) {
      closeSubmenuKeepingFocus();
      return;
    }
    // The entry is under the pointer already; scrolling it would close menus.
    buttons[index].focus({ preventScroll: true });
    if (isSubmenu(entry)) requestSubmenu(index, false);
  };

  const onEntryFocus = (index: number) => {
    const current = open();
    if (current && current.index !== index) closeSubmenu();
  };

  // Closing a submenu that holds focus would drop focus on the page body,
  // where the menu's keys no longer reach it: focus goes to its entry instead.
  const closeSubmenuKeepingFocus = () => {
    const current = open();
    if (!current) return;
    const focusWasHere = element.contains(document.activeElement);
    closeSubmenu();
    if (!focusWasHere) buttons[current.index]?.focus({ preventScroll: true });
  };

  const withIcons = () => props.entries.some((entry) => !isSeparator(entry) && entry.icon !== undefined);

  const level: OpenLevel = {
    get element() {
      return element;
    },
    scrolled: () => closeSubmenuKeepingFocus(),
  };

  const layer = createLayer();
  insert(layer, () => (
    <div
      ref={element}
      tabindex="-1"
      class="context-menu"
      role="menu"
      aria-label={props.label}
      id={props.id}
      onKeyDown={onKeyDown}
      onContextMenu={(event) => {
        event.preventDefault();
        event.stopPropagation();
      }}
    >
      <Index each={props.entries}>
        {(entry, index) => {
          // An entry's place may turn from a separator to an action and back
          // when the shown entries change while the menu is open.
          const separator = () => isSeparator(entry());
          const submenu = () => isSubmenu(entry());
          const expanded = () => open()?.index === index;
          const action = () => entry() as MenuAction | MenuSubmenu;
          return (
            <Show when={!separator()} fallback={<div class="context-menu-separator" role="separator" />}>
              <button
                ref={(button) => (buttons[index] = button)}
                type="button"
                role="menuitem"
                tabindex="-1"
                disabled={action().disabled}
                classList={{ 'context-menu-danger': !!action().danger }}
                aria-haspopup={submenu() ? 'menu' : undefined}
                aria-expanded={submenu() ? (expanded() ? 'true' : 'false') : undefined}
                aria-controls={submenu() && expanded() ? open()!.id : undefined}
                onClick={() => activate(index)}
                onPointerEnter={(event) => pointerMoved(event) && onPointerEnter(index)}
                onMouseEnter={(event) => pointerMoved(event) && onPointerEnter(index)}
                onPointerMove={(event) => pointerMoved(event) && document.activeElement !== buttons[index] && onPointerEnter(index)}
                onFocus={() => onEntryFocus(index)}
              >
                <Show when={withIcons()}>
                  <span class="context-menu-icon-slot" aria-hidden="true">
                    <Show when={action().icon}>{(name) => <MenuIcon name={name()} />}</Show>
                  </span>
                </Show>
                <span class="context-menu-label">{action().label}</span>
                <Show when={submenu()}>
                  <span class="context-menu-chevron" aria-hidden="true">
                    ›
                  </span>
                </Show>
              </button>
            </Show>
          );
        }}
      </Index>
      <Show when={open()} keyed>
        {(current) => {
          const entry = props.entries[current.index] as MenuSubmenu;
          return (
            <MenuLevel
              root={props.root}
              entries={entry.children}
              label={entry.label}
              id={current.id}
              focusOnOpen={false}
              origin={() => {
                const box = buttons[current.index].getBoundingClientRect();
                return { entry: { left: box.left, right: box.right, top: box.top } };
              }}
              leave={() => {
                const button = buttons[current.index];
                closeSubmenu();
                button?.focus();
              }}
              handle={(handle) => (openHandle = handle)}
            />
          );
        }}
      </Show>
    </div>
  ));

  // eslint-disable-next-line solid/reactivity -- hands the level's focus function to the owner once
  props.handle?.({ focusFirst });

  onMount(() => {
    props.root.levels.add(level);
    place();
    if (props.focusOnOpen) focusFirst();
    window.addEventListener('resize', place);
  });
  onCleanup(() => {
    props.root.levels.delete(level);
    window.removeEventListener('resize', place);
  });

  return null;
}

export function ContextMenu(props: ContextMenuProps): JSX.Element {
  let closed = false;
  const root: MenuRoot = {
    levels: new Set(),
    closeAll: () => {
      if (closed) return;
      closed = true;
      const trigger = props.anchor.trigger;
      props.onClose();
      if (trigger.isConnected) trigger.focus();
    },
  };
  const inside = (target: EventTarget | null) =>
    target instanceof Node ? [...root.levels].find((level) => level.element.contains(target)) : undefined;

  // Watched on the window rather than the document so that a press stopped by
  // any handler on its way up, delegated ones included, does not count.
  const onPress = (event: Event) => {
    if (!inside(event.target)) root.closeAll();
  };
  const onScroll = (event: Event) => {
    const level = inside(event.target);
    if (level) level.scrolled();
    else root.closeAll();
  };

  // Scroll events are delivered with the next frame, so one owed from before the
  // menu opened (a keyboard move that brought its trigger into view just before
  // the menu key) would close it at once; only scrolls after that frame count.
  let frame: number | undefined;
  onMount(() => {
    window.addEventListener('pointerdown', onPress);
    frame = requestAnimationFrame(() => {
      frame = undefined;
      window.addEventListener('scroll', onScroll, true);
    });
  });
  onCleanup(() => {
    if (frame !== undefined) cancelAnimationFrame(frame);
    window.removeEventListener('pointerdown', onPress);
    window.removeEventListener('scroll', onScroll, true);
  });

  return (
    <MenuLevel
      root={root}
      entries={props.actions}
      label={props.label}
      focusOnOpen
      origin={() => ({ x: props.anchor.x, y: props.anchor.y })}
    />
  );
}
