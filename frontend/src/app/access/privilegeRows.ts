// A custom role's direct privileges as rows the visual editor can show: the
// reading of a privileges value (refusing what the rows cannot hold
// faithfully), the checks a row must pass and the text the rows are sent as.
import type { BsonValue } from '../values/bsonValue';
import {
  ACTION_CATALOGUE,
  appliesToScope,
  availableIn,
  catalogueAction,
  type CatalogueAction,
  type PrivilegeScope,
} from './actionCatalogue';

export interface PrivilegeRow {
  scope: PrivilegeScope;
  database: string;
  collection: string;
  actions: string[];
}

export const PRIVILEGE_TEXTS = {
  notArray: 'Privileges must be an array. Keep editing in Advanced BSON.',
  extraFields: 'This privilege has additional or unsupported fields. Use Advanced BSON to preserve them.',
  actionsNotStrings: 'Actions must be an array of strings. Use Advanced BSON for this definition.',
  resource: 'This resource is not supported visually. Its BSON is preserved in Advanced BSON.',
  database: 'Choose or enter a database for each privilege.',
  collection: 'Choose or enter a collection, or explicitly select an all-collections scope.',
  actions: 'Select at least one action for each privilege.',
  outsideAdmin: 'Roles outside admin can grant privileges only within their own database.',
  scope: 'A selected action does not apply to this resource scope. Remove it or change the scope.',
  incomplete: 'Complete or remove the incomplete visual privilege before switching to Advanced BSON.',
  onlyPrivileges: 'Expected only a privileges array. Keep editing in Advanced BSON.',
  keepEditing: ' Keep editing in Advanced BSON.',
} as const;

export type ReadRows = { rows: PrivilegeRow[] } | { error: string };

type Fields = { name: string; value: BsonValue }[];

function hasExactly(fields: Fields, names: readonly string[]): boolean {
  return fields.length === names.length && names.every((name) => fields.filter((field) => field.name === name).length === 1);
}

const field = (fields: Fields, name: string) => fields.find((candidate) => candidate.name === name)!.value;

function readResource(resource: BsonValue): Omit<PrivilegeRow, 'actions'> | undefined {
  if (resource.type !== 'object') return undefined;
  const fields = resource.fields;
  if (fields.length === 1 && (fields[0].name === 'cluster' || fields[0].name === 'anyResource')) {
    const value = fields[0].value;
    if (value.type !== 'boolean' || !value.value) return undefined;
    return { scope: fields[0].name, database: '', collection: '' };
  }
  if (!hasExactly(fields, ['db', 'collection'])) return undefined;
  const db = field(fields, 'db');
  const collection = field(fields, 'collection');
  if (db.type !== 'string' || collection.type !== 'string') return undefined;
  if (db.value === '' && collection.value !== '') return undefined;
  if (db.value === '') return { scope: 'allDatabases', database: '', collection: '' };
  return {
    scope: collection.value === '' ? 'database' : 'collection',
    database: db.value,
    collection: collection.value,
  };
}

/** The rows of a privileges value, or the first reason the visual form cannot hold it. */
export function readPrivileges(value: BsonValue): ReadRows {
  if (value.type !== 'array') return { error: PRIVILEGE_TEXTS.notArray };
  const rows: PrivilegeRow[] = [];
  for (const element of value.values) {
    if (element.type !== 'object' || !hasExactly(element.fields, ['resource', 'actions'])) {
      return { error: PRIVILEGE_TEXTS.extraFields };
    }
    const actions = field(element.fields, 'actions');
    if (actions.type !== 'array' || actions.values.some((action) => action.type !== 'string')) {
      return { error: PRIVILEGE_TEXTS.actionsNotStrings };
    }
    const resource = readResource(field(element.fields, 'resource'));
    if (!resource) return { error: PRIVILEGE_TEXTS.resource };
    rows.push({ ...resource, actions: actions.values.map((action) => (action as { value: string }).value) });
  }
  return { rows };
}

/** The first rule a row breaks, or undefined when every row passes. */
export function checkRows(rows: readonly PrivilegeRow[], roleDatabase: string): string | undefined {
  for (const row of rows) {
    const named = row.scope === 'collection' || row.scope === 'database';
    if (named && row.database.trim() === '') return PRIVILEGE_TEXTS.database;
    if (row.scope === 'collection' && row.collection.trim() === '') return PRIVILEGE_TEXTS.collection;
    if (row.actions.length === 0 || row.actions.some((action) => action.trim() === '')) return PRIVILEGE_TEXTS.actions;
    if (roleDatabase !== 'admin' && (!named || row.database !== roleDatabase)) return PRIVILEGE_TEXTS.outsideAdmin;
    const misplaced = row.actions.some((name) => {
      const action = catalogueAction(name);
      return action !== undefined && !appliesToScope(action, row.scope);
    });
    if (misplaced) return PRIVILEGE_TEXTS.scope;
  }
  return undefined;
}

function resourceOf(row: PrivilegeRow): Record<string, string | boolean> {
  switch (row.scope) {
    case 'collection':
      return { db: row.database, collection: row.collection };
    case 'database':
      return { db: row.database, collection: '' };
    case 'allDatabases':
      return { db: '', collection: '' };
    case 'cluster':
      return { cluster: true };
    case 'anyResource':
      return { anyResource: true };
  }
}

/** The privileges text of the rows: a JSON array indented by two spaces. */
export function serializeRows(rows: readonly PrivilegeRow[]): string {
  return JSON.stringify(
    rows.map((row) => ({ resource: resourceOf(row), actions: row.actions })),
    null,
    2,
  );
}

/**
 * The text the role editor receives for the rows: the text the editor started
 * from when the rows serialise to the baseline, so an edit and its undo leave
 * the role unchanged.
 */
export function reportedText(rows: readonly PrivilegeRow[], baseline: string, baselineSource: string): string {
  const text = serializeRows(rows);
  return text === baseline ? baselineSource : text;
}

/** The catalogue entries a row can still be given: not assigned, applicable and known to the server. */
export function offeredActions(row: PrivilegeRow, version: string | null | undefined, search = ''): CatalogueAction[] {
  const needle = search.toLowerCase();
  return ACTION_CATALOGUE.filter(
    (action) =>
      !row.actions.includes(action.name) &&
      appliesToScope(action, row.scope) &&
      availableIn(action, version) &&
      `${action.label} ${action.name} ${action.description}`.toLowerCase().includes(needle),
  );
}

/** The picker's choices appended to the row's actions in the order they were checked, if still offered. */
export function addPicked(row: PrivilegeRow, checked: readonly string[], version: string | null | undefined): string[] {
  const offered = new Set(offeredActions(row, version).map((action) => action.name));
  return [...row.actions, ...checked.filter((name) => offered.has(name))];
}

/** The source sent to parse a privileges text when switching to the visual form. */
export const privilegesSource = (text: string) => `{ privileges: ${text} }`;

/** Reads the parsed `{ privileges: … }` document into rows that pass the row check. */
export function readParsedPrivileges(parsed: BsonValue, roleDatabase: string): ReadRows {
  if (parsed.type !== 'object' || parsed.fields.length !== 1 || parsed.fields[0].name !== 'privileges') {
    return { error: PRIVILEGE_TEXTS.onlyPrivileges };
  }
  const read = readPrivileges(parsed.fields[0].value);
  if ('error' in read) return read;
  const problem = checkRows(read.rows, roleDatabase);
  if (problem !== undefined) return { error: problem + PRIVILEGE_TEXTS.keepEditing };
  return read;
}
