// One workspace on screen: the explorer, a tree of the connection's databases
// and collections that fills in by itself, and the editor area with one or two
// groups of tabs. Everything that outlives the view (tabs, groups, ratio,
// selection, search, expansion) lives in the workspace model; the view reads
// it and asks the model to change it.
import {
  For,
  Index,
  Match,
  Show,
  Switch,
  createEffect,
  createMemo,
  createSelector,
  createSignal,
  on,
  onCleanup,
  onMount,
  untrack,
  type Accessor,
  type JSX,
} from 'solid-js';
import { Portal } from 'solid-js/web';
import { useClient } from '../clientContext';
import { ContextMenu, contextMenuAnchor, type MenuAnchor, type MenuEntry } from '../kit/ContextMenu';
import { KeepingFor } from '../kit/KeepingFor';
import { shownEntries } from '../dialogs/DialogRegistry';
import { keyName } from '../kit/focus';
import { useWriteProtection } from '../protection/context';
import { ProtectionMark, WriteProtectionChip } from '../protection/WriteProtection';
import type { ProtectionScope } from '../protection/rules';
import { AggregationTab } from '../aggregation/AggregationTab';
import { topLevelFields } from '../query/fieldCatalogue';
import { QueryTab } from '../results/QueryTab';
import { ShellTab } from '../shell/ShellTab';
import { TabRenameDialog } from './TabRenameDialog';
import type { TabTemplate, WorkspaceModel } from './WorkspaceModel';
import { createExplorerLoader } from './explorerLoader';
import { explorerRequests, isSystemDatabase } from './explorerRequests';
import { keepUnchanged, normalizedSearch, visibleTree, type Membership, type VisibleDatabase } from './explorerTree';
import type { StoredTab, WorkspaceRecord } from './storedWorkspace';
import './workspace.css';

export const EMPTY_GROUP_TITLE = 'A place to explore.';
export const EMPTY_GROUP_TEXT = 'Open a collection from the explorer. New tabs and duplicates never run automatically.';
export const DIVIDER_LABEL = 'Left editor group width';
export const SEARCH_LABEL = 'Search databases / collections';
export const MIN_RATIO = 25;
export const MAX_RATIO = 75;
const DIVIDER_WIDTH = 12;

type ViewSets = ReadonlyMap<string, ReadonlySet<string>>;
const NO_VIEWS: ViewSets = new Map();
const sameViewSets = (a: ViewSets, b: ViewSets) =>
  a === b ||
  (a.size === b.size &&
    [...a].every(([database, names]) => {
      const other = b.get(database);
      return other !== undefined && other.size === names.size && [...names].every((name) => other.has(name));
    }));

export type SingleClick = 'select' | 'existing' | 'open';
export type DoubleClick = 'reuse' | 'new';

export interface WorkspaceViewProps {
  /** A saved connection id, or "workspace:" and a named workspace's id. */
  id: string;
  model: WorkspaceModel;
  revision: Accessor<number>;
  pane?: 'explorer' | 'editor';
  membership?: Membership;
  /** The workspace the explorer opens tabs into; the view's own by default. */
  tabOwnerId?: string;
  explorerClicks?: { explorerSingleClick?: SingleClick; explorerDoubleClick?: DoubleClick };
  syncExplorer?: boolean;
  explorerSearch?: { value: string; onChange: (value: string) => void };
  onExplorerMatch?: (matches: boolean) => void;
  explorerToolbarTarget?: HTMLElement;
  connectionName: (id: string) => string;
  connectionColor: (id: string) => string | undefined;
  explorerSizing?: { width: number; resize: (width: number) => void };
  enabledFilterModes?: readonly string[];
  defaultFilterMode?: string;
}

export const clampRatio = (value: number) => Math.min(MAX_RATIO, Math.max(MIN_RATIO, Math.round(value)));

/** The grid columns of the editor area for its groups. */
export function groupColumns(groups: number, ratio: number): string {
  return groups === 2 ? `minmax(0, ${ratio}fr) ${DIVIDER_WIDTH}px minmax(0, ${100 - ratio}fr)` : 'minmax(0, 1fr)';
}

const sameNames = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((name, index) => name === b[index]);

const tabName = (tab: StoredTab) => tab.title ?? tab.collection;

const templateOf = (tab: StoredTab): TabTemplate => {
  const template: TabTemplate = { filter: tab.filter, limit: tab.limit };
  if (tab.kind !== undefined) template.kind = tab.kind;
  if (tab.aggregation !== undefined) template.aggregation = tab.aggregation;
  if (tab.shellMember !== undefined) template.shellMember = tab.shellMember;
  if (tab.connectionId !== undefined) template.connectionId = tab.connectionId;
  if (tab.sort !== undefined) template.sort = tab.sort;
  if (tab.projection !== undefined) template.projection = tab.projection;
  if (tab.title !== undefined) template.title = tab.title;
  if (tab.view !== undefined) template.view = tab.view;
  return template;
};

export function WorkspaceView(props: WorkspaceViewProps): JSX.Element {
  const owner = () => props.tabOwnerId ?? props.id;
  const showExplorer = () => props.pane !== 'editor';
  const showEditor = () => props.pane !== 'explorer';
  return (
    <div
      class="workspace-body"
      classList={{
        'explorer-only': props.pane === 'explorer',
        'editor-only': props.pane === 'editor',
        'resizable-explorer': props.explorerSizing !== undefined && props.pane === undefined,
      }}
      style={props.explorerSizing ? { '--explorer-width': `${props.explorerSizing.width}px` } : undefined}
    >
      <Show when={showExplorer()}>
        <Explorer {...props} owner={owner()} />
      </Show>
      <Show when={showExplorer() && showEditor() && props.explorerSizing}>{(sizing) => <ExplorerSplitter sizing={sizing()} />}</Show>
      <Show when={showEditor()}>
        <EditorArea
          model={props.model}
          revision={props.revision}
          owner={owner()}
          connectionName={props.connectionName}
          connectionColor={props.connectionColor}
        />
      </Show>
    </div>
  );
}

function ExplorerSplitter(props: { sizing: { width: number; resize: (width: number) => void } }): JSX.Element {
  let start = 0;
  let startWidth = 0;
  return (
    <div
      class="explorer-divider"
      role="separator"
      aria-orientation="vertical"
      aria-label="Explorer width"
      tabindex={0}
      onKeyDown={(event) => {
        const step = { ArrowLeft: -10, ArrowRight: 10 }[keyName(event)];
        if (step === undefined) return;
        event.preventDefault();
        props.sizing.resize(props.sizing.width + step);
      }}
      onPointerDown={(event) => {
        if (event.button !== 0) return;
        event.currentTarget.setPointerCapture(event.pointerId);
        start = event.clientX;
        startWidth = props.sizing.width;
      }}
      onPointerMove={(event) => {
        if (!event.currentTarget.hasPointerCapture(event.pointerId)) return;
        props.sizing.resize(startWidth + event.clientX - start);
      }}
    />
  );
}

// ------------------------------------------------------------------ explorer

interface ExplorerProps extends WorkspaceViewProps {
  owner: string;
}

type ItemKey = string;
const databaseKey = (database: string): ItemKey => JSON.stringify([database]);
const collectionKey = (database: string, collection: string): ItemKey => JSON.stringify([database, collection]);

function Explorer(props: ExplorerProps): JSX.Element {
  const client = useClient();
  const protection = useWriteProtection();
  const model = props.model;
  const id = props.id;
  const requests = explorerRequests(model);
  const loader = createExplorerLoader({
    id,
    model,
    revision: props.revision,
    client,
    showsDatabase: props.membership ? (database) => props.membership!.showsDatabase(database) : undefined,
  });
  const record = (): WorkspaceRecord | undefined => (props.revision(), model.workspace(id));
  const session = () => (props.revision(), model.session(id));
  const connected = () => session().connected;
  const search = () => (props.explorerSearch ? props.explorerSearch.value : (record()?.search ?? ''));
  const setSearch = (value: string) => {
    if (props.explorerSearch) props.explorerSearch.onChange(value);
    else {
      const current = model.ensure(id);
      if (current.search === value) return;
      current.search = value;
      model.changed(true);
    }
  };
  const searching = () => normalizedSearch(search()) !== '';
  const tree = createMemo<VisibleDatabase[]>((previous) =>
    keepUnchanged(
      previous,
      visibleTree({
        databases: loader.databases(),
        collections: loader.collections(),
        search: search(),
        expandedDatabases: record()?.expandedDatabases ?? [],
        membership: props.membership,
      }),
    ),
  );
  // The rows are keyed by database name; each reads its own database, which
  // stays the same object while its content does.
  const shownNames = createMemo(() => tree().map((database) => database.name), [], { equals: sameNames });
  const shownDatabases = createMemo(() => new Map(tree().map((database) => [database.name, database])));
  createEffect(() => {
    const report = props.onExplorerMatch;
    if (!report) return;
    report(
      !searching() ||
        loader.loading() ||
        loader.error() !== '' ||
        [...loader.collections().values()].some((entry) => entry.error !== undefined) ||
        !connected() ||
        tree().length > 0,
    );
  });

  onMount(() => {
    if (props.pane !== 'editor') void model.connect(id, () => client.call('connect_connection', { id }));
  });
  // Scroll positions wait a moment before they are saved; a hidden page or a closed view saves them now.
  const onVisibility = () => {
    if (document.visibilityState === 'hidden') model.flushScroll();
  };
  document.addEventListener('visibilitychange', onVisibility);
  onCleanup(() => {
    document.removeEventListener('visibilitychange', onVisibility);
    model.flushScroll();
  });
  const retryConnection = () => void model.connect(id, () => client.call('connect_connection', { id }), true);

  // ------------------------------------------------------------ selection
  const select = (database: string, collection: string) => {
    const current = model.ensure(id);
    current.database = database;
    current.collection = collection;
  };
  const setExpanded = (database: string, expanded: boolean) => {
    const current = model.ensure(id);
    const list = current.expandedDatabases ?? [];
    const has = list.includes(database);
    if (expanded === has) return;
    current.expandedDatabases = expanded ? [...list, database] : list.filter((name) => name !== database);
  };
  // Rows read these two instead of the revision, so a keystroke in the
  // search re-renders only the rows whose selection or view mark changed.
  const selectedKey = createMemo(() => {
    const current = record();
    return current?.collection ? collectionKey(current.database, current.collection) : '';
  });
  // Which names are views: a snapshot that changes only when they do, read by
  // the rows through a selector, so that a model change leaving the views as
  // they were visits no row (a thousand rows reading a memo are each visited
  // on every change of the model, even when its value stays).
  const viewSets = createMemo<ViewSets>(
    () => {
      props.revision();
      const entry = model.viewNames.get(id);
      if (!entry || entry.generation !== session().generation) return NO_VIEWS;
      return new Map(entry.databases);
    },
    NO_VIEWS,
    { equals: sameViewSets },
  );
  const isViewRow = createSelector<ViewSets, ItemKey>(viewSets, (key, views) => {
    const [database, collection] = JSON.parse(key) as [string, string];
    return views.get(database)?.has(collection) ?? false;
  });
  const isExpanded = (database: string) => searching() || (record()?.expandedDatabases ?? []).includes(database);

  // A tab the last single click opened, so that the double click that follows does not open another.
  let lastOpened: { database: string; collection: string; tabId: string } | undefined;
  const tabExists = (tabId: string) => model.tab(props.owner, tabId) !== undefined;
  const activateOrOpen = (database: string, collection: string) => model.activateCollection(props.owner, id, database, collection);
  const openNew = (database: string, collection: string) => model.open(props.owner, database, collection, 'new', undefined, id);

  const clickDatabase = (database: string) => {
    select(database, '');
    if (!searching()) setExpanded(database, !isExpanded(database));
    model.changed(true);
  };

  const clickCollection = (event: MouseEvent, database: string, collection: string) => {
    if (event.detail > 1) return;
    select(database, collection);
    lastOpened = undefined;
    if (event.ctrlKey || event.metaKey) {
      openNew(database, collection);
      return;
    }
    const mode = props.explorerClicks?.explorerSingleClick ?? 'select';
    if (mode === 'existing') {
      if (model.activateCollection(props.owner, id, database, collection, true) === undefined) model.changed(true);
      return;
    }
    if (mode === 'open') {
      const found = model.activateCollection(props.owner, id, database, collection, true);
      if (found === undefined) lastOpened = { database, collection, tabId: openNew(database, collection) };
      return;
    }
    model.changed(true);
  };

  const doubleClickCollection = (event: MouseEvent, database: string, collection: string) => {
    if (event.ctrlKey || event.metaKey) return;
    const opened = lastOpened;
    if (opened && opened.database === database && opened.collection === collection && tabExists(opened.tabId)) return;
    if ((props.explorerClicks?.explorerDoubleClick ?? 'reuse') === 'new') openNew(database, collection);
    else activateOrOpen(database, collection);
  };

  // ---------------------------------------------------------------- focus
  let treeElement: HTMLDivElement | undefined;
  const [focusKey, setFocusKey] = createSignal<ItemKey>();
  const items = () => Array.from(treeElement?.querySelectorAll<HTMLElement>('[role="treeitem"]') ?? []);
  const focusItem = (key: ItemKey | undefined) => {
    if (key === undefined) return;
    setFocusKey(key);
    queueMicrotask(() =>
      items()
        .find((element) => element.dataset.key === key)
        ?.focus(),
    );
  };
  const shown = (database: string, collection?: string) => {
    const entry = shownDatabases().get(database);
    return entry !== undefined && (collection === undefined || (entry.expanded && entry.collections.includes(collection)));
  };
  const rovingKey = createMemo(() => {
    const wanted = focusKey();
    if (wanted !== undefined) {
      const [database, collection] = JSON.parse(wanted) as [string, string?];
      if (shown(database, collection)) return wanted;
      // A collection row that went away (dropped, or hidden by a search) hands its place to its database.
      if (collection !== undefined && shown(database)) return databaseKey(database);
    }
    const current = record();
    if (current?.collection && shown(current.database, current.collection)) return collectionKey(current.database, current.collection);
    const first = tree()[0];
    return first ? databaseKey(first.name) : undefined;
  });
  // A renamed collection keeps the focus mark under its new name.
  let seenRename = model.lastCollectionRename;
  createEffect(() => {
    const renamed = (props.revision(), model.lastCollectionRename);
    if (renamed === seenRename) return;
    seenRename = renamed;
    if (renamed?.id === id && untrack(focusKey) === collectionKey(renamed.database, renamed.collection))
      setFocusKey(collectionKey(renamed.database, renamed.newName));
  });
  // Focus given to the tree itself (a closing dialog whose row went away
  // gives it there) goes on to the focus-marked row: at once when that row is
  // the one wanted, else once the listing has settled and nothing better can
  // come. Every namespace change lists the tree afresh, row by row.
  const passFocusOn = () => {
    // Everything is read before the focus is looked at, so that the effect
    // below runs again on each change of the listing.
    const key = rovingKey();
    const wanted = focusKey();
    const [database, collection] = wanted === undefined ? [] : (JSON.parse(wanted) as [string, string?]);
    const entry = database === undefined ? undefined : loader.collections().get(database);
    // The wanted collection may still come while its open database is being listed.
    const listing =
      collection !== undefined &&
      shown(database!) &&
      isExpanded(database!) &&
      (entry === undefined || (entry.names === undefined && entry.error === undefined));
    const settled = !loader.loading() && loader.inFlight() === 0 && !listing;
    if (key === undefined || document.activeElement !== treeElement) return;
    if (key === wanted || settled) focusItem(key);
  };
  createEffect(passFocusOn);
  // Only the rows whose key gains or loses the mark update.
  const isRoving = createSelector(rovingKey);
  const isSelected = createSelector(selectedKey);

  const moveFocus = (from: HTMLElement, key: string) => {
    const list = items();
    const index = list.indexOf(from);
    const target =
      key === 'ArrowDown'
        ? list[Math.min(list.length - 1, index + 1)]
        : key === 'ArrowUp'
          ? list[Math.max(0, index - 1)]
          : key === 'Home'
            ? list[0]
            : list[list.length - 1];
    if (target) focusItem(target.dataset.key);
  };

  const itemKeys = (
    event: KeyboardEvent & { currentTarget: HTMLElement },
    item: { database: string; collection?: string; expanded?: boolean },
  ) => {
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    const anchor = contextMenuAnchor(event);
    if (anchor) {
      openItemMenu(anchor, item.database, item.collection);
      return;
    }
    const key = keyName(event);
    if (event.shiftKey && key !== 'Tab') return;
    switch (key) {
      case 'Enter':
      case ' ':
        event.preventDefault();
        if (item.collection === undefined) clickDatabase(item.database);
        else {
          select(item.database, item.collection);
          activateOrOpen(item.database, item.collection);
        }
        return;
      case 'ArrowRight':
        event.preventDefault();
        if (item.collection !== undefined) return;
        if (!item.expanded) {
          setExpanded(item.database, true);
          model.changed(true);
        } else {
          const next = items()[items().indexOf(event.currentTarget) + 1];
          if (next && JSON.parse(next.dataset.key!)[0] === item.database && next.dataset.level === '2') focusItem(next.dataset.key);
        }
        return;
      case 'ArrowLeft':
        event.preventDefault();
        if (item.collection === undefined) {
          if (item.expanded && !searching()) {
            setExpanded(item.database, false);
            model.changed(true);
          }
        } else focusItem(databaseKey(item.database));
        return;
      case 'ArrowDown':
      case 'ArrowUp':
      case 'Home':
      case 'End':
        event.preventDefault();
        moveFocus(event.currentTarget, key);
        return;
    }
  };

  // ------------------------------------------------------ following the tab
  let followed = '';
  createEffect(() => {
    if (props.pane === 'editor' || props.syncExplorer === false) return;
    props.revision();
    const ownerRecord = model.workspace(props.owner);
    const group = ownerRecord?.groups[ownerRecord.activeGroup];
    const tab = group?.tabs.find((candidate) => candidate.id === group.active);
    const key = tab ? JSON.stringify([tab.id, tab.database, tab.collection, tab.connectionId ?? '']) : '';
    if (key === followed) return;
    followed = key;
    if (!tab || tab.kind === 'shell' || !tab.database || !tab.collection) return;
    const current = model.workspace(id);
    if (model.connectionFor(props.owner, tab) !== id) {
      if (current?.collection) {
        select('', '');
        model.changed(true);
      }
      return;
    }
    if (props.membership && !props.membership.showsCollection(tab.database, tab.collection)) return;
    select(tab.database, tab.collection);
    const text = normalizedSearch(search());
    if (text !== '' && !tab.database.toLowerCase().includes(text) && !tab.collection.toLowerCase().includes(text)) setSearch('');
    setExpanded(tab.database, true);
    model.changed(true);
    revealWhenShown(collectionKey(tab.database, tab.collection));
  });
  let reveal: ItemKey | undefined;
  const revealWhenShown = (key: ItemKey) => {
    reveal = key;
    tryReveal();
  };
  const tryReveal = () => {
    if (reveal === undefined) return;
    const element = items().find((candidate) => candidate.dataset.key === reveal);
    if (!element) return;
    reveal = undefined;
    element.closest('details')?.setAttribute('open', '');
    element.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  };
  createEffect(on(tree, () => queueMicrotask(tryReveal)));

  // ---------------------------------------------------------------- menus
  const [menu, setMenu] = createSignal<{ anchor: MenuAnchor; label: string; entries: MenuEntry[] }>();
  const protectionEntry = (label: string, scope: ProtectionScope): MenuEntry[] =>
    protection ? [{ label, run: () => protection.open(scope) }] : [];
  const pasteEntry = (database: string): MenuEntry => {
    const source = (props.revision(), model.collectionClipboard);
    return {
      label: source ? `Paste collection (${source.database}.${source.collection})` : 'Paste collection',
      icon: 'paste',
      disabled: !source || isSystemDatabase(database),
      run: () => requests.paste(id, database),
    };
  };
  const connectionEntries = (): MenuEntry[] => [
    ...protectionEntry('Write Protection', { id }),
    { label: 'Open Shell', icon: 'shell', run: () => requests.shell(props.owner, id, 'admin') },
    { separator: true },
    { label: 'Create database', icon: 'add', opens: 'namespace', run: () => requests.namespace(id, 'create_database') },
    { label: 'Import backup…', icon: 'upload', run: () => requests.backup({ id, direction: 'import' }) },
    { separator: true },
    { label: 'Manage users and roles…', opens: 'access', run: () => requests.access(id, 'admin') },
  ];
  const databaseEntries = (database: string): MenuEntry[] => [
    ...protectionEntry('Write protection…', { id, database }),
    { label: 'Open Shell', icon: 'shell', run: () => requests.shell(props.owner, id, database) },
    { separator: true },
    {
      label: 'Create collection',
      icon: 'add',
      opens: 'namespace',
      run: () => requests.namespace(id, 'create_collection', database),
    },
    { label: 'Create view…', opens: 'view', run: () => requests.view(id, database, '') },
    pasteEntry(database),
    { separator: true },
    { label: 'Export database…', icon: 'download', run: () => requests.backup({ id, direction: 'export', database }) },
    {
      label: 'Import backup…',
      icon: 'upload',
      run: () => requests.backup({ id, direction: 'import', database }),
    },
    { separator: true },
    { label: 'Manage users and roles…', opens: 'access', run: () => requests.access(id, database) },
    { separator: true },
    {
      label: 'Drop database',
      icon: 'delete',
      danger: true,
      opens: 'namespace',
      run: () => requests.namespace(id, 'drop_database', database, '', loader.collections().get(database)?.names?.length),
    },
  ];
  const openEntries = (database: string, collection: string): MenuEntry[] => [
    { label: 'Open', icon: 'open', run: () => activateOrOpen(database, collection) },
    { label: 'New tab', icon: 'add', run: () => openNew(database, collection) },
    {
      label: 'Open to side',
      icon: 'split',
      run: () => model.open(props.owner, database, collection, 'side', undefined, id),
    },
    { label: 'Open aggregation', run: () => model.openAggregation(props.owner, id, database, collection) },
  ];
  const collectionEntries = (database: string, collection: string): MenuEntry[] => {
    const target = { id, database, collection };
    const insertReason = model.documentInsertReason(id, database, collection);
    return [
      ...protectionEntry('Write protection…', target),
      ...openEntries(database, collection),
      { separator: true },
      {
        label: 'Insert document…',
        icon: 'add',
        disabled: model.insertion !== undefined || insertReason !== '',
        run: () => model.requestDocumentInsert(id, database, collection),
      },
      {
        label: 'Collection tools',
        children: [
          { label: 'Collection statistics…', opens: 'statistics', run: () => requests.statistics(target) },
          { label: 'Analyze schema…', opens: 'schema', run: () => requests.schema(target) },
          { separator: true },
          { label: 'Manage indexes…', opens: 'indexes', run: () => requests.indexes(target) },
          { label: 'Relations…', icon: 'link', run: () => requests.relations(target) },
          { label: 'Create view…', opens: 'view', run: () => requests.view(id, database, collection) },
        ],
      },
      { separator: true },
      { label: 'Copy collection', icon: 'copy', run: () => requests.copy(target) },
      pasteEntry(database),
      {
        label: 'Rename collection…',
        icon: 'edit',
        opens: 'namespace',
        run: () => requests.namespace(id, 'rename_collection', database, collection),
      },
      { separator: true },
      {
        label: 'Import / export',
        children: [
          {
            label: 'Export documents…',
            icon: 'download',
            run: () =>
              requests.transfer({
                ...target,
                direction: 'export',
                columns: topLevelFields(model.queryFields(id, database, collection)),
              }),
          },
          {
            label: 'Import documents (JSON/CSV)…',
            icon: 'upload',
            run: () => requests.transfer({ ...target, direction: 'import' }),
          },
          { separator: true },
          {
            label: 'Export collection backup…',
            icon: 'download',
            run: () => requests.backup({ id, direction: 'export', database, collection }),
          },
          {
            label: 'Import collection backup…',
            icon: 'upload',
            run: () => requests.backup({ id, direction: 'import', database, collection }),
          },
        ],
      },
      { separator: true },
      {
        label: 'Drop collection',
        icon: 'delete',
        danger: true,
        opens: 'namespace',
        run: () => requests.namespace(id, 'drop_collection', database, collection),
      },
    ];
  };
  const viewEntries = (database: string, view: string): MenuEntry[] => {
    const target = { id, database, collection: view };
    return [
      ...protectionEntry('Write protection…', target),
      ...openEntries(database, view),
      { separator: true },
      {
        label: 'View tools',
        children: [
          {
            label: 'Edit view definition…',
            icon: 'edit',
            opens: 'view',
            run: () => requests.view(id, database, '', view, 'update'),
          },
          { label: 'Analyze schema…', opens: 'schema', run: () => requests.schema(target) },
          { label: 'Relations…', icon: 'link', run: () => requests.relations(target) },
          { separator: true },
          { label: 'Create view…', opens: 'view', run: () => requests.view(id, database, view) },
        ],
      },
      {
        label: 'Export documents…',
        icon: 'download',
        run: () =>
          requests.transfer({
            ...target,
            direction: 'export',
            columns: topLevelFields(model.queryFields(id, database, view)),
          }),
      },
      { separator: true },
      {
        label: 'Drop view…',
        icon: 'delete',
        danger: true,
        opens: 'view',
        run: () => requests.view(id, database, '', view, 'drop'),
      },
    ];
  };
  const openItemMenu = (anchor: MenuAnchor, database?: string, collection?: string) => {
    if (database === undefined) setMenu({ anchor, label: 'Explorer actions', entries: connectionEntries() });
    else if (collection === undefined) setMenu({ anchor, label: `${database} actions`, entries: databaseEntries(database) });
    else if (model.isView(id, database, collection))
      setMenu({ anchor, label: `${database}.${collection} view actions`, entries: viewEntries(database, collection) });
    else
      setMenu({
        anchor,
        label: `${database}.${collection} actions`,
        entries: collectionEntries(database, collection),
      });
  };
  const onMenuEvent = (event: MouseEvent | KeyboardEvent, database?: string, collection?: string) => {
    const anchor = contextMenuAnchor(event);
    if (anchor) openItemMenu(anchor, database, collection);
  };

  // -------------------------------------------------------------- toolbar
  const toolbar = () => (
    <div
      class="explorer-toolbar"
      role="toolbar"
      aria-label="Connection actions"
      onClick={(event) => event.stopPropagation()}
      onDblClick={(event) => event.stopPropagation()}
      onKeyDown={(event) => event.stopPropagation()}
      onContextMenu={(event) => event.stopPropagation()}
    >
      <ToolbarButton
        label="Replica set status"
        icon="M12 3a3 3 0 1 0 0 .01 M5 17a3 3 0 1 0 0 .01 M19 17a3 3 0 1 0 0 .01 M10 8l-3 6 M14 8l3 6 M8 17h8"
        disabled={!connected()}
        run={() => model.requestReplicaSetStatus(id)}
      />
      <ToolbarButton
        label="Open Shell"
        icon="M3 4h18v16H3Z m4 5 3 3-3 3 M13 15h4"
        disabled={!connected()}
        run={() => requests.shell(props.owner, id, 'admin')}
        onMenu={(event) => onMenuEvent(event)}
      />
      <ToolbarButton
        label="Import backup…"
        icon="M12 15V3 m-5 5 5-5 5 5 M4 16v5h16v-5"
        disabled={!connected()}
        run={() => requests.backup({ id, direction: 'import' })}
      />
      <Show when={model.dialogs.has('namespace')}>
        <ToolbarButton
          label="Create database"
          icon="M12 4v16 M4 12h16"
          disabled={!connected()}
          run={() => void requests.namespace(id, 'create_database')}
        />
      </Show>
      <ToolbarButton
        label="Refresh explorer"
        icon="M20 11a8 8 0 1 0-2 5.3 M20 4v7h-7"
        disabled={!connected() || loader.loading()}
        run={() => loader.refresh()}
      />
    </div>
  );

  const nameOf = () => props.connectionName(id);
  const color = () => props.connectionColor(id);

  // ---------------------------------------------------------------- render
  return (
    <aside
      class="collection-sidebar explorer"
      aria-label="Explorer"
      onContextMenu={(event) => {
        if (event.target === event.currentTarget || event.target === treeElement) onMenuEvent(event);
      }}
    >
      <Show when={!props.explorerSearch}>
        <h2 class="explorer-heading">EXPLORER</h2>
        <ExplorerSearch value={search()} onChange={setSearch} />
      </Show>
      <Show when={props.explorerToolbarTarget}>{(target) => <Portal mount={target()}>{toolbar()}</Portal>}</Show>
      <Show when={!props.explorerSearch && !props.explorerToolbarTarget}>
        <div
          class="explorer-row explorer-connection-row"
          style={color() ? { '--connection-color': color() } : undefined}
          data-colored={color() ? 'true' : undefined}
          tabindex={0}
          aria-haspopup="menu"
          aria-label={nameOf()}
          onContextMenu={(event) => onMenuEvent(event)}
          onKeyDown={(event) => onMenuEvent(event)}
        >
          <ConnectionIcon />
          <span class="explorer-name explorer-connection-name" title={nameOf()}>
            {nameOf()}
          </span>
          <ProtectionMark scope={{ id }} />
          {toolbar()}
        </div>
      </Show>
      <ExplorerStatus session={session()} loading={loader.loading()} error={loader.error()} onRetry={retryConnection} />
      <div
        ref={treeElement}
        class="explorer-tree"
        role="tree"
        tabindex={-1}
        aria-label={`${nameOf()} databases and collections`}
        onContextMenu={(event) => {
          if (event.target === event.currentTarget) onMenuEvent(event);
        }}
        onFocus={(event) => {
          if (event.target === event.currentTarget) passFocusOn();
        }}
        // One listener for every row's focus, not one per row.
        onFocusIn={(event) => {
          const target = event.target as HTMLElement;
          if (target.getAttribute('role') === 'treeitem' && target.dataset.key !== undefined) setFocusKey(target.dataset.key);
        }}
      >
        {/* Rows are keyed by name: a row under the pointer survives the list filling in. */}
        <For each={shownNames()}>
          {(name) => (
            <Show when={shownDatabases().get(name)}>
              {(database) => (
                <>
                  <DatabaseRow
                    database={database()}
                    id={id}
                    focusable={isRoving(databaseKey(name))}
                    selected={(record()?.database ?? '') === name && !record()?.collection}
                    onClick={() => clickDatabase(name)}
                    onKeyDown={(event) => itemKeys(event, { database: name, expanded: database().expanded })}
                    onContextMenu={(event) => onMenuEvent(event, name)}
                  />
                  <Show when={database().expanded}>
                    <DatabaseChildren database={database()} loaderRetry={() => loader.retry(name)} membership={props.membership} />
                    {/* A search keystroke that hides rows and shows them again reuses them. */}
                    <KeepingFor each={database().collections} keepUntil={database().entry}>
                      {(collection) => {
                        const key = collectionKey(name, collection);
                        return (
                          <CollectionRow
                            id={id}
                            itemKey={key}
                            database={name}
                            collection={collection}
                            view={isViewRow(key)}
                            focusable={isRoving(key)}
                            selected={isSelected(key)}
                            onClick={(event) => clickCollection(event, name, collection)}
                            onDblClick={(event) => doubleClickCollection(event, name, collection)}
                            onKeyDown={(event) => itemKeys(event, { database: name, collection })}
                            onContextMenu={(event) => onMenuEvent(event, name, collection)}
                          />
                        );
                      }}
                    </KeepingFor>
                  </Show>
                </>
              )}
            </Show>
          )}
        </For>
        <Show when={connected() && !loader.loading() && loader.error() === '' && tree().length === 0}>
          <p class="muted explorer-empty">
            {loader.databases().length > 0 ? 'No matching databases or collections.' : 'No databases available.'}
          </p>
        </Show>
      </div>
      <Show when={menu()} keyed>
        {(open) => (
          <ContextMenu
            anchor={open.anchor}
            label={open.label}
            actions={shownEntries(open.entries, model.dialogs)}
            onClose={() => setMenu()}
          />
        )}
      </Show>
    </aside>
  );
}

function ExplorerStatus(props: {
  session: { connected: boolean; connecting: boolean; connectionError?: string };
  loading: boolean;
  error: string;
  onRetry: () => void;
}): JSX.Element {
  return (
    <>
      <Show when={props.session.connectionError}>
        {(text) => (
          <div class="explorer-status" role="alert">
            <p class="connection-error">{text()}</p>
            <button type="button" class="secondary-action" onClick={() => props.onRetry()}>
              Retry connection
            </button>
          </div>
        )}
      </Show>
      <Show when={!props.session.connected && !props.session.connectionError}>
        <p class="muted explorer-status" role="status">
          {props.session.connecting ? 'Connecting...' : 'Disconnected'}
        </p>
      </Show>
      <Show when={props.session.connected && props.loading}>
        <p class="muted explorer-status" role="status">
          Loading databases...
        </p>
      </Show>
      <Show when={props.session.connected && props.error !== ''}>
        <p class="connection-error explorer-status" role="alert">
          {props.error}
        </p>
      </Show>
    </>
  );
}

function DatabaseRow(props: {
  database: VisibleDatabase;
  id: string;
  focusable: boolean;
  selected: boolean;
  onClick: () => void;
  onKeyDown: (event: KeyboardEvent & { currentTarget: HTMLElement }) => void;
  onContextMenu: (event: MouseEvent) => void;
}): JSX.Element {
  const countLabel = () => {
    const entry = props.database.entry;
    if (props.database.count !== undefined) return `${props.database.count} collections`;
    if (entry?.error !== undefined) return 'Collection count unavailable';
    return 'Loading collection count';
  };
  return (
    <div
      class="explorer-row explorer-database"
      role="treeitem"
      aria-level={1}
      data-level="1"
      data-key={databaseKey(props.database.name)}
      aria-expanded={props.database.expanded ? 'true' : 'false'}
      aria-selected={props.selected ? 'true' : 'false'}
      tabindex={props.focusable ? 0 : -1}
      onClick={() => props.onClick()}
      onKeyDown={(event) => props.onKeyDown(event)}
      onContextMenu={(event) => props.onContextMenu(event)}
    >
      <svg class="explorer-chevron" viewBox="0 0 16 16" aria-hidden="true">
        <path d={props.database.expanded ? 'm4 6 4 4 4-4' : 'm6 4 4 4-4 4'} />
      </svg>
      <DatabaseIcon />
      <span class="explorer-name" title={props.database.name}>
        {props.database.name}
      </span>
      <ProtectionMark scope={{ id: props.id, database: props.database.name }} />
      <span class="explorer-count" aria-label={countLabel()} title={countLabel()}>
        {props.database.count ?? '-'}
      </span>
    </div>
  );
}

function CollectionRow(props: {
  id: string;
  itemKey: ItemKey;
  database: string;
  collection: string;
  view: boolean;
  focusable: boolean;
  selected: boolean;
  onClick: (event: MouseEvent) => void;
  onDblClick: (event: MouseEvent) => void;
  onKeyDown: (event: KeyboardEvent & { currentTarget: HTMLElement }) => void;
  onContextMenu: (event: MouseEvent) => void;
}): JSX.Element {
  const key = props.itemKey;
  const scope = { id: props.id, database: props.database, collection: props.collection };
  return (
    <div
      class="explorer-row explorer-collection"
      role="treeitem"
      aria-level={2}
      data-level="2"
      data-key={key}
      tabindex={props.focusable ? 0 : -1}
      aria-selected={props.selected ? 'true' : 'false'}
      onClick={(event) => props.onClick(event)}
      onDblClick={(event) => props.onDblClick(event)}
      onKeyDown={(event) => props.onKeyDown(event)}
      onContextMenu={(event) => props.onContextMenu(event)}
    >
      {props.view ? <ViewIcon /> : <CollectionIcon />}
      <span class="explorer-name" title={props.collection}>
        {props.collection}
      </span>
      <ProtectionMark scope={scope} />
      <Show when={props.view}>
        <span class="explorer-index-badge explorer-view-badge">View</span>
      </Show>
    </div>
  );
}

function DatabaseChildren(props: { database: VisibleDatabase; loaderRetry: () => void; membership?: Membership }): JSX.Element {
  const entry = () => props.database.entry;
  const loading = () => entry() === undefined || (entry()!.names === undefined && entry()!.error === undefined);
  return (
    <>
      <Show when={loading()}>
        <p class="muted explorer-child-status" role="status">
          Loading {props.database.name} collections...
        </p>
      </Show>
      <Show when={entry()?.error}>
        {(text) => (
          <div class="explorer-child-status" role="alert">
            <p class="connection-error">{text()}</p>
            <button type="button" class="secondary-action" onClick={() => props.loaderRetry()}>
              Retry {props.database.name}
            </button>
          </div>
        )}
      </Show>
      <Show when={entry()?.names !== undefined && props.database.collections.length === 0}>
        <p class="muted explorer-child-status">
          {props.membership ? 'No visible collections' : 'No collections'} in {props.database.name}.
        </p>
      </Show>
    </>
  );
}

function ToolbarButton(props: {
  label: string;
  icon: string;
  disabled: boolean;
  run: () => void;
  /** The button's own context menu, by pointer or keyboard. */
  onMenu?: (event: MouseEvent | KeyboardEvent) => void;
}): JSX.Element {
  return (
    <button
      type="button"
      class="explorer-tool"
      aria-label={props.label}
      title={props.label}
      disabled={props.disabled}
      onClick={() => props.run()}
      onContextMenu={(event) => props.onMenu?.(event)}
      onKeyDown={(event) => props.onMenu?.(event)}
    >
      <svg viewBox="0 0 24 24" aria-hidden="true">
        <path d={props.icon} />
      </svg>
    </button>
  );
}

// Icons are static markup: a row copies them without setting anything, which
// counts when a search puts a thousand rows on the screen at once.
const ConnectionIcon = () => (
  <svg class="explorer-icon connection-icon" viewBox="0 0 24 24" aria-hidden="true">
    <path d="M9 3v5 M15 3v5 M6 8h12v4a6 6 0 0 1-12 0Z M12 18v3" />
  </svg>
);
const DatabaseIcon = () => (
  <svg class="explorer-icon database-icon" viewBox="0 0 24 24" aria-hidden="true">
    <path d="M4 6c0-4 16-4 16 0v12c0 4-16 4-16 0Z M4 6c0 4 16 4 16 0 M4 12c0 4 16 4 16 0" />
  </svg>
);
// A search can put a thousand collection rows on the screen at once: their
// icons are one shared image each (a mask in the text colour), not a drawing
// of their own per row.
const CollectionIcon = () => <span class="explorer-icon collection-icon" aria-hidden="true" />;
const ViewIcon = () => <span class="explorer-icon view-icon" aria-hidden="true" />;

/** The explorer's search box. */
export function ExplorerSearch(props: { value: string; onChange: (value: string) => void }): JSX.Element {
  let input!: HTMLInputElement;
  return (
    <div class="explorer-search">
      <input
        ref={input}
        type="text"
        aria-label={SEARCH_LABEL}
        placeholder={SEARCH_LABEL}
        autocomplete="off"
        spellcheck={false}
        value={props.value}
        onInput={(event) => props.onChange(event.currentTarget.value)}
      />
      <Show when={props.value !== ''}>
        <button
          type="button"
          class="explorer-search-clear"
          aria-label="Clear search"
          title="Clear search"
          onClick={() => {
            props.onChange('');
            input.focus();
          }}
        >
          ×
        </button>
      </Show>
    </div>
  );
}

// ------------------------------------------------------------- editor area

function EditorArea(props: {
  model: WorkspaceModel;
  revision: Accessor<number>;
  owner: string;
  connectionName: (id: string) => string;
  connectionColor: (id: string) => string | undefined;
}): JSX.Element {
  const model = props.model;
  const record = () => (props.revision(), model.workspace(props.owner));
  const groups = () => record()?.groups ?? [];
  const ratio = () => record()?.ratio ?? 50;
  let area!: HTMLDivElement;
  const [menu, setMenu] = createSignal<{ anchor: MenuAnchor; label: string; entries: MenuEntry[] }>();
  const [renaming, setRenaming] = createSignal<{ tab: StoredTab; back: Element | null }>();

  const setRatio = (value: number) => {
    const current = record();
    if (!current) return;
    const next = clampRatio(value);
    if (current.ratio === next) return;
    current.ratio = next;
    model.changed(true);
  };

  const focusActive = () =>
    queueMicrotask(() => {
      const current = record();
      if (!current) return;
      const group = current.groups[current.activeGroup];
      const target = group?.active
        ? document.getElementById(`tab-${group.active}`)
        : document.getElementById(`group-${props.owner}-${current.activeGroup}`);
      target?.focus();
    });

  const closeTab = (tabId: string) => {
    model.close(props.owner, tabId);
    focusActive();
  };

  const activate = (index: number, tabId?: string) => {
    const current = record();
    if (!current) return;
    const group = current.groups[index];
    if (!group) return;
    if (current.activeGroup === index && (tabId === undefined || group.active === tabId)) return;
    current.activeGroup = index;
    if (tabId !== undefined) group.active = tabId;
    model.changed(true);
  };

  const tabEntries = (tab: StoredTab, groupIndex: number): MenuEntry[] => {
    const current = record()!;
    const group = current.groups[groupIndex];
    const index = group.tabs.indexOf(tab);
    const total = current.groups.reduce((sum, candidate) => sum + candidate.tabs.length, 0);
    const connection = model.connectionFor(props.owner, tab);
    const copy = (placement: 'new' | 'side') =>
      model.open(props.owner, tab.database, tab.collection, placement, templateOf(tab), connection);
    return [
      {
        label: 'Rename',
        icon: 'edit',
        run: () => setRenaming({ tab, back: document.getElementById(`tab-${tab.id}`) }),
      },
      { label: 'Duplicate', icon: 'copy', run: () => copy('new') },
      { separator: true },
      { label: 'Move tab left', icon: 'left', disabled: index === 0, run: () => model.reorder(props.owner, tab.id, -1) },
      {
        label: 'Move tab right',
        icon: 'right',
        disabled: index === group.tabs.length - 1,
        run: () => model.reorder(props.owner, tab.id, 1),
      },
      current.groups.length === 1
        ? { label: 'Split right', icon: 'split', run: () => copy('side') }
        : { label: 'Duplicate to other group', icon: 'split', run: () => copy('side') },
      { label: 'Move to other group', run: () => model.move(props.owner, tab.id) },
      { separator: true },
      { label: 'Close', icon: 'close', run: () => closeTab(tab.id) },
      {
        label: 'Close Other Tabs',
        disabled: total <= 1,
        run: () => {
          model.closeOthers(props.owner, tab.id);
          focusActive();
        },
      },
    ];
  };

  const divider = () => (
    <div
      class="split-divider"
      role="separator"
      aria-orientation="vertical"
      aria-label={DIVIDER_LABEL}
      aria-valuemin={MIN_RATIO}
      aria-valuemax={MAX_RATIO}
      aria-valuenow={ratio()}
      tabindex={0}
      onKeyDown={(event) => {
        if (event.ctrlKey || event.metaKey || event.altKey) return;
        const key = keyName(event);
        const next =
          key === 'ArrowLeft'
            ? ratio() - 1
            : key === 'ArrowRight'
              ? ratio() + 1
              : key === 'Home'
                ? MIN_RATIO
                : key === 'End'
                  ? MAX_RATIO
                  : undefined;
        if (next === undefined) return;
        event.preventDefault();
        setRatio(next);
      }}
      onPointerDown={(event) => {
        if (event.button !== 0) return;
        event.preventDefault();
        event.currentTarget.setPointerCapture(event.pointerId);
      }}
      onPointerMove={(event) => {
        if (!event.currentTarget.hasPointerCapture(event.pointerId)) return;
        const box = area.getBoundingClientRect();
        const span = box.width - DIVIDER_WIDTH;
        if (span <= 0) return;
        setRatio(((event.clientX - box.left - DIVIDER_WIDTH / 2) / span) * 100);
      }}
      onPointerUp={(event) => {
        if (event.currentTarget.hasPointerCapture(event.pointerId)) event.currentTarget.releasePointerCapture(event.pointerId);
      }}
    />
  );

  return (
    <section class="editor-area" aria-label="Editor groups">
      <div ref={area} class="editor-groups" style={{ 'grid-template-columns': groupColumns(groups().length, ratio()) }}>
        <Index each={groups()}>
          {(group, index) => (
            <>
              <Show when={index === 1}>{divider()}</Show>
              <EditorGroup
                model={model}
                revision={props.revision}
                owner={props.owner}
                index={index}
                group={group()}
                active={record()?.activeGroup === index}
                connectionName={props.connectionName}
                connectionColor={props.connectionColor}
                onActivate={(tabId) => activate(index, tabId)}
                onClose={closeTab}
                onMenu={(anchor, tab) => setMenu({ anchor, label: `${tabName(tab)} tab actions`, entries: tabEntries(tab, index) })}
              />
            </>
          )}
        </Index>
      </div>
      <Show when={menu()} keyed>
        {(open) => (
          <ContextMenu
            anchor={open.anchor}
            label={open.label}
            actions={shownEntries(open.entries, model.dialogs)}
            onClose={() => setMenu()}
          />
        )}
      </Show>
      <Show when={renaming()} keyed>
        {(target) => (
          <TabRenameDialog
            title={target.tab.title ?? ''}
            onClose={() => {
              setRenaming();
              (target.back as HTMLElement | null)?.focus();
            }}
            onSave={(text) => {
              model.rename(props.owner, target.tab.id, text);
              setRenaming();
              (document.getElementById(`tab-${target.tab.id}`) ?? (target.back as HTMLElement | null))?.focus();
            }}
          />
        )}
      </Show>
    </section>
  );
}

function EditorGroup(props: {
  model: WorkspaceModel;
  revision: Accessor<number>;
  owner: string;
  index: number;
  group: { tabs: StoredTab[]; active: string | null };
  active: boolean;
  connectionName: (id: string) => string;
  connectionColor: (id: string) => string | undefined;
  onActivate: (tabId?: string) => void;
  onClose: (tabId: string) => void;
  onMenu: (anchor: MenuAnchor, tab: StoredTab) => void;
}): JSX.Element {
  let strip: HTMLDivElement | undefined;
  const tabs = () => (props.revision(), props.group.tabs);
  const activeTab = () => (props.revision(), tabs().find((tab) => tab.id === props.group.active));

  // The active tab is always fully in view; a tab wider than the strip shows its start.
  // Only a change of the active tab, the active group or the tab list scrolls:
  // measuring on every model change (a keystroke in the explorer's search)
  // would force a layout of the whole window each time.
  const stripKey = createMemo(() => [activeTab()?.id, props.active, ...tabs().map((tab) => tab.id)].join('\n'));
  createEffect(() => {
    stripKey();
    const tabId = untrack(() => activeTab()?.id);
    if (!tabId || !strip) return;
    queueMicrotask(() => {
      const element = document.getElementById(`tab-${tabId}`);
      if (!element || !strip) return;
      const left = element.offsetLeft - strip.offsetLeft;
      const right = left + element.offsetWidth;
      if (element.offsetWidth > strip.clientWidth || left < strip.scrollLeft) strip.scrollLeft = left;
      else if (right > strip.scrollLeft + strip.clientWidth) strip.scrollLeft = right - strip.clientWidth;
    });
  });

  const tabKeys = (event: KeyboardEvent, tab: StoredTab, position: number) => {
    const anchor = contextMenuAnchor(event);
    if (anchor) {
      props.onMenu(anchor, tab);
      return;
    }
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    const key = keyName(event);
    const list = tabs();
    const target =
      key === 'ArrowRight'
        ? list[(position + 1) % list.length]
        : key === 'ArrowLeft'
          ? list[(position - 1 + list.length) % list.length]
          : key === 'Home'
            ? list[0]
            : key === 'End'
              ? list[list.length - 1]
              : undefined;
    if (target) {
      event.preventDefault();
      props.onActivate(target.id);
      queueMicrotask(() => document.getElementById(`tab-${target.id}`)?.focus());
    } else if (key === 'Delete') {
      event.preventDefault();
      props.onClose(tab.id);
    }
  };

  return (
    <div
      id={`group-${props.owner}-${props.index}`}
      class="editor-group"
      classList={{ 'active-group': props.active }}
      tabindex={-1}
      role="group"
      aria-label={`Editor group ${props.index + 1}`}
      onFocusIn={() => {
        if (!props.active) props.onActivate();
      }}
    >
      <Show
        when={tabs().length > 0}
        fallback={
          <div class="editor-area-empty">
            <h2>{EMPTY_GROUP_TITLE}</h2>
            <p>{EMPTY_GROUP_TEXT}</p>
          </div>
        }
      >
        <div ref={strip} class="tab-strip" role="tablist" aria-label={`Tabs of editor group ${props.index + 1}`}>
          <For each={tabs()}>
            {(tab, position) => {
              const connection = () => props.model.connectionFor(props.owner, tab);
              // Tabs change in place: read the revision so renamed titles show.
              const name = () => (props.revision(), tabName(tab));
              const label = () => name() + (tab.connectionId !== undefined ? ` · ${props.connectionName(connection())}` : '');
              const namespace = () =>
                `${props.connectionName(connection())} / ${tab.database}${tab.collection ? `.${tab.collection}` : ''}`;
              const selected = () => props.group.active === tab.id;
              return (
                <div
                  class="editor-tab"
                  classList={{ active: selected() }}
                  data-colored={props.connectionColor(connection()) ? 'true' : undefined}
                  style={
                    props.connectionColor(connection()) ? { '--connection-color': props.connectionColor(connection()) } : undefined
                  }
                >
                  <button
                    type="button"
                    id={`tab-${tab.id}`}
                    role="tab"
                    class="editor-tab-button"
                    aria-selected={selected() ? 'true' : 'false'}
                    aria-controls={`panel-${tab.id}`}
                    tabindex={selected() ? 0 : -1}
                    title={namespace()}
                    onClick={() => props.onActivate(tab.id)}
                    onMouseDown={(event) => {
                      if (event.button === 1) event.preventDefault();
                    }}
                    onAuxClick={(event) => {
                      if (event.button !== 1) return;
                      event.preventDefault();
                      props.onClose(tab.id);
                    }}
                    onKeyDown={(event) => tabKeys(event, tab, position())}
                    onContextMenu={(event) => {
                      const anchor = contextMenuAnchor(event);
                      if (anchor) props.onMenu(anchor, tab);
                    }}
                  >
                    <span class="editor-tab-title">{label()}</span>
                    <span class="editor-tab-position">#{position() + 1}</span>
                  </button>
                  <button
                    type="button"
                    class="editor-tab-close"
                    tabindex={-1}
                    aria-label={`Close ${name()} tab ${position() + 1}`}
                    title={`Close ${name()} tab ${position() + 1}`}
                    onClick={() => props.onClose(tab.id)}
                  >
                    ×
                  </button>
                </div>
              );
            }}
          </For>
        </div>
        <Show when={activeTab()} keyed>
          {(tab) => (
            <div id={`panel-${tab.id}`} class="tab-panel" role="tabpanel" aria-labelledby={`tab-${tab.id}`}>
              <Show when={tab.kind === 'aggregation' || tab.kind === 'shell'}>
                <div class="tab-protection-header">
                  {/* Read through the revision: a rename changes the tab's collection in place. */}
                  <WriteProtectionChip
                    scope={{
                      id: props.model.connectionFor(props.owner, tab),
                      database: tab.database,
                      collection: (props.revision(), tab.collection ?? null),
                    }}
                    name={
                      `${props.connectionName(props.model.connectionFor(props.owner, tab))} / ${tab.database}` +
                      ((props.revision(), tab.collection) ? `.${tab.collection}` : '')
                    }
                    color={props.connectionColor(props.model.connectionFor(props.owner, tab))}
                  />
                </div>
              </Show>
              <Switch
                fallback={
                  <p class="tab-panel-namespace">
                    {props.connectionName(props.model.connectionFor(props.owner, tab))} / {tab.database}
                    {tab.collection ? `.${tab.collection}` : ''}
                  </p>
                }
              >
                <Match when={tab.kind === undefined}>
                  <QueryTab model={props.model} revision={props.revision} owner={props.owner} tab={tab} />
                </Match>
                <Match when={tab.kind === 'aggregation'}>
                  <AggregationTab model={props.model} revision={props.revision} owner={props.owner} tab={tab} />
                </Match>
                <Match when={tab.kind === 'shell'}>
                  <ShellTab
                    model={props.model}
                    revision={props.revision}
                    owner={props.owner}
                    tab={tab}
                    connectionName={props.connectionName}
                  />
                </Match>
              </Switch>
            </div>
          )}
        </Show>
      </Show>
    </div>
  );
}

// Kept for the named-workspace view, which shows several explorers at once.
export type { Membership } from './explorerTree';
