// Renames one workspace tab. The text is handed over exactly as typed: an
// empty name is how the user asks for the collection's name again.
import { createUniqueId, onMount, type JSX } from 'solid-js';
import { ModalDialog } from '../kit/ModalDialog';
import './workspace.css';

export const RENAME_TAB_TITLE = 'Rename tab';
export const TAB_NAME_LABEL = 'Tab name';
export const TAB_NAME_HELP = 'Leave empty to use the collection name.';

export interface TabRenameDialogProps {
  /** The tab's current title; empty when it has none. */
  title: string;
  onClose: () => void;
  onSave: (text: string) => void;
}

export function TabRenameDialog(props: TabRenameDialogProps): JSX.Element {
  const id = `tab-name-${createUniqueId()}`;
  let field!: HTMLInputElement;
  const save = () => props.onSave(field.value);

  onMount(() => {
    field.focus();
    field.select();
  });

  return (
    <ModalDialog title={RENAME_TAB_TITLE} class="tab-rename-dialog" onClose={() => props.onClose()}>
      <div class="tab-rename-field">
        <label for={id}>{TAB_NAME_LABEL}</label>
        <input
          ref={field}
          id={id}
          type="text"
          autocomplete="off"
          spellcheck={false}
          value={props.title}
          aria-describedby={`${id}-help`}
          onKeyDown={(event) => {
            if (event.key !== 'Enter') return;
            event.preventDefault();
            save();
          }}
        />
        <p class="muted" id={`${id}-help`}>
          {TAB_NAME_HELP}
        </p>
      </div>
      <div class="connection-actions dialog-actions">
        <button type="button" class="secondary-action" onClick={() => props.onClose()}>
          Cancel
        </button>
        <button type="button" class="primary-action" onClick={save}>
          Save name
        </button>
      </div>
    </ModalDialog>
  );
}
