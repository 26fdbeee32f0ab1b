// One-line summaries of values, for the places that show a value without its
// own display form: the tree's non-literal values, cell tooltips and the
// values inside display templates.
import type { BsonValue } from './bsonValue';
import { legacyBase64ToUuid, uuidToLegacyBase64, type LegacyUuidRepresentation } from './legacyUuid';
import { dateValueText, formatDateValue, formatStringValue, type ValueDisplaySettings } from './typedValues';

/** The display settings a summary follows (the user settings carry them). */
export interface SummarySettings extends ValueDisplaySettings {
  legacyUuidRepresentation?: LegacyUuidRepresentation;
}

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

// ------------------------------------------------------------ templates

export const defaultSummaryTemplate = '{$fieldCount} fields {Name} {Title} {Description} ({_id})';

/** The longest object-summary template the settings keep. */
export const MAXIMUM_SUMMARY_TEMPLATE = 512;
/** How many characters a rendered template gives unless the caller says otherwise. */
export const DEFAULT_TEMPLATE_LIMIT = 300;
/** How many characters one value gives inside a rendered template. */
export const TEMPLATE_VALUE_LIMIT = 80;

export type TemplateSettings = SummarySettings & { objectSummaryTemplate?: string };

/** Gives a placeholder's inner text its value, or nothing when it has none. */
export type TemplateLookup = (name: string) => BsonValue | undefined;

const codePoints = (text: string) => Array.from(text);

/** At most `n` characters (code points): a longer text keeps its first n − 3 and "...". */
export function clipText(text: string, n: number): string {
  if (text.length <= n) return text;
  const characters = codePoints(text);
  if (characters.length <= n) return text;
  return characters.slice(0, Math.max(0, n - 3)).join('') + '...';
}

// Control characters other than tab, line feed and carriage return would be
// invisible in a one-line text and break its layout; C1 controls count too.
const forbiddenTemplateCharacters = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/u;

/** Whether `text` may be used as a template: not too long, and no hidden control characters. */
export function isTemplateText(text: unknown, maximum = MAXIMUM_SUMMARY_TEMPLATE): text is string {
  return (
    typeof text === 'string' &&
    !forbiddenTemplateCharacters.test(text) &&
    (text.length <= maximum || codePoints(text).length <= maximum)
  );
}

/** The check the settings store applies to `objectSummaryTemplate`. */
export function isValidSummaryTemplate(value: unknown): value is string {
  return isTemplateText(value, MAXIMUM_SUMMARY_TEMPLATE);
}

const hex4 = (character: string) => `\\u${character.charCodeAt(0).toString(16).padStart(4, '0')}`;

/** Every control character as an escape, so a value shows as one line of plain text. */
function escapeControls(text: string): string {
  return text.replace(/[\u0000-\u001f\u007f-\u009f]/gu, (character) =>
    character.charCodeAt(0) < 0x20 ? JSON.stringify(character).slice(1, -1) : hex4(character),
  );
}

/** A placeholder that names `names` one after another. */
export function templateFromPath(names: readonly string[]): string {
  if (!names.some((name) => /[{}[\]"\u007f-\u009f]/u.test(name))) return `{${names.join('.')}}`;
  const quoted = names.map((name) => `[${JSON.stringify(name).replace(/[\u007f-\u009f]/gu, hex4)}]`);
  return `{${quoted.join('')}}`;
}

type TemplateToken = { kind: 'placeholder'; name: string } | { kind: 'open' | 'close' | 'space' | 'text'; text: string };

// In order: a placeholder (quoted segments, or text without braces), a
// parenthesis, white space, a run of other characters, a lone brace.
const templateTokenPattern = /\{((?:\["(?:[^"\\]|\\.)*"\])+|[^{}]*)\}|(\()|(\))|(\s+)|([^\s(){}]+)|([{}])/gsu;

function templateTokens(template: string): TemplateToken[] {
  const tokens: TemplateToken[] = [];
  for (const match of template.matchAll(templateTokenPattern)) {
    if (match[1] !== undefined) tokens.push({ kind: 'placeholder', name: match[1] });
    else if (match[2] !== undefined) tokens.push({ kind: 'open', text: '(' });
    else if (match[3] !== undefined) tokens.push({ kind: 'close', text: ')' });
    else if (match[4] !== undefined) tokens.push({ kind: 'space', text: match[4] });
    else tokens.push({ kind: 'text', text: match[0] });
  }
  return tokens;
}

/** One value as a template shows it: plain text, at most 80 characters, controls escaped. */
function templateValueText(value: BsonValue, settings: SummarySettings, now: number): string {
  const limit = TEMPLATE_VALUE_LIMIT;
  switch (value.type) {
    case 'string':
    case 'objectId':
    case 'uuid':
    case 'md5':
    case 'long':
    case 'decimal128':
      return escapeControls(clipText(value.value, limit));
    case 'binary':
      return escapeControls(clipText(summarizeValue({ ...value, base64: clipText(value.base64, limit) }, settings, now), limit));
    case 'regex': {
      const clipped = { ...value, pattern: clipText(value.pattern, limit), options: clipText(value.options, limit) };
      return escapeControls(clipText(summarizeValue(clipped, settings, now), limit));
    }
    case 'date':
      if ('iso' in value)
        return escapeControls(clipText(summarizeValue({ type: 'date', iso: clipText(value.iso, limit) }, settings, now), limit));
      return escapeControls(clipText(summarizeValue(value, settings, now), limit));
    default:
      return escapeControls(clipText(summarizeValue(value, settings, now), limit));
  }
}

type RenderedPart = { kind: 'value'; text: string; missing: boolean } | Exclude<TemplateToken, { kind: 'placeholder' }>;

/**
 * Fills a template from `lookup`. Nothing is evaluated: placeholders give
 * plain text, groups in parentheses that only held missing values go, white
 * space collapses, and the whole is cut to `limit` characters.
 */
export function renderTemplate(
  template: string,
  lookup: TemplateLookup,
  settings: SummarySettings,
  now: number,
  limit = DEFAULT_TEMPLATE_LIMIT,
): string {
  const parts: RenderedPart[] = templateTokens(template).map((token) => {
    if (token.kind !== 'placeholder') return token;
    const value = lookup(token.name);
    return value === undefined
      ? { kind: 'value', text: '', missing: true }
      : { kind: 'value', text: templateValueText(value, settings, now), missing: false };
  });
  // A group in parentheses that only held missing values (and white space) goes whole.
  const kept: RenderedPart[] = [];
  for (let index = 0; index < parts.length; index++) {
    const part = parts[index];
    if (part.kind === 'open') {
      let end = index + 1;
      let missing = 0;
      while (end < parts.length) {
        const inner = parts[end];
        if (inner.kind === 'value' && inner.missing) missing++;
        else if (inner.kind !== 'space') break;
        end++;
      }
      if (missing > 0 && parts[end]?.kind === 'close') {
        index = end;
        continue;
      }
    }
    kept.push(part);
  }
  let text = '';
  let space = false;
  for (const part of kept) {
    if (part.kind === 'space') {
      space = text !== '';
      continue;
    }
    const piece = part.text;
    if (piece === '') continue;
    text += (space ? ' ' : '') + piece;
    space = false;
  }
  return clipText(text, limit);
}

/**
 * An object by the user's object-summary template: "$fieldCount" is the
 * number of fields, any other name the first top-level field of exactly that
 * name. An empty rendering falls back to the field count.
 */
export function summarizeObject(value: BsonValue, settings: TemplateSettings, now: number): string {
  if (value.type !== 'object') return summarizeValue(value, settings, now);
  const template = settings.objectSummaryTemplate ?? defaultSummaryTemplate;
  const lookup: TemplateLookup = (name) =>
    name === '$fieldCount' ? { type: 'int32', value: value.fields.length } : value.fields.find((field) => field.name === name)?.value;
  return renderTemplate(template, lookup, settings, now) || `${value.fields.length} fields`;
}
