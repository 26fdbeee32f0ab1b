// Where the pager's buttons lead. Stepping forward moves by the documents
// actually shown, so a page cut short by the byte budget is not skipped past;
// stepping back moves by the page size. A step onto a page that touches the
// one the reader is on checks their common edge: pages read by skip and limit
// shift when documents are added or removed before the reader's place, and
// only the edge shows it (a count does not, when as many came as went).
import type { BsonValue } from '../values/bsonValue';
import { sameJson } from './json';

export type PageAction = 'first' | 'previous' | 'next' | 'last';

export interface PagePosition {
  fromEnd: boolean;
  skip: number;
}

/** What the pager reads of a tab's query run. */
export interface PagedRun {
  limit: number;
  position: PagePosition;
  result?: { documents: readonly unknown[] };
  total?: number | null;
  /** Why the count failed, when it did. */
  countFailure?: string;
  status?: string;
}

/** What a page's end tells of the total, read from a run. */
export interface EndedRun extends PagedRun {
  loading: boolean;
  /** How many documents the page held when the server said it had no more for it. */
  serverEndedAt?: number;
  /** The server said more documents match after this full page. */
  beyondPage?: boolean;
  error?: string;
}

/**
 * A total that was counted again because the collection changed since the
 * count of `counted`: more documents than it said, or so many fewer that the
 * last page by it held none.
 */
export interface CountChange {
  kind: 'grew' | 'shrank';
  counted: number;
}

/**
 * The edge a step shares with the page the reader came from, in the order
 * the server reads (reversed from the display for a page counted from the
 * end). A step on reads the new page with the document before it ("before"),
 * which must be the old page's last; a step back finds the old page's first
 * document `at` places into the new page, or just after it (`at` equal to the
 * page size: the back end names that document, "after").
 */
export interface BoundaryCheck {
  side: 'before' | 'after';
  expected: BsonValue;
  at: number;
  /** The documents of the page the reader came from, in the server's order. */
  from: readonly BsonValue[];
}

/**
 * How the edge moved since the page the reader came from was read: some of
 * the new page's documents were on that page too ("repeated"), or documents
 * between the two pages show on neither ("passed"). Documents added before
 * the place shift a page on, and those removed shift it back; the two pages
 * tell which. (More added than a page holds between two steps reads as
 * passed over: told either way, and read afresh by the same rerun.)
 */
export type BoundaryMove = { kind: 'repeated'; count: number } | { kind: 'passed' };

/** What the back end named of a page's edges. */
export interface PageEdges {
  before?: BsonValue | null;
  after?: BsonValue;
}

/** How a page's total is to be counted besides the count of a first page. */
export interface PageCounting {
  /** The change the page's total was counted again for. */
  change?: CountChange;
  /** The edge the step to this page shares with the page before. */
  boundary?: BoundaryCheck;
  /** The count still running for an earlier page of the query, which this page waits for instead of asking its own. */
  awaiting?: object;
}

/** The documents of a run's page in the server's order. */
function serverOrder(run: PagedRun): readonly BsonValue[] {
  const documents = (run.result?.documents ?? []) as readonly BsonValue[];
  return run.position.fromEnd ? [...documents].reverse() : documents;
}

/**
 * The edge a step from `run` to `to` shares with it, or nothing when the new
 * page does not touch the one shown (a jump, or a turn from counting from the
 * start to counting from the end).
 */
export function boundaryCheck(run: PagedRun, to: PagePosition): BoundaryCheck | undefined {
  const from = serverOrder(run);
  const { fromEnd, skip } = run.position;
  if (from.length === 0 || to.fromEnd !== fromEnd) return undefined;
  if (to.skip === skip + from.length) return { side: 'before', expected: from[from.length - 1], at: -1, from };
  if (to.skip < skip && skip - to.skip <= run.limit) return { side: 'after', expected: from[0], at: skip - to.skip, from };
  return undefined;
}

/** The boundary a step asks the back end to name, when the page itself does not hold that edge. */
export function boundaryArgument(check: BoundaryCheck | undefined, limit: number): 'before' | 'after' | undefined {
  if (!check) return undefined;
  if (check.side === 'before') return 'before';
  return check.at >= limit ? 'after' : undefined;
}

const idOf = (document: BsonValue): BsonValue | undefined =>
  document.type === 'object' ? document.fields.find((field) => field.name === '_id')?.value : undefined;

/**
 * Whether two documents are the same one: by `_id` when both have one (so an
 * edit of another field is no move), else by the whole document as projected.
 */
export function sameDocument(a: BsonValue, b: BsonValue): boolean {
  const ids = [idOf(a), idOf(b)];
  return ids[0] !== undefined && ids[1] !== undefined ? sameJson(ids[0], ids[1]) : sameJson(a, b);
}

/**
 * How the edge moved, read from the new page (in display order) and the
 * edges the back end named; nothing when it held, or when the page does not
 * tell (nothing before the page: the page is empty, which its count tells).
 */
export function boundaryMove(
  check: BoundaryCheck,
  page: readonly BsonValue[],
  fromEnd: boolean,
  edges: PageEdges,
  limit: number,
): BoundaryMove | undefined {
  const server = fromEnd ? [...page].reverse() : page;
  const wasShown = (document: BsonValue) => check.from.some((shown) => sameDocument(shown, document));
  if (check.side === 'before') {
    if (!edges.before) return undefined;
    if (sameDocument(edges.before, check.expected)) return undefined;
    // Added before the place: the old page's last documents come again first.
    const at = check.from.findIndex((shown) => sameDocument(shown, edges.before as BsonValue));
    if (at >= 0) return { kind: 'repeated', count: Math.min(server.length, check.from.length - 1 - at) };
    const again = server.findIndex((document) => sameDocument(document, check.expected));
    if (again >= 0) return { kind: 'repeated', count: again + 1 };
    return { kind: 'passed' };
  }
  const found = check.at < server.length ? server[check.at] : check.at >= limit ? edges.after : undefined;
  if (found && sameDocument(found, check.expected)) return undefined;
  // Gone before the place: the new page ends with documents of the old one.
  const repeated = server.filter(wasShown).length;
  if (repeated > 0) return { kind: 'repeated', count: repeated };
  return found ? { kind: 'passed' } : undefined;
}

/** What "Last »" reads of a page it led to, once that page was counted again. */
export interface RecountedRun extends EndedRun {
  countChange?: CountChange;
  /** The earlier total, when the page ended short of it and was counted again. */
  recountedFrom?: number;
  /** The page is being counted again, after its edge with the page before moved. */
  recheckingCount?: boolean;
  /** How the page's edge with the page the reader came from moved. */
  boundaryMove?: BoundaryMove;
}

/**
 * A page counted from the start that the server ended before the total says
 * it should have: the documents it held then and the number expected. Either
 * the total no longer holds (documents went since it was counted) or the
 * server stopped the read early without saying so; only a fresh count tells
 * the two apart.
 */
export function endedShort(run: EndedRun): { shown: number; expected: number } | undefined {
  if (run.loading || run.error || run.status !== undefined || run.position.fromEnd) return undefined;
  if (typeof run.total !== 'number' || run.serverEndedAt === undefined) return undefined;
  const expected = Math.min(run.limit, Math.max(0, run.total - run.position.skip));
  return run.serverEndedAt < expected ? { shown: run.serverEndedAt, expected } : undefined;
}

/**
 * Whether a loaded page counted from the start shows that its total no
 * longer holds: "grew" when more documents follow the page than the total
 * leaves (the page shows more than it, or the server found one after the
 * last counted page); "shrank" when the page ended short of a total it was
 * handed (a total counted beside the page does not tell a cut page from a
 * changed collection). Only a fresh count tells how many match now.
 */
export function staleTotal(run: EndedRun, handed: boolean): CountChange['kind'] | undefined {
  if (run.position.fromEnd || typeof run.total !== 'number') return undefined;
  const end = run.position.skip + (run.result?.documents.length ?? 0);
  if (end > run.total || (run.beyondPage === true && end >= run.total)) return 'grew';
  return handed && endedShort(run) !== undefined ? 'shrank' : undefined;
}

/**
 * Where "Last »" leads on once the page it reached was counted again: to the
 * last page of the new count when the collection grew past the page, or
 * shrank below it; nothing when the page is still the last one.
 */
export function lastAfterRecount(run: RecountedRun): { position: PagePosition; change: CountChange } | undefined {
  if (run.loading || run.error || run.position.fromEnd || typeof run.total !== 'number') return undefined;
  const change =
    run.countChange ?? (run.recountedFrom !== undefined ? { kind: 'shrank' as const, counted: run.recountedFrom } : undefined);
  // A page the server cut short of an unchanged count is no change.
  if (!change || (change.kind === 'grew' ? run.total <= change.counted : run.total >= change.counted)) return undefined;
  const position = pagePosition('last', run);
  if (!position || (!position.fromEnd && position.skip === run.position.skip)) return undefined;
  return { position, change };
}

/** The position of the page `action` leads to, or nothing when it leads nowhere. */
export function pagePosition(action: PageAction, run: PagedRun): PagePosition | undefined {
  const n = run.limit;
  const { fromEnd, skip } = run.position;
  const shown = run.result?.documents.length ?? 0;
  const total = typeof run.total === 'number' ? run.total : undefined;
  const full = shown === n || run.status === 'byte-limit';

  const atFirst = fromEnd ? (total !== undefined ? total - skip - shown <= 0 : !full) : skip === 0;
  const atLast = fromEnd ? skip === 0 : total !== undefined ? skip + shown >= total : !full;

  switch (action) {
    case 'first':
      return atFirst ? undefined : { fromEnd: false, skip: 0 };
    case 'previous':
      if (atFirst) return undefined;
      return fromEnd ? { fromEnd: true, skip: skip + shown } : { fromEnd: false, skip: Math.max(0, skip - n) };
    case 'next':
      if (atLast) return undefined;
      return fromEnd ? { fromEnd: true, skip: Math.max(0, skip - n) } : { fromEnd: false, skip: skip + shown };
    case 'last': {
      const last =
        total !== undefined ? { fromEnd: false, skip: Math.max(0, Math.floor((total - 1) / n) * n) } : { fromEnd: true, skip: 0 };
      // A page that begins past the end of the documents counted (they went
      // since the page was asked for) still leads back to the last one.
      const pastEnd = !fromEnd && total !== undefined && last.skip < skip;
      return atLast && !pastEnd ? undefined : last;
    }
  }
}
