// The one dialog of the five namespace changes: it collects the names, says
// what will happen, sends through the model's `confirmNamespace` and shows the
// outcome. An outcome that may or may not have changed the server keeps the
// dialog open until the user refreshed (or saw the refresh fail) and ticked
// the acknowledgement; one left unreconciled stays behind as a notice.
import { Show, createSignal, createUniqueId, type Accessor, type JSX } from 'solid-js';
import { Acknowledgement } from '../kit/Acknowledgement';
import { ActionRow, sendingButton } from '../kit/ActionRow';
import { counted } from '../kit/counted';
import { ModalDialog } from '../kit/ModalDialog';
import { useWriteProtection } from '../protection/context';
import type { ProtectionScope } from '../protection/rules';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import {
  isDrop,
  isRename,
  leaveNamespaceNotice,
  namespaceMayClose,
  namespaceTargetText,
  namespaceUncertain,
  refreshNamespace,
  type NamespaceOperation,
} from '../workspace/namespaceOperations';
import './admin.css';

export const NAMESPACE_DIALOG_TEXTS = {
  permanent: 'Permanent deletion',
  targetChanged:
    'The connection target changed. Refresh inspects the currently connected target only; it cannot reconcile the previous target. Inspect the previous target separately before another request.',
  renameNote:
    'Rename within this database. An existing destination will not be overwritten. This acts by name, not against a snapshot. All query sessions on this connection will stop; rerun loaded results after renaming.',
  changeNote:
    'Namespace DDL is non-atomic. Drops act by name, not against a snapshot; a concurrently replaced namespace can be dropped. All query sessions on this connection will stop.',
  reserved:
    'Reserved admin/local/config databases (case-insensitive) and system.* collections are blocked to protect MongoDB internal data.',
  pending: 'Namespace mutation in progress. Keep the app open.',
  blocked: 'Operation blocked.',
  uncertain:
    'The namespace may have changed. No automatic retry. Loaded results are stale; rerun them. Refresh explicitly, acknowledge this outcome, then close and reopen to make a new request.',
  refresh: 'Refresh',
  refreshing: 'Refreshing...',
  acknowledge: 'I acknowledge the outcome and will reconcile before another request.',
  afterFailedRefresh:
    'After acknowledgement, you can close and reconnect through connection management. The unresolved outcome will remain in a memory-only notice. Closing does not retry the mutation.',
  closeManually: 'Close and reconcile manually',
  protection: 'Write protection…',
} as const;

const TITLES: Record<NamespaceOperation['command'], string> = {
  create_database: 'Create database',
  create_collection: 'Create collection',
  drop_database: 'Drop database',
  drop_collection: 'Drop collection',
  rename_collection: 'Rename collection',
};

export const namespaceTitle = (operation: Pick<NamespaceOperation, 'command'>) => TITLES[operation.command];

/** What a namespace change came to, as its dialog tells it. */
export function namespaceStatusText(operation: Pick<NamespaceOperation, 'status' | 'error'>): string {
  const { status } = operation;
  const error = operation.error ?? '';
  const head =
    status === 'pending'
      ? NAMESPACE_DIALOG_TEXTS.pending
      : status === 'blocked'
        ? NAMESPACE_DIALOG_TEXTS.blocked
        : `Namespace outcome: ${status.replace('_', ' ')}.`;
  if (error === '') return head;
  // A change that never left the program is told by its own sentence
  // ("… not sent: nothing reached MongoDB. …"); a heading before it would
  // say the same twice.
  return status === 'blocked' || status === 'not_sent' ? error : `${head} ${error}`;
}

export const lastListingText = (count: number) =>
  `Last explorer listing: ${counted(count, 'collection')}. This is not a snapshot or a document count.`;

export interface NamespaceDialogProps {
  operation: NamespaceOperation;
  model: WorkspaceModel;
  /** The connection's saved name; "Unknown connection" when it has none. */
  connectionName: string;
  hidden?: boolean;
  onClose: () => void;
}

export function NamespaceDialog(props: NamespaceDialogProps): JSX.Element {
  // One dialog for one operation: the frame mounts a fresh one for the next.
  // eslint-disable-next-line solid/reactivity -- mounted afresh for each request (keyed host): what it was opened on is read once
  const { operation, model } = props;
  const uid = createUniqueId();
  const protection = useWriteProtection();
  const read = <T,>(get: () => T): T => (props.model.changes.read('connections', 'work'), get());
  const [newName, setNewName] = createSignal(operation.collection);
  const [database, setDatabase] = createSignal(operation.database);
  const [collection, setCollection] = createSignal(operation.collection);
  const [acknowledged, setAcknowledged] = createSignal(false);
  const [refreshing, setRefreshing] = createSignal(false);
  const [refreshError, setRefreshError] = createSignal('');

  const { command } = operation;
  const drop = isDrop(command);
  const rename = isRename(command);
  const title = namespaceTitle(operation);
  const status = () => read(() => operation.status);
  const confirming = () => status() === 'confirming';
  const current = () => read(() => model.namespaceTargetCurrent(operation));
  const target = () => read(() => namespaceTargetText(operation));
  const validation = () =>
    // eslint-disable-next-line solid/reactivity -- read() only adds the model's change signals to the accessor that calls it
    read(() =>
      drop || rename
        ? model.namespaceValidation(operation, operation.database, operation.collection, newName())
        : model.namespaceValidation(operation, database(), collection()),
    );
  const uncertain = () => read(() => namespaceUncertain(operation));
  const refreshFailed = () => refreshError() !== '';
  const mayClose = () =>
    // eslint-disable-next-line solid/reactivity -- read() only adds the model's change signals to the accessor that calls it
    read(() =>
      namespaceMayClose(operation, {
        refreshing: refreshing(),
        acknowledged: acknowledged(),
        refreshFailed: refreshFailed(),
      }),
    );

  const close = () => {
    if (!mayClose()) return;
    leaveNamespaceNotice(model, operation, refreshFailed());
    props.onClose();
  };

  const submit = (event: Event) => {
    event.preventDefault();
    if (!confirming() || validation() !== '') return;
    void model.confirmNamespace(database(), collection(), drop ? target() : '', newName());
  };

  const refresh = async () => {
    if (refreshing()) return;
    setRefreshing(true);
    setRefreshError('');
    setRefreshError(await refreshNamespace(model, operation));
    setRefreshing(false);
  };

  const protectionScope = (): ProtectionScope => {
    const scope: ProtectionScope = { id: operation.id };
    const name = read(() => operation.database) || database();
    if (name) scope.database = name;
    const coll = read(() => operation.collection) || collection();
    if ((command === 'create_collection' || command === 'drop_collection') && coll) scope.collection = coll;
    return scope;
  };

  const statusText = () => read(() => namespaceStatusText(operation));

  const field = (label: string, value: Accessor<string>, change: (text: string) => void, key: string) => (
    <div class="namespace-field">
      <label for={`namespace-${key}-${uid}`}>{label}</label>
      <input
        id={`namespace-${key}-${uid}`}
        type="text"
        autocomplete="off"
        spellcheck={false}
        disabled={!confirming()}
        value={value()}
        onInput={(event) => change(event.currentTarget.value)}
      />
    </div>
  );

  return (
    <ModalDialog title={title} class="namespace-dialog" hidden={props.hidden} onClose={close}>
      <dl class="namespace-target">
        <dt>Connection</dt>
        <dd>{props.connectionName}</dd>
        <Show when={command !== 'create_database'}>
          <dt>Database</dt>
          <dd>{operation.database}</dd>
        </Show>
        <Show when={command === 'drop_collection' || rename}>
          <dt>Collection</dt>
          <dd>{operation.collection}</dd>
        </Show>
      </dl>
      <Show when={drop}>
        <div class="removal-warning" role="alert">
          <strong>{NAMESPACE_DIALOG_TEXTS.permanent}</strong>
          <p>
            {'All data in '}
            <strong>{target()}</strong>
            {' will be lost. This cannot be undone.'}
          </p>
          <Show when={operation.count !== undefined}>
            <p>{lastListingText(operation.count!)}</p>
          </Show>
        </div>
      </Show>
      <Show when={!current()}>
        <p class="connection-error" role="alert">
          {NAMESPACE_DIALOG_TEXTS.targetChanged}
        </p>
      </Show>
      <p>{rename ? NAMESPACE_DIALOG_TEXTS.renameNote : NAMESPACE_DIALOG_TEXTS.changeNote}</p>
      <p>{NAMESPACE_DIALOG_TEXTS.reserved}</p>
      <form class="namespace-form" onSubmit={submit}>
        <Show when={rename}>{field('New collection name', newName, setNewName, 'new-name')}</Show>
        <Show when={command === 'create_database'}>
          {field('Database name', database, setDatabase, 'database')}
          {field('Initial collection name (required)', collection, setCollection, 'collection')}
        </Show>
        <Show when={command === 'create_collection'}>{field('Collection name', collection, setCollection, 'collection')}</Show>
        <Show when={confirming()}>
          <p class="namespace-status" role="status">
            {validation()}
          </p>
        </Show>
        <Show when={protection && (confirming() || status() === 'blocked')}>
          <p>
            <button type="button" class="secondary-action" onClick={() => protection!.open(protectionScope())}>
              {NAMESPACE_DIALOG_TEXTS.protection}
            </button>
          </p>
        </Show>
        <Show when={uncertain()}>
          <p class="connection-error" role="alert">
            {NAMESPACE_DIALOG_TEXTS.uncertain}
          </p>
          <p>
            <button type="button" class="secondary-action" disabled={refreshing()} onClick={() => void refresh()}>
              {refreshing() ? NAMESPACE_DIALOG_TEXTS.refreshing : NAMESPACE_DIALOG_TEXTS.refresh}
            </button>
          </p>
          <Show when={refreshError()}>
            <p class="connection-error" role="alert">
              {refreshError()}
            </p>
          </Show>
          <Acknowledgement checked={acknowledged()} onChange={setAcknowledged}>
            {NAMESPACE_DIALOG_TEXTS.acknowledge}
          </Acknowledgement>
          <Show when={refreshFailed()}>
            <p class="connection-error" role="alert">
              {NAMESPACE_DIALOG_TEXTS.afterFailedRefresh}
            </p>
          </Show>
        </Show>
        <ActionRow
          answer={confirming() ? undefined : { text: statusText(), refused: status() !== 'pending' && status() !== 'applied' }}
          answerClass="namespace-status"
        >
          <Show
            when={confirming() || status() === 'pending'}
            fallback={
              <button type="button" class="secondary-action" disabled={!mayClose()} onClick={close}>
                {uncertain() && refreshFailed() ? NAMESPACE_DIALOG_TEXTS.closeManually : 'Close'}
              </button>
            }
          >
            <button type="button" class="secondary-action" disabled={!confirming()} onClick={close}>
              {confirming() ? 'Cancel' : 'Close'}
            </button>
            <button
              type="submit"
              class={drop ? 'danger-action' : 'primary-action'}
              {...sendingButton(!confirming(), validation() !== '')}
            >
              {title}
            </button>
          </Show>
        </ActionRow>
      </form>
    </ModalDialog>
  );
}
