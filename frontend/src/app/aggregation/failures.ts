// Whatever a failed aggregation read rejected with (the back end's structured
// diagnostic, its plain error text, or one of the page's own errors) becomes
// one record of a fixed shape, so the tab and the stage comparison show every
// failure the same way. Only a record of the right kind with a known category
// is trusted; anything else is read for its message alone.
import { CommandError } from '../bridge';
import { aggregationFailureCategories, type AggregationFailure, type AggregationFailureCategory } from '../workspace/runState';

export { aggregationFailureCategories, type AggregationFailure, type AggregationFailureCategory };

export const NO_DETAILS_TEXT = 'The aggregation read failed without additional details.';
export const NO_MESSAGE_TEXT = 'The aggregation read failed without an additional error message.';
export const MAXIMUM_MESSAGE_CODE_POINTS = 2000;
export const MAXIMUM_NAME_UNITS = 128;
export const MAXIMUM_STAGES = 1000;

export const aggregationFailureHelp: Readonly<Record<AggregationFailureCategory, { title: string; hint: string }>> = {
  permission: {
    title: 'Aggregation permission denied',
    hint: "Check the connection's database roles and permissions required by the pipeline stages.",
  },
  authentication: {
    title: 'MongoDB authentication failed',
    hint: 'Review the saved credentials and authentication database, then reconnect.',
  },
  timeout: {
    title: 'Aggregation time limit reached',
    hint: 'Runs have a five-second server limit and a ten-second batch deadline. Narrow an early $match and review indexes. The output limit does not reduce upstream grouping or sorting work.',
  },
  expression: {
    title: 'Check stage expressions and input types',
    hint: 'Review the server message for an invalid expression, missing field or incompatible input type. Use stage input/output comparison to inspect the preceding stages.',
  },
  unsupported: {
    title: 'Unsupported stage, expression or BSON value',
    hint: "Check the operator's server-version and deployment requirements, and Velnor's supported BSON types. Custom source is not a guarantee of server support.",
  },
  resource: {
    title: 'Aggregation resource limit reached',
    hint: 'Stop unused queries and reduce upstream work or oversized values. For server memory limits, review the pipeline or use Shell to configure server execution options.',
  },
  namespace: {
    title: 'Aggregation namespace unavailable',
    hint: 'Refresh Explorer and check the source collection/view and any referenced lookup namespaces.',
  },
  session: {
    title: 'Aggregation cursor cancelled or expired',
    hint: 'Run explicitly to open a new cursor. Idle query sessions expire after 60 seconds; a lost cursor cannot be resumed.',
  },
  connection: {
    title: 'Aggregation connection interrupted',
    hint: 'Check server availability and connection settings, then reconnect and run explicitly.',
  },
  server: {
    title: 'Aggregation read failed',
    hint: 'Review the error details and pipeline. Correct the issue, then run explicitly to retry.',
  },
};

/** Read in order; the first that matches a message decides its category. */
const messagePatterns: readonly [RegExp, AggregationFailureCategory][] = [
  [/timed?\s*out|time limit/i, 'timeout'],
  [/cancelled|expired|cursor.*not found/i, 'session'],
  [/disconnect|not connected|connection changed/i, 'connection'],
  [/unsupported BSON/i, 'unsupported'],
  [/byte budget|too many active queries/i, 'resource'],
  [/invalid|pipeline must|stage.*must|requires a \$|read-only aggregation/i, 'expression'],
];

type Fields = Record<string, unknown>;

const isObject = (value: unknown): value is Fields => typeof value === 'object' && value !== null;

function member(value: Fields, name: string): unknown {
  try {
    return value[name];
  } catch {
    return undefined;
  }
}

function isCategory(value: unknown): value is AggregationFailureCategory {
  return typeof value === 'string' && (aggregationFailureCategories as readonly string[]).includes(value);
}

function messageSource(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return typeof value.message === 'string' ? value.message : NO_DETAILS_TEXT;
  if (isObject(value)) {
    const message = member(value, 'message');
    if (typeof message === 'string') return message;
  }
  return NO_DETAILS_TEXT;
}

/** The first `limit` code points; a character outside the basic plane counts once. */
function firstCodePoints(text: string, limit: number): { text: string; cut: boolean } {
  let units = 0;
  let points = 0;
  for (const character of text) {
    if (points === limit) return { text: text.slice(0, units), cut: true };
    units += character.length;
    points++;
  }
  return { text, cut: false };
}

const firstUnits = (text: string, limit: number) => text.slice(0, limit);

/** The one record every failed aggregation read becomes. Never throws. */
export function normalizeAggregationFailure(error: unknown): AggregationFailure {
  try {
    // The bridge wraps a command's failure value; the value is what the back end said.
    const value = error instanceof CommandError ? error.failure : error;
    let source = messageSource(value);
    if (source.trim() === '') source = NO_MESSAGE_TEXT;
    const trusted = isObject(value) && member(value, 'kind') === 'aggregation' && isCategory(member(value, 'category'));
    const { text, cut } = firstCodePoints(source, MAXIMUM_MESSAGE_CODE_POINTS);
    if (!trusted) {
      const category = messagePatterns.find(([pattern]) => pattern.test(source))?.[1] ?? 'server';
      return { kind: 'aggregation', category, message: text, messageTruncated: cut, stages: [] };
    }
    const record: AggregationFailure = {
      kind: 'aggregation',
      category: member(value, 'category') as AggregationFailureCategory,
      message: text,
      messageTruncated: cut || member(value, 'messageTruncated') === true,
      stages: [],
    };
    const code = member(value, 'code');
    if (typeof code === 'number' && Number.isInteger(code)) record.code = code;
    const codeName = member(value, 'codeName');
    if (typeof codeName === 'string' && codeName !== '') record.codeName = firstUnits(codeName, MAXIMUM_NAME_UNITS);
    const stages = member(value, 'stages');
    if (Array.isArray(stages))
      record.stages = stages
        .slice(0, MAXIMUM_STAGES)
        .map((stage: unknown) => (typeof stage === 'string' ? firstUnits(stage, MAXIMUM_NAME_UNITS) : ''));
    const phase = member(value, 'phase');
    if (phase === 'start' || phase === 'batch') record.phase = phase;
    return record;
  } catch {
    return { kind: 'aggregation', category: 'server', message: NO_DETAILS_TEXT, messageTruncated: false, stages: [] };
  }
}

export interface MentionedStage {
  operator: string;
  positions: number[];
}

/** The operators the message names that are also executed stage names, with their 1-based positions. */
export function findMentionedStages(record: Pick<AggregationFailure, 'message' | 'stages'>): MentionedStage[] {
  const seen = new Set<string>();
  const found: MentionedStage[] = [];
  for (const match of record.message.matchAll(/\$[A-Za-z][A-Za-z0-9_]*/g)) {
    const operator = match[0];
    if (seen.has(operator)) continue;
    seen.add(operator);
    const positions: number[] = [];
    record.stages.forEach((stage, index) => {
      if (stage === operator) positions.push(index + 1);
    });
    if (positions.length > 0) found.push({ operator, positions });
  }
  return found;
}

/** The names the tab uses for the same helpers. */
export const aggregationCategoryTexts = aggregationFailureHelp;
export const operatorLocationHints = findMentionedStages;
