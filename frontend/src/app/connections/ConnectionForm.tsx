// The form that adds a connection or edits a saved one: its name, the
// connection string (as text or as fields), its colour, write protection for
// a new connection, and saving, cancelling and testing the details.
import { Show, type JSX } from 'solid-js';
import type { WriteProtection } from '../protection/context';
import { ConnectionColorPicker } from './ConnectionColors';
import { ConnectionEditor } from './ConnectionEditor';
import type { ConnectionManagerState } from './connectionManagerState';

export interface ConnectionFormProps {
  state: ConnectionManagerState;
  protection: WriteProtection | undefined;
  /** The prefix of the screen's element ids. */
  prefix: string;
}

export function ConnectionForm(props: ConnectionFormProps): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- the form's state and protection are fixed for the manager's life
  const { state, protection, prefix } = props;
  const { busy } = state;
  return (
    <>
      <Show when={state.editingId() !== undefined}>
        <p class="connection-status">
          Editing saved profile. Changing the connection string disconnects the current session; name and colour changes preserve the
          session and drafts.
        </p>
        <Show when={protection}>
          <div>
            <button
              type="button"
              class="secondary-action"
              disabled={busy()}
              onClick={() => protection?.open({ id: state.editingId()! })}
            >
              Write protection settings
            </button>
          </div>
        </Show>
      </Show>
      <form class="connection-form" onSubmit={(event) => void state.save(event)}>
        <div class="connection-field">
          <label for={`${prefix}-name`}>Name</label>
          <input
            ref={(element) => (state.elements.nameInput = element)}
            id={`${prefix}-name`}
            type="text"
            aria-label="Connection name"
            placeholder="Local development"
            required
            autocomplete="off"
            disabled={busy()}
            value={state.name()}
            onInput={(event) => state.setName(event.currentTarget.value)}
          />
        </div>
        <ConnectionEditor
          uri={state.uri()}
          reset={state.reset()}
          initialMode={state.editingId() !== undefined ? 'fields' : 'uri'}
          disabled={busy()}
          onValidity={state.setValid}
          onChange={(text) => {
            state.setUri(text);
            state.setFormStatus('');
            state.setFormError(undefined);
          }}
        />
        <ConnectionColorPicker value={state.color()} disabled={busy()} onChange={state.setColor} />
        <Show when={state.editingId() === undefined}>
          <label class="connection-protect">
            <input
              type="checkbox"
              checked={state.protect()}
              disabled={busy()}
              onChange={(event) => state.setProtect(event.currentTarget.checked)}
            />
            Protect this connection against writes
          </label>
        </Show>
        <div class="connection-actions">
          <button
            type="button"
            class="secondary-action"
            disabled={busy()}
            onClick={() => {
              state.resetForm();
              state.focusAddIfLost();
            }}
          >
            Cancel
          </button>
          <button type="submit" class="primary-action" disabled={busy() || !state.valid()}>
            {state.saving() ? 'Saving...' : state.editingId() !== undefined ? 'Save changes' : 'Add connection'}
          </button>
          <button type="button" class="secondary-action" disabled={busy() || !state.valid()} onClick={() => void state.testDetails()}>
            {state.testing() ? 'Testing…' : 'Test details'}
          </button>
        </div>
        <Show when={state.formStatus()}>
          <p class="connection-status" role="status">
            {state.formStatus()}
          </p>
        </Show>
      </form>
    </>
  );
}
