// Under WebDriver only (`navigator.webdriver`: the program was started for
// automation), the page keeps a short log of what reached it and what it
// asked: each bridge call and its answer, the keys, clicks and input events
// it received, its focus moves and its workspace reads and writes. The window
// tests print it when a wait fails, so that a failure that comes once in a
// hundred runs shows its order of events. Outside automation nothing is kept
// and every hook is one check.
//
// Passwords, secrets and connection strings are cut out of what is kept, and
// the keys typed into a password field are not kept.

/** The most entries kept; the oldest goes first. */
export const TRACE_LIMIT = 800;
const TEXT_LIMIT = 200;

let entries: string[] | undefined;

declare global {
  interface Window {
    /** The page's log, oldest first (automation only). */
    __velnorTrace?: () => string[];
  }
}

// A value under one of these keys, or a connection string anywhere, is cut
// out; so is one that the cut below would end inside.
const SECRET_VALUE = /("(?:password|newPassword|secret|passphrase|token|uri|connectionString)"\s*:\s*)"(?:[^"\\]|\\.|\\$)*(?:"|$)/gi;
const CONNECTION_STRING = /mongodb(?:\+srv)?:\/\/(?:[^"\\\s]|\\.)*/gi;

/** `text` without secrets, cut to `limit` characters. */
export function traceText(text: string, limit = TEXT_LIMIT): string {
  const head = text
    .slice(0, limit * 4)
    .replace(SECRET_VALUE, '$1"…"')
    .replace(CONNECTION_STRING, 'mongodb://…');
  return head.length > limit || text.length > limit * 4 ? `${head.slice(0, limit)}… (${text.length} chars)` : head;
}

/** Whether the page keeps its log. */
export function tracing(): boolean {
  return entries !== undefined;
}

/** Adds one line to the log (automation only). */
export function trace(line: string): void {
  if (!entries) return;
  entries.push(`${new Date().toISOString().slice(11, 23)} ${line}`);
  if (entries.length > TRACE_LIMIT) entries.splice(0, entries.length - TRACE_LIMIT);
}

let calls = 0;

/**
 * Logs a bridge call's message; returns what logs its end, or undefined when
 * the page keeps no log.
 */
export function traceCall(message: string): ((end: string) => void) | undefined {
  if (!entries) return undefined;
  const number = ++calls;
  trace(`call ${number} ${traceText(message)}`);
  return (end) => trace(`answer ${number} ${traceText(end)}`);
}

/** How an event's target is named in the log: its tag, role and label or text. */
function named(target: EventTarget | null): string {
  if (!(target instanceof Element)) return target === document ? 'document' : String(target);
  const role = target.getAttribute('role');
  const kind = target.classList[0];
  // A container's whole text would be long and slow to gather: only a
  // control's or a leaf's own text names it.
  const label =
    target.getAttribute('aria-label') ??
    (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement ? target.labels?.[0]?.textContent : null) ??
    (target instanceof HTMLButtonElement || target.childElementCount === 0 ? target.textContent : null) ??
    '';
  return `${target.tagName}${role ? `[${role}]` : ''}${kind ? `.${kind}` : ''} ${JSON.stringify(label.trim().slice(0, 40))}`;
}

const hidden = (target: EventTarget | null) =>
  target instanceof HTMLInputElement && (target.type === 'password' || target.autocomplete === 'new-password');

/** Starts the log when the page runs under automation; call once, before the first render. */
export function installAutomationTrace(): void {
  if (typeof navigator === 'undefined' || !navigator.webdriver || entries) return;
  entries = [];
  window.__velnorTrace = () => [...(entries ?? [])];
  trace(`page ${location.pathname} loaded`);
  const listen = (type: string, line: (event: Event) => string) =>
    document.addEventListener(type, (event) => trace(line(event)), { capture: true, passive: true });
  listen('keydown', (event) => {
    const key = (event as KeyboardEvent).key;
    return `keydown ${hidden(event.target) && key.length === 1 ? '•' : JSON.stringify(key)} on ${named(event.target)}`;
  });
  listen('input', (event) => {
    const target = event.target;
    const length = target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement ? target.value.length : undefined;
    return `input on ${named(target)}${length === undefined ? '' : ` (${length} chars)`}`;
  });
  // A press names where its element stood and whether it was enabled, as
  // the press went down and as it came up: a click the page never got shows
  // what moved or changed under the pointer.
  let pressed: Element | undefined;
  const place = (element: Element | undefined) => {
    if (!element) return '';
    const box = element.getBoundingClientRect();
    const off = element instanceof HTMLButtonElement && element.disabled ? ', disabled' : '';
    return `; pressed ${named(element)} at ${Math.round(box.left)},${Math.round(box.top)} ${Math.round(box.width)}x${Math.round(box.height)}${off}`;
  };
  for (const type of ['mousedown', 'mouseup', 'click', 'dblclick']) {
    listen(type, (event) => {
      const mouse = event as MouseEvent;
      if (type === 'mousedown' && event.target instanceof Element) pressed = event.target;
      const where = type === 'mousedown' || type === 'mouseup' ? place(pressed) : '';
      return `${type} on ${named(event.target)} at ${mouse.clientX},${mouse.clientY}${event.isTrusted ? '' : ' (script)'}${where}`;
    });
  }
  listen('scroll', (event) => {
    const target = event.target;
    return target instanceof Element ? `scroll ${named(target)} to ${Math.round(target.scrollTop)}` : 'scroll document';
  });
  listen('focusin', (event) => `focus ${named(event.target)}`);
  window.addEventListener('pagehide', () => trace('pagehide'), { capture: true });
  document.addEventListener('visibilitychange', () => trace(`visibility ${document.visibilityState}`), { capture: true });
}
