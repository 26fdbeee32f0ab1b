// Pasting a copied collection into a database: the user names the target,
// the dialog learns whether that name is taken, asks how to treat an
// existing collection, confirms a replacement and hands the copy request to
// its registration, which gives it to the job manager. The dialog starts nothing.
import { For, Show, createEffect, createSignal, createUniqueId, onCleanup, untrack, type JSX } from 'solid-js';
import type { CommandClient } from '../bridge';
import type { CopyRequest } from '../commandTypes';
import { ModalDialog } from '../kit/ModalDialog';
import { RemovalConfirm } from '../kit/RemovalConfirm';
import { failureText } from '../protection/rules';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import {
  PASTE_TEXTS,
  buildCopyRequest,
  copyReason,
  initialPasteName,
  mayBeSource,
  pasteNameProblem,
  pasteProblem,
  pasteTargetExists,
  type DuplicateRule,
  type PasteMode,
  type PasteRequest,
  type PasteState,
} from './pasteCollection';
import { jobManager } from '../jobs/JobManager';
import './paste.css';

export const LIVE_SOURCE_NOTE =
  'Documents are read from the live source collection, so changes made during the copy may or may not be included. Views and time-series collections cannot be copied.';
export const REPLACE_NOTE =
  'The copy is built in a temporary collection first, so the existing collection is only replaced once the copy is complete.';

const MODES: { value: PasteMode; label: string; text: string }[] = [
  {
    value: 'append',
    label: 'Append',
    text: "Add the source's documents to the existing collection. Its indexes and options are kept.",
  },
  {
    value: 'replace',
    label: 'Replace',
    text: "Delete the existing collection and replace it with a full copy, including the source's indexes and options.",
  },
];
const DUPLICATES: { value: DuplicateRule; label: string; text: string }[] = [
  { value: 'overwrite', label: 'Overwrite', text: 'Replace the existing document with the source document.' },
  { value: 'skip', label: 'Skip', text: 'Keep the existing document and leave the source document out.' },
  { value: 'newId', label: 'New _id', text: 'Insert the source document with a new ObjectId _id; its original _id is not kept.' },
];

interface ChoicesProps<T extends string> {
  legend: string;
  group: string;
  uid: string;
  options: { value: T; label: string; text: string }[];
  value: T | undefined;
  onChoose: (value: T) => void;
}

/**
 * One group of radios. A component of its own, so that its legend and its
 * choice are read inside it: read where the group is placed, they would draw
 * the group again on every choice, taking the focus from the radio just chosen.
 * A group named by its first line rather than a fieldset: the web engine at
 * times lays a fieldset out again, a legend's height shorter, only once a
 * control inside it takes the focus, which moved the radio from under a
 * press between its down and its up, so that the press chose nothing.
 */
function Choices<T extends string>(props: ChoicesProps<T>): JSX.Element {
  return (
    <div class="paste-choice" role="group" aria-labelledby={`${props.group}-${props.uid}-legend`}>
      <p class="paste-choice-legend" id={`${props.group}-${props.uid}-legend`}>
        {props.legend}
      </p>
      <For each={props.options}>
        {(option) => {
          const id = `${props.group}-${option.value}-${props.uid}`;
          return (
            <div class="paste-option">
              <input
                id={id}
                type="radio"
                name={`${props.group}-${props.uid}`}
                value={option.value}
                checked={props.value === option.value}
                aria-describedby={`${id}-text`}
                onChange={() => props.onChoose(option.value)}
              />
              <label for={id}>{option.label}</label>
              <p id={`${id}-text`}>{option.text}</p>
            </div>
          );
        }}
      </For>
    </div>
  );
}

export interface PasteCollectionDialogProps {
  request: PasteRequest;
  model: WorkspaceModel;
  client: CommandClient;
  /** A connection's display name from its id. */
  name: (id: string) => string;
  onStart: (request: CopyRequest) => void;
  onClose: () => void;
}

export function PasteCollectionDialog(props: PasteCollectionDialogProps): JSX.Element {
  // One dialog for one pending paste: the host makes a fresh one for the next.
  // eslint-disable-next-line solid/reactivity -- mounted afresh for each request (keyed host): what it was opened on is read once
  const { request, model, client } = props;
  const uid = createUniqueId();
  const [state, setState] = createSignal<PasteState>({ name: initialPasteName(request), listError: '' });
  const change = (patch: Partial<PasteState>) => setState((current) => ({ ...current, ...patch }));
  const [confirming, setConfirming] = createSignal(false);
  let listings = 0;
  let closed = false;
  onCleanup(() => (closed = true));

  const list = () => {
    const mine = ++listings;
    change({ listError: '', existing: undefined });
    client.call('list_collections', { id: request.target.id, database: request.target.database }).then(
      (names) => {
        if (!closed && mine === listings) change({ existing: names });
      },
      (error) => {
        if (!closed && mine === listings) change({ listError: PASTE_TEXTS.listFailed + failureText(error) });
      },
    );
  };
  list();

  // A name that may be the source itself is settled by the identities both
  // connections answer for it, before any question about the existing
  // collection. An answer for a name no longer typed is dropped; a failure
  // leaves the decision to the copy, which checks again when it starts.
  createEffect(() => {
    const current = state();
    if (!mayBeSource(request, current) || current.sourceCheck?.name === current.name) return;
    const name = current.name;
    const identity = (id: string) =>
      client.call('collection_identity', { id, database: request.source.database, collection: request.source.collection });
    Promise.all([identity(request.source.id), identity(request.target.id)]).then(
      // eslint-disable-next-line solid/reactivity -- runs on the answer and reads the name typed at that moment
      ([mine, theirs]) => {
        if (!closed && state().name === name) change({ sourceCheck: { name, same: mine !== null && mine === theirs } });
      },
      // eslint-disable-next-line solid/reactivity -- runs on the failure and reads the name typed at that moment
      () => {
        if (!closed && state().name === name) change({ sourceCheck: { name, same: false } });
      },
    );
  });
  // The questions about an existing collection wait until it is known not to be the source itself.
  const notSource = () => {
    const current = state();
    return !mayBeSource(request, current) || (current.sourceCheck?.name === current.name && !current.sourceCheck.same);
  };

  const problem = () =>
    // eslint-disable-next-line solid/reactivity -- pasteProblem calls this check where problem() is read
    pasteProblem(request, state(), () => {
      props.model.changes.read('connections', 'work');
      return copyReason(model, request.source.id, request.target.id);
    });
  const exists = () => pasteTargetExists(state());
  const nameProblem = () => pasteNameProblem(request.target.database, state().name);
  const targetText = () => `${request.target.database}.${state().name}`;

  const start = () => {
    if (problem()) return;
    props.onStart(buildCopyRequest(request, state()));
  };
  const submit = (event: Event) => {
    event.preventDefault();
    if (problem()) return;
    if (exists() && state().mode === 'replace') setConfirming(true);
    else start();
  };

  const buttonText = () => (!exists() ? 'Paste copy' : state().mode === 'replace' ? 'Replace collection' : 'Append documents');

  return (
    <>
      <ModalDialog title="Paste collection" class="paste-collection-dialog" hidden={confirming()} onClose={() => props.onClose()}>
        <form class="paste-collection" onSubmit={submit} noValidate>
          <p>
            {'From '}
            <strong>{props.name(request.source.id)}</strong>
            {' / '}
            <code>{`${request.source.database}.${request.source.collection}`}</code>
            <br />
            {'To '}
            <strong>{props.name(request.target.id)}</strong>
            {' / '}
            <code>{request.target.database}</code>
          </p>
          <div class="paste-field">
            <label for={`paste-name-${uid}`}>Collection name</label>
            <input
              id={`paste-name-${uid}`}
              type="text"
              autocomplete="off"
              spellcheck={false}
              aria-invalid={nameProblem() ? 'true' : 'false'}
              aria-describedby={`paste-status-${uid}`}
              value={state().name}
              onInput={(event) => change({ name: event.currentTarget.value })}
            />
          </div>
          <p class="paste-note">{LIVE_SOURCE_NOTE}</p>
          <Show when={state().listError}>
            <p class="connection-error paste-retry" role="alert">
              {state().listError}{' '}
              <button type="button" class="secondary-action" onClick={list}>
                Retry
              </button>
            </p>
          </Show>
          <Show
            when={exists() && notSource()}
            fallback={
              <Show when={state().existing !== undefined && !nameProblem() && !exists()}>
                <p class="paste-note">{`Creates ${targetText()} with the source's documents, indexes and collection options.`}</p>
              </Show>
            }
          >
            <Choices
              legend={`${targetText()} already exists`}
              group="paste-mode"
              uid={uid}
              options={MODES}
              value={state().mode}
              onChoose={(mode) => change({ mode })}
            />
            <Show when={state().mode === 'append'}>
              <Choices
                legend="When a document's _id already exists"
                group="paste-duplicate"
                uid={uid}
                options={DUPLICATES}
                value={state().duplicate}
                onChoose={(duplicate) => change({ duplicate })}
              />
            </Show>
            <Show when={state().mode === 'replace'}>
              <div class="removal-warning paste-warning" role="alert">
                <strong>{`All documents, indexes and options in ${targetText()} will be permanently replaced.`}</strong>
                <p>{REPLACE_NOTE}</p>
              </div>
            </Show>
          </Show>
          <p class="paste-status" id={`paste-status-${uid}`} role="status">
            {problem()}
          </p>
          <div class="connection-actions dialog-actions">
            <button type="button" class="secondary-action" onClick={() => props.onClose()}>
              Cancel
            </button>
            <button type="submit" class="primary-action" disabled={problem() !== ''}>
              {buttonText()}
            </button>
          </div>
        </form>
      </ModalDialog>
      <Show when={confirming()}>
        <RemovalConfirm
          title="Confirm collection replacement"
          action="Replace collection"
          disabled={problem() !== ''}
          onCancel={() => setConfirming(false)}
          onConfirm={start}
        >
          <p>
            {'Permanently replace '}
            <strong>{targetText()}</strong>
            {' on '}
            <strong>{props.name(request.target.id)}</strong>
            {'? All existing documents, indexes and options will be replaced. This cannot be undone.'}
          </p>
          <Show when={problem()}>
            <p class="connection-error">{problem()}</p>
          </Show>
        </RemovalConfirm>
      </Show>
    </>
  );
}

/**
 * Registers the dialog, shown while a paste is pending: one paste at a time,
 * so a request while one is open is refused. A start closes it and goes to
 * the job manager.
 */
export function registerPasteCollection(model: WorkspaceModel, client: CommandClient, name: (id: string) => string): () => void {
  const [pending, setPending] = createSignal<PasteRequest>();
  return model.dialogs.register({
    name: 'paste',
    open: (request) => {
      if (untrack(pending) !== undefined) return;
      setPending({ source: { ...request.source }, target: { ...request.target } });
    },
    current: pending,
    clear: () => setPending(undefined),
    render: (request, close) => (
      <PasteCollectionDialog
        request={request}
        model={model}
        client={client}
        name={name}
        onClose={close}
        onStart={(copy) => {
          // Asked once more at the moment of starting: the dialog stays open and shows the reason.
          if (copyReason(model, copy.sourceId, copy.targetId)) return;
          close();
          jobManager(model).startCopy(copy);
        }}
      />
    ),
  });
}
