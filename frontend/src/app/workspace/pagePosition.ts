// Where the pager's buttons lead. Stepping forward moves by the documents
// actually shown, so a page cut short by the byte budget is not skipped past;
// stepping back moves by the page size.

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

/** How a page's total is to be counted besides the count of a first page. */
export interface PageCounting {
  /** The change the page's total was counted again for. */
  change?: CountChange;
  /** Count again after the page, to hold it against the total it was read with. */
  recheck?: boolean;
}

/** What "Last »" reads of a page it led to, once that page was counted again. */
export interface RecountedRun extends EndedRun {
  countChange?: CountChange;
  /** The earlier total, when the page ended short of it and was counted again. */
  recountedFrom?: number;
  /** The page is being counted again, to hold it against the total it was read with. */
  recheckingCount?: boolean;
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
