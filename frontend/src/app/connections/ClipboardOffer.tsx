// The offer to add a connection string found on the clipboard: looked for when
// the connections screen opens and whenever the window gets the focus back,
// made only for a string no saved connection already has, and not made again
// for a string the user turned down or took.
import { Show, batch, createSignal, onCleanup, type JSX } from 'solid-js';
import type { ConnectionSummary } from '../commandTypes';
import { ModalDialog } from '../kit/ModalDialog';
import { failureText } from '../protection/rules';
import type { connectionCommands } from './api';
import { parseConnectionFields } from './connectionString';

export const IMPORTED_CONNECTION_NAME = 'Imported connection';

/** What the offer needs of the connections screen. */
export interface ClipboardOfferHost {
  busy: () => boolean;
  formOpen: () => boolean;
  connections: () => ConnectionSummary[];
  /** Opens the form on the offered string, named after its first host. */
  openImported: (text: string, name: string) => void;
}

export type ClipboardOffer = ReturnType<typeof createClipboardOffer>;

export function createClipboardOffer(api: ReturnType<typeof connectionCommands>, host: ClipboardOfferHost) {
  const [candidate, setCandidate] = createSignal<string>();
  const [error, setError] = createSignal('');
  const [importing, setImporting] = createSignal(false);
  let lastOffered = '';
  let counter = 0;
  let disposed = false;

  /** Takes the offer away; an answer still on its way is dropped. */
  const withdraw = () => {
    counter++;
    setCandidate(undefined);
  };

  const check = async () => {
    if (host.busy() || host.formOpen() || candidate() !== undefined) return;
    const request = ++counter;
    try {
      const text = await api.readConnectionClipboard();
      if (disposed || request !== counter) return;
      if (!text || text === lastOffered) return;
      const match = await api.matchConnectionUri(text);
      if (disposed || request !== counter || match !== null || host.formOpen()) return;
      setError('');
      setCandidate(text);
    } catch {
      // The offer simply does not appear.
    }
  };

  const dismiss = () => {
    if (importing()) return;
    lastOffered = candidate() ?? lastOffered;
    withdraw();
    setError('');
  };

  const accept = async () => {
    if (host.busy()) return;
    const text = (candidate() ?? '').trim();
    setImporting(true);
    setError('');
    try {
      const match = await api.matchConnectionUri(text);
      if (disposed) return;
      if (match !== null) {
        const saved = host.connections().find((connection) => connection.id === match);
        setError(`This connection is already saved${saved ? ` as ${saved.name}` : ''}. Use Edit on the saved connection.`);
        return;
      }
      let importedName = IMPORTED_CONNECTION_NAME;
      try {
        importedName = parseConnectionFields(text).hosts[0].hostname;
      } catch {
        // A string the form cannot read opens in connection-string mode.
      }
      batch(() => {
        lastOffered = text;
        withdraw();
        host.openImported(text, importedName);
      });
    } catch (failure) {
      if (!disposed) setError(failureText(failure));
    } finally {
      setImporting(false);
    }
  };

  const onWindowFocus = () => {
    if (!document.hidden) void check();
  };
  /** Looks now and whenever the window gets the focus back. */
  const listen = () => {
    void check();
    window.addEventListener('focus', onWindowFocus);
  };
  onCleanup(() => {
    disposed = true;
    counter++;
    window.removeEventListener('focus', onWindowFocus);
  });

  return { candidate, error, importing, withdraw, dismiss, accept, listen };
}

export function ClipboardOfferDialog(props: { offer: ClipboardOffer; busy: () => boolean }): JSX.Element {
  return (
    <Show when={props.offer.candidate() !== undefined}>
      <ModalDialog title="Connection found on clipboard" class="question-dialog" onClose={props.offer.dismiss}>
        <p>A new MongoDB connection string was found in the clipboard. Add it as a new connection?</p>
        <Show when={props.offer.error()}>
          <p class="connection-error" role="alert">
            {props.offer.error()}
          </p>
        </Show>
        <div class="connection-actions dialog-actions">
          <button type="button" class="secondary-action" disabled={props.offer.importing()} onClick={() => props.offer.dismiss()}>
            Cancel
          </button>
          <button type="button" class="primary-action" disabled={props.busy()} onClick={() => void props.offer.accept()}>
            Add clipboard connection
          </button>
        </div>
      </ModalDialog>
    </Show>
  );
}
