// A value as readable or canonical Extended JSON, or as constructor source.
// Result pages can be several megabytes, so the text is built in one pass
// without intermediate objects or repeated JSON.stringify of wrappers.
import { formatBsonSource } from './bsonSource';
import type { BsonValue } from './bsonValue';
import type { JsonFormat } from './displayOptions';
import { activeLegacyUuidRepresentation, legacyUuidByteOrders, type LegacyUuidRepresentation } from './legacyUuid';
import { bytesToBase64, MD5_TEXT } from './typedValues';

export { jsonFormats, type JsonFormat } from './displayOptions';

const json = JSON.stringify;
const indents: string[] = [''];
const indent = (depth: number) => {
  while (indents.length <= depth) indents.push(indents[indents.length - 1] + '  ');
  return indents[depth];
};

const SAFE = 9007199254740991n;

function hexBytes(hex: string): Uint8Array {
  const bytes = new Uint8Array(hex.length >> 1);
  for (let index = 0; index < bytes.length; index++) bytes[index] = Number.parseInt(hex.substr(index * 2, 2), 16);
  return bytes;
}

function uuidBase64(text: string, order?: readonly number[]): string {
  const bytes = hexBytes(text.replace(/-/g, ''));
  return bytesToBase64(order ? Uint8Array.from(order, (position) => bytes[position]) : bytes);
}

function doubleCanonical(value: number): string {
  if (Object.is(value, -0)) return '-0.0';
  const text = String(value);
  return Number.isInteger(value) && !text.includes('e') ? `${text}.0` : text;
}

function isoMillis(iso: string): number {
  return Date.parse(iso);
}

/** One member wrapped in braces, laid out as two-space JSON nested at `pad`. */
const wrap = (pad: string, key: string, inner: string) => `{\n${pad}  "${key}": ${inner}\n${pad}}`;

function binaryObject(pad: string, base64: string, subType: string): string {
  const inner = `{\n${pad}    "base64": ${json(base64)},\n${pad}    "subType": "${subType}"\n${pad}  }`;
  return wrap(pad, '$binary', inner);
}

function render(value: BsonValue, depth: number, canonical: boolean): string {
  const pad = indent(depth);
  switch (value.type) {
    case 'object': {
      const fields = value.fields;
      if (fields.length === 0) return '{}';
      const inner = indent(depth + 1);
      let out = '{\n';
      for (let index = 0; index < fields.length; index++) {
        if (index > 0) out += ',\n';
        out += inner + json(fields[index].name) + ': ' + render(fields[index].value, depth + 1, canonical);
      }
      return out + '\n' + pad + '}';
    }
    case 'array': {
      const values = value.values;
      if (values.length === 0) return '[]';
      const inner = indent(depth + 1);
      let out = '[\n';
      for (let index = 0; index < values.length; index++) {
        if (index > 0) out += ',\n';
        out += inner + render(values[index], depth + 1, canonical);
      }
      return out + '\n' + pad + ']';
    }
    case 'null':
      return 'null';
    case 'string':
      return json(value.value);
    case 'boolean':
      return value.value ? 'true' : 'false';
    case 'int32':
      return canonical ? wrap(pad, '$numberInt', `"${value.value}"`) : String(value.value);
    case 'long': {
      if (!canonical) {
        const number = BigInt(value.value);
        if (number <= SAFE && number >= -SAFE) return String(Number(number));
      }
      return wrap(pad, '$numberLong', json(value.value));
    }
    case 'double':
      if (!canonical && Number.isFinite(value.value) && !Object.is(value.value, -0)) return String(value.value);
      return wrap(pad, '$numberDouble', `"${doubleCanonical(value.value)}"`);
    case 'date': {
      if ('iso' in value) {
        const millis = isoMillis(value.iso);
        if (!canonical && millis >= 0 && millis <= 253_402_300_799_999) return wrap(pad, '$date', json(value.iso));
        return wrap(pad, '$date', wrap(pad + '  ', '$numberLong', `"${millis}"`));
      }
      return wrap(pad, '$date', wrap(pad + '  ', '$numberLong', json(value.milliseconds)));
    }
    case 'decimal128':
      return wrap(pad, '$numberDecimal', json(value.value));
    case 'objectId':
      return wrap(pad, '$oid', json(value.value));
    case 'uuid':
      return binaryObject(pad, uuidBase64(value.value), '04');
    case 'csUuid':
      return binaryObject(pad, uuidBase64(value.value, legacyUuidByteOrders.csharp), '03');
    case 'legacyUuid':
      return binaryObject(pad, value.base64, '03');
    case 'md5':
      if (!/^[0-9a-fA-F]{32}$/.test(value.value)) throw new Error(MD5_TEXT);
      return binaryObject(pad, uuidBase64(value.value), '05');
    case 'binary':
      return binaryObject(pad, value.base64, value.subtype.toString(16).padStart(2, '0'));
    case 'timestamp':
      return wrap(pad, '$timestamp', `{\n${pad}    "t": ${value.time},\n${pad}    "i": ${value.increment}\n${pad}  }`);
    case 'regex': {
      const options = [...value.options].sort().join('');
      return wrap(
        pad,
        '$regularExpression',
        `{\n${pad}    "pattern": ${json(value.pattern)},\n${pad}    "options": ${json(options)}\n${pad}  }`,
      );
    }
    case 'minKey':
      return wrap(pad, '$minKey', '1');
    case 'maxKey':
      return wrap(pad, '$maxKey', '1');
  }
}

/** A value in one of the JSON view's formats, nested at `depth` levels of two spaces. */
export function formatExtendedJson(
  value: BsonValue,
  format: JsonFormat,
  depth = 0,
  representation: LegacyUuidRepresentation = activeLegacyUuidRepresentation(),
): string {
  if (format === 'constructors') return formatBsonSource(value, depth, true, representation);
  return render(value, depth, format === 'canonical');
}
