// The connections screen: every saved connection as a card with its state and
// actions, the one form that adds or edits a connection, and the offer to add
// a connection string found on the clipboard. Everything is reloaded from the
// back end when it mounts; one user action runs at a time. The screen's state
// and actions are in connectionManagerState.ts, a card in ConnectionCard.tsx
// and the form in ConnectionForm.tsx.
import { For, Show, createMemo, createSignal, onMount, type JSX } from 'solid-js';
import { insideDesktop } from '../bridge';
import { useClient } from '../clientContext';
import type { ConnectionSummary } from '../commandTypes';
import { ContextMenu, contextMenuAnchor, type MenuAnchor } from '../kit/ContextMenu';
import { useWriteProtection } from '../protection/context';
import { connectionCommands } from './api';
import { ClipboardOfferDialog } from './ClipboardOffer';
import { ConnectionCard, connectionMenuEntries } from './ConnectionCard';
import { ConnectionForm } from './ConnectionForm';
import { createConnectionManagerState, type ConnectionManagerHooks } from './connectionManagerState';
import './connections.css';

export type ConnectionManagerProps = ConnectionManagerHooks;

export { IMPORTED_CONNECTION_NAME } from './ClipboardOffer';

let managerCount = 0;

export function ConnectionManager(props: ConnectionManagerProps): JSX.Element {
  const protection = useWriteProtection();
  const state = createConnectionManagerState(connectionCommands(useClient()), props, protection);
  const { busy, connections, offer } = state;
  const prefix = `connection-manager-${++managerCount}`;
  const [menu, setMenu] = createSignal<{ anchor: MenuAnchor; id: string; database: string }>();

  onMount(() => {
    void state.loadList();
    if (insideDesktop()) offer.listen();
  });

  const openMenu = (event: MouseEvent | KeyboardEvent, connection: ConnectionSummary) => {
    if (!props.onShell) return;
    const anchor = contextMenuAnchor(event);
    if (!anchor) return;
    setMenu({ anchor, id: connection.id, database: connection.uriInfo.database ?? 'admin' });
  };

  const byId = createMemo(() => new Map(connections().map((entry) => [entry.id, entry])));

  return (
    <section class="connection-manager" aria-labelledby={`${prefix}-heading`}>
      <div class="connection-heading">
        <p class="eyebrow">CONNECTIONS</p>
        <h2 id={`${prefix}-heading`}>Your databases, in one workspace.</h2>
        <p class="connection-count">{`${connections().length} saved`}</p>
      </div>
      <ClipboardOfferDialog offer={offer} busy={busy} />
      <Show when={!state.formOpen()}>
        <div class="connection-actions">
          <button
            ref={(element) => (state.elements.addButton = element)}
            type="button"
            class="primary-action"
            disabled={busy()}
            onClick={state.add}
          >
            Add
          </button>
        </div>
      </Show>
      <Show when={state.loadingDetails()}>
        <p class="connection-status" role="status">
          Loading saved connection details…
        </p>
      </Show>
      <Show when={state.formOpen()}>
        <ConnectionForm state={state} protection={protection} prefix={prefix} />
      </Show>
      <p class="empty-state">
        Profiles are saved on this device. Connection URIs are stored in your OS keychain, which must be available and unlocked.
      </p>
      <Show when={state.formError()}>
        <p class="connection-error" role="alert">
          {state.formError()}
        </p>
      </Show>
      <Show
        when={state.listError() === undefined}
        fallback={
          <>
            <p class="connection-error" role="alert">
              {state.listError()}
            </p>
            <button type="button" class="secondary-action" onClick={() => void state.loadList()}>
              Retry
            </button>
          </>
        }
      >
        <Show
          // Later reloads keep the cards in place, so that focus and reading position survive an action.
          when={!state.loading() || state.everLoaded()}
          fallback={
            <p class="connection-status" role="status">
              Loading connections...
            </p>
          }
        >
          <Show when={connections().length > 0} fallback={<p class="empty-state">No connections yet. Add one to start exploring.</p>}>
            <ul class="connection-list">
              <For each={connections().map((entry) => entry.id)}>
                {(id) => (
                  <ConnectionCard
                    id={id}
                    connection={() => byId().get(id)!}
                    state={state}
                    menu={props.onShell !== undefined}
                    onMenu={openMenu}
                    onOpened={props.onOpened}
                  />
                )}
              </For>
            </ul>
          </Show>
        </Show>
      </Show>
      <Show when={menu()} keyed>
        {(open) => (
          <ContextMenu
            anchor={open.anchor}
            label="Connection actions"
            actions={connectionMenuEntries(state, props, open)}
            onClose={() => setMenu(undefined)}
          />
        )}
      </Show>
    </section>
  );
}
