// Write-protection state as the page sees it: the rule text of one connection,
// which targets the last status report says are protected, which allowance
// covers a target, and the texts that explain a blocked write. The back end
// stays the authority; these answers only decide what the interface offers.
import type { Protection, Scope, WriteProtectionStatus } from '../commandTypes';

export type { Protection };
export type ProtectionScope = Scope;
export type ProtectionStatus = WriteProtectionStatus;
export type AllowanceStatus = WriteProtectionStatus['allowances'][number];
export type DatabaseMatch = WriteProtectionStatus['databaseMatches'][number];

export const WRITE_PROTECTED_MARKER = 'WRITE_PROTECTED:';
export const STATUS_UNAVAILABLE_REASON = 'Write protection status unavailable. Writes are blocked until it can be checked.';
export const CHECKING_REASON = 'Checking database write protection…';
export const PROTECTED_REASON = 'Write protected. Open Write protection to allow writes temporarily.';

export function ruleLineMessage(line: number): string {
  return `Database rule on line ${line}: enclose a non-empty regex in /…/. Put flags inside the expression, for example /(?i)^production$/.`;
}

const present = (part: string | null | undefined): part is string => part !== undefined && part !== null;

/** One rule per line: the database names, then each pattern as /pattern/. */
export function rulesToText(protection: Protection | undefined | null): string {
  if (!protection) return '';
  return [...protection.databases, ...(protection.databasePatterns ?? []).map((pattern) => `/${pattern}/`)].join('\n');
}

/** Reads the rule text; throws an Error naming the first bad line (lines count from 1, empty ones included). */
export function parseRuleText(text: string): { databases: string[]; databasePatterns: string[] } {
  const databases: string[] = [];
  const databasePatterns: string[] = [];
  text.split('\n').forEach((rawLine, index) => {
    const line = rawLine.endsWith('\r') ? rawLine.slice(0, -1) : rawLine;
    if (line === '') return;
    if (!line.includes('/')) {
      databases.push(line);
      return;
    }
    if (line.length < 3 || !line.startsWith('/') || !line.endsWith('/')) throw new Error(ruleLineMessage(index + 1));
    databasePatterns.push(line.slice(1, -1));
  });
  return { databases, databasePatterns };
}

function patternsOf(protection: Protection): string[] {
  return protection.databasePatterns ?? [];
}

function matchFor(status: ProtectionStatus, id: string, database: string): DatabaseMatch | undefined {
  return status.databaseMatches.find((match) => match.id === id && match.database === database);
}

/** Whether the status can already answer for the scope (a pattern rule needs a reply for the database). */
export function isProtectionKnown(status: ProtectionStatus, scope: ProtectionScope): boolean {
  if (!present(scope.database)) return true;
  const entry = status.protections[scope.id];
  if (!entry || patternsOf(entry).length === 0 || entry.connection) return true;
  if (entry.databases.includes(scope.database)) return true;
  return matchFor(status, scope.id, scope.database) !== undefined;
}

/** Whether the rules protect the scope; a database the patterns have not been asked about yet counts as protected. */
export function isTargetProtected(status: ProtectionStatus, scope: ProtectionScope): boolean {
  const entry = status.protections[scope.id];
  if (!entry) return false;
  if (entry.connection) return true;
  if (present(scope.database)) {
    if (entry.databases.includes(scope.database)) return true;
    if (patternsOf(entry).length === 0) return false;
    return matchFor(status, scope.id, scope.database)?.protected ?? true;
  }
  return entry.databases.length > 0 || patternsOf(entry).length > 0;
}

/** Whether allowance scope `a` opens target `b`. */
export function scopeCovers(a: ProtectionScope, b: ProtectionScope): boolean {
  if (a.id !== b.id) return false;
  if (present(a.database) && a.database !== b.database) return false;
  if (present(a.collection) && a.collection !== b.collection) return false;
  return true;
}

/** The live allowance covering the scope that ends last (the first of equals). */
export function findCoveringAllowance(status: ProtectionStatus, scope: ProtectionScope, now: number): AllowanceStatus | undefined {
  let best: AllowanceStatus | undefined;
  for (const allowance of status.allowances) {
    if (allowance.expiresAt <= now || !scopeCovers(allowance.scope, scope)) continue;
    if (!best || allowance.expiresAt > best.expiresAt) best = allowance;
  }
  return best;
}

export function scopeLabel(scope: ProtectionScope): string {
  if (present(scope.collection)) return `${scope.database ?? ''}.${scope.collection}`;
  if (present(scope.database)) return `Database: ${scope.database}`;
  return 'Entire connection';
}

/** Remaining time as minutes:seconds, rounded up to the next whole second. */
export function formatRemaining(until: number, now: number): string {
  const seconds = Math.max(0, Math.ceil((until - now) / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

/** The text of any failure: a command's error text as it is, anything else as JavaScript writes it. */
export function failureText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error && error.name === 'CommandError') return error.message;
  return String(error);
}

/**
 * Whether a refusal says the rules file exists but cannot be used: saving
 * new settings may then replace it, once the user confirms.
 */
export function isReplaceableRulesError(text: string): boolean {
  const words = withoutProtectionMarker(text);
  return words.startsWith('The write protection file ') && words.endsWith('confirm the replacement.');
}

/** The text with the back end's internal marker taken out wherever it stands, for the user to read. */
export function withoutProtectionMarker(text: string): string {
  return text.replaceAll(/WRITE_PROTECTED:\s*/gu, '');
}

export function isWriteProtectedError(error: unknown): boolean {
  return failureText(error).includes(WRITE_PROTECTED_MARKER);
}
