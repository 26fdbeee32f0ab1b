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
    case 'last':
      if (atLast) return undefined;
      return total !== undefined ? { fromEnd: false, skip: Math.max(0, Math.floor((total - 1) / n) * n) } : { fromEnd: true, skip: 0 };
  }
}
