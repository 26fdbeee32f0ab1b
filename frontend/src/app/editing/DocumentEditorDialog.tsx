// Edits a whole document, or one value inside it (which can also be applied
// to many documents at once). The dialog only collects text and has the back
// end check it; the model stages, saves and guards. A result that arrives
// after the text changed, or after the dialog closed, is dropped.
import { For, Show, createSignal, onCleanup, type JSX } from 'solid-js';
import { BsonSourceEditor, type SourceEditorControl } from '../editor/BsonSourceEditor';
import { applyConfirmed, createDialogAction } from '../kit/dialogAction';
import { ModalDialog } from '../kit/ModalDialog';
import { Question } from '../kit/Question';
import { formatBsonSource, setValueAtPath, valueAtPath } from '../values/bsonSource';
import { bsonTypeLabels, pickerBsonTypes, type BsonTypeName } from '../values/bsonTypes';
import type { BsonObject, BsonValue } from '../values/bsonValue';
import { DateTimePicker } from '../values/DateTimePicker';
import { changeValueType, randomUuid } from '../values/typedValues';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import type { DocumentEditor } from './documentEdits';
import { bulkShortfall, saveStatusText, type BulkScope } from './documentEditTexts';
import { BulkConfirmDialog, countText } from './BulkConfirmDialog';
import { ScopeSelector, bulkScopeNote } from './ScopeSelector';
import { parseOneValue, shownError, uuidSourceForType } from './valueSource';
import './editing.css';

export const VALIDATION_DELAY_MS = 250;
export const NOT_SAVED_TEXT = 'The document was not saved. Review its status before trying again.';
export const FIX_TYPE_TEXT = 'Fix the current value before changing its type. ';
export const NOT_A_DATE_TEXT = 'The current value is not a BSON date. Fix its text or change its type first.';
export const GENERATE_UUID_TEXT = 'Generate UUID';
export const GENERATE_UUID_TITLE = 'Fill or replace with a random UUID (v4)';
export const DISCARD_TITLE = 'Discard editor text?';
export const DISCARD_TEXT = 'Discard unapplied editor text? Previously applied changes on the document are kept.';
export const KEEP_EDITING_TEXT = 'Keep editing';
export const DISCARD_BUTTON_TEXT = 'Discard editor text';
export const WORKING_TEXT = 'Working…';
export const COUNTING_TEXT = 'Counting…';
export const UPDATING_TEXT = 'Updating…';
export const UPDATE_DOCUMENTS_TEXT = 'Update documents…';
const SNAPSHOT_NOTE = ' The underlying document must still match the loaded snapshot. Root _id is immutable.';
export const DOCUMENT_SCOPE_TEXTS = {
  document: 'Save validates and writes this document immediately.' + SNAPSHOT_NOTE,
  immediate:
    'Done saves this property and any pending changes on this document immediately. Cancel or Escape abandons this property edit.' +
    SNAPSHOT_NOTE,
  local:
    'Done updates this document locally. Use Save Changes or Discard Changes at the top of the document. Cancel or Escape abandons this property edit.' +
    SNAPSHOT_NOTE,
} as const;
export const MD5_NOTE =
  'Enter an existing MD5 digest as 32 hexadecimal digits, or use MD5("…") / md5("…"). Unquoted digest arguments are also accepted here. This encodes the digest as binary subtype 5; it does not hash text.';
export const LEGACY_UUID_NOTE =
  'Plain GUID or LUUID() uses your legacy UUID preference. CSUUID(), JUUID() and PYUUID() override encoding; lowercase names and unquoted GUID arguments are accepted here. Saved values display using your preference.';

const blockedStatuses = new Set(['conflict', 'unknown', 'target-changed']);

/** The names of the path's fields (array positions as numbers), for the texts. */
export function dottedPath(document: BsonValue, path: readonly number[]): string {
  const names: string[] = [];
  let current = document;
  for (const position of path) {
    if (current.type === 'object') {
      names.push(current.fields[position]?.name ?? String(position));
      current = current.fields[position]?.value ?? current;
    } else if (current.type === 'array') {
      names.push(String(position));
      current = current.values[position] ?? current;
    }
  }
  return names.join('.');
}

export interface DocumentEditorDialogProps {
  editor: DocumentEditor;
  model: WorkspaceModel;
  /** The saved connection's name, as every dialog that writes names its target. */
  connectionName: string;
  onClose: () => void;
}

interface Validated {
  document: BsonObject;
  value?: BsonValue;
}

export function DocumentEditorDialog(props: DocumentEditorDialogProps): JSX.Element {
  // The dialog lives for one editor.
  // eslint-disable-next-line solid/reactivity -- mounted afresh for each request (keyed host): what it was opened on is read once
  const { editor, model } = props;
  const valueMode = editor.path.length > 0;
  const untouchedValue: BsonValue = valueMode ? valueAtPath(editor.base, editor.path) : editor.base;
  const untouched = formatBsonSource(untouchedValue, 0, true);
  const initial = editor.sourceOverride ?? untouched;
  const path = valueMode ? dottedPath(editor.base, editor.path) : '';

  const [text, setText] = createSignal(initial);
  const [type, setType] = createSignal<BsonTypeName>(untouchedValue.type);
  const [validation, setValidation] = createSignal<{ text: string; message: string }>();
  const [note, setNote] = createSignal('');
  const action = createDialogAction<string>(shownError);
  const { busy, error, setError } = action;
  const [scope, setScope] = createSignal<BulkScope>('document');
  const [confirm, setConfirm] = createSignal<{ count: number | null; value: BsonValue; text: string }>();
  const [bulkDone, setBulkDone] = createSignal(false);
  const [discarding, setDiscarding] = createSignal(false);
  let applied = untouched;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let control: SourceEditorControl | undefined;
  // The last text read as one value, and the last text validated.
  let valueCache: { text: string; value: Promise<BsonValue> } | undefined =
    initial === untouched ? { text: untouched, value: Promise.resolve(untouchedValue) } : undefined;
  let memo: { text: string; result: Promise<Validated> } | undefined;

  const draft = () => (props.model.changes.read('connections', 'runs', 'work'), model.documentDrafts.get(editor.key));
  const immediate = () => (
    props.model.changes.read('connections', 'runs', 'work'),
    model.immediatePropertySave(editor.id, editor.database, editor.collection, editor.original)
  );
  const standing = () => {
    const current = validation();
    return current && current.text === text() ? current.message : '';
  };

  const parseValue = (source: string): Promise<BsonValue> => {
    if (valueCache?.text === source) return valueCache.value;
    const value = parseOneValue(source, type(), (input) => model.editApi.parse(input));
    valueCache = { text: source, value };
    value.catch(() => {
      if (valueCache?.value === value) valueCache = undefined;
    });
    return value;
  };

  const validate = (source: string): Promise<Validated> => {
    if (memo?.text === source) return memo.result;
    const result = (async (): Promise<Validated> => {
      if (!valueMode) {
        const document = await model.editApi.parse(source);
        if (document.type !== 'object') throw new Error('document edit must be an object');
        return { document };
      }
      const value = await parseValue(source);
      if (!action.closed() && text() === source) setType(value.type);
      const whole = setValueAtPath(editor.base, editor.path, value);
      const document = await model.editApi.parse(formatBsonSource(whole, 0, false));
      if (document.type !== 'object') throw new Error('document edit must be an object');
      return { document, value };
    })();
    memo = { text: source, result };
    return result;
  };

  const cancelTimer = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
  onCleanup(() => {
    action.close();
    cancelTimer();
  });

  const change = (next: string) => {
    setText(next);
    setError('');
    setNote('');
    setConfirm(undefined);
    cancelTimer();
    if (next === untouched) {
      setValidation(undefined);
      return;
    }
    timer = setTimeout(() => {
      timer = undefined;
      validate(next).then(
        // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
        () => {
          if (!action.closed() && text() === next) setValidation(undefined);
        },
        // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
        (failure) => {
          if (!action.closed() && text() === next) setValidation({ text: next, message: shownError(failure) });
        },
      );
    }, VALIDATION_DELAY_MS);
  };
  if (initial !== untouched) change(initial);

  const replaceText = (next: string) => {
    if (control) control.setSource(next);
    else change(next);
  };

  const close = () => {
    if (!action.close()) return;
    cancelTimer();
    props.onClose();
  };

  const requestClose = () => {
    if (busy()) return;
    if (!valueMode && text() !== applied) setDiscarding(true);
    else close();
  };

  const save = async () => {
    if (busy() || blockedStatuses.has(draft()?.status ?? '') || standing()) return;
    const source = text();
    if (source === untouched && !draft()) {
      close();
      return;
    }
    cancelTimer();
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
    await action.run(WORKING_TEXT, async () => {
      let validated: Validated;
      try {
        validated = await validate(source);
      } catch (failure) {
        if (!action.closed()) setValidation({ text: source, message: shownError(failure) });
        return;
      }
      if (action.closed()) return;
      model.stageDocument(editor, validated.document);
      editor.base = validated.document;
      applied = source;
      if (!valueMode || immediate()) {
        const saved = await model.saveDocument(editor.key);
        if (action.closed()) return;
        if (!saved) {
          setError(saveStatusText(model.documentDrafts.get(editor.key)) || NOT_SAVED_TEXT);
          return;
        }
      }
      close();
    });
  };

  const countDocuments = async () => {
    if (busy() || bulkDone()) return;
    const source = text();
    const chosen = scope();
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
    await action.run(COUNTING_TEXT, async () => {
      let value: BsonValue;
      try {
        value = await parseValue(source);
      } catch (failure) {
        if (!action.closed()) setValidation({ text: source, message: shownError(failure) });
        return;
      }
      const count = await model.countBulkUpdate(editor, chosen);
      if (!action.closed() && text() === source && scope() === chosen) setConfirm({ count, value, text: source });
    });
  };

  const applyBulk = () =>
    applyConfirmed(action, UPDATING_TEXT, confirm, {
      apply: (pending) => model.applyBulkUpdate(editor, scope(), pending.value),
      dismiss: () => setConfirm(undefined),
      shortfall: bulkShortfall,
      done: close,
      stopped: () => setBulkDone(true),
    });

  const changeType = async (target: BsonTypeName, select: HTMLSelectElement) => {
    if (busy()) {
      select.value = type();
      return;
    }
    const source = text();
    try {
      const value = await parseValue(source);
      if (action.closed() || text() !== source) return;
      const converted = changeValueType(value, target);
      const next = formatBsonSource(converted.value, 0, true);
      setType(target);
      replaceText(next);
      valueCache = { text: next, value: Promise.resolve(converted.value) };
      setNote(converted.note ?? '');
    } catch (failure) {
      if (action.closed()) return;
      select.value = type();
      setNote(FIX_TYPE_TEXT + shownError(failure));
    }
  };

  const readDate = async () => {
    const value = await parseValue(text());
    if (value.type !== 'date') throw new Error(NOT_A_DATE_TEXT);
    return 'iso' in value ? value.iso : value.milliseconds;
  };

  const scopeText = () =>
    !valueMode ? DOCUMENT_SCOPE_TEXTS.document : immediate() ? DOCUMENT_SCOPE_TEXTS.immediate : DOCUMENT_SCOPE_TEXTS.local;
  const primaryDisabled = () => busy() !== undefined || standing() !== '' || blockedStatuses.has(draft()?.status ?? '');
  const noun = valueMode ? 'value' : 'document';
  const whereTo = valueMode ? 'finishing the edit' : 'saving';
  const errorText = () => error() || saveStatusText(draft());
  const scopeNoun = () => (scope() === 'query' ? 'documents matching the query' : 'documents in the collection');

  return (
    <>
      <ModalDialog
        title={valueMode ? 'Edit value' : 'Edit document'}
        class="document-editor"
        spacious
        hidden={confirm() !== undefined || discarding()}
        onClose={requestClose}
      >
        <p class="document-editor-target">
          {props.connectionName} / {editor.database}.{editor.collection}
        </p>
        <Show when={valueMode}>
          <ScopeSelector
            editor={editor}
            model={model}
            scope={scope()}
            disabled={busy() !== undefined || bulkDone()}
            onChange={(next) => {
              setScope(next);
              setConfirm(undefined);
            }}
          />
        </Show>
        <p class="document-editor-scope">{scope() === 'document' ? scopeText() : bulkScopeNote('update', path, scope(), editor)}</p>
        <Show when={valueMode}>
          <div class="document-editor-type">
            <label>
              Type{' '}
              <select
                value={type()}
                disabled={busy() !== undefined}
                onChange={(event) => void changeType(event.currentTarget.value as BsonTypeName, event.currentTarget)}
              >
                <For each={pickerBsonTypes}>{(name) => <option value={name}>{bsonTypeLabels[name]}</option>}</For>
              </select>
            </label>
            <Show when={type() === 'date'}>
              <DateTimePicker
                version={text()}
                disabled={busy() !== undefined}
                read={readDate}
                onChange={(iso) => replaceText(formatBsonSource({ type: 'date', iso }, 0, true))}
              />
            </Show>
            <Show when={type() === 'uuid' || type() === 'legacyUuid' || type() === 'csUuid'}>
              <button
                type="button"
                class="secondary-action"
                title={GENERATE_UUID_TITLE}
                disabled={busy() !== undefined}
                onClick={() => replaceText(uuidSourceForType(type(), randomUuid()))}
              >
                {GENERATE_UUID_TEXT}
              </button>
            </Show>
          </div>
          <Show when={type() === 'md5'}>
            <p class="document-editor-note">{MD5_NOTE}</p>
          </Show>
          <Show when={type() === 'legacyUuid' || type() === 'csUuid'}>
            <p class="document-editor-note">{LEGACY_UUID_NOTE}</p>
          </Show>
        </Show>
        <div class={valueMode ? 'document-editor-source value-source' : 'document-editor-source'}>
          <BsonSourceEditor
            initialSource={initial}
            readOnly={busy() !== undefined}
            autoFocus
            control={(handle) => (control = handle)}
            onChange={change}
            onRun={() => void (scope() === 'document' ? save() : countDocuments())}
          />
        </div>
        <Show when={note()}>
          <p class="document-editor-note" role="status">
            {note()}
          </p>
        </Show>
        <Show when={standing()}>
          <p class="connection-error value-invalid" role="status">
            {standing()}
          </p>
        </Show>
        <Show when={errorText()}>
          <p class="connection-error" role="alert">
            {errorText()}
          </p>
        </Show>
        <div class="connection-actions dialog-actions">
          <button type="button" class="secondary-action" disabled={busy() !== undefined} onClick={requestClose}>
            Cancel
          </button>
          <Show
            when={scope() === 'document'}
            fallback={
              <button
                type="button"
                class="primary-action"
                disabled={busy() !== undefined || bulkDone()}
                onClick={() => void countDocuments()}
              >
                {busy() ?? UPDATE_DOCUMENTS_TEXT}
              </button>
            }
          >
            <button
              type="button"
              class="primary-action"
              disabled={primaryDisabled()}
              title={primaryDisabled() ? `Fix the ${noun} before ${whereTo}.` : undefined}
              onClick={() => void save()}
            >
              {busy() ?? (valueMode ? 'Done' : 'Save')}
            </button>
          </Show>
        </div>
      </ModalDialog>
      <Show when={confirm()}>
        {(pending) => (
          <BulkConfirmDialog
            count={pending().count}
            busy={busy() !== undefined}
            action="Update"
            working={UPDATING_TEXT}
            none={`No ${scopeNoun()} have ${path}. Nothing would be updated.`}
            question={
              <>
                Set <code>{path}</code> to <code>{pending().text}</code> on {countText(pending().count)} in {editor.database}.
                {editor.collection}?
              </>
            }
            onBack={() => setConfirm(undefined)}
            onApply={() => void applyBulk()}
          />
        )}
      </Show>
      <Show when={discarding()}>
        <Question
          title={DISCARD_TITLE}
          keep={KEEP_EDITING_TEXT}
          onKeep={() => setDiscarding(false)}
          go={DISCARD_BUTTON_TEXT}
          onGo={close}
        >
          {DISCARD_TEXT}
        </Question>
      </Show>
    </>
  );
}
