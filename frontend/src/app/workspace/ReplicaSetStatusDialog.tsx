// One snapshot of a replica set as the member the connection reaches sees it.
// The dialog belongs to the connection session it was opened on: once that
// session is gone (disconnect, reconnect, removal) it shows only that the
// target changed, and a reply that comes later is dropped.
import { For, Show, createSignal, onMount, type JSX } from 'solid-js';
import type { ReplicaSetStatus } from '../commandTypes';
import { ModalDialog } from '../kit/ModalDialog';
import { createSessionBinding } from '../kit/sessionBinding';
import { failureText } from '../protection/rules';
import type { WorkspaceModel } from './WorkspaceModel';
import {
  ATTENTION_TEXT,
  HIDDEN_UNKNOWN_NOTE,
  NO_PRIMARY_TEXT,
  NOT_REPORTED,
  REPLICA_SET_TITLE,
  SNAPSHOT_NOTE,
  TARGET_CHANGED_TEXT,
  UNAVAILABLE,
  formatCountWithUnit,
  formatWholeNumber,
  replicaMemberHealthLabel,
  replicaMemberNeedsAttention,
  replicaMemberStateLabel,
} from './replicaSet';
import './workspace.css';

export interface ReplicaSetStatusDialogProps {
  target: { id: string };
  model: WorkspaceModel;
  name: (id: string) => string;
  onClose: () => void;
}

export function ReplicaSetStatusDialog(props: ReplicaSetStatusDialogProps): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- mounted afresh for each request (keyed host): what it was opened on is read once
  const id = props.target.id;
  // Taken once: the dialog stays bound to this very session and generation.
  // eslint-disable-next-line solid/reactivity -- the binding is taken once: the dialog stays bound to this very session
  const binding = createSessionBinding(props.model, id, { errorText: failureText });
  const { loading, error } = binding;
  const live = binding.current;
  const [snapshot, setSnapshot] = createSignal<ReplicaSetStatus>();
  const [updated, setUpdated] = createSignal('');

  const load = async () => {
    if (loading()) return;
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
    await binding.read(() => props.model.connectionStore.replicaSetApi(id), {
      start: () => {
        setSnapshot(undefined);
        setUpdated('');
      },
      value: (status) => {
        setSnapshot(status);
        setUpdated(new Date().toLocaleString());
      },
    });
  };
  onMount(() => void load());

  return (
    <ModalDialog title={REPLICA_SET_TITLE} spacious class="replica-set-dialog" onClose={() => props.onClose()}>
      <p>
        Connection: <strong>{props.name(id)}</strong>
      </p>
      <div class="connection-actions">
        <button type="button" class="secondary-action" disabled={loading() || !live()} onClick={() => void load()}>
          {loading() && live() ? 'Refreshing…' : 'Refresh'}
        </button>
        <Show when={live() && updated() !== ''}>
          <span class="muted">Updated {updated()}</span>
        </Show>
      </div>
      <Show
        when={live()}
        fallback={
          <p class="connection-error" role="alert">
            {TARGET_CHANGED_TEXT}
          </p>
        }
      >
        <Show when={loading()}>
          <p role="status">Loading replica set status…</p>
        </Show>
        <Show when={error() !== ''}>
          <p class="connection-error" role="alert">
            {error()}
          </p>
        </Show>
        <Show when={snapshot()}>{(status) => <Snapshot status={status()} />}</Show>
      </Show>
      <div class="connection-actions dialog-actions">
        <button type="button" class="secondary-action" onClick={() => props.onClose()}>
          Close
        </button>
      </div>
    </ModalDialog>
  );
}

function Snapshot(props: { status: ReplicaSetStatus }): JSX.Element {
  const members = () => props.status.members;
  const observer = () => members().find((member) => member.selfMember)?.name ?? NOT_REPORTED;
  const reachable = () => members().filter((member) => member.health === true).length;
  const attention = () => members().some(replicaMemberNeedsAttention);
  const primary = () => members().some((member) => member.state === 1 && member.health === true);
  const lag = (seconds: number | null) => (seconds === null ? UNAVAILABLE : `${formatWholeNumber(seconds)} s`);
  return (
    <>
      <dl class="namespace-target replica-set-summary">
        <dt>Replica set</dt>
        <dd>{props.status.setName}</dd>
        <dt>Observed by</dt>
        <dd>{observer()}</dd>
        <dt>Server time (UTC)</dt>
        <dd>{props.status.serverTime ?? NOT_REPORTED}</dd>
        <dt>Election term</dt>
        <dd>{props.status.term ?? NOT_REPORTED}</dd>
      </dl>
      <p class="replica-set-health">
        {`${reachable()} of ${members().length} members reachable. `}
        {attention() ? ATTENTION_TEXT : ''}
      </p>
      <Show when={!primary()}>
        <p class="connection-error" role="alert">
          {NO_PRIMARY_TEXT}
        </p>
      </Show>
      <div class="index-table-scroll">
        <table class="index-table replica-set-table" aria-label="Replica set members">
          <thead>
            <tr>
              <th scope="col">Member</th>
              <th scope="col">State</th>
              <th scope="col">Health</th>
              <th scope="col">Lag</th>
              <th scope="col">Heartbeat ping</th>
              <th scope="col">Last applied (UTC)</th>
            </tr>
          </thead>
          <tbody>
            <For each={members()}>
              {(member) => (
                <tr classList={{ 'replica-member-attention': replicaMemberNeedsAttention(member) }}>
                  <th scope="row">
                    {member.name}
                    <Show when={member.selfMember}>
                      {' '}
                      <span class="index-badge">Observer</span>
                    </Show>
                  </th>
                  <td>{replicaMemberStateLabel(member)}</td>
                  <td>{replicaMemberHealthLabel(member)}</td>
                  <td>{lag(member.lagSeconds)}</td>
                  <td>{formatCountWithUnit(member.pingMs, 'ms')}</td>
                  <td>{member.optimeDate ?? UNAVAILABLE}</td>
                </tr>
              )}
            </For>
          </tbody>
        </table>
      </div>
      <p class="muted">{SNAPSHOT_NOTE}</p>
      <h3>Member details</h3>
      <Show when={members().some((member) => member.hidden === null)}>
        <p class="muted">{HIDDEN_UNKNOWN_NOTE}</p>
      </Show>
      <For each={members()}>
        {(member) => (
          <details class="replica-member-detail">
            <summary>{`${member.name} · ${replicaMemberStateLabel(member)} · ${replicaMemberHealthLabel(member)}`}</summary>
            <dl class="replica-member-facts">
              <Fact term="Hidden" value={member.hidden === null ? 'Unknown' : member.hidden ? 'Yes' : 'No'} />
              <Fact
                term={member.selfMember ? 'Uptime' : 'Continuous communication with observer'}
                value={formatCountWithUnit(member.uptimeSeconds, 's')}
              />
              <Fact term="Sync source" value={member.syncSource ?? UNAVAILABLE} />
              <Fact term="Last heartbeat response (UTC)" value={member.lastHeartbeat ?? UNAVAILABLE} />
              <Fact term="Last heartbeat received (UTC)" value={member.lastHeartbeatReceived ?? UNAVAILABLE} />
              <Fact term="Election date (UTC)" value={member.electionDate ?? UNAVAILABLE} />
            </dl>
            <Show when={typeof member.heartbeatMessage === 'string' && member.heartbeatMessage !== ''}>
              <p>Heartbeat message: {member.heartbeatMessage}</p>
            </Show>
          </details>
        )}
      </For>
    </>
  );
}

function Fact(props: { term: string; value: string }): JSX.Element {
  return (
    <div>
      <dt>{props.term}</dt>
      <dd>{props.value}</dd>
    </div>
  );
}

/**
 * Registers the dialog with the frame's request dialogs: "Replica set status"
 * opens it on a connected connection, bound to that connection's current
 * session. Answers the unregistration.
 */
export function registerReplicaSetStatus(model: WorkspaceModel, name: (id: string) => string): () => void {
  let open: { id: string } | undefined;
  return model.dialogs.register({
    name: 'replicaSet',
    place: 'requests',
    open: (request) => {
      if (!model.session(request.id).connected) return;
      open = { id: request.id };
      model.changed(false, { concerns: ['work'] });
    },
    current: () => open,
    clear: () => (open = undefined),
    render: (target, close) => <ReplicaSetStatusDialog target={target} model={model} name={name} onClose={close} />,
  });
}
