// The front end's view of the back end's background jobs: document transfers,
// backups and restores, and collection copies. Dialogs hand a request to one
// of the starts; the manager sends it, then asks the three status commands
// together every 500 ms while any job it knows is active, matches the answers
// to its entries by job id, takes in jobs the back end reports that it did not
// start (after a reload of the page), and tells the model when a job that
// changed data has ended.
//
// Everything runs on the page's one thread. One poll at a time; while a start
// command awaits its answer no unknown job is taken in, so a job that was just
// started is never listed twice.
import type { CommandClient } from '../bridge';
import type {
  BackupRequest,
  BackupStatus,
  CopyRequest,
  CopyStatus,
  TransferFormat,
  TransferRequest,
  TransferStatus,
} from '../commandTypes';
import { failureText } from '../protection/rules';
import { activeLegacyUuidRepresentation, rewriteLegacyUuidCalls } from '../values/legacyUuid';
import { randomUuid } from '../values/typedValues';
import type { ChangeScope } from '../workspace/workspaceChanges';

export const POLL_INTERVAL_MS = 500;
export const POLL_ERROR_TEXT = 'Could not refresh job status. Keep the app open; checking again. Stop remains available.';
export const NOT_REPORTED_TEXT = 'The job is no longer reported. Inspect the destination before starting it again.';

// -------------------------------------------------------- command wrappers

export interface JobApi<Request, Status> {
  start(request: Request): Promise<Status>;
  status(): Promise<Status[]>;
  cancel(jobId: string): Promise<unknown>;
  forget(jobId: string): Promise<unknown>;
}

export interface TransferApi extends JobApi<TransferRequest, TransferStatus> {
  /** The native file chooser: a path, or null when the user closed it. */
  choose(importing: boolean, format: TransferFormat): Promise<string | null>;
}
export type BackupApi = JobApi<BackupRequest, BackupStatus>;
export type CopyApi = JobApi<CopyRequest, CopyStatus>;

/**
 * The request as it is sent: query texts with legacy UUID calls rewritten,
 * the user's legacy UUID order, and of a pipeline only its text and stage count.
 */
export function transferWireRequest(request: TransferRequest): TransferRequest {
  const sent: TransferRequest = {
    ...request,
    filter: rewriteLegacyUuidCalls(request.filter),
    sort: rewriteLegacyUuidCalls(request.sort),
    projection: rewriteLegacyUuidCalls(request.projection),
    legacyUuidRepresentation: activeLegacyUuidRepresentation(),
  };
  if (request.aggregation)
    sent.aggregation = {
      pipeline: rewriteLegacyUuidCalls(request.aggregation.pipeline),
      through: request.aggregation.through ?? null,
    };
  return sent;
}

export function transferApi(client: CommandClient): TransferApi {
  return {
    start: (request) => client.call('start_document_transfer', { request: transferWireRequest(request) }),
    status: () => client.call('document_transfer_status'),
    cancel: (jobId) => client.call('cancel_document_transfer', { jobId }),
    forget: (jobId) => client.call('forget_document_transfer', { jobId }),
    choose: (importing, format) => client.call('choose_transfer_file', { importing, format }),
  };
}

export function backupApi(client: CommandClient): BackupApi {
  return {
    start: (request) => client.call('start_backup', { request }),
    status: () => client.call('backup_status'),
    cancel: (jobId) => client.call('cancel_backup', { jobId }),
    forget: (jobId) => client.call('forget_backup', { jobId }),
  };
}

export function copyApi(client: CommandClient): CopyApi {
  return {
    start: (request) => client.call('start_collection_copy', { request }),
    status: () => client.call('collection_copy_status'),
    cancel: (jobId) => client.call('cancel_collection_copy', { jobId }),
    forget: (jobId) => client.call('forget_collection_copy', { jobId }),
  };
}

// ------------------------------------------------------------------ entries

export type JobKind = 'transfer' | 'backup' | 'copy';

interface KindTypes {
  transfer: { request: TransferRequest; status: TransferStatus };
  backup: { request: BackupRequest; status: BackupStatus };
  copy: { request: CopyRequest; status: CopyStatus };
}

export interface JobEntryOf<K extends JobKind> {
  kind: K;
  /** The entry's identity: a transfer's job id, a local id for a backup or copy started here, else the back end's job id. */
  key: string;
  /** Epoch milliseconds. */
  started: number;
  /** Absent for a job taken in from the back end's list. */
  request?: KindTypes[K]['request'];
  /** The connection's generation when a transfer or backup was started here. */
  generation?: number;
  status?: KindTypes[K]['status'];
  error: string;
  cancelling: boolean;
  done: boolean;
  /** The poll round current when the start command failed. */
  unconfirmed?: number;
  /** The last list left it out: the next one that does so too ends it; a list that holds it again follows it on. */
  unreported?: boolean;
}

export type JobEntry = { [K in JobKind]: JobEntryOf<K> }[JobKind];

export type ShownState = 'starting' | 'running' | 'completed' | 'failed' | 'cancelled';

const isActiveWord = (word: string) => word === 'starting' || word === 'running';

/** What the entry shows: the live status word, then how it ended. */
export function shownState(entry: JobEntry): ShownState {
  const word = entry.status?.status;
  if (!entry.done) return word === 'running' ? 'running' : 'starting';
  return word === 'completed' || word === 'cancelled' ? word : 'failed';
}

/** The connections an entry involves. */
export function entryConnections(entry: JobEntry): string[] {
  switch (entry.kind) {
    case 'transfer':
      return [entry.status?.connectionId ?? entry.request?.id ?? ''];
    case 'backup':
      return [entry.status?.connectionId ?? entry.request?.id ?? ''];
    case 'copy':
      return [entry.status?.sourceId ?? entry.request?.sourceId ?? '', entry.status?.targetId ?? entry.request?.targetId ?? ''];
  }
}

/** "import" or "export" for transfers and backups. */
export function entryDirection(entry: JobEntry): 'import' | 'export' | undefined {
  if (entry.kind === 'copy') return undefined;
  return entry.status?.direction ?? entry.request?.direction;
}

/** The namespace a restore writes: its database, and its collection when it restores one. */
export function restoreTarget(request: BackupRequest): string {
  const database = request.destinationDatabase ?? request.database;
  return request.destinationCollection ? `${database}.${request.destinationCollection}` : database;
}

// ------------------------------------------------------------------ manager

/** The commands of the three kinds of job. */
export interface JobApis {
  transferApi: TransferApi;
  backupApi: BackupApi;
  copyApi: CopyApi;
}

/** The commands of the three kinds of job, through the client. */
export const jobApis = (client: CommandClient): JobApis => ({
  transferApi: transferApi(client),
  backupApi: backupApi(client),
  copyApi: copyApi(client),
});

/** What the manager needs of the model. */
export interface JobHost {
  session(id: string): { generation: number };
  refreshAfterRestore(id: string, database: string, collection: string | undefined, ended: boolean): void;
  copyFinished(id: string, database: string, collection: string, message: string, label?: string): void;
  changed(persist: boolean, scope?: ChangeScope): void;
}

type AnyStatus = TransferStatus | BackupStatus | CopyStatus;

export class JobManager {
  list: JobEntry[] = [];
  pollError = '';
  onFinished?: (entry: JobEntry) => void;
  timer?: ReturnType<typeof setTimeout>;
  starting = 0;
  round = 0;
  polling = false;
  disposed = false;
  /** The poll under way, resolving to whether its three lists arrived. */
  private underWay?: Promise<boolean>;
  private readonly host: JobHost;
  readonly apis: JobApis;

  constructor(host: JobHost, apis: JobApis) {
    this.host = host;
    this.apis = apis;
  }

  private notify(): void {
    if (!this.disposed) this.host.changed(false, { concerns: ['work'] });
  }

  private api(kind: JobKind): JobApi<never, AnyStatus> {
    const apis = this.apis;
    return (kind === 'transfer' ? apis.transferApi : kind === 'backup' ? apis.backupApi : apis.copyApi) as JobApi<never, AnyStatus>;
  }

  active(): JobEntry[] {
    return this.list.filter((entry) => !entry.done);
  }

  /** Whether an active job (of the kind, when given) involves the connection. */
  touches(id: string, kind?: JobKind): boolean {
    return this.active().some((entry) => (kind === undefined || entry.kind === kind) && entryConnections(entry).includes(id));
  }

  /** Whether an import (a transfer into it, or a restore) is running on the connection. */
  restoring(id: string): boolean {
    return this.active().some(
      (entry) => entry.kind !== 'copy' && entryDirection(entry) === 'import' && entryConnections(entry).includes(id),
    );
  }

  /** A restore into `namespace` ("database" or "database.collection") starts or ends. */
  private restoreTouched(id: string, namespace: string, ended: boolean): void {
    const dot = namespace.indexOf('.');
    if (dot < 0) this.host.refreshAfterRestore(id, namespace, undefined, ended);
    else this.host.refreshAfterRestore(id, namespace.slice(0, dot), namespace.slice(dot + 1), ended);
  }

  // ---------------------------------------------------------------- starts

  startTransfer(request: TransferRequest): void {
    const entry = this.fresh('transfer', request.jobId, request, this.host.session(request.id).generation);
    void this.launch(entry, () => this.apis.transferApi.start(request));
  }

  startBackup(request: BackupRequest): void {
    const entry = this.fresh('backup', randomUuid(), request, this.host.session(request.id).generation);
    if (request.direction === 'import') this.restoreTouched(request.id, restoreTarget(request), false);
    void this.launch(entry, () => this.apis.backupApi.start(request));
  }

  startCopy(request: CopyRequest): void {
    const entry = this.fresh('copy', randomUuid(), request, undefined);
    void this.launch(entry, () => this.apis.copyApi.start(request));
  }

  /** A new entry for a job started here, not yet answered. */
  private fresh<K extends JobKind>(
    kind: K,
    key: string,
    request: JobEntryOf<K>['request'],
    generation: number | undefined,
  ): JobEntryOf<K> {
    const entry: JobEntryOf<K> = { kind, key, started: Date.now(), request, error: '', cancelling: false, done: false };
    if (generation !== undefined) entry.generation = generation;
    return entry;
  }

  private async launch(entry: JobEntry, start: () => Promise<AnyStatus>): Promise<void> {
    this.list.push(entry);
    this.notify();
    this.starting++;
    try {
      const status = await start();
      if (!this.disposed) this.accept(entry, status);
    } catch (failure) {
      entry.error = failureText(failure);
      entry.unconfirmed = this.round;
    }
    this.starting--;
    if (this.disposed) return;
    if (entry.unconfirmed !== undefined) void this.poll();
    else this.schedule();
  }

  // --------------------------------------------------------------- polling

  private schedule(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    if (this.disposed || !this.list.some((entry) => !entry.done)) return;
    this.timer = setTimeout(() => void this.poll(), POLL_INTERVAL_MS);
  }

  async poll(): Promise<void> {
    if (this.polling || this.disposed) return;
    await this.pollRound();
  }

  /**
   * Asks the back end now which jobs it runs, by a poll that begins after this
   * call (one under way waits for it first): the page's list can be behind
   * the back end's, and a question that must not cut work short reads the
   * answer. False when the lists could not be had.
   */
  async refresh(): Promise<boolean> {
    while (this.underWay) await this.underWay;
    if (this.disposed) return false;
    return this.pollRound();
  }

  private pollRound(): Promise<boolean> {
    const pending = this.runPoll();
    this.underWay = pending;
    void pending.then(() => {
      if (this.underWay === pending) this.underWay = undefined;
    });
    return pending;
  }

  private async runPoll(): Promise<boolean> {
    let listed = false;
    this.polling = true;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    const round = ++this.round;
    try {
      const [backups, copies, transfers] = await Promise.all([
        this.apis.backupApi.status(),
        this.apis.copyApi.status(),
        this.apis.transferApi.status(),
      ]);
      if (!this.disposed) {
        this.pollError = '';
        this.reconcile('backup', backups, round);
        this.reconcile('copy', copies, round);
        this.reconcile('transfer', transfers, round);
        listed = true;
      }
    } catch {
      if (!this.disposed && this.list.some((entry) => !entry.done)) this.pollError = POLL_ERROR_TEXT;
    }
    this.polling = false;
    if (this.disposed) return listed;
    this.notify();
    this.schedule();
    return listed;
  }

  private matches(entry: JobEntry, status: AnyStatus): boolean {
    if (!entry.request) return false;
    switch (entry.kind) {
      case 'transfer':
        return entry.request.jobId === status.jobId;
      case 'backup': {
        const backup = status as BackupStatus;
        return (
          backup.connectionId === entry.request.id &&
          backup.direction === entry.request.direction &&
          backup.path === entry.request.path
        );
      }
      case 'copy': {
        const copy = status as CopyStatus;
        const request = entry.request;
        return (
          copy.sourceId === request.sourceId &&
          copy.targetId === request.targetId &&
          copy.sourceNamespace === `${request.sourceDatabase}.${request.sourceCollection}` &&
          copy.targetNamespace === `${request.targetDatabase}.${request.targetCollection}`
        );
      }
    }
  }

  private reconcile(kind: JobKind, statuses: readonly AnyStatus[], round: number): void {
    const ofKind = () => this.list.filter((entry) => entry.kind === kind);
    for (const status of statuses) {
      const known = ofKind().find((entry) => entry.status?.jobId === status.jobId);
      if (known?.unreported && known.done) {
        // Lists left it out until it was given up; the back end still holds
        // it, so it is followed again and ends by what the back end says.
        known.done = false;
        known.error = '';
      }
      if (known) {
        delete known.unreported;
        if (!known.done) this.accept(known, status);
        continue;
      }
      const unconfirmed = ofKind().find((entry) => entry.unconfirmed !== undefined && !entry.done && this.matches(entry, status));
      if (unconfirmed) {
        delete unconfirmed.unconfirmed;
        unconfirmed.error = '';
        this.accept(unconfirmed, status);
        continue;
      }
      if (this.starting > 0) continue;
      const adopted = {
        kind,
        key: status.jobId,
        started: Date.now() - status.elapsedSeconds * 1000,
        status,
        error: '',
        cancelling: false,
        done: false,
      } as JobEntry;
      this.list.push(adopted);
      // A job that had already ended before it was seen runs no hooks.
      if (!isActiveWord(status.status)) adopted.done = true;
    }
    const listed = new Set(statuses.map((status) => status.jobId));
    for (const entry of ofKind()) {
      if (entry.done) continue;
      if (entry.unconfirmed !== undefined) {
        if (entry.unconfirmed < round) {
          delete entry.unconfirmed;
          this.finish(entry);
        }
      } else if (entry.status && !listed.has(entry.status.jobId)) {
        // One list can leave out a job the back end still runs: ending it
        // then would tell its end, and refresh what a restore is still
        // writing, before it happened. Only a second list in a row settles it.
        if (!entry.unreported) {
          entry.unreported = true;
          continue;
        }
        entry.error = NOT_REPORTED_TEXT;
        this.finish(entry);
      }
    }
  }

  private accept(entry: JobEntry, status: AnyStatus): void {
    (entry as { status?: AnyStatus }).status = status;
    if (!isActiveWord(status.status)) this.finish(entry);
    this.notify();
  }

  private finish(entry: JobEntry): void {
    if (entry.done) return;
    entry.done = true;
    entry.cancelling = false;
    const current = (id: string) => entry.generation === undefined || entry.generation === this.host.session(id).generation;
    if (entry.kind === 'backup' && entryDirection(entry) === 'import') {
      const id = entryConnections(entry)[0];
      const target = entry.status?.destinationNamespace ?? (entry.request ? restoreTarget(entry.request) : null);
      if (current(id) && target) this.restoreTouched(id, target, true);
    } else if (entry.kind === 'transfer' && entry.status?.targetChanged) {
      const status = entry.status;
      if (current(status.connectionId))
        this.host.copyFinished(status.connectionId, status.database, status.collection, status.message, 'Document import');
    } else if (entry.kind === 'copy' && entry.status?.targetChanged) {
      const status = entry.status;
      const dot = status.targetNamespace.indexOf('.');
      const database = dot < 0 ? status.targetNamespace : status.targetNamespace.slice(0, dot);
      const collection = dot < 0 ? '' : status.targetNamespace.slice(dot + 1);
      this.host.copyFinished(status.targetId, database, collection, status.message);
    }
    this.onFinished?.(entry);
    this.notify();
  }

  // ------------------------------------------------------- user's actions

  /** Asks the back end to stop the job; it stays active until a poll reports its end. */
  async cancel(key: string): Promise<void> {
    const entry = this.list.find((candidate) => candidate.key === key);
    if (!entry?.status || entry.done) return;
    entry.cancelling = true;
    this.notify();
    try {
      await this.api(entry.kind).cancel(entry.status.jobId);
    } catch (failure) {
      if (this.disposed) return;
      entry.error = failureText(failure);
      entry.cancelling = false;
      this.notify();
    }
  }

  /** Removes finished entries; the back end forgets them too, quietly. */
  dismiss(...keys: string[]): void {
    const leaving = this.list.filter((entry) => entry.done && keys.includes(entry.key));
    if (leaving.length === 0) return;
    this.list = this.list.filter((entry) => !leaving.includes(entry));
    for (const entry of leaving)
      if (entry.status)
        this.api(entry.kind)
          .forget(entry.status.jobId)
          .catch(() => {});
    this.notify();
  }

  dispose(): void {
    this.disposed = true;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }
}

const registeredManagers = new WeakMap<object, JobManager>();

/** Records the manager the background jobs registered with a workspace. */
export function attachJobManager(workspace: object, manager: JobManager): void {
  registeredManagers.set(workspace, manager);
}

/** The manager the background jobs registered with the workspace. */
export function jobManager(workspace: object): JobManager {
  const manager = registeredManagers.get(workspace);
  if (!manager) throw new Error('No background jobs are registered with this workspace.');
  return manager;
}
