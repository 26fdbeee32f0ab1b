// Where a dialog scrolls to keep the focused field whole with its label and
// the acknowledgement that unlocks Close above the sticky action row. The
// arithmetic is decided here on given rectangles; jsdom lays nothing out, so
// the one test of the frame's own watching gives each element its rectangle,
// and the window tests measure the real layout at 800×600.
import { cleanup, render } from '@solidjs/testing-library';
import { createSignal, Show, type JSX } from 'solid-js';
import { afterEach, describe, expect, it } from 'vitest';
import { Acknowledgement } from '../src/app/kit/Acknowledgement';
import { clearanceScroll, keepClearOfActionRow, labelsOf, type FocusedSpans, type Span } from '../src/app/kit/actionRowClearance';
import { ModalDialog } from '../src/app/kit/ModalDialog';

afterEach(() => {
  cleanup();
  document.body.innerHTML = '';
});

// The box shows content from 100 down to its row at 500; with the 12 px gap,
// a control stands clear between 112 and 488.
const view = { top: 100, rowTop: 500 };
const field = (labelTop: number, top: number, bottom: number): FocusedSpans => ({
  control: { top, bottom },
  labelled: { top: labelTop, bottom },
});

describe('clearanceScroll', () => {
  const cases: { name: string; focused?: FocusedSpans; required?: Span; move: number }[] = [
    {
      name: 'a field and the acknowledgement already clear stay put',
      focused: field(180, 200, 230),
      required: { top: 300, bottom: 330 },
      move: 0,
    },
    { name: 'nothing focused and nothing required', move: 0 },
    { name: 'a label just clear of the top edge is not moved', focused: field(112.4, 130, 160), move: 0 },
    { name: 'a field reached by Tab from below, its label cut off above', focused: field(80, 105, 135), move: -32 },
    { name: 'a field whose own top edge is cut off too', focused: field(65, 90, 120), move: -47 },
    { name: 'a field under the action row', focused: field(470, 490, 520), move: 32 },
    { name: 'a fraction of a pixel under the row scrolls a whole pixel', focused: field(400, 420, 488.3), move: 1 },
    {
      name: 'a field that fits only without its label is brought in alone',
      focused: field(150, 200, 560),
      move: 72,
    },
    {
      name: 'an editor taller than the room stays where the user has it, the acknowledgement too',
      focused: field(40, 50, 600),
      required: { top: 520, bottom: 540 },
      move: 0,
    },
    {
      name: 'the acknowledgement under the row comes up while the focused Refresh above it stays in view',
      focused: field(300, 300, 330),
      required: { top: 490, bottom: 530 },
      move: 42,
    },
    { name: 'the acknowledgement under the row comes up with the focus in the row', required: { top: 490, bottom: 530 }, move: 42 },
    { name: 'the acknowledgement scrolled past above comes back down', required: { top: 60, bottom: 90 }, move: -52 },
    {
      name: 'too far apart for both: the focused field stays whole, the acknowledgement comes as near as that allows',
      focused: field(120, 130, 150),
      required: { top: 600, bottom: 630 },
      move: 8,
    },
    {
      name: 'an acknowledgement taller than the room is not chased',
      focused: field(200, 220, 250),
      required: { top: 50, bottom: 600 },
      move: 0,
    },
  ];
  for (const { name, focused, required, move } of cases) {
    it(name, () => {
      expect(clearanceScroll(view, focused, required)).toBe(move);
    });
  }
});

describe('labelsOf', () => {
  it('finds the label that wraps a control and the one that points at it, never a hidden one', () => {
    document.body.innerHTML = `
      <label id="wrap">User name <input id="name"></label>
      <label id="points" for="password">New password</label><input id="password">
      <label for="secret" hidden>Secret</label><input id="secret">
      <button id="plain">Refresh</button>`;
    const ids = (id: string) => labelsOf(document.getElementById(id)!).map((label) => label.id);
    expect(ids('name')).toEqual(['wrap']);
    expect(ids('password')).toEqual(['points']);
    expect(ids('secret')).toEqual([]);
    expect(ids('plain')).toEqual([]);
  });
});

describe('the frame and a required acknowledgement', () => {
  /** Gives `element` the vertical extent `top`..`bottom`, moved up by the box's scroll offset. */
  const place = (element: Element, box: { scrollTop: number }, top: number, bottom: number) => {
    element.getBoundingClientRect = () => new DOMRect(0, top - box.scrollTop, 100, bottom - top);
  };

  /**
   * Renders `children` in a dialog whose box shows 100..552 with its action
   * row fixed at 400..552; answers the box and its scroll offset.
   */
  const framed = (title: string, children: () => JSX.Element) => {
    render(() => (
      <ModalDialog title={title} onClose={() => {}}>
        {children()}
        <div class="connection-actions dialog-actions" style={{ position: 'sticky' }}>
          <button type="button">Close</button>
        </div>
      </ModalDialog>
    ));
    const box = document.querySelector<HTMLElement>('[role="dialog"]')!;
    const scroll = { scrollTop: 0 };
    Object.defineProperty(box, 'scrollTop', { get: () => scroll.scrollTop, set: (value: number) => (scroll.scrollTop = value) });
    Object.defineProperty(box, 'clientHeight', { value: 452 });
    // The style sheet's scrolling box, which jsdom does not load.
    box.style.overflowY = 'auto';
    box.getBoundingClientRect = () => new DOMRect(0, 100, 600, 452);
    // The row is fixed to the box's bottom edge: it does not move with the scroll.
    box.querySelector('.dialog-actions')!.getBoundingClientRect = () => new DOMRect(0, 400, 600, 152);
    return { box, scroll };
  };

  it('scrolls the acknowledgement above the action row when it appears, and not before', async () => {
    const [uncertain, setUncertain] = createSignal(false);
    const { box, scroll } = framed('Create collection', () => (
      <>
        <button type="button">Refresh</button>
        <Show when={uncertain()}>
          <Acknowledgement checked={false} onChange={() => {}}>
            I acknowledge the outcome.
          </Acknowledgement>
        </Show>
      </>
    ));
    const refresh = box.querySelector('button')!;
    place(refresh, box, 300, 330);
    refresh.focus();
    await new Promise<void>((resolve) => setTimeout(resolve, 0));
    expect(scroll.scrollTop).toBe(0);

    setUncertain(true);
    const label = box.querySelector('.dialog-acknowledgement')!;
    expect(label.querySelector('input[type="checkbox"]')).not.toBeNull();
    place(label, box, 420, 450);
    await new Promise<void>((resolve) => setTimeout(resolve, 0));
    // 450 - (400 - 12): the label's bottom now stands 12 px above the row, Refresh still in view.
    expect(scroll.scrollTop).toBe(62);
    expect(document.activeElement).toBe(refresh);
  });

  it('moves a field that a press focused only once the press is let go, so that the click lands where it was aimed', async () => {
    const { box, scroll } = framed('Edit user', () => (
      <>
        <button type="button">First</button>
        <label for="password">New password</label>
        <input id="password" />
      </>
    ));
    place(box.querySelector('button')!, box, 150, 180);
    // The label stands above the box's top edge, the field just below it.
    place(box.querySelector('label')!, box, 80, 98);
    const field = box.querySelector('input')!;
    place(field, box, 100, 133);
    const drawn = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

    field.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    field.focus();
    await drawn();
    await drawn();
    expect(scroll.scrollTop).toBe(0);
    document.dispatchEvent(new Event('pointerup'));
    await drawn();
    // 80 - (100 + 12): the label now stands 12 px below the box's top edge.
    expect(scroll.scrollTop).toBe(-32);
  });

  // The user scrolled the box back up, so that the acknowledgement that has
  // the focus stands half under the row; a press on its visible top moves no
  // focus. A press that is not on the focused control (the box's own scroll
  // bar) is the user's own scrolling and changes nothing.
  // 330 + 90 - (400 - 12) = 32 up from -90: the label ends 12 px above the row.
  const presses: { name: string; on: (box: HTMLElement) => Element; scrollTop: number }[] = [
    { name: 'on the focused box itself brings it above the row', on: (box) => box.querySelector('input')!, scrollTop: -58 },
    {
      name: 'on the text of its label brings it above the row',
      on: (box) => box.querySelector('.dialog-acknowledgement span')!,
      scrollTop: -58,
    },
    { name: 'on the scroll bar of the dialog leaves the scroll alone', on: (box) => box, scrollTop: -90 },
  ];
  for (const { name, on, scrollTop } of presses) {
    it(`a press that keeps the focus where it was, ${name}, once let go`, async () => {
      const { box, scroll } = framed('Create collection', () => (
        <Acknowledgement checked={false} onChange={() => {}}>
          <span>I acknowledge the outcome.</span>
        </Acknowledgement>
      ));
      const label = box.querySelector('.dialog-acknowledgement')!;
      const check = label.querySelector('input')!;
      place(label, box, 300, 330);
      place(check, box, 305, 318);
      check.focus();
      const drawn = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
      await drawn();
      await drawn();
      expect(scroll.scrollTop).toBe(0);
      // The user's scroll, which nothing follows, puts it half under the row at 400.
      scroll.scrollTop = -90;
      on(box).dispatchEvent(new Event('pointerdown', { bubbles: true }));
      await drawn();
      document.dispatchEvent(new Event('pointerup'));
      document.dispatchEvent(new Event('mouseup'));
      await drawn();
      await drawn();
      expect(scroll.scrollTop).toBe(scrollTop);
      expect(document.activeElement).toBe(check);
    });
  }
});

// A dialog with a frame of its own keeps a part of it scrolling between a
// fixed header and footer (the settings' content area); in a very low window
// the whole dialog scrolls instead. Each is kept clear while it is the one
// that scrolls, and left alone while it is not.
describe('a dialog that scrolls a part of itself', () => {
  const drawn = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
  // The part that scrolls shows 180..580 of the page; the other spans
  // 20..640, neither scrolling nor moving. Shift+Tab from below stops a field
  // at the top edge with its label above it; Tab from above stops one at the
  // bottom edge, under the other's bottom edge too.
  const cases = [
    { scrolling: 'content', from: 'below', label: [156, 178], field: [182, 217], scrollTop: -36 },
    { scrolling: 'content', from: 'above', label: [600, 622], field: [626, 661], scrollTop: 93 },
    { scrolling: 'dialog', from: 'below', label: [156, 178], field: [182, 217], scrollTop: -36 },
    { scrolling: 'dialog', from: 'above', label: [600, 622], field: [626, 661], scrollTop: 93 },
  ] as const;
  for (const { scrolling, from, label, field, scrollTop } of cases) {
    it(`brings a field reached from ${from} whole with its label when the ${scrolling} scrolls, and leaves the other alone`, async () => {
      document.body.innerHTML = `
        <div id="dialog" role="dialog" aria-modal="true">
          <header>Settings</header>
          <div id="content"><label for="theme">Theme</label><select id="theme"></select></div>
          <footer><div class="connection-actions dialog-actions"><button>Close</button></div></footer>
        </div>`;
      const dialog = document.getElementById('dialog')!;
      const content = document.getElementById('content')!;
      const offsets = new Map<HTMLElement, number>([
        [dialog, 0],
        [content, 0],
      ]);
      for (const element of [dialog, content]) {
        Object.defineProperty(element, 'scrollTop', {
          get: () => offsets.get(element)!,
          set: (value: number) => offsets.set(element, value),
        });
        Object.defineProperty(element, 'clientTop', { value: 0 });
      }
      // The style sheet's choice for the window's height, which jsdom does not load.
      dialog.style.overflowY = scrolling === 'dialog' ? 'auto' : 'hidden';
      content.style.overflowY = scrolling === 'content' ? 'auto' : 'visible';
      const shown = scrolling === 'dialog' ? dialog : content;
      const other = shown === dialog ? content : dialog;
      Object.defineProperty(shown, 'clientHeight', { value: 400 });
      shown.getBoundingClientRect = () => new DOMRect(0, 180, 600, 400);
      Object.defineProperty(other, 'clientHeight', { value: 620 });
      other.getBoundingClientRect = () => new DOMRect(0, 20, 600, 620);
      const at = (element: Element, [top, bottom]: readonly [number, number]) =>
        (element.getBoundingClientRect = () => new DOMRect(0, top - offsets.get(shown)!, 100, bottom - top));
      at(document.querySelector('label')!, label);
      at(document.getElementById('theme')!, field);
      // The content area hears the focus before the dialog around it, and looks first.
      const stops = [keepClearOfActionRow(content), keepClearOfActionRow(dialog)];
      document.getElementById('theme')!.focus();
      await drawn();
      await drawn();
      expect(offsets.get(shown)).toBe(scrollTop);
      expect(offsets.get(other)).toBe(0);
      for (const stop of stops) stop();
    });
  }
});
