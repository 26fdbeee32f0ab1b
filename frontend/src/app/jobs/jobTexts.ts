// What the job panel and the finish notices say about an entry.
import type { CopyMode, OnDuplicate } from '../commandTypes';
import { entryDirection, shownState, type JobEntry } from './JobManager';
import { counted } from '../kit/counted';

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

/** The notice shown when an entry finishes. */
export function finishedNotice(
  entry: JobEntry,
  name: (id: string) => string,
): { key: string; message: string; detail: string; tone?: 'failure' } {
  const what = entry.kind === 'copy' ? 'Collection copy' : entryDirection(entry) === 'import' ? 'Import' : 'Export';
  const state = shownState(entry);
  const outcome = state === 'completed' ? 'completed' : state === 'cancelled' ? 'stopped' : 'failed';
  const said = entry.error || entry.status?.message || '';
  return {
    key: `job:${entry.key}`,
    message: `${what} ${outcome}.`,
    detail: [entryTitle(entry, name), said].filter((part) => part !== '').join(' · '),
    ...(outcome === 'failed' ? { tone: 'failure' as const } : {}),
  };
}
