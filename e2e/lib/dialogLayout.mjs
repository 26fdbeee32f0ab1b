// Where the parts of the topmost dialog stand once drawn, as a user sees
// them: the box's visible area (inside its border), its sticky action row, the
// focused control with the label that names it, and the elements a test asks
// for by selector; each a rectangle in the page's coordinates. A control is
// "clear" when it stands whole inside the area and above the row.
import assert from 'node:assert/strict';
import { until } from './app.mjs';

/** Sizes the window to `width`×`height` and waits until the page has that size. */
export async function windowAt(driver, width, height) {
  await driver.manage().window().setRect({ width, height });
  await until(() => driver.executeScript((w, h) => innerWidth === w && innerHeight === h, width, height), {
    message: `the window at ${width}×${height}`,
  });
}

/**
 * The layout of the topmost shown dialog two frames after the call, with
 * `named` (a map of names to CSS selectors inside the box) measured too.
 * `scroller` names the part of the box that scrolls when that is not the box
 * itself (the settings dialog's content area): the area is then that part's.
 */
export function dialogLayout(driver, named = {}, { scroller = null } = {}) {
  const asked = { named, scroller };
  return driver.executeAsyncScript(({ named, scroller }, done) => {
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        const rect = (element) => {
          if (!element) return null;
          const { top, bottom, left, right } = element.getBoundingClientRect();
          return { top, bottom, left, right };
        };
        const shown = [...document.querySelectorAll('[role="dialog"][aria-modal="true"]')].filter(
          (box) => box.getClientRects().length > 0,
        );
        const box = shown[shown.length - 1];
        const scrolling = scroller ? box.querySelector(scroller) : box;
        const frame = scrolling.getBoundingClientRect();
        const rows = [...scrolling.querySelectorAll('.dialog-actions')].filter((row) => getComputedStyle(row).position === 'sticky');
        const row = rows.map(rect).reduce((low, next) => (low === null || next.bottom > low.bottom ? next : low), null);
        const active = document.activeElement;
        const inBox = box.contains(active) && active !== box;
        const label = inBox ? ([...(active.labels ?? [])][0] ?? null) : null;
        done({
          window: { width: innerWidth, height: innerHeight },
          area: { top: frame.top + scrolling.clientTop, bottom: frame.top + scrolling.clientTop + scrolling.clientHeight },
          row,
          scrolls: scrolling.scrollHeight > scrolling.clientHeight,
          focused: inBox
            ? {
                name: label?.textContent.trim() ?? active.getAttribute('aria-label') ?? active.textContent.trim(),
                control: rect(active),
                label: rect(label),
                inRow: active.closest('.dialog-actions') !== null,
                inScroller: scrolling.contains(active),
              }
            : null,
          named: Object.fromEntries(Object.entries(named).map(([name, selector]) => [name, rect(box.querySelector(selector))])),
        });
      }),
    );
  }, asked);
}

/** Asserts that `rect` stands whole in the dialog's visible area and above its action row. */
export function assertClear(layout, what, rect) {
  const detail = `${what}: ${JSON.stringify(rect)} in ${JSON.stringify(layout)}`;
  assert.ok(rect, `${what} is shown: ${JSON.stringify(layout)}`);
  assert.ok(rect.top >= layout.area.top, `${what} starts below the dialog's top edge; ${detail}`);
  const floor = layout.row ? layout.row.top : layout.area.bottom;
  assert.ok(rect.bottom <= floor, `${what} ends above ${layout.row ? 'the action row' : 'the bottom edge'}; ${detail}`);
}

/** Asserts that the focused control is `name` and stands clear with its label. */
export function assertFocusedClear(layout, name) {
  assert.equal(layout.focused?.name, name, `the focus: ${JSON.stringify(layout)}`);
  if (!layout.focused.inRow) assertClear(layout, `the focused ${name}`, layout.focused.control);
  if (layout.focused.label) assertClear(layout, `the label of ${name}`, layout.focused.label);
}
