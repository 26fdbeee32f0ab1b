// Completion for the filter, sort and projection inputs: from a lenient token
// scan up to the caret it rebuilds which object, array or call the caret sits
// in, and offers member paths, operators, constructors, date shortcuts and
// literals that fit that position. Pure and bounded: it runs on every edit.
import type { FieldCatalogue } from '../workspace/fieldCatalogue';
import { MAX_QUERY_TOKENS, quoteQueryString, tokenizeQueryText, unescapeQueryString, type QueryToken } from './tokenizer';

export type QueryInputKind = 'filter' | 'sort' | 'projection';

export interface QueryCompletionOption {
  label: string;
  detail: string;
  insert: string;
  /** Caret offset within the insert after applying; the insert's end when absent. */
  cursor?: number;
  /** End of the selection that starts at `cursor`; no selection when absent. */
  selectionEnd?: number;
}

export interface QueryCompletionResult {
  from: number;
  to: number;
  options: QueryCompletionOption[];
}

export const MAX_COMPLETION_TEXT = 100_000;
export const MAX_COMPLETION_OPTIONS = 40;

interface Frame {
  kind: 'object' | 'array' | 'call';
  path: string[];
  phase: 'key' | 'value';
  key?: string;
  operator?: string;
  expression: boolean;
  query: boolean;
}

/** A row of the operator and constructor tables: label, detail, template and caret offset within it. */
interface Entry {
  label: string;
  detail: string;
  template?: string;
  caret?: number;
  selectionEnd?: number;
}

const entry = (label: string, detail: string, template?: string, caret?: number): Entry => ({
  label,
  detail,
  template,
  caret,
});

const geoShapeOperators = ['$geoWithin', '$geoIntersects', '$near', '$nearSphere'];
const geoOperators = ['$geometry', ...geoShapeOperators];

const specialKeys: readonly (Entry & { under: readonly string[] })[] = [
  { under: ['$geometry'], ...entry('type', 'GeoJSON geometry type', '"Point"', 1) },
  { under: ['$geometry'], ...entry('coordinates', 'GeoJSON coordinates', '[]', 1) },
  { under: geoShapeOperators, ...entry('$geometry', 'GeoJSON geometry', '{}', 1) },
  { under: ['$geoWithin'], ...entry('$box', 'Lower-left and upper-right corners', '[[], []]', 2) },
  { under: ['$geoWithin'], ...entry('$center', 'Center and radius', '[[], 0]', 2) },
  { under: ['$geoWithin'], ...entry('$centerSphere', 'Center and radius in radians', '[[], 0]', 2) },
  { under: ['$geoWithin'], ...entry('$polygon', 'Polygon vertices', '[[]]', 2) },
  { under: ['$near', '$nearSphere'], ...entry('$minDistance', 'Minimum distance') },
  { under: ['$near', '$nearSphere'], ...entry('$maxDistance', 'Maximum distance') },
  { under: ['$text'], ...entry('$search', 'Text-index search string', '""', 1) },
  { under: ['$text'], ...entry('$language', 'Text search language', '""', 1) },
  { under: ['$text'], ...entry('$caseSensitive', 'Case-sensitive text search', 'true') },
  { under: ['$text'], ...entry('$diacriticSensitive', 'Diacritic-sensitive text search', 'true') },
];

const specialOperators = new Set(specialKeys.flatMap((key) => key.under));

const clauseOperators: readonly Entry[] = [
  entry('$and', 'All clauses must match', '[{}]', 2),
  entry('$or', 'Any clause may match', '[{}]', 2),
  entry('$nor', 'No clause may match', '[{}]', 2),
  entry('$expr', 'Aggregation expression', '{}', 1),
  entry('$text', 'Text-index search', '{ $search: "" }', 12),
  entry('$comment', 'Query comment', '""', 1),
];

const fieldOperators: readonly Entry[] = [
  entry('$eq', 'Equal'),
  entry('$ne', 'Not equal'),
  entry('$gt', 'Greater than'),
  entry('$gte', 'Greater than or equal'),
  entry('$lt', 'Less than'),
  entry('$lte', 'Less than or equal'),
  entry('$in', 'Matches any listed value', '[]', 1),
  entry('$nin', 'Matches none of the listed values', '[]', 1),
  entry('$exists', 'Field existence', 'true', 0),
  entry('$type', 'BSON type', '""', 1),
  entry('$regex', 'Regular-expression pattern', '""', 1),
  entry('$options', 'Regex flags, e.g. i', '""', 1),
  entry('$not', 'Negate field condition', '{}', 1),
  entry('$all', 'Array contains all listed values', '[]', 1),
  entry('$elemMatch', 'Match one array element', '{}', 1),
  entry('$size', 'Exact array length'),
  entry('$mod', 'Division remainder [divisor, remainder]', '[]', 1),
  entry('$bitsAllSet', 'All specified bits set'),
  entry('$bitsAnySet', 'Any specified bit set'),
  entry('$bitsAllClear', 'All specified bits clear'),
  entry('$bitsAnyClear', 'Any specified bit clear'),
  entry('$geoWithin', 'Within a geometry', '{}', 1),
  entry('$geoIntersects', 'Intersects a geometry', '{}', 1),
  entry('$near', 'Nearest geometry', '{}', 1),
  entry('$nearSphere', 'Spherical distance', '{}', 1),
];

const expressionArrayOperators = [
  '$eq',
  '$ne',
  '$gt',
  '$gte',
  '$lt',
  '$lte',
  '$and',
  '$or',
  '$not',
  '$in',
  '$add',
  '$subtract',
  '$multiply',
  '$divide',
  '$ifNull',
  '$cond',
  '$concat',
];

const expressionOperators: readonly Entry[] = [
  ...expressionArrayOperators.map((label) => entry(label, 'Aggregation expression operands', '[]', 1)),
  entry('$size', 'Array length expression'),
  entry('$toString', 'Convert to string'),
  entry('$toDate', 'Convert to date'),
  entry('$literal', 'Literal expression value'),
];

/** A value option: the insert with the caret offset (and selection end) within it. */
const value = (label: string, detail: string, insert = label, cursor?: number, selectionEnd?: number) =>
  ({ label, detail, insert, cursor, selectionEnd }) satisfies QueryCompletionOption;

const constructors: readonly QueryCompletionOption[] = [
  value('ObjectId', 'BSON ObjectId', 'ObjectId("")', 10),
  value('UUID', 'Standard UUID (subtype 4)', 'UUID("")', 6),
  value('CSUUID', '.NET legacy UUID (subtype 3)', 'CSUUID("")', 8),
  value('LUUID', 'Legacy UUID (uses your preference)', 'LUUID("")', 7),
  value('JUUID', 'Java legacy UUID (subtype 3)', 'JUUID("")', 7),
  value('PYUUID', 'Python legacy UUID (subtype 3)', 'PYUUID("")', 8),
  value('MD5', 'Existing MD5 digest (subtype 5; 32 hex digits)', 'MD5("")', 5),
  value('ISODate', 'ISO date/time with timezone', 'ISODate("")', 9),
  value('Date', 'ISO date/time with timezone', 'Date("")', 6),
  value('Long', 'Exact 64-bit integer', 'Long("")', 6),
  value('DateMillis', 'BSON date from exact signed 64-bit epoch milliseconds (Velnor helper)', 'DateMillis("")', 12),
  value('Double', 'BSON Double', 'Double("")', 8),
  value('Decimal128', 'Exact decimal', 'Decimal128("")', 12),
  value('BinData', 'Binary subtype and base64', 'BinData(0, "")', 12),
  value('Timestamp', 'Timestamp seconds and increment', 'Timestamp(0, 0)', 10, 11),
  value('RegExp', 'Pattern and flags', 'RegExp("", "")', 8),
  value('MinKey', 'Minimum BSON value', 'MinKey()'),
  value('MaxKey', 'Maximum BSON value', 'MaxKey()'),
];

function dateShortcuts(): QueryCompletionOption[] {
  const options = [
    value('#Now', 'Current time (UTC)'),
    value('#Today', 'Start of today (UTC)'),
    value('#Yesterday', 'Start of yesterday (UTC)'),
    value('#Tomorrow', 'Start of tomorrow (UTC)'),
  ];
  for (const unit of ['Week', 'Month', 'Year']) {
    for (const when of ['Last', 'This', 'Next']) {
      const monday = unit === 'Week' ? ', Monday' : '';
      options.push(value(`#${when}${unit}`, `Start of ${when.toLowerCase()} ${unit.toLowerCase()} (UTC${monday})`));
    }
  }
  for (const [when, word] of [
    ['Last', 'Ago'],
    ['Next', 'Ahead'],
  ]) {
    for (const [count, unit] of [
      [1, 'Hour'],
      [24, 'Hours'],
      [7, 'Days'],
      [30, 'Days'],
      [90, 'Days'],
    ] as const) {
      options.push(value(`#${when}${count}${unit}`, `${word}: ${count} ${unit.toLowerCase()} (rolling UTC offset)`));
    }
  }
  return options;
}

const shortcutOptions = dateShortcuts();

const literals = [value('true', 'Literal value'), value('false', 'Literal value'), value('null', 'Literal value')];
const booleanFlags = [value('true', 'Boolean flag'), value('false', 'Boolean flag')];
const arrayValue = [value('[]', 'Array of values or expressions', '[]', 1)];
const nestedValue = [value('{}', 'Nested conditions', '{}', 1)];

const booleanKeys = new Set(['$exists', '$caseSensitive', '$diacriticSensitive']);
const arrayKeys = new Set(['$and', '$or', '$nor', '$in', '$nin', '$all', '$mod']);
const nestedKeys = new Set(['$elemMatch', '$not', '$expr', '$text', ...geoOperators]);
const clauseKeys = new Set(['$and', '$or', '$nor', '$elemMatch']);

/** The options that suit a type seen at the value's path, moved to the front. */
const suitedByType: Readonly<Record<string, readonly string[]>> = {
  objectId: ['ObjectId'],
  uuid: ['UUID'],
  csUuid: ['CSUUID'],
  legacyUuid: ['LUUID', 'CSUUID', 'JUUID', 'PYUUID'],
  md5: ['MD5'],
  date: ['ISODate', 'Date'],
  long: ['Long'],
  double: ['Double'],
  decimal128: ['Decimal128'],
  boolean: ['true', 'false'],
  regex: ['RegExp'],
  binary: ['BinData'],
  timestamp: ['Timestamp'],
};

const sortValues = [value('1', 'Ascending'), value('-1', 'Descending')];
const projectionValues = [
  value('1', 'Include field'),
  value('0', 'Exclude field'),
  value('true', 'Include field'),
  value('false', 'Exclude field'),
];

const plainName = /^[A-Za-z$_][A-Za-z0-9$_]*$/;

function childPath(parent: Frame): string[] {
  if (parent.kind === 'object' && parent.key !== undefined && !parent.key.startsWith('$')) {
    return [...parent.path, ...parent.key.split('.')];
  }
  return parent.path;
}

function pushFrame(stack: Frame[], kind: Frame['kind']): void {
  const parent = stack[stack.length - 1];
  if (!parent) {
    stack.push({ kind, path: [], phase: kind === 'object' ? 'key' : 'value', expression: false, query: true });
    return;
  }
  const key = parent.kind === 'object' ? parent.key : undefined;
  const operator = key?.startsWith('$') ? key : parent.kind === 'array' ? parent.operator : undefined;
  stack.push({
    kind,
    path: childPath(parent),
    phase: kind === 'object' ? 'key' : 'value',
    operator,
    expression: parent.expression || key === '$expr',
    query: (parent.kind === 'array' && parent.query) || (key !== undefined && clauseKeys.has(key)),
  });
}

/** The frames open at the caret, read from the tokens before the current one. */
function openFrames(tokens: readonly QueryToken[], stop: number, caret: number): Frame[] {
  const stack: Frame[] = [];
  for (let index = 0; index < stop; index++) {
    const token = tokens[index];
    if (token.to > caret) break;
    const top = stack[stack.length - 1];
    switch (token.kind) {
      case 'comment':
      case 'regex':
        break;
      case 'word':
      case 'string':
        if (top?.kind === 'object' && top.phase === 'key') top.key = token.text;
        break;
      case 'punct':
        switch (token.text) {
          case '{':
            pushFrame(stack, 'object');
            break;
          case '[':
            pushFrame(stack, 'array');
            break;
          case '(':
            pushFrame(stack, 'call');
            break;
          case '}':
          case ']':
          case ')':
            stack.pop();
            break;
          case ':':
            if (top?.kind === 'object') top.phase = 'value';
            break;
          case ',':
            if (!top) break;
            if (top.kind === 'object') {
              top.phase = 'key';
              top.key = undefined;
            } else top.phase = 'value';
            break;
        }
    }
  }
  return stack;
}

function typesAt(catalogue: FieldCatalogue, path: readonly string[]): readonly string[] {
  const joined = path.join('.');
  return catalogue.find((item) => item.path.join('.') === joined)?.types ?? [];
}

/** Key options: member paths relative to the frame, then the operators that fit it (filters only). */
function keyEntries(frame: Frame, kind: QueryInputKind, catalogue: FieldCatalogue): Entry[] {
  const entries: Entry[] = [];
  const operator = frame.operator;
  const noPaths = frame.expression || operator === '$text' || (operator !== undefined && geoOperators.includes(operator));
  if (!noPaths) {
    const base = frame.path;
    const paths: Entry[] = [];
    for (const item of catalogue) {
      if (item.path.length <= base.length || !base.every((segment, index) => item.path[index] === segment)) continue;
      paths.push(entry(item.path.slice(base.length).join('.'), item.types.join(' / ')));
    }
    const id = paths.find((item) => item.label === '_id');
    if (id) {
      if (!id.detail) id.detail = 'Document identifier';
    } else if (base.length === 0) paths.unshift(entry('_id', 'Document identifier'));
    entries.push(...paths);
  }
  if (kind !== 'filter') return entries;
  if (frame.expression) entries.push(...expressionOperators);
  else if (operator !== undefined && specialOperators.has(operator)) {
    entries.push(...specialKeys.filter((key) => key.under.includes(operator)));
  } else if (operator === '$elemMatch') entries.push(...clauseOperators, ...fieldOperators);
  else if (frame.query) entries.push(...clauseOperators);
  else entries.push(...fieldOperators);
  return entries;
}

function keyOption(item: Entry, quote: '"' | "'" | undefined, colon: string | undefined): QueryCompletionOption {
  const label = quote || !plainName.test(item.label) ? quoteQueryString(item.label, quote ?? '"') : item.label;
  if (colon !== undefined) return { label: item.label, detail: item.detail, insert: label, cursor: label.length + colon.length };
  const template = item.template ?? '';
  const start = label.length + 2;
  const option: QueryCompletionOption = {
    label: item.label,
    detail: item.detail,
    insert: `${label}: ${template}`,
    cursor: start + (item.caret ?? template.length),
  };
  if (item.caret === 0) option.selectionEnd = start + template.length;
  else if (item.caret === 1 && template.length > 2 && template.startsWith('"') && template.endsWith('"')) {
    option.cursor = start + 1;
    option.selectionEnd = start + template.length - 1;
  }
  return option;
}

function valueOptions(frame: Frame, kind: QueryInputKind, catalogue: FieldCatalogue): QueryCompletionOption[] {
  if (kind === 'sort') return sortValues;
  if (kind === 'projection') return projectionValues;
  const key = frame.kind === 'object' ? frame.key : undefined;
  if (key !== undefined) {
    if (booleanKeys.has(key)) return booleanFlags;
    if (frame.expression && expressionArrayOperators.includes(key)) return arrayValue;
    if (arrayKeys.has(key)) return arrayValue;
    if (nestedKeys.has(key)) return nestedValue;
  }
  const options = [...literals, ...constructors, ...shortcutOptions];
  const path = key !== undefined && !key.startsWith('$') ? [...frame.path, ...key.split('.')] : frame.path;
  const suited = new Set(typesAt(catalogue, path).flatMap((type) => suitedByType[type] ?? []));
  if (suited.size === 0) return options;
  return [...options.filter((option) => suited.has(option.label)), ...options.filter((option) => !suited.has(option.label))];
}

function fieldReferences(catalogue: FieldCatalogue, quote: '"' | "'"): QueryCompletionOption[] {
  const references = catalogue.map((item) => ({ label: `$${item.path.join('.')}`, detail: item.types.join(' / ') }));
  references.push(
    { label: '$$ROOT', detail: 'Aggregation variable' },
    { label: '$$CURRENT', detail: 'Aggregation variable' },
    { label: '$$NOW', detail: 'Aggregation variable' },
  );
  return references.map((item) => ({ ...item, insert: quoteQueryString(item.label, quote) }));
}

/** Completion options at the caret, or nothing. `explicit` is an asked-for completion (Ctrl+Space). */
export function queryCompletions(
  text: string,
  caret: number,
  kind: QueryInputKind,
  catalogue: FieldCatalogue,
  explicit: boolean,
): QueryCompletionResult | undefined {
  if (text.length > MAX_COMPLETION_TEXT || caret < 0 || caret > text.length) return undefined;
  const tokens = tokenizeQueryText(text, caret);
  if (tokens.length >= MAX_QUERY_TOKENS && tokens[tokens.length - 1].to < caret) return undefined;

  let currentIndex = tokens.length;
  let current: QueryToken | undefined;
  for (let index = 0; index < tokens.length; index++) {
    const token = tokens[index];
    if (token.from >= caret) break;
    if (caret > token.to) continue;
    if (token.kind === 'punct') continue;
    if (token.kind === 'string' && token.closed && caret >= token.to) continue;
    current = token;
    currentIndex = index;
    break;
  }
  if (current?.kind === 'comment' || current?.kind === 'regex') return undefined;

  const stack = openFrames(tokens, currentIndex, caret);
  let bare = false;
  if (stack.length === 0) {
    const outside = current ? text.slice(0, current.from) + text.slice(current.to) : text;
    if (outside.trim() !== '') return undefined;
    bare = true;
    stack.push({ kind: 'object', path: [], phase: 'key', expression: false, query: true });
  }
  const frame = stack[stack.length - 1];
  if (frame.kind === 'call') return undefined;
  if (frame.kind === 'array' && stack.length === 1) return undefined;
  if (kind !== 'filter' && (stack.length !== 1 || frame.kind !== 'object')) return undefined;

  const inString = current?.kind === 'string';
  const prefix = !current ? '' : inString ? unescapeQueryString(text.slice(current.from + 1, caret)) : text.slice(current.from, caret);
  if (prefix === '' && !explicit) return undefined;
  const from = current ? current.from : caret;
  const to = current ? current.to : caret;
  const after = text.slice(to);

  const keyPosition = frame.kind === 'object' && frame.phase === 'key';
  const reference = !keyPosition && inString && frame.expression && prefix.startsWith('$');
  if (inString && !keyPosition && !reference) return undefined;

  let options: QueryCompletionOption[];
  if (keyPosition) {
    const colon = /^\s*:\s*/.exec(after)?.[0];
    options = keyEntries(frame, kind, catalogue).map((item) => keyOption(item, current?.quote, colon));
  } else if (reference) {
    options = fieldReferences(catalogue, current!.quote!);
  } else {
    options = valueOptions(frame, kind, catalogue);
  }

  const lowered = prefix.toLowerCase();
  options = options.filter((option) => option.label.toLowerCase().startsWith(lowered)).slice(0, MAX_COMPLETION_OPTIONS);
  if (!keyPosition && !reference && /^\s*\(/.test(after)) {
    options = options.map((option) => ({ label: option.label, detail: option.detail, insert: option.label }));
  }
  if (bare) {
    options = options.map((option) => {
      const wrapped: QueryCompletionOption = {
        label: option.label,
        detail: option.detail,
        insert: `{${option.insert}}`,
        cursor: (option.cursor ?? option.insert.length) + 1,
      };
      if (option.selectionEnd !== undefined) wrapped.selectionEnd = option.selectionEnd + 1;
      return wrapped;
    });
  }
  return options.length > 0 ? { from, to, options } : undefined;
}
