// Named workspaces: several saved connections under one name, each narrowed to
// the namespaces that matter, sharing one editor layout kept by the workspace
// model under "workspace:" + id.
import type { ConnectionState } from '../commandTypes';
import { deliverPendingEdits } from '../kit/pendingEdits';
import { isNamedWorkspaceKey } from './storedWorkspace';
import type { ChangeScope } from './workspaceChanges';
import type { Tabs } from './tabStore';
import { joinOrConnect } from './connectionRuntime';

export const NAMED_WORKSPACES_KEY = 'quorbel.named-workspaces.v1';

export type NamespaceMode = 'all' | 'selection' | 'regex';

export interface DatabaseSelection {
  database: string;
  /** null: the whole database, including collections created later. */
  collections: string[] | null;
}

export interface NamedMember {
  id: string;
  mode: NamespaceMode;
  selection: DatabaseSelection[];
  databasePattern: string;
  collectionPattern: string;
}

export interface NamedWorkspace {
  id: string;
  name: string;
  connections: NamedMember[];
  activeConnection: string | null;
}

export interface NamedWorkspaces {
  version: 1;
  active: string | null;
  workspaces: NamedWorkspace[];
}

export const INVALID_DATA_TEXT = 'Invalid workspace data';
export const INVALID_TEXT_TEXT = 'Invalid workspace text';
export const INVALID_LIST_TEXT = 'Invalid workspace list';
export const UNSUPPORTED_VERSION_TEXT = 'Unsupported named workspace version';
export const INVALID_NAME_TEXT = 'Invalid workspace name or ID';
export const INVALID_MEMBER_TEXT = 'Invalid workspace connection';
export const DUPLICATE_SELECTION_TEXT = 'Duplicate database selection';
export const INVALID_STORED_PATTERN_TEXT = 'Invalid stored regular expression';
export const INVALID_ACTIVE_CONNECTION_TEXT = 'Invalid active connection';
export const INVALID_ACTIVE_WORKSPACE_TEXT = 'Invalid active workspace';
export const NOT_READ_TEXT = 'Saved named workspaces could not be read. Stored data has been retained.';
export const NOT_SAVED_TEXT = 'Named workspace changes could not be saved on this device.';
export const PATTERN_TOO_LONG_TEXT = 'Patterns must be at most 500 characters.';
export const INVALID_PATTERN_TEXT = 'Invalid regular expression.';

export const MAX_PATTERN_LENGTH = 500;
export const MAX_NAME_LENGTH = 100;

export const emptyNamedWorkspaces = (): NamedWorkspaces => ({ version: 1, active: null, workspaces: [] });

export function newMember(id: string): NamedMember {
  return { id, mode: 'all', selection: [], databasePattern: '', collectionPattern: '' };
}

/** The pattern compiled by the web view's own engine: case-sensitive, no flags, no delimiters. */
function compile(pattern: string): RegExp | undefined {
  try {
    return new RegExp(pattern);
  } catch {
    return undefined;
  }
}

export function patternError(pattern: string): string {
  if (pattern.length > MAX_PATTERN_LENGTH) return PATTERN_TOO_LONG_TEXT;
  return compile(pattern) ? '' : INVALID_PATTERN_TEXT;
}

export interface NamespaceFilter {
  database(name: string): boolean;
  collection(database: string, name: string): boolean;
}

const everything: NamespaceFilter = { database: () => true, collection: () => true };
const nothing: NamespaceFilter = { database: () => false, collection: () => false };

export function namespaceFilter(member: NamedMember | undefined): NamespaceFilter {
  if (!member || member.mode === 'all') return everything;
  if (member.mode === 'selection') {
    const entries = new Map(member.selection.map((entry) => [entry.database, entry.collections]));
    return {
      database: (name) => entries.has(name),
      collection: (database, name) => {
        if (!entries.has(database)) return false;
        const collections = entries.get(database);
        return collections === null || collections!.includes(name);
      },
    };
  }
  if (patternError(member.databasePattern) || patternError(member.collectionPattern)) return nothing;
  // A fresh expression per test: no flags means no `lastIndex` state, but an empty pattern still matches all.
  const database = compile(member.databasePattern)!;
  const collection = compile(member.collectionPattern)!;
  return {
    database: (name) => database.test(name),
    collection: (db, name) => database.test(db) && collection.test(name),
  };
}

// ------------------------------------------------------------------ parsing

function object(value: unknown): Record<string, unknown> {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw INVALID_DATA_TEXT;
  return value as Record<string, unknown>;
}

function text(value: unknown): string {
  if (typeof value !== 'string') throw INVALID_TEXT_TEXT;
  return value;
}

function list(value: unknown): unknown[] {
  if (!Array.isArray(value)) throw INVALID_LIST_TEXT;
  return value;
}

function nullableText(value: unknown): string | null {
  return value === null ? null : text(value);
}

function parseMember(value: unknown, seen: Set<string>): NamedMember {
  const raw = object(value);
  const id = text(raw.id);
  const mode = text(raw.mode);
  if (!id || seen.has(id) || (mode !== 'all' && mode !== 'selection' && mode !== 'regex')) throw INVALID_MEMBER_TEXT;
  seen.add(id);
  const databases = new Set<string>();
  const selection = list(raw.selection).map((entryValue): DatabaseSelection => {
    const entry = object(entryValue);
    const database = text(entry.database);
    if (databases.has(database)) throw DUPLICATE_SELECTION_TEXT;
    databases.add(database);
    const collections = entry.collections === null ? null : [...new Set(list(entry.collections).map(text))];
    return { database, collections };
  });
  const databasePattern = text(raw.databasePattern);
  const collectionPattern = text(raw.collectionPattern);
  for (const pattern of [databasePattern, collectionPattern])
    if (pattern.length > MAX_PATTERN_LENGTH || (mode === 'regex' && patternError(pattern))) throw INVALID_STORED_PATTERN_TEXT;
  return { id, mode, selection, databasePattern, collectionPattern };
}

function parseWorkspace(value: unknown, seen: Set<string>): NamedWorkspace {
  const raw = object(value);
  const id = text(raw.id);
  const name = text(raw.name).trim();
  if (!id || seen.has(id) || name.length < 1 || name.length > MAX_NAME_LENGTH) throw INVALID_NAME_TEXT;
  seen.add(id);
  const members = new Set<string>();
  const connections = list(raw.connections).map((member) => parseMember(member, members));
  const activeConnection = nullableText(raw.activeConnection);
  if (activeConnection !== null && !members.has(activeConnection)) throw INVALID_ACTIVE_CONNECTION_TEXT;
  return { id, name, connections, activeConnection };
}

/** The normalized value, or a thrown text naming the first rule broken. */
export function parseNamedWorkspaces(value: unknown): NamedWorkspaces {
  const raw = object(value);
  if (raw.version !== 1) throw UNSUPPORTED_VERSION_TEXT;
  const ids = new Set<string>();
  const workspaces = list(raw.workspaces).map((workspace) => parseWorkspace(workspace, ids));
  const active = nullableText(raw.active);
  if (active !== null && !ids.has(active)) throw INVALID_ACTIVE_WORKSPACE_TEXT;
  return { version: 1, active, workspaces };
}

/** The text of a thrown parse failure, whatever threw it. */
export function failureText(error: unknown): string {
  return typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
}

// -------------------------------------------------------------------- store

export class NamedWorkspaceStore {
  data: NamedWorkspaces = emptyNamedWorkspaces();
  error = '';
  blocked = false;

  constructor(
    readonly storage: Storage | undefined,
    readonly remember: () => boolean,
    readonly notify: () => void,
  ) {
    if (!storage || !remember()) return;
    try {
      const stored = storage.getItem(NAMED_WORKSPACES_KEY);
      if (stored !== null) this.data = parseNamedWorkspaces(JSON.parse(stored));
    } catch {
      // The stored text stays as it is: a later version or a hand edit must not be lost by a save.
      this.data = emptyNamedWorkspaces();
      this.blocked = true;
      this.error = NOT_READ_TEXT;
    }
  }

  changed(): void {
    try {
      if (!this.storage) this.error = NOT_SAVED_TEXT;
      else if (this.remember()) {
        if (!this.blocked) {
          this.storage.setItem(NAMED_WORKSPACES_KEY, JSON.stringify(this.data));
          this.error = '';
        }
      } else {
        this.storage.removeItem(NAMED_WORKSPACES_KEY);
        this.blocked = false;
        this.error = '';
      }
    } catch {
      this.error = NOT_SAVED_TEXT;
    }
    this.notify();
  }

  workspace(id: string | null): NamedWorkspace | undefined {
    return this.data.workspaces.find((workspace) => workspace.id === id);
  }

  /** Throws the parse failure's text for an invalid workspace, changing nothing. */
  save(workspace: NamedWorkspace): NamedWorkspace {
    const [normalized] = parseNamedWorkspaces({ version: 1, active: workspace.id, workspaces: [workspace] }).workspaces;
    this.data.workspaces = [...this.data.workspaces.filter((candidate) => candidate.id !== normalized.id), normalized];
    this.data.active = normalized.id;
    this.changed();
    return normalized;
  }

  select(id: string | null): void {
    // What was typed belongs to the workspace being left.
    deliverPendingEdits();
    this.data.active = id;
    this.changed();
  }

  renameCollection(connectionId: string, database: string, oldName: string, newName: string): void {
    for (const workspace of this.data.workspaces)
      for (const member of workspace.connections) {
        if (member.id !== connectionId) continue;
        for (const entry of member.selection)
          if (entry.database === database && entry.collections?.includes(oldName))
            entry.collections = [...new Set(entry.collections.map((name) => (name === oldName ? newName : name)))];
      }
    this.changed();
  }

  remove(id: string): void {
    deliverPendingEdits();
    this.data.workspaces = this.data.workspaces.filter((workspace) => workspace.id !== id);
    if (this.data.active === id) this.data.active = null;
    this.changed();
  }

  removeConnection(connectionId: string): void {
    for (const workspace of this.data.workspaces) {
      workspace.connections = workspace.connections.filter((member) => member.id !== connectionId);
      if (workspace.activeConnection === connectionId) workspace.activeConnection = workspace.connections[0]?.id ?? null;
    }
    this.changed();
  }
}

// -------------------------------------------------- joins with the model

/** The part of the workspace model the joins use. */
export interface NamedLayouts {
  drafts: { active: string | null };
  readonly tabs: Pick<Tabs, 'ensureNamed' | 'retainMembers'>;
  removeNamed(namedId: string): void;
  switch(key: string): void;
  changed(persist?: boolean, scope?: ChangeScope): void;
}

const memberIds = (workspace: NamedWorkspace) => workspace.connections.map((member) => member.id);

/** At start: every named workspace has its layout, holding only its members' tabs. */
export function joinAtStart(store: NamedWorkspaceStore, model: NamedLayouts): void {
  for (const workspace of store.data.workspaces) {
    model.tabs.ensureNamed(workspace.id, memberIds(workspace));
    model.tabs.retainMembers(workspace.id, memberIds(workspace));
  }
  const active = store.workspace(store.data.active);
  if (active) model.switch(model.tabs.ensureNamed(active.id, memberIds(active)));
  else if (model.drafts.active !== null && isNamedWorkspaceKey(model.drafts.active)) {
    model.drafts.active = null;
    model.changed(true, { concerns: ['layout'] });
  }
}

export function selectNamed(store: NamedWorkspaceStore, model: NamedLayouts, id: string): void {
  const workspace = store.workspace(id);
  if (!workspace) return;
  store.select(id);
  model.switch(model.tabs.ensureNamed(id, memberIds(workspace)));
}

/** After the dialog's save; a new workspace starts without tabs. Throws the parse text when invalid. */
export function saveNamed(store: NamedWorkspaceStore, model: NamedLayouts, workspace: NamedWorkspace): void {
  const existing = store.workspace(workspace.id) !== undefined;
  // Normalize first so an invalid workspace changes neither the store nor the layouts.
  parseNamedWorkspaces({ version: 1, active: workspace.id, workspaces: [workspace] });
  model.tabs.ensureNamed(workspace.id, memberIds(workspace), existing);
  model.tabs.retainMembers(workspace.id, memberIds(workspace));
  store.save(workspace);
  selectNamed(store, model, workspace.id);
}

/** Closes the workspace's own tabs; the members' tabs and drafts stay. */
export function deleteNamed(store: NamedWorkspaceStore, model: NamedLayouts, id: string): void {
  store.remove(id);
  model.removeNamed(id);
}

// ---------------------------------------------------------------- divider

export const DIVIDER_MIN = 200;
export const DIVIDER_MAX = 600;
export const DIVIDER_STEP = 10;

export function dividerMax(parentWidth: number): number {
  return Math.max(DIVIDER_MIN, Math.min(DIVIDER_MAX, Math.floor(parentWidth / 2)));
}

export function clampDivider(width: number, parentWidth: number): number {
  return Math.round(Math.min(dividerMax(parentWidth), Math.max(DIVIDER_MIN, width)));
}

/** The width after a key, or undefined for a key the divider does not take. */
export function dividerKey(key: string, width: number, parentWidth: number): number | undefined {
  switch (key) {
    case 'ArrowLeft':
      return clampDivider(width - DIVIDER_STEP, parentWidth);
    case 'ArrowRight':
      return clampDivider(width + DIVIDER_STEP, parentWidth);
    case 'Home':
      return DIVIDER_MIN;
    case 'End':
      return dividerMax(parentWidth);
    default:
      return undefined;
  }
}

export const dividerValueText = (width: number) => `${width} pixels`;

// ------------------------------------------------------- selection editing

export const CONNECTION_UNAVAILABLE_TEXT = 'Connection unavailable; try again.';
export const CONNECTION_CHANGED_TEXT = 'Connection changed while loading. Refresh the list.';
export const MAX_LISTINGS_IN_FLIGHT = 4;

export interface ListedDatabase {
  name: string;
  collections: string[];
}

/** What loading a member's namespaces needs of the model and the bridge. */
export interface NamespaceSource {
  ensure(id: string): unknown;
  session(id: string): { connected: boolean; generation: number; connectionError?: string };
  connect(id: string, attempt: () => Promise<unknown>, force?: boolean): Promise<void>;
  call(command: 'list_connection_states'): Promise<ConnectionState[]>;
  call(command: 'connect_connection', args: { id: string }): Promise<unknown>;
  call(command: 'list_databases', args: { id: string }): Promise<string[]>;
  call(command: 'list_collections', args: { id: string; database: string }): Promise<string[]>;
}

/** Every database of a member with its collections, sorted; throws a text on failure. */
export async function loadNamespaces(source: NamespaceSource, id: string): Promise<ListedDatabase[]> {
  source.ensure(id);
  await source.connect(id, () => joinOrConnect(source, id), true);
  const session = source.session(id);
  if (!session.connected) throw session.connectionError || CONNECTION_UNAVAILABLE_TEXT;
  const generation = session.generation;
  const databases = [...(await source.call('list_databases', { id }))].sort();
  const listed: ListedDatabase[] = databases.map((name) => ({ name, collections: [] }));
  let next = 0;
  const worker = async () => {
    while (next < listed.length) {
      const entry = listed[next++];
      entry.collections = [...(await source.call('list_collections', { id, database: entry.name }))].sort();
    }
  };
  const workers = Array.from({ length: Math.min(MAX_LISTINGS_IN_FLIGHT, listed.length) }, worker);
  await Promise.all(workers);
  if (source.session(id).generation !== generation) throw CONNECTION_CHANGED_TEXT;
  return listed;
}

export function withDatabase(selection: readonly DatabaseSelection[], database: string, checked: boolean): DatabaseSelection[] {
  const rest = selection.filter((entry) => entry.database !== database);
  return checked ? [...rest, { database, collections: null }] : rest;
}

/** A collection box changed: starts from the listed names, or all shown ones for a whole database. */
export function withCollection(
  selection: readonly DatabaseSelection[],
  database: ListedDatabase,
  collection: string,
  checked: boolean,
): DatabaseSelection[] {
  const entry = selection.find((candidate) => candidate.database === database.name);
  const start = entry ? (entry.collections ?? database.collections) : [];
  const names = checked ? [...new Set([...start, collection])] : start.filter((name) => name !== collection);
  const rest = selection.filter((candidate) => candidate.database !== database.name);
  if (names.length === 0) return rest;
  return entry
    ? selection.map((candidate) => (candidate === entry ? { database: database.name, collections: names } : candidate))
    : [...rest, { database: database.name, collections: names }];
}
