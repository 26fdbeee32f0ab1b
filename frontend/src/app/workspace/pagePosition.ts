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
  error?: string;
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
