// The pager's texts and the number of the page's first row, read from a run.
import type { PagedRun } from '../workspace/pagePosition';

export const SORT_NOTE = "Documents with equal sort values are ordered by _id, so pages don't overlap.";
export const NO_MORE_TEXT = 'No more documents.';
export const NO_MATCH_TEXT = 'No documents match.';

export interface PagerRun extends CutRun {
  budgetMib: number;
}

const numbers = new Intl.NumberFormat();
const count = (n: number) => numbers.format(n);

/** What the pager reads of a run besides its position. */
export interface CutRun extends PagedRun {
  loading: boolean;
  serverEndedAt?: number;
  error?: string;
}

/**
 * A page counted from the start that the server ended before the count says
 * it should have: the documents it held then and the number expected. A
 * server may end a cursor early when its time limit cuts a read short
 * without reporting it, so such a page is never shown as the end of the
 * results.
 */
export function cutShort(run: CutRun): { shown: number; expected: number } | undefined {
  if (run.loading || run.error || run.status !== undefined || run.position.fromEnd) return undefined;
  if (typeof run.total !== 'number' || run.serverEndedAt === undefined) return undefined;
  const expected = Math.min(run.limit, Math.max(0, run.total - run.position.skip));
  return run.serverEndedAt < expected ? { shown: run.serverEndedAt, expected } : undefined;
}

export function cutShortText(shown: number, expected: number, total: number): string {
  return `The server ended this page after ${count(shown)} of ${count(expected)} documents, although ${count(total)} match the filter: it may have stopped the query at its 5-second time limit. Next continues after the last document shown; narrow the filter or sort by an indexed field to read whole pages.`;
}

/** The number of the page's first row, or nothing when it cannot be known. */
export function firstRow(run: PagedRun): number | undefined {
  const { fromEnd, skip } = run.position;
  if (!fromEnd) return skip + 1;
  const shown = run.result?.documents.length ?? 0;
  return typeof run.total === 'number' ? Math.max(1, run.total - skip - shown + 1) : undefined;
}

/** Where the page stands, as the pager shows it. */
export function positionText(run: PagerRun): string {
  const shown = run.result?.documents.length ?? 0;
  if (run.loading) return `Loading… ${count(shown)} of up to ${count(run.limit)} documents (${count(run.budgetMib)} MB max)`;
  const { fromEnd, skip } = run.position;
  if (shown === 0) return cutShort(run) ? `0 of ${count(run.total as number)}` : skip !== 0 || fromEnd ? NO_MORE_TEXT : NO_MATCH_TEXT;
  const first = firstRow(run);
  if (first === undefined)
    return skip !== 0 ? `${count(shown)} documents, ${count(skip)} before the end` : `Last ${count(shown)} documents`;
  const rows = `${count(first)}–${count(first + shown - 1)}`;
  // A failed count gives no total; the tab says why beside the page.
  if (run.total === null && run.countFailure !== undefined) return rows;
  const total = run.total === undefined ? '…' : run.total === null ? 'many' : count(run.total);
  return `${rows} of ${total}`;
}

/** Whether the executed sort leaves ties to the server's order of `_id`. */
export function showsSortNote(sort: string | undefined): boolean {
  if (sort === undefined) return false;
  const compact = sort.replace(/\s+/g, '');
  return compact !== '' && compact !== '{}' && !/(^|[^\w$])_id(?![\w$])/.test(compact);
}
