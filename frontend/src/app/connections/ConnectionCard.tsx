// One saved connection's card: its name, colour, write protection, hosts,
// default database and state, its actions, its last message and the
// confirmation of its removal. With a shell on offer, the card also opens a
// context menu of its connection's actions.
import { Show, type JSX } from 'solid-js';
import type { ConnectionSummary } from '../commandTypes';
import { WriteProtectionChip } from '../protection/WriteProtection';
import { ConnectionColorDot } from './ConnectionColors';
import type { ConnectionManagerState } from './connectionManagerState';

/** The entries of a connection's context menu. */
export function connectionMenuEntries(
  state: ConnectionManagerState,
  hooks: { onOpened?: (id: string) => void; onShell?: (id: string, database: string) => void },
  target: { id: string; database: string },
) {
  const { busy } = state;
  const connection = state.connections().find((entry) => entry.id === target.id);
  return [
    {
      label: 'Open workspace',
      icon: 'open' as const,
      disabled: busy() || !state.connected()[target.id],
      run: () => hooks.onOpened?.(target.id),
    },
    { label: 'Open Shell', icon: 'shell' as const, disabled: busy(), run: () => hooks.onShell?.(target.id, target.database) },
    { separator: true as const },
    {
      label: 'Edit',
      icon: 'edit' as const,
      disabled: busy() || !connection,
      run: () => connection && void state.edit(connection),
    },
    { label: 'Copy connection string', icon: 'copy' as const, disabled: busy(), run: () => void state.copy(target.id) },
  ];
}

export interface ConnectionCardProps {
  id: string;
  connection: () => ConnectionSummary;
  state: ConnectionManagerState;
  /** Whether the card offers a context menu (a shell is on offer). */
  menu: boolean;
  onMenu: (event: MouseEvent | KeyboardEvent, connection: ConnectionSummary) => void;
  onOpened?: (id: string) => void;
}

export function ConnectionCard(props: ConnectionCardProps): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- a card lives for one connection id (For over ids); the connection is an accessor read where shown
  const { id, connection, state } = props;
  const { busy } = state;
  const isConnected = () => state.connected()[id] === true;
  return (
    <li
      ref={(element) => (state.cards[id] = element)}
      class="connection-card"
      tabindex={props.menu ? 0 : undefined}
      aria-haspopup={props.menu ? 'menu' : undefined}
      aria-label={connection().name}
      onContextMenu={(event) => props.onMenu(event, connection())}
      onKeyDown={(event) => props.onMenu(event, connection())}
    >
      <h3 class="connection-card-title">
        <ConnectionColorDot color={connection().color} />
        <span>{connection().name}</span>
      </h3>
      <WriteProtectionChip scope={{ id: id }} />
      <p class="connection-hosts-line">{connection().uriInfo.hosts.join(', ')}</p>
      <p class="connection-database-line">
        {(connection().uriInfo.database ?? 'No default database') + (connection().uriInfo.usesTls ? ' · TLS' : '')}
      </p>
      <p class="connection-state" data-connected={isConnected() ? 'true' : 'false'}>
        {isConnected() ? 'Connected' : 'Disconnected'}
      </p>
      <div class="connection-actions">
        <Show when={isConnected() && props.onOpened}>
          <button type="button" class="secondary-action" disabled={busy()} onClick={() => props.onOpened?.(id)}>
            Open workspace
          </button>
        </Show>
        <button type="button" class="secondary-action" disabled={busy()} onClick={() => void state.edit(connection())}>
          Edit
        </button>
        <Show when={connection().nameCut}>
          <button
            type="button"
            class="secondary-action"
            title="The saved name is longer than 200 characters and is shown cut"
            disabled={busy()}
            onClick={() => void state.copyName(id)}
          >
            Copy full name
          </button>
        </Show>
        <button
          type="button"
          class="secondary-action"
          title="Copy the complete saved URI, including credentials"
          disabled={busy()}
          onClick={() => void state.copy(id)}
        >
          Copy connection string
        </button>
        <button type="button" class="secondary-action" disabled={busy()} onClick={() => void state.runAction(id, 'test')}>
          Test
        </button>
        <button
          type="button"
          class="primary-action"
          disabled={busy()}
          onClick={() => void state.runAction(id, isConnected() ? 'reconnect' : 'connect')}
        >
          {isConnected() ? 'Reconnect' : 'Connect'}
        </button>
        <Show when={isConnected()}>
          <button type="button" class="secondary-action" disabled={busy()} onClick={() => void state.runAction(id, 'disconnect')}>
            Disconnect
          </button>
        </Show>
      </div>
      <Show when={state.cardMessages()[id]}>
        <p class="connection-card-message" role="status">
          {state.cardMessages()[id]}
        </p>
      </Show>
      <Show
        when={state.confirmingId() === id}
        fallback={
          <button type="button" class="remove-connection" disabled={busy()} onClick={() => state.setConfirmingId(id)}>
            Remove
          </button>
        }
      >
        <div
          class="connection-remove-confirm"
          role="group"
          aria-label="Confirm removal"
          onKeyDown={(event) => {
            if (event.key !== 'Escape') return;
            event.preventDefault();
            event.stopPropagation();
            if (state.removingId() !== undefined) return;
            state.setConfirmingId(undefined);
            state.keepFocus(id, '.remove-connection');
          }}
        >
          <p>Remove this saved profile and its credentials?</p>
          <div class="connection-actions">
            <button
              type="button"
              class="secondary-action"
              disabled={state.removingId() !== undefined}
              ref={(element) => queueMicrotask(() => element.focus())}
              onClick={() => {
                state.setConfirmingId(undefined);
                state.keepFocus(id, '.remove-connection');
              }}
            >
              Cancel
            </button>
            <button type="button" class="danger-action" disabled={busy()} onClick={() => void state.remove(id)}>
              {state.removingId() === id ? 'Removing...' : 'Confirm removal'}
            </button>
          </div>
        </div>
      </Show>
    </li>
  );
}
