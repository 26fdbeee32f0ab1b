// The page loaded again after its web process died tells the changes the back
// end carried meanwhile: each kept outcome an earlier page load left is handed
// to the feature of its command, which lists it in its own words and marks the
// loaded rows as the page that sent it would have; the back end is told it was
// handled only when the user dismisses it. The page's own changes are left to
// the calls that await them, which confirm once their handler has landed the
// outcome. The kept outcomes are scripted here (the back end's keeping is
// tested on its side, and the whole path in the window); the web view's
// message handler is a stand-in where the page's own calls are followed.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PAGE_LOAD, createClient, deliverPush } from '../src/app/bridge';
import type { ChangeInFlight, KeptOutcome } from '../src/app/commandTypes';
import { keptAdminTellers } from '../src/app/admin/keptAdminChanges';
import { keptDocumentTellers } from '../src/app/editing/documentEdits';
import { keptIndexTellers } from '../src/app/indexes/indexManager';
import { KEPT_TEXTS, followKeptOutcomes } from '../src/app/keptOutcomes';
import type { BsonObject, BsonValue } from '../src/app/values/bsonValue';
import { createQueryApi } from '../src/app/workspace/queryApi';
import { scriptedBridge, settle } from './scriptedBridge';
import { createWorkspace } from './workspaceFixture';

const int = (value: number): BsonValue => ({ type: 'int32', value });
const object = (...fields: [string, BsonValue][]): BsonObject => ({
  type: 'object',
  fields: fields.map(([name, value]) => ({ name, value })),
});
const order = (id: number, status = 1) => object(['_id', int(id)], ['status', int(status)]);
const PLACE = { id: 'c1', database: 'shop', collection: 'orders' };
const BULK_ARGS = { ...PLACE, filter: null, path: ['status'], value: { type: 'string', value: 'shipped' } };
const BULK_RERUN = 'Rerun the query after the bulk update for a fresh snapshot before editing.';

let stop: (() => void) | undefined;
afterEach(() => stop?.());

/**
 * The page loaded again: the workspace with a query tab whose rows were read
 * again after the reload, and the page's following of kept outcomes.
 */
async function reloaded() {
  const bridge = scriptedBridge();
  const workspace = createWorkspace(localStorage, vi.fn(), createQueryApi(bridge.client), bridge.client);
  workspace.connected('c1');
  const tabId = workspace.tabs.open('c1', 'shop', 'orders', 'new');
  const tab = () => workspace.tabs.tab('c1', tabId)!;
  const run = () => workspace.tabs.queryRuntime('c1', tab())!;
  void workspace.run('c1', tabId);
  await bridge.answer('start_query', { queryId: run().queryId, documents: [order(1), order(2)], hasMore: false });
  await bridge.answer('count_query', { count: 2 });
  const reason = (index: number) => workspace.documentEditReason('c1', tab(), run().result!.documents[index]);
  expect(reason(0)).toBe('');
  const follower = followKeptOutcomes(
    bridge.client,
    { ...keptDocumentTellers(workspace), ...keptAdminTellers(workspace), ...keptIndexTellers() },
    workspace,
    THIS_PAGE,
  );
  stop = follower.stop;
  await settle();
  /** The back end answers the page's listing. */
  const lists = async (outcomes: KeptOutcome[], inFlight: ChangeInFlight[] = [], dropped = 0) => {
    await bridge.answer('kept_outcomes', { outcomes, dropped, inFlight });
  };
  /** The ids the page confirmed so far. */
  const confirmed = () => bridge.sent('forget_kept_outcomes').flatMap((args) => args.ids as string[]);
  /** A note from the back end: something was kept or began. */
  const note = async () => {
    const channel = String(bridge.sent('kept_outcomes')[0].channel);
    expect(deliverPush(Number(channel.replace('__CHANNEL__:', '')), 'null')).toBe(true);
    await settle();
  };
  const notices = () => workspace.keptNotices.map((notice) => [notice.collection ?? notice.database, notice.text]);
  const dismissAll = () => {
    for (const notice of [...workspace.keptNotices]) workspace.dismissKeptOutcome(notice);
  };
  return { bridge, workspace, follower, tab, run, reason, lists, confirmed, note, notices, dismissAll };
}

const THIS_PAGE = 'this-page';
const EARLIER_PAGE = 'earlier-page';

const kept = (id: string, command: KeptOutcome['command'], args: object, value: unknown, page = EARLIER_PAGE): KeptOutcome => ({
  id,
  command,
  page,
  args: args as Record<string, unknown>,
  answer: { ok: true, value },
});

beforeEach(() => localStorage.clear());

describe('following the kept outcomes', () => {
  it('tells each outcome of an earlier page once, and confirms it only when it is dismissed', async () => {
    const s = await reloaded();
    const first = kept('1', 'bulk_update', BULK_ARGS, { status: 'applied', matched: 300, modified: 300 });
    await s.lists([first]);
    expect(s.notices()).toHaveLength(1);
    expect(s.confirmed()).toEqual([]);

    // A note from the back end: a second one was kept (an answer that came
    // after this page loaded, to the page before); the first, listed again
    // since it is not confirmed, is not told twice.
    await s.note();
    const second = kept('2', 'drop_index', { ...PLACE, name: 'a_1' }, { status: 'applied', message: 'Index a_1 dropped.' });
    await s.lists([first, second]);
    expect(s.notices()).toEqual([
      ['orders', 'Bulk update set status on 300 of 300 matched documents. Loaded results are stale; rerun the query to refresh.'],
      ['orders', 'Index a_1 dropped.'],
    ]);
    expect(s.confirmed()).toEqual([]);
    s.workspace.dismissKeptOutcome(s.workspace.keptNotices[1]);
    expect(s.confirmed()).toEqual(['2']);
    s.workspace.dismissKeptOutcome(s.workspace.keptNotices[0]);
    expect(s.confirmed()).toEqual(['2', '1']);
  });

  it("leaves this page's own outcomes and changes in flight to the calls that await them", async () => {
    const s = await reloaded();
    const own = kept(
      '7',
      'save_document',
      { ...PLACE, original: order(1), replacement: order(1, 5) },
      { status: 'applied' },
      THIS_PAGE,
    );
    const earlier = kept('8', 'bulk_update', BULK_ARGS, { status: 'unknown' });
    const flying: ChangeInFlight[] = [
      { command: 'save_document', page: THIS_PAGE, target: PLACE },
      { command: 'rename_collection', page: EARLIER_PAGE, target: PLACE },
    ];
    await s.lists([own, earlier], flying);
    expect(s.notices().map(([, text]) => text.slice(0, 11))).toEqual(['Bulk update']);
    expect(s.run().result!.documents[0]).toEqual(order(1));
    // Only the earlier page's change in flight keeps the window open.
    expect(s.workspace.changesInFlight).toEqual([flying[1]]);
    expect(s.workspace.exitBlocker()).toBe('A change sent before the page was reloaded is still running. Wait for it to finish.');
    await s.note();
    await s.lists([own, earlier]);
    expect(s.workspace.changesInFlight).toEqual([]);
    expect(s.workspace.exitBlocker()).toBe('Read and dismiss the changes that ended while the page was reloading first.');
    s.dismissAll();
    expect(s.confirmed()).toEqual(['8']);
    expect(s.workspace.exitBlocker()).toBe('');
  });

  it('tells how many outcomes went past the bound, once, and confirms that count on dismiss', async () => {
    const s = await reloaded();
    await s.lists([], [], 3);
    expect(s.notices()).toEqual([['', KEPT_TEXTS.dropped(3)]]);
    await s.note();
    await s.lists([], [], 3);
    expect(s.notices()).toHaveLength(1);
    s.dismissAll();
    expect(s.bridge.sent('forget_kept_outcomes')).toEqual([{ ids: [], dropped: 3 }]);
  });

  it('confirms nothing when the listing fails, and takes them at the next note', async () => {
    const s = await reloaded();
    await s.bridge.refuse('kept_outcomes', 'internal error');
    await s.note();
    await s.lists([kept('4', 'bulk_update', BULK_ARGS, { status: 'unknown' })]);
    expect(s.notices()).toHaveLength(1);
    expect(s.confirmed()).toEqual([]);
  });
});

describe("the page's own change", () => {
  const messages: { cmd: string; args: Record<string, unknown>; page: string }[] = [];
  const events: string[] = [];
  beforeEach(() => {
    messages.length = 0;
    events.length = 0;
    // A stand-in for the web view's message handler: the program answers a
    // save with the id it keeps the outcome under.
    window.webkit = {
      messageHandlers: {
        velnor: {
          postMessage: (text: string) => {
            const message = JSON.parse(text) as (typeof messages)[number];
            messages.push(message);
            events.push(message.cmd);
            return Promise.resolve(
              message.cmd === 'save_document' ? '{"ok":true,"value":{"status":"applied"},"kept":"12"}' : '{"ok":true,"value":null}',
            );
          },
        },
      },
    };
  });
  afterEach(() => delete window.webkit);

  it('is sent with the page load and confirmed by its kept id once its handler has landed it', async () => {
    const client = createClient();
    const save = async () => {
      const answer = await client.call('save_document', { ...PLACE, original: order(1), replacement: order(1, 5) });
      // The handler lands the outcome in the continuation, as the model's does.
      events.push(`landed ${answer.status}`);
    };
    await save();
    expect(events).toEqual(['save_document', 'landed applied']);
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect(events).toEqual(['save_document', 'landed applied', 'forget_kept_outcomes']);
    expect(messages.map((message) => message.page)).toEqual([PAGE_LOAD, PAGE_LOAD]);
    expect(messages[1].args).toEqual({ ids: ['12'] });
    // A read carries no kept id and is confirmed by nothing.
    await client.call('list_databases', { id: 'c1' });
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect(events.slice(3)).toEqual(['list_databases']);
  });
});

describe('a document write that ended while the page was away', () => {
  const NOTHING_CHANGED =
    'Bulk update not applied: MongoDB refused it (code 13 Unauthorized): not authorized on shop to execute command. No document was changed.';
  const cases: {
    name: string;
    outcome: KeptOutcome;
    notice: string;
    /** Why the first row cannot be edited now ("" when it can). */
    rowReason: string;
    rows?: number;
  }[] = [
    {
      name: 'a bulk update applied',
      outcome: kept('1', 'bulk_update', BULK_ARGS, { status: 'applied', matched: 300, modified: 300 }),
      notice: 'Bulk update set status on 300 of 300 matched documents. Loaded results are stale; rerun the query to refresh.',
      rowReason: BULK_RERUN,
    },
    {
      name: 'a bulk rename whose outcome is unknown',
      outcome: kept('1', 'bulk_rename', { ...BULK_ARGS, name: 'state' }, { status: 'unknown' }),
      notice:
        'Bulk update outcome unknown: it may have been partly or fully applied, and may still be running on the server. Loaded results may be stale. Wait, then rerun the query and check the data before editing again; do not retry blindly.',
      rowReason: BULK_RERUN,
    },
    {
      name: 'a bulk update the server refused outright',
      outcome: kept('1', 'bulk_update', BULK_ARGS, {
        status: 'rejected',
        code: 13,
        codeName: 'Unauthorized',
        message: 'not authorized on shop to execute command',
      }),
      notice: NOTHING_CHANGED,
      rowReason: '',
    },
    {
      name: 'a save whose outcome is unknown',
      outcome: kept('1', 'save_document', { ...PLACE, original: order(1), replacement: order(1, 5) }, { status: 'unknown' }),
      notice:
        'Save outcome unknown: the write may have committed. Your edits are retained; no retry was sent. Reload and reconcile before trying again. ',
      rowReason: 'Rerun the query to reload and reconcile before editing.',
    },
    {
      name: 'a save applied',
      outcome: kept('1', 'save_document', { ...PLACE, original: order(1), replacement: order(1, 5) }, { status: 'applied' }),
      notice: 'Document saved successfully.',
      rowReason: '',
    },
    {
      name: 'a delete applied',
      outcome: kept('1', 'delete_document', { ...PLACE, original: order(1) }, { status: 'applied' }),
      notice: 'Document deleted successfully.',
      rowReason: '',
      rows: 1,
    },
    {
      name: 'an insert applied',
      outcome: kept('1', 'insert_document', { ...PLACE, source: '{_id: 3}' }, { status: 'applied', insertedId: int(3) }),
      notice: 'Document inserted successfully.',
      rowReason: 'Rerun the query to reload and reconcile before editing.',
    },
    {
      name: 'a save whose call failed in the bridge',
      outcome: {
        id: '1',
        command: 'save_document',
        page: EARLIER_PAGE,
        args: { ...PLACE, original: order(1), replacement: order(1, 5) },
        answer: { ok: false, error: 'internal error' },
      },
      notice:
        'Save outcome unknown: the write may have committed. Your edits are retained; no retry was sent. Reload and reconcile before trying again. The write may have committed. internal error',
      rowReason: 'Rerun the query to reload and reconcile before editing.',
    },
  ];
  for (const { name, outcome, notice, rowReason, rows = 2 } of cases) {
    it(`tells ${name} naming its collection and marks the rows read since as its page would`, async () => {
      const s = await reloaded();
      await s.lists([outcome]);
      expect(s.notices()).toEqual([['orders', notice]]);
      expect(s.run().result!.documents).toHaveLength(rows);
      if (outcome.command !== 'insert_document') expect(s.reason(0)).toBe(rowReason);
      else expect(s.run().error).toBe('Document insert attempted. Rerun the query or pipeline to refresh results and totals.');
      s.workspace.dismissKeptOutcome(s.workspace.keptNotices[0]);
      expect(s.workspace.keptNotices).toEqual([]);
      expect(s.confirmed()).toEqual(['1']);
    });
  }

  it('shows a saved document in the rows read since', async () => {
    const s = await reloaded();
    await s.lists([kept('1', 'save_document', { ...PLACE, original: order(1), replacement: order(1, 5) }, { status: 'applied' })]);
    expect(s.run().result!.documents[0]).toEqual(order(1, 5));
  });
});

describe('a namespace, view or index change that ended while the page was away', () => {
  it('follows a rename applied and stops the queries with the namespace notice', async () => {
    const s = await reloaded();
    await s.lists([kept('1', 'rename_collection', { ...PLACE, newName: 'sales' }, { status: 'applied', message: 'Renamed.' })]);
    expect(s.tab().collection).toBe('sales');
    expect(s.run().error).toBe(
      'Namespace change attempted. Loaded results are stale; rerun to reconcile. All query sessions on this connection stopped.',
    );
    expect(s.notices()).toEqual([['orders', 'Rename collection: Namespace outcome: applied.']]);
  });

  it('closes the tabs of a dropped collection, and tells a drop that was never sent without touching them', async () => {
    const s = await reloaded();
    await s.lists([
      kept(
        '1',
        'drop_collection',
        { ...PLACE, confirmation: 'shop.orders' },
        { status: 'not_sent', message: 'connection is not connected' },
      ),
    ]);
    expect(s.tab()).toBeDefined();
    expect(s.run().error).toBeUndefined();
    expect(s.notices()).toEqual([
      ['orders', 'Drop collection: Namespace change not sent: nothing reached MongoDB. Connection is not connected.'],
    ]);
    await s.note();
    await s.lists([kept('2', 'drop_collection', { ...PLACE, confirmation: 'shop.orders' }, { status: 'applied' })]);
    expect(s.tab()).toBeUndefined();
  });

  it('leaves the rows read since editable after a rename or view change that the server refused outright', async () => {
    const s = await reloaded();
    await s.lists([
      kept(
        '1',
        'rename_collection',
        { ...PLACE, newName: 'sales' },
        { status: 'conflict', code: 48, codeName: 'NamespaceExists', message: 'target namespace exists' },
      ),
      {
        id: '2',
        command: 'change_view',
        page: EARLIER_PAGE,
        args: {
          request: { id: 'c1', database: 'shop', name: 'recent', action: 'create', source: 'orders', pipeline: '[]', collation: '' },
        },
        answer: { ok: true, value: { status: 'rejected', code: 13, codeName: 'Unauthorized', message: 'not authorized' } },
      },
    ]);
    expect([s.tab().collection, s.run().status, s.run().error]).toEqual(['orders', undefined, undefined]);
    expect(s.reason(0)).toBe('');
    expect(s.notices().map(([where]) => where)).toEqual(['orders', 'recent']);
  });

  it('tells a view change lost in the bridge as one that may have applied, and an index change in its own words', async () => {
    const s = await reloaded();
    await s.lists([
      {
        id: '1',
        command: 'change_view',
        page: EARLIER_PAGE,
        args: {
          request: { id: 'c1', database: 'shop', name: 'recent', action: 'create', source: 'orders', pipeline: '[]', collation: '' },
        },
        answer: { ok: false, error: 'internal error' },
      },
      kept(
        '2',
        'create_index',
        { ...PLACE, definition: {} },
        { status: 'rejected', code: 85, codeName: 'IndexOptionsConflict', message: 'exists' },
      ),
    ]);
    expect(s.notices()).toEqual([
      [
        'recent',
        'The reply was lost. The view may have changed. Inspect the original target before another request; no retry was sent.',
      ],
      ['orders', 'MongoDB refused the index change (code 85 IndexOptionsConflict): exists'],
    ]);
    expect(s.run().error).toBe(
      'Namespace change attempted. Loaded results are stale; rerun to reconcile. All query sessions on this connection stopped.',
    );
  });
});
