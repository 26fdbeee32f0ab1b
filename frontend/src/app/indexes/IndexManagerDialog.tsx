// The indexes of one collection in one dialog: the list with keys,
// properties, size and use, and the editor in its place to create or change
// one. Changes run one at a time; closing the dialog leaves a running change
// to the server and to the notification that reports its end.
import { For, Show, createSignal, onCleanup, onMount, type Accessor, type JSX } from 'solid-js';
import type { IndexInfo } from '../commandTypes';
import { ModalDialog } from '../kit/ModalDialog';
import { Question } from '../kit/Question';
import { RemovalConfirm } from '../kit/RemovalConfirm';
import { formatBsonSource } from '../values/bsonSource';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { IndexEditor } from './IndexEditor';
import { indexBadges, keysText, sinceText, sizeText, specFlag, usedText } from './indexForm';
import {
  HIDE_HINT,
  NAMESPACE_NOTE_TEXT,
  RUNNING_NOTE,
  TABLE_NOTE,
  TARGET_CHANGED_TEXT,
  UNHIDE_HINT,
  createIndexManager,
  dropQuestion,
  editRowReason,
  rowReason,
  type IndexApi,
  type IndexChangeReport,
  type IndexTarget,
} from './indexManager';
import './indexes.css';

export const DISCARD_TITLE = 'Discard index changes?';
export const DISCARD_TEXT = 'You have unsaved changes to this index. Discard them?';
export const LOADING_TEXT = 'Loading indexes…';

export interface IndexManagerDialogProps {
  target: IndexTarget;
  model: WorkspaceModel;
  /** The index commands. */
  api: IndexApi;
  /** A change that ended after the dialog closed. */
  onChanged?: (change: IndexChangeReport) => void;
  /** The saved connection's name, or the id without one. */
  name: (id: string) => string;
  /** True while the application's exit question covers the dialogs. */
  hidden?: Accessor<boolean>;
  onClose: () => void;
}

export function IndexManagerDialog(props: IndexManagerDialogProps): JSX.Element {
  /* eslint-disable solid/reactivity -- mounted afresh for each request (keyed host): what it was opened on is read once */
  const { model, target } = props;
  const manager = createIndexManager(target, props.api, (report) => props.onChanged?.(report), model);
  /* eslint-enable solid/reactivity */
  const [dirty, setDirty] = createSignal(false);
  const [discarding, setDiscarding] = createSignal(false);
  let closeButton: HTMLButtonElement | undefined;
  onMount(() => void manager.load());
  onCleanup(() => manager.close());

  const covered = () => props.hidden?.() ?? false;
  const connected = () => (model.changes.read('connections'), model.session(target.id).connected);
  const busy = () => manager.busy() !== '';
  const leaveEditor = () => {
    manager.closeEditor();
    setDirty(false);
    queueMicrotask(() => closeButton?.focus());
  };
  /** Escape, Cancel and the dialog's close: the editor first, then the dialog. */
  const requestClose = () => {
    if (!manager.editor() || busy()) return props.onClose();
    if (dirty()) return setDiscarding(true);
    leaveEditor();
  };

  return (
    <>
      <ModalDialog
        title={`Indexes: ${target.database}.${target.collection}`}
        spacious
        class="index-manager-dialog"
        hidden={covered() || manager.dropping() !== undefined || discarding()}
        onClose={requestClose}
      >
        <p class="index-target">
          {`${props.name(target.id)} / `}
          <code>{`${target.database}.${target.collection}`}</code>
        </p>
        <Show when={!manager.current()}>
          <p class="connection-error index-target-changed" role="alert">
            {`${TARGET_CHANGED_TEXT} `}
            <button
              type="button"
              class="secondary-action"
              disabled={busy() || !connected()}
              onClick={() => {
                setDirty(false);
                manager.reload();
              }}
            >
              Reload
            </button>
          </p>
        </Show>
        <Show when={manager.busy()}>
          <div class="index-busy" role="status">
            <progress aria-label="Index change running" />
            <span>{manager.busy() + RUNNING_NOTE}</span>
          </div>
        </Show>
        {/* An open editor shows the outcome of its change by its buttons; the
            list's own changes are told here, above the list, which scrolls on
            its own so that this stays in view. */}
        <Show when={!manager.editor() && manager.outcome()}>
          {(outcome) => (
            <p
              class={outcome().status === 'applied' ? 'index-outcome' : 'index-outcome connection-error'}
              role={outcome().status === 'applied' ? 'status' : 'alert'}
            >
              {outcome().message}
            </p>
          )}
        </Show>
        <Show
          when={manager.editor()}
          keyed
          fallback={<IndexList manager={manager} closeRef={(button) => (closeButton = button)} onClose={props.onClose} />}
        >
          {(editor) => (
            <IndexEditor
              manager={manager}
              model={model}
              index={editor.index}
              onDirty={setDirty}
              onSave={(request) => void manager.save(request)}
              onCancel={requestClose}
            />
          )}
        </Show>
      </ModalDialog>
      <Show when={!covered() && manager.dropping()}>
        {(index) => (
          <RemovalConfirm
            title="Drop index?"
            action="Drop index"
            onCancel={() => manager.cancelDrop()}
            onConfirm={() => manager.confirmDrop()}
          >
            <p>{dropQuestion(index().name, specFlag(index(), 'unique'))}</p>
          </RemovalConfirm>
        )}
      </Show>
      <Show when={!covered() && discarding()}>
        <Question
          title={DISCARD_TITLE}
          keep="Keep editing"
          onKeep={() => setDiscarding(false)}
          go="Discard changes"
          onGo={() => {
            setDiscarding(false);
            leaveEditor();
          }}
        >
          {DISCARD_TEXT}
        </Question>
      </Show>
    </>
  );
}

type Manager = ReturnType<typeof createIndexManager>;

function IndexList(props: { manager: Manager; closeRef: (button: HTMLButtonElement) => void; onClose: () => void }): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- the dialog's one manager, fixed for its life
  const manager = props.manager;
  const busy = () => manager.busy() !== '';
  const createReason = () => manager.createReason();
  return (
    <div class="index-list-view">
      <div class="index-toolbar">
        <button
          type="button"
          class="primary-action"
          disabled={createReason() !== '' || manager.list() === undefined}
          title={createReason() || undefined}
          onClick={() => manager.openEditor()}
        >
          Create index
        </button>
        <button
          type="button"
          class="secondary-action"
          disabled={manager.loading() || !manager.current()}
          onClick={() => void manager.load()}
        >
          {manager.loading() ? 'Refreshing…' : 'Refresh'}
        </button>
      </div>
      <Show when={manager.namespaceLocked}>
        <p class="muted index-namespace-note">{NAMESPACE_NOTE_TEXT}</p>
      </Show>
      <Show when={manager.loadError()}>
        <p class="connection-error index-load-error" role="alert">
          {`${manager.loadError()} `}
          <button type="button" class="secondary-action" disabled={!manager.current()} onClick={() => void manager.load()}>
            Retry
          </button>
        </p>
      </Show>
      <Show
        when={manager.list()}
        fallback={
          <Show when={!manager.loadError()}>
            <p class="muted" role="status">
              {LOADING_TEXT}
            </p>
          </Show>
        }
      >
        {(list) => <IndexTable list={list} manager={manager} busy={busy} />}
      </Show>
      <div class="connection-actions dialog-actions">
        <button type="button" class="secondary-action" ref={props.closeRef} onClick={() => props.onClose()}>
          Close
        </button>
      </div>
    </div>
  );
}

function IndexTable(props: { list: Accessor<IndexInfo[]>; manager: Manager; busy: () => boolean }): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- the dialog's one manager, fixed for its life
  const manager = props.manager;
  return (
    <>
      <div class="index-table-scroll index-list-scroll">
        <table class="index-table index-list-table" aria-label="Indexes">
          <thead>
            <tr>
              <th scope="col">Name</th>
              <th scope="col">Keys</th>
              <th scope="col">Properties</th>
              <th scope="col">Size</th>
              <th scope="col">Used</th>
              <th scope="col">Actions</th>
            </tr>
          </thead>
          <tbody>
            <For each={props.list()}>
              {(index) => {
                const reason = () => manager.createReason() || rowReason(index, manager.namespaceLocked, props.busy());
                const editReason = () => manager.createReason() || editRowReason(index, manager.namespaceLocked, props.busy());
                const hidden = specFlag(index, 'hidden');
                const hideLabel = hidden ? 'Unhide' : 'Hide';
                const [opened, setOpened] = createSignal(false);
                return (
                  <tr>
                    <th scope="row" class="index-name">
                      {/* The definition is written out only once it is opened. */}
                      <details onToggle={(event) => setOpened(event.currentTarget.open)}>
                        <summary>{index.name}</summary>
                        <Show when={opened()}>
                          <pre class="index-definition" aria-label={`${index.name} definition`}>
                            {formatBsonSource(index.spec)}
                          </pre>
                        </Show>
                      </details>
                    </th>
                    <td class="index-keys-cell">
                      <code>{keysText(index.spec)}</code>
                    </td>
                    <td>
                      <span class="index-badges">
                        <For each={indexBadges(index)}>{(badge) => <span class="index-badge">{badge}</span>}</For>
                      </span>
                    </td>
                    <td class="index-number">{sizeText(index.size)}</td>
                    <td class="index-number" title={sinceText(index.accessesSince)}>
                      {usedText(index.accesses)}
                    </td>
                    <td class="index-row-actions">
                      <button
                        type="button"
                        class="secondary-action"
                        aria-label={`Edit ${index.name}`}
                        disabled={editReason() !== ''}
                        title={editReason() || undefined}
                        onClick={() => manager.openEditor(index)}
                      >
                        Edit
                      </button>
                      <button
                        type="button"
                        class="secondary-action"
                        aria-label={`${hideLabel} ${index.name}`}
                        disabled={reason() !== ''}
                        title={reason() || (hidden ? UNHIDE_HINT : HIDE_HINT)}
                        onClick={() => manager.toggleHidden(index)}
                      >
                        {hideLabel}
                      </button>
                      <button
                        type="button"
                        class="danger-action"
                        aria-label={`Drop ${index.name}`}
                        disabled={reason() !== ''}
                        title={reason() || undefined}
                        onClick={() => manager.askDrop(index)}
                      >
                        Drop
                      </button>
                    </td>
                  </tr>
                );
              }}
            </For>
          </tbody>
        </table>
      </div>
      <p class="muted index-table-note">{TABLE_NOTE}</p>
    </>
  );
}

/**
 * Registers the index manager with the model's dialogs: "Manage indexes…"
 * opens it on a collection, kept here while it is open, and a new request
 * makes a new dialog. Answers the unregistration.
 */
export function registerIndexManager(
  model: WorkspaceModel,
  name: (id: string) => string,
  api: IndexApi,
  onChanged?: (change: IndexChangeReport) => void,
): () => void {
  const [shown, setShown] = createSignal<IndexTarget>();
  return model.dialogs.register({
    name: 'indexes',
    open: (target) => setShown({ ...target }),
    current: shown,
    clear: () => setShown(undefined),
    render: (target, close, hidden) => (
      <IndexManagerDialog target={target} model={model} name={name} api={api} onChanged={onChanged} hidden={hidden} onClose={close} />
    ),
  });
}
