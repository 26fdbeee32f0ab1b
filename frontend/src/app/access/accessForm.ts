// The user and role editor's form logic: reading a listed user or role, the
// definition text built from the changed fields alone, and when saving is
// not offered.
import type { AccessKind } from '../commandTypes';
import { formatBsonSource } from '../values/bsonSource';
import type { BsonValue } from '../values/bsonValue';

/**
 * One assigned role. Rows read from the server hold role then db, rows added
 * in the form db then role: the order is kept when the rows are sent.
 */
export type RoleRow = { role: string; db: string };

export type DefinitionField = 'privileges' | 'customData' | 'authenticationRestrictions' | 'mechanisms';

export const DEFINITION_FIELDS: Record<AccessKind, readonly DefinitionField[]> = {
  user: ['customData', 'authenticationRestrictions', 'mechanisms'],
  role: ['privileges', 'authenticationRestrictions'],
};

export const FIELD_LABELS: Record<DefinitionField, string> = {
  privileges: 'Direct privileges',
  customData: 'Custom data',
  authenticationRestrictions: 'Authentication restrictions',
  mechanisms: 'Authentication mechanisms',
};

export const EXTERNAL_DATABASE = '$external';

function member(document: BsonValue | undefined, name: string): BsonValue | undefined {
  if (document?.type !== 'object') return undefined;
  return document.fields.find((field) => field.name === name)?.value;
}

/** The name of a listed user or role; empty when missing or not a text. */
export function accessName(document: BsonValue | undefined, kind: AccessKind): string {
  const value = member(document, kind);
  return value?.type === 'string' ? value.value : '';
}

export function isBuiltin(document: BsonValue | undefined): boolean {
  const value = member(document, 'isBuiltin');
  return value?.type === 'boolean' && value.value;
}

/** The assigned roles: elements of "roles" with text "role" and "db", in order; others skipped. */
export function assignedRoles(document: BsonValue | undefined): RoleRow[] {
  const roles = member(document, 'roles');
  if (roles?.type !== 'array') return [];
  const rows: RoleRow[] = [];
  for (const element of roles.values) {
    const role = member(element, 'role');
    const db = member(element, 'db');
    if (role?.type === 'string' && db?.type === 'string') rows.push({ role: role.value, db: db.value });
  }
  return rows;
}

/** The text a definition field starts with: the loaded value as source, else an empty document or list. */
export function initialFieldText(document: BsonValue | undefined, field: DefinitionField): string {
  const value = member(document, field);
  if (value !== undefined) return formatBsonSource(value);
  return field === 'customData' ? '{}' : '[]';
}

export function fieldValue(document: BsonValue | undefined, field: DefinitionField): BsonValue | undefined {
  return member(document, field);
}

export const passwordApplies = (kind: AccessKind, database: string) => kind === 'user' && database !== EXTERNAL_DATABASE;

export interface FormState {
  kind: AccessKind;
  database: string;
  /** The document the form opened, absent for a new user or role. */
  loaded?: BsonValue;
  name: string;
  rows: readonly RoleRow[];
  fields: Partial<Record<DefinitionField, string>>;
  password: string;
}

/** The definition sent on save: required fields when creating, else only what changed. */
export function definitionText(form: FormState): string {
  const entries: string[] = [];
  const loaded = form.loaded;
  if (loaded === undefined || JSON.stringify(form.rows) !== JSON.stringify(assignedRoles(loaded))) {
    entries.push(`roles: ${JSON.stringify(form.rows)}`);
  }
  for (const field of DEFINITION_FIELDS[form.kind]) {
    const text = form.fields[field] ?? initialFieldText(loaded, field);
    if ((loaded === undefined && field === 'privileges') || text !== initialFieldText(loaded, field)) {
      entries.push(`${field}: ${text}`);
    }
  }
  return entries.length === 0 ? '{}' : `{${entries.join(',\n')}}`;
}

/** The password sent with the save, or null. */
export function sentPassword(form: FormState): string | null {
  return passwordApplies(form.kind, form.database) && form.password !== '' ? form.password : null;
}

/** Whether saving is held back; `privilegesValid` is the privilege editor's last report. */
export function saveBlocked(form: FormState, privilegesValid: boolean): boolean {
  if (form.kind === 'role' && !privilegesValid) return true;
  if (form.name === '') return true;
  if (form.rows.some((row) => row.db === '' || row.role === '')) return true;
  if (passwordApplies(form.kind, form.database) && form.loaded === undefined && form.password === '') return true;
  return form.loaded !== undefined && definitionText(form) === '{}' && sentPassword(form) === null;
}

/** The form's content for the unsaved-changes check. */
export const formSnapshot = (form: FormState) =>
  JSON.stringify([form.name, form.rows, DEFINITION_FIELDS[form.kind].map((field) => form.fields[field] ?? null), form.password]);
