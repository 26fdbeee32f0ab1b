// The explorer: a tree of one connection's databases and collections that
// fills in by itself, with its search, its toolbar, its context menus and the
// splitter that sizes it. What outlives the view (selection, search,
// expansion) lives in the workspace model; the explorer reads it and asks the
// model to change it.
import {
  For,
  Show,
  createEffect,
  createMemo,
  createSelector,
  createSignal,
  on,
  onCleanup,
  onMount,
  untrack,
  type JSX,
} from 'solid-js';
import { Portal } from 'solid-js/web';
import { useClient } from '../clientContext';
import { contextMenuAnchor, type MenuAnchor, type MenuEntry } from '../kit/ContextMenu';
import { counted } from '../kit/counted';
import { MenuHost, type OpenMenu } from '../kit/MenuHost';
import { KeepingFor } from '../kit/KeepingFor';
import { shownEntries } from '../dialogs/DialogRegistry';
import { keyName } from '../kit/focus';
import { useWriteProtection } from '../protection/context';
import { ProtectionMark } from '../protection/WriteProtection';
import type { ProtectionScope } from '../protection/rules';
import type { ExplorerSizing, ExplorerViewProps, Membership } from '../workspace/explorerViews';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { explorerRequests, isSystemDatabase } from '../workspace/explorerRequests';
import type { WorkspaceRecord } from '../workspace/storedWorkspace';
import { joinOrConnect } from '../workspace/connectionRuntime';
import { createExplorerLoader } from './explorerLoader';
import { keepUnchanged, normalizedSearch, visibleTree, type VisibleDatabase } from './explorerTree';
import './explorer.css';

export const SEARCH_LABEL = 'Search databases / collections';

type ViewSets = ReadonlyMap<string, ReadonlySet<string>>;
const NO_VIEWS: ViewSets = new Map();
const sameViewSets = (a: ViewSets, b: ViewSets) =>
  a === b ||
  (a.size === b.size &&
    [...a].every(([database, names]) => {
      const other = b.get(database);
      return other !== undefined && other.size === names.size && [...names].every((name) => other.has(name));
    }));

const sameNames = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((name, index) => name === b[index]);

export type { DoubleClick, ExplorerOptions, SingleClick } from '../workspace/explorerViews';

export type ExplorerProps = ExplorerViewProps<WorkspaceModel>;

type ItemKey = string;
const databaseKey = (database: string): ItemKey => JSON.stringify([database]);
const collectionKey = (database: string, collection: string): ItemKey => JSON.stringify([database, collection]);

export function Explorer(props: ExplorerProps): JSX.Element {
  const client = useClient();
  const protection = useWriteProtection();
  /* eslint-disable solid/reactivity -- the explorer is mounted once per connection view: its model and id never change */
  const model = props.model;
  const id = props.id;
  /* eslint-enable solid/reactivity */
  const requests = explorerRequests(model);
  const loader = createExplorerLoader({
    id,
    model,
    client,
    // eslint-disable-next-line solid/reactivity -- whether a membership is given is fixed for the explorer's life; the filter reads it on each call
    showsDatabase: props.membership ? (database) => props.membership!.showsDatabase(database) : undefined,
  });
  const record = (): WorkspaceRecord | undefined => (model.changes.read('layout'), model.workspace(id));
  const session = () => (model.changes.read('connections'), model.session(id));
  const connected = () => session().connected;
  const search = () => (props.explorerSearch ? props.explorerSearch.value : (record()?.search ?? ''));
  const setSearch = (value: string) => {
    if (props.explorerSearch) props.explorerSearch.onChange(value);
    else {
      const current = model.ensure(id);
      if (current.search === value) return;
      current.search = value;
      // The search is part of the layout only: the open tab does not draw again.
      model.changed(true, { concerns: ['layout'] });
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
    if (props.pane !== 'editor') void model.connect(id, () => joinOrConnect(client, id));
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
  // Rows read these two instead of the layout, so a keystroke in the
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
      model.changes.read('connections');
      const entry = model.connectionStore.currentViewNames(id);
      if (!entry) return NO_VIEWS;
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
  const tabExists = (tabId: string) => model.tabs.tab(props.owner, tabId) !== undefined;
  const activateOrOpen = (database: string, collection: string) =>
    model.tabs.activateCollection(props.owner, id, database, collection);
  const openNew = (database: string, collection: string) => model.tabs.open(props.owner, database, collection, 'new', undefined, id);

  const clickDatabase = (database: string) => {
    select(database, '');
    if (!searching()) setExpanded(database, !isExpanded(database));
    model.changed(true, { concerns: ['layout'] });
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
      if (model.tabs.activateCollection(props.owner, id, database, collection, true) === undefined)
        model.changed(true, { concerns: ['layout'] });
      return;
    }
    if (mode === 'open') {
      const found = model.tabs.activateCollection(props.owner, id, database, collection, true);
      if (found === undefined) lastOpened = { database, collection, tabId: openNew(database, collection) };
      return;
    }
    model.changed(true, { concerns: ['layout'] });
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
    const renamed = (model.changes.read('work'), model.lastCollectionRename);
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
          model.changed(true, { concerns: ['layout'] });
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
            model.changed(true, { concerns: ['layout'] });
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
    model.changes.read('layout');
    const ownerRecord = model.workspace(props.owner);
    const group = ownerRecord?.groups[ownerRecord.activeGroup];
    const tab = group?.tabs.find((candidate) => candidate.id === group.active);
    const key = tab ? JSON.stringify([tab.id, tab.database, tab.collection, tab.connectionId ?? '']) : '';
    if (key === followed) return;
    followed = key;
    if (!tab || tab.kind === 'shell' || !tab.database || !tab.collection) return;
    const current = model.workspace(id);
    if (model.tabs.connectionFor(props.owner, tab) !== id) {
      if (current?.collection) {
        select('', '');
        model.changed(true, { concerns: ['layout'] });
      }
      return;
    }
    if (props.membership && !props.membership.showsCollection(tab.database, tab.collection)) return;
    select(tab.database, tab.collection);
    const text = normalizedSearch(search());
    if (text !== '' && !tab.database.toLowerCase().includes(text) && !tab.collection.toLowerCase().includes(text)) setSearch('');
    setExpanded(tab.database, true);
    model.changed(true, { concerns: ['layout'] });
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
  const [menu, setMenu] = createSignal<OpenMenu>();
  const protectionEntry = (label: string, scope: ProtectionScope): MenuEntry[] =>
    protection ? [{ label, run: () => protection.open(scope) }] : [];
  const pasteEntry = (database: string): MenuEntry => {
    const source = (model.changes.read('work'), model.collectionClipboard);
    return {
      label: source ? `Paste collection (${source.database}.${source.collection})` : 'Paste collection',
      icon: 'paste',
      disabled: !source || isSystemDatabase(database),
      opens: 'paste',
      run: () => requests.paste(id, database),
    };
  };
  const connectionEntries = (): MenuEntry[] => [
    ...protectionEntry('Write Protection', { id }),
    { label: 'Open Shell', icon: 'shell', run: () => requests.shell(props.owner, id, 'admin') },
    { separator: true },
    { label: 'Create database', icon: 'add', opens: 'namespace', run: () => requests.namespace(id, 'create_database') },
    { label: 'Import backup…', icon: 'upload', opens: 'backup', run: () => requests.backup({ id, direction: 'import' }) },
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
    {
      label: 'Export database…',
      icon: 'download',
      opens: 'backup',
      run: () => requests.backup({ id, direction: 'export', database }),
    },
    {
      label: 'Import backup…',
      icon: 'upload',
      opens: 'backup',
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
      run: () => model.tabs.open(props.owner, database, collection, 'side', undefined, id),
    },
    { label: 'Open aggregation', run: () => model.tabs.openAggregation(props.owner, id, database, collection) },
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
          { label: 'Relations…', icon: 'link', opens: 'relations', run: () => requests.relations(target) },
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
            opens: 'transfer',
            run: () =>
              requests.transfer({
                ...target,
                direction: 'export',
                ...model.exportFields(id, database, collection),
              }),
          },
          {
            label: 'Import documents (JSON/CSV)…',
            icon: 'upload',
            opens: 'transfer',
            run: () => requests.transfer({ ...target, direction: 'import' }),
          },
          { separator: true },
          {
            label: 'Export collection backup…',
            icon: 'download',
            opens: 'backup',
            run: () => requests.backup({ id, direction: 'export', database, collection }),
          },
          {
            label: 'Import collection backup…',
            icon: 'upload',
            opens: 'backup',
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
          { label: 'Relations…', icon: 'link', opens: 'relations', run: () => requests.relations(target) },
          { separator: true },
          { label: 'Create view…', opens: 'view', run: () => requests.view(id, database, view) },
        ],
      },
      {
        label: 'Export documents…',
        icon: 'download',
        opens: 'transfer',
        run: () =>
          requests.transfer({
            ...target,
            direction: 'export',
            ...model.exportFields(id, database, view),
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
      <Show when={model.dialogs.has('replicaSet')}>
        <ToolbarButton
          label="Replica set status"
          icon="M12 3a3 3 0 1 0 0 .01 M5 17a3 3 0 1 0 0 .01 M19 17a3 3 0 1 0 0 .01 M10 8l-3 6 M14 8l3 6 M8 17h8"
          disabled={!connected()}
          run={() => void model.dialogs.open('replicaSet', { id })}
        />
      </Show>
      <ToolbarButton
        label="Open Shell"
        icon="M3 4h18v16H3Z m4 5 3 3-3 3 M13 15h4"
        disabled={!connected()}
        run={() => requests.shell(props.owner, id, 'admin')}
        onMenu={(event) => onMenuEvent(event)}
      />
      <Show when={model.dialogs.has('backup')}>
        <ToolbarButton
          label="Import backup…"
          icon="M12 15V3 m-5 5 5-5 5 5 M4 16v5h16v-5"
          disabled={!connected()}
          run={() => void requests.backup({ id, direction: 'import' })}
        />
      </Show>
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
      <MenuHost menu={menu()} shown={(entries) => shownEntries(entries, model.dialogs)} onClose={() => setMenu()} />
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
    if (props.database.count !== undefined) return counted(props.database.count, 'collection');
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
  /* eslint-disable solid/reactivity -- an item lives for one item key (For over keys), which names its connection, database and collection */
  const key = props.itemKey;
  const scope = { id: props.id, database: props.database, collection: props.collection };
  /* eslint-enable solid/reactivity */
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

/** The divider that sets the explorer's width, by pointer or arrow keys. */
export function ExplorerSplitter(props: { sizing: ExplorerSizing }): JSX.Element {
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
