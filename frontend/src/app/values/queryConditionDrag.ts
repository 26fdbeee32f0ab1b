// The drag payload that carries a filter condition from a shown value (a tree
// row's name or value, a result cell) to the filter builder. Producers and the
// consumer share this one module so that the type and the JSON shape cannot
// drift apart.

export const QUERY_CONDITION_DRAG_TYPE = 'application/x-velnor-query-condition';

/** Longest field path and value source a drop accepts. */
export const MAX_DRAGGED_FIELD_LENGTH = 512;
export const MAX_DRAGGED_SOURCE_LENGTH = 1_048_576;

export interface QueryConditionDrag {
  /** The query path, its segments joined with ".". */
  field: string;
  /** The value as query source; absent for a blank condition on the field. */
  source?: string;
}

/** The payload's JSON text; `source` is left out when no value was dragged. */
export function queryConditionText(path: readonly string[], source?: string): string {
  const condition: QueryConditionDrag = { field: path.join('.') };
  if (source !== undefined) condition.source = source;
  return JSON.stringify(condition);
}

/** Puts the condition on a starting drag and allows copy and move. */
export function queryConditionDrag(transfer: DataTransfer, path: readonly string[], source?: string): void {
  transfer.setData(QUERY_CONDITION_DRAG_TYPE, queryConditionText(path, source));
  transfer.effectAllowed = 'copyMove';
}

/** Whether a drag carries a condition (its data cannot be read before the drop). */
export function carriesQueryCondition(transfer: DataTransfer | null): boolean {
  return !!transfer && Array.from(transfer.types).includes(QUERY_CONDITION_DRAG_TYPE);
}

/**
 * Reads a dropped payload: nothing unless it is a JSON object whose `field` is
 * a text of at most 512 characters and whose `source`, when present, is a text
 * of at most 1,048,576 characters.
 */
export function readQueryCondition(text: string): QueryConditionDrag | undefined {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return undefined;
  const { field, source } = parsed as Record<string, unknown>;
  if (typeof field !== 'string' || field.length > MAX_DRAGGED_FIELD_LENGTH) return undefined;
  if (source === undefined) return { field };
  if (typeof source !== 'string' || source.length > MAX_DRAGGED_SOURCE_LENGTH) return undefined;
  return { field, source };
}
