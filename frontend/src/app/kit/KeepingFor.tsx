// A keyed list like Solid's `For`, except that an item leaving the list keeps
// its row, live but out of the page, so that the item coming back moves that
// row into place instead of building it again. A search keystroke that hides
// and shows the same thousand tree rows then costs moves, not constructions.
import { createMemo, createRoot, getOwner, onCleanup, untrack, type JSX } from 'solid-js';

export function KeepingFor<T>(props: {
  /** Distinct items, in the order their rows are shown. */
  each: readonly T[];
  /** When this changes, every kept row not in the list goes. */
  keepUntil?: unknown;
  children: (item: T) => JSX.Element;
}): JSX.Element {
  // Rows are built under the list's owner, so they see its context.
  const owner = getOwner();
  const kept = new Map<T, { row: JSX.Element; dispose: () => void }>();
  // Rows out of the list are kept for one change only: typing on narrows the
  // list for good, and a thousand rows kept live would each still follow the
  // page's state.
  let previous = new Set<T>();
  let generation: unknown;
  onCleanup(() => {
    for (const entry of kept.values()) entry.dispose();
    kept.clear();
  });
  const rows = createMemo(() => {
    const items = props.each;
    const current = props.keepUntil;
    return untrack(() => {
      if (current !== generation) {
        generation = current;
        previous = new Set();
      }
      const render = props.children;
      const shown = new Set(items);
      for (const [item, entry] of kept)
        if (!shown.has(item) && !previous.has(item)) {
          entry.dispose();
          kept.delete(item);
        }
      previous = shown;
      return items.map((item) => {
        let entry = kept.get(item);
        if (!entry) {
          entry = createRoot((dispose) => ({ row: render(item), dispose }), owner);
          kept.set(item, entry);
        }
        return entry.row;
      });
    });
  });
  return rows as unknown as JSX.Element;
}
