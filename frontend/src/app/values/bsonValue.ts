// The tagged JSON form of a BSON value as it crosses the command bridge.
// 64-bit integers, decimals, binary payloads and dates travel as text, so the
// page holds every value without loss.

export type DateValue = { iso: string } | { milliseconds: string };

export interface BsonField {
  name: string;
  value: BsonValue;
}

export type BsonValue =
  | { type: 'null' }
  | { type: 'string'; value: string }
  | { type: 'boolean'; value: boolean }
  | { type: 'int32'; value: number }
  | { type: 'objectId'; value: string }
  | { type: 'uuid'; value: string }
  | { type: 'md5'; value: string }
  | { type: 'csUuid'; value: string }
  | { type: 'legacyUuid'; base64: string }
  | { type: 'binary'; subtype: number; base64: string }
  | ({ type: 'date' } & DateValue)
  | { type: 'decimal128'; value: string }
  | { type: 'long'; value: string }
  | { type: 'double'; value: number }
  | { type: 'timestamp'; time: number; increment: number }
  | { type: 'regex'; pattern: string; options: string }
  | { type: 'minKey' }
  | { type: 'maxKey' }
  | { type: 'array'; values: BsonValue[] }
  | { type: 'object'; fields: BsonField[] };

export type BsonObject = Extract<BsonValue, { type: 'object' }>;
