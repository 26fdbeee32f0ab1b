// The index editor's form and every rule over it, as pure functions: the form
// read from a listed index (or the reason it cannot be), the definition sent
// to the back end, the kind of change an edit makes, the form's own rules,
// the matching shell command, and the texts the manager's rows show.
import type { IndexDefinition, IndexInfo, IndexKey, IndexKind } from '../commandTypes';
import { formatBsonSource } from '../values/bsonSource';
import type { BsonField, BsonValue } from '../values/bsonValue';
import { pluralOf } from '../kit/counted';

export const INDEX_KINDS: readonly IndexKind[] = ['asc', 'desc', 'text', '2dsphere', '2d', 'hashed'];
export const KIND_LABELS: Readonly<Record<IndexKind, string>> = {
  asc: 'Ascending (1)',
  desc: 'Descending (-1)',
  text: 'Text',
  '2dsphere': '2dsphere',
  '2d': '2d',
  hashed: 'Hashed',
};

export type TtlUnit = 'seconds' | 'minutes' | 'hours' | 'days';
export const TTL_UNITS: readonly TtlUnit[] = ['seconds', 'minutes', 'hours', 'days'];
export const UNIT_SECONDS: Readonly<Record<TtlUnit, number>> = { seconds: 1, minutes: 60, hours: 3600, days: 86400 };
/** The largest expiry the server takes, in seconds. */
export const TTL_MAX_SECONDS = 2_147_483_647;

export const ID_INDEX_TEXT = 'The _id index cannot be changed.';
export const CLUSTERED_TEXT = 'A clustered index cannot be changed.';
export const BUILDING_TEXT = 'This index is still building.';
export const NO_KEY_DOCUMENT_TEXT = 'This index has no key document.';
export const NO_WEIGHTS_TEXT = 'This text index lists no weights.';
export const unsupportedKeyText = (value: string) => `The editor does not support ${value} keys. Use the shell to change this index.`;

export const NO_KEYS_TEXT = 'Add at least one property to the index.';
export const HASHED_UNIQUE_TEXT = 'Hashed indexes cannot be unique.';
export const SPARSE_PARTIAL_TEXT = 'An index cannot be both sparse and partial. Clear one of them.';
export const NO_CHANGES_TEXT = 'No changes to save.';
export const ttlRuleText = (unit: TtlUnit) =>
  `Enter a whole number of ${unit} up to ${grouped(Math.floor(TTL_MAX_SECONDS / UNIT_SECONDS[unit]))}.`;

export const PATH_RULE_TEXT = 'Enter a dotted property path, such as address.city, or $** for a wildcard index.';
export const pathTakenText = (path: string) => `${path} is already in the index.`;

/** The editor's state of one index. */
export interface IndexForm {
  name: string;
  keys: IndexKey[];
  unique: boolean;
  sparse: boolean;
  hidden: boolean;
  background: boolean;
  ttl: boolean;
  ttlValue: string;
  ttlUnit: TtlUnit;
  partialFilter: string;
  collation: string;
  options: string;
}

export type ChangeKind =
  | { kind: 'none' }
  | { kind: 'modify'; hidden: boolean | null; expireAfterSeconds: number | null }
  | { kind: 'rebuild'; renaming: boolean };

/** What the editor asks the manager to send. */
export type SaveRequest =
  | { kind: 'create'; definition: IndexDefinition }
  | { kind: 'modify'; name: string; hidden: boolean | null; expireAfterSeconds: number | null }
  | { kind: 'rebuild'; name: string; definition: IndexDefinition; renaming: boolean };

export const BUSY_LABELS = {
  create: 'Creating the index…',
  save: 'Saving the index…',
  rename: 'Building the new index…',
  rebuild: 'Rebuilding the index…',
  hide: 'Hiding the index…',
  unhide: 'Unhiding the index…',
  drop: 'Dropping the index…',
} as const;

export const busyLabelOf = (request: SaveRequest): string =>
  request.kind === 'create'
    ? BUSY_LABELS.create
    : request.kind === 'modify'
      ? BUSY_LABELS.save
      : request.renaming
        ? BUSY_LABELS.rename
        : BUSY_LABELS.rebuild;

const numberFormat = new Intl.NumberFormat();
/** A whole number with the locale's digit grouping. */
export const grouped = (value: number) => numberFormat.format(value);

export function emptyForm(): IndexForm {
  return {
    name: '',
    keys: [],
    unique: false,
    sparse: false,
    hidden: false,
    background: false,
    ttl: false,
    ttlValue: '',
    ttlUnit: 'seconds',
    partialFilter: '',
    collation: '',
    options: '',
  };
}

export const shortValue = (kind: IndexKind) => (kind === 'asc' ? '1' : kind === 'desc' ? '-1' : kind);

export const defaultIndexName = (keys: readonly IndexKey[]) => keys.map((key) => `${key.field}_${shortValue(key.kind)}`).join('_');

// ------------------------------------------------------------ reading specs

const member = (value: BsonValue | undefined, name: string): BsonValue | undefined =>
  value?.type === 'object' ? value.fields.find((field) => field.name === name)?.value : undefined;

/** A numeric value as a number; undefined for every other type. */
function numeric(value: BsonValue | undefined): number | undefined {
  if (!value) return undefined;
  switch (value.type) {
    case 'int32':
    case 'double':
      return value.value;
    case 'long':
    case 'decimal128':
      return Number(value.value);
    default:
      return undefined;
  }
}

/** A flag as the server may store it: a boolean, or a number that is true when not zero. */
function flag(value: BsonValue | undefined): boolean {
  if (value?.type === 'boolean') return value.value;
  const number = numeric(value);
  return number !== undefined && number !== 0 && !Number.isNaN(number);
}

function keyKind(value: BsonValue): IndexKind | undefined {
  const number = numeric(value);
  if (number !== undefined) return number > 0 ? 'asc' : number < 0 ? 'desc' : undefined;
  if (value.type === 'string' && (INDEX_KINDS as readonly string[]).includes(value.value)) return value.value as IndexKind;
  return undefined;
}

/** The keys of a listed definition, or the reason they cannot be read. */
export function readIndexKeys(spec: BsonValue): { keys: IndexKey[] } | { reason: string } {
  const key = member(spec, 'key');
  if (key?.type !== 'object') return { reason: NO_KEY_DOCUMENT_TEXT };
  const weights = member(spec, 'weights');
  if (key.fields.some((field) => field.name === '_fts') && weights?.type !== 'object') return { reason: NO_WEIGHTS_TEXT };
  const keys: IndexKey[] = [];
  for (const field of key.fields) {
    if (field.name === '_ftsx') continue;
    if (field.name === '_fts' && weights?.type === 'object') {
      for (const weight of weights.fields) keys.push({ field: weight.name, kind: 'text' });
      continue;
    }
    const kind = keyKind(field.value);
    if (!kind) return { reason: unsupportedKeyText(formatBsonSource(field.value)) };
    keys.push({ field: field.name, kind });
  }
  return { keys };
}

/** Why a listed index cannot be edited, or nothing when it can. */
export function editReason(info: IndexInfo): string | undefined {
  const made = formFromIndex(info);
  return 'reason' in made ? made.reason : undefined;
}

const OWN_FIELDS = new Set([
  'v',
  'key',
  'name',
  'ns',
  'unique',
  'sparse',
  'hidden',
  'background',
  'expireAfterSeconds',
  'partialFilterExpression',
  'collation',
]);

/** A member the server fills in by itself, left out of Other options. */
function isDefault(field: BsonField): boolean {
  const { name, value } = field;
  if (name === 'textIndexVersion' || name === '2dsphereIndexVersion') return true;
  if (name === 'default_language') return value.type === 'string' && value.value === 'english';
  if (name === 'language_override') return value.type === 'string' && value.value === 'language';
  if (name === 'weights') return value.type === 'object' && value.fields.every((weight) => numeric(weight.value) === 1);
  return false;
}

/** The largest of days, hours and minutes that divides `seconds` exactly; seconds otherwise and for 0. */
export function ttlUnitOf(seconds: number): TtlUnit {
  if (seconds === 0 || !Number.isInteger(seconds)) return 'seconds';
  for (const unit of ['days', 'hours', 'minutes'] as const) if (seconds % UNIT_SECONDS[unit] === 0) return unit;
  return 'seconds';
}

/** The form of a listed index, or the reason the editor cannot show it. */
export function formFromIndex(info: IndexInfo): { form: IndexForm } | { reason: string } {
  const spec = info.spec;
  if (info.name === '_id_') return { reason: ID_INDEX_TEXT };
  if (flag(member(spec, 'clustered'))) return { reason: CLUSTERED_TEXT };
  if (info.building) return { reason: BUILDING_TEXT };
  const read = readIndexKeys(spec);
  if ('reason' in read) return read;
  const form = emptyForm();
  form.name = info.name;
  form.keys = read.keys;
  form.unique = flag(member(spec, 'unique'));
  form.sparse = flag(member(spec, 'sparse'));
  form.hidden = flag(member(spec, 'hidden'));
  form.background = flag(member(spec, 'background'));
  const expiry = numeric(member(spec, 'expireAfterSeconds'));
  if (expiry !== undefined) {
    form.ttl = true;
    form.ttlUnit = ttlUnitOf(expiry);
    form.ttlValue = String(expiry / UNIT_SECONDS[form.ttlUnit]);
  }
  const partial = member(spec, 'partialFilterExpression');
  if (partial) form.partialFilter = formatBsonSource(partial);
  const collation = member(spec, 'collation');
  if (collation) form.collation = formatBsonSource(collation);
  const others = spec.type === 'object' ? spec.fields.filter((field) => !OWN_FIELDS.has(field.name) && !isDefault(field)) : [];
  if (others.length > 0) form.options = formatBsonSource({ type: 'object', fields: others });
  return { form };
}

// ------------------------------------------------------- from form to index

/** The expiry in seconds when the TTL is on and its value is acceptable; null otherwise. */
export function ttlSeconds(form: IndexForm): number | null {
  if (!form.ttl) return null;
  const text = form.ttlValue.trim();
  if (!/^\d+$/.test(text)) return null;
  const seconds = Number(text) * UNIT_SECONDS[form.ttlUnit];
  return seconds <= TTL_MAX_SECONDS ? seconds : null;
}

/** True while the TTL is on and its value breaks the rule. */
export const ttlInvalid = (form: IndexForm) => form.ttl && ttlSeconds(form) === null;

export function definitionFromForm(form: IndexForm): IndexDefinition {
  return {
    name: form.name,
    keys: form.keys.map((key) => ({ ...key })),
    unique: form.unique,
    sparse: form.sparse,
    hidden: form.hidden,
    background: form.background,
    expireAfterSeconds: ttlSeconds(form),
    partialFilter: form.partialFilter.trim(),
    collation: form.collation.trim(),
    options: form.options.trim(),
  };
}

function named(form: IndexForm): IndexDefinition {
  const definition = definitionFromForm(form);
  if (definition.name === '') definition.name = defaultIndexName(definition.keys);
  return definition;
}

/** What saving `current` over the index that opened as `original` needs. */
export function changeKind(original: IndexForm, current: IndexForm): ChangeKind {
  const before = named(original);
  const after = named(current);
  if (JSON.stringify(before) === JSON.stringify(after)) return { kind: 'none' };
  const settled = (definition: IndexDefinition): IndexDefinition => ({
    ...definition,
    hidden: false,
    expireAfterSeconds: definition.expireAfterSeconds === null ? null : 0,
  });
  if (JSON.stringify(settled(before)) !== JSON.stringify(settled(after)))
    return { kind: 'rebuild', renaming: before.name !== after.name };
  return {
    kind: 'modify',
    hidden: before.hidden !== after.hidden ? after.hidden : null,
    expireAfterSeconds: before.expireAfterSeconds !== after.expireAfterSeconds ? (after.expireAfterSeconds ?? null) : null,
  };
}

/** The first rule the form breaks, or nothing; `original` is the edited index's form. */
export function formProblem(form: IndexForm, original?: IndexForm): string | undefined {
  if (form.keys.length === 0) return NO_KEYS_TEXT;
  if (form.unique && form.keys.some((key) => key.kind === 'hashed')) return HASHED_UNIQUE_TEXT;
  if (form.sparse && form.partialFilter.trim() !== '') return SPARSE_PARTIAL_TEXT;
  if (ttlInvalid(form)) return ttlRuleText(form.ttlUnit);
  if (original && changeKind(original, form).kind === 'none') return NO_CHANGES_TEXT;
  return undefined;
}

/** The request the editor hands over, once the form passes its rules. */
export function saveRequest(form: IndexForm, original?: { name: string; form: IndexForm }): SaveRequest | undefined {
  if (!original) return { kind: 'create', definition: definitionFromForm(form) };
  const change = changeKind(original.form, form);
  if (change.kind === 'none') return undefined;
  if (change.kind === 'modify')
    return { kind: 'modify', name: original.name, hidden: change.hidden, expireAfterSeconds: change.expireAfterSeconds };
  return { kind: 'rebuild', name: original.name, definition: definitionFromForm(form), renaming: change.renaming };
}

// ------------------------------------------------------------------ preview

const IDENTIFIER = /^[A-Za-z_$][A-Za-z0-9_$]*$/;
const fieldSource = (field: string) => (IDENTIFIER.test(field) ? field : JSON.stringify(field));
const valueSource = (kind: IndexKind) => (kind === 'asc' ? '1' : kind === 'desc' ? '-1' : JSON.stringify(kind));

/** The createIndex call of the shell that matches the form, in four lines. */
export function commandPreview(collection: string, form: IndexForm): string {
  const keys = form.keys.map((key) => `${fieldSource(key.field)}: ${valueSource(key.kind)}`).join(', ');
  const options = [`name: ${JSON.stringify(form.name === '' ? defaultIndexName(form.keys) : form.name)}`];
  for (const name of ['unique', 'sparse', 'hidden', 'background'] as const) if (form[name]) options.push(`${name}: true`);
  const seconds = ttlSeconds(form);
  if (seconds !== null) options.push(`expireAfterSeconds: ${seconds}`);
  const partial = form.partialFilter.trim();
  if (partial !== '') options.push(`partialFilterExpression: ${partial}`);
  const collation = form.collation.trim();
  if (collation !== '') options.push(`collation: ${collation}`);
  const others = form.options.trim();
  const inner = others.startsWith('{') && others.endsWith('}') ? others.slice(1, -1).trim() : form.options;
  if (inner !== '') options.push(inner);
  return [`db.getCollection(${JSON.stringify(collection)}).createIndex(`, `  { ${keys} },`, `  { ${options.join(', ')} }`, ')'].join(
    '\n',
  );
}

// --------------------------------------------------------------- typed path

/** Why a typed path cannot be added to the keys, or nothing. */
export function typedPathProblem(text: string, keys: readonly IndexKey[]): string | undefined {
  const path = text.trim();
  if (path !== '$**') {
    const base = path.endsWith('.$**') ? path.slice(0, -4) : path;
    if (path === '' || path.startsWith('$') || path.split('.').includes('') || base.includes('$**')) return PATH_RULE_TEXT;
  }
  if (keys.some((key) => key.field === path)) return pathTakenText(path);
  return undefined;
}

// ------------------------------------------------------------- row display

/** A TTL as the list shows it: 1 day, 2 hours, 90 seconds. */
export function ttlDurationText(seconds: number): string {
  const unit = ttlUnitOf(seconds);
  const count = seconds / UNIT_SECONDS[unit];
  return `${grouped(count)} ${pluralOf(count, unit.slice(0, -1), unit)}`;
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** Bytes on disk: whole bytes below 1 KB, one decimal above. */
export function sizeText(bytes: number | null): string {
  if (bytes === null) return '—';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return unit === 0 ? `${bytes} B` : `${value.toFixed(1)} ${SIZE_UNITS[unit]}`;
}

export const usedText = (count: number | null) => (count === null ? '—' : `${grouped(count)} ${pluralOf(count, 'time')}`);

export const sinceText = (since: string | null) => (since === null ? undefined : `Since ${new Date(since).toLocaleString()}`);

/** The keys column: the keys as the editor reads them, else the key document's source. */
export function keysText(spec: BsonValue): string {
  const read = readIndexKeys(spec);
  if ('keys' in read) return read.keys.map((key) => `${key.field}: ${shortValue(key.kind)}`).join(', ');
  const key = member(spec, 'key');
  return key ? formatBsonSource(key) : '';
}

const isWildcard = (path: string) => path === '$**' || path.endsWith('.$**');

/** The properties column's badges, in their fixed order. */
export function indexBadges(info: IndexInfo): string[] {
  const spec = info.spec;
  const badges: string[] = [];
  if (info.building) badges.push('building');
  if (flag(member(spec, 'clustered'))) badges.push('clustered');
  for (const name of ['unique', 'sparse', 'hidden'] as const) if (flag(member(spec, name))) badges.push(name);
  const expiry = numeric(member(spec, 'expireAfterSeconds'));
  if (expiry !== undefined) badges.push(`TTL ${ttlDurationText(expiry)}`);
  if (member(spec, 'partialFilterExpression')) badges.push('partial');
  const collation = member(spec, 'collation');
  if (collation) {
    const locale = member(collation, 'locale');
    badges.push(locale?.type === 'string' ? `collation ${locale.value}` : 'collation');
  }
  const key = member(spec, 'key');
  const fields = key?.type === 'object' ? key.fields : [];
  const kinds = new Set<string>();
  for (const field of fields) {
    if (field.name === '_fts') kinds.add('text');
    else if (field.value.type === 'string') kinds.add(field.value.value);
  }
  for (const kind of ['text', '2dsphere', '2d', 'hashed']) if (kinds.has(kind)) badges.push(kind);
  if (fields.some((field) => isWildcard(field.name))) badges.push('wildcard');
  return badges;
}

/** The flags a row's actions read: the hidden flag, the clustered flag and the unique flag. */
export const specFlag = (info: IndexInfo, name: 'hidden' | 'clustered' | 'unique') => flag(member(info.spec, name));

// ---------------------------------------------------------- property list

export interface PropertyEntry {
  path: string;
  types: string[];
}

const collator = new Intl.Collator();

/**
 * The key builder's properties: _id, the readable key paths of the listed
 * indexes and the remembered field catalogue, one entry per path, sorted.
 */
export function propertyEntries(
  catalogue: readonly { path: string[]; types: string[] }[],
  indexes: readonly IndexInfo[],
): PropertyEntry[] {
  const entries = new Map<string, PropertyEntry>();
  const add = (path: string, types: string[] = []) => {
    const known = entries.get(path);
    if (!known) entries.set(path, { path, types: [...types] });
    else for (const type of types) if (!known.types.includes(type)) known.types.push(type);
  };
  add('_id');
  for (const info of indexes) {
    const read = readIndexKeys(info.spec);
    if ('keys' in read) for (const key of read.keys) add(key.field);
  }
  for (const entry of catalogue) add(entry.path.join('.'), entry.types);
  return [...entries.values()].sort((a, b) => collator.compare(a.path, b.path));
}

/** The entries whose path holds the trimmed filter text, in any letter case. */
export function filterEntries(entries: readonly PropertyEntry[], filter: string): PropertyEntry[] {
  const needle = filter.trim().toLowerCase();
  return needle === '' ? [...entries] : entries.filter((entry) => entry.path.toLowerCase().includes(needle));
}
