// The screens of a named workspace: the dialog that defines it and its
// explorer, one section per member sharing one search, over one editor area.
import { For, Show, createRenderEffect, createSignal, onCleanup, onMount, untrack, type JSX } from 'solid-js';
import type { ConnectionSummary } from '../commandTypes';
import { ContextMenu, contextMenuAnchor, type MenuAnchor, type MenuEntry } from '../kit/ContextMenu';
import { ModalDialog } from '../kit/ModalDialog';
import { Question } from '../kit/Question';
import { shownEntries } from '../dialogs/DialogRegistry';
import { useWriteProtection } from '../protection/WriteProtection';
import { explorerRequests } from './explorerRequests';
import { randomUuid } from '../values/typedValues';
import type { WorkspaceModel } from './WorkspaceModel';
import { WorkspaceView, type WorkspaceViewProps } from './WorkspaceView';
import { Dynamic } from 'solid-js/web';
import type { Membership } from './explorerViews';
import {
  DIVIDER_MIN,
  MAX_NAME_LENGTH,
  clampDivider,
  dividerKey,
  dividerMax,
  dividerValueText,
  failureText,
  loadNamespaces,
  withCollection,
  withDatabase,
  type ListedDatabase,
  type NamespaceSource,
  MAX_PATTERN_LENGTH,
  namespaceFilter,
  newMember,
  patternError,
  type NamedMember,
  type NamedWorkspace,
  type NamespaceMode,
} from './namedWorkspaces';
import { namedWorkspaceKey } from './storedWorkspace';

export const REPLICA_SET_ENTRY = 'Replica set status…';
export const UNAVAILABLE_CONNECTION_TEXT = 'Unavailable connection';
export const NO_MEMBERS_TEXT = 'No available connections. Edit this workspace to add saved connections.';
export const NO_MATCH_TEXT = 'No matching databases or collections in this workspace.';
export const EMPTY_DIALOG_TEXT = 'Add saved connections to populate this workspace. You can also save an empty workspace.';
export const REGEX_HELP =
  'Each pattern is a case-sensitive regular expression in ECMAScript syntax, written without / delimiters. ' +
  'An empty pattern matches everything. Both patterns must match; the collection pattern is matched against the collection name only.';
export const SELECTION_HELP =
  'Checking a database includes all its current and future collections. Choose individual collections to keep a fixed selection. No selections shows nothing.';
/** WebKit ends a drop-down list's type-ahead run after one second without a key. */
const TYPE_AHEAD_PAUSE_MS = 1000;
const MODES: [NamespaceMode, string][] = [
  ['all', 'All databases and collections'],
  ['selection', 'Choose with checkboxes'],
  ['regex', 'Match regular expressions'],
];

export const deleteQuestion = (name: string) =>
  `Delete “${name}”? This workspace's query tabs will close. Saved connections, their direct query tabs, and unsaved document changes are retained.`;

export function membershipOf(member: NamedMember): Membership {
  const filter = namespaceFilter(member);
  return { mode: member.mode, showsDatabase: filter.database, showsCollection: filter.collection };
}

export interface NamedWorkspaceDialogProps {
  workspace?: NamedWorkspace;
  profiles: readonly ConnectionSummary[];
  onClose: () => void;
  onSave: (workspace: NamedWorkspace) => void;
  onDelete?: () => void;
  /** Where selection mode lists a member's namespaces. */
  source: NamespaceSource;
}

export function NamedWorkspaceDialog(props: NamedWorkspaceDialogProps): JSX.Element {
  /* eslint-disable solid/reactivity -- mounted afresh for each request (keyed host): what it was opened on is read once */
  const initial: NamedWorkspace = props.workspace
    ? (JSON.parse(JSON.stringify(props.workspace)) as NamedWorkspace)
    : { id: randomUuid(), name: '', connections: [], activeConnection: null };
  /* eslint-enable solid/reactivity */
  const [draft, setDraft] = createSignal(initial);
  const [confirming, setConfirming] = createSignal(false);
  const update = (change: (workspace: NamedWorkspace) => void) => {
    const next = JSON.parse(JSON.stringify(draft())) as NamedWorkspace;
    change(next);
    setDraft(next);
  };
  const updateMember = (id: string, change: (member: NamedMember) => void) =>
    update((workspace) => {
      const member = workspace.connections.find((candidate) => candidate.id === id);
      if (member) change(member);
    });
  // WebKit fires `change` on a drop-down list only when the chosen index differs
  // from the one it last reported, and resetting `value` by script does not
  // reset that memory. After an addition the next candidate often sits at the
  // same index, so the list is rebuilt as a fresh element (focus carried over)
  // instead of being reset in place.
  const [addList, setAddList] = createSignal(1);
  let refocusAddList = false;
  // A name typed into the list picks by its first letters; the rest of that run
  // of keys belongs to the choice already made and must not pick again in the
  // rebuilt list. A pause as long as the engine's own type-ahead ends the run.
  let typedAt = Number.NEGATIVE_INFINITY;
  let swallowRun = false;
  const onAddListKey = (event: KeyboardEvent) => {
    if (event.key.length !== 1 || event.ctrlKey || event.metaKey || event.altKey) return;
    const now = performance.now();
    const continuing = now - typedAt < TYPE_AHEAD_PAUSE_MS;
    typedAt = now;
    if (swallowRun && continuing) event.preventDefault();
    else swallowRun = false;
  };
  const addMember = (select: HTMLSelectElement) => {
    const id = select.value;
    if (!id || draft().connections.some((member) => member.id === id)) return;
    refocusAddList = document.activeElement === select;
    swallowRun = true;
    update((workspace) => workspace.connections.push(newMember(id)));
    setAddList(addList() + 1);
  };
  const profileName = (id: string) => props.profiles.find((profile) => profile.id === id)?.name ?? UNAVAILABLE_CONNECTION_TEXT;
  const candidates = () => props.profiles.filter((profile) => !draft().connections.some((member) => member.id === profile.id));
  const savable = () =>
    draft().name.trim() !== '' &&
    draft().connections.every(
      (member) => member.mode !== 'regex' || (!patternError(member.databasePattern) && !patternError(member.collectionPattern)),
    );
  const save = () => {
    if (!savable()) return;
    const workspace = draft();
    const active = workspace.connections.some((member) => member.id === workspace.activeConnection)
      ? workspace.activeConnection
      : (workspace.connections[0]?.id ?? null);
    props.onSave({ ...workspace, name: workspace.name.trim(), activeConnection: active });
  };
  return (
    <>
      <ModalDialog
        title={props.workspace ? 'Edit workspace' : 'New workspace'}
        class="named-workspace-dialog"
        spacious
        hidden={confirming()}
        onClose={() => props.onClose()}
      >
        <div class="named-workspace-field">
          <label for="named-workspace-name">Workspace name</label>
          <input
            id="named-workspace-name"
            type="text"
            required
            maxLength={MAX_NAME_LENGTH}
            autocomplete="off"
            spellcheck={false}
            value={draft().name}
            onInput={(event) => {
              const name = event.currentTarget.value;
              update((workspace) => (workspace.name = name));
            }}
          />
        </div>
        <div class="named-workspace-field">
          <label for="named-workspace-add">Add connection</label>
          <Show when={addList()} keyed>
            {(_list) => (
              <select
                id="named-workspace-add"
                ref={(select) => {
                  if (!refocusAddList) return;
                  refocusAddList = false;
                  queueMicrotask(() => select.focus());
                }}
                // Some engines report a chosen option by `input` only, others by `change` too.
                onInput={(event) => addMember(event.currentTarget)}
                onKeyDown={onAddListKey}
                onChange={(event) => addMember(event.currentTarget)}
              >
                <option value="" selected>
                  Choose a connection
                </option>
                <For each={candidates()}>{(profile) => <option value={profile.id}>{profile.name}</option>}</For>
              </select>
            )}
          </Show>
        </div>
        <Show when={draft().connections.length === 0}>
          <p class="named-workspace-help">{EMPTY_DIALOG_TEXT}</p>
        </Show>
        <For each={draft().connections.map((member) => member.id)}>
          {(id) => {
            const member = () => draft().connections.find((candidate) => candidate.id === id);
            const field = (key: 'databasePattern' | 'collectionPattern', label: string, placeholder: string) => {
              const inputId = `named-${id}-${key}`;
              const error = () => patternError(member()?.[key] ?? '');
              return (
                <div class="named-workspace-field">
                  <label for={inputId}>{label}</label>
                  <input
                    id={inputId}
                    type="text"
                    autocomplete="off"
                    spellcheck={false}
                    maxLength={MAX_PATTERN_LENGTH + 1}
                    placeholder={placeholder}
                    value={member()?.[key] ?? ''}
                    aria-invalid={error() ? 'true' : 'false'}
                    onInput={(event) => {
                      const value = event.currentTarget.value;
                      updateMember(id, (target) => (target[key] = value));
                    }}
                  />
                  <Show when={error()}>
                    <p class="connection-error">{error()}</p>
                  </Show>
                </div>
              );
            };
            return (
              <Show when={member()}>
                <fieldset class="named-workspace-member">
                  <legend>{profileName(id)}</legend>
                  <div class="named-workspace-field">
                    <label for={`named-${id}-mode`}>Show namespaces</label>
                    <select
                      id={`named-${id}-mode`}
                      value={member()!.mode}
                      onChange={(event) => {
                        const mode = event.currentTarget.value as NamespaceMode;
                        updateMember(id, (target) => (target.mode = mode));
                      }}
                    >
                      <For each={MODES}>{([value, label]) => <option value={value}>{label}</option>}</For>
                    </select>
                  </div>
                  <Show when={member()!.mode === 'regex'}>
                    <p class="named-workspace-help">{REGEX_HELP}</p>
                    {field('databasePattern', 'Database regex', '^production_')}
                    {field('collectionPattern', 'Collection regex', '^(users|orders)$')}
                  </Show>
                  <Show when={member()!.mode === 'selection'}>
                    <SelectionEditor
                      member={member()!}
                      source={props.source}
                      onChange={(selection) => updateMember(id, (target) => (target.selection = selection))}
                    />
                  </Show>
                  <button
                    type="button"
                    class="secondary-action"
                    onClick={() =>
                      update((workspace) => (workspace.connections = workspace.connections.filter((entry) => entry.id !== id)))
                    }
                  >
                    Remove from workspace
                  </button>
                </fieldset>
              </Show>
            );
          }}
        </For>
        <div class="connection-actions dialog-actions">
          <Show when={props.onDelete}>
            <button type="button" class="danger-action" onClick={() => setConfirming(true)}>
              Delete workspace
            </button>
          </Show>
          <button type="button" class="secondary-action" onClick={() => props.onClose()}>
            Cancel
          </button>
          <button type="button" class="primary-action" disabled={!savable()} onClick={save}>
            Save workspace
          </button>
        </div>
      </ModalDialog>
      <Show when={confirming()}>
        <Question
          title="Delete workspace"
          keep="Keep workspace"
          onKeep={() => setConfirming(false)}
          go="Confirm delete workspace"
          onGo={() => props.onDelete?.()}
        >
          {deleteQuestion(draft().name.trim() || (props.workspace?.name ?? ''))}
        </Question>
      </Show>
    </>
  );
}

export interface NamedWorkspaceExplorerProps {
  workspace: NamedWorkspace;
  profiles: readonly ConnectionSummary[];
  model: WorkspaceModel;
  onEdit: () => void;
  explorerClicks?: WorkspaceViewProps['explorerClicks'];
  explorerSizing?: WorkspaceViewProps['explorerSizing'];
  syncExplorer?: boolean;
  enabledFilterModes?: readonly string[];
  defaultFilterMode?: string;
  connectionName: (id: string) => string;
  connectionColor: (id: string) => string | undefined;
}

export function NamedWorkspaceExplorer(props: NamedWorkspaceExplorerProps): JSX.Element {
  const key = () => namedWorkspaceKey(props.workspace.id);
  const search = () => (props.model.changes.read('layout'), props.model.workspace(key())?.search ?? '');
  const setSearch = (value: string) => {
    const record = props.model.ensure(key());
    if (record.search === value) return;
    record.search = value;
    // The search is part of the layout only: the open tab does not draw again.
    props.model.changed(true, { concerns: ['layout'] });
  };
  const members = () => props.workspace.connections.filter((member) => props.profiles.some((profile) => profile.id === member.id));
  // Without a width of the user's own the named explorer starts wider than a connection's.
  const [localWidth, setLocalWidth] = createSignal(300);
  const sizing = (): DividerSizing => {
    const shared = props.explorerSizing;
    return shared
      ? { width: () => shared.width, resize: (width) => shared.resize(width) }
      : { width: localWidth, resize: setLocalWidth };
  };
  const [collapsed, setCollapsed] = createSignal<ReadonlySet<string>>(new Set());
  const [matches, setMatches] = createSignal<ReadonlyMap<string, boolean>>(new Map());
  const searching = () => search().trim() !== '';
  // Reported from inside each section's own effect: reading the map there would
  // make every report run the others' again.
  const reportMatch = (id: string, found: boolean) =>
    untrack(() => {
      if (matches().get(id) !== found) setMatches(new Map(matches()).set(id, found));
    });
  const shown = (id: string) => !searching() || matches().get(id) !== false;
  const open = (id: string) => searching() || !collapsed().has(id);
  const protection = useWriteProtection();
  const [memberMenu, setMemberMenu] = createSignal<{ anchor: MenuAnchor; id: string }>();
  const openMemberMenu = (event: MouseEvent | KeyboardEvent, id: string) => {
    const anchor = contextMenuAnchor(event);
    if (anchor) setMemberMenu({ anchor, id });
  };
  const memberEntries = (id: string): MenuEntry[] => [
    ...(protection ? [{ label: 'Write Protection', run: () => protection.open({ id }) }] : []),
    { label: 'Open Shell', icon: 'shell', run: () => explorerRequests(props.model).shell(key(), id, 'admin') },
    {
      label: REPLICA_SET_ENTRY,
      disabled: !(props.model.changes.read('connections'), props.model.session(id).connected),
      opens: 'replicaSet',
      run: () => void props.model.dialogs.open('replicaSet', { id }),
    },
  ];
  return (
    <div class="workspace-body named-workspace-body resizable-explorer" style={{ '--explorer-width': `${sizing().width()}px` }}>
      <aside class="named-explorer" aria-label="EXPLORER">
        <div class="named-explorer-header">
          <h2>EXPLORER</h2>
          <button type="button" class="secondary-action" onClick={() => props.onEdit()}>
            Edit workspace
          </button>
        </div>
        <Dynamic component={props.model.explorerViews?.Search} value={search()} onChange={setSearch} />
        <Show when={members().length === 0}>
          <p class="named-explorer-message">{NO_MEMBERS_TEXT}</p>
        </Show>
        <Show when={searching() && members().length > 0 && members().every((member) => matches().get(member.id) === false)}>
          <p class="named-explorer-message">{NO_MATCH_TEXT}</p>
        </Show>
        <For each={members()}>
          {(member) => {
            props.model.ensure(member.id);
            const [toolbarHost, setToolbarHost] = createSignal<HTMLElement>();
            return (
              <section class="named-explorer-section" hidden={!shown(member.id)} data-member={member.id}>
                <button
                  type="button"
                  class="named-explorer-section-toggle"
                  aria-expanded={open(member.id) ? 'true' : 'false'}
                  style={{ 'border-left-color': props.connectionColor(member.id) ?? 'transparent' }}
                  aria-haspopup="menu"
                  onContextMenu={(event) => openMemberMenu(event, member.id)}
                  onKeyDown={(event) => openMemberMenu(event, member.id)}
                  onClick={() => {
                    if (searching()) return;
                    const next = new Set(collapsed());
                    if (next.has(member.id)) next.delete(member.id);
                    else next.add(member.id);
                    setCollapsed(next);
                  }}
                >
                  {props.connectionName(member.id)}
                </button>
                <div class="named-explorer-toolbar" ref={setToolbarHost} />
                <div hidden={!open(member.id)}>
                  <Show when={toolbarHost()}>
                    {(host) => (
                      <WorkspaceView
                        id={member.id}
                        pane="explorer"
                        model={props.model}
                        membership={membershipOf(member)}
                        tabOwnerId={key()}
                        explorerClicks={props.explorerClicks}
                        syncExplorer={props.syncExplorer}
                        explorerSearch={{ value: search(), onChange: setSearch }}
                        onExplorerMatch={(found) => reportMatch(member.id, found)}
                        explorerToolbarTarget={host()}
                        connectionName={props.connectionName}
                        connectionColor={props.connectionColor}
                      />
                    )}
                  </Show>
                </div>
              </section>
            );
          }}
        </For>
      </aside>
      <Show when={memberMenu()} keyed>
        {(open) => (
          <ContextMenu
            anchor={open.anchor}
            label="Connection actions"
            actions={shownEntries(memberEntries(open.id), props.model.dialogs)}
            onClose={() => setMemberMenu(undefined)}
          />
        )}
      </Show>
      <ExplorerDivider sizing={sizing()} />
      <section class="named-editor" aria-label="Workspace query editors">
        <WorkspaceView
          id={key()}
          pane="editor"
          model={props.model}
          syncExplorer={props.syncExplorer}
          enabledFilterModes={props.enabledFilterModes}
          defaultFilterMode={props.defaultFilterMode}
          connectionName={props.connectionName}
          connectionColor={props.connectionColor}
        />
      </section>
    </div>
  );
}

export interface DividerSizing {
  width: () => number;
  resize: (width: number) => void;
}

/** The separator beside the explorer; its largest width follows the parent's width. */
export function ExplorerDivider(props: { sizing: DividerSizing }): JSX.Element {
  let element!: HTMLDivElement;
  const [parentWidth, setParentWidth] = createSignal(2 * 600);
  const measure = () => {
    const width = element.parentElement?.clientWidth ?? 0;
    setParentWidth(width);
    const current = props.sizing.width();
    const fitted = clampDivider(current, width);
    if (fitted !== current) props.sizing.resize(fitted);
  };
  onMount(() => {
    measure();
    window.addEventListener('resize', measure);
    const observer = typeof ResizeObserver === 'undefined' ? undefined : new ResizeObserver(measure);
    if (element.parentElement) observer?.observe(element.parentElement);
    onCleanup(() => {
      window.removeEventListener('resize', measure);
      observer?.disconnect();
    });
  });
  const width = () => clampDivider(props.sizing.width(), parentWidth());
  return (
    <div
      ref={element}
      class="explorer-divider"
      role="separator"
      aria-orientation="vertical"
      aria-label="Explorer width"
      aria-valuemin={DIVIDER_MIN}
      aria-valuemax={dividerMax(parentWidth())}
      aria-valuenow={width()}
      aria-valuetext={dividerValueText(width())}
      tabindex={0}
      onKeyDown={(event) => {
        const next = dividerKey(event.key, width(), parentWidth());
        if (next === undefined) return;
        event.preventDefault();
        props.sizing.resize(next);
      }}
      onPointerDown={(event) => {
        if (event.button !== 0) return;
        event.currentTarget.setPointerCapture(event.pointerId);
      }}
      onPointerMove={(event) => {
        if (!event.currentTarget.hasPointerCapture(event.pointerId)) return;
        const left = element.parentElement?.getBoundingClientRect().left ?? 0;
        props.sizing.resize(clampDivider(event.clientX - left, parentWidth()));
      }}
    />
  );
}

function SelectionEditor(props: {
  member: NamedMember;
  source: NamespaceSource;
  onChange: (selection: NamedMember['selection']) => void;
}): JSX.Element {
  const [listed, setListed] = createSignal<ListedDatabase[]>([]);
  const [loading, setLoading] = createSignal(false);
  const [error, setError] = createSignal('');
  const entry = (database: string) => props.member.selection.find((candidate) => candidate.database === database);
  const load = async () => {
    setLoading(true);
    setError('');
    try {
      setListed(await loadNamespaces(props.source, props.member.id));
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setLoading(false);
    }
  };
  return (
    <div class="named-selection">
      <p class="named-workspace-help">{SELECTION_HELP}</p>
      <button type="button" class="secondary-action" disabled={loading()} onClick={() => void load()}>
        {loading() ? 'Loading namespaces…' : 'Load / refresh namespaces'}
      </button>
      <Show when={error()}>
        <p class="connection-error" role="alert">
          {error()}
        </p>
      </Show>
      <For each={listed()}>
        {(database) => {
          const partial = () => Array.isArray(entry(database.name)?.collections);
          const whole = () => entry(database.name)?.collections === null;
          return (
            <div class="named-selection-database">
              <label>
                <input
                  type="checkbox"
                  checked={whole()}
                  ref={(box) => createRenderEffect(() => (box.indeterminate = partial()))}
                  onChange={(event) =>
                    props.onChange(withDatabase(props.member.selection, database.name, event.currentTarget.checked))
                  }
                />
                {database.name + (partial() ? ' (partial selection)' : '')}
              </label>
              <For each={database.collections}>
                {(collection) => (
                  <label class="named-selection-collection">
                    <input
                      type="checkbox"
                      checked={whole() || (entry(database.name)?.collections ?? []).includes(collection)}
                      onChange={(event) =>
                        props.onChange(withCollection(props.member.selection, database, collection, event.currentTarget.checked))
                      }
                    />
                    {collection}
                  </label>
                )}
              </For>
            </div>
          );
        }}
      </For>
      <div class="named-selection-summary">
        <p>{`Saved selections (${props.member.selection.length} databases)`}</p>
        <ul>
          <For each={props.member.selection}>
            {(selected) => (
              <li>
                {selected.database + ': ' + (selected.collections === null ? 'All collections' : selected.collections.join(', '))}
                <button
                  type="button"
                  class="secondary-action"
                  aria-label={`Remove selection ${selected.database}`}
                  onClick={() => props.onChange(withDatabase(props.member.selection, selected.database, false))}
                >
                  Remove
                </button>
              </li>
            )}
          </For>
        </ul>
      </div>
    </div>
  );
}
