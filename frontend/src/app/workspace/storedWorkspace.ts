// The workspace as it is kept in local storage between runs: editor groups,
// tabs, explorer state, result column layouts and relations per saved
// connection and per named workspace.
//
// `parseStoredWorkspace` is the one reader. It never repairs: the first broken
// rule rejects everything, so the caller can leave the stored text alone. It
// builds every object from the member names the format lists, so stored text
// can neither smuggle members through nor reach a prototype.
import type { QueryDefinition } from '../commandTypes';
import { rewriteLegacyUuidCalls } from '../values/legacyUuid';
import { readRelationDefinitions, type RelationDefinition } from '../values/relationDefinitions';
import { clampColumnWidth } from './queryDefaults';

export const WORKSPACE_KEY = 'quorbel.workspace.v1';
export const REMEMBER_KEY = 'quorbel.workspace.remember';

export const NAMED_WORKSPACE_PREFIX = 'workspace:';
export const MAXIMUM_TAB_LIMIT = 10_000;

export interface ResultColumn {
  id: string;
  kind: 'field';
  field: string;
}

export interface ColumnWidth {
  id: string;
  width: number;
}

export interface CollectionSettings {
  database: string;
  collection: string;
  columns: ResultColumn[];
  order?: string[];
  widths?: ColumnWidth[];
}

export interface StageDraft {
  id: string;
  source: string;
  enabled: boolean;
}

export interface AggregationDraft {
  mode: 'source' | 'stages';
  stages: StageDraft[];
  selected?: string;
}

export interface ScrollPosition {
  top: number;
  left: number;
}

export type ResultView = 'tree' | 'raw';
export type TabKind = 'aggregation' | 'shell';

export interface StoredTab {
  id: string;
  kind?: TabKind;
  aggregation?: AggregationDraft;
  shellMember?: string;
  connectionId?: string;
  database: string;
  collection: string;
  /** The query source; the pipeline source of an aggregation tab; the script of a shell tab. */
  filter: string;
  sort?: string;
  projection?: string;
  /** Page size; an aggregation tab keeps its output limit here. */
  limit: number;
  title?: string;
  scroll?: ScrollPosition;
  view?: ResultView;
}

export interface EditorGroup {
  tabs: StoredTab[];
  active: string | null;
}

export interface WorkspaceRecord {
  id: string;
  groups: EditorGroup[];
  activeGroup: number;
  ratio: number;
  search: string;
  database: string;
  collection: string;
  expandedDatabases?: string[];
  collectionSettings?: CollectionSettings[];
  relations?: RelationDefinition[];
}

export interface StoredWorkspace {
  version: 2;
  active: string | null;
  workspaces: WorkspaceRecord[];
}

// ------------------------------------------------------------ constructors

export function fieldColumn(field: string): ResultColumn {
  return { id: `field:${field}`, kind: 'field', field };
}

/** The workspace key of a named workspace; every other key is a saved connection's id. */
export function namedWorkspaceKey(id: string): string {
  return `${NAMED_WORKSPACE_PREFIX}${id}`;
}

export function isNamedWorkspaceKey(key: string): boolean {
  return key.startsWith(NAMED_WORKSPACE_PREFIX);
}

export function emptyWorkspaceDrafts(): StoredWorkspace {
  return { version: 2, active: null, workspaces: [] };
}

export function emptyEditorGroup(): EditorGroup {
  return { tabs: [], active: null };
}

/** The query a tab would run, with its legacy UUID calls already rewritten. */
export function tabQuery(tab: StoredTab): QueryDefinition {
  return {
    filter: rewriteLegacyUuidCalls(tab.filter),
    sort: rewriteLegacyUuidCalls(tab.sort || '{}'),
    projection: rewriteLegacyUuidCalls(tab.projection || '{}'),
    limit: tab.limit,
  };
}

// ------------------------------------------------------------------ reader

export const WORKSPACE_TEXTS = {
  data: 'Invalid workspace data',
  text: 'Invalid text',
  list: 'Invalid list',
  version: 'Unsupported workspace version',
  workspaceId: 'Invalid workspace ID',
  tab: 'Invalid tab',
  tabConnection: 'Invalid tab connection',
  scroll: 'Invalid scroll position',
  view: 'Invalid result view',
  kind: 'Unsupported tab kind',
  aggregation: 'Invalid aggregation tab',
  pipelineMode: 'Invalid pipeline mode',
  stage: 'Invalid pipeline stage',
  shellTarget: 'Invalid shell target',
  activeTab: 'Invalid active tab',
  layout: 'Invalid layout',
  duplicateSettings: 'Duplicate collection settings',
  column: 'Invalid result column',
  columnId: 'Invalid column ID',
  columnWidth: 'Invalid column width',
  namedRelations: 'Relations belong to a connection, not a named layout',
  activeWorkspace: 'Invalid active workspace',
} as const;

type Fields = Record<string, unknown>;

function refuse(text: string): never {
  throw new Error(text);
}

function object(value: unknown): Fields {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) refuse(WORKSPACE_TEXTS.data);
  return value as Fields;
}

/** A member of the value itself, never one reached through its prototype. */
function own(value: Fields, name: string): unknown {
  return Object.prototype.hasOwnProperty.call(value, name) ? value[name] : undefined;
}

function text(value: unknown): string {
  if (typeof value !== 'string') refuse(WORKSPACE_TEXTS.text);
  return value;
}

function optionalText(value: Fields, name: string): string | undefined {
  const member = own(value, name);
  return member === undefined ? undefined : text(member);
}

function list(value: unknown): unknown[] {
  if (!Array.isArray(value)) refuse(WORKSPACE_TEXTS.list);
  return value;
}

const isFiniteNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

const isIntegerIn = (value: unknown, low: number, high: number): value is number =>
  typeof value === 'number' && Number.isInteger(value) && value >= low && value <= high;

function readAggregation(value: unknown): AggregationDraft {
  const fields = object(value);
  const mode = own(fields, 'mode');
  if (mode !== 'source' && mode !== 'stages') refuse(WORKSPACE_TEXTS.pipelineMode);
  const ids = new Set<string>();
  const stages = list(own(fields, 'stages')).map((item): StageDraft => {
    const stage = object(item);
    const id = own(stage, 'id');
    const enabled = own(stage, 'enabled');
    if (typeof id !== 'string' || id === '' || ids.has(id) || typeof enabled !== 'boolean') refuse(WORKSPACE_TEXTS.stage);
    ids.add(id);
    return { id, source: text(own(stage, 'source')), enabled };
  });
  const draft: AggregationDraft = { mode, stages };
  const selected = optionalText(fields, 'selected');
  if (selected !== undefined) draft.selected = selected;
  return draft;
}

function readTab(value: unknown, workspaceKey: string, tabIds: Set<string>): StoredTab {
  const fields = object(value);
  const id = own(fields, 'id');
  const limit = own(fields, 'limit');
  if (typeof id !== 'string' || id === '' || tabIds.has(id) || !isIntegerIn(limit, 1, MAXIMUM_TAB_LIMIT)) refuse(WORKSPACE_TEXTS.tab);
  tabIds.add(id);

  const connectionId = own(fields, 'connectionId');
  if (connectionId !== undefined && typeof connectionId !== 'string') refuse(WORKSPACE_TEXTS.tabConnection);
  if (isNamedWorkspaceKey(workspaceKey)) {
    if (connectionId === undefined || isNamedWorkspaceKey(connectionId)) refuse(WORKSPACE_TEXTS.tabConnection);
  } else if (connectionId !== undefined && connectionId !== workspaceKey) refuse(WORKSPACE_TEXTS.tabConnection);

  let scroll: ScrollPosition | undefined;
  const storedScroll = own(fields, 'scroll');
  if (storedScroll !== undefined) {
    const position =
      typeof storedScroll === 'object' && storedScroll !== null && !Array.isArray(storedScroll)
        ? (storedScroll as Fields)
        : refuse(WORKSPACE_TEXTS.scroll);
    const top = own(position, 'top');
    const left = own(position, 'left');
    if (!isFiniteNumber(top) || top < 0 || !isFiniteNumber(left) || left < 0) refuse(WORKSPACE_TEXTS.scroll);
    scroll = { top, left };
  }

  const view = own(fields, 'view');
  if (view !== undefined && view !== 'tree' && view !== 'raw') refuse(WORKSPACE_TEXTS.view);
  const kind = own(fields, 'kind');
  if (kind !== undefined && kind !== 'shell' && kind !== 'aggregation') refuse(WORKSPACE_TEXTS.kind);

  let aggregation: AggregationDraft | undefined;
  const storedAggregation = own(fields, 'aggregation');
  if (storedAggregation !== undefined) {
    if (kind !== 'aggregation') refuse(WORKSPACE_TEXTS.aggregation);
    aggregation = readAggregation(storedAggregation);
  }
  const shellMember = own(fields, 'shellMember');
  if (shellMember !== undefined && kind !== 'shell') refuse(WORKSPACE_TEXTS.shellTarget);

  // Members in the order the format writes them.
  const tab: StoredTab = {} as StoredTab;
  tab.id = id;
  if (kind !== undefined) tab.kind = kind;
  if (aggregation !== undefined) tab.aggregation = aggregation;
  if (shellMember !== undefined) tab.shellMember = text(shellMember);
  if (connectionId !== undefined) tab.connectionId = connectionId;
  tab.database = text(own(fields, 'database'));
  tab.collection = text(own(fields, 'collection'));
  tab.filter = text(own(fields, 'filter'));
  const sort = optionalText(fields, 'sort');
  if (sort !== undefined) tab.sort = sort;
  const projection = optionalText(fields, 'projection');
  if (projection !== undefined) tab.projection = projection;
  tab.limit = limit;
  const title = optionalText(fields, 'title');
  if (title !== undefined) tab.title = title;
  if (scroll !== undefined) tab.scroll = scroll;
  if (view !== undefined) tab.view = view;
  return tab;
}

function readGroup(value: unknown, workspaceKey: string, tabIds: Set<string>): EditorGroup {
  const fields = object(value);
  const tabs = list(own(fields, 'tabs')).map((tab) => readTab(tab, workspaceKey, tabIds));
  const active = own(fields, 'active');
  if (active !== null && typeof active !== 'string') refuse(WORKSPACE_TEXTS.activeTab);
  if (tabs.length === 0 ? active !== null : !tabs.some((tab) => tab.id === active)) refuse(WORKSPACE_TEXTS.activeTab);
  return { tabs, active };
}

/** Ids of `order` or `widths`: each a field column's id, each once. */
function checkColumnIds(ids: unknown[]): void {
  const seen = new Set<unknown>();
  for (const id of ids) {
    if (typeof id !== 'string' || !id.startsWith('field:') || seen.has(id)) refuse(WORKSPACE_TEXTS.columnId);
    seen.add(id);
  }
}

function readCollectionSettings(value: unknown): CollectionSettings[] {
  const namespaces = new Set<string>();
  return list(value).map((item): CollectionSettings => {
    const fields = object(item);
    const database = text(own(fields, 'database'));
    const collection = text(own(fields, 'collection'));
    const namespace = JSON.stringify([database, collection]);
    if (namespaces.has(namespace)) refuse(WORKSPACE_TEXTS.duplicateSettings);
    namespaces.add(namespace);

    const columnIds = new Set<string>();
    const columns = list(own(fields, 'columns')).map((entry): ResultColumn => {
      const column = object(entry);
      const field = own(column, 'field');
      const id = own(column, 'id');
      if (
        own(column, 'kind') !== 'field' ||
        typeof field !== 'string' ||
        id !== `field:${field}` ||
        field === '_id' ||
        columnIds.has(id)
      )
        refuse(WORKSPACE_TEXTS.column);
      columnIds.add(id);
      return fieldColumn(field);
    });
    const settings: CollectionSettings = { database, collection, columns };

    const storedOrder = own(fields, 'order');
    if (storedOrder !== undefined) {
      const order = list(storedOrder);
      checkColumnIds(order);
      settings.order = order as string[];
    }
    const storedWidths = own(fields, 'widths');
    if (storedWidths !== undefined) {
      const entries = list(storedWidths).map(object);
      checkColumnIds(entries.map((entry) => own(entry, 'id')));
      settings.widths = entries.map((entry): ColumnWidth => {
        const width = own(entry, 'width');
        if (!isFiniteNumber(width)) refuse(WORKSPACE_TEXTS.columnWidth);
        return { id: own(entry, 'id') as string, width: clampColumnWidth(width) };
      });
    }
    return settings;
  });
}

function readWorkspace(value: unknown, workspaceIds: Set<string>, tabIds: Set<string>): WorkspaceRecord {
  const fields = object(value);
  const id = own(fields, 'id');
  if (typeof id !== 'string' || id === '' || workspaceIds.has(id)) refuse(WORKSPACE_TEXTS.workspaceId);
  workspaceIds.add(id);

  const groups = list(own(fields, 'groups')).map((group) => readGroup(group, id, tabIds));
  const activeGroup = own(fields, 'activeGroup');
  const ratio = own(fields, 'ratio');
  if (
    groups.length < 1 ||
    groups.length > 2 ||
    !isIntegerIn(activeGroup, 0, groups.length - 1) ||
    !isFiniteNumber(ratio) ||
    ratio < 25 ||
    ratio > 75
  )
    refuse(WORKSPACE_TEXTS.layout);

  const storedSettings = own(fields, 'collectionSettings');
  const collectionSettings = storedSettings === undefined ? undefined : readCollectionSettings(storedSettings);

  const storedRelations = own(fields, 'relations');
  let relations: RelationDefinition[] | undefined;
  if (storedRelations !== undefined) {
    relations = readRelationDefinitions(storedRelations);
    if (relations.length > 0 && isNamedWorkspaceKey(id)) refuse(WORKSPACE_TEXTS.namedRelations);
  }

  const record: WorkspaceRecord = {
    id,
    groups,
    activeGroup,
    ratio,
    search: text(own(fields, 'search')),
    database: text(own(fields, 'database')),
    collection: text(own(fields, 'collection')),
  };
  const storedExpanded = own(fields, 'expandedDatabases');
  if (storedExpanded !== undefined) record.expandedDatabases = [...new Set(list(storedExpanded).map(text))];
  if (collectionSettings !== undefined) record.collectionSettings = collectionSettings;
  if (relations !== undefined) record.relations = relations;
  return record;
}

/**
 * The stored workspace read from its parsed JSON value, always as version 2,
 * or a thrown error naming the first rule the value breaks.
 */
export function parseStoredWorkspace(value: unknown): StoredWorkspace {
  const fields = object(value);
  const version = own(fields, 'version');
  if (version !== 1 && version !== 2) refuse(WORKSPACE_TEXTS.version);
  const workspaceIds = new Set<string>();
  const tabIds = new Set<string>();
  const workspaces = list(own(fields, 'workspaces')).map((workspace) => readWorkspace(workspace, workspaceIds, tabIds));
  const active = own(fields, 'active');
  if (active !== null && (typeof active !== 'string' || !workspaceIds.has(active))) refuse(WORKSPACE_TEXTS.activeWorkspace);
  return { version: 2, active, workspaces };
}
