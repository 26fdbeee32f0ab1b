// Source editors hand their text to its owner once typing pauses, not on every
// key. What waits is handed over here too before the workspace is written (the
// page is hidden, the window closes), so that no typed key is lost to it.
const waiting = new Set<() => void>();

/** Keeps `deliver` until the returned function forgets it. */
export function holdPendingEdit(deliver: () => void): () => void {
  waiting.add(deliver);
  return () => waiting.delete(deliver);
}

/** Hands every waiting edit to its owner now. */
export function deliverPendingEdits(): void {
  for (const deliver of [...waiting]) deliver();
}
