// The pager's texts and the number of the page's first row, read from a run.
import { endedShort, type BoundaryMove, type PagedRun, type RecountedRun } from '../workspace/pagePosition';

export const SORT_NOTE = "Documents with equal sort values are ordered by _id, so pages don't overlap.";
export const NO_MORE_TEXT = 'No more documents.';
export const NO_MATCH_TEXT = 'No documents match.';

const numbers = new Intl.NumberFormat();
const count = (n: number) => numbers.format(n);

export interface PagerRun extends CutRun {
  budgetMib: number;
}

/** What the pager reads of a run besides its position. */
export type CutRun = RecountedRun;

/** A page the server ended before the count says it should have. */
export const cutShort = endedShort;

/**
 * Why a page counted from the start ended short of the total: the server
 * ended it although the latest count says more documents match ("cut"), or
 * it held all that a count made after it leaves, where the earlier count
 * expected more ("changed"). Nothing while that count runs or when it gave
 * no number.
 */
export type ShortPage =
  | { kind: 'cut'; shown: number; expected: number; total: number }
  | { kind: 'changed'; shown: number; expected: number; counted: number; total: number };

export function shortPage(run: CutRun): ShortPage | undefined {
  const cut = endedShort(run);
  if (cut) return { kind: 'cut', ...cut, total: run.total as number };
  if (run.recountedFrom === undefined || run.serverEndedAt === undefined || typeof run.total !== 'number') return undefined;
  if (run.loading || run.error || run.status !== undefined || run.position.fromEnd) return undefined;
  const expected = Math.min(run.limit, Math.max(0, run.recountedFrom - run.position.skip));
  if (run.serverEndedAt >= expected) return undefined;
  return { kind: 'changed', shown: run.serverEndedAt, expected, counted: run.recountedFrom, total: run.total };
}

export function shortPageText(short: ShortPage): string {
  if (short.kind === 'cut') return cutShortText(short.shown, short.expected, short.total);
  return `This page ended after ${count(short.shown)} of the ${count(short.expected)} documents that the count of ${count(short.counted)} expected: the collection may have changed since it was counted. Counted again, ${count(short.total)} match the filter.`;
}

/**
 * What the tab says of a total counted again because the collection changed
 * since the earlier count: nothing while the count runs, when it gave no
 * number, or when it does not bear the change out.
 */
export function countChangeText(run: CutRun): string | undefined {
  const change = run.countChange;
  if (!change || run.loading || typeof run.total !== 'number') return undefined;
  const counted = count(change.counted);
  const total = count(run.total);
  if (change.kind === 'grew' && run.total > change.counted)
    return `More documents match than the count of ${counted} said: the collection may have grown since it was counted. Counted again, ${total} match the filter.`;
  if (change.kind === 'shrank' && run.total < change.counted)
    return `Fewer documents match than the count of ${counted} said: the collection may have changed since it was counted. Counted again, ${total} match the filter.`;
  return undefined;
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

const READ_AGAIN = ' Rerun the query to read its pages afresh.';

/** What the tab says of a page whose edge with the page the reader came from moved. */
export function boundaryText(move: BoundaryMove): string {
  const head = 'The collection changed before this page while you paged: ';
  if (move.kind === 'repeated')
    return `${head}${move.count === 1 ? '1 of its documents was' : `${count(move.count)} of its documents were`} already on the page you came from.${READ_AGAIN}`;
  return `${head}documents between this page and the one you came from were passed over and show on neither.${READ_AGAIN}`;
}

/**
 * Whether the page follows on from the one the reader came from: its edge
 * with that page held, no count of it is running and none found the
 * collection changed. Pages read by skip and limit follow on from each other
 * only while they do; documents added or removed before the reader's place
 * shift them.
 */
export function boundariesHold(run: CutRun): boolean {
  if (run.boundaryMove !== undefined) return false;
  if (run.recheckingCount || (run.total === undefined && (run.countChange !== undefined || run.recountedFrom !== undefined)))
    return false;
  return countChangeText(run) === undefined && shortPage(run)?.kind !== 'changed';
}

/** Whether the executed sort leaves ties to the server's order of `_id`. */
export function showsSortNote(sort: string | undefined): boolean {
  if (sort === undefined) return false;
  const compact = sort.replace(/\s+/g, '');
  return compact !== '' && compact !== '{}' && !/(^|[^\w$])_id(?![\w$])/.test(compact);
}
