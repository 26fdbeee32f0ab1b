// Short notifications: the store that holds them with their countdowns, and
// the region that draws them. At most three stand at a time; a newer one on
// the same subject replaces the older at once; the pointer or keyboard focus
// on a notification holds its countdown.
import { For, Show, createSignal, type Accessor, type JSX } from 'solid-js';
import { createStore, produce } from 'solid-js/store';
import { insert } from 'solid-js/web';
import { defaultToastDurationSeconds, defaultToastPosition, type ToastPosition } from './toastOptions';
import { createLayer } from './layer';
import './kit.css';

export const MAX_TOASTS = 3;
export const DEFAULT_TOAST_DURATION_MS = defaultToastDurationSeconds * 1000;
export const MIN_TOAST_DURATION_MS = 1000;
export const MAX_TOAST_DURATION_MS = 60_000;
export const TOAST_FADE_MS = 200;
const TICK_MS = 50;

export interface ToastRequest {
  message: string;
  detail?: string;
  key?: string;
  /** "failure" draws the notice in the error colours: something did not happen. */
  tone?: 'failure';
}

export interface ToastItem extends ToastRequest {
  id: number;
  duration: number;
  remaining: number;
  paused: boolean;
  closing: boolean;
}

export interface ToastStore {
  items: Accessor<readonly ToastItem[]>;
  show(request: ToastRequest): number | undefined;
  dismiss(target: number | string): void;
  pause(id: number): void;
  resume(id: number): void;
  dispose(): void;
}

interface Timers {
  runStart: number;
  remainingAtStart: number;
  expiry?: ReturnType<typeof setTimeout>;
  tick?: ReturnType<typeof setInterval>;
  removal?: ReturnType<typeof setTimeout>;
}

function readDuration(source?: () => number): number {
  let value: unknown;
  try {
    value = source ? source() : DEFAULT_TOAST_DURATION_MS;
  } catch {
    value = undefined;
  }
  if (typeof value !== 'number' || !Number.isFinite(value)) return DEFAULT_TOAST_DURATION_MS;
  return Math.min(MAX_TOAST_DURATION_MS, Math.max(MIN_TOAST_DURATION_MS, value));
}

/** `duration` gives milliseconds and is read again at every `show`. */
export function createToastStore(duration?: () => number): ToastStore {
  const [items, setItems] = createStore<ToastItem[]>([]);
  const timers = new Map<number, Timers>();
  let lastId = 0;
  let disposed = false;

  const find = (id: number) => items.find((item) => item.id === id);
  const patch = (id: number, change: Partial<ToastItem>) => setItems((item) => item.id === id, change);

  const stopRun = (record: Timers) => {
    clearTimeout(record.expiry);
    clearInterval(record.tick);
    record.expiry = undefined;
    record.tick = undefined;
  };

  const tick = (id: number) => {
    const record = timers.get(id);
    if (!record) return;
    const elapsed = Math.max(0, performance.now() - record.runStart);
    patch(id, { remaining: Math.max(0, record.remainingAtStart - elapsed) });
  };

  const remove = (id: number) => {
    const record = timers.get(id);
    if (record) {
      stopRun(record);
      clearTimeout(record.removal);
      timers.delete(id);
    }
    setItems((list) => list.filter((item) => item.id !== id));
  };

  const fadeOut = (id: number) => {
    const item = find(id);
    const record = timers.get(id);
    if (!item || !record || item.closing) return;
    if (!item.paused) tick(id);
    stopRun(record);
    patch(id, { closing: true });
    record.removal = setTimeout(() => remove(id), TOAST_FADE_MS);
  };

  const resume = (id: number) => {
    const item = find(id);
    const record = timers.get(id);
    if (!item || !record || !item.paused || item.closing) return;
    record.runStart = performance.now();
    record.remainingAtStart = item.remaining;
    patch(id, { paused: false });
    record.expiry = setTimeout(() => fadeOut(id), item.remaining);
    record.tick = setInterval(() => tick(id), TICK_MS);
  };

  const pause = (id: number) => {
    const item = find(id);
    const record = timers.get(id);
    if (!item || !record || item.paused || item.closing) return;
    tick(id);
    stopRun(record);
    patch(id, { paused: true });
  };

  return {
    items: () => items,
    show(request) {
      if (disposed) return undefined;
      if (request.key) {
        for (const item of items.filter((entry) => entry.key === request.key)) remove(item.id);
      }
      while (items.length >= MAX_TOASTS) remove(items[0].id);
      const length = readDuration(duration);
      const id = ++lastId;
      timers.set(id, { runStart: 0, remainingAtStart: length });
      setItems(
        produce((list) => {
          list.push({ ...request, id, duration: length, remaining: length, paused: true, closing: false });
        }),
      );
      resume(id);
      return id;
    },
    dismiss(target) {
      if (typeof target === 'number') {
        fadeOut(target);
        return;
      }
      for (const item of items.filter((entry) => entry.key === target)) fadeOut(item.id);
    },
    pause,
    resume,
    dispose() {
      disposed = true;
      for (const record of timers.values()) {
        stopRun(record);
        clearTimeout(record.removal);
      }
      timers.clear();
      setItems([]);
    },
  };
}

function Toast(props: { item: ToastItem; toasts: ToastStore }): JSX.Element {
  let element!: HTMLDivElement;
  const [pointerInside, setPointerInside] = createSignal(false);
  const [focusInside, setFocusInside] = createSignal(false);

  const settle = () => {
    if (pointerInside() || focusInside()) props.toasts.pause(props.item.id);
    else props.toasts.resume(props.item.id);
  };

  return (
    <div
      ref={element}
      class="toast"
      classList={{ 'toast-closing': props.item.closing, 'toast-failure': props.item.tone === 'failure' }}
      aria-atomic="true"
      aria-hidden={props.item.closing ? 'true' : undefined}
      onPointerEnter={() => {
        setPointerInside(true);
        settle();
      }}
      onPointerLeave={() => {
        setPointerInside(false);
        settle();
      }}
      onFocusIn={() => {
        setFocusInside(true);
        settle();
      }}
      onFocusOut={(event) => {
        const next = event.relatedTarget;
        if (next instanceof Node && element.contains(next)) return;
        setFocusInside(false);
        settle();
      }}
    >
      <div>
        <strong>{props.item.message}</strong>
        <Show when={props.item.detail}>
          <p>{props.item.detail}</p>
        </Show>
      </div>
      <button
        type="button"
        aria-label={`Dismiss notification: ${props.item.message}`}
        disabled={props.item.closing}
        onClick={() => props.toasts.dismiss(props.item.id)}
      >
        ×
      </button>
      <div class="toast-countdown" aria-hidden="true">
        <span style={{ transform: `scaleX(${props.item.duration > 0 ? props.item.remaining / props.item.duration : 0})` }} />
      </div>
    </div>
  );
}

export interface ToastsProps {
  toasts: ToastStore;
  position?: ToastPosition;
}

/** The notification region, drawn above the page but beneath dialogs and menus. */
export function Toasts(props: ToastsProps): JSX.Element {
  const layer = createLayer();
  insert(layer, () => (
    <section
      class="toast-region"
      aria-label="Notifications"
      aria-live="polite"
      aria-relevant="additions text"
      data-position={props.position ?? defaultToastPosition}
      style={{ '--toast-fade-duration': `${TOAST_FADE_MS}ms` }}
    >
      <For each={props.toasts.items()}>{(item) => <Toast item={item} toasts={props.toasts} />}</For>
    </section>
  ));
  return null;
}
