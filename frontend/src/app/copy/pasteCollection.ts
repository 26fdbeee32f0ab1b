// The rules of the paste collection dialog: which target names may be used,
// what keeps the paste from starting, and the copy request it hands over.
import type { CopyRequest } from '../commandTypes';
import { isSystemDatabase, type PasteRequest } from '../workspace/explorerRequests';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';

export type { PasteRequest };

export type PasteMode = 'append' | 'replace';
export type DuplicateRule = 'overwrite' | 'skip' | 'newId';

/** What one opening of the dialog has chosen and learnt. */
export interface PasteState {
  name: string;
  /** The target database's collection and view names; absent while listing or after a failure. */
  existing?: readonly string[];
  listError: string;
  mode?: PasteMode;
  duplicate?: DuplicateRule;
  /**
   * For a name that may be the source itself reached through another
   * connection: whether the two servers named the two collections alike.
   * Absent while that is being asked.
   */
  sourceCheck?: { name: string; same: boolean };
}

export const PASTE_TEXTS = {
  systemDatabase: 'Collections cannot be pasted into the admin, local or config databases.',
  empty: 'Enter a collection name.',
  characters: 'Collection names cannot contain spaces, $ or control characters.',
  reserved: 'system.* names are reserved for MongoDB.',
  dot: 'Collection names cannot start or end with a dot.',
  tooLong: 'The collection name is too long.',
  sameName: 'Choose a different name to paste a copy into the same database.',
  ownSource: 'The target is the source collection itself, reached through another connection. Choose a different name.',
  chooseMode: 'Choose whether to append to or replace the existing collection.',
  chooseDuplicate: 'Choose what to do with documents whose _id already exists.',
  retry: "Retry checking the target's collections before pasting.",
  checking: 'Checking existing collections…',
  listFailed: "Could not list the target's collections. ",
} as const;

/** Why a collection copy cannot start, in the order `copyReason` checks them. */
export const COPY_REASON_TEXTS = {
  viewDialog: 'Finish the view definition dialog first.',
  insertion: 'Finish the new document first.',
  namespace: 'Finish the namespace operation first.',
  shell: 'Stop the shell script first.',
  connect: 'Connect before copying.',
  connectBoth: 'Connect both the source and target connections before copying.',
} as const;

/** Why a copy between the two connections cannot start now, or "". */
export function copyReason(model: WorkspaceModel, sourceId: string, targetId: string): string {
  const texts = COPY_REASON_TEXTS;
  if (model.viewRequest !== undefined || model.viewBusy()) return texts.viewDialog;
  if (model.insertion !== undefined && (model.insertion.id === sourceId || model.insertion.id === targetId)) return texts.insertion;
  if (model.namespaceOperation !== undefined || model.namespacePending()) return texts.namespace;
  for (const id of sourceId === targetId ? [sourceId] : [sourceId, targetId]) {
    if (model.shell.busy(id)) return texts.shell;
    if (!model.session(id).connected) return sourceId === targetId ? texts.connect : texts.connectBoth;
  }
  return '';
}

/** The longest database name, dot and collection name, in UTF-16 code units, a paste accepts. */
export const MAXIMUM_NAMESPACE_LENGTH = 235;

/** Why `name` cannot be pasted into `database`, or "". The name is checked as typed. */
export function pasteNameProblem(database: string, name: string): string {
  if (isSystemDatabase(database)) return PASTE_TEXTS.systemDatabase;
  if (name === '') return PASTE_TEXTS.empty;
  if (/[\s$\u0000-\u001f\u007f-\u009f]/u.test(name)) return PASTE_TEXTS.characters;
  if (name.startsWith('system.')) return PASTE_TEXTS.reserved;
  if (name.startsWith('.') || name.endsWith('.')) return PASTE_TEXTS.dot;
  if (database.length + 1 + name.length > MAXIMUM_NAMESPACE_LENGTH) return PASTE_TEXTS.tooLong;
  return '';
}

export const sameDatabase = (request: PasteRequest) =>
  request.source.id === request.target.id && request.source.database === request.target.database;

/** The proposed name: the source's, with "_copy" when it would land beside it. */
export const initialPasteName = (request: PasteRequest) =>
  sameDatabase(request) ? `${request.source.collection}_copy` : request.source.collection;

/** Whether the typed name is already in the target database (exactly, letter case included). */
export const pasteTargetExists = (state: PasteState) => state.existing?.includes(state.name) ?? false;

/**
 * Whether the typed name may be the source collection itself: another saved
 * connection can reach the same server, and only the collections' identities
 * tell.
 */
export const mayBeSource = (request: PasteRequest, state: PasteState) =>
  request.source.id !== request.target.id &&
  request.source.database === request.target.database &&
  state.name === request.source.collection &&
  pasteTargetExists(state);

/**
 * What keeps the paste from starting, or "". `reason` gives the model's
 * answer for the two connections; it is asked only once the name is settled.
 */
export function pasteProblem(request: PasteRequest, state: PasteState, reason: () => string): string {
  const naming = pasteNameProblem(request.target.database, state.name);
  if (naming) return naming;
  if (sameDatabase(request) && state.name === request.source.collection) return PASTE_TEXTS.sameName;
  if (state.existing !== undefined) {
    if (mayBeSource(request, state)) {
      if (state.sourceCheck?.name !== state.name) return PASTE_TEXTS.checking;
      if (state.sourceCheck.same) return PASTE_TEXTS.ownSource;
    }
    const exists = pasteTargetExists(state);
    if (exists && state.mode === undefined) return PASTE_TEXTS.chooseMode;
    if (exists && state.mode === 'append' && state.duplicate === undefined) return PASTE_TEXTS.chooseDuplicate;
    return reason();
  }
  if (state.listError) return PASTE_TEXTS.retry;
  return PASTE_TEXTS.checking;
}

/** The copy request; a mode chosen while an earlier name existed does not carry over to a new name. */
export function buildCopyRequest(request: PasteRequest, state: PasteState): CopyRequest {
  const mode = pasteTargetExists(state) ? (state.mode ?? 'append') : 'new';
  return {
    sourceId: request.source.id,
    sourceDatabase: request.source.database,
    sourceCollection: request.source.collection,
    targetId: request.target.id,
    targetDatabase: request.target.database,
    targetCollection: state.name,
    mode,
    onDuplicate: mode === 'append' ? (state.duplicate ?? null) : null,
  };
}
