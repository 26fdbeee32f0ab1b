// The shell runner against a scripted command road: the real back end runs
// mongosh (tested there and end to end), but the order in which its replies
// arrive (a start reply after the tab closed, a poll that fails, a stop that
// is refused) can only be chosen here.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CommandError, UnsentCallError } from '../src/app/bridge';
import type { CurrentShellRun, ShellRequest, ShellSegment, ShellStatus } from '../src/app/commandTypes';
import {
  ADOPTED_TAB,
  POLL_INTERVAL_MS,
  createShellRunner,
  mergeShellSegments,
  type ShellApi,
  type ShellRunRequest,
} from '../src/app/shell/shellRunner';
import type { BsonValue } from '../src/app/values/bsonValue';
import { shellStatus as status } from './shellFixtures';

interface Pending<T> {
  args: T;
  resolve: (value: ShellStatus) => void;
  reject: (error: unknown) => void;
}

/** A shell road whose replies come when the test gives them; cancels answer at once unless told to fail. */
function scriptedApi() {
  const starts: Pending<ShellRequest>[] = [];
  const polls: Pending<string>[] = [];
  const cancels: string[] = [];
  let refuseCancel = false;
  const api: ShellApi = {
    start: (request) => new Promise((resolve, reject) => starts.push({ args: request, resolve, reject })),
    status: (requestId) => new Promise((resolve, reject) => polls.push({ args: requestId, resolve, reject })),
    cancel: (requestId) => {
      cancels.push(requestId);
      return refuseCancel ? Promise.reject(new CommandError('Shell state unavailable.')) : Promise.resolve(null);
    },
  };
  return {
    api,
    starts,
    polls,
    cancels,
    refuseCancels: (refuse: boolean) => (refuseCancel = refuse),
  };
}

const settle = async () => {
  for (let round = 0; round < 10; round++) await Promise.resolve();
};

const request = (changes: Partial<ShellRunRequest> = {}): ShellRunRequest => ({
  id: 'c1',
  database: 'shop',
  member: null,
  script: 'db.c.countDocuments()',
  executable: 'mongosh',
  ...changes,
});

function setup() {
  const script = scriptedApi();
  const notify = vi.fn();
  const finished = vi.fn();
  const runner = createShellRunner(script.api, notify, finished);
  return { ...script, runner, notify, finished };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('the shell runner', () => {
  it('starts with exactly the request, its tab and a fresh id, polls every 250 ms while running, and keeps the final status', async () => {
    const { runner, starts, polls, finished, notify } = setup();
    runner.run('t1', request({ member: 'db1:27017' }));
    const sent = starts[0].args;
    expect(Object.keys(sent).sort()).toEqual(['database', 'executable', 'id', 'member', 'requestId', 'script', 'tabId']);
    expect(sent.requestId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(sent).toMatchObject({ id: 'c1', database: 'shop', member: 'db1:27017', script: 'db.c.countDocuments()', tabId: 't1' });
    expect(runner.runs.get('t1')).toMatchObject({
      status: 'running',
      message: 'Starting mongosh…',
      output: '',
      script: 'db.c.countDocuments()',
    });
    expect(notify).toHaveBeenCalledTimes(1);

    starts[0].resolve(status(sent.requestId));
    await settle();
    expect(runner.runs.get('t1')!.message).toBe('Running mongosh…');
    expect(polls).toHaveLength(0);
    vi.advanceTimersByTime(POLL_INTERVAL_MS - 1);
    expect(polls).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(polls.map((poll) => poll.args)).toEqual([sent.requestId]);

    // The run's own connection, database and member stand over whatever the status says.
    polls[0].resolve({
      ...status(sent.requestId, { status: 'finished', output: '1\n', exitCode: 0, processStarted: true }),
      database: 'x',
    } as ShellStatus);
    await settle();
    expect(runner.runs.get('t1')).toMatchObject({
      status: 'finished',
      output: '1\n',
      exitCode: 0,
      connectionId: 'c1',
      database: 'shop',
      member: 'db1:27017',
      script: 'db.c.countDocuments()',
    });
    expect(finished.mock.calls).toEqual([['c1']]);
    expect(runner.timers.size).toBe(0);
    vi.advanceTimersByTime(10 * POLL_INTERVAL_MS);
    expect(polls).toHaveLength(1);
  });

  describe('a run an earlier page started (the page was loaded again)', () => {
    const where = { connectionId: 'c1', database: 'shop', member: 'db1:27017', script: 'db.c.insertOne({})' };
    // Every run here was started from tab t7.
    const current = (requestId: string, changes: Partial<ShellStatus> = {}): CurrentShellRun => ({
      ...status(requestId, { tabId: 't7', ...changes }),
      ...where,
    });
    /** A runner whose back end reports `run` as its latest, and whose open tabs are `tabs`. */
    function adopting(run: CurrentShellRun | null, tabs: string[] = ['t7']) {
      const script = scriptedApi();
      const notify = vi.fn();
      const finished = vi.fn();
      const asked: CurrentShellRun[] = [];
      script.api.current = () => Promise.resolve(run);
      const runner = createShellRunner(script.api, notify, finished, (found) => {
        asked.push(found);
        return tabs.find((tab) => tab === found.tabId);
      });
      const untabbed = vi.fn();
      runner.onUntabbed = untabbed;
      return { ...script, runner, notify, finished, asked, untabbed };
    }

    it('follows a running one on the tab it belongs to, to its end, with its output, and stops it by its id', async () => {
      const { runner, polls, cancels, finished, asked, notify } = adopting(current('earlier-run', { processStarted: true }));
      runner.adopt();
      await settle();
      expect(asked).toEqual([current('earlier-run', { processStarted: true })]);
      expect(runner.busy()).toBe(true);
      expect(runner.busy('c1')).toBe(true);
      expect(runner.busy('c2')).toBe(false);
      expect(runner.runs.get('t7')).toMatchObject({ requestId: 'earlier-run', status: 'running', ...where });
      expect(notify).toHaveBeenCalledWith('t7');
      // Its process runs: what this page loads may be changed by it.
      expect(finished.mock.calls).toEqual([['c1']]);
      // A second look (the exit question's) finds it already followed.
      await runner.refresh();
      runner.adopt();
      await settle();
      expect(runner.runs.size).toBe(1);
      vi.advanceTimersByTime(POLL_INTERVAL_MS);
      expect(polls.map((poll) => poll.args)).toEqual(['earlier-run']);
      polls[0].resolve(status('earlier-run', { processStarted: true }));
      await settle();
      runner.stop('t7');
      expect(cancels).toEqual(['earlier-run']);
      vi.advanceTimersByTime(POLL_INTERVAL_MS);
      polls[1].resolve(status('earlier-run', { status: 'cancelled', message: 'stopped', output: 'said\n', processStarted: true }));
      await settle();
      expect(runner.busy()).toBe(false);
      expect(runner.runs.get('t7')).toMatchObject({ status: 'cancelled', message: 'stopped', output: 'said\n', ...where });
      expect(finished.mock.calls).toEqual([['c1'], ['c1']]);
      vi.advanceTimersByTime(10 * POLL_INTERVAL_MS);
      expect(polls).toHaveLength(2);
    });

    // Its tab was closed, or it names none: no other tab shows it (their scripts never ran); it is
    // told as it is taken over and again at its end, and counts and can be stopped meanwhile.
    it.each<[string, CurrentShellRun, string[]]>([
      ['whose tab was closed', current('earlier-run'), ['t1', 't2']],
      ['that names no tab', { ...current('earlier-run'), tabId: undefined }, ['t7']],
    ])('follows a running one %s under its own key, tells it, and it can be stopped', async (_, run, tabs) => {
      const { runner, polls, cancels, untabbed } = adopting(run, tabs);
      runner.adopt();
      await settle();
      expect(runner.busy('c1')).toBe(true);
      expect([...runner.runs.keys()]).toEqual([ADOPTED_TAB]);
      expect(runner.runs.get(ADOPTED_TAB)).toMatchObject({ requestId: 'earlier-run', status: 'running', ...where });
      expect(untabbed.mock.calls).toEqual([[expect.objectContaining({ requestId: 'earlier-run', status: 'running', ...where })]]);
      vi.advanceTimersByTime(POLL_INTERVAL_MS);
      expect(polls.map((poll) => poll.args)).toEqual(['earlier-run']);
      runner.stop(ADOPTED_TAB);
      expect(cancels).toEqual(['earlier-run']);
      polls[0].resolve(status('earlier-run', { status: 'cancelled', message: 'stopped' }));
      await settle();
      expect(runner.busy()).toBe(false);
      expect(untabbed).toHaveBeenCalledTimes(2);
      expect(untabbed.mock.calls[1][0]).toMatchObject({ requestId: 'earlier-run', status: 'cancelled', ...where });
    });

    // One that ended while no page was there is shown on its tab as it ended, without telling the
    // model (nothing this page loaded predates it) and without polling; the exit question's look
    // takes over only one that runs.
    // One whose tab is gone is told instead, never shown on another tab.
    const ended = current('ended-run', { status: 'finished', output: '400\n', exitCode: 0, processStarted: true });
    it.each<[string, CurrentShellRun | null, string[], 'adopt' | 'refresh', string | undefined, boolean]>([
      ['ended, at the page start, with its tab', ended, ['t1', 't7'], 'adopt', 't7', false],
      ['ended, at the page start, its tab closed', ended, ['t1'], 'adopt', undefined, true],
      ['ended, at the page start, naming no tab', { ...ended, tabId: undefined }, ['t7'], 'adopt', undefined, true],
      // The page that followed it read its end, and its tab was closed since.
      ['ended, its end read, its tab closed', { ...ended, endRead: true }, ['t1'], 'adopt', undefined, false],
      ['ended, its end read, with its tab', { ...ended, endRead: true }, ['t7'], 'adopt', 't7', false],
      ['ended, at the exit question, with its tab', ended, ['t7'], 'refresh', undefined, false],
      ['ended, at the exit question, its tab closed', ended, [], 'refresh', undefined, false],
      ['none at all', null, ['t7'], 'adopt', undefined, false],
    ])('%s', async (_, run, tabs, how, shownOn, told) => {
      const { runner, polls, finished, untabbed } = adopting(run, tabs);
      if (how === 'adopt') runner.adopt();
      else expect(await runner.refresh()).toBe(true);
      await settle();
      expect(runner.busy()).toBe(false);
      expect([...runner.runs.keys()]).toEqual(shownOn ? [shownOn] : []);
      if (shownOn) expect(runner.runs.get(shownOn)).toMatchObject({ status: 'finished', output: '400\n', exitCode: 0, ...where });
      expect(untabbed.mock.calls).toEqual(
        told ? [[expect.objectContaining({ requestId: 'ended-run', status: 'finished', ...where })]] : [],
      );
      vi.advanceTimersByTime(10 * POLL_INTERVAL_MS);
      expect(polls).toHaveLength(0);
      expect(finished).not.toHaveBeenCalled();
    });

    it('tells one refused before its process started as not sent, and one that ran as it is', async () => {
      const refused = adopting(current('refused-run', { status: 'error', message: 'WRITE_PROTECTED: Write protected.' }));
      refused.runner.adopt();
      await settle();
      expect(refused.runner.runs.get('t7')?.message).toBe('Shell script not sent: nothing reached MongoDB. Write protected.');
      const failed = adopting(
        current('failed-run', { status: 'error', message: 'mongosh exited with an error. Review the output.', processStarted: true }),
      );
      failed.runner.adopt();
      await settle();
      expect(failed.runner.runs.get('t7')?.message).toBe('mongosh exited with an error. Review the output.');
    });

    it('says so when the back end cannot be asked, and takes nothing over', async () => {
      const { runner, api } = adopting(null);
      api.current = () => Promise.reject(new CommandError('Shell state unavailable.'));
      expect(await runner.refresh()).toBe(false);
      expect(runner.runs.size).toBe(0);
    });
  });

  it('runs one script at a time, across tabs, and says where', async () => {
    const { runner, starts } = setup();
    runner.run('t1', request());
    runner.run('t1', request());
    runner.run('t2', request({ id: 'c2' }));
    expect(starts).toHaveLength(1);
    expect([runner.busy(), runner.busy('c1'), runner.busy('c2')]).toEqual([true, true, false]);
    starts[0].resolve(
      status(starts[0].args.requestId, { status: 'error', message: 'mongosh exited with an error. Review the output.', exitCode: 3 }),
    );
    await settle();
    expect(runner.busy()).toBe(false);
    runner.run('t2', request({ id: 'c2' }));
    expect(starts).toHaveLength(2);
    expect(starts[1].args.requestId).not.toBe(starts[0].args.requestId);
  });

  // Only a run whose shell process started may have changed data: a refusal before it changes
  // nothing but its own line, which says that nothing of it was sent, with the reason; a run that
  // ran, or a start whose fate is open, is never told so.
  const WRITE_PROTECTED =
    'WRITE_PROTECTED: Shells and external restores are blocked while any part of this connection is write protected.';
  const started = { processStarted: true } as const;
  it.each<
    [
      string,
      (run: { requestId: string; start: Pending<ShellRequest>; poll: () => Pending<string> }) => void | Promise<void>,
      string,
      number,
    ]
  >([
    [
      'start refused by the back end',
      ({ start }) => start.reject(new CommandError('Stop the active shell run first.')),
      'Shell script not sent: nothing reached MongoDB. Stop the active shell run first.',
      0,
    ],
    [
      'start refused for its database name',
      ({ start }) => start.reject(new CommandError('invalid MongoDB database name')),
      'Shell script not sent: nothing reached MongoDB. Invalid MongoDB database name.',
      0,
    ],
    [
      'start refused by the page before the bridge',
      ({ start }) => start.reject(new UnsentCallError('Command message exceeds the 32 MiB limit.')),
      'Shell script not sent: nothing reached MongoDB. Command message exceeds the 32 MiB limit.',
      0,
    ],
    [
      'start lost on the way (the run may have begun)',
      ({ start }) => start.reject(new Error('page unloaded')),
      'Error: page unloaded Commands already sent may have taken effect.',
      1,
    ],
    [
      'refused by write protection before its process',
      ({ requestId, start }) => start.resolve(status(requestId, { status: 'error', message: WRITE_PROTECTED })),
      'Shell script not sent: nothing reached MongoDB. Shells and external restores are blocked while any part of this connection is write protected.',
      0,
    ],
    [
      'failed to start its process, told by a poll',
      async ({ requestId, start, poll }) => {
        start.resolve(status(requestId));
        await settle();
        vi.advanceTimersByTime(POLL_INTERVAL_MS);
        poll().resolve(
          status(requestId, {
            status: 'error',
            message: 'Could not start mongosh. Install MongoDB Shell and check its executable path in Settings.',
          }),
        );
      },
      'Shell script not sent: nothing reached MongoDB. Could not start mongosh. Install MongoDB Shell and check its executable path in Settings.',
      0,
    ],
    [
      'cancelled before its process started',
      ({ requestId, start }) =>
        start.resolve(status(requestId, { status: 'error', message: 'Shell run cancelled or connection changed before starting.' })),
      'Shell script not sent: nothing reached MongoDB. Shell run cancelled or connection changed before starting.',
      0,
    ],
    [
      'ended after its process ran',
      ({ requestId, start }) =>
        start.resolve(
          status(requestId, { status: 'error', message: 'mongosh exited with an error. Review the output.', exitCode: 3, ...started }),
        ),
      'mongosh exited with an error. Review the output.',
      1,
    ],
  ])('%s: says so, and tells the model whether data may have changed', async (_, end, message, told) => {
    const { runner, starts, polls, finished } = setup();
    runner.run('t1', request());
    const { requestId } = starts[0].args;
    // Nothing is marked before the back end says a process runs.
    expect(finished).not.toHaveBeenCalled();
    await end({ requestId, start: starts[0], poll: () => polls[0] });
    await settle();
    expect(runner.runs.get('t1')).toMatchObject({ requestId, status: 'error', message });
    expect(finished.mock.calls).toEqual(Array.from({ length: told }, () => ['c1']));
  });

  it('tells the model once the process is seen running, and again at its end', async () => {
    const { runner, starts, polls, finished } = setup();
    runner.run('t1', request());
    const { requestId } = starts[0].args;
    starts[0].resolve(status(requestId));
    await settle();
    vi.advanceTimersByTime(POLL_INTERVAL_MS);
    polls[0].resolve(status(requestId));
    await settle();
    expect(finished).not.toHaveBeenCalled();
    vi.advanceTimersByTime(POLL_INTERVAL_MS);
    polls[1].resolve(status(requestId, started));
    await settle();
    expect(finished.mock.calls).toEqual([['c1']]);
    vi.advanceTimersByTime(POLL_INTERVAL_MS);
    polls[2].resolve(status(requestId, started));
    await settle();
    expect(finished.mock.calls).toEqual([['c1']]);
    vi.advanceTimersByTime(POLL_INTERVAL_MS);
    polls[3].resolve(status(requestId, { status: 'finished', output: '1\n', exitCode: 0, ...started }));
    await settle();
    expect(finished.mock.calls).toEqual([['c1'], ['c1']]);
  });

  it('cancels a refused start in case it ran', async () => {
    const { runner, starts, cancels } = setup();
    runner.run('t1', request());
    const { requestId } = starts[0].args;
    starts[0].reject(new CommandError('Stop the active shell run first.'));
    await settle();
    expect(cancels).toEqual([requestId]);
  });

  it('cancels a run whose start reply comes after its tab closed or started another run', async () => {
    const { runner, starts, cancels, finished } = setup();
    runner.run('t1', request());
    const first = starts[0].args.requestId;
    runner.close('t1');
    // Closing a running tab cancels its run and tells the model the connection may have changed.
    expect(cancels).toEqual([first]);
    expect(finished.mock.calls).toEqual([['c1']]);
    runner.run('t1', request());
    const second = starts[1].args.requestId;
    starts[0].resolve(status(first));
    await settle();
    expect(cancels).toEqual([first, first]);
    expect(runner.runs.get('t1')).toMatchObject({ requestId: second, message: 'Starting mongosh…' });
    starts[1].resolve(status(second));
    await settle();
    expect(runner.runs.get('t1')!.requestId).toBe(second);
    expect(runner.timers.size).toBe(1);
  });

  it('keeps polling a run whose status cannot be read, asking it to stop', async () => {
    const { runner, starts, polls, cancels } = setup();
    runner.run('t1', request());
    const { requestId } = starts[0].args;
    starts[0].resolve(status(requestId));
    await settle();
    vi.advanceTimersByTime(POLL_INTERVAL_MS);
    polls[0].reject(new CommandError('Shell state unavailable.'));
    await settle();
    expect(cancels).toEqual([requestId]);
    expect(runner.runs.get('t1')).toMatchObject({
      status: 'running',
      message: 'Shell status unavailable. Stop requested; retrying status. Commands may still be running.',
    });
    vi.advanceTimersByTime(POLL_INTERVAL_MS);
    expect(polls).toHaveLength(2);
    polls[1].resolve(status(requestId, { status: 'cancelled', message: 'Shell process stopped.' }));
    await settle();
    expect(runner.runs.get('t1')).toMatchObject({ status: 'cancelled', message: 'Shell process stopped.' });
  });

  it('stops a running run, says so, and says when the stop was refused', async () => {
    const { runner, starts, polls, cancels, notify, refuseCancels } = setup();
    runner.stop('t1');
    expect(cancels).toEqual([]);
    runner.run('t1', request());
    const { requestId } = starts[0].args;
    starts[0].resolve(status(requestId));
    await settle();
    refuseCancels(true);
    const before = notify.mock.calls.length;
    runner.stop('t1');
    expect(runner.runs.get('t1')!.message).toBe('Stopping shell process…');
    expect(notify.mock.calls.length).toBe(before + 1);
    await settle();
    expect(runner.runs.get('t1')!.message).toBe('Could not stop the shell process. Try Stop again.');
    refuseCancels(false);
    runner.stop('t1');
    await settle();
    expect(cancels).toEqual([requestId, requestId]);
    expect(runner.runs.get('t1')!.message).toBe('Stopping shell process…');
    vi.advanceTimersByTime(POLL_INTERVAL_MS);
    polls[0].resolve(
      status(requestId, {
        status: 'cancelled',
        message: 'Shell process stopped. Commands already sent to MongoDB may still have taken effect.',
      }),
    );
    await settle();
    expect(runner.runs.get('t1')!.status).toBe('cancelled');
    // A finished run is not stopped again.
    runner.stop('t1');
    expect(cancels).toHaveLength(2);
  });

  it('stops the runs of a connection that changed, and closes everything when disposed', async () => {
    const { runner, starts, polls, cancels, finished } = setup();
    runner.run('t1', request());
    const { requestId } = starts[0].args;
    starts[0].resolve(status(requestId));
    await settle();
    runner.disconnect('c2');
    expect(cancels).toEqual([]);
    runner.disconnect('c1');
    expect(cancels).toEqual([requestId]);
    expect(runner.runs.get('t1')!.message).toBe('Stopping shell process…');

    runner.dispose();
    expect(runner.runs.size).toBe(0);
    expect(runner.timers.size).toBe(0);
    expect(finished.mock.calls).toEqual([['c1']]);
    vi.advanceTimersByTime(10 * POLL_INTERVAL_MS);
    expect(polls).toHaveLength(0);
  });

  it('closes a finished tab without cancelling anything', async () => {
    const { runner, starts, cancels, finished } = setup();
    runner.run('t1', request());
    starts[0].resolve(status(starts[0].args.requestId, { status: 'finished', exitCode: 0, processStarted: true }));
    await settle();
    runner.close('t1');
    expect(runner.runs.size).toBe(0);
    expect(cancels).toEqual([]);
    expect(finished.mock.calls).toEqual([['c1']]);
  });
});

const doc = (n: number): BsonValue => ({ type: 'object', fields: [{ name: 'n', value: { type: 'int32', value: n } }] });
const text = (value: string): ShellSegment => ({ kind: 'text', text: value });
const docs = (numbers: number[], single = false, more = false): ShellSegment => ({
  kind: 'documents',
  documents: numbers.map(doc),
  single,
  more,
});

describe('display blocks of a run', () => {
  it.each<[string, ShellSegment[], unknown[]]>([
    ['only text, trailing white space cut', [text('a\n'), text('b  \n\n')], [{ kind: 'text', text: 'a\nb' }]],
    ['only white space', [text(' \n'), text('\t')], []],
    [
      'two results with white space between them, no more left behind: one block',
      [docs([1], true), text('\n  \n'), docs([2, 3])],
      [{ kind: 'documents', documents: [doc(1), doc(2), doc(3)], single: false, more: false }],
    ],
    [
      'the merged block takes the later result’s more',
      [docs([1]), docs([2], false, true)],
      [{ kind: 'documents', documents: [doc(1), doc(2)], single: false, more: true }],
    ],
    [
      'a result with more left behind stands alone',
      [docs([1], false, true), text('\n'), docs([2])],
      [
        { kind: 'documents', documents: [doc(1)], single: false, more: true },
        { kind: 'documents', documents: [doc(2)], single: false, more: false },
      ],
    ],
    [
      'text between results separates them',
      [text('first\n'), docs([1], true), text('printed\n'), docs([2], true), text('tail \n')],
      [
        { kind: 'text', text: 'first' },
        { kind: 'documents', documents: [doc(1)], single: true, more: false },
        { kind: 'text', text: 'printed' },
        { kind: 'documents', documents: [doc(2)], single: true, more: false },
        { kind: 'text', text: 'tail' },
      ],
    ],
    [
      'values that are not documents are left out',
      [{ kind: 'documents', documents: [doc(1), { type: 'int32', value: 5 }], single: false, more: false }],
      [{ kind: 'documents', documents: [doc(1)], single: false, more: false }],
    ],
  ])('%s', (_, segments, blocks) => expect(mergeShellSegments(segments)).toEqual(blocks));

  it('leaves the segments it merges as they were', () => {
    const segments = [docs([1]), docs([2])];
    const copy = JSON.parse(JSON.stringify(segments));
    mergeShellSegments(segments);
    expect(segments).toEqual(copy);
  });
});
