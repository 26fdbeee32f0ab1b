// The page's side of the MongoDB Shell: at most one run at a time across every
// shell tab. A run is started with `start_shell`, polled with `shell_status`
// every 250 ms until it ends, and stopped with `cancel_shell`. Each tab holds
// the record of its latest run; a reply whose request id the tab no longer
// carries (the tab was closed or ran again) changes nothing, and a start reply
// that comes too late is followed by a cancel, so no run is left unowned.
// Only a run whose shell process started may have changed data: one refused
// before it changes nothing on the page but its own line, which says that
// nothing of it was sent. A run belongs to the back end: a page loaded again
// (its web process died) adopts the run the page before it started, on the
// tab that started it (the run names it) and on no other, and follows it to
// its end; a run whose tab is gone is told in a notice.
import { CommandError, type CommandClient } from '../bridge';
import { notSentText, unsentChange } from '../changeOutcome';
import type { CurrentShellRun, ShellRequest, ShellSegment, ShellStatus } from '../commandTypes';
import { failureText, withoutProtectionMarker } from '../protection/rules';
import type { BsonValue } from '../values/bsonValue';
import { randomUuid } from '../values/typedValues';

export const POLL_INTERVAL_MS = 250;
export const STARTING_TEXT = 'Starting mongosh…';
export const STOPPING_TEXT = 'Stopping shell process…';
export const STOP_FAILED_TEXT = 'Could not stop the shell process. Try Stop again.';
export const START_FAILED_SUFFIX = ' Commands already sent may have taken effect.';
export const STATUS_UNAVAILABLE_TEXT = 'Shell status unavailable. Stop requested; retrying status. Commands may still be running.';
/** What a run is called when it was refused before its shell process started. */
export const NOT_SENT_SUBJECT = 'Shell script';

/** The line of a run refused before its shell process started, with its reason: nothing of it reached MongoDB. */
export const notStartedText = (reason: string) => notSentText(NOT_SENT_SUBJECT, unsentChange(withoutProtectionMarker(reason)));

/** A status as the back end gives it, told as the page tells it: an error before the process started sent nothing. */
function told<S extends ShellStatus>(status: S): S {
  if (status.status !== 'error' || status.processStarted === true) return status;
  return { ...status, message: notStartedText(status.message) };
}

export interface ShellApi {
  start(request: ShellRequest): Promise<ShellStatus>;
  status(requestId: string): Promise<ShellStatus>;
  cancel(requestId: string): Promise<unknown>;
  /** The latest run, whichever page started it, with where it works (none: no run yet). */
  current?(): Promise<CurrentShellRun | null>;
}

export function shellApi(client: CommandClient): ShellApi {
  return {
    start: (request) => client.call('start_shell', { request }),
    status: (requestId) => client.call('shell_status', { requestId }) as Promise<ShellStatus>,
    cancel: (requestId) => client.call('cancel_shell', { requestId }),
    current: () => client.call('shell_status', {}) as Promise<CurrentShellRun | null>,
  };
}

/** What a tab asks to run; the runner adds the request id and the tab. */
export type ShellRunRequest = Omit<ShellRequest, 'requestId' | 'tabId'>;

/** A tab's latest run: its last status, with the run's own request id, connection, database, member and script. */
export interface ShellRunRecord extends ShellStatus {
  connectionId: string;
  database: string;
  member: string | null;
  /** The script that ran: the tab's text may since have become another. */
  script: string;
}

/**
 * The runner. Its members are plain properties, not class methods, so that a
 * copy made with a spread (`{ ...runner, busy }`, as tests do) keeps them all.
 */
export interface ShellRunner {
  /** By shell-tab id. */
  readonly runs: Map<string, ShellRunRecord>;
  /** The pending poll of each tab. */
  readonly timers: Map<string, ReturnType<typeof setTimeout>>;
  /** A run is active: on the connection `id`, or anywhere. */
  busy(id?: string): boolean;
  run(tabId: string, request: ShellRunRequest): void;
  stop(tabId: string): void;
  /** The tab goes away: its run is cancelled and forgotten. */
  close(tabId: string): void;
  /** The connection changed or went away: its runs are stopped. */
  disconnect(id: string): void;
  /**
   * Takes over the run an earlier page started (the page was loaded again): on the shell tab that
   * started it, running or ended, where it is followed to its end. One whose tab is gone is told to
   * `onUntabbed` (an ended one unless a page read its end already), and again at its end; while it
   * runs it is followed under ADOPTED_TAB. Either way it counts as busy while it runs and can be
   * stopped.
   */
  adopt(): void;
  /** Hears of a run an earlier page started whose tab is gone: when it is taken over, and when it ends. */
  onUntabbed?: (run: ShellRunRecord) => void;
  /** Asks the back end now whether a run goes on that this page does not follow, and takes it over; false when it did not answer. */
  refresh(): Promise<boolean>;
  dispose(): void;
}

const ignore = () => {};

/** The runner's key of a run that an earlier page started. */
export const ADOPTED_TAB = 'adopted-run';

/**
 * `notify` redraws what shows the run of a tab; `finished` hears that a run on a connection may have
 * changed data (the model marks that connection's loaded results stale): once its shell process is
 * known to run, and again when such a run ends. `tabFor` names the shell tab that started a run this
 * page did not start, if that tab is still open.
 */
export function createShellRunner(
  api: ShellApi,
  notify: (tabId: string) => void,
  finished: (connectionId: string) => void,
  tabFor: (run: CurrentShellRun) => string | undefined = () => undefined,
): ShellRunner {
  const runs = new Map<string, ShellRunRecord>();
  const timers = new Map<string, ReturnType<typeof setTimeout>>();
  // eslint-disable-next-line prefer-const -- assigned once the runner's members exist, read by the closures below
  let self: ShellRunner;

  const dropTimer = (tabId: string) => {
    const timer = timers.get(tabId);
    if (timer !== undefined) clearTimeout(timer);
    timers.delete(tabId);
  };
  const cancelQuietly = (requestId: string) => {
    api.cancel(requestId).catch(ignore);
  };
  const busy = (id?: string) => {
    for (const record of runs.values())
      if (record.status === 'running' && (id === undefined || record.connectionId === id)) return true;
    return false;
  };

  /** Follows the run `own.requestId` of tab `tabId` until it ends; `ended` hears its final record. */
  const follow = (
    tabId: string,
    own: Omit<ShellRunRecord, keyof ShellStatus> & { requestId: string },
    ended: (run: ShellRunRecord) => void = ignore,
  ) => {
    const { requestId } = own;
    const carries = () => runs.get(tabId)?.requestId === requestId;
    let toldStarted = false;
    const apply = (status: ShellStatus) => {
      if (!carries()) return;
      const record = { ...status, ...own };
      runs.set(tabId, record);
      notify(tabId);
      dropTimer(tabId);
      const running = status.status === 'running';
      if (running) timers.set(tabId, setTimeout(poll, POLL_INTERVAL_MS));
      else ended(record);
      // Told when the process is first seen running, so that nothing loaded meanwhile passes for
      // current, and once more at its end.
      if (status.processStarted === true && (!running || !toldStarted)) {
        toldStarted = true;
        finished(own.connectionId);
      }
    };
    const poll = () => {
      timers.delete(tabId);
      api.status(requestId).then(
        (status) => apply(told(status)),
        () => {
          if (!carries()) return;
          cancelQuietly(requestId);
          apply({ ...runs.get(tabId)!, message: STATUS_UNAVAILABLE_TEXT });
        },
      );
    };
    return { carries, apply };
  };

  const run = (tabId: string, request: ShellRunRequest) => {
    if (busy()) return;
    const requestId = randomUuid();
    const { id: connectionId, database, member, script } = request;
    const own = { requestId, connectionId, database, member, script };
    const { carries, apply } = follow(tabId, own);

    dropTimer(tabId);
    runs.set(tabId, { status: 'running', output: '', message: STARTING_TEXT, exitCode: null, ...own });
    notify(tabId);
    api.start({ requestId, tabId, ...request }).then(
      (status) => {
        if (carries()) apply(told(status));
        else cancelQuietly(requestId);
      },
      (error) => {
        cancelQuietly(requestId);
        // The back end's refusal (or the page's, before the bridge): no run was recorded, nothing
        // was sent. Any other failure leaves open whether the run began.
        const refused = error instanceof CommandError;
        apply({
          requestId,
          status: 'error',
          output: '',
          message: refused ? notStartedText(failureText(error)) : failureText(error) + START_FAILED_SUFFIX,
          exitCode: null,
        });
        if (!refused && carries()) finished(own.connectionId);
      },
    );
  };

  /**
   * Takes over the back end's latest run unless this page follows it already: a running one, and
   * with `ended` also one that ended meanwhile, which is shown on its tab as it ended (as a job
   * adopted after its end, without telling the model: nothing loaded by this page predates it).
   * Only the tab that started the run shows it; without that tab the run is told, never shown.
   */
  const takeOver = async (ended: boolean) => {
    let current: CurrentShellRun | null | undefined;
    try {
      current = await api.current?.();
    } catch {
      return false;
    }
    if (!current || [...runs.values()].some((record) => record.requestId === current.requestId)) return true;
    const running = current.status === 'running';
    if ((running && busy()) || (!running && !ended)) return true;
    const tabId = tabFor(current);
    const { requestId, connectionId, database, member, script } = current;
    const own = { requestId, connectionId, database, member, script };
    const status = told(current);
    const record = { ...status, ...own };
    const untabbed = (run: ShellRunRecord) => self.onUntabbed?.(run);
    if (tabId === undefined && current.endRead !== true) untabbed(record);
    if (!running) {
      if (tabId === undefined) return true;
      dropTimer(tabId);
      runs.set(tabId, record);
      notify(tabId);
      return true;
    }
    const home = tabId ?? ADOPTED_TAB;
    dropTimer(home);
    runs.set(home, record);
    follow(home, own, tabId === undefined ? untabbed : ignore).apply(status);
    return true;
  };
  const refresh = () => takeOver(false);
  const adopt = () => void takeOver(true);

  const stop = (tabId: string) => {
    const record = runs.get(tabId);
    if (record?.status !== 'running') return;
    const { requestId } = record;
    runs.set(tabId, { ...record, message: STOPPING_TEXT });
    notify(tabId);
    api.cancel(requestId).catch(() => {
      const current = runs.get(tabId);
      if (current?.requestId !== requestId || current.status !== 'running') return;
      runs.set(tabId, { ...current, message: STOP_FAILED_TEXT });
      notify(tabId);
    });
  };

  const close = (tabId: string) => {
    dropTimer(tabId);
    const record = runs.get(tabId);
    if (!record) return;
    runs.delete(tabId);
    if (record.status !== 'running') return;
    cancelQuietly(record.requestId);
    finished(record.connectionId);
  };

  self = {
    runs,
    timers,
    busy,
    run,
    stop,
    close,
    adopt,
    refresh,
    disconnect(id) {
      for (const [tabId, record] of [...runs]) if (record.status === 'running' && record.connectionId === id) stop(tabId);
    },
    dispose() {
      for (const tabId of [...runs.keys()]) close(tabId);
      for (const tabId of [...timers.keys()]) dropTimer(tabId);
    },
  };
  return self;
}

// ---------------------------------------------------------------- output

export type ShellBlock =
  { kind: 'text'; text: string } | { kind: 'documents'; documents: BsonValue[]; single: boolean; more: boolean };

const blank = (text: string) => text.trim() === '';

/**
 * The output's segments as display blocks: texts joined, and documents of
 * commands that follow each other with nothing but white space between them
 * (and no further batch left behind) shown as one block.
 */
export function mergeShellSegments(segments: readonly ShellSegment[]): ShellBlock[] {
  const blocks: ShellBlock[] = [];
  let pending = '';
  const flush = () => {
    const text = pending.trimEnd();
    if (!blank(text)) blocks.push({ kind: 'text', text });
    pending = '';
  };
  for (const segment of segments) {
    if (segment.kind === 'text') {
      pending += segment.text;
      continue;
    }
    const documents = segment.documents.filter((document) => document.type === 'object');
    const previous = blocks[blocks.length - 1];
    if (previous?.kind === 'documents' && blank(pending) && !previous.more) {
      // Added in place: a copy for each of a script's thousands of one-document results grows with their square.
      for (const document of documents) previous.documents.push(document);
      previous.single = false;
      previous.more = segment.more;
    } else {
      flush();
      blocks.push({ kind: 'documents', documents, single: segment.single, more: segment.more });
    }
    pending = '';
  }
  flush();
  return blocks;
}

const registeredRunners = new WeakMap<object, ShellRunner>();

/** Records the runner the shell registered with a workspace. */
export function attachShellRunner(workspace: object, runner: ShellRunner): void {
  registeredRunners.set(workspace, runner);
}

/** The runner the shell registered with the workspace. */
export function shellRunner(workspace: object): ShellRunner {
  const runner = registeredRunners.get(workspace);
  if (!runner) throw new Error('No shell is registered with this workspace.');
  return runner;
}
