// How the value editor reads one value from its text: MD5 digests and legacy
// UUIDs in the short forms people paste, everything else as query-expression
// source checked by the back end.
import type { BsonTypeName } from '../values/bsonTypes';
import type { BsonValue } from '../values/bsonValue';
import { legacyUuidConstructors, activeLegacyUuidRepresentation } from '../values/legacyUuid';
import { parseTypedValue } from '../values/typedValues';

export const ONE_VALUE_TEXT = 'Enter exactly one BSON value.';

const md5Text = /^\s*(?:[0-9a-fA-F]+\s*$|(?:MD5|md5)\s*\()/;
const legacyUuidText = /^\s*(?:[0-9a-fA-F-]+\s*$|(?:LUUID|CSUUID|JUUID|PYUUID)\s*\()/i;

/** A 32-digit digest or an MD5(…) call as an "md5" value. */
export function parseMd5Source(text: string): BsonValue {
  return parseTypedValue('md5', text);
}

/** A GUID or a legacy UUID constructor call as a "legacyUuid" value. */
export function parseLegacyUuidSource(text: string): BsonValue {
  return parseTypedValue('legacyUuid', text);
}

/** The source of a UUID value of the type. */
export function uuidSourceForType(type: BsonTypeName, uuid: string): string {
  if (type === 'uuid') return `UUID(${JSON.stringify(uuid)})`;
  return `${legacyUuidConstructors[activeLegacyUuidRepresentation()]}(${JSON.stringify(uuid)})`;
}

/**
 * One value from the editor's text: the short MD5 and legacy UUID forms for
 * those types, else the text as the one field of a document the back end parses.
 */
export async function parseOneValue(
  text: string,
  type: BsonTypeName,
  parse: (source: string) => Promise<BsonValue>,
): Promise<BsonValue> {
  if (type === 'md5' && md5Text.test(text)) return parseMd5Source(text);
  if ((type === 'legacyUuid' || type === 'csUuid') && legacyUuidText.test(text)) return parseLegacyUuidSource(text);
  const parsed = await parse(`{value: ${text}\n}`);
  if (parsed.type !== 'object' || parsed.fields.length !== 1 || parsed.fields[0].name !== 'value') throw new Error(ONE_VALUE_TEXT);
  return parsed.fields[0].value;
}

/** A failure as the text the dialogs show: the message alone. */
export function shownError(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
