// The live state of every connection as the page sees it: connected or
// connecting, the text of a failed automatic connect, and a generation that
// moves whenever the connection's target or state changes; beside it what
// belongs to one generation only (the server's details and the view names the
// explorer listed) and the replica-set status dialog's request. Never stored.
//
// Whatever is started against a connection records its generation and drops
// its own result when the generation has moved on. The store reaches the
// workspace only through its host: whether a connection still has a record,
// and the change that tells the readers (`connections`, or `work` for the
// dialog). Invalidating and marking a connection connected change the state
// only: the workspace ends what runs on the connection first and tells the
// readers itself.
import type { ConnectionState, ReplicaSetStatus, ServerInfo } from '../commandTypes';
import { failureText } from '../protection/rules';
import type { ConnectionRuntime } from './runState';
import { isNamedWorkspaceKey, type WorkspaceRecord } from './storedWorkspace';
import type { ChangeScope } from './workspaceChanges';

export interface ServerInfoEntry {
  generation: number;
  info?: ServerInfo;
  failed?: boolean;
}

/** The view names the explorer listed for a connection, per database, in one generation. */
export interface ViewNames {
  generation: number;
  databases: Map<string, Set<string>>;
}

/** The commands a page's own connect uses. */
export interface ConnectCalls {
  call(command: 'list_connection_states'): Promise<ConnectionState[]>;
  call(command: 'connect_connection', args: { id: string }): Promise<unknown>;
}

/**
 * The attempt behind a page's own connect (the workspace's explorer, a named
 * workspace's listing): the back end's live session of the connection when it
 * holds one, else a new one. A page loaded again (its web process died) thus
 * takes over what the page before it connected, and the jobs and the shell
 * run at work on that session go on; a new session would end them as a
 * changed connection. A connection the user connects or reconnects by hand
 * always gets a new session.
 */
export async function joinOrConnect(calls: ConnectCalls, id: string): Promise<unknown> {
  const states = await calls.call('list_connection_states').catch(() => undefined);
  if (states?.some((state) => state.id === id && state.connected)) return null;
  return calls.call('connect_connection', { id });
}

/** What the connection runtime store reads and changes of the workspace. */
export interface ConnectionRuntimeHost {
  workspace(key: string): WorkspaceRecord | undefined;
  changed(persist: boolean, scope: ChangeScope): void;
}

/** What the connection runtime store offers its users. */
export interface ConnectionRuntimes {
  /** The live state of each connection, by id. */
  readonly runtime: ReadonlyMap<string, ConnectionRuntime>;
  readonly serverInfoApi: (id: string) => Promise<ServerInfo>;
  readonly replicaSetApi: (id: string) => Promise<ReplicaSetStatus>;
  /** The live state of a connection, made on first use. */
  session(id: string): ConnectionRuntime;
  /**
   * Connects a connection whose workspace opened. Nothing for a named key, a
   * connection without a record, one connected or connecting, or one whose
   * last attempt failed unless `force`.
   */
  connect(id: string, attempt: () => Promise<unknown>, force?: boolean): Promise<void>;
  /** A new generation, not connected, with no runs: the caller has ended what ran on the connection. */
  invalidate(id: string): void;
  /** A new generation, connected. */
  connected(id: string): void;
  /** Drops what is kept of a deleted connection beyond its state. */
  forget(id: string): void;
  /** The server's details, asked once per generation; the entry fills in when the reply comes. */
  serverInfo(id: string): ServerInfoEntry | undefined;
  /** Records a database's view names as listed in the connection's current generation. */
  setViewNames(id: string, database: string, names: readonly string[]): void;
  /** The view names of the connection's current generation, if it has been listed in it. */
  currentViewNames(id: string): ViewNames | undefined;
  /** Whether the name was listed as a view in the connection's current generation. */
  isView(id: string, database: string, collection: string): boolean;
  /** The view names last listed for the database in the connection's current generation. */
  viewNamesOf(id: string, database: string): string[];
}

export class ConnectionRuntimeStore implements ConnectionRuntimes {
  readonly runtime = new Map<string, ConnectionRuntime>();
  private readonly serverInfos = new Map<string, ServerInfoEntry>();
  private readonly viewNames = new Map<string, ViewNames>();

  constructor(
    private readonly host: ConnectionRuntimeHost,
    readonly serverInfoApi: (id: string) => Promise<ServerInfo>,
    readonly replicaSetApi: (id: string) => Promise<ReplicaSetStatus>,
  ) {}

  session(id: string): ConnectionRuntime {
    let runtime = this.runtime.get(id);
    if (!runtime) {
      runtime = { connected: false, connecting: false, generation: 0, tabs: new Map() };
      this.runtime.set(id, runtime);
    }
    return runtime;
  }

  async connect(id: string, attempt: () => Promise<unknown>, force = false): Promise<void> {
    if (isNamedWorkspaceKey(id) || !this.host.workspace(id)) return;
    const runtime = this.session(id);
    if (runtime.connected || runtime.connecting || (runtime.connectionError !== undefined && !force)) return;
    const generation = ++runtime.generation;
    runtime.connecting = true;
    delete runtime.connectionError;
    this.host.changed(false, { concerns: ['connections'] });
    const current = () => runtime.generation === generation && this.host.workspace(id) !== undefined;
    try {
      await attempt();
      if (current()) runtime.connected = true;
    } catch (error) {
      if (current()) runtime.connectionError = failureText(error);
    } finally {
      if (current()) {
        runtime.connecting = false;
        this.host.changed(false, { concerns: ['connections'] });
      }
    }
  }

  invalidate(id: string): void {
    const runtime = this.session(id);
    runtime.generation++;
    runtime.connected = false;
    runtime.connecting = false;
    delete runtime.connectionError;
    runtime.tabs = new Map();
  }

  connected(id: string): void {
    const runtime = this.session(id);
    runtime.generation++;
    runtime.connected = true;
    runtime.connecting = false;
    delete runtime.connectionError;
  }

  forget(id: string): void {
    this.serverInfos.delete(id);
  }

  serverInfo(id: string): ServerInfoEntry | undefined {
    const runtime = this.session(id);
    if (!runtime.connected) return undefined;
    const cached = this.serverInfos.get(id);
    if (cached && cached.generation === runtime.generation) return cached;
    const entry: ServerInfoEntry = { generation: runtime.generation };
    this.serverInfos.set(id, entry);
    // Asked after the caller (often a render) has finished.
    void Promise.resolve()
      .then(() => this.serverInfoApi(id))
      .then(
        (info) => {
          entry.info = info;
        },
        () => {
          entry.failed = true;
        },
      )
      .then(() => {
        if (this.serverInfos.get(id) === entry) this.host.changed(false, { concerns: ['connections'] });
      });
    return entry;
  }

  setViewNames(id: string, database: string, names: readonly string[]): void {
    const generation = this.session(id).generation;
    let entry = this.viewNames.get(id);
    if (!entry || entry.generation !== generation) {
      entry = { generation, databases: new Map() };
      this.viewNames.set(id, entry);
    }
    const known = entry.databases.get(database);
    const same = known ? known.size === names.length && names.every((name) => known.has(name)) : names.length === 0;
    entry.databases.set(database, new Set(names));
    // The explorer hands every listing over; only a change is worth a render.
    if (!same) this.host.changed(false, { concerns: ['connections'] });
  }

  currentViewNames(id: string): ViewNames | undefined {
    const entry = this.viewNames.get(id);
    return entry && entry.generation === this.session(id).generation ? entry : undefined;
  }

  isView(id: string, database: string, collection: string): boolean {
    return this.currentViewNames(id)?.databases.get(database)?.has(collection) ?? false;
  }

  viewNamesOf(id: string, database: string): string[] {
    return [...(this.currentViewNames(id)?.databases.get(database) ?? [])];
  }
}
