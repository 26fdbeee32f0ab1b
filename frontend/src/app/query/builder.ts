// The filter builder's tree and the pure functions between it and query text.
// The text stays the truth: a tree is read from a parsed filter only when a
// visual mode opens, every tree change is written straight back as text, and
// conditions the tree cannot show are carried as source-only conditions.
import { formatBsonSource } from '../values/bsonSource';
import type { BsonField, BsonValue } from '../values/bsonValue';
import { effectiveFilterMode, type FilterMode } from '../values/displayOptions';
import { isTextEditable, parseTypedValue, typedTextToSource, valueEditText } from '../values/typedValues';
import { quoteQueryString } from './tokenizer';

export const ruleOperators = [
  { operator: '$eq', label: 'equals' },
  { operator: '$ne', label: 'does not equal' },
  { operator: '$gt', label: 'greater than' },
  { operator: '$gte', label: 'at least' },
  { operator: '$lt', label: 'less than' },
  { operator: '$lte', label: 'at most' },
  { operator: '$in', label: 'is one of' },
  { operator: '$nin', label: 'is not one of' },
  { operator: '$exists', label: 'exists' },
  { operator: 'missing', label: 'is missing' },
  { operator: 'contains', label: 'contains text' },
  { operator: 'starts', label: 'starts with' },
] as const;

export type RuleOperator = (typeof ruleOperators)[number]['operator'];

export const ruleValueTypes = [
  'string',
  'int32',
  'long',
  'double',
  'decimal128',
  'boolean',
  'date',
  'objectId',
  'uuid',
  'legacyUuid',
  'md5',
  'null',
  'source',
] as const;

export type RuleValueType = (typeof ruleValueTypes)[number];

export const SOURCE_TYPE_LABEL = 'BSON source';

export interface BuilderGroup {
  kind: 'group';
  match: '$and' | '$or';
  children: BuilderNode[];
}

export interface BuilderRule {
  kind: 'rule';
  field: string;
  operator: RuleOperator;
  type: RuleValueType;
  text: string;
  /** Whether a value was entered; an entered empty string is a value. */
  filled: boolean;
}

export interface BuilderSource {
  kind: 'source';
  source: string;
}

export type BuilderNode = BuilderGroup | BuilderRule | BuilderSource;

export const MAX_GROUP_DEPTH = 12;

export const EMPTY_GROUP_TEXT = 'Add a condition to each group, or remove the empty group.';
export const PROPERTY_PATH_TEXT = 'Enter a property path (names containing dots or leading $ need Source mode).';
export const MISSING_VALUE_TEXT = 'Enter a value for each condition. An explicitly entered empty string is allowed.';

export const newGroup = (match: BuilderGroup['match'] = '$and'): BuilderGroup => ({ kind: 'group', match, children: [] });

/** A condition on the field: blank, or prefilled with the value in its own type where the builder has one. */
export function newRule(field = '', value?: BsonValue): BuilderRule {
  const rule: BuilderRule = { kind: 'rule', field, operator: '$eq', type: 'string', text: '', filled: false };
  if (!value) return rule;
  rule.filled = true;
  if (value.type === 'null') {
    rule.type = 'null';
  } else if (isTextEditable(value.type) && !(value.type === 'double' && Object.is(value.value, -0))) {
    if (value.type === 'legacyUuid' || value.type === 'csUuid') {
      // The constructor names the byte order, so the text keeps the same bytes.
      rule.type = 'legacyUuid';
      rule.text = formatBsonSource(value);
    } else {
      rule.type = value.type as RuleValueType;
      rule.text = valueEditText(value);
    }
  } else {
    rule.type = 'source';
    rule.text = formatBsonSource(value);
  }
  return rule;
}

const operatorSymbols: Partial<Record<RuleOperator, string>> = {
  $eq: '=',
  $ne: '≠',
  $gt: '>',
  $gte: '≥',
  $lt: '<',
  $lte: '≤',
};

export const operatorLabel = (operator: RuleOperator): string =>
  ruleOperators.find((entry) => entry.operator === operator)?.label ?? operator;

const takesNoValue = (rule: BuilderRule) => rule.operator === '$exists' || rule.operator === 'missing';

/** The rule's value as query source. */
function valueSource(rule: BuilderRule): string {
  if (rule.type === 'null') return 'null';
  if (rule.type === 'source') return rule.text;
  return typedTextToSource(rule.type, rule.text);
}

/** The text of a chip. */
export function describeRule(rule: BuilderRule): string {
  const parts = [rule.field || 'Choose property', operatorSymbols[rule.operator] ?? operatorLabel(rule.operator)];
  if (!takesNoValue(rule)) {
    parts.push(rule.type === 'null' ? 'null' : rule.filled ? valueSource(rule) : 'Choose value');
  }
  return parts.join(' ');
}

const regexSpecial = /[.*+?^${}()|[\]\\]/g;

function ruleCondition(rule: BuilderRule): string {
  switch (rule.operator) {
    case '$exists':
      return '$exists: true';
    case 'missing':
      return '$exists: false';
    case 'contains':
    case 'starts': {
      const pattern = (rule.operator === 'starts' ? '^' : '') + rule.text.replace(regexSpecial, '\\$&');
      return `$regex: ${quoteQueryString(pattern)}`;
    }
    default:
      return `${rule.operator}: ${valueSource(rule)}`;
  }
}

/** Query text of a node; a group of one condition is that condition, an empty root is {}. */
export function builderToSource(node: BuilderNode, top = true): string {
  switch (node.kind) {
    case 'source':
      return node.source;
    case 'rule':
      return `{ ${quoteQueryString(node.field)}: { ${ruleCondition(node)} } }`;
    case 'group':
      if (node.children.length === 0) return top ? '{}' : `{ ${node.match}: [] }`;
      if (node.children.length === 1) return builderToSource(node.children[0], false);
      return `{ ${node.match}: [${node.children.map((child) => builderToSource(child, false)).join(', ')}] }`;
  }
}

/** Whether the field is a path the tree can hold: non-empty segments, none starting with $ or holding a control character. */
export function isVisualPath(field: string): boolean {
  return field.split('.').every((segment) => segment !== '' && !segment.startsWith('$') && !/[\u0000-\u001f]/.test(segment));
}

/** The first problem of the tree as a message, or "". */
export function validateBuilder(node: BuilderNode, top = true): string {
  switch (node.kind) {
    case 'source':
      return '';
    case 'group':
      if (!top && node.children.length === 0) return EMPTY_GROUP_TEXT;
      for (const child of node.children) {
        const problem = validateBuilder(child, false);
        if (problem) return problem;
      }
      return '';
    case 'rule':
      if (!isVisualPath(node.field)) return PROPERTY_PATH_TEXT;
      if (takesNoValue(node) || node.type === 'null') return '';
      if (!node.filled) return MISSING_VALUE_TEXT;
      if (node.type === 'source') return '';
      try {
        parseTypedValue(node.type, node.text);
        return '';
      } catch (error) {
        return String(error);
      }
  }
}

const ruleOperatorKeys: ReadonlySet<string> = new Set(['$eq', '$ne', '$gt', '$gte', '$lt', '$lte', '$in', '$nin', '$exists']);

/** One member as the text of a source-only condition. */
function memberSource(field: BsonField): string {
  return `{ ${JSON.stringify(field.name)}: ${formatBsonSource(field.value)} }`;
}

function readMember(field: BsonField, depth: number): BuilderNode {
  const { name, value } = field;
  if (
    (name === '$and' || name === '$or') &&
    depth < MAX_GROUP_DEPTH &&
    value.type === 'array' &&
    value.values.length > 0 &&
    value.values.every((element) => element.type === 'object')
  ) {
    const group = newGroup(name);
    for (const element of value.values) {
      const read = readMembers(element, depth + 1);
      group.children.push(
        read.length === 1 ? read[0] : read.length === 0 ? { kind: 'source', source: '{}' } : { ...newGroup(), children: read },
      );
    }
    return group;
  }
  if (!isVisualPath(name)) return { kind: 'source', source: memberSource(field) };
  if (value.type === 'object' && value.fields.length === 1 && ruleOperatorKeys.has(value.fields[0].name)) {
    const [operand] = value.fields;
    if (operand.name === '$exists') {
      if (operand.value.type !== 'boolean') return { kind: 'source', source: memberSource(field) };
      return { ...newRule(name, operand.value), operator: operand.value.value ? '$exists' : 'missing' };
    }
    return { ...newRule(name, operand.value), operator: operand.name as RuleOperator };
  }
  if (value.type !== 'regex' && !(value.type === 'object' && value.fields.some((inner) => inner.name.startsWith('$')))) {
    return newRule(name, value);
  }
  return { kind: 'source', source: memberSource(field) };
}

function readMembers(document: BsonValue, depth: number): BuilderNode[] {
  return document.type === 'object' ? document.fields.map((field) => readMember(field, depth)) : [];
}

/**
 * A new root group read from a parsed filter. A filter that is one $and or
 * $or is that group itself, so that it opens as the group the user wrote.
 */
export function sourceToBuilder(document: BsonValue, depth = 0): BuilderGroup {
  const children = readMembers(document, depth);
  if (depth === 0 && children.length === 1 && children[0].kind === 'group') return children[0];
  return { ...newGroup(), children };
}

/** The mode when it is enabled, else the first enabled mode, else Source. */
export function resolveFilterMode(mode: FilterMode, enabled: readonly FilterMode[]): FilterMode {
  return effectiveFilterMode(mode, enabled);
}
