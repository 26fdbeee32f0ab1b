// The background job client: starts, the 500 ms poll while a job is active,
// matching the back end's lists to the entries, taking in jobs started
// elsewhere, and what a finished job tells the model. The order in which the
// back end answers is the point here, so the bridge is scripted; the commands
// themselves are tested against the real back end and server.
import { createWorkspace } from './workspaceFixture';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BackupStatus, CopyStatus, TransferRequest, TransferStatus } from '../src/app/commandTypes';
import {
  entryDirection,
  jobManager,
  NOT_REPORTED_TEXT,
  shownState,
  transferWireRequest,
  type JobEntry,
} from '../src/app/jobs/JobManager';
import { countLine, entryMessage, entryTitle, finishedNotice, panelButton, stateLine } from '../src/app/jobs/jobTexts';
import { setActiveLegacyUuidRepresentation } from '../src/app/values/legacyUuid';
import { createQueryApi } from '../src/app/workspace/queryApi';
import { scriptedBridge } from './scriptedBridge';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  setActiveLegacyUuidRepresentation(undefined);
});

const JOB = '0b9f7c2e-4d1a-4c3b-9e8f-1a2b3c4d5e6f';

function request(changes: Partial<TransferRequest> = {}): TransferRequest {
  return {
    jobId: JOB,
    id: 'c1',
    database: 'shop',
    collection: 'orders',
    direction: 'export',
    format: 'jsonLines',
    path: '/tmp/out.jsonl',
    typedCsv: true,
    columns: [],
    filter: '{}',
    sort: '{}',
    projection: '{}',
    ...changes,
  };
}

function transfer(changes: Partial<TransferStatus> = {}): TransferStatus {
  return {
    jobId: JOB,
    connectionId: 'c1',
    database: 'shop',
    collection: 'orders',
    direction: 'export',
    format: 'jsonLines',
    path: '/tmp/out.jsonl',
    status: 'running',
    message: 'Transferring documents…',
    elapsedSeconds: 1,
    documents: 0,
    targetChanged: false,
    ...changes,
  };
}

function backup(changes: Partial<BackupStatus> = {}): BackupStatus {
  return {
    jobId: 'b1',
    connectionId: 'c1',
    direction: 'import',
    sourceNamespace: 'shop',
    destinationNamespace: 'shop2',
    path: '/tmp/dump',
    status: 'running',
    message: 'Restoring…',
    elapsedSeconds: 4,
    exitCode: null,
    ...changes,
  };
}

function copy(changes: Partial<CopyStatus> = {}): CopyStatus {
  return {
    jobId: 'k1',
    sourceId: 'c1',
    targetId: 'c2',
    sourceNamespace: 'shop.orders',
    targetNamespace: 'archive.orders.2026',
    mode: 'append',
    onDuplicate: 'skip',
    status: 'running',
    message: 'Copying documents…',
    elapsedSeconds: 3,
    estimatedTotal: 1200,
    counts: { read: 500, inserted: 500, overwritten: 0, skipped: 0, rekeyed: 0 },
    targetChanged: true,
    ...changes,
  };
}

function setup() {
  const bridge = scriptedBridge();
  const model = createWorkspace(undefined, () => {}, createQueryApi(bridge.client), bridge.client);
  const finished: JobEntry[] = [];
  jobManager(model).onFinished = (entry) => finished.push(entry);
  const pollCount = () => bridge.sent('document_transfer_status').length;
  /** Answers the one poll under way with the three lists. */
  const answerPoll = async (lists: {
    transfers?: readonly TransferStatus[];
    backups?: readonly BackupStatus[];
    copies?: readonly CopyStatus[];
  }) => {
    await bridge.answer('backup_status', lists.backups ?? []);
    await bridge.answer('collection_copy_status', lists.copies ?? []);
    await bridge.answer('document_transfer_status', lists.transfers ?? []);
  };
  return { bridge, model, jobs: jobManager(model), finished, pollCount, answerPoll };
}

describe('JobManager polling', () => {
  it('polls only while a job is active, every 500 ms, and stops after the last one ends', async () => {
    const { bridge, jobs, pollCount, answerPoll } = setup();
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.commands()).toEqual([]);

    jobs.startTransfer(request());
    expect(jobs.active()).toHaveLength(1);
    expect(shownState(jobs.list[0])).toBe('starting');
    await bridge.answer('start_document_transfer', transfer({ status: 'starting' }));
    expect(pollCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(499);
    expect(pollCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(pollCount()).toBe(1);
    await answerPoll({ transfers: [transfer()] });
    expect(shownState(jobs.list[0])).toBe('running');
    await vi.advanceTimersByTimeAsync(500);
    expect(pollCount()).toBe(2);
    // A poll requested while one is under way is dropped.
    await jobs.poll();
    expect(pollCount()).toBe(2);
    await answerPoll({ transfers: [transfer({ status: 'completed', documents: 3, message: 'Exported 3 documents.' })] });
    expect(jobs.list[0].done).toBe(true);
    expect(shownState(jobs.list[0])).toBe('completed');
    await vi.advanceTimersByTimeAsync(5000);
    expect(pollCount()).toBe(2);
  });

  it('shows a failed poll while jobs run, keeps the entries and tries again', async () => {
    const { bridge, jobs, pollCount, answerPoll } = setup();
    jobs.startTransfer(request());
    await bridge.answer('start_document_transfer', transfer());
    await vi.advanceTimersByTimeAsync(500);
    await bridge.answer('backup_status', []);
    await bridge.refuse('collection_copy_status', 'Copy jobs are unavailable.');
    await bridge.answer('document_transfer_status', []);
    expect(jobs.pollError).toBe('Could not refresh job status. Keep the app open; checking again. Stop remains available.');
    expect(jobs.list[0].done).toBe(false);
    await vi.advanceTimersByTimeAsync(500);
    expect(pollCount()).toBe(2);
    await answerPoll({ transfers: [transfer()] });
    expect(jobs.pollError).toBe('');
  });
});

describe('JobManager reconciliation', () => {
  it.each([
    ['reported by the next poll: followed, the error cleared', [transfer()], false, ''],
    ['missing from the next poll: finished as failed with the start error', [], true, 'The connection changed or disconnected.'],
  ] as const)('settles a failed start %s', async (_, listed, done, error) => {
    const { bridge, jobs, answerPoll } = setup();
    jobs.startTransfer(request());
    await bridge.refuse('start_document_transfer', 'The connection changed or disconnected.');
    // The failed start polls at once.
    expect(bridge.sent('document_transfer_status')).toHaveLength(1);
    expect(jobs.list[0].error).toBe('The connection changed or disconnected.');
    await answerPoll({ transfers: [...listed] });
    expect(jobs.list).toHaveLength(1);
    expect(jobs.list[0].done).toBe(done);
    expect(jobs.list[0].error).toBe(error);
    expect(shownState(jobs.list[0])).toBe(done ? 'failed' : 'running');
  });

  it('a failed start is not settled by a poll that began before it failed', async () => {
    const { bridge, jobs, answerPoll } = setup();
    jobs.startTransfer(request({ jobId: 'j-a' }));
    await bridge.answer('start_document_transfer', transfer({ jobId: 'j-a' }));
    await vi.advanceTimersByTimeAsync(500);
    jobs.startTransfer(request({ jobId: 'j-b' }));
    await bridge.refuse('start_document_transfer', 'refused');
    // The poll under way lists neither the failed job nor its absence as final.
    await answerPoll({ transfers: [transfer({ jobId: 'j-a' })] });
    expect(jobs.list.find((entry) => entry.key === 'j-b')!.done).toBe(false);
    await vi.advanceTimersByTimeAsync(500);
    await answerPoll({ transfers: [transfer({ jobId: 'j-a' })] });
    expect(jobs.list.find((entry) => entry.key === 'j-b')!.done).toBe(true);
  });

  it('finishes a job the back end no longer reports, once two lists in a row leave it out', async () => {
    const { bridge, jobs, finished, answerPoll } = setup();
    jobs.startTransfer(request());
    await bridge.answer('start_document_transfer', transfer());
    await vi.advanceTimersByTimeAsync(500);
    await answerPoll({});
    expect(finished).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(500);
    await answerPoll({});
    expect(jobs.list[0].error).toBe('The job is no longer reported. Inspect the destination before starting it again.');
    expect(shownState(jobs.list[0])).toBe('failed');
    expect(finished).toHaveLength(1);
  });

  // A list that leaves a running job out must not end it: the exit question
  // and the guards read this list, and a restore's namespace is refreshed
  // only once the restore has really ended. Taken back by the next list, the
  // job ends once, at the end the back end reports.
  const restoreRequest = {
    id: 'c1',
    direction: 'import',
    format: 'archive',
    path: '/tmp/dump',
    database: 'shop',
    drop: false,
    confirmation: '',
    gzip: false,
    executable: 'mongorestore',
  } as const;
  it.each([
    ['an import', 'running'],
    ['an import', 'completed'],
    ['a restore', 'running'],
    ['a restore', 'completed'],
  ] as const)('%s that one list left out and the next lists %s ends once, at its real end', async (kind, word) => {
    const { bridge, model, jobs, finished, pollCount, answerPoll } = setup();
    const refresh = vi.spyOn(model, 'refreshAfterRestore');
    const copyFinished = vi.spyOn(model, 'copyFinished');
    const listed = (status: 'running' | 'completed') =>
      kind === 'a restore'
        ? { backups: [backup({ status, elapsedSeconds: 9 })] }
        : { transfers: [transfer({ direction: 'import', status, targetChanged: true, documents: 4000 })] };
    if (kind === 'a restore') {
      jobs.startBackup(restoreRequest);
      await bridge.answer('start_backup', backup());
    } else {
      jobs.startTransfer(request({ direction: 'import' }));
      await bridge.answer('start_document_transfer', transfer({ direction: 'import', targetChanged: true }));
    }
    const refreshesAtStart = refresh.mock.calls.length;
    await vi.advanceTimersByTimeAsync(500);
    await answerPoll({});
    // The miss ends nothing: no notice, no refresh, still counted as running.
    expect(finished).toEqual([]);
    expect(refresh.mock.calls.length).toBe(refreshesAtStart);
    expect(copyFinished).not.toHaveBeenCalled();
    expect(jobs.active()).toHaveLength(1);
    expect(jobs.list[0]).toMatchObject({ done: false, error: '' });
    const polls = pollCount();
    await vi.advanceTimersByTimeAsync(500);
    expect(pollCount()).toBe(polls + 1);
    await answerPoll(listed(word));
    expect(jobs.list).toHaveLength(1);
    expect(jobs.list[0].error).toBe('');
    if (word === 'running') {
      expect(finished).toEqual([]);
      expect(jobs.active()).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(500);
      await answerPoll(listed('completed'));
    }
    expect(shownState(jobs.list[0])).toBe('completed');
    expect(finished.map((entry) => shownState(entry))).toEqual(['completed']);
    if (kind === 'a restore') {
      expect(refresh.mock.calls.slice(refreshesAtStart)).toEqual([['c1', 'shop2', undefined, true]]);
      expect(copyFinished).not.toHaveBeenCalled();
    } else {
      expect(refresh).not.toHaveBeenCalled();
      expect(copyFinished).toHaveBeenCalledTimes(1);
    }
    await vi.advanceTimersByTimeAsync(5000);
    expect(finished).toHaveLength(1);
  });

  it('looks once more after a job went missing, then stops polling', async () => {
    const { bridge, jobs, pollCount, answerPoll } = setup();
    jobs.startTransfer(request());
    await bridge.answer('start_document_transfer', transfer());
    await vi.advanceTimersByTimeAsync(500);
    await answerPoll({});
    await vi.advanceTimersByTimeAsync(500);
    await answerPoll({});
    const polls = pollCount();
    await vi.advanceTimersByTimeAsync(5000);
    expect(pollCount()).toBe(polls);
    expect(jobs.list[0]).toMatchObject({ done: true, error: NOT_REPORTED_TEXT });
  });

  it('refresh asks anew after a poll under way, and says whether the lists came', async () => {
    const { bridge, jobs, pollCount, answerPoll } = setup();
    void jobs.poll();
    let answered: boolean | undefined;
    void jobs.refresh().then((value) => (answered = value));
    expect(pollCount()).toBe(1);
    await answerPoll({});
    // The poll that began before the question does not answer it.
    expect(pollCount()).toBe(2);
    expect(answered).toBeUndefined();
    await answerPoll({ transfers: [transfer()] });
    expect(answered).toBe(true);
    expect(jobs.active()).toHaveLength(1);
    void jobs.refresh().then((value) => (answered = value));
    await bridge.refuse('backup_status', 'gone');
    await bridge.answer('collection_copy_status', []);
    await bridge.answer('document_transfer_status', []);
    expect(answered).toBe(false);
    expect(jobs.active()).toHaveLength(1);
  });

  it('takes in running and finished jobs after a reload, running hooks only for the running one', async () => {
    const { jobs, finished, answerPoll, model } = setup();
    const copyFinished = vi.spyOn(model, 'copyFinished');
    vi.setSystemTime(100_000);
    void jobs.poll();
    await answerPoll({
      transfers: [transfer({ jobId: 'old', status: 'completed', targetChanged: true, direction: 'import' })],
      copies: [copy({ elapsedSeconds: 30 })],
    });
    expect(jobs.list.map((entry) => [entry.kind, entry.key, entry.done])).toEqual([
      ['copy', 'k1', false],
      ['transfer', 'old', true],
    ]);
    expect(jobs.list[0].started).toBe(70_000);
    expect(finished).toEqual([]);
    expect(copyFinished).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(500);
    await answerPoll({
      transfers: [transfer({ jobId: 'old', status: 'completed' })],
      copies: [copy({ status: 'completed', message: 'Copied.' })],
    });
    expect(finished.map((entry) => entry.key)).toEqual(['k1']);
    // The target namespace splits at its first dot.
    expect(copyFinished).toHaveBeenCalledWith('c2', 'archive', 'orders.2026', 'Copied.');
  });

  it('takes in no unknown job while a start awaits its answer', async () => {
    const { bridge, jobs, answerPoll } = setup();
    void jobs.poll();
    jobs.startTransfer(request());
    await answerPoll({ transfers: [transfer()] });
    expect(jobs.list).toHaveLength(1);
    await bridge.answer('start_document_transfer', transfer());
    expect(jobs.list).toHaveLength(1);
    expect(jobs.list[0].status?.status).toBe('running');
  });

  it.each([
    ['a backup', { backups: [backup({ direction: 'import', path: '/tmp/dump', connectionId: 'c1' })] }, 'backup'],
    ['a copy', { copies: [copy()] }, 'copy'],
  ] as const)('matches %s whose start failed to the job the back end reports', async (_, lists, kind) => {
    const { bridge, jobs, answerPoll } = setup();
    if (kind === 'backup') {
      jobs.startBackup({
        id: 'c1',
        direction: 'import',
        format: 'directory',
        path: '/tmp/dump',
        database: 'shop',
        drop: false,
        confirmation: '',
        gzip: false,
        executable: 'mongorestore',
      });
      await bridge.refuse('start_backup', 'lost');
    } else {
      jobs.startCopy({
        sourceId: 'c1',
        sourceDatabase: 'shop',
        sourceCollection: 'orders',
        targetId: 'c2',
        targetDatabase: 'archive',
        targetCollection: 'orders.2026',
        mode: 'append',
        onDuplicate: 'skip',
      });
      await bridge.refuse('start_collection_copy', 'lost');
    }
    await answerPoll(lists);
    expect(jobs.list).toHaveLength(1);
    expect(jobs.list[0]).toMatchObject({ kind, error: '', done: false });
    expect(jobs.list[0].status?.jobId).toBe(kind === 'backup' ? 'b1' : 'k1');
  });
});

describe('JobManager finish hooks', () => {
  it.each([
    ['the same connection generation', false, true],
    ['a reconnect meanwhile', true, false],
  ])('an import that changed its target, with %s, marks loaded results stale: %s', async (_, reconnect, called) => {
    const { bridge, jobs, model, answerPoll } = setup();
    const copyFinished = vi.spyOn(model, 'copyFinished');
    jobs.startTransfer(request({ direction: 'import', path: '/tmp/in.jsonl' }));
    await bridge.answer('start_document_transfer', transfer({ direction: 'import' }));
    if (reconnect) model.invalidate('c1');
    await vi.advanceTimersByTimeAsync(500);
    await answerPoll({
      transfers: [transfer({ direction: 'import', status: 'completed', targetChanged: true, message: 'Imported 2 documents.' })],
    });
    expect(copyFinished.mock.calls).toEqual(called ? [['c1', 'shop', 'orders', 'Imported 2 documents.', 'Document import']] : []);
  });

  it('a restore refreshes the connection when it starts and when it ends on the same generation', async () => {
    const { bridge, jobs, model, answerPoll } = setup();
    const refresh = vi.spyOn(model, 'refreshAfterRestore');
    jobs.startBackup({
      id: 'c1',
      direction: 'import',
      format: 'archive',
      path: '/tmp/a.gz',
      database: 'shop',
      drop: false,
      confirmation: '',
      gzip: true,
      executable: 'mongorestore',
    });
    expect(refresh.mock.calls).toEqual([['c1', 'shop', undefined, false]]);
    expect(jobs.restoring('c1')).toBe(true);
    expect(jobs.touches('c1', 'copy')).toBe(false);
    await bridge.answer('start_backup', backup({ path: '/tmp/a.gz' }));
    await vi.advanceTimersByTimeAsync(500);
    await answerPoll({ backups: [backup({ path: '/tmp/a.gz', status: 'failed', exitCode: 1 })] });
    // The end names the destination the back end reports.
    expect(refresh.mock.calls[1]).toEqual(['c1', 'shop2', undefined, true]);
    expect(jobs.restoring('c1')).toBe(false);
    expect(stateLine(jobs.list[0])).toBe('failed · 4s · exit 1');
  });

  it('keeps the results of collections a restore does not write, and says why the others went', () => {
    const { model } = setup();
    model.connected('c1');
    const runtime = model.session('c1');
    const loaded = (database: string, collection: string) => {
      const tabId = model.tabs.open('c1', database, collection, 'new');
      runtime.tabs.set(tabId, {
        token: 1,
        loading: false,
        controller: new AbortController(),
        limit: 20,
        budgetMib: 64,
        position: { skip: 0, fromEnd: false },
        result: { documents: [{ type: 'object', fields: [] }], hasMore: false },
        expansion: new Map(),
        heights: new Map(),
        comparisonVersion: 0,
      });
      return () => runtime.tabs.get(tabId)!;
    };
    const orders = loaded('shop2', 'orders');
    const elsewhere = loaded('shop', 'orders');
    const started =
      'A restore into shop2 is running: the results loaded from this collection were cleared, since the restore rewrites it. Run the query again once it has finished.';
    model.refreshAfterRestore('c1', 'shop2', undefined, false);
    expect([orders().result, orders().error]).toEqual([undefined, started]);
    expect([elsewhere().result?.documents.length, elsewhere().error]).toEqual([1, undefined]);
    model.refreshAfterRestore('c1', 'shop2', undefined, true);
    expect(orders().error).toBe(
      'The restore into shop2 has ended; the results loaded before it were cleared. Run the query to read the documents as they are now.',
    );
    expect(elsewhere().result?.documents.length).toBe(1);
    // A restore of one collection leaves its database's other collections alone.
    const customers = loaded('shop2', 'customers');
    const restored = loaded('shop2', 'orders');
    model.refreshAfterRestore('c1', 'shop2', 'orders', false);
    expect(customers().result?.documents.length).toBe(1);
    expect(restored().error).toBe(
      'A restore into shop2.orders is running: the results loaded from this collection were cleared, since the restore rewrites it. Run the query again once it has finished.',
    );
  });

  it('marks the loaded results of the changed collection stale', () => {
    const { model } = setup();
    model.connected('c1');
    const tabId = model.tabs.open('c1', 'shop', 'orders', 'new');
    const other = model.tabs.open('c1', 'shop', 'customers', 'new');
    const runtime = model.session('c1');
    for (const id of [tabId, other])
      runtime.tabs.set(id, {
        token: 1,
        loading: true,
        controller: new AbortController(),
        limit: 20,
        budgetMib: 64,
        position: { skip: 0, fromEnd: false } as never,
        expansion: new Map(),
        heights: new Map(),
        comparisonVersion: 0,
      });
    model.copyFinished('c1', 'shop', 'orders', 'Imported 2 documents.', 'Document import');
    expect(runtime.tabs.get(tabId)!.error).toBe(
      'Document import changed this collection. Imported 2 documents. Loaded results are stale; rerun the query to refresh.',
    );
    expect(runtime.tabs.get(other)!.error).toBeUndefined();
    expect(runtime.tabs.get(other)!.loading).toBe(false);
    expect(runtime.namespaceRevision).toBe(1);
  });
});

describe('JobManager stop and dismiss', () => {
  it('keeps Stop for a job with a status, shows a failed cancel and dismisses only finished entries', async () => {
    const { bridge, jobs, answerPoll } = setup();
    jobs.startTransfer(request());
    await jobs.cancel(JOB);
    expect(bridge.sent('cancel_document_transfer')).toEqual([]);
    await bridge.answer('start_document_transfer', transfer());
    const cancelling = jobs.cancel(JOB);
    expect(jobs.list[0].cancelling).toBe(true);
    await bridge.refuse('cancel_document_transfer', 'Document transfer not found.');
    await cancelling;
    expect(jobs.list[0]).toMatchObject({ cancelling: false, error: 'Document transfer not found.' });
    jobs.dismiss(JOB);
    expect(jobs.list).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(500);
    await answerPoll({ transfers: [transfer({ status: 'cancelled' })] });
    expect(shownState(jobs.list[0])).toBe('cancelled');
    jobs.dismiss(JOB);
    expect(jobs.list).toEqual([]);
    expect(bridge.sent('forget_document_transfer')).toEqual([{ jobId: JOB }]);
    await bridge.refuse('forget_document_transfer', 'Document transfers are unavailable.');
  });

  it('ignores answers after dispose', async () => {
    const { bridge, jobs } = setup();
    jobs.startTransfer(request());
    jobs.dispose();
    await bridge.answer('start_document_transfer', transfer({ status: 'completed' }));
    expect(jobs.list[0].status).toBeUndefined();
    await vi.advanceTimersByTimeAsync(2000);
    expect(bridge.sent('document_transfer_status')).toEqual([]);
  });
});

describe('transfer request on the wire', () => {
  it('rewrites the query texts, adds the legacy UUID order and sends only pipeline and through', () => {
    setActiveLegacyUuidRepresentation('java');
    const aggregation = { pipeline: '[{"$match": {"u": LUUID("00112233-4455-6677-8899-aabbccddeeff")}}]', scope: 'Run 2' };
    const sent = transferWireRequest(request({ filter: '{u: UUID("00112233445566778899aabbccddeeff")}', aggregation }));
    expect(sent.legacyUuidRepresentation).toBe('java');
    expect(Object.keys(sent.aggregation!)).toEqual(['pipeline', 'through']);
    expect(sent.aggregation!.through).toBeNull();
    expect(sent.aggregation!.pipeline).not.toContain('LUUID');
    expect(sent.filter).not.toBe(request().filter);
    expect(transferWireRequest(request())).not.toHaveProperty('aggregation');
  });
});

describe('job panel texts', () => {
  const entry = (changes: Partial<JobEntry>): JobEntry =>
    ({ kind: 'transfer', key: 'k', started: 0, error: '', cancelling: false, done: false, ...changes }) as JobEntry;
  const name = (id: string) => ({ c1: 'Local', c2: 'Archive' })[id] ?? id;

  it.each([
    [[], 'No background jobs', undefined],
    [[entry({})], '1 running job', 'running'],
    [[entry({}), entry({ done: true })], '1 running job', 'running'],
    [[entry({}), entry({})], '2 running jobs', 'running'],
    [[entry({ done: true }), entry({ done: true, status: transfer({ status: 'completed' }) })], '1 failed job', 'failed'],
    [[entry({ done: true, status: transfer({ status: 'cancelled' }) })], '1 finished job', undefined],
    [
      [
        entry({ done: true, status: transfer({ status: 'completed' }) }),
        entry({ done: true, status: transfer({ status: 'completed' }) }),
      ],
      '2 finished jobs',
      undefined,
    ],
  ] as const)('labels the button for %#', (entries, label, state) => {
    expect(panelButton(entries)).toEqual(state ? { label, state } : { label });
  });

  it.each([
    [
      entry({ status: transfer({ documents: 12345 }) }),
      'Export documents · Local / shop.orders',
      'running · 1s',
      '12,345 documents written',
    ],
    [
      entry({ request: request({ direction: 'import' }) }),
      'Import documents · Local / shop.orders',
      'starting',
      '0 documents confirmed inserted',
    ],
    [
      entry({ kind: 'backup', status: backup({ exitCode: 0, status: 'completed' }), done: true }),
      'Import · Local / shop → shop2',
      'completed · 4s · exit 0',
      '',
    ],
    [
      entry({ kind: 'backup', status: backup({ direction: 'export', destinationNamespace: null }) }),
      'Export · Local / shop',
      'running · 4s',
      '',
    ],
    [
      entry({ kind: 'copy', status: copy() }),
      'Copy · Local / shop.orders → Archive / archive.orders.2026',
      'running · 3s · append, skip duplicate _id',
      '500 of about 1,200 documents read',
    ],
    [
      entry({
        kind: 'copy',
        status: copy({ mode: 'new', onDuplicate: null, estimatedTotal: null, counts: { ...copy().counts, read: 0 } }),
        done: true,
      }),
      'Copy · Local / shop.orders → Archive / archive.orders.2026',
      'failed · 3s · new collection',
      '',
    ],
  ])('describes entry %#', (job, title, state, count) => {
    expect(entryTitle(job, name)).toBe(title);
    expect(stateLine(job)).toBe(state);
    expect(countLine(job)).toBe(count);
  });

  it.each([
    [
      entry({ done: true, status: transfer({ status: 'completed', message: 'Exported 3 documents.' }) }),
      'Export completed.',
      'Export documents · Local / shop.orders · Exported 3 documents.',
      {},
    ],
    // A failure is drawn in the failure style; completed and stopped jobs are not.
    [
      entry({ done: true, error: 'refused', request: request({ direction: 'import' }) }),
      'Import failed.',
      'Import documents · Local / shop.orders · refused',
      { tone: 'failure' },
    ],
    [
      entry({ kind: 'copy', done: true, status: copy({ status: 'cancelled', message: 'Stopped.' }) }),
      'Collection copy stopped.',
      'Copy · Local / shop.orders → Archive / archive.orders.2026 · Stopped.',
      {},
    ],
  ])('announces finished entry %#', (job, message, detail, style) => {
    expect(finishedNotice(job, name)).toEqual({ key: 'job:k', message, detail, ...style });
  });

  // An import that a batch ended: what became of that batch, in the server's
  // code and words where it answered, and how many documents were written
  // before it; the job's own message where no batch outcome was recorded.
  const EARLIER = 'Earlier inserts remain; inspect the destination before retrying.';
  const ended = (documents: number, outcome?: TransferStatus['outcome'], direction: 'import' | 'export' = 'import') =>
    entry({
      done: true,
      status: transfer({ direction, status: 'failed', documents, message: 'The job’s own message.', ...(outcome ? { outcome } : {}) }),
    });
  it.each([
    [
      'a duplicate refused at the batch’s first record',
      ended(200, { status: 'rejected', code: 11000, codeName: 'DuplicateKey', message: 'E11000 duplicate key error' }),
      `A duplicate _id or unique indexed value stopped the import (code 11000 DuplicateKey): E11000 duplicate key error. The batch from record 201 on was not written. 200 documents before it were written. ${EARLIER}`,
    ],
    [
      'a whole first batch refused, without a code name',
      ended(0, {
        status: 'rejected',
        code: 13,
        codeName: '',
        message: 'not authorized on shop to execute command { insert: "orders" }',
      }),
      'MongoDB rejected the import batch (code 13): not authorized on shop to execute command { insert: "orders" }. The batch from record 1 on was not written. No document was written before it.',
    ],
    [
      'a validation refusal inside the batch',
      ended(1237, { status: 'partial', code: 121, codeName: 'DocumentValidationFailure', message: 'Document failed validation' }),
      `Collection validation rejected a document (code 121 DocumentValidationFailure): Document failed validation. Record 1,238 and the records after it were not written. 1,237 documents before it were written. ${EARLIER}`,
    ],
    [
      'another refusal inside the batch, one document before it',
      ended(1, { status: 'partial', code: 2, codeName: 'BadValue', message: 'invalid key: "a.b".' }),
      `MongoDB rejected a document in the import batch (code 2 BadValue): invalid key: "a.b". Record 2 and the records after it were not written. 1 document before it was written. ${EARLIER}`,
    ],
    [
      'a batch cut off after sending',
      ended(400, { status: 'unknown' }),
      `The batch from record 401 on could not be confirmed; some or all of it may have been written. 400 documents before it were written. ${EARLIER}`,
    ],
    [
      'a batch whose write concern failed',
      ended(0, { status: 'unknown', code: 64, codeName: 'WriteConcernFailed', message: 'waiting for replication timed out' }),
      'The batch from record 1 on could not be confirmed; some or all of it may have been written. MongoDB said (code 64 WriteConcernFailed): waiting for replication timed out. No document was written before it.',
    ],
    [
      'a batch never sent',
      ended(200, { status: 'not_sent', message: 'No suitable servers found' }),
      `Batch from record 201 not sent: nothing reached MongoDB. No suitable servers found. 200 documents before it were written. ${EARLIER}`,
    ],
    ['an import that ended otherwise', ended(3), 'The job’s own message.'],
    ['an import whose batch was applied', ended(3, { status: 'applied' }), 'The job’s own message.'],
    ['an export', ended(3, { status: 'unknown' }, 'export'), 'The job’s own message.'],
  ] as const)('tells %s', (_, job, text) => {
    expect(entryMessage(job)).toBe(text);
    expect(finishedNotice(job, name)).toEqual({
      key: 'job:k',
      message: entryDirection(job) === 'export' ? 'Export failed.' : 'Import failed.',
      detail: `${entryTitle(job, name)} · ${text}`,
      tone: 'failure',
    });
  });
});
