// An editor may hold typed text back from its owner until typing pauses (the
// source editor does, so that a key costs only the editor's own work). Every
// step that decides from the owner's text or takes the editor away — a dialog
// closing or asking before it discards, a tab closed or left, another
// workspace shown, the window closing, the workspace being written — first
// takes what waits here, so that it sees every key typed.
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
