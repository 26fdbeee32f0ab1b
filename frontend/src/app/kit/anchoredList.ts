// A list opened under a text field lies above the page at the field's place
// on the screen, so it must close when the field moves. Only a scroll of the
// document or of a box that holds the field moves it: a scroll anywhere else
// (another editor group's tab strip, a grid filling in) leaves the list where
// the user is typing, open.

/** Whether a scroll event moved `field` on the screen (a scroll inside `list` never does). */
export function scrollMovesField(event: Event, field: Element, list?: Element | null): boolean {
  const target = event.target;
  if (!(target instanceof Node)) return true;
  if (list?.contains(target)) return false;
  return target === document || target.contains(field);
}
