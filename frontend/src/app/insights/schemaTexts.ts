// The words and number forms of the schema analysis dialog, from what
// `analyze_schema` answers.
import type { SchemaAnalysis, SchemaField, SchemaSegment } from '../commandTypes';

export const SCHEMA_TITLE = 'Analyze schema';
export const SCHEMA_TARGET_CHANGED_TEXT =
  'The connection target changed or disconnected. Close and reopen schema analysis on the intended connection.';
export const SCHEMA_BUSY_TEXT = 'Reading and analyzing a bounded sample… You can close this dialog while the read finishes.';
export const SCHEMA_DEPTH_TEXT =
  'Nested fields beyond 32 path segments were not analyzed. Counts for the displayed paths include all sampled documents.';
export const SCHEMA_NOTE_LEAD = 'Sampling: first returned documents, not random.';
export const SCHEMA_NOTE_REST =
  ' Reads up to the chosen size without a filter or sort. Results describe only the sampled documents, not a guaranteed schema; fields appearing later may be absent. Views sample their output and may require more server work.';
export const SCHEMA_LEGEND =
  'Paths use bracket-quoted literal field names; [] means array elements. Documents counts each sampled root document once. Types and null count value occurrences, so repeated array elements count separately. Missing counts absent keys only in observed parent objects; a null, scalar or absent parent is not an object. Array-element rows have no missing-key metric.';
export const NOTHING_ANALYZED_TEXT = 'No complete documents were analyzed. ';
export const NAMESPACE_EMPTY_TEXT = 'The namespace returned no documents.';
export const FIRST_DOCUMENT_OVER_BUDGET_TEXT = 'The first document exceeded an analysis budget.';
export const NO_MATCH_TEXT = 'No paths match these filters.';
export const NO_FIELDS_TEXT = 'The sampled documents contain no fields.';
export const FILTER_LABEL = 'Filter paths or BSON types';
export const MIXED_ONLY_LABEL = 'Mixed BSON types only (including null)';
export const MIXED_BADGE = 'Mixed types';
export const DEFAULT_SAMPLE_SIZE = 1000;
export const MAX_SAMPLE_SIZE = 5000;

export const STOP_REASON_TEXTS: Record<SchemaAnalysis['stopReason'], string> = {
  exhausted: 'The read cursor ended before the requested sample size. This is not a transactional snapshot.',
  sampleLimit: 'The requested sample size was reached. More documents may exist.',
  byteLimit: 'Stopped at the 32 MiB BSON sample budget before the next complete document.',
  nodeLimit: 'Stopped at the 250,000-value analysis budget before the next complete document.',
  fieldLimit: 'Stopped at the 2,000-path display budget before the next complete document.',
  pathLimit: 'Stopped at the field-path size budget before the next complete document.',
};

/** A sample size the back end takes: a whole number from 1 to 5,000. */
export function validSampleSize(value: number): boolean {
  return Number.isInteger(value) && value >= 1 && value <= MAX_SAMPLE_SIZE;
}

const grouped = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });
const percent = new Intl.NumberFormat(undefined, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
const average = new Intl.NumberFormat(undefined, { maximumFractionDigits: 2 });

export const countText = (value: number) => grouped.format(value);

/** `$["a"][]["b"]`: each name as a JSON string in brackets, [] for array elements. */
export function pathText(path: SchemaSegment[]): string {
  return '$' + path.map((segment) => (segment.type === 'element' ? '[]' : `[${JSON.stringify(segment.name)}]`)).join('');
}

/** "3 / 5 (60.0%)"; no percentage of a whole of 0. */
export function ratioText(part: number, whole: number): string {
  const base = `${countText(part)} / ${countText(whole)}`;
  return whole === 0 ? base : `${base} (${percent.format((part / whole) * 100)}%)`;
}

/** The sample's BSON bytes: 512 B, 1.5 KB, … up to TB. */
export function byteText(bytes: number): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(1)} ${units[unit]}`;
}

export const averageText = (total: number, count: number) => average.format(total / count);

export const typeNames = (field: SchemaField) => Object.keys(field.types);

/** "null" counts as a type of its own. */
export const isMixed = (field: SchemaField) => typeNames(field).length > 1;

/** The fields the table shows for a filter text and the mixed-only flag, in the reply's order. */
export function filterFields(fields: SchemaField[], text: string, mixedOnly: boolean): SchemaField[] {
  const needle = text.trim().toLowerCase();
  return fields.filter(
    (field) =>
      (!mixedOnly || isMixed(field)) &&
      (needle === '' ||
        pathText(field.path).toLowerCase().includes(needle) ||
        typeNames(field).some((name) => name.toLowerCase().includes(needle))),
  );
}

/** The line under the summary when nothing was analysed. */
export function nothingAnalyzedText(stopReason: SchemaAnalysis['stopReason']): string {
  return NOTHING_ANALYZED_TEXT + (stopReason === 'exhausted' ? NAMESPACE_EMPTY_TEXT : FIRST_DOCUMENT_OVER_BUDGET_TEXT);
}
