// Where the parts of the topmost dialog stand once drawn, as a user sees
// them: the box's visible area (inside its border), its sticky action row, the
// focused control with the label that names it, and the elements a test asks
// for by selector; each a rectangle in the page's coordinates. A control is
// "clear" when it stands whole inside the area and above the row.
import assert from 'node:assert/strict';

/**
 * The layout of the topmost shown dialog two frames after the call, with
 * `named` (a map of names to CSS selectors inside the box) measured too.
 */
export const dialogLayout = (driver, named = {}) =>
  driver.executeAsyncScript((named, done) => {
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
        const frame = box.getBoundingClientRect();
        const rows = [...box.querySelectorAll('.dialog-actions')].filter((row) => getComputedStyle(row).position === 'sticky');
        const row = rows.map(rect).reduce((low, next) => (low === null || next.bottom > low.bottom ? next : low), null);
        const active = document.activeElement;
        const inBox = box.contains(active) && active !== box;
        const label = inBox ? ([...(active.labels ?? [])][0] ?? null) : null;
        done({
          window: { width: innerWidth, height: innerHeight },
          area: { top: frame.top + box.clientTop, bottom: frame.top + box.clientTop + box.clientHeight },
          row,
          scrolls: box.scrollHeight > box.clientHeight,
          focused: inBox
            ? {
                name: label?.textContent.trim() ?? active.getAttribute('aria-label') ?? active.textContent.trim(),
                control: rect(active),
                label: rect(label),
                inRow: active.closest('.dialog-actions') !== null,
              }
            : null,
          named: Object.fromEntries(Object.entries(named).map(([name, selector]) => [name, rect(box.querySelector(selector))])),
        });
      }),
    );
  }, named);

/** Asserts that `rect` stands whole in the dialog's visible area and above its action row. */
export function assertClear(layout, what, rect) {
  const detail = `${what}: ${JSON.stringify(rect)} in ${JSON.stringify(layout)}`;
  assert.ok(rect, `${what} is shown: ${JSON.stringify(layout)}`);
  assert.ok(rect.top >= layout.area.top, `${what} starts below the dialog's top edge; ${detail}`);
  const floor = layout.row ? layout.row.top : layout.area.bottom;
  assert.ok(rect.bottom <= floor, `${what} ends above the action row; ${detail}`);
}

/** Asserts that the focused control is `name` and stands clear with its label. */
export function assertFocusedClear(layout, name) {
  assert.equal(layout.focused?.name, name, `the focus: ${JSON.stringify(layout)}`);
  if (!layout.focused.inRow) assertClear(layout, `the focused ${name}`, layout.focused.control);
  if (layout.focused.label) assertClear(layout, `the label of ${name}`, layout.focused.label);
}
