import { describe, expect, it } from 'vitest';
import {
  boundaryArgument,
  boundaryCheck,
  boundaryMove,
  lastAfterRecount,
  pagePosition,
  sameDocument,
  staleTotal,
  type BoundaryMove,
  type CountChange,
  type PageAction,
  type PageEdges,
  type PagedRun,
  type RecountedRun,
} from '../src/app/workspace/pagePosition';
import type { BsonValue } from '../src/app/values/bsonValue';
import { boundariesHold, boundaryText, countChangeText } from '../src/app/results/pager';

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

/** A loaded page of size 20 counted from the start at `skip`, showing `shown` documents, with what its reads said. */
function loaded(skip: number, shown: number, total: number | null | undefined, said: Partial<RecountedRun> = {}): RecountedRun {
  return {
    limit: 20,
    loading: false,
    position: { fromEnd: false, skip },
    result: { documents: Array.from({ length: shown }, (_, index) => index) },
    total,
    ...(shown === 20 ? { status: 'row-limit' } : { serverEndedAt: shown }),
    ...said,
  };
}

describe('whether a loaded page shows that its total no longer holds', () => {
  it.each<[string, RecountedRun, boolean, ReturnType<typeof staleTotal>]>([
    // The collection grew: the server found a document after the last counted page.
    ['the last counted page, more follow', loaded(2980, 20, 3000, { beyondPage: true }), true, 'grew'],
    ['the only page, more follow than counted beside it', loaded(0, 20, 20, { beyondPage: true }), false, 'grew'],
    ['the page shows more than the total', loaded(20, 10, 25), true, 'grew'],
    // Shrank: the page ended short of the total it was handed.
    ['the last counted page ends five short', loaded(2980, 15, 3000), true, 'shrank'],
    ['the last counted page lies past the end', loaded(2980, 0, 3000), true, 'shrank'],
    // What must not be caught: more documents after a page that is not the last, an unchanged last page.
    ['a middle page, more follow', loaded(2960, 20, 3000, { beyondPage: true }), true, undefined],
    ['the last counted page, nothing follows', loaded(2980, 20, 3000), true, undefined],
    ['a short last page as counted', loaded(2980, 15, 2995), true, undefined],
    ['a short page with a count made beside it', loaded(0, 5, 25), false, undefined],
    ['no total', loaded(2980, 20, null, { beyondPage: true }), true, undefined],
    ['counting', loaded(2980, 20, undefined, { beyondPage: true }), true, undefined],
    ['read from the end', { ...loaded(0, 20, 3000, { beyondPage: true }), position: { fromEnd: true, skip: 0 } }, true, undefined],
  ])('%s', (_name, run, handed, expected) => {
    expect(staleTotal(run, handed)).toBe(expected);
  });
});

describe('where "Last »" goes on once its page was counted again', () => {
  const grew = (counted: number): { countChange: CountChange } => ({ countChange: { kind: 'grew', counted } });
  it.each<[string, RecountedRun, ReturnType<typeof lastAfterRecount>]>([
    // Grew past the page: on to the last page of the new count.
    [
      '3,000 grew to 3,005',
      loaded(2980, 20, 3005, grew(3000)),
      { position: { fromEnd: false, skip: 3000 }, change: { kind: 'grew', counted: 3000 } },
    ],
    [
      'grew by more than a page',
      loaded(2980, 20, 3100, grew(3000)),
      { position: { fromEnd: false, skip: 3080 }, change: { kind: 'grew', counted: 3000 } },
    ],
    // Shrank below the page: back to the last page of the new count.
    [
      'past the end after thirty went',
      loaded(2980, 0, 2970, { recountedFrom: 3000 }),
      { position: { fromEnd: false, skip: 2960 }, change: { kind: 'shrank', counted: 3000 } },
    ],
    [
      'everything went',
      loaded(2980, 0, 0, { recountedFrom: 3000 }),
      { position: { fromEnd: false, skip: 0 }, change: { kind: 'shrank', counted: 3000 } },
    ],
    // What must not be caught.
    ['five went: the page is still the last', loaded(2980, 15, 2995, { recountedFrom: 3000 }), undefined],
    ['the count again says as much: a cut page', loaded(2980, 15, 3000, { recountedFrom: 3000 }), undefined],
    ['the count again says no more', loaded(2980, 20, 3000, grew(3000)), undefined],
    ['an unchanged page', loaded(2980, 20, 3000), undefined],
    ['still counting', loaded(2980, 20, undefined, grew(3000)), undefined],
    ['the count ran out of time', loaded(2980, 20, null, grew(3000)), undefined],
    ['a failed page', loaded(2980, 0, 2970, { recountedFrom: 3000, error: 'query cancelled or expired' }), undefined],
  ])('%s', (_name, run, expected) => {
    expect(lastAfterRecount(run)).toEqual(expected);
  });
});

describe('what the tab says of a total counted again', () => {
  it.each<[string, RecountedRun, string | undefined]>([
    [
      'grew',
      loaded(3000, 5, 3005, { countChange: { kind: 'grew', counted: 3000 } }),
      'More documents match than the count of 3,000 said: the collection may have grown since it was counted. Counted again, 3,005 match the filter.',
    ],
    [
      'shrank below the last page',
      loaded(260, 5, 265, { countChange: { kind: 'shrank', counted: 295 } }),
      'Fewer documents match than the count of 295 said: the collection may have changed since it was counted. Counted again, 265 match the filter.',
    ],
    ['counting', loaded(2980, 20, undefined, { countChange: { kind: 'grew', counted: 3000 } }), undefined],
    ['loading', { ...loaded(3000, 5, 3005, { countChange: { kind: 'grew', counted: 3000 } }), loading: true }, undefined],
    ['the count does not bear it out', loaded(2980, 20, 3000, { countChange: { kind: 'grew', counted: 3000 } }), undefined],
    ['nothing changed', loaded(2980, 20, 3000), undefined],
  ])('%s', (_name, run, text) => {
    expect(countChangeText(run)).toBe(text);
  });
});

describe('whether the page follows on from the one before (the note about overlapping pages)', () => {
  it.each<[string, RecountedRun, boolean]>([
    ['an unchanged page', loaded(2980, 20, 3000), true],
    ['a first page still counting', loaded(0, 20, undefined), true],
    ['the count ran out of time', loaded(2980, 20, null), true],
    ['a cut page the count bears out', loaded(2980, 15, 3000, { recountedFrom: 3000 }), true],
    ['a change the count does not bear out', loaded(2980, 20, 3000, { countChange: { kind: 'grew', counted: 3000 } }), true],
    // What must be caught.
    ['counted again after its edge moved', loaded(2980, 20, 3000, { recheckingCount: true }), false],
    ['its edge moved, the count unchanged', loaded(1000, 20, 3000, { boundaryMove: { kind: 'repeated', count: 5 } }), false],
    ['passed over, the count unchanged', loaded(1000, 20, 3000, { boundaryMove: { kind: 'passed' } }), false],
    ['counted again for a change', loaded(2980, 20, undefined, { countChange: { kind: 'grew', counted: 3000 } }), false],
    ['counted again for a short page', loaded(2980, 15, undefined, { recountedFrom: 3000 }), false],
    ['grew before the place', loaded(2980, 20, 3005, { countChange: { kind: 'grew', counted: 3000 } }), false],
    ['shrank before the place', loaded(2960, 20, 2990, { countChange: { kind: 'shrank', counted: 3000 } }), false],
    ['a page ended short by documents gone', loaded(2980, 15, 2995, { recountedFrom: 3000 }), false],
  ])('%s', (_name, run, holds) => {
    expect(boundariesHold(run)).toBe(holds);
  });
});

// Documents as the back end sends them: `{_id, k}`; an edge is `{_id}` alone.
const doc = (id: number, extra: Record<string, number> = {}): BsonValue => ({
  type: 'object',
  fields: [
    { name: '_id', value: { type: 'int32', value: id } },
    ...Object.entries(extra).map(([name, value]) => ({ name, value: { type: 'int32' as const, value } })),
  ],
});
const edge = (id: number): BsonValue => doc(id);
const docs = (from: number, count: number): BsonValue[] => Array.from({ length: count }, (_, i) => doc(from + i, { k: from + i }));
/** A page of size 10 at (fromEnd, skip) showing the documents with _id `first` on, in display order. */
function page(fromEnd: boolean, skip: number, first: number, shown = 10): PagedRun {
  return { limit: 10, position: { fromEnd, skip }, result: { documents: docs(first, shown) } };
}

describe('the edge a step shares with the page shown', () => {
  it.each<[string, PagedRun, PageAction, Partial<ReturnType<typeof boundaryCheck>> | undefined, 'before' | 'after' | undefined]>([
    [
      'next: the document before the new page is the last shown',
      page(false, 10, 10),
      'next',
      { side: 'before', expected: doc(19, { k: 19 }), at: -1 },
      'before',
    ],
    [
      'next after a page cut by the budget',
      { ...page(false, 10, 10, 4), status: 'byte-limit' },
      'next',
      { side: 'before', expected: doc(13, { k: 13 }) },
      'before',
    ],
    [
      'previous: the first shown stands just after the new page',
      page(false, 20, 20),
      'previous',
      { side: 'after', expected: doc(20, { k: 20 }), at: 10 },
      'after',
    ],
    [
      'previous onto the first page from a place inside it',
      page(false, 4, 4),
      'previous',
      { side: 'after', expected: doc(4, { k: 4 }), at: 4 },
      undefined,
    ],
    ['first from the second page is the previous page', page(false, 10, 10), 'first', { side: 'after', at: 10 }, 'after'],
    ['first from further on is a jump', page(false, 30, 30), 'first', undefined, undefined],
    ['last, counted from the end, is a jump', page(false, 10, 10), 'last', undefined, undefined],
    // Counted from the end the server reads backwards: next steps towards its start.
    ['from the end, next', page(true, 20, 70), 'next', { side: 'after', expected: doc(79, { k: 79 }), at: 10 }, 'after'],
    ['from the end, previous', page(true, 0, 90), 'previous', { side: 'before', expected: doc(90, { k: 90 }), at: -1 }, 'before'],
    ['an empty page shares no edge', page(false, 10, 10, 0), 'previous', undefined, undefined],
  ])('%s', (_name, run, action, expected, argument) => {
    const to = pagePosition(action, run)!;
    const check = boundaryCheck(run, to);
    if (expected === undefined) expect(check).toBeUndefined();
    else expect(check).toMatchObject(expected);
    expect(boundaryArgument(check, run.limit)).toBe(argument);
  });
});

describe('how the edge of a page moved', () => {
  // The reader is on _id 10–19 (skip 10, pages of 10, sorted by k). Each case:
  // the new page in display order, what the back end named of its edges, and
  // what the tab is to say.
  const second = page(false, 10, 10);
  const on = boundaryCheck(second, { fromEnd: false, skip: 20 })!;
  const back = boundaryCheck(page(false, 20, 20), { fromEnd: false, skip: 10 })!;
  it.each<[string, ReturnType<typeof boundaryCheck>, BsonValue[], PageEdges, BoundaryMove | undefined]>([
    ['next, unchanged', on, docs(20, 10), { before: edge(19) }, undefined],
    ['next, the edge document edited meanwhile', on, docs(20, 10), { before: doc(19, { k: 50 }) }, undefined],
    [
      'next, five added before the place: the last five come again',
      on,
      docs(15, 10),
      { before: edge(14) },
      { kind: 'repeated', count: 5 },
    ],
    [
      'next, one added right at the place',
      on,
      [doc(19, { k: 19 }), ...docs(20, 9)],
      { before: doc(99) },
      { kind: 'repeated', count: 1 },
    ],
    ['next, five gone before the place: five passed over', on, docs(25, 10), { before: edge(24) }, { kind: 'passed' }],
    ['next, the last shown document gone', on, docs(21, 10), { before: edge(20) }, { kind: 'passed' }],
    ['next, a short page, unchanged', on, docs(20, 3), { before: edge(19) }, undefined],
    ['next, an empty page past a moved end: its count tells', on, [], { before: null }, undefined],
    ['next, an empty page just at the end', on, [], { before: edge(19) }, undefined],
    ['next, the edge unknown', on, docs(25, 10), {}, undefined],
    ['previous, unchanged', back, docs(10, 10), { after: edge(20) }, undefined],
    ['previous, five gone before the place: five come again', back, docs(15, 10), { after: edge(25) }, { kind: 'repeated', count: 5 }],
    ['previous, five added before the place: five passed over', back, docs(5, 10), { after: edge(15) }, { kind: 'passed' }],
    ['previous, the document after the page unknown', back, docs(10, 10), {}, undefined],
    [
      'previous, within the page: everything before the place gone',
      boundaryCheck(page(false, 4, 4), { fromEnd: false, skip: 0 }),
      docs(4, 10),
      {},
      { kind: 'repeated', count: 10 },
    ],
  ])('%s', (_name, check, shown, edges, expected) => {
    expect(boundaryMove(check!, shown, false, edges, 10)).toEqual(expected);
  });

  it("reads a page counted from the end in the server's order", () => {
    // On _id 70–79 counted from the end at skip 20; next reads 80–89 (skip 10), whose first should follow 79.
    const check = boundaryCheck(page(true, 20, 70), { fromEnd: true, skip: 10 })!;
    const shown = (first: number) => docs(first, 10);
    expect(boundaryMove(check, shown(80), true, { after: edge(79) }, 10)).toBeUndefined();
    expect(boundaryMove(check, shown(75), true, { after: edge(74) }, 10)).toEqual({ kind: 'repeated', count: 5 });
  });

  it('tells documents apart by _id, or whole when the projection left _id out', () => {
    const bare = (k: number): BsonValue => ({ type: 'object', fields: [{ name: 'k', value: { type: 'int32', value: k } }] });
    expect(sameDocument(doc(1, { k: 1 }), edge(1))).toBe(true);
    expect(sameDocument(doc(1, { k: 1 }), doc(1, { k: 2 }))).toBe(true);
    expect(sameDocument(edge(1), edge(2))).toBe(false);
    expect(sameDocument(bare(1), bare(1))).toBe(true);
    expect(sameDocument(bare(1), bare(2))).toBe(false);
  });

  it.each<[BoundaryMove, string]>([
    [
      { kind: 'repeated', count: 5 },
      'The collection changed before this page while you paged: 5 of its documents were already on the page you came from. Rerun the query to read its pages afresh.',
    ],
    [
      { kind: 'repeated', count: 1 },
      'The collection changed before this page while you paged: 1 of its documents was already on the page you came from. Rerun the query to read its pages afresh.',
    ],
    [
      { kind: 'passed' },
      'The collection changed before this page while you paged: documents between this page and the one you came from were passed over and show on neither. Rerun the query to read its pages afresh.',
    ],
  ])('says %j', (move, text) => {
    expect(boundaryText(move)).toBe(text);
  });
});
