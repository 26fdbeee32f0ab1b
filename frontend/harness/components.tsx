// The components the harness can mount, by name, and probes that read state a
// test cannot see through the page (each returns plain JSON). Add an entry for
// every component that a test drives on its own.
import { foldedRanges } from '@codemirror/language';
import { EditorView } from '@codemirror/view';
import { createSignal, Show, type Component, type JSX } from 'solid-js';
import { unwrap } from 'solid-js/store';
import { useClient } from '../src/app/clientContext';
import { BsonSourceEditor } from '../src/app/editor/BsonSourceEditor';
import { queryCompletions, type QueryInputKind } from '../src/app/query/completion';
import { tokenizeQueryText } from '../src/app/query/tokenizer';
import type { FieldCatalogue } from '../src/app/workspace/fieldCatalogue';
import { documentEditParser } from '../src/app/query/filterParse';
import { QueryBuilder, type FilterActions } from '../src/app/query/QueryBuilder';
import { QueryInput } from '../src/app/query/QueryInput';
import type { FilterMode } from '../src/app/values/displayOptions';
import { createUserSettingsStore } from '../src/app/settings/UserSettings';
import type { BsonObject, BsonValue } from '../src/app/values/bsonValue';
import { DateTimePicker } from '../src/app/values/DateTimePicker';
import { formatExtendedJson } from '../src/app/values/extendedJson';
import { JsonResultView } from '../src/app/values/JsonResultView';
import { ValueDisplayProvider } from '../src/app/values/ValueDisplay';
import { TabRenameDialog } from '../src/app/workspace/TabRenameDialog';
import { setValueAtPath } from '../src/app/values/bsonSource';
import { BsonTree, createExpansionMap } from '../src/app/values/BsonTree';
import type { InlineEditHandle } from '../src/app/values/BsonValueCell';
import type { UserSettings } from '../src/app/settings/UserSettings';
import { render as renderInto } from 'solid-js/web';
import { createClient } from '../src/app/bridge';
import { PipelineOutline } from '../src/app/aggregation/PipelineOutline';
import { StagePicker } from '../src/app/aggregation/StagePicker';
import { VisualStageEditor } from '../src/app/aggregation/VisualStageEditor';
import { newStageId, parseAggregation, pipelineStageCatalog, type StageRecord } from '../src/app/aggregation/stageCatalog';
import { summarizeValue } from '../src/app/values/valueSummary';
import { buildShortcutStage, type ShortcutAction, type ShortcutOptions } from '../src/app/aggregation/cellShortcuts';
import { VersionItem } from '../src/app/updates/VersionItem';
import type { UpdateState } from '../src/app/updates/updaterClient';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type HarnessComponent = Component<any>;

/**
 * A date picker beside its owner's text input inside a form, as the property
 * editor places it; `onOwnerKey` records the keys that reach the owner and
 * `onSubmit` a submitted form.
 */
function DateTimePickerHost(props: {
  text: string;
  version: number;
  disabled?: boolean;
  onChange: (iso: string) => void;
  onOwnerKey?: (key: string) => void;
  onSubmit?: () => void;
}): JSX.Element {
  return (
    <form
      class="date-picker-host"
      style={{ display: 'flex', gap: '8px', 'align-items': 'flex-start', padding: '12px' }}
      on:keydown={(event: KeyboardEvent) => props.onOwnerKey?.(event.key)}
      onSubmit={(event) => {
        event.preventDefault();
        props.onSubmit?.();
      }}
    >
      <input aria-label="Date value" value={props.text} />
      <DateTimePicker
        version={props.version}
        disabled={props.disabled}
        read={() => Promise.resolve(props.text)}
        onChange={(iso) => props.onChange(iso)}
      />
    </form>
  );
}

/** Two JSON views under one display context backed by a settings store, as two query tabs under the frame. */
function JsonResultViewsHost(props: { documents: BsonObject[] }): JSX.Element {
  const store = createUserSettingsStore(null);
  return (
    <ValueDisplayProvider
      settings={store.settings}
      onJsonFormatChange={(jsonFormat) => store.update({ ...store.settings(), jsonFormat })}
    >
      <div style={{ display: 'grid', 'grid-template-columns': '1fr 1fr', gap: '12px', 'min-height': '0' }}>
        <JsonResultView documents={props.documents} shownDocument={(document) => document} />
        <JsonResultView documents={props.documents} shownDocument={(document) => document} />
      </div>
    </ValueDisplayProvider>
  );
}

/** A button that opens the rename dialog, as a tab's context menu does. */
function TabRenameDialogHost(props: { title: string; onSave: (text: string) => void; onClose: () => void }): JSX.Element {
  const [open, setOpen] = createSignal(false);
  return (
    <div style={{ padding: '12px' }}>
      <button type="button" class="secondary-action rename-opener" onClick={() => setOpen(true)}>
        Rename this tab
      </button>
      <Show when={open()}>
        <TabRenameDialog
          title={props.title}
          onClose={() => {
            props.onClose();
            setOpen(false);
          }}
          onSave={(text) => {
            props.onSave(text);
            setOpen(false);
          }}
        />
      </Show>
    </div>
  );
}

const treeSettings: UserSettings = {
  version: 1,
  uiFontSize: 14,
  resultFontSize: 12,
  rowDensity: 'comfortable',
  showBsonTypes: true,
};

/**
 * A document's detail as the result grid shows it: a control before the
 * detail area, the tree with its members at the top level, and a host that
 * saves an inline edit into the shown document at once. `onSubmit` records
 * each saved (indices, value), `onFilter` each condition, `onEditValue` each
 * request for the value editor.
 */
function BsonTreeHost(props: {
  document: BsonValue;
  settings?: Partial<UserSettings>;
  onFilter?: (path: string[], value: BsonValue | undefined, negate: boolean) => void;
  onSubmit?: (indices: number[], value: BsonValue) => void;
  onEditValue?: (indices: number[]) => void;
  /** Reference texts by top-level field name; such fields also offer a preview. */
  references?: Record<string, string>;
  onPreview?: (path: (string | null)[]) => void;
}): JSX.Element {
  // The harness hands props over in a store; the host keeps a plain copy it can edit.
  // eslint-disable-next-line solid/reactivity -- the tests mount this host once and never change its props; it edits its own copy from then on
  const [shown, setShown] = createSignal<BsonValue>(structuredClone(unwrap(props.document)));
  const [changed, setChanged] = createSignal<string[]>([]);
  const [pinned, setPinned] = createSignal<string[]>([]);
  const expansion = createExpansionMap();
  let editing = false;
  const begin = (indices: number[]): InlineEditHandle | undefined => {
    if (editing) return undefined;
    editing = true;
    const [active, setActive] = createSignal(true);
    const end = () => {
      editing = false;
      setActive(false);
    };
    return {
      active,
      updateSource: () => {},
      cancel: end,
      detach: () => (editing = false),
      submit: async (value) => {
        props.onSubmit?.(indices, value);
        setShown(setValueAtPath(shown(), indices, value));
        setChanged([...changed(), indices.join('.')]);
        end();
      },
    };
  };
  return (
    <ValueDisplayProvider settings={() => ({ ...treeSettings, ...props.settings })} onJsonFormatChange={() => {}}>
      <div style={{ display: 'grid', 'grid-template-rows': 'auto 1fr', gap: '8px', 'min-height': '0' }}>
        <div>
          <button type="button" class="secondary-action tree-host-before">
            Results
          </button>
        </div>
        <section data-detail-area="" aria-label="Document detail" style={{ overflow: 'auto', 'min-height': '0' }}>
          <BsonTree
            value={shown()}
            label="Document"
            path="doc"
            hideRoot
            defaultExpanded
            expansion={expansion}
            onEditValue={(indices) => props.onEditValue?.(indices)}
            onInlineEdit={begin}
            isChanged={(indices) => changed().includes(indices.join('.'))}
            onToggleField={(field) =>
              setPinned(pinned().includes(field) ? pinned().filter((name) => name !== field) : [...pinned(), field])
            }
            isFieldPinned={(field) => pinned().includes(field)}
            onFilter={(path, value, negate) => props.onFilter?.(path, value, negate)}
            references={{
              display: (path) => {
                const text = path.length === 1 && path[0] !== null ? props.references?.[path[0]] : undefined;
                return text === undefined ? undefined : { key: path[0]!, load: async () => text };
              },
              preview: (path) =>
                path.length === 1 && path[0] !== null && props.references?.[path[0]] !== undefined
                  ? // eslint-disable-next-line solid/reactivity -- called when the preview is asked for, reading the props of that moment
                    () => props.onPreview?.(path)
                  : undefined,
              actions: () => [],
            }}
          />
        </section>
      </div>
    </ValueDisplayProvider>
  );
}

/**
 * The filter editor as a query tab hosts it: the tab keeps the text, and the
 * editor parses through the real bridge. `onChange`, `onValid`, `onRun` and
 * `actions` record their calls.
 */
function QueryBuilderHost(props: {
  stateKey: string;
  text: string;
  catalogue: FieldCatalogue;
  enabledModes: FilterMode[];
  defaultMode: FilterMode;
  onChange: (text: string) => void;
  onValid: (valid: boolean) => void;
  onRun: () => void;
  actions: (actions: FilterActions | undefined) => void;
}): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- the tests mount this host once and never change its props; it edits its own copy from then on
  const [text, setText] = createSignal(props.text);
  return (
    <div style={{ padding: '12px', 'overflow-y': 'auto' }}>
      <QueryBuilder
        stateKey={props.stateKey}
        text={text()}
        catalogue={props.catalogue}
        enabledModes={props.enabledModes}
        defaultMode={props.defaultMode}
        parse={documentEditParser(useClient())}
        onChange={(next) => {
          setText(next);
          props.onChange(next);
        }}
        onValid={(valid) => props.onValid(valid)}
        onRun={() => props.onRun()}
        actions={(actions) => props.actions(actions)}
      />
    </div>
  );
}

/** One query input of a kind, as the query tab shows filter, sort and projection. */
function QueryInputHost(props: {
  kind: QueryInputKind;
  value: string;
  catalogue: FieldCatalogue;
  onChange: (text: string) => void;
  onRun: () => void;
}): JSX.Element {
  return (
    <div style={{ padding: '12px', 'align-self': 'start' }}>
      <QueryInput
        kind={props.kind}
        value={props.value}
        catalogue={props.catalogue}
        label={`Query ${props.kind}`}
        autoFocus
        onChange={(text) => props.onChange(text)}
        onRun={() => props.onRun()}
      />
    </div>
  );
}

/** A document's tree beside the filter editor, so that a test drags a value from one onto the other. */
function FilterWithTreeHost(props: Parameters<typeof QueryBuilderHost>[0] & { document: BsonValue }): JSX.Element {
  return (
    <div style={{ display: 'grid', 'grid-template-columns': '1fr 2fr', gap: '12px', 'min-height': '0' }}>
      <BsonTreeHost document={props.document} />
      <QueryBuilderHost {...props} />
    </div>
  );
}

/**
 * The stage mode of an aggregation tab: the picker above the outline and the
 * editor of the selected stage, with the list kept here as the tab keeps it.
 * `pickerAt` places the picker's box at fixed window coordinates instead.
 */
function StageModeHost(props: {
  stages: StageRecord[];
  version?: string;
  pickerAt?: { left: number; top: number; width: number };
  onReorder?: (ids: string[], selected: string) => void;
  onAdd?: (source: string) => void;
  onSource?: (id: string, source: string) => void;
  onValid?: (valid: boolean) => void;
  onRun?: () => void;
}): JSX.Element {
  /* eslint-disable solid/reactivity -- the tests mount this host once and never change its props; it edits its own copy from then on */
  const [stages, setStages] = createSignal<StageRecord[]>(props.stages.map((stage) => ({ ...stage })));
  const [selected, setSelected] = createSignal<string | undefined>(props.stages[0]?.id);
  /* eslint-enable solid/reactivity */
  const selectedStage = () => stages().find((stage) => stage.id === selected());
  const picker = () => (
    <StagePicker
      version={props.version}
      onAdd={(source) => {
        props.onAdd?.(source);
        const stage = { id: newStageId(), source, enabled: true };
        setStages([...stages(), stage]);
        setSelected(stage.id);
      }}
    />
  );
  return (
    <div
      class="stage-mode-host"
      style={{ display: 'grid', 'grid-template-columns': '340px 1fr', gap: '16px', 'align-items': 'start' }}
    >
      <div style={{ display: 'grid', gap: '12px' }}>
        <Show when={props.pickerAt} fallback={picker()}>
          {(at) => (
            <div style={{ position: 'fixed', left: `${at().left}px`, top: `${at().top}px`, width: `${at().width}px` }}>{picker()}</div>
          )}
        </Show>
        <PipelineOutline
          stages={stages()}
          selected={selected()}
          onSelect={setSelected}
          onReorder={(next, id) => {
            setStages(next);
            setSelected(id);
            props.onReorder?.(
              next.map((stage) => stage.id),
              id,
            );
          }}
        />
      </div>
      <Show when={selectedStage()?.id} keyed>
        {(id) => (
          <VisualStageEditor
            source={stages().find((stage) => stage.id === id)?.source ?? ''}
            fields={[['name'], ['tags'], ['address', 'city']]}
            onChange={(source) => {
              setStages(stages().map((stage) => (stage.id === id ? { ...stage, source } : stage)));
              props.onSource?.(id, source);
            }}
            onValid={(valid) => props.onValid?.(valid)}
            onRun={() => props.onRun?.()}
          />
        )}
      </Show>
    </div>
  );
}

/**
 * The status bar's version item over an update state the test sets, so that
 * every phase can be shown without a release service; the item's actions are
 * recorded instead of run.
 */
function VersionItemHost(props: {
  state: UpdateState;
  version?: string;
  blocker?: string;
  onCheck?: () => void;
  onDownload?: () => void;
  onInstall?: () => void;
}): JSX.Element {
  const updates = {
    state: () => props.state,
    check: async () => props.onCheck?.(),
    download: async () => props.onDownload?.(),
    install: async () => props.onInstall?.(),
    start: () => {},
    dispose: () => {},
  };
  return (
    <footer class="status-bar" style={{ 'align-self': 'end' }}>
      <div class="status-bar-end">
        <VersionItem updates={updates} version={props.version} blocker={() => props.blocker ?? ''} />
      </div>
    </footer>
  );
}

export const components: Record<string, HarnessComponent> = {
  VersionItemHost,
  StageModeHost,
  BsonTreeHost,
  FilterWithTreeHost,
  BsonSourceEditor,
  QueryBuilderHost,
  QueryInputHost,
  DateTimePickerHost,
  JsonResultViewsHost,
  TabRenameDialogHost,
};

function sourceEditorView(index = 0): EditorView {
  const dom = document.querySelectorAll<HTMLElement>('.bson-source-content .cm-editor')[index];
  const view = dom && EditorView.findFromDOM(dom);
  if (!view) throw new Error('No source editor in the page.');
  return view;
}

/** Resolves once the frame holding the latest changes has been painted. */
function painted(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
}

/** A scrolling box where the harness shows components, for the tree benchmark. */
function benchBox(): HTMLDivElement {
  const box = document.createElement('div');
  Object.assign(box.style, {
    position: 'fixed',
    inset: '72px 0 0',
    zIndex: '100',
    overflow: 'auto',
    padding: '16px 96px',
    background: 'var(--theme-background)',
  });
  document.body.appendChild(box);
  return box;
}

/**
 * The tree's rows as plain DOM, with the same elements and classes: the floor
 * a framework-built row is measured against.
 */
function plainRow(name: string, value: BsonValue, level: number, open: boolean): HTMLDivElement {
  const row = document.createElement('div');
  row.className = 'bson-tree-row';
  row.setAttribute('role', 'treeitem');
  row.tabIndex = -1;
  row.style.paddingLeft = `${(level - 1) * 16 + 4}px`;
  const container = value.type === 'object' || value.type === 'array';
  const lead = document.createElement(container ? 'button' : 'span');
  lead.className = container ? 'bson-tree-toggle' : 'bson-tree-spacer';
  if (container) lead.textContent = open ? '-' : '+';
  const label = document.createElement('span');
  label.className = 'bson-tree-name';
  label.textContent = name;
  const cell = document.createElement('span');
  cell.className = 'bson-value-cell';
  const badge = document.createElement('span');
  badge.className = 'bson-type-badge';
  badge.textContent = value.type;
  const text = document.createElement('span');
  text.className = 'bson-value';
  text.style.color = `var(--bson-value-color-${value.type})`;
  text.textContent = value.type === 'string' ? value.value : summarizeValue(value, {}, 0);
  cell.append(badge, text);
  row.append(lead, label, cell);
  return row;
}

function queryInputView(): EditorView {
  const dom = document.querySelector<HTMLElement>('.query-input .cm-editor');
  const view = dom && EditorView.findFromDOM(dom);
  if (!view) throw new Error('No query input in the page.');
  return view;
}

export const probes: Record<string, (...args: never[]) => unknown> = {
  /** Every catalogue stage's source parsed as a one-stage pipeline by the back end. */
  async parseCatalogue() {
    const client = createClient();
    return Promise.all(
      pipelineStageCatalog.map((entry) =>
        parseAggregation(client, `[${entry.source}]`).then(
          (stages) => ({ name: entry.name, stages: stages.length, error: null }),
          (error: unknown) => ({ name: entry.name, stages: 0, error: error instanceof Error ? error.message : String(error) }),
        ),
      ),
    );
  },
  /**
   * Milliseconds from the start of a mount to the first paint, and from a
   * click on the array's expand button to the paint that shows its elements,
   * for the tree and for the same rows built as plain DOM, interleaved round
   * by round.
   */
  async treeTimings(document: BsonValue, arrayName: string, rounds = 5) {
    const times: Record<string, number[]> = { treeMount: [], plainMount: [], treeExpand: [], plainExpand: [] };
    const counts: Record<string, number> = {};
    const settings = () => treeSettings;
    for (let round = 0; round < rounds; round++) {
      {
        const box = benchBox();
        const start = performance.now();
        const dispose = renderInto(
          () => (
            <ValueDisplayProvider settings={settings} onJsonFormatChange={() => {}}>
              <BsonTree value={document} label="Document" path="bench" hideRoot defaultExpanded />
            </ValueDisplayProvider>
          ),
          box,
        );
        await painted();
        times.treeMount.push(performance.now() - start);
        counts.treeMount = box.querySelectorAll('[data-bson-row]').length;
        const toggle = box.querySelector<HTMLButtonElement>(`button[aria-label="Expand ${arrayName}"]`)!;
        const expandStart = performance.now();
        toggle.click();
        await painted();
        times.treeExpand.push(performance.now() - expandStart);
        counts.treeExpand = box.querySelectorAll('[data-bson-row]').length;
        dispose();
        box.remove();
      }
      {
        const box = benchBox();
        const start = performance.now();
        const tree = window.document.createElement('div');
        tree.className = 'bson-tree';
        let arrayRow: HTMLDivElement | undefined;
        let array: BsonValue | undefined;
        if (document.type === 'object') {
          for (const field of document.fields) {
            const row = plainRow(field.name, field.value, 1, false);
            tree.appendChild(row);
            if (field.name === arrayName) {
              arrayRow = row;
              array = field.value;
            }
          }
        }
        box.appendChild(tree);
        await painted();
        times.plainMount.push(performance.now() - start);
        counts.plainMount = tree.children.length;
        const expandStart = performance.now();
        const elements = window.document.createDocumentFragment();
        if (array?.type === 'array') {
          array.values.forEach((element, position) => elements.appendChild(plainRow(`[${position}]`, element, 2, false)));
        }
        arrayRow!.querySelector('button')!.textContent = '-';
        arrayRow!.after(elements);
        await painted();
        times.plainExpand.push(performance.now() - expandStart);
        counts.plainExpand = tree.children.length;
        box.remove();
      }
    }
    return { times, counts };
  },

  /** Text and selection of the query input, and the completion list it shows. */
  queryInput() {
    const { state } = queryInputView();
    const items = Array.from(document.querySelectorAll<HTMLElement>('.query-completions [role="option"]'));
    return {
      text: state.doc.toString(),
      anchor: state.selection.main.anchor,
      head: state.selection.main.head,
      options: items.map((item) => item.querySelector('.query-completion-label')!.textContent),
      selected: items.findIndex((item) => item.getAttribute('aria-selected') === 'true'),
    };
  },
  /** Replaces the query input's text outside typing, with the caret at its end. */
  setQueryText(text: string) {
    const view = queryInputView();
    view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text }, selection: { anchor: text.length } });
    return null;
  },
  /** Puts the query input's caret at a position. */
  placeQueryCaret(position: number) {
    queryInputView().dispatch({ selection: { anchor: position } });
    return null;
  },
  /**
   * Milliseconds of explicit completion near the end of the text and of
   * JSON.parse of the strict text, interleaved round by round (each sample the
   * mean of `repeat` runs); also the option count and the token count.
   */
  completionTimings(text: string, strict: string, caret: number, catalogue: FieldCatalogue, rounds = 5, repeat = 1) {
    const times: Record<string, number[]> = { completion: [], parse: [] };
    let options = 0;
    for (let round = 0; round < rounds; round++) {
      let start = performance.now();
      for (let time = 0; time < repeat; time++)
        options = queryCompletions(text, caret, 'filter', catalogue, true)?.options.length ?? 0;
      times.completion.push((performance.now() - start) / repeat);
      start = performance.now();
      for (let time = 0; time < repeat; time++) JSON.parse(strict);
      times.parse.push((performance.now() - start) / repeat);
    }
    return { times, options, tokens: tokenizeQueryText(text).length };
  },
  /** Text, selection and folded ranges of the n-th source editor. */
  sourceEditor(index = 0) {
    const { state } = sourceEditorView(index);
    const folded: [number, number][] = [];
    foldedRanges(state).between(0, state.doc.length, (from, to) => {
      folded.push([from, to]);
    });
    return { text: state.doc.toString(), anchor: state.selection.main.anchor, head: state.selection.main.head, folded };
  },
  /** Puts the cursor of the n-th source editor at a position. */
  placeCursor(position: number, index = 0) {
    const view = sourceEditorView(index);
    view.dispatch({ selection: { anchor: position } });
    return null;
  },
  /** The text of every JSON result view, in page order. */
  jsonViews() {
    return Array.from(document.querySelectorAll<HTMLElement>('.json-result-view .cm-editor'), (dom) =>
      EditorView.findFromDOM(dom)!.state.doc.toString(),
    );
  },
  /**
   * Milliseconds of each round of formatting one page (the mean of `repeat`
   * runs), interleaved so that the formats and JSON.stringify of the same
   * tagged values share the page's conditions; also the output sizes.
   */
  formatTimings(page: BsonValue, rounds = 5, repeat = 1) {
    const times: Record<string, number[]> = { canonical: [], readable: [], stringify: [] };
    const sizes: Record<string, number> = {};
    const runs: [string, () => string][] = [
      ['canonical', () => formatExtendedJson(page, 'canonical')],
      ['readable', () => formatExtendedJson(page, 'readable')],
      ['stringify', () => JSON.stringify(page, null, 2)],
    ];
    for (let round = 0; round < rounds; round++) {
      for (const [name, run] of runs) {
        // Several runs a sample: the page's clock is coarse beside one run.
        const start = performance.now();
        let text = '';
        for (let time = 0; time < repeat; time++) text = run();
        times[name].push((performance.now() - start) / repeat);
        sizes[name] = text.length;
      }
    }
    return { times, sizes };
  },
  /** The stage sources result-cell shortcuts build, as the page builds them. */
  shortcutStages(cases: [ShortcutAction, string[], BsonValue | null, ShortcutOptions][]) {
    return cases.map(([action, path, value, options]) => buildShortcutStage(action, path, value ?? undefined, options));
  },
};
