// Creating a view, editing a view's source and pipeline, and dropping a view.
// An edit or a drop first loads the stored definition and sends it along as
// the expected one; each click sends exactly one change and shows its
// outcome, never retried. An outcome that may have changed the view must be
// acknowledged and leaves a memory-only notice behind.
//
// Late replies are the hazard: loads carry a load number and pipeline checks
// a change number, and only the latest may touch the dialog; every reply is
// dropped once the dialog has closed, and load, inspect and collection-name
// replies also once the connection's target moved on. A change reply still
// reaches the model after the dialog has gone.
import { Show, createSignal, onCleanup, type JSX } from 'solid-js';
import { changedNothing, type ChangeOutcome } from '../changeOutcome';
import { BsonSourceEditor } from '../editor/BsonSourceEditor';
import { Acknowledgement } from '../kit/Acknowledgement';
import { ActionRow, sendingButton } from '../kit/ActionRow';
import { createDialogAction } from '../kit/dialogAction';
import { ModalDialog } from '../kit/ModalDialog';
import { Question } from '../kit/Question';
import { createSessionBinding } from '../kit/sessionBinding';
import { failureText } from '../protection/rules';
import { formatBsonSource } from '../values/bsonSource';
import type { BsonValue } from '../values/bsonValue';
import { rewriteLegacyUuidCalls } from '../values/legacyUuid';
import { DatabaseField } from '../workspace/DatabaseField';
import type { ViewRequest } from '../workspace/explorerRequests';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { viewOutcomeText } from './viewOutcome';
import './admin.css';

export const PIPELINE_CHECK_DELAY_MS = 150;

export const VIEW_DIALOG_TEXTS = {
  incomplete: 'The server returned an incomplete view definition.',
  loading: 'Loading view definition…',
  dropNote:
    'This removes only the view definition. Source collections and their documents are retained. Dependent views and queries may stop working.',
  viewName: 'View name',
  source: 'Source collection or view',
  pipeline: 'View pipeline',
  collation: 'Collation',
  collationField: 'Collation document (optional)',
  collationFixed: 'Collation cannot be changed on an existing view.',
  defaultCollation: 'Default simple collation',
  standardNote:
    'Standard MongoDB views are read-only and store a definition, not copied documents. The source is in this database. Pipeline and source changes affect dependent views and queries. No preview limit is added to the saved pipeline.',
  byName:
    'Changes act by name. The original definition is checked before editing or dropping, but this is not an atomic snapshot guard against concurrent changes.',
  targetChanged: 'The connection changed. Close and reopen on the intended target.',
  loadFirst: 'Load the view definition before changing it.',
  required: 'A view name and source collection or view are required.',
  itself: 'A view cannot use itself as its source.',
  lost: 'The reply was lost. The view may have changed. Inspect the original target before another request; no retry was sent.',
  previousTarget: 'This outcome belongs to the previous connection target. Inspect that target separately before another request.',
  inspect: 'Inspect current definition',
  acknowledge: 'I acknowledge this outcome and will reconcile before another request.',
  discardTitle: 'Discard view changes?',
  discardQuestion: 'Discard your unsaved view definition changes?',
  keepEditing: 'Keep editing',
  discard: 'Discard changes',
  working: 'Working…',
  retry: 'Retry',
} as const;

const TITLES = { create: 'Create view', update: 'Edit view definition', drop: 'Drop view' } as const;
const ACTIONS = { create: 'Create view', update: 'Save view', drop: 'Drop view' } as const;

export const inspectFailedText = (failure: string) =>
  `Could not load the current view definition: ${failure} Inspect the namespace in Explorer or on the original server.`;

/** A view change whose reply was lost: it may have been applied. */
export const lostViewChange = (): ChangeOutcome => ({ status: 'unknown', message: VIEW_DIALOG_TEXTS.lost });

/** The dialog's own sentences for a lost reply and a moved target stand as they are. */
export const viewChangeText = (outcome: ChangeOutcome) =>
  outcome.message === VIEW_DIALOG_TEXTS.lost || outcome.message === VIEW_DIALOG_TEXTS.previousTarget
    ? outcome.message
    : viewOutcomeText(outcome);

const member = (value: BsonValue, name: string): BsonValue | undefined =>
  value.type === 'object' ? value.fields.find((field) => field.name === name)?.value : undefined;

export interface ViewDefinitionDialogProps {
  request: ViewRequest;
  model: WorkspaceModel;
  /** A connection's saved name (its id when it has none). */
  connectionName: (id: string) => string;
  /** Checks a pipeline's source text: answers its stages or fails with the parser's text. */
  parsePipeline: (source: string) => Promise<unknown>;
  hidden?: boolean;
  onClose: () => void;
}

export function ViewDefinitionDialog(props: ViewDefinitionDialogProps): JSX.Element {
  // One dialog for one request: the frame mounts a fresh one for the next.
  // eslint-disable-next-line solid/reactivity -- mounted afresh for each request (keyed host): what it was opened on is read once
  const { request, model } = props;
  const { id, database, action } = request;
  const read = <T,>(get: () => T): T => (props.model.changes.read('connections', 'work'), get());

  const [name, setName] = createSignal(request.name);
  const [source, setSource] = createSignal(request.source ?? '');
  const [pipeline, setPipelineText] = createSignal(request.pipeline ?? '[]');
  const [collation, setCollation] = createSignal('');
  const signature = () => JSON.stringify([name(), source(), pipeline(), collation()]);
  const [baseline, setBaseline] = createSignal(signature());
  const [loaded, setLoaded] = createSignal<BsonValue>();
  const [collections, setCollections] = createSignal<string[]>([]);
  // Submitting is the dialog's action that waits for an answer; a failed
  // reply is an outcome of its own, so the action never fails.
  const submitting = createDialogAction(failureText);
  const busy = () => submitting.busy() !== undefined;
  const { error, setError } = submitting;
  // Bound to the session the dialog opened on: loads share its sequence and
  // the error line, and nothing read is applied once the target moved on.
  const binding = createSessionBinding(model, id, { errorText: failureText, errors: submitting });
  const { current, loading } = binding;
  const [pipelineError, setPipelineError] = createSignal('');
  const [checkPending, setCheckPending] = createSignal(false);
  const [outcome, setOutcome] = createSignal<ChangeOutcome>();
  const [discarding, setDiscarding] = createSignal(false);
  const [acknowledged, setAcknowledged] = createSignal(false);
  const [inspected, setInspected] = createSignal<BsonValue>();
  const [inspecting, setInspecting] = createSignal(false);
  let changeNumber = 0;
  let checkTimer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => {
    if (checkTimer !== undefined) clearTimeout(checkTimer);
  });

  const dirty = () => action !== 'drop' && signature() !== baseline();
  const needsAcknowledgement = () => outcome()?.status === 'unknown' || outcome()?.status === 'conflict';
  const final = () => outcome() !== undefined && !changedNothing(outcome()!);
  const controlsDisabled = () => busy() || loading() || final() || !current();
  const reason = () => {
    if (!current()) return VIEW_DIALOG_TEXTS.targetChanged;
    if (action !== 'create' && loaded() === undefined) return VIEW_DIALOG_TEXTS.loadFirst;
    if (name().trim() === '' || (action !== 'drop' && source().trim() === '')) return VIEW_DIALOG_TEXTS.required;
    if (action !== 'drop' && name() === source()) return VIEW_DIALOG_TEXTS.itself;
    return read(() => model.viewReason(id));
  };

  // ------------------------------------------------------- pipeline check
  const setPipeline = (text: string) => {
    setPipelineText(text);
    if (action === 'drop') return;
    const change = ++changeNumber;
    setCheckPending(true);
    if (checkTimer !== undefined) clearTimeout(checkTimer);
    checkTimer = setTimeout(() => {
      checkTimer = undefined;
      const settle = (text: string) => {
        if (submitting.closed() || change !== changeNumber) return;
        setPipelineError(text);
        setCheckPending(false);
      };
      props.parsePipeline(rewriteLegacyUuidCalls(text)).then(
        () => settle(''),
        (failure: unknown) => settle(failureText(failure)),
      );
    }, PIPELINE_CHECK_DELAY_MS);
  };

  // Typed text reaches setPipeline once typing pauses; until then the text
  // being typed is not checked, and an older check's answer is not its own.
  const pipelineTyped = () => {
    if (action === 'drop') return;
    ++changeNumber;
    if (checkTimer !== undefined) clearTimeout(checkTimer);
    checkTimer = undefined;
    setCheckPending(true);
  };

  // ------------------------------------------------------------- loading
  const load = () => {
    if (action === 'create') return;
    const definition = () =>
      model.viewApi.get({ id, database, name: request.name }).then((reply) => {
        const viewOn = member(reply, 'viewOn');
        const stages = member(reply, 'pipeline');
        if (viewOn?.type !== 'string' || stages?.type !== 'array') throw new Error(VIEW_DIALOG_TEXTS.incomplete);
        return { reply, viewOn: viewOn.value, stages };
      });
    void binding.read(definition, {
      value: ({ reply, viewOn, stages }) => {
        const stored = member(reply, 'collation');
        setLoaded(reply);
        setSource(viewOn);
        setCollation(stored ? formatBsonSource(stored, 0, true) : '');
        setPipeline(formatBsonSource(stages, 0, true));
        setBaseline(signature());
      },
    });
  };

  // Opening: the definition, the source suggestions and the first check.
  load();
  model.listCollectionsApi(id, database).then(
    (names) => {
      if (!submitting.closed() && binding.isCurrent()) setCollections(names);
    },
    () => {},
  );
  // eslint-disable-next-line solid/reactivity -- hands the starting pipeline to the checker once; edits call it again
  if (action !== 'drop') setPipeline(pipeline());

  // ------------------------------------------------------------ submitting
  const submitDisabled = () =>
    controlsDisabled() ||
    reason() !== '' ||
    (action !== 'drop' && (checkPending() || pipelineError() !== '' || (action === 'update' && !dirty())));

  const submit = async () => {
    if (busy() || loading() || final() || reason() !== '') return;
    if (action !== 'drop' && (checkPending() || pipelineError() !== '')) return;
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
    await submitting.run(true, async () => {
      setError('');
      model.viewBusyId = id;
      model.changed(false, { concerns: ['work'] });
      const sent: ViewRequest = { ...request, name: name() };
      let result: ChangeOutcome;
      try {
        result = await model.viewApi.change({
          id,
          database,
          name: sent.name,
          action,
          source: source(),
          pipeline: pipeline(),
          collation: collation(),
          expected: loaded() ?? null,
        });
      } catch {
        // Every refusal is an outcome: a failed call is the bridge's, and it
        // may have come after the send.
        result = lostViewChange();
      }
      if (binding.isCurrent()) model.viewChanged(sent, result);
      else result = { status: 'unknown', message: VIEW_DIALOG_TEXTS.previousTarget };
      if (submitting.closed()) {
        if (!changedNothing(result))
          model.viewNotices.push(`${props.connectionName(id)} / ${database}.${sent.name}: ${viewChangeText(result)}`);
      } else {
        setOutcome(result);
        if (result.status === 'applied') setBaseline(signature());
      }
      if (model.viewBusyId === id) model.viewBusyId = undefined;
      model.changed(false, { concerns: ['work'] });
    });
  };

  // ------------------------------------------------------------ inspecting
  const inspect = async () => {
    if (inspecting() || !current()) return;
    setInspecting(true);
    setError('');
    try {
      const reply = await model.viewApi.get({ id, database, name: name() });
      if (!submitting.closed() && binding.isCurrent()) setInspected(reply);
    } catch (failure) {
      if (!submitting.closed() && binding.isCurrent()) setError(inspectFailedText(failureText(failure)));
    }
    if (!submitting.closed()) setInspecting(false);
  };

  // --------------------------------------------------------------- closing
  const closeBlocked = () => busy() || inspecting() || (needsAcknowledgement() && !acknowledged());
  const close = () => {
    if (closeBlocked()) return;
    if (!final() && dirty()) {
      setDiscarding(true);
      return;
    }
    if (needsAcknowledgement()) {
      model.viewNotices.push(`${props.connectionName(id)} / ${database}.${name()}: ${viewChangeText(outcome()!)}`);
      model.changed(false, { concerns: ['work'] });
    }
    props.onClose();
  };

  const title = TITLES[action];
  return (
    <>
      <ModalDialog
        title={title}
        class={action === 'drop' ? 'view-dialog' : 'view-dialog view-dialog-wide'}
        spacious={action !== 'drop'}
        hidden={props.hidden || discarding()}
        onClose={close}
      >
        <dl class="namespace-target">
          <dt>Connection</dt>
          <dd>{props.connectionName(id)}</dd>
          <dt>Database</dt>
          <dd>{database}</dd>
          <Show when={action !== 'create'}>
            <dt>View</dt>
            <dd>{request.name}</dd>
          </Show>
        </dl>
        <Show when={loading()}>
          <p role="status">{VIEW_DIALOG_TEXTS.loading}</p>
        </Show>
        <Show when={action === 'drop'}>
          <div class="removal-warning" role="alert">
            <strong>{`Drop ${database}.${request.name}?`}</strong>
            <p>{VIEW_DIALOG_TEXTS.dropNote}</p>
          </div>
        </Show>
        <Show when={action !== 'drop'}>
          <div class="view-form">
            <Show when={action === 'create'}>
              <div class="namespace-field">
                <label for={`view-name-${id}`}>{VIEW_DIALOG_TEXTS.viewName}</label>
                <input
                  id={`view-name-${id}`}
                  type="text"
                  autocomplete="off"
                  spellcheck={false}
                  disabled={controlsDisabled()}
                  value={name()}
                  onInput={(event) => setName(event.currentTarget.value)}
                />
              </div>
            </Show>
            <DatabaseField
              label={VIEW_DIALOG_TEXTS.source}
              choicesLabel="Collections"
              value={source()}
              choices={collections().filter((candidate) => candidate !== name())}
              searchable
              disabled={controlsDisabled()}
              onChange={setSource}
            />
            <Show when={!loading() && (action === 'create' || loaded() !== undefined)}>
              <section class="view-pipeline" aria-label={VIEW_DIALOG_TEXTS.pipeline}>
                <BsonSourceEditor
                  label={VIEW_DIALOG_TEXTS.pipeline}
                  initialSource={pipeline()}
                  autoFocus={false}
                  readOnly={controlsDisabled()}
                  onTyping={pipelineTyped}
                  onChange={setPipeline}
                />
              </section>
            </Show>
            <Show when={pipelineError()}>
              <p class="connection-error" role="alert">
                {pipelineError()}
              </p>
            </Show>
            <details class="view-collation">
              <summary>{VIEW_DIALOG_TEXTS.collation}</summary>
              <Show
                when={action === 'create'}
                fallback={
                  <>
                    <p class="muted">{VIEW_DIALOG_TEXTS.collationFixed}</p>
                    <pre>{collation() || VIEW_DIALOG_TEXTS.defaultCollation}</pre>
                  </>
                }
              >
                <label class="namespace-field">
                  {VIEW_DIALOG_TEXTS.collationField}
                  <textarea
                    rows={4}
                    spellcheck={false}
                    disabled={controlsDisabled()}
                    value={collation()}
                    onInput={(event) => setCollation(event.currentTarget.value)}
                  />
                </label>
              </Show>
            </details>
            <p class="muted">{VIEW_DIALOG_TEXTS.standardNote}</p>
          </div>
        </Show>
        <p class="muted">{VIEW_DIALOG_TEXTS.byName}</p>
        <Show when={reason()}>
          <p class="namespace-status" role="status">
            {reason()}
          </p>
        </Show>
        <Show when={error()}>
          <p class="connection-error" role="alert">
            {error()}{' '}
            <Show when={loaded() === undefined && action !== 'create' && !final()}>
              <button type="button" class="secondary-action" disabled={loading() || !current()} onClick={load}>
                {VIEW_DIALOG_TEXTS.retry}
              </button>
            </Show>
          </p>
        </Show>
        <Show when={needsAcknowledgement()}>
          <p>
            <button type="button" class="secondary-action" disabled={inspecting() || !current()} onClick={() => void inspect()}>
              {VIEW_DIALOG_TEXTS.inspect}
            </button>
          </p>
          <Show when={inspected()}>{(definition) => <pre>{formatBsonSource(definition(), 0, true)}</pre>}</Show>
          <Acknowledgement
            // The request's button is gone: the box that unlocks Close takes the focus.
            ref={(box) => queueMicrotask(() => box.focus())}
            checked={acknowledged()}
            onChange={setAcknowledged}
          >
            {VIEW_DIALOG_TEXTS.acknowledge}
          </Acknowledgement>
        </Show>
        <ActionRow
          answer={(() => {
            const shown = outcome();
            return shown && { text: viewChangeText(shown), refused: shown.status !== 'applied' };
          })()}
        >
          <button type="button" class="secondary-action" disabled={closeBlocked()} onClick={close}>
            {final() ? 'Close' : 'Cancel'}
          </button>
          <Show when={!final()}>
            <button
              type="button"
              class={action === 'drop' ? 'danger-action primary-action' : 'primary-action'}
              {...sendingButton(busy(), submitDisabled())}
              onClick={() => void submit()}
            >
              {busy() ? VIEW_DIALOG_TEXTS.working : ACTIONS[action]}
            </button>
          </Show>
        </ActionRow>
      </ModalDialog>
      <Show when={discarding() && !props.hidden}>
        <Question
          title={VIEW_DIALOG_TEXTS.discardTitle}
          keep={VIEW_DIALOG_TEXTS.keepEditing}
          onKeep={() => setDiscarding(false)}
          go={VIEW_DIALOG_TEXTS.discard}
          onGo={() => props.onClose()}
        >
          {VIEW_DIALOG_TEXTS.discardQuestion}
        </Question>
      </Show>
    </>
  );
}
