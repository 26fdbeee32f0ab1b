// One workspace on screen: the explorer beside the editor area with one or
// two groups of tabs. Everything that outlives the view (tabs, groups, ratio,
// selection, search, expansion) lives in the workspace model; the view reads
// it and asks the model to change it.
import { For, Index, Show, createEffect, createMemo, createSignal, untrack, type JSX } from 'solid-js';
import { contextMenuAnchor, type MenuAnchor, type MenuEntry } from '../kit/ContextMenu';
import { MenuHost, type OpenMenu } from '../kit/MenuHost';
import { shownEntries } from '../dialogs/DialogRegistry';
import { keyName } from '../kit/focus';
import { WriteProtectionChip } from '../protection/WriteProtection';
import { Dynamic } from 'solid-js/web';
import type { ExplorerOptions, ExplorerSizing } from './explorerViews';
import { tabViewKind } from './featureWork';
import { TabRenameDialog } from './TabRenameDialog';
import type { TabTemplate } from './tabStore';
import type { WorkspaceModel } from './WorkspaceModel';
import type { StoredTab } from './storedWorkspace';
import './workspace.css';

export const EMPTY_GROUP_TITLE = 'A place to explore.';
export const EMPTY_GROUP_TEXT = 'Open a collection from the explorer. New tabs and duplicates never run automatically.';
export const DIVIDER_LABEL = 'Left editor group width';
export const MIN_RATIO = 25;
export const MAX_RATIO = 75;
const DIVIDER_WIDTH = 12;

export interface WorkspaceViewProps extends ExplorerOptions {
  /** A saved connection id, or "workspace:" and a named workspace's id. */
  id: string;
  model: WorkspaceModel;
  pane?: 'explorer' | 'editor';
  /** The workspace the explorer opens tabs into; the view's own by default. */
  tabOwnerId?: string;
  connectionName: (id: string) => string;
  connectionColor: (id: string) => string | undefined;
  explorerSizing?: ExplorerSizing;
  enabledFilterModes?: readonly string[];
  defaultFilterMode?: string;
}

export const clampRatio = (value: number) => Math.min(MAX_RATIO, Math.max(MIN_RATIO, Math.round(value)));

/** The grid columns of the editor area for its groups. */
export function groupColumns(groups: number, ratio: number): string {
  return groups === 2 ? `minmax(0, ${ratio}fr) ${DIVIDER_WIDTH}px minmax(0, ${100 - ratio}fr)` : 'minmax(0, 1fr)';
}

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
  // The explorer's views, as the explorer registered them with the model.
  // eslint-disable-next-line solid/reactivity -- the explorer registers its views with the model once, before any workspace is drawn
  const views = props.model.explorerViews;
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
        <Dynamic component={views?.Explorer} {...props} owner={owner()} />
      </Show>
      <Show when={showExplorer() && showEditor() && props.explorerSizing}>
        {(sizing) => <Dynamic component={views?.Splitter} sizing={sizing()} />}
      </Show>
      <Show when={showEditor()}>
        <EditorArea
          model={props.model}
          owner={owner()}
          connectionName={props.connectionName}
          connectionColor={props.connectionColor}
        />
      </Show>
    </div>
  );
}

// ------------------------------------------------------------- editor area

function EditorArea(props: {
  model: WorkspaceModel;
  owner: string;
  connectionName: (id: string) => string;
  connectionColor: (id: string) => string | undefined;
}): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- the editor area is mounted once with the window's one model
  const model = props.model;
  const record = () => (model.changes.read('layout'), model.workspace(props.owner));
  const groups = () => record()?.groups ?? [];
  const ratio = () => record()?.ratio ?? 50;
  let area!: HTMLDivElement;
  const [menu, setMenu] = createSignal<OpenMenu>();
  const [renaming, setRenaming] = createSignal<{ tab: StoredTab; back: Element | null }>();

  const setRatio = (value: number) => {
    const current = record();
    if (!current) return;
    const next = clampRatio(value);
    if (current.ratio === next) return;
    current.ratio = next;
    model.changed(true, { concerns: ['layout'] });
  };

  const focusActive = () =>
    // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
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
    model.tabs.close(props.owner, tabId);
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
    model.changed(true, { concerns: ['layout'] });
  };

  const tabEntries = (tab: StoredTab, groupIndex: number): MenuEntry[] => {
    const current = record()!;
    const group = current.groups[groupIndex];
    const index = group.tabs.indexOf(tab);
    const total = current.groups.reduce((sum, candidate) => sum + candidate.tabs.length, 0);
    const connection = model.tabs.connectionFor(props.owner, tab);
    const copy = (placement: 'new' | 'side') =>
      model.tabs.open(props.owner, tab.database, tab.collection, placement, templateOf(tab), connection);
    return [
      {
        label: 'Rename',
        icon: 'edit',
        run: () => setRenaming({ tab, back: document.getElementById(`tab-${tab.id}`) }),
      },
      { label: 'Duplicate', icon: 'copy', run: () => copy('new') },
      { separator: true },
      { label: 'Move tab left', icon: 'left', disabled: index === 0, run: () => model.tabs.reorder(props.owner, tab.id, -1) },
      {
        label: 'Move tab right',
        icon: 'right',
        disabled: index === group.tabs.length - 1,
        run: () => model.tabs.reorder(props.owner, tab.id, 1),
      },
      current.groups.length === 1
        ? { label: 'Split right', icon: 'split', run: () => copy('side') }
        : { label: 'Duplicate to other group', icon: 'split', run: () => copy('side') },
      { label: 'Move to other group', run: () => model.tabs.move(props.owner, tab.id) },
      { separator: true },
      { label: 'Close', icon: 'close', run: () => closeTab(tab.id) },
      {
        label: 'Close Other Tabs',
        disabled: total <= 1,
        run: () => {
          model.tabs.closeOthers(props.owner, tab.id);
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
      <MenuHost menu={menu()} shown={(entries) => shownEntries(entries, model.dialogs)} onClose={() => setMenu()} />
      <Show when={renaming()} keyed>
        {(target) => (
          <TabRenameDialog
            title={target.tab.title ?? ''}
            onClose={() => {
              setRenaming();
              (target.back as HTMLElement | null)?.focus();
            }}
            onSave={(text) => {
              model.tabs.rename(props.owner, target.tab.id, text);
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
  const tabs = () => (props.model.changes.read('layout'), props.group.tabs);
  const activeTab = () => (props.model.changes.read('layout'), tabs().find((tab) => tab.id === props.group.active));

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
      // The whole tab, its close button included.
      const element = document.getElementById(`tab-${tabId}`)?.parentElement;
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
              const connection = () => props.model.tabs.connectionFor(props.owner, tab);
              // Tabs change in place: read the layout so renamed titles show.
              const name = () => (props.model.changes.read('layout'), tabName(tab));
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
                  {/* Read through the layout: a rename changes the tab's collection in place. */}
                  <WriteProtectionChip
                    scope={{
                      id: props.model.tabs.connectionFor(props.owner, tab),
                      database: tab.database,
                      collection: (props.model.changes.read('layout'), tab.collection ?? null),
                    }}
                    name={
                      `${props.connectionName(props.model.tabs.connectionFor(props.owner, tab))} / ${tab.database}` +
                      ((props.model.changes.read('layout'), tab.collection) ? `.${tab.collection}` : '')
                    }
                    color={props.connectionColor(props.model.tabs.connectionFor(props.owner, tab))}
                  />
                </div>
              </Show>
              <Show
                when={props.model.tabViews.view(tabViewKind(tab))}
                keyed
                fallback={
                  <p class="tab-panel-namespace">
                    {props.connectionName(props.model.tabs.connectionFor(props.owner, tab))} / {tab.database}
                    {tab.collection ? `.${tab.collection}` : ''}
                  </p>
                }
              >
                {(View) => <View model={props.model} owner={props.owner} tab={tab} connectionName={props.connectionName} />}
              </Show>
            </div>
          )}
        </Show>
      </Show>
    </div>
  );
}

// Kept for the named-workspace view, which shows several explorers at once.
