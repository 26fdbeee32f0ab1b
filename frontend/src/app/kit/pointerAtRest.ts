// Whether a pointer event comes from the pointer itself moving. WebKit sends
// enter and move events at the pointer's last place when the page moves
// under a pointer at rest (a scroll, a list or menu opening beneath it): a
// list that let those move its keyboard highlight would take the choice from
// the keys while the user's hand is off the mouse.

let last: { x: number; y: number } | undefined;

const note = (event: MouseEvent) => {
  last = { x: event.screenX, y: event.screenY };
};
// Watched from the page's start: the first list opened must know where the
// pointer rests.
if (typeof window !== 'undefined') {
  window.addEventListener('pointermove', note);
  window.addEventListener('mousemove', note);
}

/**
 * True when `event` finds the pointer somewhere other than where its last
 * move left it (or no move was seen yet). The place is noted after every
 * handler of a move has run, so a handler compares against the move before.
 */
export function pointerMoved(event: MouseEvent): boolean {
  return last === undefined || last.x !== event.screenX || last.y !== event.screenY;
}
