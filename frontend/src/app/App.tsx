// The main frame: owns the settings store, the theme layer and the
// notification store, applies the display settings to the frame and the root
// element, and lays out the header, the main area and the status bar.
import './frame.css';
import { For, Show, createMemo, createRenderEffect, createSignal, onCleanup, onMount, type JSX } from 'solid-js';
import { useClient } from './clientContext';
import { ConnectionManager } from './connections/ConnectionManager';
import { connectionCommands } from './connections/api';
import type { ConnectionSummary } from './commandTypes';
import { WriteProtectionProvider, useWriteProtection } from './protection/WriteProtection';
import { ContextMenu, type MenuAnchor, type MenuEntry } from './kit/ContextMenu';
import { Toasts, createToastStore } from './kit/Toasts';
import { SettingsDialog } from './settings/SettingsDialog';
import { createUserSettingsStore, defaultToastDurationSeconds } from './settings/UserSettings';
import { createThemeController } from './theme/ThemeController';
import { pickerBsonTypes } from './values/bsonTypes';
import { setActiveLegacyUuidRepresentation } from './values/legacyUuid';
import { ValueDisplayProvider } from './values/ValueDisplay';
import { ReferencedDocumentsDialog } from './relations/ReferencedDocumentsDialog';
import { RelationsDialog } from './relations/RelationsDialog';
import { WorkspaceModel, type KeyboardAction } from './workspace/WorkspaceModel';
import { WorkspaceView } from './workspace/WorkspaceView';
import { StatusBarConnection } from './workspace/StatusBarConnection';
import { ReplicaSetStatusDialog } from './workspace/ReplicaSetStatusDialog';
import { explorerRequests } from './workspace/explorerRequests';
import { isNamedWorkspaceKey, namedWorkspaceKey } from './workspace/storedWorkspace';
import {
  NamedWorkspaceStore,
  deleteNamed,
  joinAtStart,
  saveNamed,
  selectNamed,
  type NamedWorkspace,
  type NamespaceSource,
} from './workspace/namedWorkspaces';
import { NamedWorkspaceDialog, NamedWorkspaceExplorer } from './workspace/NamedWorkspaceViews';
import { normalizeConnectionColor } from './connections/colors';
import { createQueryApi } from './workspace/queryApi';
import { DocumentDraftsHost } from './editing/DocumentDraftsHost';
import { defaultResultBudgetMib } from './workspace/queryDefaults';

export const DOCUMENTATION_ADDRESS = 'https://velnor.app/docs/';
export const COMMUNITY_ADDRESS = 'https://github.com/velnor-app/velnor/discussions';

function pageStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

/** Writes `--ui-font-size` on the root element and puts its earlier value back at the end. */
function useRootFontSize(size: () => number): void {
  const root = document.documentElement;
  const earlier = root.style.getPropertyValue('--ui-font-size');
  const priority = root.style.getPropertyPriority('--ui-font-size');
  createRenderEffect(() => root.style.setProperty('--ui-font-size', `${size()}px`));
  onCleanup(() => {
    if (earlier === '') root.style.removeProperty('--ui-font-size');
    else root.style.setProperty('--ui-font-size', earlier, priority);
  });
}

/** The write-protection provider with the frame inside it. */
export function App(): JSX.Element {
  return (
    <WriteProtectionProvider>
      <Frame />
    </WriteProtectionProvider>
  );
}

function Frame(): JSX.Element {
  const storage = pageStorage();
  const settingsStore = createUserSettingsStore(storage);
  const settings = settingsStore.settings;
  const client = useClient();
  // The one workspace model. It changes in place and reports each change;
  // whatever reads it also reads `revision`, so it follows every change.
  const [revision, setRevision] = createSignal(0);
  const model = new WorkspaceModel(storage, () => setRevision((value) => value + 1), createQueryApi(client), client);
  createRenderEffect(() => {
    const current = settings();
    const mongoshPath = current.mongoshPath || 'mongosh';
    const immediatePropertySave = current.immediatePropertySave ?? true;
    const resultBudgetMib = current.resultBudgetMib ?? defaultResultBudgetMib;
    if (
      model.mongoshPath === mongoshPath &&
      model.defaultImmediatePropertySave === immediatePropertySave &&
      model.resultBudgetMib === resultBudgetMib
    )
      return;
    model.mongoshPath = mongoshPath;
    model.defaultImmediatePropertySave = immediatePropertySave;
    model.resultBudgetMib = resultBudgetMib;
    model.changed(false);
  });
  // Named workspaces: their definitions apart, their layouts in the model.
  const [namedRevision, setNamedRevision] = createSignal(0);
  const named = new NamedWorkspaceStore(storage, () => model.remember, () => setNamedRevision((value) => value + 1));
  joinAtStart(named, model);
  const namedWorkspaces = () => (namedRevision(), named.data.workspaces);
  const namespaceSource: NamespaceSource = {
    ensure: (id) => model.ensure(id),
    session: (id) => model.session(id),
    connect: (id, attempt, force) => model.connect(id, attempt, force),
    call: ((command: 'list_databases', args: { id: string }) => client.call(command, args)) as NamespaceSource['call'],
  };
  const [namedDialog, setNamedDialog] = createSignal<{ workspace?: NamedWorkspace }>();
  const workspaceStorageError = () => {
    revision();
    namedRevision();
    return [model.storageError, named.error].filter((text) => text).join(' ') || undefined;
  };
  // Reachable from end-to-end tests, like the page's client.
  (window as unknown as { __velnorWorkspace?: WorkspaceModel }).__velnorWorkspace = model;
  const protection = useWriteProtection();
  if (protection)
    model.writeProtectionReason = (id, database, collection) => protection.reason({ id, database, collection });
  // The saved connections as the frame knows them; the connections screen keeps its own list.
  const [savedConnections, setSavedConnections] = createSignal<ConnectionSummary[]>([]);
  const loadConnections = () =>
    connectionCommands(client)
      .listConnections()
      .then(setSavedConnections, () => setSavedConnections([]));
  void loadConnections();
  /** The saved connection's name, or its id when the list does not hold it. */
  const connectionName = (id: string) => savedConnections().find((connection) => connection.id === id)?.name ?? id;
  const relationManager = () => (revision(), model.relationManager);
  const referenceRequest = () => (revision(), model.referenceRequest);
  const themes = createThemeController(settings, { client });
  const toasts = createToastStore(
    () => (settings().toastDurationSeconds ?? defaultToastDurationSeconds) * 1000,
  );
  onCleanup(() => toasts.dispose());
  useRootFontSize(() => settings().uiFontSize);
  createRenderEffect(() => setActiveLegacyUuidRepresentation(settings().legacyUuidRepresentation));

  const [menuAnchor, setMenuAnchor] = createSignal<MenuAnchor>();
  const [settingsOpen, setSettingsOpen] = createSignal(false);
  // The connections screen shows at first when no workspace was active.
  const [managerShown, setManagerShown] = createSignal(!model.drafts.active);
  const connectionColor = (id: string) =>
    normalizeConnectionColor(savedConnections().find((entry) => entry.id === id)?.color) ?? undefined;
  const activeDraft = () => (revision(), model.drafts.active ?? undefined);
  // Until named workspaces land, only a connection's own workspace is shown.
  const shownWorkspace = createMemo(() => {
    const active = activeDraft();
    if (managerShown() || !active || isNamedWorkspaceKey(active)) return undefined;
    return (revision(), model.workspace(active)) ? active : undefined;
  });
  const shownNamed = createMemo(() => {
    const active = activeDraft();
    namedRevision();
    if (managerShown() || !active || !isNamedWorkspaceKey(active)) return undefined;
    return named.data.workspaces.find((workspace) => namedWorkspaceKey(workspace.id) === active);
  });
  const chooseWorkspace = (id: string) => {
    if (id) {
      selectNamed(named, model, id);
      setManagerShown(false);
    } else {
      named.select(null);
      setManagerShown(true);
    }
  };
  const explorerSizing = {
    get width() {
      return settings().explorerWidth ?? 280;
    },
    resize: (width: number) =>
      settingsStore.update({ ...settings(), explorerWidth: Math.round(Math.min(600, Math.max(200, width))) }),
  };
  const openShell = (id: string, database: string) => {
    model.switch(id);
    explorerRequests(model).shell(id, id, database);
    setManagerShown(false);
  };

  // The window's tab shortcuts: Ctrl (or Command) with Alt and an arrow or W.
  const shortcuts: Record<string, KeyboardAction> = {
    ArrowRight: 'next',
    ArrowLeft: 'previous',
    w: 'close',
    W: 'close',
    ArrowDown: 'group',
  };
  const dialogOpen = () =>
    model.editor !== undefined ||
    model.insertion !== undefined ||
    model.pendingClose !== undefined ||
    [
      model.backupRequest,
      model.copyRequest,
      model.indexRequest,
      model.statisticsRequest,
      model.replicaSetRequest,
      model.schemaRequest,
      model.viewRequest,
      model.relationManager,
      model.referenceRequest,
    ].some((request) => request !== undefined);
  const onWindowKey = (event: KeyboardEvent) => {
    const active = model.drafts.active;
    if (dialogOpen() || settingsOpen() || managerShown() || !active) return;
    if (!(event.ctrlKey || event.metaKey) || !event.altKey) return;
    const action = shortcuts[event.key];
    if (!action) return;
    event.preventDefault();
    model.keyboard(active, action);
    const record = model.workspace(active);
    const group = record?.groups[record.activeGroup];
    const target = group?.active
      ? document.getElementById(`tab-${group.active}`)
      : document.getElementById(`group-${active}-${record?.activeGroup ?? 0}`);
    target?.focus();
  };
  onMount(() => window.addEventListener('keydown', onWindowKey));
  onCleanup(() => window.removeEventListener('keydown', onWindowKey));

  const frameStyle = (): JSX.CSSProperties => {
    const current = settings();
    const style: Record<string, string> = {
      '--ui-font-size': `${current.uiFontSize}px`,
      '--result-font-size': `${current.resultFontSize}px`,
    };
    for (const type of pickerBsonTypes) {
      const color = current.valueColors?.[type];
      if (color) style[`--bson-value-color-${type}`] = color;
    }
    return style;
  };

  const openHelp = (command: 'open_documentation' | 'open_community', detail: string) => {
    client.call(command).catch(() => toasts.show({ message: 'Could not open your browser.', detail }));
  };

  const menuEntries = (): MenuEntry[] => [
    { label: 'New workspace', run: () => setNamedDialog({}) },
    { label: 'Shell', run: () => {}, disabled: true },
    {
      label: managerShown() && activeDraft() !== undefined ? 'Back to workspace' : 'Manage connections',
      run: () => setManagerShown(!managerShown()),
    },
    { separator: true },
    { label: 'Settings', run: () => setSettingsOpen(true) },
    {
      label: 'Write protection',
      run: () => protection?.open({ id: savedConnections()[0]?.id ?? '' }),
    },
    { separator: true },
    {
      label: 'Documentation',
      run: () => openHelp('open_documentation', `Visit ${DOCUMENTATION_ADDRESS} to read the documentation.`),
    },
    {
      label: 'Issues & discussions',
      run: () => openHelp('open_community', `Visit ${COMMUNITY_ADDRESS} for issues and discussions.`),
    },
  ];

  const openMenu = (button: HTMLElement) => {
    const box = button.getBoundingClientRect();
    setMenuAnchor({ trigger: button, x: box.right, y: box.bottom + 6 });
  };

  return (
    <ValueDisplayProvider
      settings={settings}
      onJsonFormatChange={(jsonFormat) => settingsStore.update({ ...settings(), jsonFormat })}
    >
      <main
        class="workspace-app"
        style={frameStyle()}
        data-row-density={settings().rowDensity}
        data-explorer-name-display={settings().explorerNameDisplay ?? 'wrap'}
        data-bson-types={settings().showBsonTypes ? 'show' : 'hide'}
      >
        <header class="workspace-header">
          <div class="brand">
            <img class="brand-mark" src="/velnor.svg" alt="" width="36" height="40" />
            <span class="brand-wordmark">Velnor</span>
          </div>
          <select
            class="workspace-selector"
            aria-label="Workspace"
            value={shownNamed()?.id ?? ''}
            onChange={(event) => chooseWorkspace(event.currentTarget.value)}
          >
            <option value="">Connections</option>
            <For each={namedWorkspaces()}>{(workspace) => <option value={workspace.id}>{workspace.name}</option>}</For>
          </select>
          <button
            type="button"
            class="secondary-action app-menu-toggle"
            aria-label="Application menu"
            title="Application menu"
            aria-haspopup="menu"
            aria-expanded={menuAnchor() ? 'true' : 'false'}
            // The menu closes on presses outside it; this press toggles it instead.
            onPointerDown={(event) => event.stopPropagation()}
            onClick={(event) => (menuAnchor() ? setMenuAnchor(undefined) : openMenu(event.currentTarget))}
            onKeyDown={(event) => {
              if (event.key === 'ArrowDown' && !menuAnchor()) {
                event.preventDefault();
                openMenu(event.currentTarget);
              }
            }}
          >
            <svg viewBox="0 0 24 24" aria-hidden="true">
              <path d="M4 7h16 M4 12h16 M4 17h16" />
            </svg>
          </button>
        </header>
        <Show when={menuAnchor()} keyed>
          {(anchor) => (
            <ContextMenu
              anchor={anchor}
              label="Application menu"
              actions={menuEntries()}
              onClose={() => setMenuAnchor(undefined)}
            />
          )}
        </Show>
        <Show when={settingsOpen()}>
          <SettingsDialog
            model={settingsStore}
            themes={themes}
            workspace={{
              remember: () => (revision(), model.remember),
              setRemember: (remember) => {
                model.setRemember(remember);
                named.changed();
              },
              error: () => workspaceStorageError() ?? '',
            }}
            onClose={() => setSettingsOpen(false)}
          />
        </Show>
        <Show when={relationManager()} keyed>
          {(request) => (
            <RelationsDialog
              model={model}
              request={request}
              connectionName={connectionName(request.id)}
              revision={revision}
              client={client}
              onClose={() => {
                model.relationManager = undefined;
                model.changed(false);
              }}
            />
          )}
        </Show>
        <Show when={referenceRequest()} keyed>
          {(request) => (
            <ReferencedDocumentsDialog
              model={model}
              request={request}
              connectionName={connectionName(request.id)}
              revision={revision}
              onClose={() => {
                model.referenceRequest = undefined;
                model.changed(false);
              }}
            />
          )}
        </Show>
        <Show when={workspaceStorageError()}>
          <p class="connection-error storage-warning" role="alert">
            {workspaceStorageError()}
          </p>
        </Show>
        <Show when={!settingsOpen() && settingsStore.error()}>
          <p class="connection-error storage-warning" role="alert">
            {settingsStore.error()}
          </p>
        </Show>
        <Show when={namedDialog()} keyed>
          {(request) => (
            <NamedWorkspaceDialog
              workspace={request.workspace}
              profiles={savedConnections()}
              source={namespaceSource}
              onClose={() => setNamedDialog(undefined)}
              onSave={(workspace) => {
                saveNamed(named, model, workspace);
                setNamedDialog(undefined);
                setManagerShown(false);
              }}
              onDelete={
                request.workspace
                  ? () => {
                      deleteNamed(named, model, request.workspace!.id);
                      setNamedDialog(undefined);
                      setManagerShown(true);
                    }
                  : undefined
              }
            />
          )}
        </Show>
        <Show
          when={shownWorkspace()}
          keyed
          fallback={
            <Show
              when={shownNamed()}
              keyed
              fallback={
            <div class="workspace-body editor-only">
              <ConnectionManager
                onRefresh={() => void loadConnections()}
                onShell={openShell}
                onOpened={(id) => {
                  model.connected(id);
                  setManagerShown(false);
                }}
                onChanged={(id) => model.invalidate(id)}
                onTargetChanged={(id) => model.targetChanged(id)}
                onRemoved={(id) => {
                  model.remove(id);
                  named.removeConnection(id);
                }}
              />
            </div>
              }
            >
              {(workspace) => (
                <NamedWorkspaceExplorer
                  workspace={workspace}
                  profiles={savedConnections()}
                  model={model}
                  revision={revision}
                  onEdit={() => setNamedDialog({ workspace })}
                  explorerClicks={settings()}
                  explorerSizing={explorerSizing}
                  connectionName={connectionName}
                  connectionColor={connectionColor}
                />
              )}
            </Show>
          }
        >
          {(id) => (
            <WorkspaceView
              id={id}
              model={model}
              revision={revision}
              syncExplorer={settings().syncExplorer !== false}
              explorerClicks={settings()}
              explorerSizing={explorerSizing}
              connectionName={connectionName}
              connectionColor={connectionColor}
            />
          )}
        </Show>
        <Show when={(revision(), model.replicaSetRequest)} keyed>
          {(target) => (
            <ReplicaSetStatusDialog
              target={target}
              model={model}
              revision={revision}
              name={connectionName}
              onClose={() => {
                model.replicaSetRequest = undefined;
                model.changed(false);
              }}
            />
          )}
        </Show>
        <DocumentDraftsHost
          model={model}
          revision={revision}
          connectionName={(id) => savedConnections().find((connection) => connection.id === id)?.name}
        />
        <footer class="status-bar">
          <div class="status-bar-end">
            <Show when={shownWorkspace()} keyed>
              {(owner) => (
                <StatusBarConnection model={model} revision={revision} owner={owner} name={connectionName} />
              )}
            </Show>
          </div>
        </footer>
        <Toasts toasts={toasts} position={settings().toastPosition} />
      </main>
    </ValueDisplayProvider>
  );
}
