// Defaults of query runs and object summaries that the settings offer.

export const resultBudgetOptions = [32, 64, 128, 256] as const;

export type ResultBudgetMib = (typeof resultBudgetOptions)[number];

export const defaultSummaryTemplate = '{$fieldCount} fields {Name} {Title} {Description} ({_id})';

// Control characters other than tab, line feed and carriage return would be
// invisible in a summary line and break its layout.
const forbiddenSummaryCharacters = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/;

export function isValidSummaryTemplate(value: unknown): value is string {
  return typeof value === 'string' && value.length <= 512 && !forbiddenSummaryCharacters.test(value);
}
