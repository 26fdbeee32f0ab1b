// What the query features share: result budgets, column widths, and the
// object-summary template the settings offer.

/** The result budgets (MiB) one query may be given. */
export const resultBudgetChoices = [32, 64, 128, 256] as const;

export type ResultBudgetMib = (typeof resultBudgetChoices)[number];

export const defaultResultBudgetMib: ResultBudgetMib = 128;

export const minimumColumnWidth = 80;
export const maximumColumnWidth = 800;
/** The width of a result column that has no stored width. */
export const defaultColumnWidth = 260;

/** Every stored or dragged column width is kept inside these bounds. */
export function clampColumnWidth(width: number): number {
  return Math.min(maximumColumnWidth, Math.max(minimumColumnWidth, width));
}

export const defaultSummaryTemplate = '{$fieldCount} fields {Name} {Title} {Description} ({_id})';

// Control characters other than tab, line feed and carriage return would be
// invisible in a summary line and break its layout.
const forbiddenSummaryCharacters = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/;

export function isValidSummaryTemplate(value: unknown): value is string {
  return typeof value === 'string' && value.length <= 512 && !forbiddenSummaryCharacters.test(value);
}
