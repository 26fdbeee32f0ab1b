// Keyboard focus rules shared by every dialog, including those that draw a
// frame of their own: what counts as visible, what Tab can reach, and how Tab
// stays inside a dialog box.

/** Whether the element can be seen: no hidden, inert, undisplayed or collapsed ancestor. */
export function isRendered(element: Element): boolean {
  let child: Element | null = null;
  for (let node: Element | null = element; node; child = node, node = node.parentElement) {
    if (node instanceof HTMLElement && (node.hidden || node.inert || node.hasAttribute('inert'))) {
      return false;
    }
    const style = node.ownerDocument.defaultView?.getComputedStyle(node);
    if (style && (style.display === 'none' || style.visibility === 'hidden')) return false;
    // A closed details element still shows its summary, and itself.
    if (node instanceof HTMLDetailsElement && child && !node.open) {
      if (!(child instanceof HTMLElement && child.tagName === 'SUMMARY' && child.parentElement === node)) {
        return false;
      }
    }
  }
  return true;
}

const focusableSelector = [
  'a[href]',
  'input:not([type="hidden" i])',
  'select',
  'textarea',
  'button',
  'summary',
  '[contenteditable="true"]',
  '[tabindex]',
].join(',');

function hasNegativeTabIndex(element: Element): boolean {
  const value = element.getAttribute('tabindex');
  if (value === null) return false;
  const parsed = Number.parseInt(value, 10);
  return Number.isFinite(parsed) && parsed < 0;
}

// Not every selector engine keeps document order for a selector list.
function inDocumentOrder(a: Node, b: Node): number {
  return a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1;
}

const isRadio = (element: Element): element is HTMLInputElement => element instanceof HTMLInputElement && element.type === 'radio';

/**
 * The radios that share `radio`'s group: the same name in the same form (or
 * outside any form) of the same document. A radio without a name stands alone.
 */
function radioGroup(radio: HTMLInputElement): HTMLInputElement[] {
  if (radio.name === '') return [radio];
  const root = radio.getRootNode() as Document | ShadowRoot;
  return Array.from(root.querySelectorAll('input')).filter(
    (other) => isRadio(other) && other.name === radio.name && other.form === radio.form,
  );
}

/**
 * The one radio of `radio`'s group that Tab stops at among `reachable`, as
 * the browser's own Tab does: the checked one (none at all when that one
 * cannot take the focus), or the first reachable one when none is checked.
 */
function groupStop(radio: HTMLInputElement, reachable: HTMLElement[]): HTMLElement | undefined {
  const group = radioGroup(radio);
  const checked = group.find((member) => member.checked);
  if (checked) return reachable.includes(checked) ? checked : undefined;
  return reachable.find((element) => isRadio(element) && group.includes(element));
}

/** The controls inside `container` that Tab can reach, in document order: of each radio group only its stop. */
export function focusableElements(container: Element): HTMLElement[] {
  const reachable = Array.from(container.querySelectorAll<HTMLElement>(focusableSelector))
    .filter((element) => !element.matches(':disabled') && !hasNegativeTabIndex(element) && isRendered(element))
    .sort(inDocumentOrder);
  return reachable.filter((element) => !isRadio(element) || groupStop(element, reachable) === element);
}

/**
 * Where `current` stands in the Tab order `list`: its own place, or for a
 * radio that is not its group's stop (focused by a script or a press) the
 * place of that stop, which Tab treats as one with it; -1 outside the list.
 */
function placeInList(list: HTMLElement[], current: Element | null): number {
  if (!current) return -1;
  const index = list.indexOf(current as HTMLElement);
  if (index !== -1 || !isRadio(current)) return index;
  const group = radioGroup(current);
  return list.findIndex((element) => isRadio(element) && group.includes(element));
}

/**
 * The key's name. WebKitGTK names Shift+Tab "Unidentified" (its key value is
 * the back-tab symbol); the physical key still tells it apart.
 */
export function keyName(event: KeyboardEvent): string {
  return event.key === 'Unidentified' && event.code === 'Tab' ? 'Tab' : event.key;
}

/** Keeps Tab and Shift+Tab cycling inside `container`; ignores every other key. */
export function trapTab(event: KeyboardEvent, container: HTMLElement): void {
  if (keyName(event) !== 'Tab' || event.defaultPrevented) return;
  const list = focusableElements(container);
  if (list.length === 0) {
    event.preventDefault();
    container.focus();
    return;
  }
  const index = placeInList(list, container.ownerDocument.activeElement);
  if (event.shiftKey) {
    if (index <= 0) {
      event.preventDefault();
      list[list.length - 1].focus();
    }
  } else if (index === -1 || index === list.length - 1) {
    event.preventDefault();
    list[0].focus();
  }
}

/** Focuses the first reachable control of `container`, or the container itself. */
export function focusFirst(container: HTMLElement): void {
  const [first] = focusableElements(container);
  (first ?? container).focus();
}

/**
 * Focuses `element` and brings it into view vertically only. The browser's
 * own reveal also scrolls sideways, which in a wide table takes the leading
 * columns out of view. `topInset` is what covers the top of the scroller (a
 * sticky heading); the scroller is the nearest ancestor that scrolls vertically.
 */
export function focusInView(element: HTMLElement, topInset = 0): void {
  element.focus({ preventScroll: true });
  let scroller = element.parentElement;
  while (scroller && !(scroller.scrollHeight > scroller.clientHeight && /auto|scroll/.test(getComputedStyle(scroller).overflowY)))
    scroller = scroller.parentElement;
  if (!scroller) return;
  const view = scroller.getBoundingClientRect();
  const top = view.top + topInset;
  const box = element.getBoundingClientRect();
  if (box.top < top) scroller.scrollTop -= top - box.top;
  else if (box.bottom > view.bottom) scroller.scrollTop += Math.min(box.bottom - view.bottom, box.top - top);
}
