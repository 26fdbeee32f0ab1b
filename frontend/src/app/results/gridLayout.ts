// Which columns a result page shows and which of its rows are drawn.
import type { BsonValue } from '../values/bsonValue';
import type { ResultColumn } from '../workspace/storedWorkspace';

/** Pages up to this size draw every row; larger ones draw only what is in view. */
export const VIRTUAL_THRESHOLD = 100;
export const ESTIMATED_ROW_HEIGHT = 36;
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

/** The rows drawn for a scroll position: those in view and `OVERSCAN_ROWS` each side. */
export function visibleRows(heights: readonly number[], scrollTop: number, viewport: number): RowRange {
  let top = 0;
  let start = 0;
  while (start < heights.length && top + heights[start] <= scrollTop) top += heights[start++];
  let end = start;
  let bottom = top;
  while (end < heights.length && bottom < scrollTop + viewport) bottom += heights[end++];
  const first = Math.max(0, start - OVERSCAN_ROWS);
  const last = Math.min(heights.length, end + OVERSCAN_ROWS);
  let before = 0;
  for (let index = 0; index < first; index++) before += heights[index];
  let after = 0;
  for (let index = last; index < heights.length; index++) after += heights[index];
  return { start: first, end: last, before, after };
}
