// The catalogue of value types: their labels and default display colours. The
// settings accept every name; displays use the list without "csUuid", whose
// values are coloured as legacy UUIDs.

export const bsonTypeLabels = [
  { type: 'string', label: 'String', color: '#ffb1ad' },
  { type: 'boolean', label: 'Boolean', color: '#a6bce4' },
  { type: 'int32', label: '32-bit integer', color: '#cfebff' },
  { type: 'long', label: '64-bit integer', color: '#cfebff' },
  { type: 'double', label: 'Double', color: '#c4a7e7' },
  { type: 'decimal128', label: 'Decimal128', color: '#c4a7e7' },
  { type: 'objectId', label: 'Object ID', color: '#b7e9cf' },
  { type: 'uuid', label: 'UUID', color: '#f2cc8f' },
  { type: 'csUuid', label: 'Legacy UUID (C# compatibility)', color: '#f2cc8f' },
  { type: 'legacyUuid', label: 'Legacy UUID', color: '#f2cc8f' },
  { type: 'md5', label: 'MD5 digest', color: '#f2cc8f' },
  { type: 'binary', label: 'Binary', color: '#b7e9cf' },
  { type: 'date', label: 'Date', color: '#83d6dd' },
  { type: 'timestamp', label: 'Timestamp', color: '#83d6dd' },
  { type: 'regex', label: 'Regular expression', color: '#ffb1ad' },
  { type: 'null', label: 'Null', color: '#8993a3' },
  { type: 'minKey', label: 'Min key', color: '#8993a3' },
  { type: 'maxKey', label: 'Max key', color: '#8993a3' },
  { type: 'object', label: 'Object', color: '#8993a3' },
  { type: 'array', label: 'Array', color: '#8993a3' },
] as const;

export type BsonTypeName = (typeof bsonTypeLabels)[number]['type'];
export type DisplayedValueType = Exclude<BsonTypeName, 'csUuid'>;

export const bsonTypeNames: readonly BsonTypeName[] = bsonTypeLabels.map((entry) => entry.type);

export const displayedValueTypes: readonly DisplayedValueType[] = bsonTypeNames.filter(
  (type): type is DisplayedValueType => type !== 'csUuid',
);

export function isBsonTypeName(value: string): value is BsonTypeName {
  return (bsonTypeNames as readonly string[]).includes(value);
}
