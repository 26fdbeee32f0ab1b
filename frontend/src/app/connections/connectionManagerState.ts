// What the connections screen knows and does: the saved connections and their
// states, the one form that adds or edits a connection, each card's last
// message, and the user's actions on them. One action runs at a time; the
// list is read again from the back end after each.
import { batch, createSignal, onCleanup } from 'solid-js';
import type { ConnectionSummary } from '../commandTypes';
import { normalizeConnectionColor } from '../kit/connectionColors';
import type { WriteProtection } from '../protection/context';
import { failureText } from '../protection/rules';
import type { ConnectionAction, ConnectionCommands } from './api';
import { createClipboardOffer } from './ClipboardOffer';
import { defaultConnectionUri } from './connectionString';

/** What the screen tells its host. */
export interface ConnectionManagerHooks {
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

const actionDone: Record<ConnectionAction, string> = {
  test: 'Connection successful.',
  connect: 'Connection successful.',
  reconnect: 'Connection successful.',
  disconnect: 'Disconnected.',
};

export type ConnectionManagerState = ReturnType<typeof createConnectionManagerState>;

export function createConnectionManagerState(
  api: ConnectionCommands,
  props: ConnectionManagerHooks,
  protection: WriteProtection | undefined,
) {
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
  let editCounter = 0;
  let disposed = false;
  /** The form's name field and the "Add" button, while they are shown. */
  const elements: { nameInput?: HTMLInputElement; addButton?: HTMLButtonElement } = {};
  const cards: Record<string, HTMLLIElement | undefined> = {};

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

  const focusName = () => queueMicrotask(() => elements.nameInput?.focus());
  // When the control that had focus went away with the form or a card, the
  // keyboard continues from "Add" rather than from the top of the page.
  const focusAddIfLost = () =>
    queueMicrotask(() => {
      const active = document.activeElement;
      if (!active || active === document.body) elements.addButton?.focus();
    });
  // A control that disappears after an action (Disconnect, the confirmation)
  // must not drop the keyboard focus onto the page.
  const keepFocus = (id: string, selector: string) =>
    queueMicrotask(() => {
      const active = document.activeElement;
      if (active && active !== document.body) return;
      cards[id]?.querySelector<HTMLElement>(selector)?.focus();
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

  const copyName = async (id: string) => {
    if (busy()) return;
    setActionId(id);
    try {
      await api.copyConnectionName(id);
      cardMessage(id, 'Full connection name copied.');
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

  onCleanup(() => {
    disposed = true;
    editCounter++;
  });

  return {
    offer,
    elements,
    cards,
    busy,
    // The list and the cards.
    connections,
    connected,
    listError,
    loading,
    everLoaded,
    cardMessages,
    confirmingId,
    setConfirmingId,
    removingId,
    loadList,
    runAction,
    copy,
    copyName,
    remove,
    keepFocus,
    // The form.
    formOpen,
    editingId,
    name,
    setName,
    uri,
    setUri,
    reset,
    valid,
    setValid,
    color,
    setColor,
    protect,
    setProtect,
    formStatus,
    setFormStatus,
    formError,
    setFormError,
    loadingDetails,
    testing,
    saving,
    add,
    edit,
    save,
    testDetails,
    resetForm,
    focusAddIfLost,
  };
}
