// Renames one property, in place in this document or across many documents
// after a count. The name is checked before anything is sent.
import { Show, createSignal, type JSX } from 'solid-js';
import { applyConfirmed, createDialogAction } from '../kit/dialogAction';
import { ModalDialog } from '../kit/ModalDialog';
import { formatBsonSource, renamePropertyAt, valueAtPath } from '../values/bsonSource';
import type { BsonObject } from '../values/bsonValue';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import type { DocumentEditor } from './documentEdits';
import { bulkShortfall, saveStatusText, type BulkScope } from './documentEditTexts';
import { BulkConfirmDialog, countText } from './BulkConfirmDialog';
import { NOT_SAVED_TEXT, WORKING_TEXT, COUNTING_TEXT } from './DocumentEditorDialog';
import { ScopeSelector, bulkScopeNote } from './ScopeSelector';
import { shownError } from './valueSource';
import './editing.css';

export const RENAMING_TEXT = 'Renaming…';
export const RENAME_TEXT = 'Rename';
export const RENAME_IN_TEXT = 'Rename in documents…';
export const NAME_TEXTS = {
  empty: 'Enter a property name.',
  nul: 'Property names cannot contain null characters.',
  dots: 'Property names cannot contain dots or start with $.',
} as const;
const POSITION_NOTE = ' The property keeps its position and value.';
export const RENAME_SCOPE_TEXTS = {
  immediate: 'Rename saves this document and any pending changes on it immediately.' + POSITION_NOTE,
  local: 'Rename updates this document locally. Use Save Changes or Discard Changes at the top of the document.' + POSITION_NOTE,
} as const;

const blockedStatuses = new Set(['conflict', 'unknown', 'target-changed']);

export interface RenamePropertyDialogProps {
  editor: DocumentEditor;
  model: WorkspaceModel;
  /** The saved connection's name, as every dialog that writes names its target. */
  connectionName: string;
  onClose: () => void;
}

export function RenamePropertyDialog(props: RenamePropertyDialogProps): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- mounted afresh for each request (keyed host): what it was opened on is read once
  const { editor, model } = props;
  const parent = valueAtPath(editor.base, editor.path.slice(0, -1)) as BsonObject;
  const oldName = parent.fields[editor.path[editor.path.length - 1]]?.name ?? '';
  const names = (() => {
    const path = model.bulkPath(editor);
    return 'names' in path ? path.names : [oldName];
  })();
  const oldPath = names.join('.');

  const [name, setName] = createSignal(oldName);
  const [scope, setScope] = createSignal<BulkScope>('document');
  const action = createDialogAction<string>(shownError);
  const { busy, error, setError } = action;
  const [confirm, setConfirm] = createSignal<{ count: number | null; name: string }>();
  const [bulkDone, setBulkDone] = createSignal(false);

  const draft = () => (props.model.changes.read('connections', 'runs', 'work'), model.documentDrafts.get(editor.key));
  const immediate = () => (
    props.model.changes.read('connections', 'runs', 'work'),
    model.immediatePropertySave(editor.id, editor.database, editor.collection, editor.original)
  );
  const newPath = () => [...names.slice(0, -1), name()].join('.');

  /** The name's problem, or "" (an unchanged name has none). */
  const nameProblem = (): string => {
    const candidate = name();
    if (candidate === oldName) return '';
    if (candidate === '') return NAME_TEXTS.empty;
    if (candidate.includes('\0')) return NAME_TEXTS.nul;
    if (candidate.includes('.') || candidate.startsWith('$')) return NAME_TEXTS.dots;
    try {
      renamePropertyAt(editor.base, editor.path, candidate);
      return '';
    } catch (failure) {
      return shownError(failure);
    }
  };

  const close = () => {
    if (action.close()) props.onClose();
  };

  const rename = async () => {
    if (busy() || blockedStatuses.has(draft()?.status ?? '') || nameProblem()) return;
    const chosen = name();
    if (chosen === oldName) {
      close();
      return;
    }
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
    await action.run(WORKING_TEXT, async () => {
      const renamed = renamePropertyAt(editor.base, editor.path, chosen);
      const document = await model.editApi.parse(formatBsonSource(renamed, 0, false));
      if (action.closed()) return;
      model.stageDocument(editor, document);
      editor.base = document as BsonObject;
      if (immediate()) {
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

  const count = async () => {
    if (busy() || bulkDone() || nameProblem() || confirm()) return;
    const chosen = name();
    const chosenScope = scope();
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
    await action.run(COUNTING_TEXT, async () => {
      const counted = await model.countBulkRename(editor, chosenScope, chosen);
      if (!action.closed() && name() === chosen && scope() === chosenScope) setConfirm({ count: counted, name: chosen });
    });
  };

  const apply = () =>
    applyConfirmed(action, RENAMING_TEXT, confirm, {
      apply: (pending) => model.applyBulkRename(editor, scope(), pending.name),
      dismiss: () => setConfirm(undefined),
      shortfall: bulkShortfall,
      done: close,
      stopped: () => setBulkDone(true),
    });

  const errorText = () => error() || saveStatusText(draft());
  const scopeNoun = () => (scope() === 'query' ? 'documents matching the query' : 'documents in the collection');

  return (
    <>
      <ModalDialog
        title="Rename property"
        class="rename-property"
        hidden={confirm() !== undefined}
        onClose={() => {
          if (!busy()) close();
        }}
      >
        <p class="document-editor-target">
          {props.connectionName} / {editor.database}.{editor.collection}
        </p>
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
        <p class="document-editor-scope">
          {scope() === 'document'
            ? immediate()
              ? RENAME_SCOPE_TEXTS.immediate
              : RENAME_SCOPE_TEXTS.local
            : bulkScopeNote('rename', oldPath, scope(), editor)}
        </p>
        <label class="rename-property-name">
          {`New name for ${oldName}`}
          <input
            type="text"
            value={name()}
            disabled={busy() !== undefined}
            spellcheck={false}
            autofocus
            ref={(input) => queueMicrotask(() => input.select())}
            onInput={(event) => {
              setName(event.currentTarget.value);
              setError('');
              setConfirm(undefined);
            }}
            onKeyDown={(event) => {
              if (event.key !== 'Enter' || event.isComposing) return;
              event.preventDefault();
              void (scope() === 'document' ? rename() : count());
            }}
          />
        </label>
        <Show when={nameProblem()}>
          <p class="connection-error value-invalid" role="status">
            {nameProblem()}
          </p>
        </Show>
        <Show when={errorText()}>
          <p class="connection-error" role="alert">
            {errorText()}
          </p>
        </Show>
        <div class="connection-actions dialog-actions">
          <button type="button" class="secondary-action" disabled={busy() !== undefined} onClick={close}>
            Cancel
          </button>
          <Show
            when={scope() === 'document'}
            fallback={
              <button
                type="button"
                class="primary-action"
                disabled={busy() !== undefined || bulkDone() || nameProblem() !== ''}
                onClick={() => void count()}
              >
                {busy() ?? RENAME_IN_TEXT}
              </button>
            }
          >
            <button
              type="button"
              class="primary-action"
              disabled={busy() !== undefined || nameProblem() !== '' || blockedStatuses.has(draft()?.status ?? '')}
              onClick={() => void rename()}
            >
              {busy() ?? RENAME_TEXT}
            </button>
          </Show>
        </div>
      </ModalDialog>
      <Show when={confirm()}>
        {(pending) => (
          <BulkConfirmDialog
            count={pending().count}
            busy={busy() !== undefined}
            action="Rename in"
            working={RENAMING_TEXT}
            none={`No ${scopeNoun()} have ${oldPath} without also having ${newPath()}. Nothing would be renamed.`}
            question={
              <>
                Rename <code>{oldPath}</code> to <code>{newPath()}</code> on {countText(pending().count)} in {editor.database}.
                {editor.collection}?
              </>
            }
            onBack={() => setConfirm(undefined)}
            onApply={() => void apply()}
          />
        )}
      </Show>
    </>
  );
}
