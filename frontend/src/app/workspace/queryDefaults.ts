// What the query features share: result budgets and column widths.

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
