// The client side of the command bridge: every call carries its arguments as
// JSON text and receives its result as JSON text, so that object member order
// (sorts, index keys, documents) survives the crossing.

interface ReplyHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { velnor?: ReplyHandler } };
  }
}

function handler(): ReplyHandler | undefined {
  return typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.velnor;
}

/** True when the page runs inside the desktop program. */
export function insideDesktop(): boolean {
  return handler() !== undefined;
}

/** Calls a command; rejects with an Error whose message is the command's error text. */
export async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const target = handler();
  if (!target) throw new Error('The command bridge is not available outside the desktop program.');
  const reply = await target.postMessage(JSON.stringify({ cmd: command, args }));
  const answer = JSON.parse(String(reply)) as { ok: boolean; value?: unknown; error?: unknown };
  if (answer.ok) return answer.value as T;
  throw new CommandError(answer.error);
}

/**
 * A failed command. `message` is the error text the page shows unchanged; a
 * structured failure value (an aggregation diagnostic) is kept in `failure`.
 */
export class CommandError extends Error {
  readonly failure: unknown;
  constructor(failure: unknown) {
    super(typeof failure === 'string' ? failure : JSON.stringify(failure));
    this.name = 'CommandError';
    this.failure = failure;
  }
}

type PageFunction = (id: number, payload: string) => void;
declare global {
  interface Window {
    __velnorPush?: PageFunction;
    __velnorEvent?: PageFunction;
  }
}

const channels = new Map<number, (message: unknown) => void>();
const eventHandlers = new Map<number, (event: unknown) => void>();
let nextId = 1;

function installReceivers(): void {
  if (typeof window === 'undefined' || window.__velnorPush) return;
  // The back end passes each message as arguments of these functions.
  window.__velnorPush = (id, payload) => channels.get(id)?.(JSON.parse(payload));
  window.__velnorEvent = (id, payload) => eventHandlers.get(id)?.(JSON.parse(payload));
}

/**
 * A stream of messages from one command (the update download's progress).
 * Passed as an argument, it travels as "__CHANNEL__:<id>".
 */
export class Channel<T> {
  readonly id: number;
  constructor(onMessage: (message: T) => void) {
    installReceivers();
    this.id = nextId++;
    channels.set(this.id, onMessage as (message: unknown) => void);
  }
  close(): void {
    channels.delete(this.id);
  }
  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

/** Calls one of the shell's own operations ("plugin:group|operation"). */
export function invokeOperation<T>(key: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(key, args);
}

export interface CloseRequest {
  event: string;
  id: number;
  payload: null;
}

/**
 * Listens for close requests of the window "main". While a listener is
 * installed the window stays open until the page destroys it.
 */
export async function listenWindowClose(handler: (request: CloseRequest) => void): Promise<() => Promise<void>> {
  installReceivers();
  const handlerId = nextId++;
  eventHandlers.set(handlerId, handler as (event: unknown) => void);
  let eventId: number;
  try {
    eventId = await invokeOperation<number>('plugin:event|listen', {
      event: 'close-requested',
      target: { kind: 'Window', label: 'main' },
      handler: handlerId,
    });
  } catch (error) {
    eventHandlers.delete(handlerId);
    throw error;
  }
  return async () => {
    eventHandlers.delete(handlerId);
    await invokeOperation<null>('plugin:event|unlisten', { event: 'close-requested', eventId });
  };
}

/** Closes the window "main" without a further close request. */
export function destroyWindow(): Promise<null> {
  return invokeOperation<null>('plugin:window|destroy', { label: 'main' });
}
