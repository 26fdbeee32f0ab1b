// The page's one shared view of write protection: it polls the back end's
// status every second, answers for any target whether writes are blocked and
// why, and offers the commands that change protection. Until a status has
// arrived, and after a failed poll, every target counts as protected.
import { Show, batch, createSignal, onCleanup, type JSX } from 'solid-js';
import { ConnectionColorDot } from '../kit/ConnectionColorDot';
import { useClient } from '../clientContext';
import { protectionCommands, type ProtectionCommands } from './api';
import {
  CHECKING_REASON,
  PROTECTED_REASON,
  STATUS_UNAVAILABLE_REASON,
  failureText,
  findCoveringAllowance,
  formatRemaining,
  isProtectionKnown,
  isTargetProtected,
  type ProtectionScope,
  type ProtectionStatus,
} from './rules';
import { WriteProtectionDialog } from './WriteProtectionDialog';
import { WriteProtectionContext, useWriteProtection, type WriteProtection } from './context';
import './protection.css';

export { useWriteProtection, type WriteProtection };

export const POLL_INTERVAL_MS = 1000;

const present = (part: string | null | undefined): part is string => part !== undefined && part !== null;
const sameStatus = (a: ProtectionStatus | undefined, b: ProtectionStatus | undefined) =>
  a === b || (a !== undefined && b !== undefined && JSON.stringify(a) === JSON.stringify(b));

/**
 * The provider's state without its component: it starts polling at once and
 * stops when the calling owner is disposed.
 */
export function createWriteProtection(commands: ProtectionCommands): WriteProtection {
  // A poll that brings the same status changes nothing: every mark on the
  // screen (a thousand explorer rows) would otherwise look again each second.
  const [status, setStatus] = createSignal<ProtectionStatus | undefined>(undefined, { equals: sameStatus });
  const [error, setError] = createSignal('');
  const [now, setNow] = createSignal(Date.now());
  const [target, setTarget] = createSignal<ProtectionScope>();
  // Every pair the interface has asked about, in the order first asked.
  const asked = new Map<string, { id: string; database: string }>();
  let requests = 0;
  let inFlight = false;
  let scheduled = false;
  let disposed = false;

  const refresh = async () => {
    const request = ++requests;
    try {
      const reply = await commands.status([...asked.values()]);
      if (request !== requests || disposed) return;
      batch(() => {
        setNow(Date.now());
        setStatus(reply);
        setError('');
      });
    } catch (failure) {
      if (request !== requests || disposed) return;
      batch(() => {
        setStatus(undefined);
        setError(failureText(failure));
      });
    }
  };

  const poll = async () => {
    if (inFlight) return;
    inFlight = true;
    try {
      await refresh();
    } finally {
      inFlight = false;
    }
  };

  const register = (scope: ProtectionScope) => {
    if (!present(scope.database)) return;
    const key = JSON.stringify([scope.id, scope.database]);
    if (asked.has(key)) return;
    asked.set(key, { id: scope.id, database: scope.database });
    if (scheduled) return;
    // Everything asked in the same pass goes out in one request.
    scheduled = true;
    queueMicrotask(() => {
      scheduled = false;
      if (!disposed) void refresh();
    });
  };

  void poll();
  const timer = setInterval(() => {
    setNow(Date.now());
    void poll();
  }, POLL_INTERVAL_MS);
  onCleanup(() => {
    clearInterval(timer);
    disposed = true;
    requests++;
  });

  const known = (scope: ProtectionScope) => {
    register(scope);
    const current = status();
    return current !== undefined && isProtectionKnown(current, scope);
  };
  const protectedTarget = (scope: ProtectionScope) => {
    register(scope);
    const current = status();
    return current === undefined || isTargetProtected(current, scope);
  };
  const allowance = (scope: ProtectionScope) => {
    const current = status();
    return current ? findCoveringAllowance(current, scope, now()) : undefined;
  };
  const reason = (scope: ProtectionScope) => {
    if (!status()) return STATUS_UNAVAILABLE_REASON;
    if (!known(scope)) return CHECKING_REASON;
    if (protectedTarget(scope) && !allowance(scope)) return PROTECTED_REASON;
    return '';
  };

  return {
    status,
    error,
    now,
    target,
    open: (scope) => setTarget(scope ? { ...scope } : undefined),
    refresh,
    known,
    protectedTarget,
    allowance,
    reason,
    async set(id, protection, replaceUnreadable) {
      await commands.set(id, protection, replaceUnreadable);
      await refresh();
    },
    async allow(scope, minutes) {
      await commands.allow(scope, minutes);
      await refresh();
    },
    async revoke(id, allowanceId) {
      await commands.revoke(id, allowanceId);
      await refresh();
    },
  };
}

export function WriteProtectionProvider(props: { children?: JSX.Element }): JSX.Element {
  const protection = createWriteProtection(protectionCommands(useClient()));
  return (
    <WriteProtectionContext.Provider value={protection}>
      {props.children}
      <Show when={protection.target()} keyed>
        {(scope) => <WriteProtectionDialog initial={scope} onClose={() => protection.open(undefined)} />}
      </Show>
    </WriteProtectionContext.Provider>
  );
}

function chipLabel(protection: WriteProtection, scope: ProtectionScope): string {
  if (!protection.status()) return 'Protection unavailable';
  if (!protection.known(scope)) return 'Checking protection…';
  const covering = protection.allowance(scope);
  if (covering) return `Writes allowed · ${formatRemaining(covering.expiresAt, protection.now())}`;
  if (protection.protectedTarget(scope)) return protectedLabel(protection, scope);
  return 'Writes enabled';
}

function protectedLabel(protection: WriteProtection, scope: ProtectionScope): string {
  const connectionFlag = protection.status()?.protections[scope.id]?.connection ?? false;
  return !present(scope.database) && !connectionFlag ? 'Some databases protected' : 'Write protected';
}

function ShieldIcon(props: { check?: boolean }): JSX.Element {
  return (
    <svg class="protection-shield" viewBox="0 0 13 15" width="13" height="15" aria-hidden="true">
      <path d="M6.5 1 12 3v4.2c0 3.2-2.3 5.6-5.5 6.8C3.3 12.8 1 10.4 1 7.2V3Z" />
      {props.check ? <path d="m4 7.6 1.8 1.8L9.2 6" /> : null}
    </svg>
  );
}

export interface WriteProtectionChipProps {
  scope: ProtectionScope;
  inline?: boolean;
  compact?: boolean;
  name?: string;
  color?: string;
}

export function WriteProtectionChip(props: WriteProtectionChipProps): JSX.Element {
  const protection = useWriteProtection();
  if (!protection) return null;
  const label = () => chipLabel(protection, props.scope);
  const state = () =>
    protection.allowance(props.scope) ? 'allowed' : protection.protectedTarget(props.scope) ? 'protected' : 'writable';
  const full = () => !props.inline && !props.compact;
  const protectAll = () => {
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
    protection.revoke(props.scope.id).catch(() => protection.open({ ...props.scope }));
  };
  return (
    <span class={props.inline ? 'write-protection protection-inline' : 'write-protection'} data-state={state()}>
      <button
        type="button"
        class="protection-chip"
        aria-haspopup="dialog"
        title={`${label()} — Write protection`}
        aria-label={props.inline ? `${label()} — ${props.name ?? 'Current target'} — Write protection` : undefined}
        onClick={() => protection.open({ ...props.scope })}
      >
        <Show
          when={props.inline}
          fallback={
            <Show when={!props.compact} fallback="◈">
              <ConnectionColorDot color={props.color} />
              {label()}
              {props.name ? ` · ${props.name}` : ''}
            </Show>
          }
        >
          <ShieldIcon />
          <span>{label()}</span>
          <span aria-hidden="true">▾</span>
        </Show>
      </button>
      <Show when={props.inline && props.name}>
        <span class="protection-target" title={props.name}>
          <ConnectionColorDot color={props.color} />
          <span class="protection-target-name">{props.name}</span>
        </span>
      </Show>
      <Show when={full() && protection.allowance(props.scope)}>
        <button
          type="button"
          class="protection-chip protection-end"
          title="End every temporary allowance on this connection"
          onClick={protectAll}
        >
          Protect all now
        </button>
      </Show>
    </span>
  );
}

export function ProtectionMark(props: { scope: ProtectionScope }): JSX.Element {
  const protection = useWriteProtection();
  if (!protection) return null;
  const text = () => {
    if (!protection.status()) return 'Protection unavailable';
    if (!protection.known(props.scope)) return CHECKING_REASON;
    const covering = protection.allowance(props.scope);
    if (covering) return `Writes temporarily allowed · ${formatRemaining(covering.expiresAt, protection.now())} remaining`;
    return protectedLabel(protection, props.scope);
  };
  return (
    <Show when={protection.protectedTarget(props.scope)}>
      <span
        class="protection-mark"
        role="img"
        data-allowed={protection.allowance(props.scope) ? 'true' : undefined}
        title={text()}
        aria-label={text()}
      >
        <ShieldIcon check />
      </span>
    </Show>
  );
}
