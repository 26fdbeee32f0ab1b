/**
 * The one shape in which every change the user asks for (document saves,
 * deletes and inserts, bulk updates and renames, namespace, view, index and
 * access changes, imports) answers: what it came to and, when the server
 * answered, its code, the code's name and its own words.
 *
 * - "applied": the change took effect.
 * - "rejected": the server refused it; nothing ran.
 * - "conflict": the target changed or exists; nothing ran.
 * - "unknown": it was sent and its answer was lost or proves nothing: it may
 *   have been applied, in part or in full.
 * - "blocked": write protection stopped it before anything was sent.
 * - "not_sent": it was refused before any request left the program.
 * - "partial": some of its steps were applied and the rest refused.
 */
export type ChangeStatus = 'applied' | 'rejected' | 'conflict' | 'unknown' | 'blocked' | 'not_sent' | 'partial';

export interface ChangeOutcome {
  status: ChangeStatus;
  /** The server's code, when it answered. */
  code?: number;
  codeName?: string;
  /** The server's own words, or the reason a change was not sent or blocked. */
  message?: string;
}

/** "code 13 Unauthorized", or "code 13" without a name; "" without a code. */
export function codeLabel(outcome: ChangeOutcome): string {
  if (outcome.code === undefined) return '';
  return outcome.codeName ? `code ${outcome.code} ${outcome.codeName}` : `code ${outcome.code}`;
}

/**
 * "{lead} (code 13 Unauthorized): {message}" when the server answered,
 * "{lead}: {message}" with a message alone, else "{lead}".
 */
export function withServerWords(lead: string, outcome: ChangeOutcome): string {
  const label = codeLabel(outcome);
  const head = label ? `${lead} (${label})` : lead;
  return outcome.message ? `${head}: ${outcome.message}` : head;
}

/**
 * The answer of a change the page itself refused before handing it to the
 * bridge (no bridge, a message over the program's bound): nothing of it left
 * the page, so it is told as any change never sent, with the page's reason.
 */
export function unsentChange(reason: string): ChangeOutcome {
  return { status: 'not_sent', message: reason };
}

/** Whether nothing of the change left the program: refused before sending, or stopped by write protection. */
export function nothingSent(outcome: Pick<ChangeOutcome, 'status'>): boolean {
  return outcome.status === 'not_sent' || outcome.status === 'blocked';
}

/**
 * Whether a change's answer proves that nothing of it ran: it never left the
 * program (write protection's refusal included) or the server refused it
 * outright. The back end tells a write over many documents "rejected" only
 * for a refusal a server gives before it runs anything; one it may give at a
 * document comes as "unknown". Such a change leaves the page as it was but
 * for its own telling.
 */
export const changedNothing = (outcome: Pick<ChangeOutcome, 'status'>) => outcome.status === 'rejected' || nothingSent(outcome);

/** The sentence for a change refused before any request was sent (write protection's refusal too), with its reason. */
export function notSentText(what: string, outcome: ChangeOutcome): string {
  const words = outcome.message?.replace(/[.\s]*$/u, '') ?? '';
  const reason = words ? ` ${words.charAt(0).toUpperCase()}${words.slice(1)}.` : '';
  return `${what} not sent: nothing reached MongoDB.${reason}`;
}

/** A change's answer as its call settled: its value, or the failure the call threw. */
export type Settled<T> = { ok: true; value: T } | { ok: false; failure: unknown };

/**
 * A change that ended while the page was away (its answer kept by the back
 * end), as the page lists it until dismissed: where it ran and what it came to.
 */
export interface KeptNotice {
  id: string;
  database: string;
  collection?: string;
  text: string;
  /** Tells the back end the page has it: called when the user dismisses it. */
  confirm?: () => void;
}
