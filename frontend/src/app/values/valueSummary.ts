// One-line summaries of values, for the places that show a value without its
// own display form: the tree's non-literal values, cell tooltips and the
// values inside display templates.
import type { UserSettings } from '../settings/UserSettings';
import type { BsonValue } from './bsonValue';
import { legacyBase64ToUuid, uuidToLegacyBase64 } from './legacyUuid';
import { dateValueText, formatDateValue, formatStringValue } from './typedValues';

export type SummarySettings = Pick<
  Partial<UserSettings>,
  'valueQuotes' | 'legacyUuidRepresentation' | 'dateFormat' | 'showRelativeTime'
>;

/** A number as the summaries write it: "-0" keeps the sign of a negative zero. */
export function numberText(value: number): string {
  return Object.is(value, -0) ? '-0' : String(value);
}

export function summarizeValue(value: BsonValue, settings: SummarySettings, now: number): string {
  const quoted = (text: string) => formatStringValue(text, settings.valueQuotes);
  const order = settings.legacyUuidRepresentation ?? 'csharp';
  switch (value.type) {
    case 'string':
    case 'objectId':
    case 'uuid':
    case 'md5':
    case 'long':
    case 'decimal128':
      return quoted(value.value);
    case 'legacyUuid':
      return quoted(legacyBase64ToUuid(value.base64, order));
    case 'csUuid':
      return quoted(order === 'csharp' ? value.value : legacyBase64ToUuid(uuidToLegacyBase64(value.value, 'csharp'), order));
    case 'boolean':
      return value.value ? 'true' : 'false';
    case 'int32':
    case 'double':
      return numberText(value.value);
    case 'date':
      return 'iso' in value ? formatDateValue(value.iso, settings, now) : dateValueText(value);
    case 'binary':
      return `subtype: ${value.subtype} (0x${value.subtype.toString(16).padStart(2, '0')}), base64: ${quoted(value.base64)}`;
    case 'timestamp':
      return `time: ${value.time}, increment: ${value.increment}`;
    case 'regex':
      return `pattern: ${quoted(value.pattern)}, options: ${quoted(value.options)}`;
    case 'null':
      return 'null';
    case 'minKey':
    case 'maxKey':
      return value.type;
    case 'object':
      return `${value.fields.length} fields`;
    case 'array':
      return `${value.values.length} items`;
  }
}
