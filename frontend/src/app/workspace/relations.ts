// Relations as the front end uses them: the texts a user types for a source
// path, a target field and target names; which relation serves a value;
// DBRefs; the identifiers a value refers to and the filter that finds them;
// and the short text that describes the documents found.
//
// A value from a result is outside input: it never becomes query text except
// through `formatBsonSource`, and only after the checks below allowed it.
import type { BsonField, BsonValue } from '../values/bsonValue';
import { formatBsonSource } from '../values/bsonSource';
import { DOTTED_PATH_TEXT, MAXIMUM_DISPLAY_TEMPLATE, parseDottedPath } from '../values/relationDefinitions';
import { isTemplateText, renderTemplate, type TemplateLookup } from '../values/valueSummary';

export type { RelationDefinition } from '../values/relationDefinitions';

/** A source path: field names, null for each element of an array. */
export type SourcePath = (string | null)[];

export const SOURCE_PATH_SYNTAX_TEXT = 'Use a field path such as customerId, items[].productId, or ["literal.key"].';
export const SOURCE_PATH_RULES_TEXT = 'Enter a source path with at most 32 segments and no null bytes.';
export const TARGET_FIELD_TEXT = DOTTED_PATH_TEXT;
export const TARGET_DATABASE_TEXT = 'Enter a valid target database name.';
export const TARGET_COLLECTION_TEXT = 'Enter a valid target collection or view name.';
export const DISPLAY_TEMPLATE_TEXT = `Use at most ${MAXIMUM_DISPLAY_TEMPLATE} characters and no control characters except tabs and line breaks in the display template.`;
export const LOOKUP_COUNT_TEXT = 'Choose between 1 and 100 reference values. Large or nested arrays are not expanded automatically.';
export const LOOKUP_DESTINATIONS_TEXT = 'Preview DBRefs with different destinations individually.';
export const LOOKUP_TYPES_TEXT =
  'References need non-null scalar IDs, DBRefs, or an array of them. Nulls, regexes, objects and nested arrays cannot be used as lookup values.';
export const LOOKUP_DOUBLE_TEXT = 'Non-finite doubles cannot be used as reference values.';
export const LOOKUP_BUDGET_TEXT = 'Reference values exceed the 64 KiB lookup budget.';
export const LOOKUP_FIELD_TEXT = 'Invalid target field path.';

export const MAXIMUM_LOOKUP_VALUES = 100;
export const LOOKUP_BUDGET_BYTES = 65_536;
export const MAXIMUM_PATH_SEGMENTS = 32;
/** How many documents a display describes, and how long one description may be. */
export const DISPLAY_DOCUMENTS = 20;
export const DISPLAY_SUMMARY_LIMIT = 160;

const plainName = /^[A-Za-z_][A-Za-z0-9_]*/u;
const utf8Length = (text: string) => new TextEncoder().encode(text).length;

/** Reads `["…"]` at `start` of `text`: the name and where it ends, or nothing. */
function quotedSegment(text: string, start: number): { name: string; end: number } | undefined {
  if (text[start] !== '[' || text[start + 1] !== '"') return undefined;
  let index = start + 2;
  while (index < text.length && text[index] !== '"') index += text[index] === '\\' ? 2 : 1;
  if (index >= text.length || text[index + 1] !== ']') return undefined;
  try {
    const name: unknown = JSON.parse(text.slice(start + 1, index + 1));
    return typeof name === 'string' ? { name, end: index + 2 } : undefined;
  } catch {
    return undefined;
  }
}

/** Whether a path keeps the segment rules: 1 to 32 segments, a name first, names of at most 1,024 characters without NUL. */
export function validSourcePath(path: SourcePath): boolean {
  return (
    path.length >= 1 &&
    path.length <= MAXIMUM_PATH_SEGMENTS &&
    path.every(
      (segment, index) =>
        (segment === null && index > 0) || (typeof segment === 'string' && segment.length <= 1024 && !segment.includes('\0')),
    )
  );
}

/** The "Source field path" text as segments; throws with the text the user sees. */
export function parseSourcePath(input: string): SourcePath {
  const text = input.trim();
  const path: SourcePath = [];
  let index = 0;
  const segment = (): void => {
    const quoted = quotedSegment(text, index);
    if (quoted) {
      path.push(quoted.name);
      index = quoted.end;
      return;
    }
    const plain = plainName.exec(text.slice(index));
    if (!plain) throw new Error(SOURCE_PATH_SYNTAX_TEXT);
    path.push(plain[0]);
    index += plain[0].length;
  };
  segment();
  while (index < text.length) {
    if (text.startsWith('[]', index)) {
      path.push(null);
      index += 2;
    } else if (text.startsWith('["', index)) {
      segment();
    } else if (text[index] === '.') {
      index++;
      if (index === text.length) throw new Error(SOURCE_PATH_RULES_TEXT);
      segment();
    } else throw new Error(SOURCE_PATH_SYNTAX_TEXT);
  }
  if (!validSourcePath(path)) throw new Error(SOURCE_PATH_RULES_TEXT);
  return path;
}

/** A source path as the user writes it; reads back to the same segments. */
export function writeSourcePath(path: readonly (string | null)[]): string {
  return path
    .map((segment, index) => {
      if (segment === null) return '[]';
      if (plainName.exec(segment)?.[0] === segment) return index > 0 ? `.${segment}` : segment;
      return `[${JSON.stringify(segment)}]`;
    })
    .join('');
}

/** The "Target field" text as names; throws with the text the user sees. */
export function parseTargetField(text: string): string[] {
  return parseDottedPath(text);
}

/** Why the target names cannot be used, or nothing. */
export function targetNamesError(database: string, collection: string): string | undefined {
  if (database === '' || utf8Length(database) > 63 || /[\s\0/\\."$]/u.test(database)) return TARGET_DATABASE_TEXT;
  if (collection.trim() === '' || /[\0$]/u.test(collection) || utf8Length(`${database}.${collection}`) > 255)
    return TARGET_COLLECTION_TEXT;
  return undefined;
}

/** Why a display template cannot be used, or nothing. */
export function displayTemplateError(template: string): string | undefined {
  return isTemplateText(template, MAXIMUM_DISPLAY_TEMPLATE) ? undefined : DISPLAY_TEMPLATE_TEXT;
}

const withoutTrailingElements = (path: readonly (string | null)[]) => {
  let end = path.length;
  while (end > 0 && path[end - 1] === null) end--;
  return path.slice(0, end);
};

/** Equal once trailing element segments are dropped: a relation on an array's elements serves the array too. */
export function samePath(a: readonly (string | null)[], b: readonly (string | null)[]): boolean {
  const left = withoutTrailingElements(a);
  const right = withoutTrailingElements(b);
  return left.length === right.length && left.every((segment, index) => segment === right[index]);
}

const lookupTypes = new Set<BsonValue['type']>([
  'string',
  'boolean',
  'int32',
  'long',
  'double',
  'decimal128',
  'objectId',
  'uuid',
  'csUuid',
  'legacyUuid',
  'md5',
  'binary',
  'date',
  'timestamp',
]);

export const isLookupType = (value: BsonValue) => lookupTypes.has(value.type);

export interface DbRef {
  ref: string;
  id: BsonValue;
  db?: string;
}

const fieldsNamed = (fields: readonly BsonField[], name: string) => fields.filter((field) => field.name === name);

/** The value as a DBRef: one non-empty "$ref", one "$id" of a lookup type, at most one non-empty "$db". */
export function dbRef(value: BsonValue): DbRef | undefined {
  if (value.type !== 'object') return undefined;
  const refs = fieldsNamed(value.fields, '$ref');
  const ids = fieldsNamed(value.fields, '$id');
  const dbs = fieldsNamed(value.fields, '$db');
  if (refs.length !== 1 || ids.length !== 1 || dbs.length > 1) return undefined;
  const [ref] = refs;
  const [id] = ids;
  if (ref.value.type !== 'string' || ref.value.value === '' || !isLookupType(id.value)) return undefined;
  if (dbs.length === 0) return { ref: ref.value.value, id: id.value };
  const db = dbs[0].value;
  if (db.type !== 'string' || db.value === '') return undefined;
  return { ref: ref.value.value, id: id.value, db: db.value };
}

export interface Destination {
  database: string;
  collection: string;
}

/** Where the DBRefs of a value (one, or an array of up to 100 of the same destination) point, or nothing. */
export function dbRefDestination(value: BsonValue, sourceDatabase: string): Destination | undefined {
  const elements = value.type === 'array' ? value.values : [value];
  if (elements.length < 1 || elements.length > MAXIMUM_LOOKUP_VALUES) return undefined;
  const refs = elements.map(dbRef);
  if (refs.some((ref) => ref === undefined)) return undefined;
  const first = refs[0]!;
  if (refs.some((ref) => ref!.ref !== first.ref || ref!.db !== first.db)) return undefined;
  return { database: first.db ?? sourceDatabase, collection: first.ref };
}

export type Outcome<T> = { ok: true; value: T } | { ok: false; error: string };

/** The distinct identifiers a value refers to, in first-seen order, or the text saying why there are none. */
export function lookupValues(value: BsonValue): Outcome<BsonValue[]> {
  const elements = value.type === 'array' ? value.values : [value];
  if (elements.length < 1 || elements.length > MAXIMUM_LOOKUP_VALUES) return { ok: false, error: LOOKUP_COUNT_TEXT };
  const refs = elements.map(dbRef);
  const firstRef = refs.find((ref) => ref !== undefined);
  if (firstRef && refs.some((ref) => ref === undefined || ref.ref !== firstRef.ref || ref.db !== firstRef.db))
    return { ok: false, error: LOOKUP_DESTINATIONS_TEXT };
  const ids = elements.map((element, index) => refs[index]?.id ?? element);
  if (!ids.every(isLookupType)) return { ok: false, error: LOOKUP_TYPES_TEXT };
  if (ids.some((id) => id.type === 'double' && !Number.isFinite(id.value))) return { ok: false, error: LOOKUP_DOUBLE_TEXT };
  const sources = ids.map((id) => formatBsonSource(id));
  let bytes = 0;
  for (const source of sources) {
    bytes += utf8Length(source);
    if (bytes > LOOKUP_BUDGET_BYTES) return { ok: false, error: LOOKUP_BUDGET_TEXT };
  }
  const seen = new Set<string>();
  const distinct: BsonValue[] = [];
  ids.forEach((id, index) => {
    if (seen.has(sources[index])) return;
    seen.add(sources[index]);
    distinct.push(id);
  });
  return { ok: true, value: distinct };
}

/** {"<target field>": {"$in": [values]}} as query text. */
export function lookupFilter(targetField: readonly string[], values: readonly BsonValue[]): Outcome<string> {
  let canonical: string[];
  try {
    canonical = parseDottedPath(targetField.join('.'));
  } catch {
    return { ok: false, error: LOOKUP_FIELD_TEXT };
  }
  if (canonical.length !== targetField.length || canonical.some((name, index) => name !== targetField[index]))
    return { ok: false, error: LOOKUP_FIELD_TEXT };
  const filter: BsonValue = {
    type: 'object',
    fields: [
      {
        name: targetField.join('.'),
        value: { type: 'object', fields: [{ name: '$in', value: { type: 'array', values: [...values] } }] },
      },
    ],
  };
  return { ok: true, value: formatBsonSource(filter) };
}

/** The lookup filter of a value, straight from the value: both checks in order. */
export function referenceFilter(targetField: readonly string[], value: BsonValue): Outcome<string> {
  const values = lookupValues(value);
  return values.ok ? lookupFilter(targetField, values.value) : values;
}

/** A member of a document reached through nested objects only. */
function valueThroughObjects(document: BsonValue, names: readonly (string | null)[]): BsonValue | undefined {
  let current: BsonValue | undefined = document;
  for (const name of names) {
    if (name === null || current?.type !== 'object') return undefined;
    current = current.fields.find((field) => field.name === name)?.value;
  }
  return current;
}

/** How a relation's template reads a referenced document. */
export function documentLookup(document: BsonValue): TemplateLookup {
  return (name) => {
    if (name === '$fieldCount') return document.type === 'object' ? { type: 'int32', value: document.fields.length } : undefined;
    try {
      const names = name.startsWith('["') ? parseSourcePath(name) : parseDottedPath(name);
      return valueThroughObjects(document, names);
    } catch {
      return undefined;
    }
  };
}

/**
 * What a display shows for the documents a lookup found: each of the first 20
 * rendered with the default value settings, repeats dropped, joined with "; ",
 * and "…" when the server has more.
 */
export function displayText(template: string, documents: readonly BsonValue[], hasMore: boolean, now: number): string {
  const texts: string[] = [];
  for (const document of documents.slice(0, DISPLAY_DOCUMENTS)) {
    const text = renderTemplate(template, documentLookup(document), {}, now, DISPLAY_SUMMARY_LIMIT);
    if (text !== '' && !texts.includes(text)) texts.push(text);
  }
  if (texts.length === 0) return '';
  if (hasMore || documents.length > DISPLAY_DOCUMENTS) texts.push('…');
  return texts.join('; ');
}
