// The new-document dialog, for an insert or a duplicate of a loaded document.
// The text is parsed live 250 ms after the last edit; a parse that returns
// after a later edit, or after the dialog closed, shows nothing. The model
// validates again, inserts and keeps the outcome.
import { Show, createSignal, onCleanup, type JSX } from 'solid-js';
import { BsonSourceEditor } from '../editor/BsonSourceEditor';
import { ModalDialog } from '../kit/ModalDialog';
import { Question } from '../kit/Question';
import { formatBsonSource } from '../values/bsonSource';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import type { DocumentInsertion } from './documentEdits';
import { shownError } from './valueSource';
import './editing.css';

export const LIVE_PARSE_DELAY_MS = 250;
export const CONNECTION_CHANGED_TEXT = 'Connection changed. Copy your text, then close and reopen on the intended target.';
export const DUPLICATE_GUIDANCE =
  'This is a separate copy of the loaded document, with its root _id removed. Other unique indexed values may need changing. ';
export const INSERT_GUIDANCE = 'Enter one BSON document. ';
export const ID_GUIDANCE =
  'Leave out _id to generate a new ObjectId, or provide your own. Insert writes immediately; it does not change the original document.';
export const FOOTER_NOTE = 'Draft text stays in memory. Rerun queries after inserting to refresh results and totals.';
export const VALIDATING_TEXT = 'Validating document…';
export const INSERTING_TEXT = 'Inserting document…';
export const INSERT_BUTTON_TEXT = 'Insert document';
export const DISCARD_NEW_TITLE = 'Discard new document?';
export const DISCARD_NEW_TEXT = 'Discard the unapplied text for this new document?';
export const ATTEMPTED_ID_TEXT = 'Attempted _id: ';

export interface InsertDocumentDialogProps {
  insertion: DocumentInsertion;
  model: WorkspaceModel;
  connectionName: string;
  hidden?: boolean;
}

export function InsertDocumentDialog(props: InsertDocumentDialogProps): JSX.Element {
  // The dialog lives for one insertion record.
  // eslint-disable-next-line solid/reactivity -- mounted afresh for each request (keyed host): what it was opened on is read once
  const { insertion, model } = props;
  const [parseMessage, setParseMessage] = createSignal('');
  const [discarding, setDiscarding] = createSignal(false);
  let timer: ReturnType<typeof setTimeout> | undefined;
  let sequence = 0;
  let gone = false;

  const status = () => (props.model.changes.read('connections', 'runs', 'work'), insertion.status);
  const busy = () => status() === 'validating' || status() === 'inserting';
  const unknown = () => status() === 'unknown';
  const blocking = () => {
    props.model.changes.read('connections', 'runs', 'work');
    return model.insertionTargetCurrent(insertion)
      ? model.documentInsertReason(insertion.id, insertion.database, insertion.collection)
      : CONNECTION_CHANGED_TEXT;
  };

  const cancelTimer = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
  onCleanup(() => {
    gone = true;
    cancelTimer();
  });

  const change = (text: string) => {
    if (text === insertion.source) return;
    insertion.source = text;
    delete insertion.error;
    setParseMessage('');
    cancelTimer();
    const mine = ++sequence;
    timer = setTimeout(() => {
      timer = undefined;
      model.editApi.parse(text).then(
        () => {},
        (failure) => {
          if (!gone && mine === sequence) setParseMessage(shownError(failure));
        },
      );
    }, LIVE_PARSE_DELAY_MS);
    model.changed(false, { concerns: ['work'] });
  };

  const insert = () => {
    if (busy() || parseMessage() || blocking()) return;
    cancelTimer();
    sequence++;
    void model.confirmDocumentInsert();
  };

  const close = () => {
    if (busy()) return;
    if (!unknown() && insertion.source !== insertion.initialSource) setDiscarding(true);
    else model.closeDocumentInsert();
  };

  return (
    <>
      <ModalDialog
        title={insertion.duplicate ? 'Duplicate document' : 'Insert document'}
        class="insert-document"
        spacious
        hidden={props.hidden || discarding()}
        onClose={close}
      >
        <p class="document-editor-target">
          {props.connectionName} /{' '}
          <strong>
            {insertion.database}.{insertion.collection}
          </strong>
        </p>
        <p>{(insertion.duplicate ? DUPLICATE_GUIDANCE : INSERT_GUIDANCE) + ID_GUIDANCE}</p>
        <div class="document-editor-source">
          <BsonSourceEditor
            initialSource={insertion.source}
            readOnly={busy() || unknown()}
            autoFocus
            onChange={change}
            onRun={insert}
          />
        </div>
        <Show when={parseMessage()}>
          <p class="connection-error" role="status">
            {parseMessage()}
          </p>
        </Show>
        <Show when={(props.model.changes.read('connections', 'runs', 'work'), insertion.error)}>
          <p class="connection-error" role="alert">
            {insertion.error}
          </p>
        </Show>
        <Show when={(props.model.changes.read('connections', 'runs', 'work'), insertion.insertedId)}>
          {(id) => (
            <p class="insert-attempted-id">
              {ATTEMPTED_ID_TEXT}
              <code>{formatBsonSource(id(), 0, false)}</code>
            </p>
          )}
        </Show>
        <Show when={!unknown() && blocking()}>
          <p class="connection-error" role="status">
            {blocking()}
          </p>
        </Show>
        <Show when={busy()}>
          <p role="status">{status() === 'validating' ? VALIDATING_TEXT : INSERTING_TEXT}</p>
        </Show>
        <p class="document-editor-note">{FOOTER_NOTE}</p>
        <div class="connection-actions dialog-actions">
          <button type="button" class="secondary-action" disabled={busy()} onClick={close}>
            {unknown() ? 'Close' : 'Cancel'}
          </button>
          <Show when={!unknown()}>
            <button
              type="button"
              class="primary-action"
              disabled={busy() || parseMessage() !== '' || blocking() !== ''}
              onClick={insert}
            >
              {busy() ? 'Working…' : INSERT_BUTTON_TEXT}
            </button>
          </Show>
        </div>
      </ModalDialog>
      <Show when={discarding() && !props.hidden}>
        <Question
          title={DISCARD_NEW_TITLE}
          keep="Keep editing"
          onKeep={() => setDiscarding(false)}
          go="Discard changes"
          onGo={() => {
            setDiscarding(false);
            model.closeDocumentInsert();
          }}
        >
          {DISCARD_NEW_TEXT}
        </Question>
      </Show>
    </>
  );
}
