import { cleanup, fireEvent, render } from '@solidjs/testing-library';
import userEvent from '@testing-library/user-event';
import { Show, createSignal } from 'solid-js';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ContextMenu, contextMenuAnchor, menuSections, placeLevel, type MenuAnchor, type MenuEntry } from '../src/app/kit/ContextMenu';

// jsdom lays nothing out: levels measure 240 x 200 px, entries 30 px rows at
// their level's position, the row 100 px wide at (50, 60).
const LEVEL = { width: 240, height: 200 };
function fakeLayout() {
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const rect = (left: number, top: number, width: number, height: number) =>
      ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top }) as DOMRect;
    if (this.classList.contains('context-menu')) {
      return rect(parseFloat(this.style.left) || 0, parseFloat(this.style.top) || 0, LEVEL.width, LEVEL.height);
    }
    if (this.getAttribute('role') === 'menuitem') {
      const level = this.parentElement!;
      const index = Array.from(level.children).indexOf(this);
      return rect(parseFloat(level.style.left) || 0, (parseFloat(level.style.top) || 0) + 5 + index * 30, LEVEL.width, 30);
    }
    return rect(50, 60, 100, 24);
  });
}
function windowSize(width: number, height: number) {
  Object.defineProperty(window, 'innerWidth', { value: width, configurable: true });
  Object.defineProperty(window, 'innerHeight', { value: height, configurable: true });
}

beforeEach(() => {
  fakeLayout();
  windowSize(1200, 780);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  document.body.innerHTML = '';
});

const active = () => document.activeElement as HTMLElement;
// The pointer moved onto `target`: each move lands somewhere new on the
// screen, as a hand's does (jsdom puts every event at 0, 0).
let pointerX = 0;
const moveOnto = (user: ReturnType<typeof userEvent.setup>, target: Element) =>
  user.pointer({ target, coords: { screenX: ++pointerX, screenY: 1 } });
const levels = () => Array.from(document.querySelectorAll<HTMLElement>('.context-menu'));
const item = (label: string) =>
  Array.from(document.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')).find(
    (button) => button.querySelector('.context-menu-label')!.textContent === label,
  )!;

function Harness(props: { actions: MenuEntry[]; onClose?: () => void }) {
  const [anchor, setAnchor] = createSignal<MenuAnchor>();
  const open = (event: MouseEvent | KeyboardEvent) => {
    const next = contextMenuAnchor(event);
    if (next) setAnchor(next);
  };
  return (
    <>
      <div id="row" tabindex="0" onContextMenu={open} onKeyDown={open}>
        Row
      </div>
      <button id="after" type="button">
        After
      </button>
      <Show when={anchor()} keyed>
        {(current) => (
          <ContextMenu
            anchor={current}
            label="Document actions"
            actions={props.actions}
            onClose={() => {
              props.onClose?.();
              setAnchor(undefined);
            }}
          />
        )}
      </Show>
    </>
  );
}

describe('placement', () => {
  const view = { width: 1000, height: 700 };
  it.each([
    ['inside the window', { x: 100, y: 100 }, { left: 100, top: 100 }],
    ['past the right edge', { x: 900, y: 100 }, { left: 752, top: 100 }],
    ['past the bottom edge', { x: 100, y: 650 }, { left: 100, top: 492 }],
    ['in the bottom-right corner', { x: 999, y: 699 }, { left: 752, top: 492 }],
    ['before the left edge', { x: -20, y: 100 }, { left: 8, top: 100 }],
    ['above the top edge', { x: 100, y: 2 }, { left: 100, top: 8 }],
  ])('keeps a root level 8 px inside the window when opened %s', (_, origin, expected) => {
    expect(placeLevel(LEVEL, view, origin)).toEqual(expected);
  });

  it('starts a level wider than the window 8 px from its left edge', () => {
    expect(placeLevel({ width: 990, height: 100 }, view, { x: 300, y: 10 })).toEqual({ left: 8, top: 10 });
  });

  it.each([
    ['to the right when it fits', { left: 100, right: 340, top: 50 }, { left: 340, top: 50 }],
    ['exactly fitting to the right', { left: 400, right: 752, top: 50 }, { left: 752, top: 50 }],
    ['to the left when the right lacks room', { left: 600, right: 840, top: 50 }, { left: 360, top: 50 }],
    ['clamped when neither side has room', { left: 100, right: 900, top: 600 }, { left: 8, top: 492 }],
  ])('opens a submenu %s', (_, entry, expected) => {
    expect(placeLevel(LEVEL, view, { entry })).toEqual(expected);
  });
});

describe('menuSections', () => {
  const a = { label: 'a', run: () => {} };
  const b = { label: 'b', run: () => {} };
  const c = { label: 'c', run: () => {} };
  const sep = { separator: true as const };
  it.each<[string, MenuEntry[][], string]>([
    ['two groups', [[a], [b]], 'a|b'],
    ['an empty group', [[a], [], [b]], 'a|b'],
    ['a group of separators', [[a], [sep, sep], [b]], 'a|b'],
    [
      'separators at the ends of groups',
      [
        [sep, a, sep],
        [sep, b, sep, sep, c, sep],
      ],
      'a|b|c',
    ],
    ['only empty groups', [[], [sep]], ''],
  ])('joins %s without stray separators', (_, groups, expected) => {
    const text = menuSections(...groups)
      .map((entry) => ('separator' in entry ? '|' : (entry as { label: string }).label))
      .join('');
    expect(text).toBe(expected);
  });
});

describe('ContextMenu', () => {
  it('opens at the pointer, clamped near the bottom-right corner, with no browser menu', () => {
    render(() => <Harness actions={[{ label: 'Copy', run: () => {} }]} />);
    const row = document.getElementById('row')!;
    const shown = fireEvent.contextMenu(row, { clientX: 1190, clientY: 770 });
    expect(shown).toBe(false);
    const [level] = levels();
    expect(level.getAttribute('role')).toBe('menu');
    expect(level.getAttribute('aria-label')).toBe('Document actions');
    expect(level.parentElement!.parentElement).toBe(document.body);
    expect([level.style.left, level.style.top]).toEqual(['952px', '572px']);
    expect(active()).toBe(item('Copy'));
  });

  it('opens from the menu keys at the lower-left corner of the row and ignores other keys', () => {
    render(() => <Harness actions={[{ label: 'Copy', run: () => {} }]} />);
    const row = document.getElementById('row')!;
    expect(fireEvent.keyDown(row, { key: 'a' })).toBe(true);
    expect(fireEvent.keyDown(row, { key: 'F10' })).toBe(true);
    expect(levels()).toHaveLength(0);
    expect(fireEvent.keyDown(row, { key: 'F10', shiftKey: true })).toBe(false);
    expect([levels()[0].style.left, levels()[0].style.top]).toEqual(['50px', '84px']);
    fireEvent.keyDown(active(), { key: 'Escape' });
    expect(fireEvent.keyDown(row, { key: 'ContextMenu' })).toBe(false);
    expect(levels()).toHaveLength(1);
  });

  it('moves among enabled entries with wrapping, skipping separators and disabled ones', () => {
    const run = () => {};
    render(() => (
      <Harness
        actions={[
          { label: 'Off', run, disabled: true },
          { label: 'One', run },
          { separator: true },
          { label: 'Two', run, icon: 'copy' },
          { label: 'Gone', run, disabled: true },
        ]}
      />
    ));
    fireEvent.contextMenu(document.getElementById('row')!);
    expect(active()).toBe(item('One'));
    const press = (key: string) => fireEvent.keyDown(active(), { key });
    press('ArrowDown');
    expect(active()).toBe(item('Two'));
    press('ArrowDown');
    expect(active()).toBe(item('One'));
    press('ArrowUp');
    expect(active()).toBe(item('Two'));
    press('Home');
    expect(active()).toBe(item('One'));
    press('End');
    expect(active()).toBe(item('Two'));
    levels()[0].focus();
    press('ArrowUp');
    expect(active()).toBe(item('Two'));
    levels()[0].focus();
    press('ArrowDown');
    expect(active()).toBe(item('One'));

    // Every entry of a level with an icon gets a slot, so labels line up.
    expect(document.querySelectorAll('.context-menu-icon-slot')).toHaveLength(4);
    expect(item('Two').querySelector('svg.context-menu-icon path')!.getAttribute('d')).toBe('M9 9h11v12H9Z M15 9V3H3v12h6');
    expect(document.querySelector('.context-menu-separator')!.getAttribute('role')).toBe('separator');
  });

  it('leaves the focus where the keys put it when an entry comes under a pointer at rest', async () => {
    const user = userEvent.setup();
    const run = () => {};
    render(() => (
      <Harness
        actions={[
          { label: 'Edit value', run },
          { label: 'Copy property name', run },
        ]}
      />
    ));
    // The pointer last moved to where the menu's second entry will stand.
    await user.pointer({ target: document.body, coords: { screenX: 400, screenY: 300 } });
    fireEvent.keyDown(document.getElementById('row')!, { key: 'F10', shiftKey: true });
    expect(active()).toBe(item('Edit value'));
    // The page moved under the resting pointer: WebKit sends enter and move
    // events at its last place (made as mouse events: jsdom has no pointer
    // events).
    const atRest = { screenX: 400, screenY: 300 };
    for (const type of ['pointerover', 'pointerenter', 'mouseover', 'mouseenter', 'pointermove', 'mousemove']) {
      fireEvent(item('Copy property name'), new MouseEvent(type, { bubbles: !type.endsWith('enter'), ...atRest }));
    }
    expect(active()).toBe(item('Edit value'));
    // The hand moves: the entry under it takes the focus.
    await user.pointer({ target: item('Copy property name'), coords: { screenX: 402, screenY: 301 } });
    expect(active()).toBe(item('Copy property name'));
  });

  it('opens with focus on the level when no entry is enabled', () => {
    render(() => <Harness actions={[{ label: 'Off', run: () => {}, disabled: true }]} />);
    fireEvent.contextMenu(document.getElementById('row')!);
    expect(active()).toBe(levels()[0]);
    fireEvent.keyDown(active(), { key: 'ArrowDown' });
    expect(active()).toBe(levels()[0]);
  });

  it('runs a clicked action after closing, with focus back on the trigger', async () => {
    const user = userEvent.setup();
    const order: string[] = [];
    const row = () => document.getElementById('row')!;
    render(() => (
      <Harness
        onClose={() => order.push('close')}
        actions={[
          { label: 'Delete', danger: true, run: () => order.push(`run:${active().id}:${levels().length}`) },
          { label: 'Off', disabled: true, run: () => order.push('off') },
        ]}
      />
    ));
    fireEvent.contextMenu(row());
    expect(item('Delete').classList.contains('context-menu-danger')).toBe(true);
    await user.click(item('Off'));
    expect(order).toEqual([]);
    await user.click(item('Delete'));
    expect(order).toEqual(['close', 'run:row:0']);

    fireEvent.contextMenu(row());
    fireEvent.keyDown(active(), { key: 'Enter' });
    expect(order).toEqual(['close', 'run:row:0', 'close', 'run:row:0']);
  });

  it('closes on Escape and Tab with focus on the trigger; Tab then moves on', async () => {
    const user = userEvent.setup();
    const onClose = vi.fn();
    render(() => <Harness onClose={onClose} actions={[{ label: 'Copy', run: () => {} }]} />);
    const row = document.getElementById('row')!;
    fireEvent.contextMenu(row);
    expect(fireEvent.keyDown(active(), { key: 'Escape' })).toBe(false);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(levels()).toHaveLength(0);
    expect(active()).toBe(row);

    fireEvent.contextMenu(row);
    await user.tab();
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(active().id).toBe('after');

    // Shift+Tab as WebKitGTK reports it.
    fireEvent.contextMenu(row);
    fireEvent.keyDown(active(), { key: 'Unidentified', code: 'Tab', shiftKey: true });
    expect(onClose).toHaveBeenCalledTimes(3);
    expect(levels()).toHaveLength(0);
  });

  it('keeps keys inside the menu away from the window and the trigger', () => {
    const shortcut = vi.fn();
    window.addEventListener('keydown', shortcut);
    render(() => <Harness actions={[{ label: 'Copy', run: () => {} }]} />);
    fireEvent.contextMenu(document.getElementById('row')!);
    fireEvent.keyDown(active(), { key: 'ArrowRight', ctrlKey: true, altKey: true });
    fireEvent.keyDown(active(), { key: 'x' });
    expect(shortcut).not.toHaveBeenCalled();
    expect(levels()).toHaveLength(1);
    expect(fireEvent.contextMenu(levels()[0])).toBe(false);
    window.removeEventListener('keydown', shortcut);
  });

  it('opens submenus by hover without focus, and moves into and out of them by key', async () => {
    const user = userEvent.setup();
    const run = vi.fn();
    render(() => (
      <Harness
        actions={[
          { label: 'Copy', run },
          {
            label: 'Export',
            children: [
              { label: 'JSON', run },
              { label: 'CSV', run },
            ],
          },
          { label: 'Locked', disabled: true, children: [{ label: 'Never', run }] },
        ]}
      />
    ));
    fireEvent.contextMenu(document.getElementById('row')!);
    const entry = item('Export');
    expect(entry.getAttribute('aria-haspopup')).toBe('menu');
    expect(entry.getAttribute('aria-expanded')).toBe('false');

    await moveOnto(user, entry);
    expect(levels()).toHaveLength(2);
    expect(active()).toBe(entry);
    const submenu = levels()[1];
    expect(entry.getAttribute('aria-expanded')).toBe('true');
    expect(entry.getAttribute('aria-controls')).toBe(submenu.id);
    expect(submenu.id).not.toBe('');
    expect(submenu.getAttribute('aria-label')).toBe('Export');
    // Beside its entry: the entry's right edge, at the entry's top.
    expect([levels()[0].style.left, levels()[0].style.top]).toEqual(['8px', '8px']);
    expect([submenu.style.left, submenu.style.top]).toEqual(['248px', '43px']);

    fireEvent.keyDown(active(), { key: 'ArrowRight' });
    expect(active()).toBe(item('JSON'));
    fireEvent.keyDown(active(), { key: 'ArrowLeft' });
    expect(levels()).toHaveLength(1);
    expect(active()).toBe(entry);

    fireEvent.keyDown(active(), { key: 'Enter' });
    expect(active()).toBe(item('JSON'));
    fireEvent.keyDown(active(), { key: 'Escape' });
    expect(levels()).toHaveLength(1);
    expect(active()).toBe(entry);

    await user.click(entry);
    expect(active()).toBe(item('JSON'));

    // Hovering a disabled entry closes the open submenu of its level; focus
    // that was inside the submenu goes back to its entry.
    await moveOnto(user, item('Locked'));
    expect(levels()).toHaveLength(1);
    expect(active()).toBe(entry);
    fireEvent.keyDown(active(), { key: 'ArrowDown' });
    fireEvent.keyDown(item('Copy'), { key: 'ArrowRight' });
    expect(levels()).toHaveLength(1);

    // Arrowing away from a submenu's entry closes the submenu.
    await moveOnto(user, entry);
    expect(levels()).toHaveLength(2);
    fireEvent.keyDown(active(), { key: 'ArrowUp' });
    expect(active()).toBe(item('Copy'));
    expect(levels()).toHaveLength(1);
  });

  it('opens a submenu on the left of its entry near the right edge', async () => {
    windowSize(700, 780);
    render(() => <Harness actions={[{ label: 'Export', children: [{ label: 'JSON', run: () => {} }] }]} />);
    fireEvent.contextMenu(document.getElementById('row')!, { clientX: 400, clientY: 100 });
    await moveOnto(userEvent.setup(), item('Export'));
    expect(levels()[1].style.left).toBe('160px');
  });

  it('closes on a press outside, unless a handler stops the press on its way', () => {
    const onClose = vi.fn();
    render(() => <Harness onClose={onClose} actions={[{ label: 'Export', children: [{ label: 'JSON', run: () => {} }] }]} />);
    fireEvent.contextMenu(document.getElementById('row')!);
    fireEvent.keyDown(active(), { key: 'ArrowRight' });
    fireEvent.pointerDown(item('JSON'));
    fireEvent.pointerDown(levels()[0]);
    expect(onClose).not.toHaveBeenCalled();

    const shield = document.createElement('div');
    shield.addEventListener('pointerdown', (event) => event.stopPropagation());
    document.body.appendChild(shield);
    fireEvent.pointerDown(shield);
    expect(onClose).not.toHaveBeenCalled();

    fireEvent.pointerDown(document.getElementById('after')!);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(levels()).toHaveLength(0);
  });

  it('closes on a scroll outside; a scroll of a level closes only its submenu', async () => {
    const onClose = vi.fn();
    render(() => <Harness onClose={onClose} actions={[{ label: 'Export', children: [{ label: 'JSON', run: () => {} }] }]} />);
    fireEvent.contextMenu(document.getElementById('row')!);
    // A scroll delivered with the frame the menu opened in was owed from before it (its trigger brought into view).
    fireEvent.scroll(document.getElementById('after')!);
    expect(levels()).toHaveLength(1);
    await new Promise((resolve) => requestAnimationFrame(resolve));
    fireEvent.keyDown(active(), { key: 'ArrowRight' });
    expect(active()).toBe(item('JSON'));
    fireEvent.scroll(levels()[0]);
    expect(levels()).toHaveLength(1);
    expect(active()).toBe(item('Export'));
    expect(onClose).not.toHaveBeenCalled();

    fireEvent.scroll(document.getElementById('after')!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('follows entries that change while it is open, a separator turning into an action and back', () => {
    const run = () => {};
    const sep = { separator: true as const };
    const [entries, setEntries] = createSignal<MenuEntry[]>([{ label: 'Copy', run }, sep, { label: 'Delete', run }]);
    render(() => <Harness actions={entries()} />);
    fireEvent.contextMenu(document.getElementById('row')!, { clientX: 100, clientY: 100 });
    const shown = () =>
      Array.from(levels()[0].children).map((child) => (child.getAttribute('role') === 'separator' ? '—' : child.textContent));
    expect(shown()).toEqual(['Copy', '—', 'Delete']);
    setEntries([{ label: 'Copy', run }, { label: 'Paste', run }, sep, { label: 'Delete', run }]);
    expect(shown()).toEqual(['Copy', 'Paste', '—', 'Delete']);
    setEntries([{ label: 'Copy', run }, sep, { label: 'Delete', run }]);
    expect(shown()).toEqual(['Copy', '—', 'Delete']);
  });

  it('places every open level again when the window is resized', async () => {
    render(() => <Harness actions={[{ label: 'Export', children: [{ label: 'JSON', run: () => {} }] }]} />);
    fireEvent.contextMenu(document.getElementById('row')!, { clientX: 900, clientY: 500 });
    await moveOnto(userEvent.setup(), item('Export'));
    expect(levels().map((level) => [level.style.left, level.style.top])).toEqual([
      ['900px', '500px'],
      ['660px', '505px'],
    ]);
    windowSize(800, 600);
    window.dispatchEvent(new Event('resize'));
    expect(levels().map((level) => [level.style.left, level.style.top])).toEqual([
      ['552px', '392px'],
      ['312px', '392px'],
    ]);
  });
});
