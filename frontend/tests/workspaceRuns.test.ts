// Query runs against a scripted command bridge. A real server cannot be made
// to answer in a chosen order (a reply after an edit, a count after a rerun),
// and that order is what these tests are about; the commands themselves are
// tested against the real server on the back end.
import { registerAccessManager } from '../src/app/access/AccessManager';
import { jobManager } from '../src/app/jobs/JobManager';
import { createWorkspace } from './workspaceFixture';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Diagnostic, QueryBatch } from '../src/app/commandTypes';
import type { BsonObject, BsonValue } from '../src/app/values/bsonValue';
import type { DocumentInsertion } from '../src/app/editing/documentEdits';
import type { DocumentDeletion, DocumentDraft } from '../src/app/editing/documentEditTexts';
import { WorkspaceModel } from '../src/app/workspace/WorkspaceModel';
import { createQueryApi } from '../src/app/workspace/queryApi';
import { scriptedBridge } from './scriptedBridge';
import { shortPage } from '../src/app/results/pager';
import { pagePosition } from '../src/app/workspace/pagePosition';

// Edit records as the guards see them; their flows are tested in documentEdits.test.ts.
const emptyDocument: BsonObject = { type: 'object', fields: [] };
const draftOf = (database: string, collection: string): DocumentDraft => ({
  key: 'k',
  id: 'c1',
  database,
  collection,
  targetRevision: 0,
  original: emptyDocument,
  replacement: emptyDocument,
  status: 'draft',
});
const insertionOf = (status: DocumentInsertion['status']): DocumentInsertion => ({
  id: 'c1',
  database: 'd',
  collection: 'c',
  targetRevision: 0,
  generation: 0,
  duplicate: false,
  initialSource: '{}',
  source: '{}',
  status,
});
const deletionOf = (status: DocumentDeletion['status']): DocumentDeletion => ({
  id: 'c1',
  database: 'd',
  collection: 'c',
  key: 'k',
  original: emptyDocument,
  targetRevision: 0,
  generation: 0,
  sequence: 1,
  status,
});

const documents = (from: number, count: number): BsonValue[] =>
  Array.from({ length: count }, (_, index) => ({
    type: 'object',
    fields: [{ name: 'n', value: { type: 'int32', value: from + index } }],
  }));

const numbers = (list: readonly BsonValue[] | undefined) =>
  (list ?? []).map((document) =>
    document.type === 'object' && document.fields[0].value.type === 'int32' ? document.fields[0].value.value : -1,
  );

const batch = (queryId: string, docs: BsonValue[], hasMore: boolean, extra: Partial<QueryBatch> = {}): QueryBatch => ({
  queryId,
  documents: docs,
  hasMore,
  ...extra,
});

function setup(limit = 25) {
  const bridge = scriptedBridge();
  const notify = vi.fn();
  const workspace = createWorkspace(localStorage, notify, createQueryApi(bridge.client), bridge.client);
  workspace.connected('c1');
  const tabId = workspace.tabs.open('c1', 'shop', 'orders', 'new', { limit });
  const tab = () => workspace.tabs.tab('c1', tabId)!;
  return { bridge, workspace, tabId, tab, run: () => workspace.tabs.queryRuntime('c1', tab()), notify };
}

beforeEach(() => localStorage.clear());
afterEach(() => vi.useRealTimers());

describe('a query run', () => {
  it('sends its request id with the first request and a count beside a first page', async () => {
    const { bridge, workspace, tabId, run } = setup();
    workspace.resultBudgetMib = 64;
    void workspace.run('c1', tabId);
    const requestId = run()!.queryId!;
    expect(requestId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(bridge.sent('start_query')).toEqual([
      {
        id: 'c1',
        database: 'shop',
        collection: 'orders',
        filter: '{}',
        sort: '{}',
        projection: '{}',
        limit: 25,
        skip: 0,
        fromEnd: false,
        budgetMib: 64,
        requestId,
      },
    ]);
    expect(bridge.sent('count_query')).toEqual([{ id: 'c1', database: 'shop', collection: 'orders', filter: '{}' }]);
    // The budget is fixed when the run starts.
    workspace.resultBudgetMib = 256;
    await bridge.answer('start_query', batch(requestId, documents(0, 3), false));
    expect(run()).toMatchObject({ loading: false, budgetMib: 64, result: { hasMore: false } });
    expect(run()!.queryId).toBeUndefined();
    await bridge.answer('count_query', { count: 3 });
    expect(run()!.total).toBe(3);
    expect(bridge.sent('cancel_query')).toEqual([]);
  });

  it('stops and cancels the session when the query is edited during the first batch, and drops the late reply', async () => {
    const { bridge, workspace, tabId, tab, run } = setup();
    const pending = workspace.run('c1', tabId);
    const requestId = run()!.queryId!;
    workspace.edit('c1', tab(), { filter: '{a: 1}' });
    // Cancelled at once under the request id, before the back end answered.
    expect(bridge.sent('cancel_query')).toEqual([{ queryId: requestId }]);
    expect(run()).toBeUndefined();
    await bridge.answer('start_query', batch(requestId, documents(0, 100), true));
    await pending;
    expect(bridge.sent('cancel_query')).toEqual([{ queryId: requestId }, { queryId: requestId }]);
    expect(bridge.sent('next_query_batch')).toEqual([]);
    expect(run()).toBeUndefined();
    await bridge.answer('count_query', { count: 1000 });
    expect(run()).toBeUndefined();
    workspace.flush();
    expect(JSON.parse(localStorage.getItem('quorbel.workspace.v1')!).workspaces[0].groups[0].tabs[0].filter).toBe('{a: 1}');
  });

  it('keeps 25 of a 100-document batch, marks the page full and cancels the session once', async () => {
    const { bridge, workspace, tabId, run } = setup(25);
    void workspace.run('c1', tabId);
    await bridge.answer('start_query', batch('q-1', documents(0, 100), true));
    expect(numbers(run()!.result!.documents)).toEqual(Array.from({ length: 25 }, (_, index) => index));
    expect(run()).toMatchObject({ status: 'row-limit', loading: false, result: { hasMore: false } });
    expect(bridge.sent('cancel_query')).toEqual([{ queryId: 'q-1' }]);
    expect(bridge.sent('next_query_batch')).toEqual([]);
  });

  it('asks for batches back to back until the server has no more', async () => {
    const { bridge, workspace, tabId, run } = setup(250);
    void workspace.run('c1', tabId);
    await bridge.answer('start_query', batch('q-1', documents(0, 100), true));
    expect(run()!.loading).toBe(true);
    expect(bridge.sent('next_query_batch')).toEqual([{ queryId: 'q-1' }]);
    await bridge.answer('next_query_batch', batch('q-1', documents(100, 100), true));
    await bridge.answer('next_query_batch', batch('q-1', documents(200, 30), false));
    expect(numbers(run()!.result!.documents)).toHaveLength(230);
    expect(run()!.status).toBeUndefined();
    expect(run()!.queryId).toBeUndefined();
    expect(run()!.loading).toBe(false);
    expect(bridge.sent('cancel_query')).toEqual([]);
  });

  it('stops at the byte budget with what arrived', async () => {
    const { bridge, workspace, tabId, run } = setup(25);
    void workspace.run('c1', tabId);
    await bridge.answer('start_query', batch('q-1', documents(0, 10), false, { stopReason: 'byteLimit' }));
    expect(run()).toMatchObject({ status: 'byte-limit', result: { hasMore: false } });
    expect(numbers(run()!.result!.documents)).toHaveLength(10);
    expect(bridge.sent('cancel_query')).toEqual([]);
  });

  it('shows a page read from the end in display order, keeping the known total and asking no count', async () => {
    const { bridge, workspace, tabId, run } = setup(5);
    void workspace.run('c1', tabId);
    await bridge.answer('start_query', batch('q-1', documents(0, 5), true));
    await bridge.answer('count_query', { count: null });
    expect(run()!.total).toBeNull();
    void workspace.goToPage('c1', tabId, 'last');
    expect(bridge.sent('start_query')[1]).toMatchObject({ skip: 0, fromEnd: true });
    // The server answers the last page last document first.
    await bridge.answer(
      'start_query',
      batch(
        'q-2',
        documents(0, 3).map((_, i) => documents(9 - i, 1)[0]),
        true,
      ),
    );
    await bridge.answer('next_query_batch', batch('q-2', [documents(6, 1)[0], documents(5, 1)[0]], false));
    expect(numbers(run()!.result!.documents)).toEqual([5, 6, 7, 8, 9]);
    expect(run()!.total).toBeNull();
    expect(bridge.sent('count_query')).toHaveLength(1);
    void workspace.goToPage('c1', tabId, 'previous');
    expect(bridge.sent('start_query')[2]).toMatchObject({ skip: 5, fromEnd: true });
  });

  it('pages on before the count beside the first page came back without asking another, and shows it where it lands', async () => {
    const { bridge, workspace, tabId, run } = setup(10);
    void workspace.run('c1', tabId);
    await bridge.answer('start_query', batch('q-1', documents(0, 10), false));
    expect(bridge.sent('count_query')).toHaveLength(1);
    for (const [skip, queryId] of [
      [10, 'q-2'],
      [20, 'q-3'],
    ] as const) {
      void workspace.goToPage('c1', tabId, 'next');
      await bridge.answer('start_query', batch(queryId, documents(skip, 10), false, { before: documents(skip - 1, 1)[0] }));
      expect(run()).toMatchObject({ position: { skip }, loading: false });
      expect(run()!.total).toBeUndefined();
    }
    expect(bridge.sent('count_query')).toHaveLength(1);
    await bridge.answer('count_query', { count: 40 });
    expect(run()).toMatchObject({ position: { skip: 20 }, total: 40 });
    // A count that failed is asked again with the next page.
    void workspace.run('c1', tabId);
    await bridge.answer('start_query', batch('q-4', documents(0, 10), false));
    await bridge.refuse('count_query', 'could not count MongoDB documents');
    void workspace.goToPage('c1', tabId, 'next');
    await bridge.answer('start_query', batch('q-5', documents(10, 10), false, { before: documents(9, 1)[0] }));
    expect(bridge.sent('count_query')).toHaveLength(3);
  });

  it('asks no count for a step whose edge held, and counts again when the edge moved or a page shows more than the total', async () => {
    const { bridge, workspace, tabId, run } = setup(10);
    const only = (n: number) => documents(n, 1)[0];
    void workspace.run('c1', tabId);
    await bridge.answer('start_query', batch('q-1', documents(0, 10), false));
    await bridge.answer('count_query', { count: 40 });
    // Unchanged: the document before the page is the last one shown.
    void workspace.goToPage('c1', tabId, 'next');
    expect(bridge.sent('start_query')[1]).toMatchObject({ skip: 10, limit: 10, boundary: 'before' });
    await bridge.answer('start_query', batch('q-2', documents(10, 10), false, { before: only(9) }));
    expect(bridge.sent('count_query')).toHaveLength(1);
    expect(run()).toMatchObject({ total: 40, loading: false });
    expect(run()!.boundaryMove).toBeUndefined();
    expect(run()!.recheckingCount).toBeUndefined();
    // Five added before the place: the page begins with the last five shown.
    void workspace.goToPage('c1', tabId, 'next');
    await bridge.answer('start_query', batch('q-3', documents(15, 10), false, { before: only(14) }));
    expect(run()).toMatchObject({ boundaryMove: { kind: 'repeated', count: 5 }, total: 40, recheckingCount: true });
    expect(bridge.sent('count_query')).toHaveLength(2);
    await bridge.answer('count_query', { count: 40 });
    expect(run()!.recheckingCount).toBeUndefined();
    expect(run()!.countChange).toBeUndefined();
    expect(run()!.boundaryMove).toEqual({ kind: 'repeated', count: 5 });
    // Back by a page: the first document shown stands right after the new page.
    void workspace.goToPage('c1', tabId, 'previous');
    expect(bridge.sent('start_query')[3]).toMatchObject({ skip: 10, boundary: 'after' });
    await bridge.answer('start_query', batch('q-4', documents(5, 10), false, { beyondPage: true, after: only(15) }));
    expect(run()!.boundaryMove).toBeUndefined();
    expect(bridge.sent('count_query')).toHaveLength(2);
    // Documents were added meanwhile: the last counted page is full, and one follows it.
    void workspace.goToPage('c1', tabId, 'last');
    await bridge.answer('start_query', batch('q-5', documents(30, 10), false, { beyondPage: true }));
    expect(run()!.total).toBeUndefined();
    expect(bridge.sent('count_query')).toHaveLength(3);
    await bridge.answer('count_query', { count: 45 });
    expect(run()!.total).toBe(45);
  });

  it.each([
    [
      'documents went since the count',
      28,
      { total: 28, recountedFrom: 30 },
      { kind: 'changed', shown: 3, expected: 5, counted: 30, total: 28 },
    ],
    ['the server ended the page early', 30, { total: 30, recountedFrom: 30 }, { kind: 'cut', shown: 3, expected: 5, total: 30 }],
  ])('counts again when a page ends short of the total counted before it: %s', async (_, recount, after, short) => {
    const { bridge, workspace, tabId, run } = setup(5);
    void workspace.run('c1', tabId);
    await bridge.answer('start_query', batch('q-1', documents(0, 5), true));
    await bridge.answer('count_query', { count: 30 });
    void workspace.goToPage('c1', tabId, 'last');
    expect(bridge.sent('start_query')[1]).toMatchObject({ skip: 25, fromEnd: false });
    await bridge.answer('start_query', batch('q-2', documents(25, 3), false));
    // Nothing is said of the short page, and Next leads nowhere, until the count lands.
    expect(bridge.sent('count_query')).toHaveLength(2);
    expect(run()!.total).toBeUndefined();
    expect(shortPage(run()!)).toBeUndefined();
    expect(pagePosition('next', run()!)).toBeUndefined();
    await bridge.answer('count_query', { count: recount });
    expect(run()).toMatchObject(after);
    expect(shortPage(run()!)).toEqual(short);
    expect(pagePosition('next', run()!) === undefined).toBe(short.kind === 'changed');
  });

  // Each case: the first page counted at 3,000 (page size 20), then a move;
  // the page it reads, what the server says of it, the recount, and the page
  // the move ends on.
  it.each<{
    name: string;
    action: 'last' | 'next' | 'previous';
    from?: number;
    /** Where the page the move reads begins, when not at 2,980. */
    reads?: number;
    shown: number;
    beyondPage?: true;
    /** The n of the document the back end names before the page (null: none), on a step on. */
    before?: number | null;
    recount?: number;
    onward?: { skip: number; shown: number };
    ends: {
      skip: number;
      total: number;
      countChange?: { kind: string; counted: number };
      boundaryMove?: { kind: string; count?: number };
    };
  }>([
    {
      name: 'Last finds more after the last counted page and goes on to the new last page',
      action: 'last',
      shown: 20,
      beyondPage: true,
      recount: 3005,
      onward: { skip: 3000, shown: 5 },
      ends: { skip: 3000, total: 3005, countChange: { kind: 'grew', counted: 3000 } },
    },
    {
      name: 'Last lands past the end and goes back to the new last page',
      action: 'last',
      shown: 0,
      recount: 2970,
      onward: { skip: 2960, shown: 10 },
      ends: { skip: 2960, total: 2970, countChange: { kind: 'shrank', counted: 3000 } },
    },
    {
      name: 'Last on a page five short stays: it is the last page',
      action: 'last',
      shown: 15,
      recount: 2995,
      ends: { skip: 2980, total: 2995 },
    },
    {
      name: 'Last on an unchanged collection counts nothing again',
      action: 'last',
      shown: 20,
      ends: { skip: 2980, total: 3000 },
    },
    {
      name: 'Next onto the last counted page that has more after it counts again and stays',
      action: 'next',
      from: 2960,
      shown: 20,
      beyondPage: true,
      before: 19,
      recount: 3005,
      ends: { skip: 2980, total: 3005, countChange: { kind: 'grew', counted: 3000 } },
    },
    {
      name: 'Next onto a page that documents gone since the count left past the end goes back to the new last page',
      action: 'next',
      from: 2960,
      shown: 0,
      before: null,
      recount: 2970,
      onward: { skip: 2960, shown: 10 },
      ends: { skip: 2960, total: 2970, countChange: { kind: 'shrank', counted: 3000 } },
    },
    {
      name: 'Previous onto a page past the new end goes back to the new last page too',
      action: 'previous',
      from: 3000,
      shown: 0,
      recount: 2950,
      onward: { skip: 2940, shown: 10 },
      ends: { skip: 2940, total: 2950, countChange: { kind: 'shrank', counted: 3000 } },
    },
    {
      name: 'Next onto a full page after documents were added before it says they repeat, and that the collection grew',
      action: 'next',
      from: 2960,
      shown: 20,
      before: 14,
      recount: 3005,
      ends: { skip: 2980, total: 3005, countChange: { kind: 'grew', counted: 3000 }, boundaryMove: { kind: 'repeated', count: 5 } },
    },
    {
      name: 'Next onto a full page after documents were removed before it says some were passed over, and that the collection shrank',
      action: 'next',
      from: 2940,
      reads: 2960,
      shown: 20,
      before: 2969,
      recount: 2990,
      ends: { skip: 2960, total: 2990, countChange: { kind: 'shrank', counted: 3000 }, boundaryMove: { kind: 'passed' } },
    },
    {
      name: 'Next on an unchanged collection asks no count and says nothing',
      action: 'next',
      from: 2960,
      shown: 20,
      before: 19,
      ends: { skip: 2980, total: 3000 },
    },
  ])('$name', async ({ action, from, reads = 2980, shown, beyondPage, before, recount, onward, ends }) => {
    const { bridge, workspace, tabId, run } = setup(20);
    void workspace.run('c1', tabId);
    await bridge.answer('start_query', batch('q-1', documents(0, 20), true));
    await bridge.answer('count_query', { count: 3000 });
    // The page the move starts from, as if paged to one by one.
    if (from !== undefined) run()!.position = { fromEnd: false, skip: from };
    const moving = workspace.goToPage('c1', tabId, action);
    expect(bridge.sent('start_query')[1]).toMatchObject({ skip: reads, limit: 20 });
    const edges = before === undefined ? {} : { before: before === null ? null : documents(before, 1)[0] };
    expect(bridge.sent('start_query')[1].boundary).toBe(action === 'next' ? 'before' : action === 'previous' ? 'after' : undefined);
    await bridge.answer(
      'start_query',
      batch('q-2', documents(reads, shown), false, { ...(beyondPage ? { beyondPage } : {}), ...edges }),
    );
    if (recount !== undefined) await bridge.answer('count_query', { count: recount });
    expect(bridge.sent('count_query')).toHaveLength(recount === undefined ? 1 : 2);
    if (onward) {
      expect(bridge.sent('start_query')[2]).toMatchObject({ skip: onward.skip, fromEnd: false, limit: 20 });
      await bridge.answer('start_query', batch('q-3', documents(onward.skip, onward.shown), false));
    }
    await moving;
    expect(bridge.sent('start_query')).toHaveLength(onward ? 3 : 2);
    expect(bridge.sent('count_query')).toHaveLength(recount === undefined ? 1 : 2);
    expect(run()!.position).toEqual({ fromEnd: false, skip: ends.skip });
    expect(run()!.total).toBe(ends.total);
    expect(run()!.countChange).toEqual(ends.countChange);
    expect(run()!.boundaryMove).toEqual(ends.boundaryMove);
    // Next leads on only where more documents stand after the page.
    const end = ends.skip + (run()!.result?.documents.length ?? 0);
    expect(pagePosition('next', run()!) !== undefined).toBe(end < ends.total);
  });

  it('ignores a count that arrives after the query was run again', async () => {
    const { bridge, workspace, tabId, run } = setup();
    void workspace.run('c1', tabId);
    await bridge.answer('start_query', batch('q-1', documents(0, 3), false));
    void workspace.run('c1', tabId);
    await bridge.answer('count_query', { count: 999 });
    expect(run()!.total).toBeUndefined();
    await bridge.refuse('count_query', 'could not count MongoDB documents');
    expect(run()!.total).toBeNull();
    expect(run()!.countFailure).toBe('could not count MongoDB documents');
  });

  it('says why a count failed, and counts again with the next page', async () => {
    const { bridge, workspace, tabId, run } = setup(5);
    void workspace.run('c1', tabId);
    await bridge.answer('start_query', batch('q-1', documents(0, 5), true));
    await bridge.refuse('count_query', 'could not count MongoDB documents: not authorized on shop (code 13 Unauthorized)');
    expect(run()).toMatchObject({
      total: null,
      countFailure: 'could not count MongoDB documents: not authorized on shop (code 13 Unauthorized)',
    });
    void workspace.goToPage('c1', tabId, 'next');
    expect(bridge.sent('count_query')).toHaveLength(2);
    await bridge.answer('start_query', batch('q-2', documents(5, 5), true));
    await bridge.answer('count_query', { count: 12 });
    expect(run()!.total).toBe(12);
    expect(run()!.countFailure).toBeUndefined();
  });

  it('shows a failed batch over the documents already shown, with the advice to rerun', async () => {
    const { bridge, workspace, tabId, run } = setup(250);
    void workspace.run('c1', tabId);
    await bridge.answer('start_query', batch('q-1', documents(0, 100), true));
    await bridge.refuse('next_query_batch', 'query cancelled or expired');
    expect(run()!.error).toBe(
      `query cancelled or expired Rerun the query to start a new session (idle sessions expire after 60 seconds).`,
    );
    expect(' Rerun the query to start a new session (idle sessions expire after 60 seconds).').toBe(
      ' Rerun the query to start a new session (idle sessions expire after 60 seconds).',
    );
    expect(numbers(run()!.result!.documents)).toHaveLength(100);
    expect(run()!.loading).toBe(false);
    expect(bridge.sent('cancel_query')).toEqual([{ queryId: 'q-1' }]);
  });

  it.each([
    [
      'a lost session',
      'query cancelled or expired',
      `query cancelled or expired${' Rerun the query to start a new session (idle sessions expire after 60 seconds).'}`,
    ],
    [
      'the server time limit',
      "The query reached the server's 5-second time limit before its documents were read. Narrow the filter, or sort by an indexed field.",
      "The query reached the server's 5-second time limit before its documents were read. Narrow the filter, or sort by an indexed field.",
    ],
    [
      'a refusal',
      'could not query MongoDB documents: $expr operator $and is not implemented (code 238 NotImplemented)',
      'could not query MongoDB documents: $expr operator $and is not implemented (code 238 NotImplemented)',
    ],
  ])('shows a failed first page as the back end said it, advising a rerun only for a lost session: %s', async (_, refusal, text) => {
    const { bridge, workspace, tabId, run } = setup();
    void workspace.run('c1', tabId);
    await bridge.refuse('start_query', refusal);
    expect(run()!.error).toBe(text);
    expect(run()!.result).toBeUndefined();
  });

  it('marks the length of a page the server ended, and nothing for a page it stopped or the user did', async () => {
    const { bridge, workspace, tabId, run } = setup();
    void workspace.run('c1', tabId);
    await bridge.answer('start_query', batch('q-1', [], false));
    expect(run()!.serverEndedAt).toBe(0);
    void workspace.run('c1', tabId);
    await bridge.answer('start_query', batch('q-2', documents(0, 3), false, { stopReason: 'byteLimit' }));
    expect(run()!.serverEndedAt).toBeUndefined();
    void workspace.run('c1', tabId);
    await bridge.answer('start_query', batch('q-3', documents(0, 100), true));
    expect(run()!.serverEndedAt).toBeUndefined();
  });

  it('drops the runs of a connection that is invalidated and cancels their late sessions', async () => {
    const { bridge, workspace, tabId, run } = setup();
    const pending = workspace.run('c1', tabId);
    const requestId = run()!.queryId!;
    workspace.invalidate('c1');
    expect(run()).toBeUndefined();
    workspace.connected('c1');
    await bridge.answer('start_query', batch(requestId, documents(0, 3), true));
    await pending;
    expect(bridge.sent('cancel_query')).toEqual([{ queryId: requestId }, { queryId: requestId }]);
    expect(run()).toBeUndefined();
  });

  it('stops on request and on a namespace change', async () => {
    const { bridge, workspace, tabId, run } = setup(250);
    void workspace.run('c1', tabId);
    await bridge.answer('start_query', batch('q-1', documents(0, 100), true));
    workspace.stop('c1', tabId);
    expect(run()).toMatchObject({ status: 'stopped', loading: false, result: { hasMore: false } });
    await bridge.answer('next_query_batch', batch('q-1', documents(100, 100), true));
    expect(numbers(run()!.result!.documents)).toHaveLength(100);
    run()!.saveStatus = 'saved';
    workspace.stopNamespaceQueries('c1');
    expect(run()).toMatchObject({
      status: 'stopped',
      error:
        'Namespace change attempted. Loaded results are stale; rerun to reconcile. All query sessions on this connection stopped.',
    });
    expect(run()!.saveStatus).toBeUndefined();
  });

  it('starts nothing, silently, while a guard holds', async () => {
    const cases: [string, (workspace: WorkspaceModel) => void][] = [
      ['not connected', (workspace) => workspace.invalidate('c1')],
      ['a running shell script', (workspace) => (workspace.shell = { ...workspace.shell, busy: (id) => id === 'c1' })],
      ['a running restore', (workspace) => (workspace.jobs.restoring = (id) => id === 'c1')],
      ['a namespace change being sent', (workspace) => (workspace.namespacePending = (id) => id === 'c1')],
      ['a view change being sent', (workspace) => (workspace.viewBusy = (id) => id === 'c1')],
      ['a delete being sent', (workspace) => (workspace.deletion = deletionOf('deleting'))],
    ];
    for (const [name, hold] of cases) {
      const { bridge, workspace, tabId, run } = setup();
      hold(workspace);
      await workspace.run('c1', tabId);
      expect({ name, sent: bridge.commands(), run: run() }).toEqual({ name, sent: [], run: undefined });
    }
    const { bridge, workspace } = setup();
    const shellTab = workspace.tabs.open('c1', 'admin', '', 'new', { kind: 'shell' });
    await workspace.runs.execute(
      'c1',
      shellTab,
      { filter: 'db', sort: '{}', projection: '{}', limit: 1 },
      { fromEnd: false, skip: 0 },
      undefined,
      (args) => workspace.api.start(args),
    );
    await workspace.run('c1', 'no-such-tab');
    expect(bridge.commands()).toEqual([]);
  });
});

describe('marking an edited query', () => {
  async function loaded() {
    vi.useFakeTimers();
    const setupResult = setup();
    void setupResult.workspace.run('c1', setupResult.tabId);
    await setupResult.bridge.answer('start_query', batch('q-1', documents(0, 3), false));
    await setupResult.bridge.answer('count_query', { count: 3 });
    return setupResult;
  }

  it('asks once for three edits within 250 ms and clears the mark when the back end finds them equivalent', async () => {
    const { bridge, workspace, tab, run } = await loaded();
    for (const filter of ['{ }', '{  }', '{   }']) {
      workspace.edit('c1', tab(), { filter });
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(run()!.draftStatus).toBe('checking');
    await vi.advanceTimersByTimeAsync(150);
    expect(bridge.sent('equivalent_queries')).toEqual([
      {
        original: { filter: '{}', sort: '{}', projection: '{}', limit: 25 },
        current: { filter: '{   }', sort: '{}', projection: '{}', limit: 25 },
      },
    ]);
    await bridge.answer('equivalent_queries', true);
    expect(run()!.draftStatus).toBeUndefined();
    // Back to the executed text: no question at all.
    workspace.edit('c1', tab(), { filter: '{}' });
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.sent('equivalent_queries')).toHaveLength(1);
    expect(run()!.draftStatus).toBeUndefined();
  });

  it('keeps the mark on another page of the query that was run', async () => {
    vi.useFakeTimers();
    const { bridge, workspace, tab, tabId, run } = setup(3);
    void workspace.run('c1', tabId);
    await bridge.answer('start_query', batch('q-1', documents(0, 3), false));
    await bridge.answer('count_query', { count: 10 });
    workspace.edit('c1', tab(), { filter: '{_id: {$gte: 25}}' });
    await vi.advanceTimersByTimeAsync(250);
    await bridge.answer('equivalent_queries', false);
    expect(run()!.draftStatus).toBe('changed');
    void workspace.goToPage('c1', tabId, 'next');
    expect(bridge.sent('start_query')[1]).toMatchObject({ filter: '{}' });
    await bridge.answer('start_query', batch('q-2', documents(3, 3), false));
    expect(run()!.draftStatus).toBe('changed');
    // Run again, the fields' query is the one shown.
    void workspace.run('c1', tabId);
    await bridge.answer('start_query', batch('q-3', documents(0, 1), false));
    expect(run()!.draftStatus).toBeUndefined();
  });

  it('marks a changed limit at once, and a refused or late comparison as changed or not at all', async () => {
    const { bridge, workspace, tab, run } = await loaded();
    workspace.edit('c1', tab(), { limit: 50 });
    expect(run()!.draftStatus).toBe('changed');
    workspace.edit('c1', tab(), { limit: 25 });
    expect(run()!.draftStatus).toBeUndefined();
    workspace.edit('c1', tab(), { limit: 25 });
    expect(bridge.sent('equivalent_queries')).toEqual([]);

    workspace.edit('c1', tab(), { filter: '{a: 1}' });
    await vi.advanceTimersByTimeAsync(250);
    await bridge.refuse('equivalent_queries', 'invalid MongoDB query filter');
    expect(run()!.draftStatus).toBe('changed');

    workspace.edit('c1', tab(), { filter: '{ }' });
    await vi.advanceTimersByTimeAsync(250);
    // An edit while the answer is on its way makes that answer stale.
    workspace.edit('c1', tab(), { filter: '{b: 1}' });
    await bridge.answer('equivalent_queries', true);
    expect(run()!.draftStatus).toBe('checking');
    await vi.advanceTimersByTimeAsync(250);
    await bridge.answer('equivalent_queries', false);
    expect(run()!.draftStatus).toBe('changed');
  });
});

describe('an aggregation run', () => {
  const diagnostic: Diagnostic = {
    kind: 'aggregation',
    category: 'expression',
    code: 168,
    codeName: 'InvalidPipelineOperator',
    message: "Unrecognized expression '$nope'",
    messageTruncated: false,
    stages: ['$match'],
    phase: 'start',
  };

  it('asks no count, and a failed preview keeps the full run results marked retained', async () => {
    const { bridge, workspace } = setup();
    const tabId = workspace.tabs.openAggregation('c1', 'c1', 'shop', 'orders');
    const tab = () => workspace.tabs.tab('c1', tabId)!;
    const run = () => workspace.tabs.queryRuntime('c1', tab());
    workspace.edit('c1', tab(), { filter: '[{ $match: { a: LUUID("00112233-4455-6677-8899-aabbccddeeff") } }]' });
    void workspace.runAggregation('c1', tabId);
    const full = run()!.queryId!;
    expect(bridge.sent('start_aggregation')).toEqual([
      {
        id: 'c1',
        database: 'shop',
        collection: 'orders',
        pipeline: '[{ $match: { a: CSUUID("00112233-4455-6677-8899-aabbccddeeff") } }]',
        through: null,
        limit: 100,
        budgetMib: 128,
        requestId: full,
      },
    ]);
    await bridge.answer('start_aggregation', batch(full, documents(0, 3), false));
    expect(run()!.aggregationLabel).toBe('Full pipeline');

    void workspace.runAggregation('c1', tabId, 1);
    expect(run()!.aggregationLabel).toBe('Preview · first 1 enabled stages');
    expect(bridge.sent('start_aggregation')[1]).toMatchObject({ through: 1 });
    await bridge.refuse('start_aggregation', diagnostic);
    expect(run()).toMatchObject({
      loading: false,
      error: diagnostic.message,
      aggregationDiagnostic: diagnostic,
      aggregationFailureScope: 'Preview · first 1 enabled stages',
      aggregationRetainedResults: true,
      aggregationResultPartial: false,
      aggregationLabel: 'Full pipeline',
    });
    expect(run()!.aggregationThrough).toBeUndefined();
    expect(numbers(run()!.result!.documents)).toEqual([0, 1, 2]);
    expect(run()!.draftStatus).toBeUndefined();
    expect(bridge.sent('count_query')).toEqual([]);
    // Fields are learned from query results only.
    expect(workspace.queryFields('c1', 'shop', 'orders')).toEqual([]);
  });

  it('reads a failure that is plain text as a diagnostic with that message', async () => {
    const { bridge, workspace } = setup();
    const tabId = workspace.tabs.openAggregation('c1', 'c1', 'shop', 'orders');
    void workspace.runAggregation('c1', tabId);
    await bridge.refuse('start_aggregation', 'preview stage no longer exists');
    const run = workspace.tabs.queryRuntime('c1', workspace.tabs.tab('c1', tabId)!)!;
    expect(run.error).toBe('preview stage no longer exists');
    expect(run.aggregationDiagnostic?.message).toBe('preview stage no longer exists');
    expect(run.aggregationRetainedResults).toBeUndefined();
  });
});

describe('what blocks closing the application', () => {
  /** The workspace with the users and roles manager registered, as the frame registers it: it answers two rows. */
  const registered = () => {
    const { bridge, workspace } = setup();
    registerAccessManager(workspace, bridge.client, (id) => id);
    return workspace;
  };
  type Setter = (workspace: WorkspaceModel) => void;
  // What holds the window open, the text that says so, earliest first.
  const conditions: [string, Setter, string][] = [
    ['relationDraft', (w) => (w.relationStore.draft = true), 'Save or discard the relation definition changes first.'],
    ['viewBusy', (w) => (w.viewBusy = () => true), 'A view definition change is running. Wait for it to finish.'],
    [
      'viewDialog',
      (w) => w.viewNotices.push('notice'),
      'Finish the view definition dialog and reconcile unresolved view outcomes first.',
    ],
    ['inserting', (w) => (w.insertion = insertionOf('inserting')), 'A document insert is running. Wait for it to finish.'],
    ['insertion', (w) => (w.insertion ??= insertionOf('draft')), 'Finish or discard the new document first.'],
    ['accessBusy', (w) => (w.accessBusy = () => true), 'A user or role change is running. Wait for it to finish.'],
    ['accessDraft', (w) => (w.access = { ...w.access, draft: () => true }), 'Save or discard the user or role draft first.'],
    [
      'jobs',
      (w) => jobManager(w).list.push({ kind: 'transfer', key: 'j1', started: 0, error: '', cancelling: false, done: false }),
      'Background jobs are running. Wait for them to finish or stop them.',
    ],
    ['shell', (w) => (w.shell = { ...w.shell, busy: () => true }), 'A shell script is running. Stop it or wait for it to finish.'],
    ['drafts', (w) => w.documentDrafts.set('k', draftOf('d', 'c')), 'Save or discard document edits first.'],
    ['pending', (w) => (w.deletion = deletionOf('unknown')), 'Finish or dismiss pending database operations first.'],
  ];

  it('lets the application close when nothing is pending', () => {
    expect(registered().exitBlocker()).toBe('');
  });

  it.each(conditions.map(([name, , text], index) => [name, index, text] as const))(
    'answers "%s" before every later row',
    (_name, index, text) => {
      const workspace = registered();
      // This row and every row after it hold at once: the earliest one answers.
      for (const [, set] of conditions.slice(index)) set(workspace);
      expect(workspace.exitBlocker()).toBe(text);
    },
  );

  it('answers the shell text when a shell runs and a document draft is unsaved', () => {
    const { workspace } = setup();
    workspace.documentDrafts.set('k', draftOf('d', 'c'));
    workspace.shell = { ...workspace.shell, busy: () => true };
    expect(workspace.exitBlocker()).toBe('A shell script is running. Stop it or wait for it to finish.');
  });

  it('holds a tab close while its collection has a document draft', () => {
    const { workspace, tabId } = setup();
    workspace.documentDrafts.set('k', draftOf('shop', 'orders'));
    workspace.tabs.close('c1', tabId);
    expect(workspace.tabs.tab('c1', tabId)).toBeDefined();
    workspace.documentDrafts.clear();
    workspace.pendingClose!();
    expect(workspace.tabs.tab('c1', tabId)).toBeUndefined();
  });
});
