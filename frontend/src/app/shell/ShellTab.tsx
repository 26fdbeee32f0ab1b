// The panel of a shell tab: where the script runs (database, and automatic
// routing or one replica-set member), the script, its run and the run's
// output. The script, database and member are the tab's; the run is the
// model's shell runner's, read again on every change, so switching tabs keeps
// a running script and its output.
import { For, Show, createEffect, createMemo, createSignal, on, onCleanup, onMount, type JSX } from 'solid-js';
import { useClient } from '../clientContext';
import type { ShellMember } from '../commandTypes';
import { BsonSourceEditor } from '../editor/BsonSourceEditor';
import { StateSelect } from '../kit/SelectControl';
import { failureText } from '../protection/rules';
import { ResultGrid, rowKey } from '../results/ResultGrid';
import { orderedColumns, shownColumns } from '../results/gridLayout';
import { childNodes, createExpansionMap, rootNode, type ExpansionMap, type TreeNode } from '../values/BsonTree';
import type { BsonValue } from '../values/bsonValue';
import { useValueDisplay } from '../values/ValueDisplay';
import { DatabaseField } from '../workspace/DatabaseField';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import type { StoredTab } from '../workspace/storedWorkspace';
import {
  AUTOMATIC_ROUTING_TEXT,
  MEMBER_UNAVAILABLE_TEXT,
  TARGETS_FAILED_SUFFIX,
  memberOptionText,
  memberValid,
  setNameText,
  setShellTarget,
  shellReason,
  shellTargetText,
  takeFreshShellTab,
  unavailableOptionText,
} from './shellModel';
import { mergeShellSegments, shellRunner, type ShellBlock, type ShellRunRecord } from './shellRunner';
import './shell.css';
import { counted } from '../kit/counted';

export const SHELL_SECTION_LABEL = 'MongoDB shell';
export const DATABASE_LABEL = 'Database';
export const SERVER_LABEL = 'Server';
export const REFRESH_SERVERS_TEXT = 'Refresh servers';
export const DISCOVERING_TEXT = 'Discovering…';
export const RUN_SCRIPT_TEXT = 'Run script';
export const RUN_SCRIPT_TITLE = 'Run script (Ctrl/Command + Enter)';
export const STOP_SHELL_TEXT = 'Stop shell';
export const SHELL_NOTE =
  "Real mongosh commands run with this connection's permissions. Output appears when the process finishes (1 MiB per stream, five-minute maximum); returned documents open in a results grid. Stop ends the local process; commands already sent to MongoDB may still take effect. Scripts follow Remember workspace state; output is memory-only.";
export const OUTPUT_VIEW_LABEL = 'Output view';
export const RESULTS_VIEW_TEXT = 'Results';
export const TEXT_VIEW_TEXT = 'Text';
export const WAITING_TEXT = 'Waiting for shell output…';
export const NO_OUTPUT_TEXT = 'No output.';
/** How far a single returned document opens: nested objects and arrays, levels down and at most this many. */
export const SINGLE_OPEN_LEVELS = 3;
export const SINGLE_OPEN_LIMIT = 200;

export const documentCountText = (count: number) => counted(count, 'document');
export const lastRunText = (name: string, record: Pick<ShellRunRecord, 'database' | 'member'>) =>
  `Last run: ${shellTargetText(name, record)}`;
export const RAN_SCRIPT_TEXT = "The run below is of this script, not of the editor's text:";

export interface ShellTabProps {
  model: WorkspaceModel;
  owner: string;
  tab: StoredTab;
  connectionName: (id: string) => string;
}

export function ShellTab(props: ShellTabProps): JSX.Element {
  const client = useClient();
  /* eslint-disable solid/reactivity -- a tab's views are mounted once per tab: its model and tab never change */
  const model = props.model;
  const tab = props.tab;
  /* eslint-enable solid/reactivity */
  let panel!: HTMLElement;
  // What the tab shows: its own script and run, the connection, the shell's work.
  const watch = () => (model.changes.tab(tab.id), model.changes.read('layout', 'connections', 'work'));

  const connection = () => (watch(), model.tabs.connectionFor(props.owner, tab));
  const session = () => (watch(), model.session(connection()));
  const record = () => (watch(), shellRunner(model).runs.get(tab.id));
  const running = () => record()?.status === 'running';
  const reason = () => (watch(), shellReason(model, connection()));
  const script = () => (watch(), tab.filter);
  const database = () => (watch(), tab.database);
  const member = () => (watch(), tab.shellMember ?? '');

  // ------------------------------------------------------------ servers
  const [databases, setDatabases] = createSignal<string[]>([]);
  const [members, setMembers] = createSignal<ShellMember[]>([]);
  const [setName, setSetName] = createSignal<string | null>(null);
  const [targetsError, setTargetsError] = createSignal('');
  const [discovering, setDiscovering] = createSignal(false);
  let refreshes = 0;
  let disposed = false;
  onCleanup(() => (disposed = true));

  const clearServers = () => {
    refreshes++;
    setTargetsError('');
    setMembers([]);
    setSetName(null);
    setDatabases([]);
    setDiscovering(false);
  };
  const refresh = () => {
    clearServers();
    const attempt = refreshes;
    const id = connection();
    const generation = session().generation;
    const current = () => !disposed && attempt === refreshes && model.session(id).generation === generation;
    setDiscovering(true);
    const listed = client.call('list_databases', { id }).then(
      (names) => current() && setDatabases(names),
      () => {},
    );
    const targets = client.call('shell_targets', { id }).then(
      (found) => {
        if (!current()) return;
        setSetName(found.setName);
        setMembers(found.members);
      },
      (error) => current() && setTargetsError(failureText(error) + TARGETS_FAILED_SUFFIX),
    );
    void Promise.all([listed, targets]).then(() => {
      if (!disposed && attempt === refreshes) setDiscovering(false);
    });
  };
  // The flag and the generation as values: the session is read again at every change of the model
  // (each status of a run), and only a change of either asks the server again.
  const connected = createMemo(() => session().connected);
  const generation = createMemo(() => session().generation);
  createEffect(
    on([connected, generation], ([isConnected]) => {
      clearServers();
      if (isConnected) refresh();
    }),
  );

  const valid = () => memberValid(member(), members());
  const canRun = () => reason() === '' && valid() && script().trim() !== '' && database().trim() !== '';
  const runScript = () => {
    if (!canRun()) return;
    shellRunner(model).run(tab.id, {
      id: connection(),
      database: tab.database,
      member: tab.shellMember || null,
      script: tab.filter,
      executable: model.mongoshPath,
    });
  };

  // A tab just opened takes the focus into its script, after whatever closed to open it gave focus back
  // (a panel drawn and replaced at once leaves the focus to the one that stays).
  onMount(() =>
    setTimeout(() => {
      if (!disposed && takeFreshShellTab(tab.id)) panel.querySelector<HTMLElement>('.shell-script .cm-content')?.focus();
    }),
  );

  return (
    <section ref={panel} class="shell-tab query-tab" aria-label={SHELL_SECTION_LABEL}>
      <h2 class="shell-heading">Shell · {props.connectionName(connection())}</h2>
      <div class="shell-target">
        <DatabaseField
          label={DATABASE_LABEL}
          value={database()}
          choices={databases()}
          searchable
          disabled={running()}
          onChange={(value) => setShellTarget(model, tab, { database: value })}
        />
        <label class="shell-server">
          <span>{SERVER_LABEL}</span>
          <StateSelect disabled={running()} value={member()} onPick={(value) => setShellTarget(model, tab, { member: value })}>
            {(shown) => (
              <>
                <option value="" selected={shown === ''}>
                  {AUTOMATIC_ROUTING_TEXT}
                </option>
                <For each={members()}>
                  {(entry) => (
                    <option value={entry.host} selected={shown === entry.host}>
                      {memberOptionText(entry)}
                    </option>
                  )}
                </For>
                <Show when={!valid()}>
                  <option value={shown} selected>
                    {unavailableOptionText(shown)}
                  </option>
                </Show>
              </>
            )}
          </StateSelect>
        </label>
        <button type="button" class="secondary-action" disabled={!session().connected || discovering() || running()} onClick={refresh}>
          {discovering() ? DISCOVERING_TEXT : REFRESH_SERVERS_TEXT}
        </button>
      </div>
      <Show when={setName()}>{(name) => <p class="query-hint">{setNameText(name())}</p>}</Show>
      <Show when={targetsError()}>
        <p class="query-notice" role="status">
          {targetsError()}
        </p>
      </Show>
      <Show when={!valid()}>
        <p class="query-error" role="alert">
          {MEMBER_UNAVAILABLE_TEXT}
        </p>
      </Show>
      <div class="shell-script">
        <BsonSourceEditor
          script
          source={script()}
          readOnly={running()}
          autoFocus={false}
          onChange={(text) => {
            if (text !== tab.filter) model.edit(props.owner, tab, { filter: text });
          }}
          onRun={runScript}
        />
      </div>
      <div class="query-run-row">
        <button type="button" class="query-run" title={RUN_SCRIPT_TITLE} disabled={!canRun()} onClick={runScript}>
          {RUN_SCRIPT_TEXT}
        </button>
        <Show when={running()}>
          <button type="button" class="query-stop" onClick={() => shellRunner(model).stop(tab.id)}>
            {STOP_SHELL_TEXT}
          </button>
        </Show>
        {/* The tab's own run is not "another" run: beside Stop shell the reason would mislead. */}
        <Show when={reason() !== '' && !running()}>
          <span class="shell-reason" role="status">
            {reason()}
          </span>
        </Show>
      </div>
      <p class="query-hint">{SHELL_NOTE}</p>
      <Show when={record()}>
        {(current) => (
          <div class="shell-run">
            <p class="shell-last-run">{lastRunText(props.connectionName(current().connectionId), current())}</p>
            {/* The editor's text is the user's and stays; the outcome is told under the script that ran. */}
            <Show when={current().script !== script()}>
              <p class="query-hint">{RAN_SCRIPT_TEXT}</p>
              <pre class="shell-ran-script">{current().script}</pre>
            </Show>
            <Show
              when={current().status === 'error'}
              fallback={
                <p class="shell-message" role="status">
                  {current().message}
                </p>
              }
            >
              <p class="shell-message query-error" role="alert">
                {current().message}
              </p>
            </Show>
            <ShellOutputView record={current()} />
          </div>
        )}
      </Show>
    </section>
  );
}

// ---------------------------------------------------------------- output

export function ShellOutputView(props: { record: ShellRunRecord }): JSX.Element {
  const blocks = createMemo(() => mergeShellSegments(props.record.segments ?? []));
  const withDocuments = () => blocks().some((block) => block.kind === 'documents');
  const [view, setView] = createSignal<'results' | 'text'>('results');
  const text = () => (
    <Show
      when={props.record.output !== ''}
      fallback={<p class="query-hint">{props.record.status === 'running' ? WAITING_TEXT : NO_OUTPUT_TEXT}</p>}
    >
      <pre class="shell-output-text">{props.record.output}</pre>
    </Show>
  );
  return (
    <div class="shell-output">
      <Show when={withDocuments()} fallback={text()}>
        <div class="result-view-switch" role="group" aria-label={OUTPUT_VIEW_LABEL}>
          <button type="button" aria-pressed={view() === 'results' ? 'true' : 'false'} onClick={() => setView('results')}>
            {RESULTS_VIEW_TEXT}
          </button>
          <button type="button" aria-pressed={view() === 'text' ? 'true' : 'false'} onClick={() => setView('text')}>
            {TEXT_VIEW_TEXT}
          </button>
        </div>
        <Show when={view() === 'results'} fallback={text()}>
          <For each={blocks()}>
            {(block) =>
              block.kind === 'text' ? <pre class="shell-output-text">{block.text}</pre> : <ShellDocumentsBlock block={block} />
            }
          </For>
        </Show>
      </Show>
    </div>
  );
}

/** An expansion with the containers of `value` open, level by level, `levels` deep and at most `limit` of them. */
export function nestedExpansion(value: BsonValue, rootKey: string, levels: number, limit: number): ExpansionMap {
  const expansion = createExpansionMap();
  let opened = 0;
  let frontier: TreeNode[] = [rootNode(value, '', rootKey, 0)];
  for (let level = 0; level < levels && frontier.length > 0; level++) {
    const next: TreeNode[] = [];
    for (const node of frontier)
      for (const child of childNodes(node, false)) {
        if (child.value.type !== 'object' && child.value.type !== 'array') continue;
        if (opened === limit) return expansion;
        expansion.set(child.key, true);
        opened++;
        next.push(child);
      }
    frontier = next;
  }
  return expansion;
}

type DocumentsBlock = Extract<ShellBlock, { kind: 'documents' }>;

/** Returned documents in the results grid; the block keeps its own column choices. */
export function ShellDocumentsBlock(props: { block: DocumentsBlock }): JSX.Element {
  const display = useValueDisplay();
  // eslint-disable-next-line solid/reactivity -- a block of output never changes once written (For over the blocks)
  const documents = props.block.documents;
  const expansion = new Map<string, boolean>();
  const heights = new Map<string, number>();
  // eslint-disable-next-line solid/reactivity -- a block of output never changes once written (For over the blocks)
  if (props.block.single && documents.length > 0) expansion.set(rowKey(documents[0], 0), true);
  const [pinned, setPinned] = createSignal<string[]>([]);
  const [order, setOrder] = createSignal<string[]>();
  const [widths, setWidths] = createSignal<Record<string, number>>({});
  const columns = createMemo(() =>
    orderedColumns(
      shownColumns(
        documents,
        pinned().map((field) => ({ id: `field:${field}`, kind: 'field' as const, field })),
      ),
      order(),
    ),
  );
  return (
    <div class="shell-documents">
      <p class="shell-documents-count">
        {documentCountText(documents.length)}
        <Show when={props.block.more}>
          {' · more available: add '}
          <code>it</code>
          {' on the next script line to fetch the next batch'}
        </Show>
      </p>
      <ResultGrid
        documents={documents}
        firstRow={1}
        columns={columns()}
        widths={(field) => widths()[field]}
        expansion={expansion}
        heights={heights}
        layoutKey={String(display.settings().resultFontSize ?? '')}
        pinned={(field) => pinned().includes(field)}
        onToggleField={(field) =>
          setPinned((list) => (list.includes(field) ? list.filter((name) => name !== field) : [...list, field]))
        }
        onLayout={setOrder}
        onResize={(field, width) => setWidths((current) => ({ ...current, [field]: width }))}
        treeExpansion={
          props.block.single
            ? (document, rootKey) => nestedExpansion(document, rootKey, SINGLE_OPEN_LEVELS, SINGLE_OPEN_LIMIT)
            : undefined
        }
      />
    </div>
  );
}
