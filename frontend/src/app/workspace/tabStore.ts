// The tabs and editor groups of every workspace record: opening, showing,
// closing, renaming, ordering and moving tabs, the window's tab shortcuts,
// which tab of a collection the user visited last, and the tabs a named
// workspace copies from its members. The tabs are kept in the records and
// stored with them; the visits and the tabs closed since the last change live
// in memory only.
//
// The store reaches the workspace only through the host it is given: the
// records, the live state of the connections (for a tab's run), what ends a
// closed tab's run and shell script, the guard that holds a close back while
// document drafts wait, and the change that tells the readers (`layout` for
// the tabs and groups, `runs` and `work` when a tab goes).
//
// A step that closes, moves or leaves the tab the user types in takes the
// editors' waiting text first (see kit/pendingEdits.ts): the close guard then
// decides on every key, and the text reaches the tab it was typed in.
import { deliverPendingEdits } from '../kit/pendingEdits';
import type { ConnectionRuntime, QueryRun } from './runState';
import { deepCopy } from './json';
import { randomUuid } from '../values/typedValues';
import {
  emptyEditorGroup,
  isNamedWorkspaceKey,
  namedWorkspaceKey,
  type AggregationDraft,
  type ResultView,
  type StoredTab,
  type TabKind,
  type WorkspaceRecord,
} from './storedWorkspace';
import type { ChangeScope, Concern } from './workspaceChanges';

export const CHOOSE_CONNECTION_TEXT = 'Choose a connection for this tab.';

export type Placement = 'focus' | 'side' | 'new';

export type KeyboardAction = 'group' | 'close' | 'next' | 'previous';

/** What a new tab may take over from another. */
export interface TabTemplate {
  kind?: TabKind;
  aggregation?: AggregationDraft;
  shellMember?: string;
  connectionId?: string;
  filter?: string;
  sort?: string;
  projection?: string;
  limit?: number;
  title?: string;
  view?: ResultView;
}

/** What the tab store reads and changes of the workspace. */
export interface TabHost {
  /** Every workspace record, in stored order. */
  records(): readonly WorkspaceRecord[];
  workspace(key: string): WorkspaceRecord | undefined;
  /** The record of `key`, made when missing. */
  ensure(key: string): WorkspaceRecord;
  /** The live state of a connection, if it has any. */
  runtime(id: string): ConnectionRuntime | undefined;
  /** Stops a run without waiting for the back end. */
  cancel(run: QueryRun): void;
  /** A shell tab went away: its script ends. */
  closeShell(tabId: string): void;
  /**
   * Whether closing `tabs` must wait for the user (document drafts on their
   * collections); `retry` closes them once the user has saved or discarded.
   */
  guardClose(key: string, tabs: readonly StoredTab[], retry: () => void): boolean;
  changed(persist: boolean, scope: ChangeScope): void;
}

/** What the tab store offers its users. */
export interface Tabs {
  tab(key: string, tabId: string): StoredTab | undefined;
  /** The connection a tab runs on. */
  connectionFor(key: string, tab: StoredTab): string;
  /** The query run of a tab, if it has one. */
  queryRuntime(key: string, tab: StoredTab): QueryRun | undefined;
  /** Every tab, in every workspace, that runs on `connectionId`. */
  connectionTabs(connectionId: string): { key: string; tab: StoredTab }[];
  /** What a change to a connection's runs touches: `runs`, each of the connection's tabs, and the given concerns. */
  connectionScope(id: string, ...concerns: Concern[]): ChangeScope;
  /** Opens (or, for "focus", reuses) a tab; returns its id. */
  open(key: string, database: string, collection: string, placement?: Placement, template?: TabTemplate, connection?: string): string;
  /** Opens an empty aggregation tab on the collection; returns its id. */
  openAggregation(key: string, connection: string, database: string, collection: string): string;
  /** Shows the query tab of a collection the user visited last (the active group first), or opens one unless `noOpen`. */
  activateCollection(key: string, connection: string, database: string, collection: string, noOpen?: boolean): string | undefined;
  /** Closes a tab; without `force` a tab whose collection has document drafts waits for the user. */
  close(key: string, tabId: string, force?: boolean): void;
  /** Closes every other tab of the workspace; the tab's group alone remains, as group 0. */
  closeOthers(key: string, tabId: string, force?: boolean): void;
  /** Two groups of which one is empty become one. */
  collapse(record: WorkspaceRecord): void;
  /** An empty title gives the tab its collection's name again. */
  rename(key: string, tabId: string, title: string): void;
  /** Swaps a tab with the one `step` places away in its group. */
  reorder(key: string, tabId: string, step: number): void;
  /** Moves a tab to the end of the other group, which becomes active. */
  move(key: string, tabId: string): void;
  setView(key: string, tabId: string, view: ResultView): void;
  /** The window's tab shortcuts. */
  keyboard(key: string, action: KeyboardAction): void;
  /** Whether closing `tabs` must wait: document drafts exist on their collections. */
  guardClose(key: string, tabs: readonly StoredTab[], retry: () => void): boolean;
  /** The record of a named workspace, made with copies of its members' tabs when missing; returns its key. */
  ensureNamed(namedId: string, memberIds: readonly string[], copyTabs?: boolean): string;
  /** Closes the tabs of a named workspace whose connection is no longer a member. */
  retainMembers(namedId: string, memberIds: readonly string[]): void;
  /** Notes the active tab of every record as visited when it changed since the last look. */
  recordVisits(): void;
  /** The tabs closed since the last call, whose readers the change just told. */
  takeClosed(): string[];
}

export class TabStore implements Tabs {
  /** Tab id → when it was last the active tab of its group. */
  private readonly visits = new Map<string, number>();
  /** The active tab each record had when the visits were last recorded. */
  private readonly lastVisited = new WeakMap<WorkspaceRecord, string>();
  private visitSequence = 0;
  /** Tabs closed since the last change, whose signals that change drops. */
  private closed: string[] = [];

  constructor(private readonly host: TabHost) {}

  tab(key: string, tabId: string): StoredTab | undefined {
    for (const group of this.host.workspace(key)?.groups ?? []) {
      const tab = group.tabs.find((candidate) => candidate.id === tabId);
      if (tab) return tab;
    }
    return undefined;
  }

  connectionFor(key: string, tab: StoredTab): string {
    return tab.connectionId ?? key;
  }

  queryRuntime(key: string, tab: StoredTab): QueryRun | undefined {
    return this.host.runtime(this.connectionFor(key, tab))?.tabs.get(tab.id);
  }

  connectionTabs(connectionId: string): { key: string; tab: StoredTab }[] {
    const found: { key: string; tab: StoredTab }[] = [];
    for (const record of this.host.records())
      for (const group of record.groups)
        for (const tab of group.tabs) if (this.connectionFor(record.id, tab) === connectionId) found.push({ key: record.id, tab });
    return found;
  }

  connectionScope(id: string, ...concerns: Concern[]): ChangeScope {
    return { concerns, tabs: this.connectionTabs(id).map(({ tab }) => tab.id) };
  }

  open(
    key: string,
    database: string,
    collection: string,
    placement: Placement = 'focus',
    template?: TabTemplate,
    connection: string = template?.connectionId ?? key,
  ): string {
    if (isNamedWorkspaceKey(connection)) throw new Error(CHOOSE_CONNECTION_TEXT);
    this.host.ensure(connection);
    const record = this.host.ensure(key);
    if (placement === 'side') {
      if (record.groups.length === 1) record.groups.push(emptyEditorGroup());
      record.activeGroup = record.activeGroup === 0 ? 1 : 0;
    }
    const group = record.groups[record.activeGroup];
    const kind = template?.kind;
    let tab =
      placement === 'focus'
        ? group.tabs.find(
            (candidate) =>
              candidate.kind === kind &&
              this.connectionFor(key, candidate) === connection &&
              candidate.database === database &&
              candidate.collection === collection,
          )
        : undefined;
    if (!tab) {
      tab = { id: randomUuid() } as StoredTab;
      if (kind === 'shell') {
        tab.kind = kind;
        if (template?.shellMember !== undefined) tab.shellMember = template.shellMember;
      } else if (kind === 'aggregation') {
        tab.kind = kind;
        if (template?.aggregation !== undefined) tab.aggregation = deepCopy(template.aggregation);
      }
      if (connection !== key) tab.connectionId = connection;
      tab.database = database;
      tab.collection = collection;
      tab.filter = template?.filter ?? '{}';
      if (template?.sort !== undefined) tab.sort = template.sort;
      if (template?.projection !== undefined) tab.projection = template.projection;
      tab.limit = template?.limit ?? 25;
      if (template?.title !== undefined) tab.title = template.title;
      if (template?.view !== undefined) tab.view = template.view;
      group.tabs.push(tab);
    }
    group.active = tab.id;
    record.database = database;
    record.collection = collection;
    this.host.changed(true, { concerns: ['layout'] });
    return tab.id;
  }

  openAggregation(key: string, connection: string, database: string, collection: string): string {
    this.host.ensure(key);
    return this.open(
      key,
      database,
      collection,
      'new',
      {
        kind: 'aggregation',
        title: `${collection} · Aggregation`,
        filter: '[]',
        limit: 100,
        aggregation: { mode: 'stages', stages: [] },
      },
      connection,
    );
  }

  activateCollection(key: string, connection: string, database: string, collection: string, noOpen = false): string | undefined {
    const record = this.host.workspace(key);
    if (record) {
      const order = record.groups.map((_, index) => index);
      order.sort((a, b) => (a === record.activeGroup ? -1 : b === record.activeGroup ? 1 : a - b));
      for (const index of order) {
        const group = record.groups[index];
        let best: StoredTab | undefined;
        let bestVisit = -1;
        for (const tab of group.tabs) {
          if (
            tab.kind !== undefined ||
            this.connectionFor(key, tab) !== connection ||
            tab.database !== database ||
            tab.collection !== collection
          )
            continue;
          const visit = this.visits.get(tab.id) ?? (group.active === tab.id ? 1 : 0);
          if (visit > bestVisit) {
            best = tab;
            bestVisit = visit;
          }
        }
        if (best) {
          record.activeGroup = index;
          group.active = best.id;
          record.database = database;
          record.collection = collection;
          this.host.changed(true, { concerns: ['layout'] });
          return best.id;
        }
      }
    }
    if (noOpen) return undefined;
    return this.open(key, database, collection, 'new', undefined, connection);
  }

  close(key: string, tabId: string, force = false): void {
    deliverPendingEdits();
    const record = this.host.workspace(key);
    const tab = this.tab(key, tabId);
    if (!record || !tab) return;
    if (!force && this.guardClose(key, [tab], () => this.close(key, tabId, true))) {
      this.host.changed(false, { concerns: ['work'] });
      return;
    }
    this.dropTab(key, tab);
    const group = record.groups.find((candidate) => candidate.tabs.includes(tab))!;
    const index = group.tabs.indexOf(tab);
    group.tabs.splice(index, 1);
    if (group.active === tabId) group.active = (group.tabs[index] ?? group.tabs[group.tabs.length - 1])?.id ?? null;
    this.collapse(record);
    this.host.changed(true, { concerns: ['layout', 'runs', 'work'] });
  }

  closeOthers(key: string, tabId: string, force = false): void {
    deliverPendingEdits();
    const record = this.host.workspace(key);
    const tab = this.tab(key, tabId);
    if (!record || !tab) return;
    const others = record.groups.flatMap((group) => group.tabs).filter((candidate) => candidate !== tab);
    if (!force && this.guardClose(key, others, () => this.closeOthers(key, tabId, true))) {
      this.host.changed(false, { concerns: ['work'] });
      return;
    }
    for (const other of others) this.dropTab(key, other);
    const group = record.groups.find((candidate) => candidate.tabs.includes(tab))!;
    group.tabs = [tab];
    group.active = tab.id;
    record.groups = [group];
    record.activeGroup = 0;
    this.host.changed(true, { concerns: ['layout', 'runs', 'work'] });
  }

  /** Ends what runs in a tab that is going away. */
  private dropTab(key: string, tab: StoredTab): void {
    const runtime = this.host.runtime(this.connectionFor(key, tab));
    const run = runtime?.tabs.get(tab.id);
    if (run) this.host.cancel(run);
    this.host.closeShell(tab.id);
    runtime?.tabs.delete(tab.id);
    this.visits.delete(tab.id);
    this.closed.push(tab.id);
  }

  collapse(record: WorkspaceRecord): void {
    if (record.groups.length !== 2 || record.groups.every((group) => group.tabs.length > 0)) return;
    const active = record.groups[record.activeGroup];
    const kept = record.groups.filter((group) => group.tabs.length > 0);
    record.groups = kept.length > 0 ? kept : [active];
    record.activeGroup = Math.max(0, record.groups.indexOf(active));
  }

  rename(key: string, tabId: string, title: string): void {
    const tab = this.tab(key, tabId);
    if (!tab) return;
    if (title === '') delete tab.title;
    else tab.title = title;
    this.host.changed(true, { concerns: ['layout'] });
  }

  reorder(key: string, tabId: string, step: number): void {
    const group = this.host.workspace(key)?.groups.find((candidate) => candidate.tabs.some((tab) => tab.id === tabId));
    if (!group) return;
    const index = group.tabs.findIndex((tab) => tab.id === tabId);
    const other = index + step;
    if (other < 0 || other >= group.tabs.length || other === index) return;
    [group.tabs[index], group.tabs[other]] = [group.tabs[other], group.tabs[index]];
    this.host.changed(true, { concerns: ['layout'] });
  }

  move(key: string, tabId: string): void {
    deliverPendingEdits();
    const record = this.host.workspace(key);
    const from = record?.groups.findIndex((group) => group.tabs.some((tab) => tab.id === tabId)) ?? -1;
    if (!record || from < 0) return;
    const source = record.groups[from];
    if (record.groups.length === 1 && source.tabs.length === 1) return;
    if (record.groups.length === 1) record.groups.push(emptyEditorGroup());
    const target = record.groups[from === 0 ? 1 : 0];
    const tab = source.tabs.find((candidate) => candidate.id === tabId)!;
    source.tabs.splice(source.tabs.indexOf(tab), 1);
    if (source.active === tabId) source.active = source.tabs[0]?.id ?? null;
    target.tabs.push(tab);
    target.active = tabId;
    record.activeGroup = record.groups.indexOf(target);
    this.collapse(record);
    this.host.changed(true, { concerns: ['layout'] });
  }

  setView(key: string, tabId: string, view: ResultView): void {
    const tab = this.tab(key, tabId);
    if (!tab || (tab.view ?? 'tree') === view) return;
    tab.view = view;
    const run = this.queryRuntime(key, tab);
    if (run) delete run.scroll;
    this.host.changed(true, { concerns: ['layout'], tab: tabId });
  }

  keyboard(key: string, action: KeyboardAction): void {
    deliverPendingEdits();
    const record = this.host.workspace(key);
    if (!record) return;
    const group = record.groups[record.activeGroup];
    switch (action) {
      case 'group':
        record.activeGroup = (record.activeGroup + 1) % record.groups.length;
        break;
      case 'close':
        if (group.active) this.close(key, group.active);
        return;
      case 'next':
      case 'previous': {
        if (group.tabs.length === 0) return;
        const index = group.tabs.findIndex((tab) => tab.id === group.active);
        const step = action === 'next' ? 1 : -1;
        group.active = group.tabs[(index + step + group.tabs.length) % group.tabs.length].id;
        break;
      }
    }
    this.host.changed(true, { concerns: ['layout'] });
  }

  /**
   * Unless one of the drafts is being saved, `retry` closes the tabs once the
   * user has saved or discarded.
   */
  guardClose(key: string, tabs: readonly StoredTab[], retry: () => void): boolean {
    return this.host.guardClose(key, tabs, retry);
  }

  ensureNamed(namedId: string, memberIds: readonly string[], copyTabs = true): string {
    const key = namedWorkspaceKey(namedId);
    if (this.host.workspace(key)) return key;
    const tabs: StoredTab[] = [];
    if (copyTabs)
      for (const member of memberIds)
        for (const group of this.host.workspace(member)?.groups ?? [])
          for (const tab of group.tabs) tabs.push({ ...deepCopy(tab), id: randomUuid(), connectionId: member });
    const record = this.host.ensure(key);
    record.groups = [{ tabs, active: tabs[0]?.id ?? null }];
    this.host.changed(true, { concerns: ['layout'] });
    return key;
  }

  retainMembers(namedId: string, memberIds: readonly string[]): void {
    const key = namedWorkspaceKey(namedId);
    const record = this.host.workspace(key);
    if (!record) return;
    const members = new Set(memberIds);
    const leaving = record.groups.flatMap((group) => group.tabs).filter((tab) => !members.has(this.connectionFor(key, tab)));
    for (const tab of leaving) this.close(key, tab.id, true);
  }

  recordVisits(): void {
    for (const record of this.host.records()) {
      const active = record.groups[record.activeGroup]?.active;
      if (active && this.lastVisited.get(record) !== active) {
        this.lastVisited.set(record, active);
        this.visits.set(active, ++this.visitSequence);
      }
    }
  }

  takeClosed(): string[] {
    return this.closed.splice(0);
  }
}
