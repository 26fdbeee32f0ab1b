// What features that run work against connections register with the
// workspace: the shell its script runs, the background jobs their transfers,
// backups, restores and copies, the users and roles manager its changes, each
// tab kind its view, and each feature the checks that keep the application
// open. The workspace's guards ask these and
// import no feature; until a feature registers, nothing of it runs.
import type { Component } from 'solid-js';
import type { StoredTab, TabKind } from './storedWorkspace';

/** The shell's script runs, as the guards and the tab lifecycle see them. */
export interface ShellWork {
  /** A script runs on the connection (on any connection without an id). */
  busy(id?: string): boolean;
  /** The tab went away: its run ends. */
  close(tabId: string): void;
  /** The connection is about to change: its runs end. */
  disconnect(id: string): void;
  /** Asks the back end now whether a script runs that this page does not follow, and follows it; false when it gave no answer. */
  refresh(): Promise<boolean>;
}

export type JobKind = 'transfer' | 'backup' | 'copy';

/** The background jobs, as the guards see them. */
export interface JobWork {
  /** The jobs that have not finished. */
  active(): readonly { kind: JobKind }[];
  /** An unfinished job (of the kind, when given) involves the connection. */
  touches(id: string, kind?: JobKind): boolean;
  /** A restore runs on the connection. */
  restoring(id: string): boolean;
  /** Asks the back end now which jobs run, and follows its answer; false when it gave none. */
  refresh(): Promise<boolean>;
}

/** The users and roles manager, as the guards see it. */
export interface AccessWork {
  /** A user or role change is being sent. */
  busy(): boolean;
  /** The manager's editor holds changes that are not saved. */
  draft(): boolean;
}

export const idleShell: ShellWork = {
  busy: () => false,
  close: () => {},
  disconnect: () => {},
  refresh: () => Promise.resolve(true),
};

export const noJobs: JobWork = {
  active: () => [],
  touches: () => false,
  restoring: () => false,
  refresh: () => Promise.resolve(true),
};

export const idleAccess: AccessWork = {
  busy: () => false,
  draft: () => false,
};

/** The rows of the exit question a check may answer, in the order they are asked. */
export const EXIT_BLOCKER_ROWS = [
  'relationDraft',
  'viewBusy',
  'viewDialog',
  'inserting',
  'insertion',
  'accessBusy',
  'accessDraft',
  'jobs',
  'shell',
  'changesInFlight',
  'keptOutcomes',
  'drafts',
  'pending',
] as const;

export type ExitBlockerRow = (typeof EXIT_BLOCKER_ROWS)[number];

/**
 * The checks that keep the application open. Each feature adds its own under
 * the row whose text it answers; the first row with a check that holds gives
 * the reason, whatever order the features registered in.
 */
export class ExitBlockers {
  private readonly checks = new Map<ExitBlockerRow, (() => boolean)[]>();

  /** Adds a check; the returned function removes it again. */
  add(row: ExitBlockerRow, check: () => boolean): () => void {
    const list = this.checks.get(row) ?? [];
    list.push(check);
    this.checks.set(row, list);
    return () => {
      const index = list.indexOf(check);
      if (index >= 0) list.splice(index, 1);
    };
  }

  /** The first row whose check holds, or nothing. */
  first(): ExitBlockerRow | undefined {
    return EXIT_BLOCKER_ROWS.find((row) => this.checks.get(row)?.some((check) => check()));
  }
}

/** What a tab's view is given; `M` is the workspace model. */
export interface TabViewProps<M> {
  model: M;
  owner: string;
  tab: StoredTab;
  connectionName: (id: string) => string;
}

/** The kind a tab view is registered under: query tabs have no kind of their own. */
export type TabViewKind = TabKind | 'query';

export const tabViewKind = (tab: Pick<StoredTab, 'kind'>): TabViewKind => tab.kind ?? 'query';

/** Opens a new tab of a kind in the owner's workspace, on the connection's database; answers its id. */
export type TabOpener = (owner: string, id: string, database: string) => string;

/** The view of each tab kind, and how a new one opens, registered by the feature that owns it. */
export class TabViews<M> {
  private readonly views = new Map<TabViewKind, Component<TabViewProps<M>>>();
  private readonly openers = new Map<TabViewKind, TabOpener>();

  register(kind: TabViewKind, view: Component<TabViewProps<M>>, open?: TabOpener): void {
    this.views.set(kind, view);
    if (open) this.openers.set(kind, open);
  }

  /** How a new tab of the kind opens, or nothing when no feature registered it. */
  opener(kind: TabViewKind): TabOpener | undefined {
    return this.openers.get(kind);
  }

  /** The view of the tab's kind, or nothing when no feature registered one. */
  view(kind: TabViewKind): Component<TabViewProps<M>> | undefined {
    return this.views.get(kind);
  }
}
