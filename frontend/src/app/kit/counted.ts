// The one plural rule of the interface's English: a count and its noun, the
// noun in the singular for exactly one and in the plural for every other
// count (0 included).

/** The noun alone for a count: "document" for 1, "documents" for any other. */
export function pluralOf(count: number | string, singular: string, plural = `${singular}s`): string {
  return Number(count) === 1 ? singular : plural;
}

/** "1 collection", "0 collections", "2 actions"; `plural` for nouns that do not just add an s. */
export function counted(count: number | string, singular: string, plural = `${singular}s`): string {
  return `${count} ${pluralOf(count, singular, plural)}`;
}
