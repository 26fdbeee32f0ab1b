// Which columns a result page shows and which of its rows are drawn.
import type { BsonValue } from '../values/bsonValue';
import type { ResultColumn } from '../workspace/storedWorkspace';

/** Pages up to this size draw every row; larger ones draw only what is in view. */
export const VIRTUAL_THRESHOLD = 100;
export const ESTIMATED_ROW_HEIGHT = 30;
export const EXPANDED_EXTRA_HEIGHT = 200;
export const FIRST_VIEWPORT_HEIGHT = 600;
export const OVERSCAN_ROWS = 5;
export const MAXIMUM_COLUMNS = 4;
const CANDIDATE_DOCUMENTS = 100;

/** The field columns shown after `_id`: the pinned ones, then the first fields seen. */
export function shownColumns(documents: readonly BsonValue[], pinned: readonly ResultColumn[]): string[] {
  const fields = pinned.map((column) => column.field).filter((field) => field !== '_id');
  const room = Math.max(0, MAXIMUM_COLUMNS - fields.length);
  const candidates: string[] = [];
  for (const document of documents.slice(0, CANDIDATE_DOCUMENTS)) {
    if (candidates.length >= room) break;
    if (document.type !== 'object') continue;
    for (const { name } of document.fields) {
      if (candidates.length >= room) break;
      if (name !== '_id' && !fields.includes(name) && !candidates.includes(name)) candidates.push(name);
    }
  }
  return [...fields, ...candidates];
}

/** Keeps a stored column order, ignoring ids that are not among the shown columns. */
export function orderedColumns(fields: readonly string[], order: readonly string[] | undefined): string[] {
  const ordered = (order ?? []).map((id) => id.slice('field:'.length)).filter((field) => fields.includes(field));
  return [...ordered, ...fields.filter((field) => !ordered.includes(field))];
}

/** The row-number column's width for row numbers up to `last`. */
export function rowNumberWidth(last: number): string {
  return `max(64px, calc(${String(Math.max(1, last)).length}ch + 44px))`;
}

export interface RowRange {
  start: number;
  end: number;
  before: number;
  after: number;
}

/** Each row's top, and after the last row the whole height: `heights.length + 1` offsets. */
export function rowOffsets(heights: readonly number[]): Float64Array {
  const offsets = new Float64Array(heights.length + 1);
  for (let index = 0; index < heights.length; index++) offsets[index + 1] = offsets[index] + heights[index];
  return offsets;
}

/** The first offset over `limit` (`strict`) or at least `limit`; `offsets.length` when none is. */
function firstOffset(offsets: Float64Array, limit: number, strict: boolean): number {
  let low = 0;
  let high = offsets.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (strict ? offsets[middle] > limit : offsets[middle] >= limit) high = middle;
    else low = middle + 1;
  }
  return low;
}

/**
 * The rows drawn for a scroll position, from the rows' offsets (`rowOffsets`):
 * those in view and `OVERSCAN_ROWS` each side. A search, not a walk, as it
 * runs on every scrolled frame of pages up to 10,000 rows.
 */
export function rowsInView(offsets: Float64Array, scrollTop: number, viewport: number): RowRange {
  const count = offsets.length - 1;
  // The first row whose bottom is below the scroll position.
  const start = Math.min(count, Math.max(0, firstOffset(offsets, scrollTop, true) - 1));
  // The first row at or after it whose top is at or below the view's bottom.
  const end = Math.min(count, Math.max(start, firstOffset(offsets, scrollTop + viewport, false)));
  const first = Math.max(0, start - OVERSCAN_ROWS);
  const last = Math.min(count, end + OVERSCAN_ROWS);
  return { start: first, end: last, before: offsets[first], after: offsets[count] - offsets[last] };
}

/** The rows drawn for a scroll position: those in view and `OVERSCAN_ROWS` each side. */
export function visibleRows(heights: readonly number[], scrollTop: number, viewport: number): RowRange {
  return rowsInView(rowOffsets(heights), scrollTop, viewport);
}
