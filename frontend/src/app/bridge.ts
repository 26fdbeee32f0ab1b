// The page's side of the command bridge and the one typed command client.
//
// Every call carries its arguments as JSON text and receives its result as
// JSON text, so that object member order (sorts, index keys, documents)
// survives the crossing. Components never call the bridge themselves: they
// take a `CommandClient` from `ClientContext` (clientContext.ts), whose `call`
// knows every command name, argument key and answer type (commandTable.ts,
// written from the back end's table, and commandTypes.ts), so a misspelt
// command or key does not compile.
import { unsentChange } from './changeOutcome';
import type { CommandArgumentTable } from './commandTable';
import { CHANGE_COMMANDS, type CommandRecordArguments, type CommandResults } from './commandTypes';
import { traceCall } from './diagnostics/automationTrace';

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

export const BRIDGE_UNAVAILABLE = 'The command bridge is not available outside the desktop program.';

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

/**
 * A call the page refused before handing it to the bridge: nothing of it left
 * the page. Its text is the page's reason, shown as any command's error text.
 */
export class UnsentCallError extends CommandError {}

/** The program's bound on one command message, in UTF-8 bytes. */
export const MAX_MESSAGE_BYTES = 32 * 1024 * 1024;
export const MESSAGE_TOO_LARGE = 'Command message exceeds the 32 MiB limit.';

/** True when `text` is longer than `limit` bytes as UTF-8. */
export function utf8Exceeds(text: string, limit: number): boolean {
  // A UTF-16 unit is one to three UTF-8 bytes (a surrogate pair four).
  if (text.length > limit) return true;
  if (text.length * 3 <= limit) return false;
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    bytes += unit < 0x80 ? 1 : unit < 0x800 || (unit >= 0xd800 && unit < 0xe000) ? 2 : 3;
    if (bytes > limit) return true;
  }
  return false;
}

// ------------------------------------------------------------ page load

function drawPageLoad(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
}

/**
 * This page load's name, sent with every call: the back end keeps the
 * answer of each change with it, so that a page tells only the outcomes of
 * the pages before it and leaves its own to the calls that await them.
 */
export const PAGE_LOAD = drawPageLoad();

declare global {
  interface Window {
    __velnorPageLoad?: string;
  }
}
if (typeof window !== 'undefined') window.__velnorPageLoad = PAGE_LOAD;

/**
 * Confirms that the page has handled the answer kept under `id`, once the
 * caller's own continuation (which lands the outcome: told, rows marked) has
 * run: it runs in the microtasks that follow the answer, before the next task.
 */
export function confirmAfterLanding(id: string, confirm: (ids: string[]) => Promise<unknown>): void {
  setTimeout(() => {
    // Left kept when this fails: the next page tells it.
    confirm([id]).catch(() => {});
  }, 0);
}

/** Sends one call over the bridge; rejects with a CommandError holding the failure value. */
async function post(command: string, args: object): Promise<unknown> {
  const target = handler();
  if (!target) throw new UnsentCallError(BRIDGE_UNAVAILABLE);
  const message = JSON.stringify({ cmd: command, args, page: PAGE_LOAD });
  // The program refuses a message over its bound, but only once the web
  // engine has carried it across, which holds several copies of it for a
  // moment: one the program would refuse is refused here, with its text.
  if (utf8Exceeds(message, MAX_MESSAGE_BYTES)) throw new UnsentCallError(MESSAGE_TOO_LARGE);
  const traced = traceCall(message);
  let reply: unknown;
  try {
    reply = await target.postMessage(message);
  } catch (error) {
    traced?.(`failed: ${String(error)}`);
    throw error;
  }
  traced?.(String(reply));
  const answer = JSON.parse(String(reply)) as { ok: boolean; value?: unknown; error?: unknown; kept?: unknown };
  if (typeof answer.kept === 'string') confirmAfterLanding(answer.kept, (ids) => post('forget_kept_outcomes', { ids }));
  if (answer.ok) return answer.value;
  throw new CommandError(answer.error);
}

// ---------------------------------------------------------------- channels

type PageFunction = (id: number, payload: string) => void;
declare global {
  interface Window {
    __velnorPush?: PageFunction;
    __velnorEvent?: PageFunction;
  }
}

const channels = new Map<number, (message: unknown) => void>();
const eventHandlers = new Map<number, (event: unknown) => void>();

// Channel ids cross as "__CHANNEL__:<decimal>" and come back as a plain
// number, so a page's token lives in the id itself: a random 32-bit token
// above a 21-bit sequence. The back end keeps pushing on a channel after the
// page that opened it reloaded; the new page draws a new token, so such a
// push finds no channel instead of the new page's channel of the same
// sequence number. Ids stay below 2^53 and cross as exact numbers.
const SEQUENCE_BITS = 21;
const SEQUENCE_LIMIT = 2 ** SEQUENCE_BITS;

function drawToken(): number {
  const word = new Uint32Array(1);
  do crypto.getRandomValues(word);
  while (word[0] === 0);
  return word[0];
}

let pageToken = 0;
let sequence = 0;

/** A fresh id for a channel or an event handler of this page load. */
export function nextPageId(): number {
  if (pageToken === 0 || sequence + 1 >= SEQUENCE_LIMIT) {
    pageToken = drawToken();
    sequence = 0;
  }
  sequence += 1;
  return pageToken * SEQUENCE_LIMIT + sequence;
}

/**
 * Delivers one message of the back end to the channel `id`; a message for a
 * channel this page does not have (closed, or opened by an earlier load of
 * the page) is dropped. Returns whether it was delivered.
 */
export function deliverPush(id: number, payload: string): boolean {
  const receive = channels.get(id);
  if (!receive) return false;
  receive(JSON.parse(payload));
  return true;
}

function installReceivers(): void {
  if (typeof window === 'undefined' || window.__velnorPush) return;
  // The back end passes each message as arguments of these functions.
  window.__velnorPush = (id, payload) => void deliverPush(id, payload);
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
    this.id = nextPageId();
    channels.set(this.id, onMessage as (message: unknown) => void);
  }
  close(): void {
    channels.delete(this.id);
  }
  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

// ------------------------------------------------------------ typed client

export type CommandName = keyof CommandArgumentTable;

type WireValue<W> = W extends 'text'
  ? string
  : W extends 'boolean'
    ? boolean
    : W extends 'u32' | 'u64' | 'i64'
      ? number
      : W extends 'textList'
        ? readonly string[]
        : W extends 'channel'
          ? Channel<unknown>
          : unknown;

type RecordArgument<C, K> = C extends keyof CommandRecordArguments
  ? K extends keyof CommandRecordArguments[C]
    ? CommandRecordArguments[C][K]
    : unknown
  : unknown;

type ArgumentValue<C extends CommandName, K extends keyof CommandArgumentTable[C]> =
  Exclude<CommandArgumentTable[C][K], undefined> extends 'record' | 'channel'
    ? RecordArgument<C, K>
    : WireValue<Exclude<CommandArgumentTable[C][K], undefined>>;

/**
 * The argument object of a command: every required key, and the optional ones
 * (absent and null mean the same to the back end).
 */
export type CommandArgs<C extends CommandName> = {
  [K in keyof CommandArgumentTable[C]]: undefined extends CommandArgumentTable[C][K]
    ? ArgumentValue<C, K> | null
    : ArgumentValue<C, K>;
};

export type CommandResult<C extends CommandName> = CommandResults[C];

/** The arguments parameter of `call`: optional only for commands without a required key. */
export type CommandArgsParameter<C extends CommandName> =
  Record<string, never> extends CommandArgs<C> ? [args?: CommandArgs<C>] : [args: CommandArgs<C>];

export interface CommandClient {
  /** Calls a command; rejects with its error (a `CommandError` over the bridge). */
  call<C extends CommandName>(command: C, ...args: CommandArgsParameter<C>): Promise<CommandResult<C>>;
  /** Opens a channel for a command's messages; close it when the command ends. */
  channel<T>(onMessage: (message: T) => void): Channel<T>;
}

/** How a client reaches the back end: a command's name and its argument object. */
export type CommandTransport = (command: CommandName, args: object) => Promise<unknown>;

/**
 * A change the page refused before the bridge answers as one never sent, in
 * the shape every change answers in, so that each screen tells it as it tells
 * the program's own refusals before sending; any other failure stays one.
 */
function changeAnswer(answer: Promise<unknown>): Promise<unknown> {
  return answer.catch((failure: unknown) => {
    if (failure instanceof UnsentCallError) return unsentChange(failure.message);
    throw failure;
  });
}

/** How the page reaches the desktop program: over its bridge, with the page's own refusals first. */
export const desktopTransport: CommandTransport = post;

/** A client over `transport`; without one, over the desktop program's bridge. */
export function createClient(transport: CommandTransport = desktopTransport): CommandClient {
  return {
    call: <C extends CommandName>(command: C, ...[args]: CommandArgsParameter<C>) => {
      const answer = transport(command, args ?? {});
      return (Object.hasOwn(CHANGE_COMMANDS, command) ? changeAnswer(answer) : answer) as Promise<CommandResult<C>>;
    },
    channel: <T>(onMessage: (message: T) => void) => new Channel<T>(onMessage),
  };
}

// ------------------------------------------------------- shell operations

/** Calls one of the shell's own operations ("plugin:group|operation"). */
function operation<T>(key: string, args: object = {}): Promise<T> {
  return post(key, args) as Promise<T>;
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
  const handlerId = nextPageId();
  eventHandlers.set(handlerId, handler as (event: unknown) => void);
  let eventId: number;
  try {
    eventId = await operation<number>('plugin:event|listen', {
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
    await operation<null>('plugin:event|unlisten', { event: 'close-requested', eventId });
  };
}

/** Takes the window "main" from the screen: the page has decided to close it and goes on until it does. */
export function hideWindow(): Promise<null> {
  return operation<null>('plugin:window|hide', { label: 'main' });
}

/** Closes the window "main" without a further close request. */
export function destroyWindow(): Promise<null> {
  return operation<null>('plugin:window|destroy', { label: 'main' });
}
