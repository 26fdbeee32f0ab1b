// The relations of one source collection or view: a table of them, and a
// form that creates or edits one. Relations are local to the connection; the
// dialog reads the connection's names only to suggest targets, and refuses to
// save once the connection it was opened on has changed.
import { For, Show, createEffect, createMemo, createSignal, createUniqueId, onCleanup, type JSX } from 'solid-js';
import type { CommandClient } from '../bridge';
import { ModalDialog } from '../kit/ModalDialog';
import { Question } from '../kit/Question';
import { failureText } from '../protection/rules';
import { randomUuid } from '../values/typedValues';
import type { RelationDefinition } from '../values/relationDefinitions';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import type { RelationsRequest } from '../workspace/relationStore';
import { displayTemplateError, parseSourcePath, parseTargetField, targetNamesError, writeSourcePath } from '../workspace/relations';
import './relations.css';

export const RELATIONS_TITLE = 'Relations';
export const RELATIONS_INTRO =
  'Relations are local navigation mappings on this connection, shared across its workspaces. They do not add MongoDB constraints or change documents. Definitions follow Remember; sampled IDs and previews are not stored in them.';
export const CREATE_RELATION_LABEL = 'Create relation';
export const NO_RELATIONS_TEXT = 'No relations defined for this collection or view.';
export const SAVE_RELATION_LABEL = 'Save relation';
export const CONNECTION_CHANGED_TEXT = 'The connection changed or disconnected. Reopen relations on the intended target.';
export const RELATION_NAME_TEXT = 'Enter a relation name (up to 100 characters).';
export const SOURCE_PATH_HINT =
  'Examples: customerId, items[].productId, or ["literal.key"]. [] matches array elements. Select an entire ID array or an individual element to preview references.';
export const TARGET_FIELD_HINT =
  'Defaults to _id. Use a different field for one-to-many or reverse relations, such as customers._id → orders.customerId. Ordinary dotted target paths are supported; names can be entered even when metadata cannot be listed.';
export const TEMPLATE_PLACEHOLDER = '{FirstName} {LastName} ({Code})';
export const TEMPLATE_HELP =
  'Combine case-sensitive fields and text, e.g. {Name} ({Code}) or {profile.displayName} — {email}. Dots traverse nested objects; {$fieldCount} shows the target document’s field count. Missing fields and empty parentheses are omitted. Each matched document is formatted separately (80 characters per field, 160 per summary, up to 20 matches). Results appear in coloured square brackets after the original value. Blank disables automatic display lookups. No JavaScript is evaluated.';
export const DISCARD_TITLE = 'Discard relation changes?';
export const DISCARD_TEXT = 'Discard the unsaved relation definition?';
export const KEEP_EDITING_LABEL = 'Keep editing';
export const DISCARD_LABEL = 'Discard changes';
export const removeRelationLabel = (name: string) => `Remove relation ${name}`;

/** The form's fields, as typed. */
export interface RelationDraft {
  id: string;
  name: string;
  path: string;
  database: string;
  collection: string;
  field: string;
  template: string;
}

export interface RelationsDialogProps {
  model: WorkspaceModel;
  request: RelationsRequest;
  connectionName: string;
  /** Read to follow the model's changes. */
  client: CommandClient;
  onClose: () => void;
}

const draftOf = (relation: RelationDefinition): RelationDraft => ({
  id: relation.id,
  name: relation.name,
  path: writeSourcePath(relation.sourcePath),
  database: relation.targetDatabase,
  collection: relation.targetCollection,
  field: relation.targetField.join('.'),
  template: relation.displayTemplate ?? '',
});

const sameDraft = (a: RelationDraft, b: RelationDraft) => JSON.stringify(a) === JSON.stringify(b);

/** The first thing that stands in the way of saving, for the form's status line. */
function draftProblem(draft: RelationDraft): string | undefined {
  const name = draft.name.trim();
  if (name === '' || [...name].length > 100) return RELATION_NAME_TEXT;
  try {
    parseSourcePath(draft.path);
    parseTargetField(draft.field);
  } catch (error) {
    return `Error: ${error instanceof Error ? error.message : String(error)}`;
  }
  return displayTemplateError(draft.template) ?? targetNamesError(draft.database, draft.collection);
}

export function RelationsDialog(props: RelationsDialogProps): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- mounted afresh for each request (keyed host): what it was opened on is read once
  const { model, request } = props;
  const ids = createUniqueId();
  const openedOn = model.session(request.id);
  const opened = { generation: openedOn.generation, connected: openedOn.connected };
  const sessionChanged = () => {
    props.model.changes.read('layout', 'connections', 'work');
    const runtime = model.session(request.id);
    return !opened.connected || !runtime.connected || runtime.generation !== opened.generation;
  };

  const list = () => (
    props.model.changes.read('layout', 'connections', 'work'),
    model.relationStore.relations(request.id, request.database, request.collection)
  );
  const [draft, setDraft] = createSignal<RelationDraft>();
  const [start, setStart] = createSignal<RelationDraft>();
  const [notice, setNotice] = createSignal('');
  const [confirming, setConfirming] = createSignal<() => void>();

  const newDraft = (): RelationDraft => ({
    id: randomUuid(),
    name: '',
    path: request.path ? writeSourcePath(request.path) : '',
    database: request.target?.database ?? request.database,
    collection: request.target?.collection ?? '',
    field: request.target?.field.join('.') ?? '_id',
    template: '',
  });
  const begin = (value: RelationDraft) => {
    setNotice('');
    setDraft({ ...value });
    setStart({ ...value });
  };
  if (request.path) begin(newDraft());

  const dirty = () => {
    const current = draft();
    const initial = start();
    return current !== undefined && initial !== undefined && !sameDraft(current, initial);
  };
  createEffect(() => {
    const value = dirty();
    if (model.relationStore.draft === value) return;
    model.relationStore.draft = value;
    model.changed(false, { concerns: ['work'] });
  });
  onCleanup(() => {
    if (!model.relationStore.draft) return;
    model.relationStore.draft = false;
    model.changed(false, { concerns: ['work'] });
  });

  // Suggestions only: their failures leave the lists empty.
  const [databases, setDatabases] = createSignal<string[]>([]);
  const [collections, setCollections] = createSignal<string[]>([]);
  let open = true;
  onCleanup(() => (open = false));
  const current = () => open && !sessionChanged();
  // eslint-disable-next-line solid/reactivity -- the databases are listed once, for the connection the dialog was opened on
  props.client.call('list_databases', { id: request.id }).then(
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
    (names) => current() && setDatabases(names),
    () => undefined,
  );
  const targetDatabase = createMemo(() => draft()?.database);
  let collectionsAsked = 0;
  createEffect(() => {
    const database = targetDatabase();
    const mine = ++collectionsAsked;
    setCollections([]);
    if (!database) return;
    props.client.call('list_collections', { id: request.id, database }).then(
      // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
      (names) => mine === collectionsAsked && current() && setCollections(names),
      () => undefined,
    );
  });

  const problem = () => {
    if (sessionChanged()) return CONNECTION_CHANGED_TEXT;
    const value = draft();
    return value ? draftProblem(value) : undefined;
  };

  const update = (change: Partial<RelationDraft>) => setDraft((value) => (value ? { ...value, ...change } : value));

  const save = () => {
    const value = draft();
    if (!value || problem()) return;
    const relation: RelationDefinition = {
      id: value.id,
      name: value.name.trim(),
      sourceDatabase: request.database,
      sourceCollection: request.collection,
      sourcePath: parseSourcePath(value.path),
      targetDatabase: value.database,
      targetCollection: value.collection,
      targetField: parseTargetField(value.field),
    };
    if (value.template.trim() !== '') relation.displayTemplate = value.template;
    try {
      model.relationStore.saveRelation(request.id, relation);
    } catch (error) {
      setNotice(failureText(error));
      return;
    }
    setDraft(undefined);
    setStart(undefined);
    setNotice(model.storageError ?? '');
  };

  /** Runs `then` at once, or after the user agreed to drop an edited draft. */
  const leaveDraft = (then: () => void) => {
    if (dirty()) setConfirming(() => then);
    else then();
  };
  const closeForm = () =>
    leaveDraft(() => {
      setDraft(undefined);
      setStart(undefined);
    });
  // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
  const closeDialog = () => leaveDraft(() => props.onClose());

  const field = (
    key: keyof RelationDraft,
    label: string,
    options: { hint?: string; list?: string; placeholder?: string; area?: boolean } = {},
  ) => {
    const id = `${ids}-${key}`;
    const common = {
      id,
      get value() {
        return draft()?.[key] ?? '';
      },
      get disabled() {
        return sessionChanged();
      },
      spellcheck: false,
      autocomplete: 'off',
      'aria-describedby': options.hint ? `${id}-hint` : undefined,
      placeholder: options.placeholder,
    };
    return (
      <div class="relation-field">
        <label for={id}>{label}</label>
        <Show
          when={options.area}
          fallback={
            <input {...common} type="text" list={options.list} onInput={(event) => update({ [key]: event.currentTarget.value })} />
          }
        >
          <textarea {...common} rows={2} onInput={(event) => update({ [key]: event.currentTarget.value })} />
        </Show>
        <Show when={options.hint}>
          <p class="muted" id={`${id}-hint`}>
            {options.hint}
          </p>
        </Show>
      </div>
    );
  };

  return (
    <>
      <ModalDialog title={RELATIONS_TITLE} class="relations-dialog" onClose={closeDialog} hidden={!!confirming()}>
        <dl class="relation-facts">
          <dt>Connection</dt>
          <dd>{props.connectionName}</dd>
          <dt>Source</dt>
          <dd>{`${request.database}.${request.collection}`}</dd>
        </dl>
        <p class="muted relation-intro">{RELATIONS_INTRO}</p>
        <Show
          when={draft()}
          fallback={
            <>
              <Show when={notice()}>
                <p class="connection-error" role="alert">
                  {notice()}
                </p>
              </Show>
              <div class="relation-toolbar">
                <button type="button" class="secondary-action" disabled={sessionChanged()} onClick={() => begin(newDraft())}>
                  {CREATE_RELATION_LABEL}
                </button>
              </div>
              <Show when={list().length > 0} fallback={<p class="muted relation-empty">{NO_RELATIONS_TEXT}</p>}>
                <table class="relation-table">
                  <caption>Relations</caption>
                  <thead>
                    <tr>
                      <th scope="col">Name</th>
                      <th scope="col">Source field</th>
                      <th scope="col">Destination</th>
                      <th scope="col">Actions</th>
                    </tr>
                  </thead>
                  <tbody>
                    <For each={list()}>
                      {(relation) => (
                        <tr>
                          <td>{relation.name}</td>
                          <td>
                            <code>{writeSourcePath(relation.sourcePath)}</code>
                          </td>
                          <td>
                            <code>{`${relation.targetDatabase}.${relation.targetCollection} / ${relation.targetField.join('.')}`}</code>
                          </td>
                          <td class="relation-actions">
                            <button
                              type="button"
                              class="secondary-action"
                              disabled={sessionChanged()}
                              onClick={() => begin(draftOf(relation))}
                            >
                              Edit
                            </button>
                            <button
                              type="button"
                              class="secondary-action"
                              aria-label={removeRelationLabel(relation.name)}
                              disabled={sessionChanged()}
                              onClick={() => model.relationStore.removeRelation(request.id, relation.id)}
                            >
                              Remove
                            </button>
                          </td>
                        </tr>
                      )}
                    </For>
                  </tbody>
                </table>
              </Show>
              <div class="connection-actions dialog-actions">
                <button type="button" class="secondary-action" onClick={closeDialog}>
                  Close
                </button>
              </div>
            </>
          }
        >
          <form
            id={`${ids}-form`}
            class="relation-form"
            onSubmit={(event) => {
              event.preventDefault();
              save();
            }}
          >
            {field('name', 'Relation name')}
            {field('path', 'Source field path', { hint: SOURCE_PATH_HINT })}
            <div class="relation-target">
              {field('database', 'Target database', { list: `${ids}-databases` })}
              {field('collection', 'Target collection or view', { list: `${ids}-collections` })}
            </div>
            {field('field', 'Target field', { hint: TARGET_FIELD_HINT })}
            {field('template', 'Display template (optional)', {
              hint: TEMPLATE_HELP,
              placeholder: TEMPLATE_PLACEHOLDER,
              area: true,
            })}
            <datalist id={`${ids}-databases`}>
              <For each={databases()}>{(name) => <option value={name} />}</For>
            </datalist>
            <datalist id={`${ids}-collections`}>
              <For each={collections()}>{(name) => <option value={name} />}</For>
            </datalist>
          </form>
          <div class="connection-actions dialog-actions">
            <p class="relation-status" role="status" classList={{ 'relation-problem': !!problem() }}>
              {problem() ?? ''}
            </p>
            <button type="button" class="secondary-action" onClick={closeForm}>
              Cancel
            </button>
            <button type="submit" form={`${ids}-form`} class="primary-action" disabled={!!problem()}>
              {SAVE_RELATION_LABEL}
            </button>
          </div>
        </Show>
      </ModalDialog>
      <Show when={confirming()}>
        {(then) => (
          <Question
            title={DISCARD_TITLE}
            class="relation-discard-dialog"
            keep={KEEP_EDITING_LABEL}
            onKeep={() => setConfirming(undefined)}
            go={DISCARD_LABEL}
            onGo={() => {
              const next = then();
              setConfirming(undefined);
              setDraft(undefined);
              setStart(undefined);
              next();
            }}
          >
            {DISCARD_TEXT}
          </Question>
        )}
      </Show>
    </>
  );
}
