// The catalogue of the 20 value types in display order, with their labels and
// the Default theme's value colours; the colours every value is drawn in, read
// from the theme's custom properties so that a theme change recolours open
// views without rebuilding them.

export const bsonTypeNames = [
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
  'regex',
  'null',
  'minKey',
  'maxKey',
  'object',
  'array',
] as const;

export type BsonTypeName = (typeof bsonTypeNames)[number];
export type PickerBsonType = Exclude<BsonTypeName, 'csUuid'>;

export const bsonTypeLabels: Readonly<Record<BsonTypeName, string>> = {
  string: 'String',
  boolean: 'Boolean',
  int32: '32-bit integer',
  long: '64-bit integer',
  double: 'Double',
  decimal128: 'Decimal128',
  objectId: 'Object ID',
  uuid: 'UUID',
  csUuid: 'Legacy UUID (C# compatibility)',
  legacyUuid: 'Legacy UUID',
  md5: 'MD5 digest',
  binary: 'Binary',
  date: 'Date',
  timestamp: 'Timestamp',
  regex: 'Regular expression',
  null: 'Null',
  minKey: 'Min key',
  maxKey: 'Max key',
  object: 'Object',
  array: 'Array',
};

export const defaultValueColors: Readonly<Record<BsonTypeName, string>> = {
  string: '#ffb1ad',
  boolean: '#a6bce4',
  int32: '#cfebff',
  long: '#cfebff',
  double: '#c4a7e7',
  decimal128: '#c4a7e7',
  objectId: '#b7e9cf',
  uuid: '#f2cc8f',
  csUuid: '#f2cc8f',
  legacyUuid: '#f2cc8f',
  md5: '#f2cc8f',
  binary: '#b7e9cf',
  date: '#83d6dd',
  timestamp: '#83d6dd',
  regex: '#ffb1ad',
  null: '#8993a3',
  minKey: '#8993a3',
  maxKey: '#8993a3',
  object: '#8993a3',
  array: '#8993a3',
};

/**
 * The types a user can pick and colour: a C# legacy UUID is shown and named as
 * such, but chosen and coloured as a legacy UUID.
 */
export const pickerBsonTypes: readonly PickerBsonType[] = bsonTypeNames.filter((type): type is PickerBsonType => type !== 'csUuid');

export function isBsonTypeName(value: string): value is BsonTypeName {
  return (bsonTypeNames as readonly string[]).includes(value);
}

export function bsonValueColor(type: BsonTypeName): string {
  const shown = type === 'csUuid' ? 'legacyUuid' : type;
  return `var(--bson-value-color-${shown}, ${defaultValueColors[shown]})`;
}
