// The index manager's state while its dialog is open: the listed indexes and
// their load, the change that is running and its outcome, the open editor
// and the open drop question. A change outlives the dialog: its end is then
// handed to the workspace model, which shows it as a notification.
//
// The list belongs to the connection session it was read on. Once the
// connection reconnects, disconnects or has its target edited, the names,
// keys and flags shown may describe another server: no change is sent from
// them until the list is read again on the current session.
import { batch, createSignal } from 'solid-js';
import type { CommandClient } from '../bridge';
import { notSentText, withServerWords, type ChangeOutcome, type ChangeStatus } from '../changeOutcome';
import type { IndexDefinition, IndexInfo } from '../commandTypes';
import type { ActionAnswer } from '../kit/ActionRow';
import { argText, type KeptTeller, type KeptTellers } from '../keptOutcomes';
import { createSessionBinding, type SessionSource } from '../kit/sessionBinding';
import { failureText, withoutProtectionMarker } from '../protection/rules';
import type { BsonValue } from '../values/bsonValue';
import { rewriteLegacyUuidCalls } from '../values/legacyUuid';
import { BUILDING_TEXT, BUSY_LABELS, busyLabelOf, editReason, specFlag, type SaveRequest } from './indexForm';

export interface IndexTarget {
  id: string;
  database: string;
  collection: string;
}

/** The answer of a change as the dialog shows it: what it came to, and the sentence to show. */
export interface IndexOutcome {
  status: ChangeStatus;
  message: string;
}

export const INDEX_OUTCOME_TEXTS = {
  refused: 'MongoDB refused the index change',
  notSent: 'Index change',
  failed: (reason: string) =>
    `The request failed (${reason}); the index change may have committed. No retry was sent. Refresh the list to check.`,
} as const;

/** A change that changed nothing: refused by the server, blocked, or never sent. */
export const indexChangeRefused = (status: ChangeStatus) => status === 'rejected' || status === 'blocked' || status === 'not_sent';

/**
 * The sentence for an index change's answer. Applied, partial, unknown and
 * conflict answers carry their own; a refusal by the server is told in its
 * words, one before sending as a change that never left the program.
 */
export function indexOutcomeText(outcome: ChangeOutcome): string {
  const message = outcome.message ?? '';
  if (outcome.status === 'not_sent' || outcome.status === 'blocked')
    return notSentText(INDEX_OUTCOME_TEXTS.notSent, { ...outcome, message: withoutProtectionMarker(message) });
  if (outcome.status === 'rejected' && outcome.code !== undefined) return withServerWords(INDEX_OUTCOME_TEXTS.refused, outcome);
  return message;
}

/**
 * A command that failed outright. Every refusal before sending is an answer
 * of its own; a failed call is the bridge's, and may have come after the
 * change was sent.
 */
export function indexFailure(reason: string): IndexOutcome {
  return { status: 'unknown', message: INDEX_OUTCOME_TEXTS.failed(reason) };
}

export type IndexChangeReport = IndexTarget & IndexOutcome;

/** The index commands on one collection, as the manager and its editor call them. */
export interface IndexApi {
  list(target: IndexTarget): Promise<IndexInfo[]>;
  sample(target: IndexTarget): Promise<BsonValue[]>;
  create(target: IndexTarget, definition: IndexDefinition): Promise<ChangeOutcome>;
  drop(target: IndexTarget, name: string): Promise<ChangeOutcome>;
  modify(target: IndexTarget, name: string, hidden: boolean | null, expireAfterSeconds: number | null): Promise<ChangeOutcome>;
  rebuild(target: IndexTarget, name: string, definition: IndexDefinition): Promise<ChangeOutcome>;
}

const where = (target: IndexTarget) => ({ id: target.id, database: target.database, collection: target.collection });

/** The three source texts go out in the user's legacy UUID form. */
const outgoing = (definition: IndexDefinition): IndexDefinition => ({
  ...definition,
  partialFilter: rewriteLegacyUuidCalls(definition.partialFilter),
  collation: rewriteLegacyUuidCalls(definition.collation),
  options: rewriteLegacyUuidCalls(definition.options),
});

export function indexApi(client: CommandClient): IndexApi {
  return {
    list: (target) => client.call('list_indexes', where(target)),
    sample: (target) =>
      client.call('query_documents', { ...where(target), filter: '{}', limit: 100 }).then((reply) => reply.documents),
    create: (target, definition) => client.call('create_index', { ...where(target), definition: outgoing(definition) }),
    drop: (target, name) => client.call('drop_index', { ...where(target), name }),
    modify: (target, name, hidden, expireAfterSeconds) =>
      client.call('modify_index', { ...where(target), name, hidden, expireAfterSeconds }),
    rebuild: (target, name, definition) => client.call('rebuild_index', { ...where(target), name, definition: outgoing(definition) }),
  };
}

export const NAMESPACE_RULE_TEXT = 'Indexes cannot be changed in the admin, local or config databases or on system collections.';
export const NAMESPACE_NOTE_TEXT = `${NAMESPACE_RULE_TEXT} You can still view them.`;
export const WAIT_TEXT = 'Wait for the current change to finish.';
export const TARGET_CHANGED_TEXT =
  'The connection target changed or disconnected. The indexes shown were read from the previous target; reload them before another change.';
export const ID_ROW_TEXT = 'The _id index cannot be changed or dropped.';
export const CLUSTERED_ROW_TEXT = 'A clustered index cannot be changed or dropped.';
export const HIDE_HINT = 'Keep the index up to date but stop queries from using it, to test the effect of dropping it.';
export const UNHIDE_HINT = 'Let the query planner use this index again.';
export const RUNNING_NOTE = " You can close this dialog; the change continues on the server and you'll be told when it finishes.";
export const TABLE_NOTE =
  'Size is on disk. Used counts the queries that used each index since the server last started or the index was created; it is not shared between replica set members.';
export const dropQuestion = (name: string, unique: boolean) =>
  `Drop index ${name}? Queries that use it will slow down${unique ? ', and its unique constraint will no longer be enforced' : ''}. You can create it again, but rebuilding takes time on a large collection. Hiding it first shows the effect without dropping it.`;

/** Indexes of admin, local and config (in any letter case) and of system collections are read-only here. */
export const isProtectedNamespace = (database: string, collection: string) =>
  ['admin', 'local', 'config'].includes(database.toLowerCase()) || collection.startsWith('system.');

/** The notification of a change that ended after its dialog had closed. */
export function indexChangeNotice(change: IndexChangeReport, name: (id: string) => string) {
  const message =
    change.status === 'applied'
      ? change.message
      : change.status === 'rejected'
        ? 'The index change was rejected.'
        : change.status === 'not_sent' || change.status === 'blocked'
          ? 'The index change was not sent.'
          : 'The index change needs checking.';
  const place = `${name(change.id)} / ${change.database}.${change.collection}`;
  return {
    key: `index:${change.id}:${change.database}.${change.collection}`,
    message,
    detail: change.status === 'applied' ? place : `${place} · ${change.message}`,
  };
}

/**
 * The tellers of the index changes whose page was gone when they ended: each
 * is told in the words its dialog would have shown, naming its collection.
 */
export function keptIndexTellers(): KeptTellers {
  const teller: KeptTeller = (args, answer) => ({
    id: argText(args, 'id'),
    database: argText(args, 'database'),
    collection: argText(args, 'collection'),
    text: answer.ok ? indexOutcomeText(answer.value as ChangeOutcome) : indexFailure(failureText(answer.failure)).message,
  });
  return { create_index: teller, drop_index: teller, modify_index: teller, rebuild_index: teller };
}

/** Why a row's Edit, Hide/Unhide and Drop are disabled (Edit also by its editor reason), or "". */
export function rowReason(info: IndexInfo, namespaceLocked: boolean, busy: boolean): string {
  if (namespaceLocked) return NAMESPACE_RULE_TEXT;
  if (busy) return WAIT_TEXT;
  if (info.name === '_id_') return ID_ROW_TEXT;
  if (specFlag(info, 'clustered')) return CLUSTERED_ROW_TEXT;
  if (info.building) return BUILDING_TEXT;
  return '';
}

export const editRowReason = (info: IndexInfo, namespaceLocked: boolean, busy: boolean) =>
  rowReason(info, namespaceLocked, busy) || (editReason(info) ?? '');

/** The editor shown in place of the list: a new index, or a listed one. */
export interface OpenEditor {
  index?: IndexInfo;
}

export function createIndexManager(
  target: IndexTarget,
  api: IndexApi,
  /** Receives a change that ended after the dialog closed. */
  onLateChange: (report: IndexChangeReport) => void,
  /** The connections' live sessions: the list is bound to the one it was read on. */
  sessions: SessionSource,
) {
  const binding = createSessionBinding(sessions, target.id, { errorText: failureText });
  const [list, setList] = createSignal<IndexInfo[]>();
  const [busy, setBusy] = createSignal('');
  const [outcome, setOutcome] = createSignal<IndexOutcome>();
  const [editor, setEditor] = createSignal<OpenEditor>();
  const [dropping, setDropping] = createSignal<IndexInfo>();
  const namespaceLocked = isProtectedNamespace(target.database, target.collection);

  const load = () =>
    binding.read(() => api.list(target), {
      value: (indexes) => setList(indexes),
      failed: (text) =>
        batch(() => {
          setList(undefined);
          binding.setError(text);
        }),
    });

  /** Runs one change; resolves with its outcome, or nothing once the dialog has closed or its list is stale. */
  const run = async (label: string, call: () => Promise<ChangeOutcome>): Promise<IndexOutcome | undefined> => {
    // Nothing is sent on the strength of a list read on another session.
    if (!binding.isCurrent()) {
      setDropping(undefined);
      return undefined;
    }
    batch(() => {
      setBusy(label);
      setOutcome(undefined);
      setDropping(undefined);
    });
    let result: IndexOutcome;
    try {
      const change = await call();
      result = { status: change.status, message: indexOutcomeText(change) };
    } catch (error) {
      result = indexFailure(failureText(error));
    }
    if (binding.closed()) {
      onLateChange({ ...target, ...result });
      return undefined;
    }
    batch(() => {
      setBusy('');
      setOutcome(result);
    });
    if (!indexChangeRefused(result.status)) void load();
    return result;
  };

  return {
    target,
    api,
    namespaceLocked,
    list,
    loadError: binding.error,
    loading: binding.loading,
    /** Whether the list was read on the connection's live session. */
    current: binding.current,
    busy,
    outcome,
    editor,
    dropping,
    load,
    /** Binds to the connection's current session and reads the list there; what was open on the old list closes. */
    reload() {
      if (busy() !== '' || !binding.rebind()) return;
      batch(() => {
        setOutcome(undefined);
        setEditor(undefined);
        setDropping(undefined);
        setList(undefined);
      });
      void load();
    },
    /** The dialog is gone: late answers are dropped, a running change is reported by notification. */
    close: binding.close,
    isOpen: () => !binding.closed(),
    /** Why no change may start now, or "". */
    createReason(): string {
      if (!binding.current()) return TARGET_CHANGED_TEXT;
      if (namespaceLocked) return NAMESPACE_RULE_TEXT;
      if (busy() !== '') return WAIT_TEXT;
      return '';
    },
    openEditor(index?: IndexInfo) {
      // The editor shows the outcome of its own change by its buttons, never
      // an earlier one of the list's.
      batch(() => {
        setOutcome(undefined);
        setEditor({ index });
      });
    },
    /** Closes the editor, clearing the outcome. */
    closeEditor() {
      batch(() => {
        setOutcome(undefined);
        setEditor(undefined);
      });
    },
    /** Sends the editor's request; the editor closes unless the change was rejected. */
    async save(request: SaveRequest) {
      const result = await run(busyLabelOf(request), () =>
        request.kind === 'create'
          ? api.create(target, request.definition)
          : request.kind === 'modify'
            ? api.modify(target, request.name, request.hidden, request.expireAfterSeconds)
            : api.rebuild(target, request.name, request.definition),
      );
      if (result && !indexChangeRefused(result.status)) setEditor(undefined);
    },
    toggleHidden(index: IndexInfo) {
      const hidden = specFlag(index, 'hidden');
      void run(hidden ? BUSY_LABELS.unhide : BUSY_LABELS.hide, () => api.modify(target, index.name, !hidden, null));
    },
    askDrop: (index: IndexInfo) => setDropping(index),
    cancelDrop: () => setDropping(undefined),
    confirmDrop() {
      const index = dropping();
      if (index) void run(BUSY_LABELS.drop, () => api.drop(target, index.name));
    },
  };
}

export type IndexManager = ReturnType<typeof createIndexManager>;

/**
 * The last change's outcome as the action row of the list or of the editor
 * tells it, beside the buttons: a status once applied, an alert otherwise.
 */
export function indexAnswer(manager: Pick<IndexManager, 'outcome'>): ActionAnswer | undefined {
  const outcome = manager.outcome();
  return outcome && { text: outcome.message, refused: outcome.status !== 'applied' };
}
