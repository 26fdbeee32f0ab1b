// The dialogs that open on a request: a feature registers its dialog once, the
// frame mounts every registered dialog whose request is set, and menu entries
// name the dialog they open, so an entry whose dialog is not registered is not
// shown and no entry ever sets a request that nothing reads. Whoever closes a
// dialog (its own buttons, the frame, another change of the model) goes
// through the registry, which clears the request; `open` settles then. Focus
// goes back to the control the dialog was opened from, or, when that control
// went away meanwhile (a renamed or dropped row), to the current tab stop of
// the widget that held it.
//
// A feature's part:
//
//   // what the opening side sends (declared once, next to that side's types)
//   declare module '../dialogs/DialogRegistry' {
//     interface DialogRequests { indexes: CollectionTarget }
//   }
//   // in the feature's register function (called by the frame), which keeps the
//   // open request in its own signal: whoever asks whether the dialog is open
//   // asks the registry (`isOpen`)
//   const [shown, setShown] = createSignal<CollectionTarget>();
//   registry.register({
//     name: 'indexes',
//     open: (target) => setShown({ ...target }),        // may refuse: leave `current` as it was
//     current: shown,
//     clear: () => setShown(undefined),
//     render: (request, close, hidden) =>
//       <IndexManager request={request} hidden={hidden()} onClose={close} />,
//   });
//
// An entry: { label: 'Manage indexes…', opens: 'indexes', run: () => void registry.open('indexes', target) },
// passed through `shownEntries` before it reaches the menu.
import { For, Show, createSignal, onCleanup, untrack, type Accessor, type JSX } from 'solid-js';
import { isSeparator, isSubmenu, type MenuEntry } from '../kit/ContextMenu';

/** What each dialog is opened with, by name; the opening side declares its members. */
// eslint-disable-next-line @typescript-eslint/no-empty-object-type
export interface DialogRequests {}

export type DialogName = keyof DialogRequests & string;

export interface DialogRegistration<N extends DialogName, S = unknown> {
  name: N;
  /** Stores the request; a refusal leaves `current` as it was. */
  open: (request: DialogRequests[N]) => void;
  /** The state the dialog shows while open; its identity keys one dialog instance. */
  current: () => S | undefined;
  /** Forgets the request; the registry calls it on every close and notifies. */
  clear: () => void;
  /**
   * The dialog for one open request; `close` ends it, and `hidden` is true
   * while the exit question covers it.
   */
  render: (state: S, close: () => void, hidden: Accessor<boolean>) => JSX.Element;
  /**
   * Where the frame mounts it, which decides what it stacks over: dialogs of
   * one place follow each other in registration order. Unset: with the
   * features' own dialogs.
   */
  place?: DialogPlace;
}

/** The frame's place for dialogs, before the features' own: `requests`. */
export type DialogPlace = 'requests';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyRegistration = DialogRegistration<DialogName, any>;

/** Composite widgets that keep one tab stop among their items (roving tab index). */
const ROVING_WIDGETS = '[role="tree"], [role="toolbar"], [role="tablist"], [role="grid"], [role="listbox"], [role="menubar"]';

/** Where focus goes back to when a dialog closes. */
interface Opener {
  state: unknown;
  element: HTMLElement;
  /** The widget holding `element`, which outlives its items. */
  widget?: HTMLElement;
}

function focusLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || !active.isConnected;
}

function returnToOpener(opener: Opener): void {
  if (!focusLost()) return;
  if (opener.element.isConnected) {
    opener.element.focus();
    return;
  }
  const widget = opener.widget;
  if (!widget?.isConnected) return;
  // A widget that takes focus itself passes it on to its item; any other, its tab stop takes it.
  if (widget.hasAttribute('tabindex')) widget.focus();
  else widget.querySelector<HTMLElement>('[tabindex="0"]')?.focus();
}

export class DialogRegistry {
  private readonly list: Accessor<AnyRegistration[]>;
  private readonly setList: (next: AnyRegistration[]) => void;
  private readonly waiting = new Map<string, { state: unknown; settle: () => void }[]>();
  private readonly openers = new Map<string, Opener>();
  readonly hidden: Accessor<boolean>;
  /** Set while the application's exit question covers the dialogs. */
  readonly hide: (hidden: boolean) => void;

  /** `notify` tells the frame that a request changed (the model's change signal, without saving). */
  constructor(private readonly notify: () => void) {
    const [list, setList] = createSignal<AnyRegistration[]>([]);
    this.list = list;
    this.setList = setList;
    const [hidden, setHidden] = createSignal(false);
    this.hidden = hidden;
    this.hide = setHidden;
  }

  /** Registers (or replaces) a dialog; the answer unregisters it. */
  register<N extends DialogName, S>(registration: DialogRegistration<N, S>): () => void {
    const entry = registration as unknown as AnyRegistration;
    this.setList([...untrack(this.list).filter((known) => known.name !== entry.name), entry]);
    return () => this.setList(untrack(this.list).filter((known) => known !== entry));
  }

  /** Whether a dialog of that name is registered. */
  has(name: string): boolean {
    return this.list().some((known) => known.name === name);
  }

  /** Whether the named dialog is registered and open. */
  isOpen(name: string): boolean {
    return this.state(name) !== undefined;
  }

  /** What the named dialog shows while it is open. */
  state(name: string): unknown {
    return this.find(name)?.current();
  }

  /** The registered dialogs, in registration order (read by the frame). */
  registrations(): readonly AnyRegistration[] {
    return this.list();
  }

  private find(name: string): AnyRegistration | undefined {
    return untrack(this.list).find((known) => known.name === name);
  }

  /**
   * Opens a dialog on a request. Settles when that dialog has closed; at once
   * when the name is not registered or the feature refused the request (for
   * example because another request of it is open).
   */
  open<N extends DialogName>(name: N, request: DialogRequests[N]): Promise<void> {
    const registration = this.find(name);
    if (!registration) return Promise.resolve();
    const active = typeof document === 'undefined' ? null : document.activeElement;
    const before = registration.current();
    registration.open(request);
    const state = registration.current();
    if (state === undefined || state === before) return Promise.resolve();
    if (active instanceof HTMLElement && active !== document.body) {
      const widget = active.closest<HTMLElement>(ROVING_WIDGETS) ?? undefined;
      this.openers.set(name, { state, element: active, widget });
    }
    return new Promise((settle) => {
      const list = this.waiting.get(name) ?? [];
      list.push({ state, settle });
      this.waiting.set(name, list);
    });
  }

  /**
   * Closes the named dialog: its request is cleared and the frame notified.
   * With a state, only while that state is still the open one, so a late call
   * of an earlier dialog never closes a newer one.
   */
  close(name: string, state?: unknown): void {
    const registration = this.find(name);
    if (!registration) return;
    const current = registration.current();
    if (state !== undefined && current !== state) {
      this.settle(name, state);
      return;
    }
    state = current;
    if (state !== undefined) {
      registration.clear();
      this.notify();
    }
    this.settle(name, state);
  }

  /** Settles the openings of one state of a dialog (every one when no state is given). */
  settle(name: string, state?: unknown): void {
    const list = this.waiting.get(name);
    if (!list) return;
    const remaining = list.filter((waiter) => state !== undefined && waiter.state !== state);
    for (const waiter of list) if (!remaining.includes(waiter)) waiter.settle();
    if (remaining.length > 0) this.waiting.set(name, remaining);
    else this.waiting.delete(name);
  }

  /**
   * Called as a dialog goes away: once it has, focus that fell to the page
   * goes back to where the dialog was opened from.
   */
  restoreFocus(name: string, state: unknown): void {
    const opener = this.openers.get(name);
    if (opener === undefined || opener.state !== state) return;
    this.openers.delete(name);
    queueMicrotask(() => returnToOpener(opener));
  }

  /** Whether any registered dialog is open. */
  anyOpen(): boolean {
    return untrack(this.list).some((registration) => registration.current() !== undefined);
  }
}

/**
 * The entries a menu shows: those naming an unregistered dialog go, then
 * submenus left empty, and separators left leading, trailing or doubled.
 */
export function shownEntries(entries: readonly MenuEntry[], registry: Pick<DialogRegistry, 'has'>): MenuEntry[] {
  const kept: MenuEntry[] = [];
  for (const entry of entries) {
    if (isSeparator(entry)) {
      if (kept.length > 0 && !isSeparator(kept[kept.length - 1])) kept.push(entry);
      continue;
    }
    if (isSubmenu(entry)) {
      const children = shownEntries(entry.children, registry);
      if (children.length > 0) kept.push({ ...entry, children });
      continue;
    }
    if (entry.opens !== undefined && !registry.has(entry.opens)) continue;
    kept.push(entry);
  }
  while (kept.length > 0 && isSeparator(kept[kept.length - 1])) kept.pop();
  return kept;
}

/**
 * Mounts each registered dialog of one place while its request is set; `watch`
 * reads what the requests change with (the frame gives the workspace's open
 * work). A dialog that goes away by any path settles its opening.
 */
export function RegisteredDialogs(props: { registry: DialogRegistry; watch: () => unknown; place?: DialogPlace }): JSX.Element {
  const placed = () => props.registry.registrations().filter((registration) => registration.place === props.place);
  return (
    <For each={placed()}>
      {(registration) => (
        <Show when={(props.watch(), registration.current())} keyed>
          {(state) => {
            onCleanup(() => {
              props.registry.settle(registration.name, state);
              props.registry.restoreFocus(registration.name, state);
            });
            // eslint-disable-next-line solid/reactivity -- called when the dialog closes
            return registration.render(state, () => props.registry.close(registration.name, state), props.registry.hidden);
          }}
        </Show>
      )}
    </For>
  );
}
