// The main frame: owns the application-wide state of the page (settings,
// theme, workspace model, named workspaces, notifications, the saved
// connection list), joins them, lays out the header with the workspace
// selector and the application menu, the main area and the status bar, mounts
// each feature's dialog, and turns the window's tab shortcuts into model calls.
import './frame.css';
import { For, Show, createEffect, createMemo, createRenderEffect, createSignal, onCleanup, onMount, type JSX } from 'solid-js';
import { insideDesktop } from './bridge';
import { useClient } from './clientContext';
import { WriteProtectionProvider, useWriteProtection } from './protection/WriteProtection';
import type { MenuEntry } from './kit/ContextMenu';
import { Toasts, createToastStore } from './kit/Toasts';
import { SettingsDialog } from './settings/SettingsDialog';
import { createUserSettingsStore, defaultToastDurationSeconds } from './settings/UserSettings';
import { createThemeController } from './theme/ThemeController';
import { setActiveLegacyUuidRepresentation } from './values/legacyUuid';
import { ValueDisplayProvider } from './values/ValueDisplay';
import { WorkspaceModel } from './workspace/WorkspaceModel';
import { StatusBarConnection } from './workspace/StatusBarConnection';
import { BackgroundJobsPanel } from './jobs/BackgroundJobsPanel';
import { explorerRequests } from './workspace/explorerRequests';
import { isNamedWorkspaceKey, namedWorkspaceKey } from './workspace/storedWorkspace';
import {
  NamedWorkspaceStore,
  deleteNamed,
  joinAtStart,
  saveNamed,
  type NamedWorkspace,
  type NamespaceSource,
} from './workspace/namedWorkspaces';
import { NamedWorkspaceDialog } from './workspace/NamedWorkspaceViews';
import { createQueryApi } from './workspace/queryApi';
import { saveWhenHidden } from './workspace/saveOnHide';
import { createToolPathsStore } from './backup/ToolPathsStore';
import { registerInsights } from './insights/registerInsights';
import { defaultResultBudgetMib } from './workspace/queryDefaults';
import { createUpdaterClient } from './updates/updaterClient';
import { VersionItem } from './updates/VersionItem';
import { OpenShellDialog } from './shell/OpenShellDialog';
import { registerAccessManager } from './access/AccessManager';
import { registerAdminDialogs } from './admin/registerAdminDialogs';
import { registerLoadedExport } from './aggregation/LoadedExportDialog';
import { registerAcknowledgements } from './acknowledgements/AcknowledgementsDialog';
import { registerIndexManager } from './indexes/IndexManagerDialog';
import { indexApi, indexChangeNotice, type IndexApi } from './indexes/indexManager';
import { registerWorkspaceFeatures } from './features';
import { createAppMenu } from './frame/AppMenu';
import { frameStyle, keepToastsBelow, useRootFontSize } from './frame/frameLayout';
import { modelDialogOpen, useWindowShortcuts } from './frame/windowShortcuts';
import { protectionTarget } from './frame/protectionTarget';
import { WorkspaceSelector } from './frame/WorkspaceSelector';
import { createConnectionList } from './frame/connectionList';
import { MainArea } from './frame/MainArea';
import { showModelNotices } from './frame/modelNotices';
import { HostedDialogs, RequestDialogs } from './frame/RequestDialogs';

export const DOCUMENTATION_ADDRESS = 'https://velnor.app/docs/';
export const COMMUNITY_ADDRESS = 'https://github.com/velnor-app/velnor/discussions';

function pageStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

/** The write-protection provider with the frame inside it. */
export function App(): JSX.Element {
  return (
    <WriteProtectionProvider>
      <Frame />
    </WriteProtectionProvider>
  );
}

/** The saved-connection list's failure, before the error text. */
export const CONNECTIONS_FAILED_TEXT = 'Could not load saved connections: ';
export { SELECTOR_PLACEHOLDER } from './frame/WorkspaceSelector';

function Frame(): JSX.Element {
  const client = useClient();
  const desktop = insideDesktop();
  // The objects the frame owns, made in the order each needs the ones before it.
  const storage = pageStorage();
  const settingsStore = createUserSettingsStore(storage);
  const settings = settingsStore.settings;
  const toolPaths = createToolPathsStore(storage);
  const themes = createThemeController(settings, { client });
  const explorerSizing = {
    get width() {
      return settings().explorerWidth ?? 280;
    },
    resize: (width: number) => settingsStore.update({ ...settings(), explorerWidth: Math.round(Math.min(600, Math.max(200, width))) }),
  };
  // The model tells its readers what changed itself (`model.changes`): each
  // reads the part it shows. The named workspaces are read with the layout;
  // what a change of them does to the model's layouts, the model tells.
  const model = new WorkspaceModel(storage, () => {}, createQueryApi(client), client);
  const features = registerWorkspaceFeatures(model, client);
  onCleanup(saveWhenHidden(() => model.flush()));
  const toasts = createToastStore(() => (settings().toastDurationSeconds ?? defaultToastDurationSeconds) * 1000);
  const named = new NamedWorkspaceStore(
    storage,
    () => model.remember,
    () => model.changes.touch({ concerns: ['layout'] }),
  );
  const connectionList = createConnectionList(client);
  const connections = connectionList.connections;
  const connectionName = connectionList.name;

  // Reachable from end-to-end tests, like the page's client.
  (window as unknown as { __velnorWorkspace?: WorkspaceModel }).__velnorWorkspace = model;
  (window as unknown as { __velnorNamed?: NamedWorkspaceStore }).__velnorNamed = named;
  const protection = useWriteProtection();

  // Settings the model follows.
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
    // Read by the tabs' and dialogs' edit and run rules, all of which read the open work.
    model.changed(false, { concerns: ['work'] });
  });
  useRootFontSize(() => settings().uiFontSize);
  createRenderEffect(() => setActiveLegacyUuidRepresentation(settings().legacyUuidRepresentation));

  registerAdminDialogs(model, {
    client,
    savedName: connectionList.savedName,
  });

  // Hooks of the model.
  model.writeProtectionReason = (id, database, collection) => (protection ? protection.reason({ id, database, collection }) : '');
  showModelNotices(model, features.jobs, named, toasts, connectionName);
  const indexes = indexApi(client);
  // Reachable from the benchmarks, which time the manager's listing.
  (window as unknown as { __velnorIndexApi?: IndexApi }).__velnorIndexApi = indexes;
  onCleanup(
    registerIndexManager(
      model,
      (id) => connectionName(id),
      indexes,
      (change) => toasts.show(indexChangeNotice(change, connectionName)),
    ),
  );

  onCleanup(registerAccessManager(model, client, connectionName));
  onCleanup(registerLoadedExport(model, client));
  onCleanup(registerAcknowledgements(model));
  onCleanup(registerInsights(model, connectionName));

  const layout = () => model.changes.read('layout');
  const work = () => model.changes.read('work');
  const activeDraft = () => (layout(), model.drafts.active ?? undefined);
  const activeNamed = () => (layout(), named.workspace(named.data.active));
  const namedWorkspaces = () => (layout(), named.data.workspaces);
  const memberIds = (workspace: NamedWorkspace) => workspace.connections.map((member) => member.id);

  // Mounting: every named workspace has its layout holding only its members'
  // tabs, and a named layout left active without its workspace is let go.
  joinAtStart(named, model);
  const [settingsOpen, setSettingsOpen] = createSignal(false);
  const [namedEditor, setNamedEditor] = createSignal<'new' | NamedWorkspace>();
  const [managerShown, setManagerShown] = createSignal(!model.drafts.active && !named.data.active);
  const [version, setVersion] = createSignal('');
  if (desktop)
    client.call('application_info').then(
      (info) => setVersion(info.version),
      () => {},
    );
  // Self-update: checked only inside the desktop program.
  const updates = createUpdaterClient({
    client,
    automatic: () => settings().checkForUpdates !== false,
    blocker: () => model.exitBlocker(),
    onAvailable: (available) =>
      toasts.show({
        key: 'update',
        message: `Velnor ${available} is available.`,
        detail: 'Open it from the version in the status bar to install and restart.',
      }),
  });
  if (desktop) updates.start();
  onCleanup(() => updates.dispose());
  // While a named workspace is active the model's active layout follows it.
  createEffect(() => {
    const workspace = activeNamed();
    if (workspace && activeDraft() !== namedWorkspaceKey(workspace.id))
      model.switch(model.ensureNamed(workspace.id, memberIds(workspace)));
  });

  const activeDraftWorkspace = () => {
    const active = activeDraft();
    return active === undefined ? undefined : (layout(), model.workspace(active));
  };
  const shownNamed = createMemo(() => (managerShown() ? undefined : activeNamed()));
  const shownWorkspace = createMemo(() => {
    const active = activeDraft();
    if (managerShown() || activeNamed() || !active || isNamedWorkspaceKey(active)) return undefined;
    return activeDraftWorkspace() ? active : undefined;
  });
  const workspaceShown = () => shownNamed() !== undefined || shownWorkspace() !== undefined;

  // ------------------------------------------------------------ selection
  const chooseNamed = (id: string) => {
    named.select(id);
    const workspace = named.workspace(named.data.active);
    if (workspace?.id === id) model.switch(model.ensureNamed(id, memberIds(workspace)));
    setManagerShown(false);
  };
  const chooseConnection = (id: string) => {
    named.select(null);
    model.switch(id);
    setManagerShown(false);
  };
  const onSelectorChange = (value: string) => {
    if (isNamedWorkspaceKey(value)) chooseNamed(value.slice(namedWorkspaceKey('').length));
    else if (value !== '') chooseConnection(value);
  };
  const selectorValue = () => {
    const workspace = activeNamed();
    if (workspace) return namedWorkspaceKey(workspace.id);
    return activeDraft() ?? '';
  };

  /**
   * A shell for a connection, in the named workspace shown or else the
   * connection's own; the open-shell dialog always uses the connection's own.
   */
  const openShell = (id: string, database: string, own = false) => {
    const workspace = activeNamed();
    const owner = workspace && !managerShown() && !own ? namedWorkspaceKey(workspace.id) : id;
    if (owner === id) named.select(null);
    model.switch(owner);
    explorerRequests(model).shell(owner, id, database);
    setManagerShown(false);
  };
  /** The open-shell dialog, with the connection it offers first. */
  const [shellDialog, setShellDialog] = createSignal<{ initial?: string }>();
  /** The connections the open-shell dialog offers: inside a named workspace only its members. */
  const shellProfiles = () => {
    const workspace = activeNamed();
    if (managerShown() || !workspace) return connections();
    return connections().filter((connection) => workspace.connections.some((member) => member.id === connection.id));
  };

  const namespaceSource: NamespaceSource = {
    ensure: (id) => model.ensure(id),
    session: (id) => model.session(id),
    connect: (id, attempt, force) => model.connect(id, attempt, force),
    call: ((command: 'list_databases', args: { id: string }) => client.call(command, args)) as NamespaceSource['call'],
  };

  // ------------------------------------------------------------ shortcuts
  // While an update installs the program is about to restart: the window's
  // keys change nothing until it has.
  const blocked = () =>
    updates.state().phase === 'installing' ||
    modelDialogOpen(model) ||
    settingsOpen() ||
    shellDialog() !== undefined ||
    namedEditor() !== undefined ||
    managerShown();
  useWindowShortcuts(model, blocked);
  // A shell run that the page before a reload started can still be seen and stopped.
  onMount(() => features.shell.adopt());
  onCleanup(() => {
    features.shell.dispose?.();
    features.jobs.dispose?.();
    toasts.dispose();
  });

  // ------------------------------------------------------- application menu
  const openHelp = (command: 'open_documentation' | 'open_community', detail: string) => {
    client.call(command).catch(() => toasts.show({ message: 'Could not open your browser.', detail }));
  };
  const managerLabel = () =>
    managerShown() && (activeDraftWorkspace() !== undefined || activeNamed() !== undefined)
      ? 'Back to workspace'
      : 'Manage connections';
  const menuEntries = (): MenuEntry[] => [
    { label: 'New workspace', run: () => setNamedEditor('new') },
    {
      label: 'Shell',
      run: () => {
        const active = activeDraft();
        const inNamed = activeNamed() !== undefined && !managerShown();
        setShellDialog({ initial: active === undefined || inNamed ? undefined : model.activeConnection(active) });
      },
      disabled: connections().length === 0,
    },
    { label: managerLabel(), run: () => setManagerShown(!managerShown()) },
    { separator: true },
    { label: 'Settings', run: () => setSettingsOpen(true) },
    { label: 'Write protection', run: () => protection?.open(protectionTarget(model, connections()[0]?.id ?? '')) },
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

  const appMenu = createAppMenu(menuEntries);

  const storageWarnings = () => {
    layout();
    return [model.storageError, named.error, settingsOpen() ? undefined : settingsStore.error()].filter(
      (text): text is string => !!text,
    );
  };
  const workspaceErrors = () => {
    layout();
    return [model.storageError, named.error].filter((text) => text).join(' ');
  };

  return (
    <ValueDisplayProvider settings={settings} onJsonFormatChange={(jsonFormat) => settingsStore.update({ ...settings(), jsonFormat })}>
      <main
        class="workspace-app"
        style={frameStyle(settings())}
        data-row-density={settings().rowDensity}
        data-explorer-name-display={settings().explorerNameDisplay ?? 'wrap'}
        data-bson-types={settings().showBsonTypes ? 'show' : 'hide'}
      >
        <header class="workspace-header" ref={keepToastsBelow}>
          <div class="brand">
            <img class="brand-mark" src="/velnor.svg" alt="" width="36" height="40" />
            <span class="brand-wordmark">Velnor</span>
          </div>
          <WorkspaceSelector
            connections={connections()}
            workspaces={namedWorkspaces()}
            value={selectorValue()}
            marked={activeNamed() ? undefined : activeDraft()}
            connectionName={connectionName}
            connectionColor={connectionList.color}
            onChange={onSelectorChange}
          />
          <appMenu.Button />
        </header>
        <appMenu.Menu />
        <Show when={connectionList.error()}>
          <p class="connection-error" role="alert">
            {CONNECTIONS_FAILED_TEXT + connectionList.error() + ' '}
            <button type="button" class="secondary-action" onClick={() => void connectionList.load()}>
              Retry
            </button>
          </p>
        </Show>
        <For each={storageWarnings()}>
          {(warning) => (
            <p class="connection-error storage-warning" role="alert">
              {warning}
            </p>
          )}
        </For>
        <MainArea
          model={model}
          settings={settings}
          explorerSizing={explorerSizing}
          connections={connectionList}
          named={shownNamed}
          workspace={shownWorkspace}
          onEditNamed={(workspace) => setNamedEditor(workspace)}
          manager={{
            onRefresh: () => void connectionList.load(),
            onShell: openShell,
            onOpened: (id) => {
              named.select(null);
              model.connected(id);
              setManagerShown(false);
            },
            onChanged: (id) => model.invalidate(id),
            onTargetChanged: (id) => model.targetChanged(id),
            onRemoved: (id) => {
              model.remove(id);
              named.removeConnection(id);
            },
          }}
        />
        <Show when={namedEditor()} keyed>
          {(target) => {
            const existing = target === 'new' ? undefined : target;
            return (
              <NamedWorkspaceDialog
                workspace={existing}
                profiles={connections()}
                source={namespaceSource}
                onClose={() => setNamedEditor(undefined)}
                onSave={(workspace) => {
                  // Saved, then selected: its layout becomes the active one.
                  saveNamed(named, model, workspace);
                  setManagerShown(false);
                  setNamedEditor(undefined);
                }}
                onDelete={
                  existing
                    ? () => {
                        deleteNamed(named, model, existing.id);
                        setNamedEditor(undefined);
                      }
                    : undefined
                }
              />
            );
          }}
        </Show>
        <Show when={settingsOpen()}>
          <SettingsDialog
            model={settingsStore}
            themes={themes}
            tools={toolPaths}
            workspace={{
              remember: () => (layout(), model.remember),
              setRemember: (remember) => {
                model.setRemember(remember);
                named.changed();
              },
              error: workspaceErrors,
            }}
            onClose={() => setSettingsOpen(false)}
          />
        </Show>
        <RequestDialogs
          model={model}
          client={client}
          tools={toolPaths.settings}
          connectionName={connectionName}
          savedName={connectionList.savedName}
        />
        <Show when={shellDialog()} keyed>
          {(request) => (
            <OpenShellDialog
              connections={shellProfiles()}
              initial={request.initial}
              onOpen={(id, database) => {
                setShellDialog(undefined);
                openShell(id, database);
              }}
              onClose={() => setShellDialog(undefined)}
            />
          )}
        </Show>
        <HostedDialogs
          model={model}
          client={client}
          tools={toolPaths.settings}
          connectionName={connectionName}
          savedName={connectionList.savedName}
        />
        <footer class="status-bar">
          <BackgroundJobsPanel model={model} name={connectionName} />
          <div class="status-bar-end">
            <Show when={workspaceShown() && activeDraft()} keyed>
              {(owner) => <StatusBarConnection model={model} owner={owner} name={connectionName} />}
            </Show>
            <VersionItem
              updates={updates}
              version={version() || undefined}
              blocker={() => (work(), model.exitBlocker())}
              storage={storage}
              dialogs={model.dialogs}
            />
          </div>
        </footer>
        <Toasts toasts={toasts} position={settings().toastPosition} />
      </main>
    </ValueDisplayProvider>
  );
}
