// Plain data (stored tabs, queries, column orders) compared and copied
// through its JSON form.

/** Whether two values have the same JSON text. */
export const sameJson = (a: unknown, b: unknown): boolean => JSON.stringify(a) === JSON.stringify(b);

/** A copy that shares nothing with the original. */
export const deepCopy = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;
