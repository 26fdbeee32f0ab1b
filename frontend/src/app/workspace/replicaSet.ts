// The words of the replica-set dialog and of the status bar's connection
// summary, from what `replica_set_status` and `server_info` answer.
import type { ReplicaMember, ServerInfo } from '../commandTypes';

export const REPLICA_SET_TITLE = 'Replica set status';
export const TARGET_CHANGED_TEXT =
  'The connection target changed or disconnected. Close and reopen replica set status on the intended connection.';
export const NO_PRIMARY_TEXT =
  'No reachable primary reported in this snapshot. The set may be electing a primary or experiencing an outage.';
export const ATTENTION_TEXT = 'Some members are unavailable, in a transitional state, or have unknown status.';
export const SNAPSHOT_NOTE =
  'Read-only snapshot from one member; heartbeat data can be several seconds old. Lag estimates compare applied oplog timestamps with the reported reachable primary, at one-second resolution. Idle time is not lag. — means unavailable or not applicable, including arbiters, down/transitional members, missing timestamps or an unavailable primary. Refresh to check again.';
export const HIDDEN_UNKNOWN_NOTE =
  'Hidden-member settings are unavailable for some members. Reading them requires replSetGetConfig access; refresh to retry.';
export const NOT_REPORTED = 'Not reported';
export const UNAVAILABLE = '—';

export function replicaMemberStateLabel(member: ReplicaMember): string {
  const state = member.stateName ?? (member.state === null ? 'Unknown' : `State ${member.state}`);
  return member.hidden === true ? `${state} · Hidden` : state;
}

export function replicaMemberHealthLabel(member: ReplicaMember): string {
  if (member.health === null) return 'Unknown';
  return member.health ? 'Up' : 'Down';
}

/** Only a healthy primary, secondary or arbiter is fine. */
export function replicaMemberNeedsAttention(member: ReplicaMember): boolean {
  return !(member.health === true && (member.state === 1 || member.state === 2 || member.state === 7));
}

/** A whole number in the user's digit grouping. */
export function formatWholeNumber(value: number | bigint): string {
  return new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 }).format(value);
}

/**
 * A count the back end sends as decimal text, grouped in the user's locale;
 * read as a big integer so that no digit is lost however long it is.
 */
export function formatCountWithUnit(text: string | null, unit: string): string {
  if (text === null) return UNAVAILABLE;
  let value: bigint;
  try {
    value = BigInt(text);
  } catch {
    return `${text} ${unit}`;
  }
  return `${formatWholeNumber(value)} ${unit}`;
}

export const topologyLabels: Record<ServerInfo['topology'], string> = {
  standalone: 'standalone',
  replicaSet: 'replica set',
  sharded: 'sharded cluster',
};

export function serverInfoSummary(info: ServerInfo): string {
  const kind =
    info.topology === 'replicaSet' && typeof info.setName === 'string' && info.setName !== ''
      ? `replica set ${info.setName}`
      : topologyLabels[info.topology];
  const parts: string[] = [];
  if (typeof info.version === 'string' && info.version !== '') parts.push(`MongoDB ${info.version}`);
  if (kind) parts.push(kind);
  return parts.join(' · ');
}
