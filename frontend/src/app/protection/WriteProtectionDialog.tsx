// "Write protection": the persistent rules of one saved connection, and the
// temporary allowances that open a protected target for a few minutes.
import { For, Show, createEffect, createMemo, createSignal, on, onMount, type JSX } from 'solid-js';
import { createDialogAction } from '../kit/dialogAction';
import { ModalDialog } from '../kit/ModalDialog';
import { SelectControl } from '../kit/SelectControl';
import type { ConnectionSummary } from '../commandTypes';
import { useClient } from '../clientContext';
import { useWriteProtection } from './context';
import {
  failureText,
  formatRemaining,
  isReplaceableRulesError,
  parseRuleText,
  rulesToText,
  scopeCovers,
  scopeLabel,
  type AllowanceStatus,
  type ProtectionScope,
} from './rules';
import { counted } from '../kit/counted';

type ScopeKind = 'connection' | 'database' | 'collection';

const durations = [1, 5, 15, 30];
const minutesText = (minutes: number) => counted(minutes, 'minute');
const present = (part: string | null | undefined): part is string => part !== undefined && part !== null && part !== '';

function specificity(scope: ProtectionScope): number {
  if (present(scope.collection)) return 2;
  if (present(scope.database)) return 1;
  return 0;
}

function sameScope(a: ProtectionScope, b: ProtectionScope): boolean {
  return a.id === b.id && (a.database ?? null) === (b.database ?? null) && (a.collection ?? null) === (b.collection ?? null);
}

function scopeReach(scope: ProtectionScope): string {
  if (present(scope.collection)) return 'Collection';
  if (present(scope.database)) return 'All collections in this database';
  return 'All databases and collections';
}

export interface WriteProtectionDialogProps {
  initial: ProtectionScope;
  onClose: () => void;
}

export function WriteProtectionDialog(props: WriteProtectionDialogProps): JSX.Element {
  const protection = useWriteProtection()!;
  const client = useClient();
  const [connectionId, setConnectionId] = createSignal(props.initial.id);
  const [database, setDatabase] = createSignal(present(props.initial.database) ? props.initial.database : undefined);
  const [collection, setCollection] = createSignal(present(props.initial.collection) ? props.initial.collection : undefined);
  const [protectAll, setProtectAll] = createSignal(false);
  const [ruleText, setRuleText] = createSignal('');
  // eslint-disable-next-line solid/reactivity -- the starting scope only; the user picks another from there
  const [scopeKind, setScopeKind] = createSignal<ScopeKind>(collection() ? 'collection' : database() ? 'database' : 'connection');
  const [duration, setDuration] = createSignal(5);
  const action = createDialogAction(failureText);
  const busy = () => action.busy() !== undefined;
  const { error, setError } = action;
  const [connections, setConnections] = createSignal<ConnectionSummary[]>([]);
  // The rules file could not be used and the user asked to save: the
  // replacement waits for the user's confirmation.
  const [confirmingReplace, setConfirmingReplace] = createSignal(false);
  const replaceable = () => !protection.status() && isReplaceableRulesError(protection.error());
  // The question may open below the dialog's fold: once the save that asked
  // it has ended, its safe answer takes the focus, which brings it into view.
  let keepButton: HTMLButtonElement | undefined;
  createEffect(() => {
    if (confirmingReplace() && !busy()) keepButton?.focus();
  });

  const storedEntry = () => protection.status()?.protections[connectionId()];
  const fill = () => {
    const entry = storedEntry();
    setProtectAll(entry?.connection ?? false);
    setRuleText(rulesToText(entry));
  };
  // The stored entry as text; while no status is present the last one stands,
  // so that a failed poll does not wipe what the user is typing.
  let lastEntryText = 'none';
  const entryText = createMemo(() => {
    if (protection.status()) lastEntryText = JSON.stringify(storedEntry() ?? null);
    return `${connectionId()}\n${lastEntryText}`;
  });
  createEffect(on(entryText, fill));

  onMount(() => {
    client.call('list_connections').then(setConnections, (failure) => setError(failureText(failure)));
  });

  const run = (work: () => Promise<unknown>) =>
    action.run(true, async () => {
      setError('');
      await work();
    });

  const allowanceScope = (): ProtectionScope => ({
    id: connectionId(),
    database: scopeKind() !== 'connection' ? (database() ?? null) : null,
    collection: scopeKind() === 'collection' ? (collection() ?? null) : null,
  });

  const liveAllowances = () =>
    (protection.status()?.allowances ?? []).filter(
      (allowance) => allowance.scope.id === connectionId() && allowance.expiresAt > protection.now(),
    );

  const listedAllowances = () =>
    [...liveAllowances()].sort(
      (a, b) => specificity(a.scope) - specificity(b.scope) || scopeLabel(a.scope).localeCompare(scopeLabel(b.scope)),
    );

  const coveringOthers = () =>
    liveAllowances().filter(
      (allowance) => scopeCovers(allowance.scope, allowanceScope()) && !sameScope(allowance.scope, allowanceScope()),
    );

  const alsoCovered = (allowance: AllowanceStatus) =>
    liveAllowances().some((other) => other.id !== allowance.id && scopeCovers(other.scope, allowance.scope));

  const canAllow = () =>
    !busy() && connectionId() !== '' && protection.known(allowanceScope()) && protection.protectedTarget(allowanceScope());

  const chooseConnection = (id: string) => {
    setConfirmingReplace(false);
    setConnectionId(id);
    setDatabase(undefined);
    setCollection(undefined);
    setScopeKind('connection');
    fill();
  };

  const addCurrentDatabase = () => {
    const name = database();
    if (!name) return;
    const lines = ruleText()
      .split('\n')
      .map((line) => line.replace(/\r$/, ''))
      .filter((line) => line !== '');
    const next = lines.includes(name) ? lines : [...lines, name];
    setRuleText([...new Set(next)].join('\n'));
  };

  const save = () =>
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
    run(async () => {
      const rules = parseRuleText(ruleText());
      if (replaceable()) {
        setConfirmingReplace(true);
        return;
      }
      await protection.set(connectionId(), { connection: protectAll(), ...rules });
    });

  const replace = () =>
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
    run(async () => {
      const rules = parseRuleText(ruleText());
      await protection.set(connectionId(), { connection: protectAll(), ...rules }, true);
      setConfirmingReplace(false);
    });

  const endTime = (at: number) => new Date(at).toLocaleTimeString();

  return (
    <ModalDialog
      title="Write protection"
      class="write-protection-dialog"
      onClose={() => {
        if (!busy()) props.onClose();
      }}
    >
      <p>
        Prevent accidental changes through this saved connection. MongoDB permissions remain authoritative; another profile pointing at
        the same server has its own settings.
      </p>
      <div class="write-protection-field">
        <label for="write-protection-connection">Connection</label>
        <SelectControl
          id="write-protection-connection"
          aria-label="Connection"
          disabled={busy()}
          onChange={(event) => chooseConnection(event.currentTarget.value)}
        >
          <option value="" selected={connectionId() === ''}>
            Choose a connection
          </option>
          <For each={connections()}>
            {(connection) => (
              <option value={connection.id} selected={connection.id === connectionId()}>
                {connection.name}
              </option>
            )}
          </For>
        </SelectControl>
      </div>
      <Show when={database()}>
        <p class="write-protection-target">
          <strong>Database:</strong> {database()}
          <Show when={collection()}>
            {' · '}
            <strong>Collection:</strong> {collection()}
          </Show>
        </p>
      </Show>
      <details class="write-protection-rules" open={!present(props.initial.database)}>
        <summary>Persistent protection</summary>
        <label class="write-protection-check">
          <input
            type="checkbox"
            checked={protectAll()}
            disabled={busy()}
            onChange={(event) => setProtectAll(event.currentTarget.checked)}
          />
          Protect all databases on this connection
        </label>
        <label for="write-protection-databases">Protected databases</label>
        <textarea
          id="write-protection-databases"
          aria-label="Protected databases"
          aria-describedby="write-protection-help"
          rows={5}
          spellcheck={false}
          placeholder={'production\n/^prod_/\n/(?i)^live$/'}
          disabled={busy()}
          value={ruleText()}
          onInput={(event) => setRuleText(event.currentTarget.value)}
        />
        <Show when={database()}>
          <div>
            <button type="button" class="secondary-action" disabled={busy()} onClick={addCurrentDatabase}>
              Add current database to protection
            </button>
          </div>
        </Show>
        <p id="write-protection-help" class="muted">
          One entry per line: a plain name matches exactly; <code>/…/</code> marks a regex, such as <code>/^prod_/</code> or{' '}
          <code>/(?i)^production$/</code>. Patterns also protect matching databases created later. Use <code>^</code> and{' '}
          <code>$</code> to anchor a match. Expressions follow RE2 syntax: Unicode classes and inline flags work; look-around and
          backreferences do not.
        </p>
        <p class="muted">Connection protection takes precedence. Saving settings ends temporary allowances on this connection.</p>
        <div>
          <button
            type="button"
            class="secondary-action"
            disabled={busy() || connectionId() === '' || (!protection.status() && !replaceable())}
            onClick={save}
          >
            Save protection settings
          </button>
        </div>
        <Show when={confirmingReplace() && replaceable()}>
          <div class="write-protection-replace" role="group" aria-label="Replace the write protection file">
            <p>
              <strong>Replace the write protection file?</strong> Velnor keeps the file it cannot read beside it, with ".unreadable"
              added to its name, and saves a new file holding only these settings for this connection. Protection the old file held for
              other connections is not carried over: set it again for each of them.
            </p>
            <div class="dialog-actions">
              <button
                type="button"
                class="secondary-action"
                ref={keepButton}
                disabled={busy()}
                onClick={() => setConfirmingReplace(false)}
              >
                Keep the file
              </button>
              <button type="button" class="primary-action" disabled={busy() || connectionId() === ''} onClick={replace}>
                Replace file and save
              </button>
            </div>
          </div>
        </Show>
      </details>
      <h3>Allow writes temporarily</h3>
      <div class="write-protection-grant">
        <div class="write-protection-field">
          <label for="write-protection-scope">Scope</label>
          <SelectControl
            id="write-protection-scope"
            aria-label="Scope"
            disabled={busy()}
            onChange={(event) => setScopeKind(event.currentTarget.value as ScopeKind)}
          >
            <Show when={collection()}>
              <option value="collection" selected={scopeKind() === 'collection'}>
                {`Collection: ${collection()}`}
              </option>
            </Show>
            <Show when={database()}>
              <option value="database" selected={scopeKind() === 'database'}>
                {`Database: ${database()}`}
              </option>
            </Show>
            <option value="connection" selected={scopeKind() === 'connection'}>
              Entire connection
            </option>
          </SelectControl>
        </div>
        <div class="write-protection-field">
          <label for="write-protection-duration">Duration</label>
          <SelectControl
            id="write-protection-duration"
            aria-label="Duration"
            disabled={busy()}
            onChange={(event) => setDuration(Number(event.currentTarget.value))}
          >
            <For each={durations}>
              {(minutes) => (
                <option value={String(minutes)} selected={minutes === duration()}>
                  {minutesText(minutes)}
                </option>
              )}
            </For>
          </SelectControl>
        </div>
      </div>
      <p class="muted">
        Allowances can overlap. Adding one keeps other scopes active; granting the same scope renews its timer. Operations already sent
        may finish. Shells and external restores remain blocked while protection is configured.
      </p>
      <Show when={coveringOthers().length > 0}>
        <p role="status" class="write-protection-covered">
          {`This target is already covered by: ${coveringOthers()
            .map((allowance) => scopeLabel(allowance.scope))
            .join(', ')}. A narrower allowance will not remove that access.`}
        </p>
      </Show>
      <section class="write-protection-allowances" aria-label="Active temporary allowances">
        <h4>
          Active allowances <span class="muted">({listedAllowances().length})</span>
        </h4>
        <Show when={listedAllowances().length > 0} fallback={<p class="muted">No active allowances on this connection.</p>}>
          <ul>
            <For each={listedAllowances()}>
              {(allowance) => (
                <li class="write-protection-allowance">
                  <div>
                    <strong>{scopeLabel(allowance.scope)}</strong>
                    <div class="muted">{scopeReach(allowance.scope)}</div>
                    <Show when={alsoCovered(allowance)}>
                      <div class="muted">Also covered by another allowance</div>
                    </Show>
                  </div>
                  <div class="write-protection-remaining">
                    <strong>{formatRemaining(allowance.expiresAt, protection.now())}</strong>{' '}
                    <span class="muted">{`remaining · until ${endTime(allowance.expiresAt)}`}</span>
                  </div>
                  <button
                    type="button"
                    class="secondary-action"
                    title="End this allowance; overlapping allowances remain active"
                    aria-label={`Protect now: ${scopeLabel(allowance.scope)}`}
                    disabled={busy()}
                    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
                    onClick={() => run(() => protection.revoke(connectionId(), allowance.id))}
                  >
                    Protect now
                  </button>
                </li>
              )}
            </For>
          </ul>
        </Show>
        <p class="muted">
          Ending one allowance leaves overlapping allowances active. Protect all now ends every allowance on this connection.
        </p>
      </section>
      <Show when={error() || protection.error()}>
        <p class="connection-error" role="alert">
          {error() || protection.error()}
        </p>
      </Show>
      <div class="connection-actions dialog-actions">
        <button type="button" class="secondary-action" disabled={busy()} onClick={() => props.onClose()}>
          Close
        </button>
        <button
          type="button"
          class="secondary-action"
          disabled={busy() || liveAllowances().length === 0}
          // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
          onClick={() => run(() => protection.revoke(connectionId()))}
        >
          Protect all now
        </button>
        <button
          type="button"
          class="primary-action"
          disabled={!canAllow()}
          // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
          onClick={() => run(() => protection.allow(allowanceScope(), duration()))}
        >
          {`Allow writes for ${minutesText(duration())}`}
        </button>
      </div>
    </ModalDialog>
  );
}
