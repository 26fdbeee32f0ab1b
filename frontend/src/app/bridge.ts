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
