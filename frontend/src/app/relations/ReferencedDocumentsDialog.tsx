// Up to 20 documents that a value refers to, through a relation or a DBRef,
// each as a tree; they can be opened in a query tab of the workspace that
// showed the value. Nothing is sent unless the value gave a lookup filter.
import { For, Match, Show, Switch, createSignal, onCleanup, type JSX } from 'solid-js';
import { ModalDialog } from '../kit/ModalDialog';
import { failureText } from '../protection/rules';
import { BsonTree } from '../values/BsonTree';
import type { BsonValue } from '../values/bsonValue';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import type { ReferenceRequest } from '../workspace/relationStore';
import { dbRefDestination, referenceFilter, targetNamesError, writeSourcePath } from '../workspace/relations';
import { counted } from '../kit/counted';
import './relations.css';

export const REFERENCED_DOCUMENTS_TITLE = 'Referenced documents';
export const WORKSPACE_CHANGED_TEXT = 'The connection or workspace changed. Close and reopen the reference on the intended target.';
export const DEFINE_RELATION_FIRST_TEXT = 'Define a relation for this field before opening referenced documents.';
export const LOADING_REFERENCES_TEXT = 'Loading referenced documents…';
export const NO_REFERENCES_TEXT = 'No referenced documents matched this value and destination.';
export const OPEN_IN_NEW_TAB_LABEL = 'Open in new tab';
export const OPEN_TO_SIDE_LABEL = 'Open to side';

/** "3 referenced documents shown; more matches are available in a query tab." */
export function shownText(count: number, more: boolean): string {
  return `${counted(count, 'referenced document')} shown${more ? '; more matches are available in a query tab' : ''}.`;
}

export interface ReferencedDocumentsDialogProps {
  model: WorkspaceModel;
  request: ReferenceRequest;
  connectionName: string;
  onClose: () => void;
}

type Load = { state: 'loading' } | { state: 'failed'; text: string } | { state: 'loaded'; documents: BsonValue[]; more: boolean };

export function ReferencedDocumentsDialog(props: ReferencedDocumentsDialogProps): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- mounted afresh for each request (keyed host): what it was opened on is read once
  const { model, request } = props;
  const openedOn = model.session(request.id);
  const opened = { generation: openedOn.generation, connected: openedOn.connected };
  const changed = () => {
    props.model.changes.read('layout', 'connections', 'work');
    const runtime = model.session(request.id);
    return (
      !opened.connected ||
      !runtime.connected ||
      runtime.generation !== opened.generation ||
      model.workspace(request.owner) === undefined
    );
  };

  const relation = request.relation;
  const dbRefTarget = relation ? undefined : dbRefDestination(request.value, request.database);
  const destination = relation
    ? { database: relation.targetDatabase, collection: relation.targetCollection, field: relation.targetField }
    : dbRefTarget
      ? { ...dbRefTarget, field: ['_id'] }
      : { database: request.database, collection: '', field: ['_id'] };
  const filter = relation || dbRefTarget ? referenceFilter(destination.field, request.value) : undefined;

  const [error, setError] = createSignal('');
  const message = (): string | undefined => {
    if (changed()) return WORKSPACE_CHANGED_TEXT;
    if (!filter) return DEFINE_RELATION_FIRST_TEXT;
    if (!filter.ok) return `Error: ${filter.error}`;
    return targetNamesError(destination.database, destination.collection);
  };

  const [load, setLoad] = createSignal<Load>();
  let open = true;
  onCleanup(() => (open = false));
  // eslint-disable-next-line solid/reactivity -- whether to load at opening; later loads are started by the user
  if (message() === undefined && filter?.ok) {
    setLoad({ state: 'loading' });
    model.relationStore
      .referenceApi({ id: request.id, database: destination.database, collection: destination.collection, filter: filter.value })
      .then(
        (answer) => ({ state: 'loaded', documents: answer.documents, more: answer.hasMore }) as Load,
        (failure: unknown) => ({ state: 'failed', text: failureText(failure) }) as Load,
      )
      // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
      .then((outcome) => {
        if (open && !changed()) setLoad(outcome);
      });
  }

  const openTab = (placement: 'new' | 'side') => {
    if (!filter?.ok) return;
    try {
      model.relationStore.openReference(request, destination.database, destination.collection, filter.value, placement);
    } catch (failure) {
      setError(failureText(failure));
      return;
    }
    props.onClose();
  };
  const openDisabled = () => message() !== undefined || load()?.state === 'loading';

  const sourceText = () =>
    `${request.database}.${request.collection}` + (request.path.length > 0 ? ` / ${writeSourcePath(request.path)}` : '');

  return (
    <ModalDialog title={REFERENCED_DOCUMENTS_TITLE} class="referenced-documents-dialog" spacious onClose={() => props.onClose()}>
      <dl class="relation-facts">
        <dt>Connection</dt>
        <dd>{props.connectionName}</dd>
        <dt>Source</dt>
        <dd>{sourceText()}</dd>
        <dt>Relation</dt>
        <dd>{relation ? relation.name : dbRefTarget ? 'DBRef' : '—'}</dd>
      </dl>
      <Show
        when={message() === undefined}
        fallback={
          <p class="connection-error" role="alert">
            {message()}
          </p>
        }
      >
        <Switch>
          <Match when={load()?.state === 'loading'}>
            <p class="muted" role="status">
              {LOADING_REFERENCES_TEXT}
            </p>
          </Match>
          <Match when={load()?.state === 'failed' && (load() as { text: string }).text}>
            {(text) => (
              <p class="connection-error" role="alert">
                {text()}
              </p>
            )}
          </Match>
          <Match when={load()?.state === 'loaded' && (load() as { documents: BsonValue[]; more: boolean })}>
            {(loaded) => (
              <>
                <p role="status" class="relation-count">
                  {loaded().documents.length === 0 ? NO_REFERENCES_TEXT : shownText(loaded().documents.length, loaded().more)}
                </p>
                <div class="referenced-documents">
                  <For each={loaded().documents}>
                    {(document, index) => (
                      <details class="referenced-document" open={loaded().documents.length === 1}>
                        <summary>{`Document ${index() + 1}`}</summary>
                        <BsonTree
                          value={document}
                          label={`Document ${index() + 1}`}
                          path={`reference-${index()}`}
                          hideRoot
                          defaultExpanded
                        />
                      </details>
                    )}
                  </For>
                </div>
              </>
            )}
          </Match>
        </Switch>
      </Show>
      <Show when={error()}>
        <p class="connection-error" role="alert">
          {error()}
        </p>
      </Show>
      <div class="connection-actions dialog-actions">
        <button type="button" class="secondary-action" onClick={() => props.onClose()}>
          Close
        </button>
        <button type="button" class="secondary-action" disabled={openDisabled()} onClick={() => openTab('new')}>
          {OPEN_IN_NEW_TAB_LABEL}
        </button>
        <button type="button" class="primary-action" disabled={openDisabled()} onClick={() => openTab('side')}>
          {OPEN_TO_SIDE_LABEL}
        </button>
      </div>
    </ModalDialog>
  );
}
