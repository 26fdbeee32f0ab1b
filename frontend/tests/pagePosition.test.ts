import { describe, expect, it } from 'vitest';
import { pagePosition, type PageAction, type PagedRun } from '../src/app/workspace/pagePosition';

/** A run of page size 25 at (fromEnd, skip) showing `shown` documents. */
function run(fromEnd: boolean, skip: number, shown: number, total?: number | null, status?: string): PagedRun {
  return {
    limit: 25,
    position: { fromEnd, skip },
    result: { documents: Array.from({ length: shown }, (_, index) => index) },
    total,
    status,
  };
}

const refused = undefined;

describe('the position of the next page', () => {
  it.each<[string, PageAction, PagedRun, ReturnType<typeof pagePosition>]>([
    // Reading from the start, no total: a full page may have more behind it.
    ['first page, no total: first', 'first', run(false, 0, 25), refused],
    ['first page, no total: previous', 'previous', run(false, 0, 25), refused],
    ['first page, no total: next', 'next', run(false, 0, 25), { fromEnd: false, skip: 25 }],
    ['first page, no total: last', 'last', run(false, 0, 25), { fromEnd: true, skip: 0 }],
    ['first page, total 60: last', 'last', run(false, 0, 25, 60), { fromEnd: false, skip: 50 }],
    ['first page, total 50: last', 'last', run(false, 0, 25, 50), { fromEnd: false, skip: 25 }],
    ['a short page without a total is the last', 'next', run(false, 25, 10), refused],
    ['a short page without a total: last', 'last', run(false, 25, 10), refused],
    ['a short page: previous', 'previous', run(false, 25, 10), { fromEnd: false, skip: 0 }],
    ['a short page: first', 'first', run(false, 25, 10), { fromEnd: false, skip: 0 }],
    ['previous never goes below 0', 'previous', run(false, 10, 25), { fromEnd: false, skip: 0 }],
    ['the total reached: next', 'next', run(false, 50, 10, 60), refused],
    ['the total not reached: next', 'next', run(false, 25, 25, 60), { fromEnd: false, skip: 50 }],
    ['a null total counts as unknown', 'last', run(false, 0, 25, null), { fromEnd: true, skip: 0 }],
    // A page cut by the byte budget still allows next, which continues after the shown documents.
    ['byte-limit page: next', 'next', run(false, 0, 10, undefined, 'byte-limit'), { fromEnd: false, skip: 10 }],
    ['byte-limit page: last', 'last', run(false, 0, 10, undefined, 'byte-limit'), { fromEnd: true, skip: 0 }],
    // Documents went since the total was counted: a page past the end of the new count.
    ['past the end of the total: last', 'last', run(false, 275, 0, 265), { fromEnd: false, skip: 250 }],
    ['past the end of the total: next', 'next', run(false, 275, 0, 265), refused],
    ['the last page of the total: last', 'last', run(false, 250, 15, 265), refused],
    // Reading from the end.
    ['from the end at skip 0: next', 'next', run(true, 0, 25), refused],
    ['from the end at skip 0: last', 'last', run(true, 0, 25), refused],
    ['from the end at skip 0: previous', 'previous', run(true, 0, 25), { fromEnd: true, skip: 25 }],
    ['from the end at skip 0: first', 'first', run(true, 0, 25), { fromEnd: false, skip: 0 }],
    ['from the end, a short page is the first', 'previous', run(true, 25, 10), refused],
    ['from the end, total reached: previous', 'previous', run(true, 50, 10, 60), refused],
    ['from the end, total not reached: previous', 'previous', run(true, 25, 25, 60), { fromEnd: true, skip: 50 }],
    ['from the end: next moves by the page size', 'next', run(true, 50, 25), { fromEnd: true, skip: 25 }],
    ['from the end: next never goes below 0', 'next', run(true, 10, 25), { fromEnd: true, skip: 0 }],
    ['from the end with a total: last', 'last', run(true, 25, 25, 60), { fromEnd: false, skip: 50 }],
    ['from the end, byte-limit page: previous', 'previous', run(true, 0, 10, undefined, 'byte-limit'), { fromEnd: true, skip: 10 }],
  ])('%s', (_name, action, current, expected) => {
    expect(pagePosition(action, current)).toEqual(expected);
  });

  it('treats a run without a result as showing nothing', () => {
    expect(pagePosition('next', { limit: 25, position: { fromEnd: false, skip: 0 } })).toBeUndefined();
    expect(pagePosition('first', { limit: 25, position: { fromEnd: false, skip: 25 } })).toEqual({
      fromEnd: false,
      skip: 0,
    });
  });
});
