// Tagged values written as plain JavaScript, for test tables.
import type { BsonValue } from '../src/app/values/bsonValue';

/** Plain JavaScript as a tagged value: texts, whole numbers as int32, booleans, arrays and objects. */
export function bson(value: unknown): BsonValue {
  if (typeof value === 'string') return { type: 'string', value };
  if (typeof value === 'boolean') return { type: 'boolean', value };
  if (typeof value === 'number') return { type: 'int32', value };
  if (value === null) return { type: 'null' };
  if (Array.isArray(value)) return { type: 'array', values: value.map(bson) };
  return { type: 'object', fields: Object.entries(value as object).map(([name, inner]) => ({ name, value: bson(inner) })) };
}
