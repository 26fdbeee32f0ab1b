// The front end's side of query and aggregation runs: the latest run of each
// tab and what a connection holds while the page is open. Never stored.
import type { BsonValue } from '../values/bsonValue';
import type { QueryDefinition } from '../commandTypes';
import type { BoundaryMove, CountChange, PageEdges, PagePosition } from './pagePosition';
import type { ScrollPosition } from './storedWorkspace';

export const aggregationFailureCategories = [
  'permission',
  'authentication',
  'timeout',
  'expression',
  'unsupported',
  'resource',
  'namespace',
  'session',
  'connection',
  'server',
] as const;

export type AggregationFailureCategory = (typeof aggregationFailureCategories)[number];

/** A failed aggregation read, as its tab shows it. */
export interface AggregationFailure {
  kind: 'aggregation';
  category: AggregationFailureCategory;
  message: string;
  messageTruncated: boolean;
  code?: number;
  codeName?: string;
  stages: string[];
  phase?: 'start' | 'batch';
}

export type RunStatus = 'row-limit' | 'byte-limit' | 'stopped';

export interface RunTarget {
  id: string;
  database: string;
  collection: string;
}

export interface RunResult {
  /** In display order, also when the page was read from the end. */
  documents: BsonValue[];
  hasMore: boolean;
}

/** The front end's side of one query session: the latest run of one tab. Never stored. */
export interface QueryRun {
  token: number;
  loading: boolean;
  /** Held while a back-end session may be open under it. */
  queryId?: string;
  controller: AbortController;
  limit: number;
  budgetMib: number;
  position: PagePosition;
  /** A number, null when the count is unknown or failed, absent when none was asked. */
  total?: number | null;
  /** Why the count failed (the count ran out of time is no failure: the total is then "many"). */
  countFailure?: string;
  /** The count still running for the query, asked beside an earlier page of it or this one: it lands on whichever page shows then. */
  pendingCount?: object;
  executed?: QueryDefinition;
  target?: RunTarget;
  expansion: Map<string, boolean>;
  heights: Map<string, number>;
  result?: RunResult;
  /** How many documents the page held when the server said it had no more for it. */
  serverEndedAt?: number;
  /** The total counted before this page, when the page ended short of it and was counted again. */
  recountedFrom?: number;
  /** The server said more documents match after this full page. */
  beyondPage?: boolean;
  /** The total was counted again because the collection changed since an earlier count. */
  countChange?: CountChange;
  /** The page is being counted again, after its edge with the page before moved. */
  recheckingCount?: boolean;
  /** What the back end named of the page's edges, when the step to it asked. */
  edges?: PageEdges;
  /** How the page's edge with the page the reader came from moved. */
  boundaryMove?: BoundaryMove;
  status?: RunStatus;
  error?: string;
  draftStatus?: 'checking' | 'changed';
  comparisonTimer?: ReturnType<typeof setTimeout>;
  comparisonVersion: number;
  scroll?: ScrollPosition;
  saveStatus?: string;
  aggregationLabel?: string;
  aggregationThrough?: number;
  aggregationDiagnostic?: AggregationFailure;
  aggregationFailureScope?: string;
  aggregationResultPartial?: boolean;
  aggregationRetainedResults?: boolean;
}

export interface ConnectionRuntime {
  connected: boolean;
  connecting: boolean;
  generation: number;
  tabs: Map<string, QueryRun>;
  connectionError?: string;
  namespaceRevision?: number;
}
