// The main frame: makes the application-wide state of the page (settings,
// theme, workspace model, named workspaces, notifications, the saved
// connection list) and the frame's own state, joins them, and composes the
// header with the workspace selector and the application menu, the main area,
// the frame's screens and dialogs, and the status bar. What each part does
// lives in frame/.
import './frame.css';
import { Show, onCleanup, onMount, type JSX } from 'solid-js';
import { useClient } from './clientContext';
import { WriteProtectionProvider, useWriteProtection } from './protection/WriteProtection';
import { Toasts, createToastStore } from './kit/Toasts';
import { createUserSettingsStore, defaultToastDurationSeconds } from './settings/UserSettings';
import { createThemeController } from './theme/ThemeController';
import { ValueDisplayProvider } from './values/ValueDisplay';
import { WorkspaceModel } from './workspace/WorkspaceModel';
import { StatusBarConnection } from './workspace/StatusBarConnection';
import { BackgroundJobsPanel } from './jobs/BackgroundJobsPanel';
import { NamedWorkspaceStore, joinAtStart } from './workspace/namedWorkspaces';
import { createQueryApi } from './workspace/queryApi';
import { saveWhenHidden } from './workspace/saveOnHide';
import { createToolPathsStore } from './backup/ToolPathsStore';
import { registerInsights } from './insights/registerInsights';
import { VersionItem } from './updates/VersionItem';
import { registerAccessManager } from './access/AccessManager';
import { registerAdminDialogs } from './admin/registerAdminDialogs';
import { registerLoadedExport } from './aggregation/LoadedExportDialog';
import { registerAcknowledgements } from './acknowledgements/AcknowledgementsDialog';
import { registerIndexManager } from './indexes/IndexManagerDialog';
import { indexApi, indexChangeNotice, keptIndexTellers, type IndexApi } from './indexes/indexManager';
import { followKeptOutcomes } from './keptOutcomes';
import { keptAdminTellers } from './admin/keptAdminChanges';
import { keptDocumentTellers } from './editing/documentEdits';
import { registerWorkspaceFeatures } from './features';
import { createAppMenu } from './frame/AppMenu';
import { explorerSizing, frameStyle, keepToastsBelow, useRootFontSize } from './frame/frameLayout';
import { modelDialogOpen, useWindowShortcuts } from './frame/windowShortcuts';
import { WorkspaceSelector } from './frame/WorkspaceSelector';
import { createConnectionList } from './frame/connectionList';
import { MainArea } from './frame/MainArea';
import { readableNotice, showModelNotices } from './frame/modelNotices';
import { HostedDialogs, RequestDialogs, type RequestDialogsProps } from './frame/RequestDialogs';
import { createFrameState } from './frame/frameState';
import { createFrameSelection } from './frame/frameSelection';
import { createFrameScreens } from './frame/frameScreens';
import {
  connectionManagerEntry,
  helpLinks,
  namedWorkspaceEditor,
  openShellScreen,
  settingsScreen,
  writeProtectionEntry,
} from './frame/frameFeatures';
import { ConnectionListError, StartWarnings, StorageWarnings } from './frame/FrameWarnings';
import { followSettings } from './frame/followSettings';
import { createFrameUpdates } from './frame/frameUpdates';
import { registerReplicaSetStatus } from './workspace/ReplicaSetStatusDialog';
import { registerTransfer } from './jobs/TransferDialog';
import { registerBackup } from './backup/BackupDialog';
import { registerPasteCollection } from './copy/PasteCollectionDialog';
import { registerRelationDialogs } from './relations/registerRelationDialogs';

export { COMMUNITY_ADDRESS, DOCUMENTATION_ADDRESS } from './frame/frameFeatures';
export { CONNECTIONS_FAILED_TEXT } from './frame/FrameWarnings';
export { SELECTOR_PLACEHOLDER } from './frame/WorkspaceSelector';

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

function Frame(): JSX.Element {
  const client = useClient();
  // The objects the frame owns, made in the order each needs the ones before it.
  const storage = pageStorage();
  const settingsStore = createUserSettingsStore(storage);
  const settings = settingsStore.settings;
  const toolPaths = createToolPathsStore(storage);
  const themes = createThemeController(settings, { client });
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
  const connectionName = connectionList.name;

  // Reachable from end-to-end tests, like the page's client.
  (window as unknown as { __velnorWorkspace?: WorkspaceModel }).__velnorWorkspace = model;
  (window as unknown as { __velnorNamed?: NamedWorkspaceStore }).__velnorNamed = named;
  const protection = useWriteProtection();

  followSettings(model, settings);
  useRootFontSize(() => settings().uiFontSize);

  // The features' dialogs and the model's hooks.
  // Backup and paste first: the features' own dialogs stack over them.
  onCleanup(registerBackup(model, client, toolPaths.settings, connectionName));
  onCleanup(registerPasteCollection(model, client, connectionName));
  registerAdminDialogs(model, { client, savedName: connectionList.savedName });
  model.writeProtectionReason = (id, database, collection) => (protection ? protection.reason({ id, database, collection }) : '');
  showModelNotices(model, features.jobs, named, toasts, connectionName);
  const indexes = indexApi(client);
  // Reachable from the benchmarks, which time the manager's listing.
  (window as unknown as { __velnorIndexApi?: IndexApi }).__velnorIndexApi = indexes;
  onCleanup(
    registerIndexManager(model, connectionName, indexes, (change) =>
      toasts.show(readableNotice(indexChangeNotice(change, connectionName))),
    ),
  );
  // The frame's request dialogs, in the order they stack.
  onCleanup(registerReplicaSetStatus(model, connectionName));
  onCleanup(registerRelationDialogs(model, client, connectionName));
  onCleanup(registerTransfer(model, connectionName));
  onCleanup(registerAccessManager(model, client, connectionName));
  onCleanup(registerLoadedExport(model, client));
  onCleanup(registerAcknowledgements(model));
  onCleanup(registerInsights(model, connectionName));

  // Mounting: every named workspace has its layout holding only its members'
  // tabs, and a named layout left active without its workspace is let go.
  joinAtStart(named, model);
  const state = createFrameState(!model.drafts.active && !named.data.active);
  const { updates, version, startWarnings } = createFrameUpdates(client, settings, model, toasts);
  const selection = createFrameSelection(model, named, state, connectionList.connections);

  // While an update installs the program is about to restart: the window's
  // keys change nothing until it has.
  useWindowShortcuts(model, () => updates.state().phase === 'installing' || modelDialogOpen(model) || state.holdsKeys());
  // A shell run that the page before a reload started can still be seen and stopped.
  onMount(() => features.shell.adopt());
  // Changes that the page before a reload sent and did not see end are told here.
  onMount(() => {
    const follower = followKeptOutcomes(
      client,
      { ...keptDocumentTellers(model), ...keptAdminTellers(model), ...keptIndexTellers() },
      model,
    );
    model.refreshKept = follower.refresh;
    onCleanup(follower.stop);
  });
  onCleanup(() => {
    features.shell.dispose?.();
    features.jobs.dispose?.();
    toasts.dispose();
  });

  // The frame's screens with their menu entries. They mount in this order,
  // which is the order their layers stack in when several open together.
  const screens = createFrameScreens(model.dialogs);
  const dialogs: RequestDialogsProps = { model, savedName: connectionList.savedName };
  screens.register(namedWorkspaceEditor({ model, named, state, connections: connectionList, client }));
  screens.register(settingsScreen({ model, named, state, settings: settingsStore, themes, tools: toolPaths }));
  screens.register({ name: 'request-dialogs', screen: () => <RequestDialogs {...dialogs} /> });
  screens.register(openShellScreen({ state, selection, connections: connectionList }));
  screens.register({ name: 'hosted-dialogs', screen: () => <HostedDialogs {...dialogs} /> });
  screens.register(connectionManagerEntry({ state, selection }));
  if (protection) screens.register(writeProtectionEntry({ protection, model, connections: connectionList }));
  screens.register(helpLinks({ client, toasts }));
  const appMenu = createAppMenu(screens.menuEntries);
  const sizing = explorerSizing(settingsStore);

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
            connections={connectionList.connections()}
            workspaces={selection.namedWorkspaces()}
            value={selection.selectorValue()}
            marked={selection.activeNamed() ? undefined : selection.activeDraft()}
            connectionName={connectionName}
            connectionColor={connectionList.color}
            onChange={selection.choose}
          />
          <appMenu.Button />
        </header>
        <appMenu.Menu />
        <StartWarnings warnings={startWarnings()} />
        <ConnectionListError connections={connectionList} />
        <StorageWarnings model={model} named={named} settings={settingsStore} settingsOpen={state.settingsOpen} />
        <MainArea
          model={model}
          settings={settings}
          explorerSizing={sizing}
          connections={connectionList}
          named={selection.shownNamed}
          workspace={selection.shownWorkspace}
          onEditNamed={(workspace) => state.setNamedEditor(workspace)}
          manager={{
            onRefresh: () => void connectionList.load(),
            onShell: selection.openShell,
            onOpened: selection.connectionOpened,
            onChanged: (id) => model.invalidate(id),
            onTargetChanged: (id) => model.targetChanged(id),
            onRemoved: (id) => {
              model.remove(id);
              named.removeConnection(id);
            },
          }}
        />
        <screens.Screens />
        <footer class="status-bar">
          <BackgroundJobsPanel model={model} name={connectionName} />
          <div class="status-bar-end">
            <Show when={selection.workspaceShown() && selection.activeDraft()} keyed>
              {(owner) => <StatusBarConnection model={model} owner={owner} name={connectionName} />}
            </Show>
            <VersionItem
              updates={updates}
              version={version() || undefined}
              blocker={() => (model.changes.read('work'), model.exitBlocker())}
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
