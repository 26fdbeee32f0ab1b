// Where an edit of one property applies: this document, every document the
// query matches, or the whole collection. The bulk scopes say why they are
// unavailable and what they will and will not touch.
import { For, Show, type JSX } from 'solid-js';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import type { DocumentEditor } from './documentEdits';
import type { BulkScope } from './documentEditTexts';

export const APPLY_TO_TEXT = 'Apply to';

const scopeTarget = (editor: DocumentEditor) =>
  editor.filter !== undefined
    ? `document matching ${editor.filter} (the query's limit, sort and projection do not apply)`
    : 'document in the collection';

/** The note under a bulk scope, for an update or a rename of `path`. */
export function bulkScopeNote(kind: 'update' | 'rename', path: string, scope: BulkScope, editor: DocumentEditor): string {
  const target = scope === 'query' ? scopeTarget(editor) : 'document in the collection';
  return kind === 'update'
    ? `Sets ${path} to this value on every ${target} that already has the property. Documents without it, or where a parent is not an embedded document, are skipped. Other unsaved changes to this document are not included.`
    : `Renames ${path} on every ${target} that has it. Documents that already have a property with the new name, or where a parent is not an embedded document, are skipped. MongoDB moves the renamed property to the end of its parent. Other unsaved changes to this document are not included.`;
}

export interface ScopeSelectorProps {
  editor: DocumentEditor;
  model: WorkspaceModel;
  scope: BulkScope;
  disabled: boolean;
  onChange: (scope: BulkScope) => void;
}

export function ScopeSelector(props: ScopeSelectorProps): JSX.Element {
  const refusal = () => {
    const path = props.model.bulkPath(props.editor);
    return 'reason' in path ? path.reason : '';
  };
  const options = (): { scope: BulkScope; label: string }[] => [
    { scope: 'document', label: 'This document' },
    { scope: 'query', label: 'All documents matching the query' },
    { scope: 'collection', label: `All documents in ${props.editor.database}.${props.editor.collection}` },
  ];
  return (
    <fieldset class="bulk-scope">
      <legend>{APPLY_TO_TEXT}</legend>
      <For each={options()}>
        {(option) => {
          const reason = () => (option.scope === 'document' ? '' : props.model.bulkUpdateReason(props.editor, option.scope));
          const title = () =>
            reason() || (option.scope === 'query' && props.editor.filter !== undefined ? props.editor.filter : undefined);
          return (
            <label title={title()}>
              <input
                type="radio"
                name="bulk-scope"
                value={option.scope}
                checked={props.scope === option.scope}
                disabled={props.disabled || reason() !== ''}
                onChange={() => props.onChange(option.scope)}
              />
              {option.label}
            </label>
          );
        }}
      </For>
      <Show when={refusal()}>
        <p class="bulk-scope-refusal">{refusal()}</p>
      </Show>
    </fieldset>
  );
}
