// What the job panel and the finish notices say about an entry.
import { notSentText, withServerWords, type ChangeOutcome } from '../changeOutcome';
import type { CopyMode, OnDuplicate, TransferStatus } from '../commandTypes';
import { entryDirection, shownState, type JobEntry } from './JobManager';
import { counted } from '../kit/counted';
import { withoutProtectionMarker } from '../protection/rules';

export const NO_JOBS_TEXT = 'No background jobs';
export const EMPTY_PANEL_TEXT = 'Document imports/exports, backups, restores and collection copies appear here while they run.';

export const MODE_LABELS: Readonly<Record<CopyMode, string>> = {
  new: 'new collection',
  replace: 'replace',
  append: 'append',
};

export const DUPLICATE_LABELS: Readonly<Record<OnDuplicate, string>> = {
  overwrite: 'overwrite duplicate _id',
  skip: 'skip duplicate _id',
  newId: 'new _id for duplicates',
};

/** The status-bar button: its label and state, the running jobs first, then failures. */
export function panelButton(entries: readonly JobEntry[]): { label: string; state?: 'running' | 'failed' } {
  const active = entries.filter((entry) => !entry.done).length;
  if (active > 0) return { label: counted(active, 'running job'), state: 'running' };
  const failed = entries.filter((entry) => shownState(entry) === 'failed').length;
  if (failed > 0) return { label: counted(failed, 'failed job'), state: 'failed' };
  if (entries.length > 0) return { label: counted(entries.length, 'finished job') };
  return { label: NO_JOBS_TEXT };
}

/** The entry's title, with connection names from `name`. */
export function entryTitle(entry: JobEntry, name: (id: string) => string): string {
  switch (entry.kind) {
    case 'transfer': {
      const source = entry.status ?? entry.request;
      const id = entry.status?.connectionId ?? entry.request?.id ?? '';
      const verb = entryDirection(entry) === 'import' ? 'Import documents' : 'Export documents';
      return `${verb} · ${name(id)} / ${source?.database ?? ''}.${source?.collection ?? ''}`;
    }
    case 'backup': {
      const { status, request } = entry;
      const id = status?.connectionId ?? request?.id ?? '';
      const verb = entryDirection(entry) === 'import' ? 'Import' : 'Export';
      const source =
        status?.sourceNamespace ??
        (request ? (request.collection ? `${request.database}.${request.collection}` : request.database) : '');
      let destination = status ? status.destinationNamespace : null;
      if (!status && request?.destinationDatabase)
        destination = request.destinationCollection
          ? `${request.destinationDatabase}.${request.destinationCollection}`
          : request.destinationDatabase;
      return `${verb} · ${name(id)} / ${source}${destination ? ` → ${destination}` : ''}`;
    }
    case 'copy': {
      const { status, request } = entry;
      const sourceId = status?.sourceId ?? request?.sourceId ?? '';
      const targetId = status?.targetId ?? request?.targetId ?? '';
      const source = status?.sourceNamespace ?? `${request?.sourceDatabase ?? ''}.${request?.sourceCollection ?? ''}`;
      const target = status?.targetNamespace ?? `${request?.targetDatabase ?? ''}.${request?.targetCollection ?? ''}`;
      return `Copy · ${name(sourceId)} / ${source} → ${name(targetId)} / ${target}`;
    }
  }
}

/** The state, elapsed time and what else the kind adds. */
export function stateLine(entry: JobEntry): string {
  let line: string = shownState(entry);
  if (entry.status) line += ` · ${entry.status.elapsedSeconds}s`;
  if (entry.kind === 'copy') {
    const mode = entry.status?.mode ?? entry.request?.mode;
    const duplicate = entry.status ? entry.status.onDuplicate : entry.request?.onDuplicate;
    if (mode) line += ` · ${MODE_LABELS[mode]}`;
    if (duplicate) line += `, ${DUPLICATE_LABELS[duplicate]}`;
  }
  if (entry.kind === 'backup' && typeof entry.status?.exitCode === 'number') line += ` · exit ${entry.status.exitCode}`;
  return line;
}

/** How many documents a transfer has confirmed, or how far a copy has read; "" when there is nothing to say. */
export function countLine(entry: JobEntry): string {
  if (entry.kind === 'transfer') {
    const documents = (entry.status?.documents ?? 0).toLocaleString();
    return `${documents} documents ${entryDirection(entry) === 'import' ? 'confirmed inserted' : 'written'}`;
  }
  if (entry.kind === 'copy') {
    const read = entry.status?.counts.read ?? 0;
    if (entry.done && read <= 0) return '';
    const total = entry.status?.estimatedTotal;
    return `${read.toLocaleString()} ${total == null ? '' : `of about ${total.toLocaleString()} `}documents read`;
  }
  return '';
}

export const IMPORT_OUTCOME_TEXTS = {
  duplicate: 'A duplicate _id or unique indexed value stopped the import',
  validation: 'Collection validation rejected a document',
  batchRejected: 'MongoDB rejected the import batch',
  documentRejected: 'MongoDB rejected a document in the import batch',
  serverSaid: 'MongoDB said',
  earlier: 'Earlier inserts remain; inspect the destination before retrying.',
  nothingBefore: 'No document was written before it.',
} as const;

/** `text` ending in a full stop (or the mark that ends its sentence already). */
const closed = (text: string) => (/[.!?…]$/u.test(text) ? text : `${text}.`);

/** What a refusal's code says stopped the import; `whole` when nothing of the batch ran. */
function refusalLead(outcome: ChangeOutcome, whole: boolean): string {
  if (outcome.code === 11000 || outcome.code === 11001) return IMPORT_OUTCOME_TEXTS.duplicate;
  if (outcome.code === 121) return IMPORT_OUTCOME_TEXTS.validation;
  return whole ? IMPORT_OUTCOME_TEXTS.batchRejected : IMPORT_OUTCOME_TEXTS.documentRejected;
}

/**
 * What the batch that ended an import came to, told from the outcome the job
 * recorded; "" when it recorded none (other jobs, an import that ended
 * otherwise), where the job's own message stands.
 *
 * Batches are inserted in order and each is confirmed before the next is
 * read, and an ordered insert stops at its first refused document, whose
 * predecessors the job counts as confirmed: so every record before number
 * `documents` + 1 was written, and that record is the first of the batch (or,
 * for a refusal inside it, the refused one).
 */
export function importOutcomeText(status: TransferStatus | undefined): string {
  const outcome = status?.outcome;
  if (!status || status.direction !== 'import' || !outcome || outcome.status === 'applied') return '';
  const written = status.documents;
  const first = (written + 1).toLocaleString();
  const before =
    written === 0
      ? IMPORT_OUTCOME_TEXTS.nothingBefore
      : `${counted(written.toLocaleString(), 'document')} before it ${written === 1 ? 'was' : 'were'} written. ${IMPORT_OUTCOME_TEXTS.earlier}`;
  switch (outcome.status) {
    case 'rejected':
      return `${closed(withServerWords(refusalLead(outcome, true), outcome))} The batch from record ${first} on was not written. ${before}`;
    case 'partial':
      return `${closed(withServerWords(refusalLead(outcome, false), outcome))} Record ${first} and the records after it were not written. ${before}`;
    case 'not_sent':
    case 'blocked':
      return `${notSentText(`Batch from record ${first}`, { ...outcome, message: withoutProtectionMarker(outcome.message ?? '') })} ${before}`;
    case 'unknown': {
      const said =
        outcome.code !== undefined || outcome.message ? ` ${closed(withServerWords(IMPORT_OUTCOME_TEXTS.serverSaid, outcome))}` : '';
      return `The batch from record ${first} on could not be confirmed; some or all of it may have been written.${said} ${before}`;
    }
    default:
      return '';
  }
}

/** What the entry says of its end or progress: the outcome of an import's last batch, else the job's message. */
export function entryMessage(entry: JobEntry): string {
  if (entry.kind === 'transfer') return importOutcomeText(entry.status) || entry.status?.message || '';
  return entry.status?.message ?? '';
}

/** The notice shown when an entry finishes. */
export function finishedNotice(
  entry: JobEntry,
  name: (id: string) => string,
): { key: string; message: string; detail: string; tone?: 'failure' } {
  const what = entry.kind === 'copy' ? 'Collection copy' : entryDirection(entry) === 'import' ? 'Import' : 'Export';
  const state = shownState(entry);
  const outcome = state === 'completed' ? 'completed' : state === 'cancelled' ? 'stopped' : 'failed';
  const said = entry.error || entryMessage(entry);
  return {
    key: `job:${entry.key}`,
    message: `${what} ${outcome}.`,
    detail: [entryTitle(entry, name), said].filter((part) => part !== '').join(' · '),
    ...(outcome === 'failed' ? { tone: 'failure' as const } : {}),
  };
}
