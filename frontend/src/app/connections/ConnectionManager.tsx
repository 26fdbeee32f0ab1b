// The connections screen: every saved connection as a card with its state and
// actions, the one form that adds or edits a connection, and the offer to add
// a connection string found on the clipboard. Everything is reloaded from the
// back end when it mounts; one user action runs at a time.
import { For, Show, batch, createMemo, createSignal, onCleanup, onMount, type JSX } from 'solid-js';
import { insideDesktop } from '../bridge';
import { ContextMenu, contextMenuAnchor, type MenuAnchor } from '../kit/ContextMenu';
import { useWriteProtection } from '../protection/context';
import { WriteProtectionChip } from '../protection/WriteProtection';
import { failureText } from '../protection/rules';
import { useClient } from '../clientContext';
import { connectionCommands, type ConnectionAction } from './api';
import { ClipboardOfferDialog, createClipboardOffer } from './ClipboardOffer';
import { ConnectionColorDot, ConnectionColorPicker } from './ConnectionColors';
import { ConnectionEditor } from './ConnectionEditor';
import { normalizeConnectionColor } from '../kit/connectionColors';
import { defaultConnectionUri } from './connectionString';
import type { ConnectionSummary } from '../commandTypes';
import './connections.css';

export interface ConnectionManagerProps {
  onShell?: (id: string, database: string) => void;
  onOpened?: (id: string) => void;
  onChanged?: (id: string) => void;
  onTargetChanged?: (id: string) => void;
  onRemoved?: (id: string) => void;
  onRefresh?: () => void;
}

interface LoadedProfile {
  name: string;
  uri: string;
  color: string | null;
}

export { IMPORTED_CONNECTION_NAME } from './ClipboardOffer';

const actionDone: Record<ConnectionAction, string> = {
  test: 'Connection successful.',
  connect: 'Connection successful.',
  reconnect: 'Connection successful.',
  disconnect: 'Disconnected.',
};

let managerCount = 0;

export function ConnectionManager(props: ConnectionManagerProps): JSX.Element {
  const api = connectionCommands(useClient());
  const protection = useWriteProtection();
  const prefix = `connection-manager-${++managerCount}`;

  const [connections, setConnections] = createSignal<ConnectionSummary[]>([]);
  const [connected, setConnected] = createSignal<Record<string, boolean>>({});
  const [listError, setListError] = createSignal<string>();
  const [loading, setLoading] = createSignal(false);
  const [everLoaded, setEverLoaded] = createSignal(false);
  const [formOpen, setFormOpen] = createSignal(false);
  const [editingId, setEditingId] = createSignal<string>();
  const [loaded, setLoaded] = createSignal<LoadedProfile>();
  const [name, setName] = createSignal('');
  const [uri, setUri] = createSignal(defaultConnectionUri);
  const [reset, setReset] = createSignal(0);
  const [valid, setValid] = createSignal(true);
  const [color, setColor] = createSignal<string | null>(null);
  const [protect, setProtect] = createSignal(false);
  const [formStatus, setFormStatus] = createSignal('');
  const [formError, setFormError] = createSignal<string>();
  const [loadingDetails, setLoadingDetails] = createSignal(false);
  const [testing, setTesting] = createSignal(false);
  const [saving, setSaving] = createSignal(false);
  const [actionId, setActionId] = createSignal<string>();
  const [removingId, setRemovingId] = createSignal<string>();
  const [confirmingId, setConfirmingId] = createSignal<string>();
  const [cardMessages, setCardMessages] = createSignal<Record<string, string>>({});
  const [menu, setMenu] = createSignal<{ anchor: MenuAnchor; id: string; database: string }>();
  let editCounter = 0;
  let disposed = false;
  let nameInput: HTMLInputElement | undefined;
  let addButton: HTMLButtonElement | undefined;

  const busy = () =>
    saving() || actionId() !== undefined || removingId() !== undefined || offer.importing() || loadingDetails() || testing();

  const cardMessage = (id: string, text: string) => setCardMessages({ ...cardMessages(), [id]: text });

  const loadList = async () => {
    setListError(undefined);
    setLoading(true);
    try {
      const list = await api.listConnections();
      const states = await api.listConnectionStates();
      if (disposed) return;
      batch(() => {
        setConnected(Object.fromEntries(states.map((state) => [state.id, state.connected])));
        setConnections(list);
      });
    } catch (failure) {
      if (disposed) return;
      batch(() => {
        setListError(failureText(failure));
        setConnections([]);
      });
    } finally {
      if (!disposed) {
        setLoading(false);
        setEverLoaded(true);
      }
    }
  };

  const focusName = () => queueMicrotask(() => nameInput?.focus());
  // When the control that had focus went away with the form or a card, the
  // keyboard continues from "Add" rather than from the top of the page.
  const focusAddIfLost = () =>
    queueMicrotask(() => {
      const active = document.activeElement;
      if (!active || active === document.body) addButton?.focus();
    });

  const offer = createClipboardOffer(api, {
    busy: () => busy(),
    formOpen: () => formOpen(),
    connections: () => connections(),
    openImported: (text, importedName) => {
      batch(() => {
        setEditingId(undefined);
        setLoaded(undefined);
        setColor(null);
        setUri(text);
        setReset(reset() + 1);
        setName(importedName);
        setFormOpen(true);
        setFormError(undefined);
        setFormStatus('Review the connection details, then Add connection to save.');
      });
      focusName();
    },
  });

  const resetForm = () => {
    batch(() => {
      setLoaded(undefined);
      setColor(null);
      setProtect(false);
      setFormOpen(false);
      setEditingId(undefined);
      setName('');
      setUri(defaultConnectionUri);
      setReset(reset() + 1);
      setFormStatus('');
      setFormError(undefined);
    });
  };

  const add = () => {
    offer.withdraw();
    resetForm();
    setFormOpen(true);
    focusName();
  };

  const edit = async (connection: ConnectionSummary) => {
    if (busy()) return;
    const request = ++editCounter;
    setLoadingDetails(true);
    setFormError(undefined);
    try {
      const saved = await api.getConnectionUri(connection.id);
      if (disposed || request !== editCounter) return;
      offer.withdraw();
      batch(() => {
        const loadedColor = normalizeConnectionColor(connection.color) ?? null;
        setLoaded({ name: connection.name, uri: saved.trim(), color: loadedColor });
        setColor(loadedColor);
        setEditingId(connection.id);
        setName(connection.name);
        setUri(saved);
        setReset(reset() + 1);
        setFormOpen(true);
        setFormStatus('');
        setConfirmingId(undefined);
      });
      focusName();
    } catch (failure) {
      if (!disposed && request === editCounter) setFormError(failureText(failure));
    } finally {
      if (!disposed && request === editCounter) setLoadingDetails(false);
    }
  };

  const finishAttempt = async () => {
    if (!disposed) await loadList();
    props.onRefresh?.();
  };

  const save = async (event: SubmitEvent) => {
    event.preventDefault();
    if (busy() || !valid()) return;
    setSaving(true);
    setFormError(undefined);
    try {
      const id = editingId();
      const profile = loaded();
      if (id !== undefined && profile) {
        const trimmed = uri().trim();
        const colorOnly = color() !== profile.color && name().trim() === profile.name && trimmed === profile.uri;
        if (colorOnly) {
          await api.setConnectionColor(id, color());
          cardMessage(id, 'Connection appearance saved.');
        } else {
          const changed = trimmed !== profile.uri;
          if (changed) {
            props.onTargetChanged?.(id);
            props.onChanged?.(id);
          }
          const draft = changed ? { name: name(), uri: trimmed } : { name: name() };
          const appearance = color() !== null || profile.color !== null ? color() : undefined;
          await api.updateConnection(id, draft, appearance);
          cardMessage(id, changed ? 'Profile updated. Connect again to use it.' : 'Profile name and appearance saved.');
        }
      } else {
        await api.createConnection(
          { name: name(), uri: uri().trim() },
          color() !== null ? color() : undefined,
          protect() || undefined,
        );
        void protection?.refresh();
      }
      resetForm();
    } catch (failure) {
      if (!disposed) setFormError(failureText(failure));
    } finally {
      await finishAttempt();
      setSaving(false);
      focusAddIfLost();
    }
  };

  const testDetails = async () => {
    if (busy() || !valid()) return;
    setTesting(true);
    setFormStatus('');
    setFormError(undefined);
    try {
      await api.testConnectionDraft(uri().trim());
      if (!disposed) setFormStatus('Connection successful. These details have not been saved.');
    } catch (failure) {
      if (!disposed) setFormError(failureText(failure));
    } finally {
      setTesting(false);
    }
  };

  const runAction = async (id: string, action: ConnectionAction) => {
    if (busy()) return;
    setActionId(id);
    if (action !== 'test') props.onChanged?.(id);
    cardMessage(id, `${action} in progress...`);
    try {
      await api.runConnectionAction(id, action);
      if ((action === 'connect' || action === 'reconnect') && !disposed) props.onOpened?.(id);
      cardMessage(id, actionDone[action]);
    } catch (failure) {
      cardMessage(id, failureText(failure));
    } finally {
      await finishAttempt();
      setActionId(undefined);
      keepFocus(id, '.primary-action');
    }
  };

  const copy = async (id: string) => {
    if (busy()) return;
    setActionId(id);
    try {
      await api.copyConnectionUri(id);
      cardMessage(id, 'Connection string copied, including credentials.');
    } catch (failure) {
      cardMessage(id, failureText(failure));
    } finally {
      setActionId(undefined);
    }
  };

  const remove = async (id: string) => {
    if (busy()) return;
    setRemovingId(id);
    props.onChanged?.(id);
    setFormError(undefined);
    try {
      await api.removeSavedConnection(id);
      props.onRemoved?.(id);
      if (editingId() === id) resetForm();
    } catch (failure) {
      if (!disposed) setFormError(failureText(failure));
    } finally {
      await finishAttempt();
      setRemovingId(undefined);
      setConfirmingId(undefined);
      focusAddIfLost();
    }
  };

  onMount(() => {
    void loadList();
    if (insideDesktop()) offer.listen();
  });

  onCleanup(() => {
    disposed = true;
    editCounter++;
  });

  const openMenu = (event: MouseEvent | KeyboardEvent, connection: ConnectionSummary) => {
    if (!props.onShell) return;
    const anchor = contextMenuAnchor(event);
    if (!anchor) return;
    setMenu({ anchor, id: connection.id, database: connection.uriInfo.database ?? 'admin' });
  };

  const menuEntries = (target: { id: string; database: string }) => {
    const connection = connections().find((entry) => entry.id === target.id);
    return [
      {
        label: 'Open workspace',
        icon: 'open' as const,
        disabled: busy() || !connected()[target.id],
        run: () => props.onOpened?.(target.id),
      },
      { label: 'Open Shell', icon: 'shell' as const, disabled: busy(), run: () => props.onShell?.(target.id, target.database) },
      { separator: true as const },
      {
        label: 'Edit',
        icon: 'edit' as const,
        disabled: busy() || !connection,
        run: () => connection && void edit(connection),
      },
      { label: 'Copy connection string', icon: 'copy' as const, disabled: busy(), run: () => void copy(target.id) },
    ];
  };

  const byId = createMemo(() => new Map(connections().map((entry) => [entry.id, entry])));
  const cards: Record<string, HTMLLIElement | undefined> = {};

  // A control that disappears after an action (Disconnect, the confirmation)
  // must not drop the keyboard focus onto the page.
  const keepFocus = (id: string, selector: string) =>
    queueMicrotask(() => {
      const active = document.activeElement;
      if (active && active !== document.body) return;
      cards[id]?.querySelector<HTMLElement>(selector)?.focus();
    });

  const card = (id: string) => {
    const connection = () => byId().get(id)!;
    const isConnected = () => connected()[id] === true;
    return (
      <li
        ref={(element) => (cards[id] = element)}
        class="connection-card"
        tabindex={props.onShell ? 0 : undefined}
        aria-haspopup={props.onShell ? 'menu' : undefined}
        aria-label={connection().name}
        onContextMenu={(event) => openMenu(event, connection())}
        onKeyDown={(event) => openMenu(event, connection())}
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
          <button type="button" class="secondary-action" disabled={busy()} onClick={() => void edit(connection())}>
            Edit
          </button>
          <button
            type="button"
            class="secondary-action"
            title="Copy the complete saved URI, including credentials"
            disabled={busy()}
            onClick={() => void copy(id)}
          >
            Copy connection string
          </button>
          <button type="button" class="secondary-action" disabled={busy()} onClick={() => void runAction(id, 'test')}>
            Test
          </button>
          <button
            type="button"
            class="primary-action"
            disabled={busy()}
            onClick={() => void runAction(id, isConnected() ? 'reconnect' : 'connect')}
          >
            {isConnected() ? 'Reconnect' : 'Connect'}
          </button>
          <Show when={isConnected()}>
            <button type="button" class="secondary-action" disabled={busy()} onClick={() => void runAction(id, 'disconnect')}>
              Disconnect
            </button>
          </Show>
        </div>
        <Show when={cardMessages()[id]}>
          <p class="connection-card-message" role="status">
            {cardMessages()[id]}
          </p>
        </Show>
        <Show
          when={confirmingId() === id}
          fallback={
            <button type="button" class="remove-connection" disabled={busy()} onClick={() => setConfirmingId(id)}>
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
              if (removingId() !== undefined) return;
              setConfirmingId(undefined);
              keepFocus(id, '.remove-connection');
            }}
          >
            <p>Remove this saved profile and its credentials?</p>
            <div class="connection-actions">
              <button
                type="button"
                class="secondary-action"
                disabled={removingId() !== undefined}
                ref={(element) => queueMicrotask(() => element.focus())}
                onClick={() => {
                  setConfirmingId(undefined);
                  keepFocus(id, '.remove-connection');
                }}
              >
                Cancel
              </button>
              <button type="button" class="danger-action" disabled={busy()} onClick={() => void remove(id)}>
                {removingId() === id ? 'Removing...' : 'Confirm removal'}
              </button>
            </div>
          </div>
        </Show>
      </li>
    );
  };

  return (
    <section class="connection-manager" aria-labelledby={`${prefix}-heading`}>
      <div class="connection-heading">
        <p class="eyebrow">CONNECTIONS</p>
        <h2 id={`${prefix}-heading`}>Your databases, in one workspace.</h2>
        <p class="connection-count">{`${connections().length} saved`}</p>
      </div>
      <ClipboardOfferDialog offer={offer} busy={busy} />
      <Show when={!formOpen()}>
        <div class="connection-actions">
          <button ref={(element) => (addButton = element)} type="button" class="primary-action" disabled={busy()} onClick={add}>
            Add
          </button>
        </div>
      </Show>
      <Show when={loadingDetails()}>
        <p class="connection-status" role="status">
          Loading saved connection details…
        </p>
      </Show>
      <Show when={formOpen()}>
        <Show when={editingId() !== undefined}>
          <p class="connection-status">
            Editing saved profile. Changing the connection string disconnects the current session; name and colour changes preserve the
            session and drafts.
          </p>
          <Show when={protection}>
            <div>
              <button type="button" class="secondary-action" disabled={busy()} onClick={() => protection?.open({ id: editingId()! })}>
                Write protection settings
              </button>
            </div>
          </Show>
        </Show>
        <form class="connection-form" onSubmit={(event) => void save(event)}>
          <div class="connection-field">
            <label for={`${prefix}-name`}>Name</label>
            <input
              ref={(element) => (nameInput = element)}
              id={`${prefix}-name`}
              type="text"
              aria-label="Connection name"
              placeholder="Local development"
              required
              autocomplete="off"
              disabled={busy()}
              value={name()}
              onInput={(event) => setName(event.currentTarget.value)}
            />
          </div>
          <ConnectionEditor
            uri={uri()}
            reset={reset()}
            initialMode={editingId() !== undefined ? 'fields' : 'uri'}
            disabled={busy()}
            onValidity={setValid}
            onChange={(text) => {
              setUri(text);
              setFormStatus('');
              setFormError(undefined);
            }}
          />
          <ConnectionColorPicker value={color()} disabled={busy()} onChange={setColor} />
          <Show when={editingId() === undefined}>
            <label class="connection-protect">
              <input
                type="checkbox"
                checked={protect()}
                disabled={busy()}
                onChange={(event) => setProtect(event.currentTarget.checked)}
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
                resetForm();
                focusAddIfLost();
              }}
            >
              Cancel
            </button>
            <button type="submit" class="primary-action" disabled={busy() || !valid()}>
              {saving() ? 'Saving...' : editingId() !== undefined ? 'Save changes' : 'Add connection'}
            </button>
            <button type="button" class="secondary-action" disabled={busy() || !valid()} onClick={() => void testDetails()}>
              {testing() ? 'Testing…' : 'Test details'}
            </button>
          </div>
          <Show when={formStatus()}>
            <p class="connection-status" role="status">
              {formStatus()}
            </p>
          </Show>
        </form>
      </Show>
      <p class="empty-state">
        Profiles are saved on this device. Connection URIs are stored in your OS keychain, which must be available and unlocked.
      </p>
      <Show when={formError()}>
        <p class="connection-error" role="alert">
          {formError()}
        </p>
      </Show>
      <Show
        when={listError() === undefined}
        fallback={
          <>
            <p class="connection-error" role="alert">
              {listError()}
            </p>
            <button type="button" class="secondary-action" onClick={() => void loadList()}>
              Retry
            </button>
          </>
        }
      >
        <Show
          // Later reloads keep the cards in place, so that focus and reading position survive an action.
          when={!loading() || everLoaded()}
          fallback={
            <p class="connection-status" role="status">
              Loading connections...
            </p>
          }
        >
          <Show when={connections().length > 0} fallback={<p class="empty-state">No connections yet. Add one to start exploring.</p>}>
            <ul class="connection-list">
              <For each={connections().map((entry) => entry.id)}>{card}</For>
            </ul>
          </Show>
        </Show>
      </Show>
      <Show when={menu()} keyed>
        {(open) => (
          <ContextMenu
            anchor={open.anchor}
            label="Connection actions"
            actions={menuEntries(open)}
            onClose={() => setMenu(undefined)}
          />
        )}
      </Show>
    </section>
  );
}
