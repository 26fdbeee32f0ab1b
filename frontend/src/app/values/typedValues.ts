// How one value is typed in as text, shown as text, created new or converted
// to another type. Every editor of a single value goes through these rules,
// so a value typed anywhere gets the same checks, the same messages and the
// canonical form the back end accepts.
import { formatBsonSource } from './bsonSource';
import { bsonTypeLabels, type BsonTypeName } from './bsonTypes';
import type { BsonValue, DateValue } from './bsonValue';
import {
  activeLegacyUuidRepresentation,
  INVALID_UUID_TEXT,
  legacyBase64ToUuid,
  legacyUuidConstructors,
  parseLegacyUuidInput,
  uuidToLegacyBase64,
} from './legacyUuid';

export type ValueQuotes = 'always' | 'never' | 'auto';
export type DateFormat = 'iso' | 'utc' | 'local';

export interface ValueDisplaySettings {
  valueQuotes?: ValueQuotes;
  dateFormat?: DateFormat;
  showRelativeTime?: boolean;
}

type ValueOf<T extends BsonTypeName> = Extract<BsonValue, { type: T }>;

export const EMPTY_STRING_TEXT = 'Empty string';
export const BOOLEAN_TEXT = 'Choose true or false.';
export const INT32_TEXT = 'Enter a whole number between -2147483648 and 2147483647.';
export const LONG_TEXT = 'Enter a signed 64-bit whole number.';
export const LONG_RANGE_TEXT = 'Number is outside the signed 64-bit range.';
export const DOUBLE_TEXT = 'Enter a finite number within the Double range.';
export const NEGATIVE_ZERO_TEXT = 'Negative zero cannot be saved through JSON transport.';
export const DECIMAL128_TEXT = 'Enter a Decimal128 number.';
export const OBJECT_ID_TEXT = 'Enter a 24-digit hexadecimal ObjectId.';
export const MD5_TEXT = 'Enter an MD5 digest as exactly 32 hexadecimal digits. MD5() encodes a digest; it does not hash text.';
export const SOURCE_EDITOR_TEXT = 'Use the source editor for this value type.';
export const EPOCH_MILLIS_TEXT = 'Enter signed 64-bit epoch milliseconds.';
export const EPOCH_RANGE_TEXT = 'Date is outside the signed 64-bit millisecond range.';
export const ISO_DATE_TEXT = 'Use an ISO date/time with timezone, e.g. 2026-09-21T14:30:00.000Z.';
export const CALENDAR_TEXT = 'Enter a valid calendar date and time.';
export const UUID_TEXT = INVALID_UUID_TEXT;

export const roundedToDoubleText = (label: string, number: string) =>
  `${label} ${number} cannot be stored exactly as a Double; it was rounded.`;
export const replacedValueText = (source: string, target: string, replacement: string) =>
  `This ${source} value cannot be converted to ${target}, so it was replaced with ${replacement}. Edit it before saving.`;

/** The first and last instants that have an ISO form (years 0000 to 9999). */
export const ISO_MIN_MILLIS = -62_167_219_200_000;
export const ISO_MAX_MILLIS = 253_402_300_799_999;
const INT64_MIN = -(2n ** 63n);
const INT64_MAX = 2n ** 63n - 1n;

const textEditableTypes: ReadonlySet<BsonTypeName> = new Set([
  'string',
  'boolean',
  'int32',
  'long',
  'double',
  'decimal128',
  'date',
  'uuid',
  'csUuid',
  'legacyUuid',
  'md5',
  'objectId',
]);

export function isTextEditable(type: BsonTypeName): boolean {
  return textEditableTypes.has(type);
}

/**
 * The text an editor shows for a refused value: the message alone, without
 * the "Error: " a thrown error gains when it is turned into text. The editor
 * keeps the user's text and stores nothing until it parses.
 */
export function refusalText(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  return text.replace(/^Error: /, '');
}

// ---------------------------------------------------------------- display

export const invisibleCharacterPattern = /^[\p{White_Space}\p{Cc}\p{Cf}\p{Default_Ignorable_Code_Point}]$/u;

const isInvisible = (character: string) => invisibleCharacterPattern.test(character);

const characterNames: Readonly<Record<string, string>> = {
  ' ': 'space',
  '\t': 'tab',
  '\n': 'line break',
  '\r': 'carriage return',
  '\u200b': 'zero-width space',
  '\u00a0': 'non-breaking space',
};

function characterName(character: string): string {
  const known = characterNames[character];
  if (known) return known;
  const code = character.codePointAt(0)!.toString(16).toUpperCase().padStart(4, '0');
  return `invisible character (U+${code})`;
}

function describeRuns(prefix: string, characters: readonly string[]): string[] {
  const items: string[] = [];
  for (let start = 0; start < characters.length;) {
    let end = start + 1;
    while (end < characters.length && characters[end] === characters[start]) end++;
    const count = end - start;
    items.push(`${prefix} ${count > 1 ? `${count} × ` : ''}${characterName(characters[start])}`);
    start = end;
  }
  return items;
}

/** What is invisible in a text, for a tooltip or a screen reader; empty when nothing is. */
export function describeInvisibleCharacters(text: string): string {
  if (text === '') return EMPTY_STRING_TEXT;
  const characters = Array.from(text);
  let leading = 0;
  while (leading < characters.length && isInvisible(characters[leading])) leading++;
  if (leading === characters.length) return describeRuns('Only', characters).join(' · ');
  let trailing = characters.length;
  while (trailing > leading && isInvisible(characters[trailing - 1])) trailing--;
  const inner = characters.slice(leading, trailing).filter((character) => character !== ' ' && isInvisible(character));
  return [
    ...describeRuns('Leading', characters.slice(0, leading)),
    ...describeRuns('Trailing', characters.slice(trailing)),
    ...describeRuns('Contains', inner),
  ].join(' · ');
}

export function needsVisibleQuotes(text: string, mode: ValueQuotes = 'auto'): boolean {
  if (mode === 'always') return true;
  if (mode === 'never') return false;
  if (text === '') return true;
  const characters = Array.from(text);
  return isInvisible(characters[0]) || isInvisible(characters[characters.length - 1]);
}

/** JSON string escaping (unpaired surrogates included) with the quotes only where the mode wants them. */
export function formatStringValue(text: string, mode: ValueQuotes = 'auto'): string {
  const quoted = JSON.stringify(text);
  return needsVisibleQuotes(text, mode) ? quoted : quoted.slice(1, -1);
}

const pad = (value: number, width = 2) => String(value).padStart(width, '0');

function yearText(year: number): string {
  if (year >= 0 && year <= 9999) return pad(year, 4);
  return (year < 0 ? '-' : '+') + pad(Math.abs(year), 6);
}

function localDateText(date: Date): string {
  const milliseconds = date.getMilliseconds();
  const offset = -date.getTimezoneOffset();
  const sign = offset < 0 ? '-' : '+';
  const zone = `${sign}${pad(Math.floor(Math.abs(offset) / 60))}:${pad(Math.abs(offset) % 60)}`;
  return (
    `${yearText(date.getFullYear())}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
    `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}` +
    (milliseconds ? `.${pad(milliseconds, 3)}` : '') +
    zone
  );
}

const relativeUnits: readonly [Intl.RelativeTimeFormatUnit, number][] = [
  ['year', 31_536_000],
  ['month', 2_592_000],
  ['day', 86_400],
  ['hour', 3_600],
  ['minute', 60],
  ['second', 1],
];

let relativeFormatter: Intl.RelativeTimeFormat | undefined;

export function relativeTimeText(dateMillis: number, now: number): string {
  const seconds = (dateMillis - now) / 1000;
  if (Math.abs(seconds) < 5) return 'just now';
  const [unit, size] = relativeUnits.find(([, length]) => Math.abs(seconds) >= length)!;
  relativeFormatter ??= new Intl.RelativeTimeFormat('en', { numeric: 'auto' });
  return relativeFormatter.format(Math.trunc(seconds / size), unit);
}

/** A date as the user chose to read it; text the platform cannot read as a date is shown as a string. */
export function formatDateValue(text: string, settings: ValueDisplaySettings = {}, now?: number): string {
  const date = new Date(text);
  const millis = date.getTime();
  if (Number.isNaN(millis)) return formatStringValue(text, settings.valueQuotes);
  let shown = text;
  if (settings.dateFormat === 'utc') {
    shown = date
      .toISOString()
      .replace('T', ' ')
      .replace(/\.000Z$/, 'Z');
  } else if (settings.dateFormat === 'local') {
    shown = localDateText(date);
  }
  shown = formatStringValue(shown, settings.valueQuotes);
  if (settings.showRelativeTime && typeof now === 'number' && Number.isFinite(now)) {
    shown += ` (${relativeTimeText(millis, now)})`;
  }
  return shown;
}

export function dateValueText(value: DateValue): string {
  return 'iso' in value ? value.iso : `DateMillis(${JSON.stringify(value.milliseconds)})`;
}

export function dateValueMillis(value: DateValue): string {
  return 'iso' in value ? String(Date.parse(value.iso)) : value.milliseconds;
}

// ---------------------------------------------------------------- bytes

export function bytesToHex(bytes: ArrayLike<number>): string {
  let out = '';
  for (let index = 0; index < bytes.length; index++) out += bytes[index].toString(16).padStart(2, '0');
  return out;
}

// Spreading a whole large array into one call overflows the argument limit.
const BASE64_PIECE = 32_768;

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let start = 0; start < bytes.length; start += BASE64_PIECE) {
    binary += String.fromCharCode(...bytes.subarray(start, start + BASE64_PIECE));
  }
  return btoa(binary);
}

export function base64ToBytes(base64: string): Uint8Array {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let index = 0; index < binary.length; index++) bytes[index] = binary.charCodeAt(index);
  return bytes;
}

function hexToBytes(hex: string): Uint8Array {
  const bytes = new Uint8Array(hex.length / 2);
  for (let index = 0; index < bytes.length; index++) bytes[index] = Number.parseInt(hex.slice(index * 2, index * 2 + 2), 16);
  return bytes;
}

export function randomHexDigits(count: number): string {
  const bytes = new Uint8Array(Math.ceil(count / 2));
  crypto.getRandomValues(bytes);
  return bytesToHex(bytes).slice(0, count);
}

/** A random version-4 UUID in lower-case hyphenated text. */
export function randomUuid(): string {
  const hex = randomHexDigits(32).split('');
  hex[12] = '4';
  hex[16] = ((Number.parseInt(hex[16], 16) & 0x3) | 0x8).toString(16);
  const text = hex.join('');
  return `${text.slice(0, 8)}-${text.slice(8, 12)}-${text.slice(12, 16)}-${text.slice(16, 20)}-${text.slice(20)}`;
}

// ---------------------------------------------------------------- parsing

const integerPattern = /^[+-]?\d+$/;
const decimalPattern = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;
const decimal128Pattern = /^(?:[+-]?(?:(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?|infinity)|nan)$/i;
const uuidPattern = /^(?:[0-9a-f]{32}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})$/i;
const isoPattern = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,3}))?(?:Z|([+-])(\d{2}):(\d{2}))$/;
const md5Call = /^(?:MD5|md5)\s*\(\s*(?:"([^"]*)"|'([^']*)'|([^()"'\s]*))\s*\)$/;

export function dateFromEpochMillis(text: string): ValueOf<'date'> {
  if (!integerPattern.test(text)) throw new Error(EPOCH_MILLIS_TEXT);
  const millis = BigInt(text);
  if (millis < INT64_MIN || millis > INT64_MAX) throw new Error(EPOCH_RANGE_TEXT);
  if (millis >= BigInt(ISO_MIN_MILLIS) && millis <= BigInt(ISO_MAX_MILLIS)) {
    return { type: 'date', iso: new Date(Number(millis)).toISOString() };
  }
  return { type: 'date', milliseconds: millis.toString() };
}

const isLeapYear = (year: number) => (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;

function daysInMonth(year: number, month: number): number {
  return month === 2 ? (isLeapYear(year) ? 29 : 28) : [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
}

function parseDate(text: string): ValueOf<'date'> {
  if (integerPattern.test(text)) return dateFromEpochMillis(text);
  const match = isoPattern.exec(text);
  if (!match) throw new Error(ISO_DATE_TEXT);
  const [year, month, day, hour, minute, second] = match.slice(1, 7).map(Number);
  const fraction = Number((match[7] ?? '').padEnd(3, '0'));
  const zoneSign = match[8] === '-' ? -1 : 1;
  const zoneHours = Number(match[9] ?? 0);
  const zoneMinutes = Number(match[10] ?? 0);
  const valid =
    month >= 1 &&
    month <= 12 &&
    day >= 1 &&
    day <= daysInMonth(year, month) &&
    hour <= 23 &&
    minute <= 59 &&
    second <= 59 &&
    zoneHours <= 23 &&
    zoneMinutes <= 59;
  if (!valid) throw new Error(CALENDAR_TEXT);
  // Date.UTC would read years 0–99 as 1900–1999.
  const date = new Date(0);
  date.setUTCFullYear(year, month - 1, day);
  date.setUTCHours(hour, minute, second, fraction);
  const millis = date.getTime() - zoneSign * (zoneHours * 60 + zoneMinutes) * 60_000;
  if (!Number.isFinite(millis)) throw new Error(CALENDAR_TEXT);
  return dateFromEpochMillis(String(millis));
}

function parseDouble(text: string): number {
  if (!decimalPattern.test(text)) throw new Error(DOUBLE_TEXT);
  const value = Number(text);
  if (!Number.isFinite(value)) throw new Error(DOUBLE_TEXT);
  const mantissa = text.replace(/[eE].*$/, '');
  if (value === 0 && /[1-9]/.test(mantissa)) throw new Error(DOUBLE_TEXT);
  if (Object.is(value, -0)) throw new Error(NEGATIVE_ZERO_TEXT);
  return value;
}

/** The digest text inside MD5(...)/md5(...), or the whole trimmed text. */
export function parseMd5Input(text: string): string {
  const trimmed = text.trim();
  const call = md5Call.exec(trimmed);
  return call ? (call[1] ?? call[2] ?? call[3]) : trimmed;
}

export function normalizeMd5Input(text: string): string {
  if (!/^[0-9a-fA-F]{32}$/.test(text)) throw new Error(MD5_TEXT);
  return text.toLowerCase();
}

export function md5ToBase64(hex: string): string {
  return bytesToBase64(hexToBytes(normalizeMd5Input(hex)));
}

/** The value of a type typed as text; raises one of the user-facing messages above. */
export function parseTypedValue(type: BsonTypeName, input: string): BsonValue {
  if (type === 'string') return { type, value: input };
  const text = input.trim();
  switch (type) {
    case 'boolean':
      if (text === 'true' || text === 'false') return { type, value: text === 'true' };
      throw new Error(BOOLEAN_TEXT);
    case 'int32': {
      if (!integerPattern.test(text)) throw new Error(INT32_TEXT);
      const value = BigInt(text);
      if (value < -2147483648n || value > 2147483647n) throw new Error(INT32_TEXT);
      return { type, value: Number(value) };
    }
    case 'long': {
      if (!integerPattern.test(text)) throw new Error(LONG_TEXT);
      const value = BigInt(text);
      if (value < INT64_MIN || value > INT64_MAX) throw new Error(LONG_RANGE_TEXT);
      return { type, value: value.toString() };
    }
    case 'double':
      return { type, value: parseDouble(text) };
    case 'decimal128':
      if (!decimal128Pattern.test(text)) throw new Error(DECIMAL128_TEXT);
      return { type, value: text };
    case 'uuid': {
      if (!uuidPattern.test(text)) throw new Error(UUID_TEXT);
      const hex = text.replace(/-/g, '').toLowerCase();
      return {
        type,
        value: `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`,
      };
    }
    case 'objectId':
      if (!/^[0-9a-fA-F]{24}$/.test(text)) throw new Error(OBJECT_ID_TEXT);
      return { type, value: text.toLowerCase() };
    case 'md5':
      return { type, value: normalizeMd5Input(parseMd5Input(text)) };
    case 'legacyUuid':
    case 'csUuid':
      return parseLegacyUuidInput(text);
    case 'date':
      return parseDate(text);
    default:
      throw new Error(SOURCE_EDITOR_TEXT);
  }
}

/** Query-expression source for a typed text, for places that send a typed value as source. */
export function typedTextToSource(type: BsonTypeName, input: string): string {
  const json = JSON.stringify;
  const text = input.trim();
  switch (type) {
    case 'string':
      return json(input);
    case 'md5':
      try {
        return `MD5(${json(normalizeMd5Input(parseMd5Input(input)))})`;
      } catch {
        return `MD5(${json(input)})`;
      }
    case 'legacyUuid':
    case 'csUuid':
      try {
        return formatBsonSource(parseLegacyUuidInput(input));
      } catch {
        return `${legacyUuidConstructors[activeLegacyUuidRepresentation()]}(${json(input)})`;
      }
    case 'date':
      return integerPattern.test(text) ? `DateMillis(${json(text)})` : `ISODate(${json(text)})`;
    case 'long':
      return `Long(${json(text)})`;
    case 'double':
      return `Double(${json(text)})`;
    case 'decimal128':
      return `Decimal128(${json(text)})`;
    case 'uuid':
      return `UUID(${json(text)})`;
    case 'objectId':
      return `ObjectId(${json(text)})`;
    default:
      return input;
  }
}

/** The text a text-editable value is edited as; empty for types without one. */
export function valueEditText(value: BsonValue): string {
  switch (value.type) {
    case 'legacyUuid':
      return legacyBase64ToUuid(value.base64);
    case 'csUuid':
      return legacyBase64ToUuid(uuidToLegacyBase64(value.value, 'csharp'));
    case 'date':
      return 'iso' in value ? value.iso : value.milliseconds;
    case 'double':
      return Object.is(value.value, -0) ? '-0' : String(value.value);
    case 'string':
    case 'long':
    case 'decimal128':
    case 'objectId':
    case 'uuid':
    case 'md5':
      return value.value;
    case 'int32':
    case 'boolean':
      return String(value.value);
    default:
      return '';
  }
}

// ---------------------------------------------------------------- creation and conversion

export function defaultValueFor(type: BsonTypeName): BsonValue {
  switch (type) {
    case 'null':
    case 'minKey':
    case 'maxKey':
      return { type };
    case 'string':
      return { type, value: '' };
    case 'boolean':
      return { type, value: false };
    case 'int32':
    case 'double':
      return { type, value: 0 };
    case 'long':
    case 'decimal128':
      return { type, value: '0' };
    case 'objectId': {
      const seconds = Math.floor(Date.now() / 1000);
      return { type, value: seconds.toString(16).padStart(8, '0').slice(-8) + randomHexDigits(16) };
    }
    case 'uuid':
    case 'csUuid':
      return { type, value: randomUuid() };
    case 'legacyUuid':
      return { type, base64: uuidToLegacyBase64(randomUuid()) };
    case 'md5':
      return { type, value: '0'.repeat(32) };
    case 'date':
      return { type, iso: new Date().toISOString() };
    case 'binary':
      return { type, subtype: 0, base64: '' };
    case 'timestamp':
      return { type, time: Math.floor(Date.now() / 1000), increment: 1 };
    case 'regex':
      return { type, pattern: '', options: '' };
    case 'array':
      return { type, values: [] };
    case 'object':
      return { type, fields: [] };
  }
}

export function scalarText(value: BsonValue): string | undefined {
  switch (value.type) {
    case 'legacyUuid':
      return valueEditText(value);
    case 'string':
    case 'long':
    case 'decimal128':
    case 'objectId':
    case 'uuid':
    case 'csUuid':
    case 'md5':
      return value.value;
    case 'int32':
    case 'double':
    case 'boolean':
      return String(value.value);
    case 'date':
      return dateValueText(value);
    default:
      return undefined;
  }
}

export function numericText(value: BsonValue): string | undefined {
  if (value.type === 'boolean') return value.value ? '1' : '0';
  if (value.type === 'date') return dateValueMillis(value);
  return scalarText(value)?.trim();
}

export function integerText(text: string | undefined): string | undefined {
  if (text === undefined) return undefined;
  if (integerPattern.test(text)) return text;
  const zeros = /^([+-]?\d+)\.0+$/.exec(text);
  if (zeros) return zeros[1];
  if (!decimalPattern.test(text)) return undefined;
  const value = Number(text);
  return Number.isSafeInteger(value) ? String(value) : undefined;
}

function binaryBytes(value: BsonValue, subtype?: number): Uint8Array | undefined {
  if (value.type !== 'binary' || (subtype !== undefined && value.subtype !== subtype)) return undefined;
  const bytes = base64ToBytes(value.base64);
  return bytes.length === 16 ? bytes : undefined;
}

const hyphenated = (hex: string) =>
  `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;

function parseScalar(target: BsonTypeName, value: BsonValue): BsonValue | undefined {
  const text = scalarText(value);
  return text === undefined ? undefined : parseTypedValue(target, text);
}

/** The value converted to the target type, or nothing when no rule applies; may raise a typing message. */
export function convertValue(value: BsonValue, target: BsonTypeName): BsonValue | undefined {
  switch (target) {
    case 'null':
    case 'minKey':
    case 'maxKey':
      return { type: target };
    case 'string': {
      const text = scalarText(value);
      if (text !== undefined) return { type: 'string', value: text };
      if (value.type === 'null') return { type: 'string', value: '' };
      if (value.type === 'regex') return { type: 'string', value: value.pattern };
      return { type: 'string', value: formatBsonSource(value) };
    }
    case 'boolean': {
      if (value.type === 'string') {
        const word = value.value.trim().toLowerCase();
        return word === 'true' || word === 'false' ? { type: 'boolean', value: word === 'true' } : undefined;
      }
      if (value.type === 'long') return { type: 'boolean', value: BigInt(value.value) !== 0n };
      if (value.type === 'int32' || value.type === 'double' || value.type === 'decimal128') {
        const number = Number(value.value);
        return Number.isNaN(number) ? undefined : { type: 'boolean', value: number !== 0 };
      }
      return undefined;
    }
    case 'int32':
    case 'long': {
      const text = integerText(numericText(value));
      return text === undefined ? undefined : parseTypedValue(target, text);
    }
    case 'double':
    case 'decimal128': {
      const text = numericText(value);
      return text === undefined ? undefined : parseTypedValue(target, text);
    }
    case 'date':
      if (value.type === 'objectId') return dateFromEpochMillis(String(Number.parseInt(value.value.slice(0, 8), 16) * 1000));
      if (value.type === 'timestamp') return dateFromEpochMillis(String(value.time * 1000));
      if (value.type === 'int32' || value.type === 'double') return dateFromEpochMillis(String(value.value));
      if (value.type === 'long') return dateFromEpochMillis(value.value);
      return parseScalar('date', value);
    case 'md5': {
      const bytes = binaryBytes(value);
      if (bytes) return { type: 'md5', value: bytesToHex(bytes) };
      return value.type === 'string' ? parseTypedValue('md5', value.value) : undefined;
    }
    case 'legacyUuid': {
      if (value.type === 'csUuid') return { type: 'legacyUuid', base64: uuidToLegacyBase64(value.value, 'csharp') };
      if (binaryBytes(value, 3) && value.type === 'binary') return { type: 'legacyUuid', base64: value.base64 };
      const bytes = binaryBytes(value, 4);
      if (bytes) return { type: 'legacyUuid', base64: uuidToLegacyBase64(hyphenated(bytesToHex(bytes))) };
      return parseScalar('legacyUuid', value);
    }
    case 'objectId':
      return parseScalar('objectId', value);
    case 'uuid':
    case 'csUuid': {
      const bytes = binaryBytes(value, 4);
      return bytes ? parseTypedValue(target, bytesToHex(bytes)) : parseScalar(target, value);
    }
    case 'binary':
      switch (value.type) {
        case 'md5':
          return { type: 'binary', subtype: 5, base64: md5ToBase64(value.value) };
        case 'legacyUuid':
          return { type: 'binary', subtype: 3, base64: value.base64 };
        case 'csUuid':
          return { type: 'binary', subtype: 3, base64: uuidToLegacyBase64(value.value, 'csharp') };
        case 'uuid':
          return { type: 'binary', subtype: 4, base64: uuidToLegacyBase64(value.value, 'python') };
        case 'string':
          return { type: 'binary', subtype: 0, base64: bytesToBase64(new TextEncoder().encode(value.value)) };
        default:
          return undefined;
      }
    case 'regex':
      return value.type === 'string' ? { type: 'regex', pattern: value.value, options: '' } : undefined;
    case 'timestamp': {
      if (value.type !== 'date') return undefined;
      const millis = BigInt(dateValueMillis(value));
      const seconds = millis >= 0n ? millis / 1000n : (millis - 999n) / 1000n;
      return seconds >= 0n && seconds <= 4_294_967_295n ? { type: 'timestamp', time: Number(seconds), increment: 1 } : undefined;
    }
    case 'array':
      return { type: 'array', values: value.type === 'null' ? [] : [value] };
    case 'object':
      return value.type === 'array'
        ? { type: 'object', fields: value.values.map((element, index) => ({ name: String(index), value: element })) }
        : undefined;
  }
}

export interface ChangedValue {
  value: BsonValue;
  note?: string;
}

/** Always a value of the target type; says so when the value was rounded or replaced. */
export function changeValueType(value: BsonValue, target: BsonTypeName): ChangedValue {
  if (value.type === target) return { value };
  let converted: BsonValue | undefined;
  try {
    converted = convertValue(value, target);
  } catch {
    converted = undefined;
  }
  if (converted) {
    if (converted.type === 'double' && (value.type === 'long' || value.type === 'date')) {
      const exact = value.type === 'long' ? value.value : dateValueMillis(value);
      if (BigInt(converted.value) !== BigInt(exact)) {
        return { value: converted, note: roundedToDoubleText(bsonTypeLabels[value.type], BigInt(exact).toString()) };
      }
    }
    return { value: converted };
  }
  const replacement = defaultValueFor(target);
  return {
    value: replacement,
    note: replacedValueText(bsonTypeLabels[value.type], bsonTypeLabels[target], formatBsonSource(replacement)),
  };
}
