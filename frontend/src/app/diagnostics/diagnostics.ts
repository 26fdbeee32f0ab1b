// Diagnostics reporting: the page's uncaught errors and unhandled promise
// rejections go to the back end's local crash reports, with nothing of the
// error but its class and the script locations of its stack; the result
// views report the last view switch the same way. Only inside the desktop
// program, and never with a failure of its own.
import { insideDesktop, type CommandClient } from '../bridge';
import { errorTypes, type DiagnosticEvent, type ErrorType } from './diagnosticTypes';

export { errorTypes, type DiagnosticEvent, type ErrorType } from './diagnosticTypes';

const MAX_LOCATIONS = 20;

// An origin (http, https or the program's own scheme, and a host), then the
// script's place below it; only that place is kept.
const FRAME = /(?:https?|velnor):\/\/[^/\s]+\/(assets\/[A-Za-z0-9_-]+\.js:\d+:\d+)/g;

/** The first 20 script locations ("assets/name.js:line:column") of a stack text. */
export function scriptLocations(stack: unknown): string[] {
  if (typeof stack !== 'string') return [];
  const out: string[] = [];
  for (const match of stack.matchAll(FRAME)) {
    out.push(match[1]);
    if (out.length === MAX_LOCATIONS) break;
  }
  return out;
}

export interface DiagnosticOptions {
  /** The command client the reports go through (the page's). */
  client: CommandClient;
  /** Whether the page runs inside the desktop program; detected when absent. */
  native?: boolean;
}

/** Sends one diagnostic event; completes whatever happens and never fails. */
export async function reportDiagnostic(event: DiagnosticEvent, error: unknown, options: DiagnosticOptions): Promise<void> {
  try {
    if (!(options.native ?? insideDesktop())) return;
    const isError = error instanceof Error;
    const name = isError ? error.name : undefined;
    const errorType = (errorTypes as readonly string[]).includes(name ?? '') ? (name as ErrorType) : null;
    await options.client.call('record_diagnostic', {
      event,
      locations: isError ? scriptLocations(error.stack) : [],
      errorType,
    });
  } catch {
    // A report that cannot be made is dropped: diagnostics never show anything.
  }
}

/**
 * Sends the window's uncaught errors and unhandled rejections; called once
 * before the first render. Answers a function that removes the two listeners.
 */
export function installDiagnosticHooks(options: DiagnosticOptions & { target?: EventTarget }): () => void {
  const target = options.target ?? window;
  const onError = (event: Event) => void reportDiagnostic('frontend-error', (event as ErrorEvent).error, options);
  const onRejection = (event: Event) => void reportDiagnostic('unhandled-rejection', (event as PromiseRejectionEvent).reason, options);
  target.addEventListener('error', onError);
  target.addEventListener('unhandledrejection', onRejection);
  return () => {
    target.removeEventListener('error', onError);
    target.removeEventListener('unhandledrejection', onRejection);
  };
}
