// The query and aggregation runs of the tabs: each tab's latest run lives in
// its connection's runtime (never stored). A run pulls its batches back to
// back until its page is full, its byte budget is spent or the server has no
// more; a reply that arrives after its run, its connection or its signal moved
// on is dropped and its session cancelled. An edited query is marked against
// the one that ran. The store reads the tabs, the connections and the
// settings through its host, and tells the host what each change touched.
import type { CommandArgs } from '../bridge';
import type { QueryBatch, QueryDefinition } from '../commandTypes';
import { failureText } from '../protection/rules';
import { rewriteLegacyUuidCalls } from '../values/legacyUuid';
import { randomUuid } from '../values/typedValues';
import { deepCopy, sameJson } from './json';
import {
  boundaryArgument,
  boundaryCheck,
  boundaryMove,
  lastAfterRecount,
  pagePosition,
  staleTotal,
  type PageAction,
  type PageCounting,
  type PagePosition,
} from './pagePosition';
import type { QueryApi, StartArgs } from './queryApi';
import type { QueryFields } from './queryFieldStore';
import type { AggregationFailure, ConnectionRuntime, QueryRun } from './runState';
import { MAXIMUM_TAB_LIMIT, tabQuery, type StoredTab } from './storedWorkspace';
import type { ChangeScope } from './workspaceChanges';
import type { Tabs } from './tabStore';

export const RERUN_ADVICE = ' Rerun the query to start a new session (idle sessions expire after 60 seconds).';
/** The back end's text for a session that was cancelled, invalidated or left idle too long. */
const SESSION_LOST = 'query cancelled or expired';
export const NAMESPACE_CHANGE_TEXT =
  'Namespace change attempted. Loaded results are stale; rerun to reconcile. All query sessions on this connection stopped.';
export const FULL_PIPELINE_LABEL = 'Full pipeline';
export const previewLabel = (through: number) => `Preview · first ${through} enabled stages`;

/** How long an edit waits before asking whether the edited query runs the same find as the one that ran. */
export const COMPARISON_DELAY_MS = 250;

/** The members of a tab that make up its query; they change through `edit`. */
export type TabQueryChanges = Partial<Pick<StoredTab, 'filter' | 'sort' | 'projection' | 'limit' | 'aggregation'>>;

/** How a run asks for its first batch. */
export type StartRequest = (args: StartArgs) => Promise<QueryBatch>;

export type AggregationArgs = CommandArgs<'start_aggregation'>;

/** What the runs read and change of the workspace they belong to. */
export interface QueryRunHost extends Pick<QueryFields, 'rememberQueryFields'> {
  readonly api: QueryApi;
  readonly aggregationApi: (args: AggregationArgs) => Promise<QueryBatch>;
  /** The byte budget a new run takes. */
  readonly resultBudgetMib: number;
  readonly runtime: ReadonlyMap<string, ConnectionRuntime>;
  /** How a failed aggregation read becomes the record its tab shows. */
  readAggregationFailure(error: unknown): AggregationFailure;
  readonly tabs: Pick<Tabs, 'tab' | 'connectionFor' | 'queryRuntime' | 'connectionScope'>;
  /** The live state of a connection, made on first use. */
  session(id: string): ConnectionRuntime;
  /** The connection is busy with work that a run must not cross. */
  runBlocked(connection: string): boolean;
  changed(persist?: boolean, scope?: ChangeScope): void;
}

/** What the query-run store offers its users. */
export interface QueryRuns {
  /** The run counter: the token of the latest run (increasing over all runs). */
  readonly token: number;
  /** Runs a query tab's query from its first page. */
  run(key: string, tabId: string, start?: StartRequest): Promise<void>;
  /** Loads another page of the query that was run (not the edited text). */
  goToPage(key: string, tabId: string, action: PageAction): Promise<void>;
  /** Runs an aggregation tab's pipeline, whole or `through` its first stages. */
  runAggregation(key: string, tabId: string, through?: number): Promise<void>;
  /** Starts a run and pulls it until its page is full, its budget spent or the server has no more. */
  execute(
    key: string,
    tabId: string,
    definition: QueryDefinition,
    position: PagePosition,
    total: number | null | undefined,
    start: StartRequest,
    label?: string,
    through?: number,
    counting?: PageCounting,
  ): Promise<void>;
  /** Stops a run without waiting for the back end; what it showed stays. */
  cancel(run: QueryRun): void;
  /** The user stops a tab's run. */
  stop(key: string, tabId: string): void;
  /** Changes a tab's query text, sort, projection, limit or pipeline. */
  edit(key: string, tab: StoredTab, changes: TabQueryChanges): void;
  /** Every run of the connection stops; save outcomes shown on them go. */
  cancelConnectionQueries(id: string): void;
  /** A namespace change on the connection: every run stops, marked stale unless told otherwise. */
  stopNamespaceQueries(id: string, withMessage?: boolean): void;
}

const clampLimit = (limit: number) => Math.min(MAXIMUM_TAB_LIMIT, Math.max(1, Number.isFinite(limit) ? Math.trunc(limit) : 1));

const isAggregationRun = (run: QueryRun) => run.aggregationLabel !== undefined;

export class QueryRunStore implements QueryRuns {
  /** The token the latest run took. */
  token = 0;

  constructor(private readonly host: QueryRunHost) {}

  /** Runs a query tab's query from its first page. */
  run(key: string, tabId: string, start: StartRequest = (args) => this.host.api.start(args)): Promise<void> {
    const tab = this.host.tabs.tab(key, tabId);
    if (!tab || tab.kind !== undefined) return Promise.resolve();
    return this.execute(key, tabId, tabQuery(tab), { fromEnd: false, skip: 0 }, undefined, start);
  }

  /**
   * Loads another page of the query that was run (not the edited text).
   * "Last »" ends on the last page there is: when the page it reached had to
   * be counted again (documents follow it, or it lies past the end), it goes
   * on to the last page of the new count, once. A step onto a page that
   * documents gone since the count left past the end goes there too.
   * A step onto a page that touches the one shown checks their common edge:
   * skip and limit read the new page at the old place, so documents added or
   * removed before it shift the page, which the edge shows without a count.
   */
  async goToPage(key: string, tabId: string, action: PageAction): Promise<void> {
    const tab = this.host.tabs.tab(key, tabId);
    const run = tab && tab.kind === undefined ? this.host.tabs.queryRuntime(key, tab) : undefined;
    if (!tab || !run?.executed || !run.result || run.loading) return;
    const position = pagePosition(action, run);
    if (!position) return;
    // A count that failed is asked again with the next page; one still
    // running is waited for, not asked again (a reader paging quickly would
    // otherwise ask one per page).
    const total = run.countFailure === undefined ? run.total : undefined;
    const awaiting = total === undefined && run.countFailure === undefined ? run.pendingCount : undefined;
    const start: StartRequest = (args) => this.host.api.start(args);
    const runtime = this.host.session(this.host.tabs.connectionFor(key, tab));
    const boundary = boundaryCheck(run, position);
    const going = this.execute(key, tabId, run.executed, position, total, start, undefined, undefined, { boundary, awaiting });
    const reached = runtime.tabs.get(tabId);
    await going;
    if (!reached || reached === run || runtime.tabs.get(tabId) !== reached || !reached.executed) return;
    if (action !== 'last' && (reached.result?.documents.length ?? 0) > 0) return;
    const onward = lastAfterRecount(reached);
    if (onward)
      await this.execute(key, tabId, reached.executed, onward.position, reached.total, start, undefined, undefined, {
        change: onward.change,
      });
  }

  /** Runs an aggregation tab's pipeline, whole or `through` its first stages. */
  runAggregation(key: string, tabId: string, through?: number): Promise<void> {
    const tab = this.host.tabs.tab(key, tabId);
    if (!tab || tab.kind !== 'aggregation') return Promise.resolve();
    const start: StartRequest = (args) =>
      this.host.aggregationApi({
        id: args.id,
        database: args.database,
        collection: args.collection,
        pipeline: rewriteLegacyUuidCalls(args.filter),
        through: through ?? null,
        limit: args.limit,
        budgetMib: args.budgetMib,
        requestId: args.requestId,
      });
    const label = through === undefined ? FULL_PIPELINE_LABEL : previewLabel(through);
    return this.execute(key, tabId, tabQuery(tab), { fromEnd: false, skip: 0 }, null, start, label, through);
  }

  /** Starts a run and pulls it until its page is full, its budget spent or the server has no more. */
  async execute(
    key: string,
    tabId: string,
    definition: QueryDefinition,
    position: PagePosition,
    total: number | null | undefined,
    start: StartRequest,
    label?: string,
    through?: number,
    counting: PageCounting = {},
  ): Promise<void> {
    const tab = this.host.tabs.tab(key, tabId);
    if (!tab || tab.kind === 'shell') return;
    const connection = this.host.tabs.connectionFor(key, tab);
    if (this.host.runBlocked(connection)) return;
    const runtime = this.host.session(connection);
    if (!runtime.connected) return;

    const earlier = runtime.tabs.get(tabId);
    const previous = label !== undefined ? earlier : undefined;
    if (earlier) this.cancel(earlier);

    const run: QueryRun = {
      token: ++this.token,
      loading: true,
      queryId: randomUuid(),
      controller: new AbortController(),
      limit: clampLimit(definition.limit),
      budgetMib: this.host.resultBudgetMib,
      position: { ...position },
      executed: definition,
      target: { id: connection, database: tab.database, collection: tab.collection },
      expansion: new Map(),
      heights: new Map(),
      comparisonVersion: 0,
    };
    if (total !== undefined) run.total = total;
    // Another page of the query that was run: the fields still hold another one.
    if (earlier?.draftStatus !== undefined && sameJson(earlier.executed, definition)) run.draftStatus = earlier.draftStatus;
    if (label !== undefined) run.aggregationLabel = label;
    if (through !== undefined) run.aggregationThrough = through;
    if (counting.change !== undefined) run.countChange = counting.change;
    if (counting.awaiting !== undefined) run.pendingCount = counting.awaiting;
    runtime.tabs.set(tabId, run);
    this.host.changed(false, { tab: tabId });

    const requestId = run.queryId!;
    const edge = boundaryArgument(counting.boundary, run.limit);
    const first = () =>
      start({
        id: connection,
        database: tab.database,
        collection: tab.collection,
        filter: definition.filter,
        sort: definition.sort,
        projection: definition.projection,
        limit: run.limit,
        skip: position.skip,
        fromEnd: position.fromEnd,
        budgetMib: run.budgetMib,
        requestId,
        ...(edge !== undefined ? { boundary: edge } : {}),
      });
    const pulling = this.pull(runtime, tabId, run, first, previous);
    const countArgs: CommandArgs<'count_query'> = {
      id: connection,
      database: tab.database,
      collection: tab.collection,
      filter: definition.filter,
    };
    const count = () => this.countMatches(runtime, tabId, run, countArgs);
    if (!position.fromEnd && total === undefined && counting.awaiting === undefined) void count();
    await pulling;
    // A total that no longer holds is counted again: one counted before
    // documents were added is less than the page shows ("21–30 of 25"), or
    // ends the pages while more follow ("2981–3000 of 3000", with Next and
    // Last closed); one counted before documents went ends the page short of
    // it, which alone looks like the server stopping the read early, and
    // would have Next announce documents that are gone.
    if (runtime.tabs.get(tabId) !== run) return;
    const check = counting.boundary;
    const moved =
      check && run.result && !run.error && run.status !== 'stopped'
        ? boundaryMove(check, run.result.documents, position.fromEnd, run.edges ?? {}, run.limit)
        : undefined;
    if (moved) run.boundaryMove = moved;
    const stale = staleTotal(run, typeof total === 'number');
    if (stale !== undefined && typeof run.total === 'number') {
      if (stale === 'shrank') run.recountedFrom = run.total;
      else run.countChange = { kind: 'grew', counted: run.total };
      delete run.total;
      this.host.changed(false, { tab: tabId });
      await count();
      return;
    }
    // The collection changed before the reader's place: whatever the page
    // shows, the total may no longer hold either. An unchanged edge asks none.
    if (moved && typeof total === 'number' && run.total === total) await this.recheckCount(runtime, tabId, run, total, countArgs);
    else if (moved) this.host.changed(false, { tab: tabId });
  }

  /**
   * Counts again after a page whose edge moved: while that count runs the
   * page's total is not yet borne out, and one that differs from the total the
   * page was read with replaces it, told as a change of the collection.
   */
  private async recheckCount(
    runtime: ConnectionRuntime,
    tabId: string,
    run: QueryRun,
    counted: number,
    args: CommandArgs<'count_query'>,
  ): Promise<void> {
    const generation = runtime.generation;
    run.recheckingCount = true;
    this.host.changed(false, { tab: tabId });
    // A count that fails or runs out of time says nothing against the total the page was read with.
    const now = await this.host.api.count(args).then(
      (reply) => reply.count ?? undefined,
      () => undefined,
    );
    if (runtime.generation !== generation || runtime.tabs.get(tabId) !== run) return;
    delete run.recheckingCount;
    if (now !== undefined && now !== counted) {
      run.total = now;
      run.countChange = { kind: now > counted ? 'grew' : 'shrank', counted };
    }
    this.host.changed(false, { tab: tabId });
  }

  /**
   * The total beside a page; it lands only while the connection is unchanged
   * and the tab shows this run, or a later page of its query that waits for
   * this count.
   */
  async countMatches(runtime: ConnectionRuntime, tabId: string, run: QueryRun, args: CommandArgs<'count_query'>): Promise<void> {
    const generation = runtime.generation;
    const pending = {};
    run.pendingCount = pending;
    let total: number | null;
    let failure: string | undefined;
    try {
      total = (await this.host.api.count(args)).count ?? null;
    } catch (error) {
      // Not "many": the count said nothing of how many match, and says why.
      total = null;
      failure = failureText(error);
    }
    const shown = runtime.tabs.get(tabId);
    if (runtime.generation !== generation || shown?.pendingCount !== pending) return;
    delete shown.pendingCount;
    shown.total = total;
    if (failure !== undefined) shown.countFailure = failure;
    this.host.changed(false, { tab: tabId });
  }

  /**
   * Pulls batches back to back. A reply that no longer belongs to the
   * current run on the current connection is dropped and its session
   * cancelled, so a superseded run leaves nothing open on the back end.
   */
  async pull(
    runtime: ConnectionRuntime,
    tabId: string,
    run: QueryRun,
    first: () => Promise<QueryBatch>,
    previous?: QueryRun,
  ): Promise<void> {
    const generation = runtime.generation;
    const current = () => runtime.generation === generation && runtime.tabs.get(tabId) === run && !run.controller.signal.aborted;
    // A reply changes the tab's run and, for a find, the field names of its collection.
    const scope: ChangeScope = { tab: tabId, concerns: ['fields'] };
    let request = first;
    let earlier = previous;
    try {
      for (;;) {
        let reply: QueryBatch;
        try {
          reply = await request();
        } catch (error) {
          if (current()) this.fail(run, error, earlier);
          return;
        }
        if (!current()) {
          if (reply.queryId) this.cancelInBackground(reply.queryId);
          return;
        }
        run.queryId = reply.queryId;
        earlier = undefined;
        if (reply.before !== undefined) run.edges = { ...run.edges, before: reply.before };
        if (reply.after !== undefined) run.edges = { ...run.edges, after: reply.after };
        this.merge(run, reply);
        if (reply.beyondPage === true) run.beyondPage = true;
        if (!reply.hasMore) {
          if (reply.stopReason === undefined && run.status === undefined) run.serverEndedAt = run.result?.documents.length ?? 0;
          delete run.queryId;
          return;
        }
        if (run.status) {
          this.cancel(run);
          return;
        }
        this.host.changed(false, scope);
        const queryId = reply.queryId;
        request = () => this.host.api.next(queryId);
      }
    } finally {
      if (runtime.tabs.get(tabId) === run) {
        run.loading = false;
        this.host.changed(false, scope);
      }
    }
  }

  /** Appends a reply to the page in server order and keeps it in display order. */
  private merge(run: QueryRun, reply: QueryBatch): void {
    const fromEnd = run.position.fromEnd;
    const page = [...(run.result?.documents ?? [])];
    if (fromEnd) page.reverse();
    for (const document of reply.documents) {
      if (page.length >= run.limit) break;
      page.push(document);
    }
    if (page.length >= run.limit) run.status = 'row-limit';
    if (reply.stopReason === 'byteLimit') run.status = 'byte-limit';
    if (fromEnd) page.reverse();
    run.result = { documents: page, hasMore: reply.hasMore && run.status === undefined };
    if (!isAggregationRun(run) && run.target)
      this.host.rememberQueryFields(run.target.id, run.target.database, run.target.collection, reply.documents);
  }

  /** A failed request of the current run. */
  private fail(run: QueryRun, error: unknown, previous: QueryRun | undefined): void {
    if (!isAggregationRun(run)) {
      // Only a lost session is helped by a new one: a refusal or a time
      // limit says why on its own, and a rerun meets it again.
      const text = failureText(error);
      run.error = text === SESSION_LOST ? text + RERUN_ADVICE : text;
      this.cancel(run);
      return;
    }
    const diagnostic = this.host.readAggregationFailure(error);
    const arrived = (run.result?.documents.length ?? 0) > 0;
    run.aggregationDiagnostic = diagnostic;
    run.error = diagnostic.message;
    run.aggregationFailureScope = run.aggregationLabel;
    run.aggregationResultPartial = arrived;
    if (!arrived && previous?.result) {
      // A failed preview keeps what the earlier run showed, marked as retained.
      const failed = run.executed;
      run.result = previous.result;
      run.executed = previous.executed;
      run.aggregationLabel = previous.aggregationLabel;
      run.aggregationThrough = previous.aggregationThrough;
      run.expansion = previous.expansion;
      run.heights = previous.heights;
      run.scroll = previous.scroll;
      run.limit = previous.limit;
      run.budgetMib = previous.budgetMib;
      run.status = previous.status;
      run.aggregationRetainedResults = true;
      run.aggregationResultPartial = previous.aggregationResultPartial ?? previous.error !== undefined;
      if (!sameJson(failed, previous.executed)) run.draftStatus = 'changed';
      else if (previous.draftStatus !== undefined) run.draftStatus = previous.draftStatus;
      else delete run.draftStatus;
    }
    this.cancel(run);
  }

  private cancelInBackground(queryId: string): void {
    this.host.api.cancel(queryId).catch(() => {});
  }

  /** Stops a run without waiting for the back end; what it showed stays. */
  cancel(run: QueryRun): void {
    if (run.comparisonTimer !== undefined) clearTimeout(run.comparisonTimer);
    delete run.comparisonTimer;
    run.comparisonVersion++;
    if (run.draftStatus === 'checking') run.draftStatus = 'changed';
    run.controller.abort();
    run.loading = false;
    if (run.queryId !== undefined) {
      const queryId = run.queryId;
      delete run.queryId;
      this.cancelInBackground(queryId);
    }
    if (run.result) run.result = { documents: run.result.documents, hasMore: false };
  }

  /** The user stops a tab's run. */
  stop(key: string, tabId: string): void {
    const tab = this.host.tabs.tab(key, tabId);
    const run = tab && this.host.tabs.queryRuntime(key, tab);
    if (!run) return;
    this.cancel(run);
    run.status = 'stopped';
    this.host.changed(false, { tab: tabId });
  }

  /**
   * Changes a tab's query text, sort, projection, limit or pipeline. A
   * loading run stops; a run with results is marked when the edited query
   * differs from the one it ran, asking the back end 250 ms after the last
   * edit whether the two would run the same find.
   */
  edit(key: string, tab: StoredTab, changes: TabQueryChanges): void {
    const names = Object.keys(changes) as (keyof TabQueryChanges)[];
    if (names.every((name) => sameJson(tab[name], changes[name]))) return;
    const connection = this.host.tabs.connectionFor(key, tab);
    const runtime = this.host.session(connection);
    const run = runtime.tabs.get(tab.id);
    if (run) this.cancel(run);
    for (const name of names) {
      const value = changes[name];
      if (value === undefined) delete tab[name];
      else (tab as unknown as Record<string, unknown>)[name] = name === 'aggregation' ? deepCopy(value) : value;
    }
    if (run?.result && run.executed) {
      const executed = run.executed;
      const current = tabQuery(tab);
      if (sameJson(current, executed)) delete run.draftStatus;
      else if (tab.kind === 'aggregation' || current.limit !== executed.limit || !this.host.api.equivalent)
        run.draftStatus = 'changed';
      else {
        run.draftStatus = 'checking';
        const version = run.comparisonVersion;
        const generation = runtime.generation;
        const equivalent = this.host.api.equivalent.bind(this.host.api);
        run.comparisonTimer = setTimeout(() => {
          delete run.comparisonTimer;
          const settle = (same: boolean) => {
            if (runtime.tabs.get(tab.id) !== run || runtime.generation !== generation) return;
            if (run.comparisonVersion !== version) return;
            if (same) delete run.draftStatus;
            else run.draftStatus = 'changed';
            this.host.changed(false, { tab: tab.id });
          };
          equivalent(executed, current).then(settle, () => settle(false));
        }, COMPARISON_DELAY_MS);
      }
    } else if (run) runtime.tabs.delete(tab.id);
    // Only the tab's query and run changed: what shows other tabs, the layout or the explorer stays.
    this.host.changed(true, { tab: tab.id });
  }

  /** Every run of the connection stops; save outcomes shown on them go. */
  cancelConnectionQueries(id: string): void {
    for (const run of this.host.runtime.get(id)?.tabs.values() ?? []) {
      delete run.saveStatus;
      this.cancel(run);
    }
    this.host.changed(false, this.host.tabs.connectionScope(id));
  }

  /** A namespace change on the connection: every run stops, marked stale unless told otherwise. */
  stopNamespaceQueries(id: string, withMessage = true): void {
    for (const run of this.host.runtime.get(id)?.tabs.values() ?? []) {
      this.cancel(run);
      run.status = 'stopped';
      if (withMessage) {
        delete run.saveStatus;
        run.error = NAMESPACE_CHANGE_TEXT;
      }
    }
    this.host.changed(false, this.host.tabs.connectionScope(id));
  }
}
