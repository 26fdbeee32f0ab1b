// Legacy (binary subtype 3) UUIDs: the page-wide byte order the user chose,
// conversions between UUID text and stored bytes in each order, and the
// rewrite of the generic LUUID( constructor before query text leaves the page
// (the back end reads LUUID in the C# order).
import { createSignal } from 'solid-js';
import type { BsonValue } from './bsonValue';

export const legacyUuidRepresentations = ['csharp', 'java', 'python'] as const;

export type LegacyUuidRepresentation = (typeof legacyUuidRepresentations)[number];

export const legacyUuidLabels: Readonly<Record<LegacyUuidRepresentation, string>> = {
  csharp: 'C#',
  java: 'Java',
  python: 'Python',
};

export const legacyUuidConstructors: Readonly<Record<LegacyUuidRepresentation, string>> = {
  csharp: 'CSUUID',
  java: 'JUUID',
  python: 'PYUUID',
};

/** Stored byte k is byte order[k] of the UUID text; each order is its own inverse. */
export const legacyUuidByteOrders: Readonly<Record<LegacyUuidRepresentation, readonly number[]>> = {
  csharp: [3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15],
  java: [7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8],
  python: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15],
};

export const INVALID_UUID_TEXT = 'Enter a valid UUID (32 hexadecimal digits, optionally hyphenated).';
export const LEGACY_UUID_LENGTH_TEXT = 'Legacy UUID values must contain exactly 16 bytes.';

const [active, setActive] = createSignal<LegacyUuidRepresentation>('csharp');

/** The representation every function here uses when none is given; the frame keeps it on the user's setting. */
export const activeLegacyUuidRepresentation = active;

export function setActiveLegacyUuidRepresentation(representation: LegacyUuidRepresentation | undefined): void {
  setActive(representation ?? 'csharp');
}

const uuidPattern = /^(?:[0-9a-fA-F]{32}|[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})$/;

function reorder(bytes: ArrayLike<number>, representation: LegacyUuidRepresentation): number[] {
  return legacyUuidByteOrders[representation].map((position) => bytes[position]);
}

export function uuidToLegacyBase64(text: string, representation: LegacyUuidRepresentation = active()): string {
  if (!uuidPattern.test(text)) throw new Error(INVALID_UUID_TEXT);
  const hex = text.replace(/-/g, '');
  const bytes = Array.from({ length: 16 }, (_, index) => Number.parseInt(hex.slice(index * 2, index * 2 + 2), 16));
  return btoa(String.fromCharCode(...reorder(bytes, representation)));
}

export function legacyBase64ToUuid(base64: string, representation: LegacyUuidRepresentation = active()): string {
  const stored = atob(base64);
  if (stored.length !== 16) throw new Error(LEGACY_UUID_LENGTH_TEXT);
  const codes = Array.from(stored, (character) => character.charCodeAt(0));
  const hex = reorder(codes, representation)
    .map((byte) => byte.toString(16).padStart(2, '0'))
    .join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

const constructorInput = /^(LUUID|CSUUID|JUUID|PYUUID)\s*\(\s*(?:"([^"\r\n]*)"|'([^'\r\n]*)'|([^()"'\s]+))\s*\)$/i;

const constructorRepresentations: Readonly<Record<string, LegacyUuidRepresentation>> = {
  CSUUID: 'csharp',
  JUUID: 'java',
  PYUUID: 'python',
};

/** Reads a legacy UUID as typed in a value editor: a bare UUID or one constructor call. */
export function parseLegacyUuidInput(
  input: string,
  representation: LegacyUuidRepresentation = active(),
): Extract<BsonValue, { type: 'legacyUuid' }> {
  const text = input.trim();
  const call = constructorInput.exec(text);
  let uuid = text;
  let order = representation;
  if (call) {
    uuid = call[2] ?? call[3] ?? call[4];
    order = constructorRepresentations[call[1].toUpperCase()] ?? representation;
  }
  return { type: 'legacyUuid', base64: uuidToLegacyBase64(uuid, order) };
}

// Token forms in order of preference at one position: the first that matches
// is taken whole, so a constructor inside a string, a comment or a regular
// expression literal is never touched.
const tokenForms = [
  /"(?:\\[\s\S]|[^"\\])*"/y,
  /'(?:\\[\s\S]|[^'\\])*'/y,
  /\/\*[\s\S]*?\*\//y,
  /\/\/[^\n]*/y,
  /\/(?:\\[^\n]|\[(?:\\[^\n]|[^\]\\\n])*\]|[^/\\\n])+\/[a-z]*/y,
  /[A-Za-z0-9_$.]+/y,
];
const WORD = tokenForms.length - 1;
const callOpening = /\s*\(/y;

/** Gives every `LUUID(` call of query text the constructor of the representation. */
export function rewriteLegacyUuidCalls(source: string, representation: LegacyUuidRepresentation = active()): string {
  const replacement = legacyUuidConstructors[representation];
  let out = '';
  let copied = 0;
  let position = 0;
  while (position < source.length) {
    let end = -1;
    let form = 0;
    for (; form < tokenForms.length; form++) {
      const pattern = tokenForms[form];
      pattern.lastIndex = position;
      if (pattern.test(source)) {
        end = pattern.lastIndex;
        break;
      }
    }
    if (end < 0) {
      position++;
      continue;
    }
    if (form === WORD) {
      const word = source.slice(position, end);
      callOpening.lastIndex = end;
      if ((word === 'LUUID' || word === 'luuid') && callOpening.test(source)) {
        out += source.slice(copied, position) + replacement;
        copied = end;
      }
    }
    position = end;
  }
  return copied === 0 ? source : out + source.slice(copied);
}
