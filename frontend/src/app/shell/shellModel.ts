// What the workspace model does for the shell: opens shell tabs, says why a
// run may not start now, and, once a run ended, marks what the connection's
// tabs had loaded as stale. Also the shell tab's target: its database and the
// replica-set member it runs against, kept with the tab; a page loaded again
// finds the tab of a run the page before it started by the tab's own id, which
// the run carries, and tells a run whose tab is gone in a notice.
import type { ShellMember, ShellRunStatus } from '../commandTypes';
import type { ConnectionRuntime } from '../workspace/runState';
import type { QueryRuns } from '../workspace/queryRuns';
import type { Tabs } from '../workspace/tabStore';
import type { StoredTab, StoredWorkspace } from '../workspace/storedWorkspace';
import type { ChangeScope } from '../workspace/workspaceChanges';

export const SHELL_TAB_TITLE = 'Shell';
export const DEFAULT_SHELL_DATABASE = 'admin';
export const DEFAULT_SCRIPT = '// Enter mongosh commands. Ctrl/Command+Enter runs the script.\ndb.runCommand({ hello: 1 })';
export const SHELL_CHANGED_TEXT = 'Shell commands may have changed database contents. Rerun for a fresh document snapshot.';

/** Why a run cannot start, in the order they are checked. */
export const SHELL_REASONS = {
  view: 'Finish the view definition dialog first.',
  insertion: 'Finish the new document first.',
  connect: 'Connect before running a shell script.',
  active: 'Another shell run is active. Stop it or wait for it to finish.',
  busy: 'Finish active database operations and save or discard document edits before running a shell script.',
} as const;

/** What the shell's flows read and change of the workspace model. */
export interface ShellHost extends Pick<QueryRuns, 'cancel'> {
  readonly tabs: Pick<Tabs, 'open' | 'connectionScope'>;
  session(id: string): ConnectionRuntime;
  changed(persist?: boolean, scope?: ChangeScope): void;
  readonly shell: { busy(): boolean };
  readonly jobs: { touches(id: string): boolean };
  restoring(id: string): boolean;
  namespacePending(id?: string): boolean;
  viewBusy(): boolean;
  deleteBusy(): boolean;
  readonly viewRequest?: unknown;
  readonly namespaceOperation?: unknown;
  readonly editor?: unknown;
  readonly pendingClose?: unknown;
  readonly insertion?: { id: string };
  readonly documentDrafts: ReadonlyMap<string, { id: string }>;
}

// Shell tabs opened since their panel was last drawn: a new one takes the focus into its script.
const freshTabs = new Set<string>();

/** Whether the tab was just opened; true once. */
export const takeFreshShellTab = (tabId: string) => freshTabs.delete(tabId);

/** A new shell tab in the owner's workspace, on `database` ("admin" when none is given). */
export function openShell(m: ShellHost, owner: string, id: string, database = DEFAULT_SHELL_DATABASE): string {
  const tabId = m.tabs.open(
    owner,
    database || DEFAULT_SHELL_DATABASE,
    '',
    'new',
    { kind: 'shell', title: SHELL_TAB_TITLE, filter: DEFAULT_SCRIPT },
    id,
  );
  freshTabs.add(tabId);
  return tabId;
}

export function shellReason(m: ShellHost, id: string): string {
  if (m.viewRequest !== undefined || m.viewBusy()) return SHELL_REASONS.view;
  if (m.insertion !== undefined && m.insertion.id === id) return SHELL_REASONS.insertion;
  if (!m.session(id).connected) return SHELL_REASONS.connect;
  if (m.shell.busy()) return SHELL_REASONS.active;
  if (
    m.jobs.touches(id) ||
    m.restoring(id) ||
    m.namespaceOperation !== undefined ||
    m.namespacePending(id) ||
    m.deleteBusy() ||
    m.editor !== undefined ||
    m.pendingClose !== undefined ||
    [...m.documentDrafts.values()].some((draft) => draft.id === id)
  )
    return SHELL_REASONS.busy;
  return '';
}

/** A script may have written anything: every loaded result of the connection is stale. */
export function shellChanged(m: ShellHost, id: string): void {
  const runtime = m.session(id);
  for (const run of runtime.tabs.values()) {
    m.cancel(run);
    run.error = SHELL_CHANGED_TEXT;
  }
  runtime.namespaceRevision = (runtime.namespaceRevision ?? 0) + 1;
  m.changed(false, m.tabs.connectionScope(id, 'connections'));
}

/** Where a run works, as its request said. */
export interface ShellTarget {
  connectionId: string;
  database: string;
  member: string | null;
}

/**
 * The shell tab that started the run, by the id the run carries, if it is still open on the run's
 * connection; none for a run that names no tab. Never another tab of the same target: its script is
 * not the one that ran. A tab kept in two workspaces is taken from the active one first.
 */
export function shellTabFor(
  m: { readonly drafts: Pick<StoredWorkspace, 'active'>; readonly tabs: Pick<Tabs, 'connectionTabs'> },
  run: { connectionId: string; tabId?: string },
): string | undefined {
  if (run.tabId === undefined) return undefined;
  const found = m.tabs.connectionTabs(run.connectionId).filter(({ tab }) => tab.kind === 'shell' && tab.id === run.tabId);
  return (found.find(({ key }) => key === m.drafts.active) ?? found[0])?.tab.id;
}

const FIRST_LINE_LENGTH = 80;

/** A script's first line that says something, as a notice names the script. */
export function scriptFirstLine(script: string): string {
  const line = (script.split('\n').find((candidate) => candidate.trim() !== '') ?? '').trim();
  return line.length > FIRST_LINE_LENGTH ? `${line.slice(0, FIRST_LINE_LENGTH)}…` : line;
}

/** Where a run worked, as "Last run" and the notices name it. */
export const shellTargetText = (name: string, run: Pick<ShellTarget, 'database' | 'member'>) =>
  `${name} / ${run.database} · ${run.member || AUTOMATIC_ROUTING_TEXT}`;

const UNTABBED_OUTCOMES: Record<ShellRunStatus, string> = {
  running: 'A shell script from a closed tab is still running.',
  finished: 'A shell script from a closed tab finished.',
  error: 'A shell script from a closed tab ended with an error.',
  cancelled: 'A shell script from a closed tab was stopped.',
};

/**
 * The notice of a run an earlier page started whose tab is gone: what became of it, where it ran
 * and the first line of its script, for no tab shows its output.
 */
export function untabbedRunNotice(
  run: ShellTarget & { requestId: string; status: ShellRunStatus; script: string },
  connectionName: (id: string) => string,
) {
  return {
    // The run's end replaces the notice that it runs.
    key: `shell-run:${run.requestId}`,
    message: UNTABBED_OUTCOMES[run.status],
    detail: `${shellTargetText(connectionName(run.connectionId), run)} · ${scriptFirstLine(run.script)}`,
    ...(run.status === 'error' || run.status === 'cancelled' ? { tone: 'failure' as const } : {}),
  };
}

/** Changes a shell tab's database or member (empty: automatic routing); both are stored with the tab. */
export function setShellTarget(m: ShellHost, tab: StoredTab, changes: { database?: string; member?: string }): void {
  if (changes.database !== undefined) tab.database = changes.database;
  if (changes.member !== undefined) {
    if (changes.member === '') delete tab.shellMember;
    else tab.shellMember = changes.member;
  }
  m.changed(true, { concerns: ['layout'], tab: tab.id });
}

// ---------------------------------------------------------------- members

export const AUTOMATIC_ROUTING_TEXT = 'Automatic routing';
export const TARGETS_FAILED_SUFFIX = ' Automatic routing remains available.';
export const MEMBER_UNAVAILABLE_TEXT = 'Selected member is unavailable. Refresh servers or choose Automatic routing.';

/** No member chosen, or one the last listing holds. */
export const memberValid = (member: string | undefined, members: readonly ShellMember[]) =>
  !member || members.some((candidate) => candidate.host === member);

export const memberOptionText = (member: ShellMember) => `${member.host} · ${member.role}`;
export const unavailableOptionText = (member: string) => `${member} · unavailable`;
export const setNameText = (name: string) =>
  `Replica set: ${name}. A selected member uses a direct connection with secondaryPreferred reads; secondary members cannot accept ordinary writes. Member roles are a discovery snapshot.`;
