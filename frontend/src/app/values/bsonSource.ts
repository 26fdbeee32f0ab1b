// BSON values as query-expression source with constructors, the source text of
// a document's _id, and reads and edits of a document at a value path (field
// positions, not names, since a document may repeat a name).
import type { BsonField, BsonObject, BsonValue } from './bsonValue';
import {
  activeLegacyUuidRepresentation,
  legacyBase64ToUuid,
  legacyUuidConstructors,
  uuidToLegacyBase64,
  type LegacyUuidRepresentation,
} from './legacyUuid';

export const PROPERTY_GONE_TEXT = 'The property no longer exists.';
export const CHOOSE_PROPERTY_TEXT = 'Choose a property to rename.';
export const ID_READ_ONLY_TEXT = '_id and its descendants are read-only.';
export const RENAME_TO_ID_TEXT = 'A property cannot be renamed to _id.';
export const ARRAY_RENAME_TEXT = 'Array elements cannot be renamed.';
export const DOCUMENT_NOT_OBJECT_TEXT = 'Document must be an object.';
export const propertyExistsText = (name: string) => `A property named ${JSON.stringify(name)} already exists here.`;

export type ValuePath = readonly number[];

const json = JSON.stringify;
const indent = (depth: number) => '  '.repeat(depth);

function doubleText(value: number): string {
  return Object.is(value, -0) ? '-0' : String(value);
}

/** Source text of a value; objects always spread over several lines, arrays only when `multiline`. */
export function formatBsonSource(
  value: BsonValue,
  depth = 0,
  multiline = false,
  representation: LegacyUuidRepresentation = activeLegacyUuidRepresentation(),
): string {
  const nested = (inner: BsonValue) => formatBsonSource(inner, depth + 1, multiline, representation);
  switch (value.type) {
    case 'null':
      return 'null';
    case 'boolean':
      return value.value ? 'true' : 'false';
    case 'string':
      return json(value.value);
    case 'int32':
      return String(value.value);
    case 'double':
      return `Double(${json(doubleText(value.value))})`;
    case 'long':
      return `Long(${json(value.value)})`;
    case 'decimal128':
      return `Decimal128(${json(value.value)})`;
    case 'objectId':
      return `ObjectId(${json(value.value)})`;
    case 'uuid':
      return `UUID(${json(value.value)})`;
    case 'md5':
      return `MD5(${json(value.value)})`;
    case 'csUuid': {
      const text =
        representation === 'csharp' ? value.value : legacyBase64ToUuid(uuidToLegacyBase64(value.value, 'csharp'), representation);
      return `${legacyUuidConstructors[representation]}(${json(text)})`;
    }
    case 'legacyUuid':
      return `${legacyUuidConstructors[representation]}(${json(legacyBase64ToUuid(value.base64, representation))})`;
    case 'date':
      return 'iso' in value ? `ISODate(${json(value.iso)})` : `DateMillis(${json(value.milliseconds)})`;
    case 'binary':
      return `BinData(${value.subtype}, ${json(value.base64)})`;
    case 'timestamp':
      return `Timestamp(${value.time}, ${value.increment})`;
    case 'regex':
      return `RegExp(${json(value.pattern)}, ${json(value.options)})`;
    case 'minKey':
      return 'MinKey()';
    case 'maxKey':
      return 'MaxKey()';
    case 'array':
      if (multiline && value.values.length > 0) {
        const lines = value.values.map((element) => indent(depth + 1) + nested(element));
        return `[\n${lines.join(',\n')}\n${indent(depth)}]`;
      }
      return `[${value.values.map(nested).join(', ')}]`;
    case 'object': {
      if (value.fields.length === 0) return '{}';
      const lines = value.fields.map((field) => `${indent(depth + 1)}${json(field.name)}: ${nested(field.value)}`);
      return `{\n${lines.join(',\n')}\n${indent(depth)}}`;
    }
  }
}

/** A whole document as the editors show it: multi-line, in the active representation. */
export function formatDocumentSource(document: BsonValue): string {
  return formatBsonSource(document, 0, true, activeLegacyUuidRepresentation());
}

/**
 * The source of the document's one _id, always in the C# order so that it
 * reads back to the same bytes; nothing when there is no _id or more than one.
 */
export function documentIdSource(document: BsonObject): string | undefined {
  const ids = document.fields.filter((field) => field.name === '_id');
  return ids.length === 1 ? formatBsonSource(ids[0].value, 0, false, 'csharp') : undefined;
}

function childAt(value: BsonValue, position: number): BsonValue | undefined {
  if (value.type === 'object') return value.fields[position]?.value;
  if (value.type === 'array') return value.values[position];
  return undefined;
}

export function valueAtPath(document: BsonValue, path: ValuePath): BsonValue {
  let current = document;
  for (const position of path) {
    const next = childAt(current, position);
    if (next === undefined) throw new Error(PROPERTY_GONE_TEXT);
    current = next;
  }
  return current;
}

function startsAtId(document: BsonValue, path: ValuePath): boolean {
  return path.length > 0 && document.type === 'object' && document.fields[path[0]]?.name === '_id';
}

function copy<T extends BsonValue>(value: T): T {
  return structuredClone(value);
}

export function renamePropertyAt(document: BsonValue, path: ValuePath, name: string): BsonValue {
  if (path.length === 0) throw new Error(CHOOSE_PROPERTY_TEXT);
  if (startsAtId(document, path)) throw new Error(ID_READ_ONLY_TEXT);
  if (path.length === 1 && name === '_id') throw new Error(RENAME_TO_ID_TEXT);
  const result = copy(document);
  const parent = valueAtPath(result, path.slice(0, -1));
  if (parent.type !== 'object') throw new Error(ARRAY_RENAME_TEXT);
  const last = path[path.length - 1];
  const field: BsonField | undefined = parent.fields[last];
  if (!field) throw new Error(PROPERTY_GONE_TEXT);
  if (parent.fields.some((other, index) => index !== last && other.name === name)) {
    throw new Error(propertyExistsText(name));
  }
  field.name = name;
  return result;
}

export function setValueAtPath(document: BsonValue, path: ValuePath, value: BsonValue): BsonValue {
  if (path.length === 0) {
    if (value.type !== 'object') throw new Error(DOCUMENT_NOT_OBJECT_TEXT);
    return value;
  }
  if (startsAtId(document, path)) throw new Error(ID_READ_ONLY_TEXT);
  const result = copy(document);
  const parent = valueAtPath(result, path.slice(0, -1));
  const last = path[path.length - 1];
  if (parent.type === 'object' && parent.fields[last]) parent.fields[last].value = value;
  else if (parent.type === 'array' && last < parent.values.length) parent.values[last] = value;
  else throw new Error(PROPERTY_GONE_TEXT);
  return result;
}
