// The frame's own features, each with its application-menu entries and the
// screen they open: the named-workspace editor, the open-shell dialog, the
// connection manager, the settings, write protection and the help pages.
import { Show } from 'solid-js';
import type { CommandClient } from '../bridge';
import type { ToolPathsStore } from '../backup/ToolPathsStore';
import type { ToastStore } from '../kit/Toasts';
import type { WriteProtection } from '../protection/context';
import { SettingsDialog } from '../settings/SettingsDialog';
import type { UserSettingsStore } from '../settings/UserSettings';
import { OpenShellDialog } from '../shell/OpenShellDialog';
import type { ThemeController } from '../theme/ThemeController';
import { NamedWorkspaceDialog } from '../workspace/NamedWorkspaceViews';
import { deleteNamed, saveNamed, type NamedWorkspaceStore, type NamespaceSource } from '../workspace/namedWorkspaces';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import type { ConnectionList } from './connectionList';
import type { FrameScreen } from './frameScreens';
import type { FrameSelection } from './frameSelection';
import type { FrameState } from './frameState';
import { workspaceStorageError } from './FrameWarnings';
import { protectionTarget } from './protectionTarget';

export const DOCUMENTATION_ADDRESS = 'https://velnor.app/docs/';
export const COMMUNITY_ADDRESS = 'https://github.com/velnor-app/velnor/discussions';

/** "New workspace" and the editor of a new or saved named workspace. */
export function namedWorkspaceEditor(parts: {
  model: WorkspaceModel;
  named: NamedWorkspaceStore;
  state: FrameState;
  connections: ConnectionList;
  client: CommandClient;
}): FrameScreen {
  const { model, named, state } = parts;
  // The editor lists a member's databases through the model's sessions.
  const source: NamespaceSource = {
    ensure: (id) => model.ensure(id),
    session: (id) => model.session(id),
    connect: (id, attempt, force) => model.connect(id, attempt, force),
    call: ((command: 'list_databases', args: { id: string }) => parts.client.call(command, args)) as NamespaceSource['call'],
  };
  return {
    name: 'named-workspace-editor',
    section: 'workspace',
    entries: () => [{ label: 'New workspace', run: () => state.setNamedEditor('new') }],
    screen: () => (
      <Show when={state.namedEditor()} keyed>
        {(target) => {
          const existing = target === 'new' ? undefined : target;
          return (
            <NamedWorkspaceDialog
              workspace={existing}
              profiles={parts.connections.connections()}
              source={source}
              onClose={() => state.setNamedEditor(undefined)}
              onSave={(workspace) => {
                // Saved, then selected: its layout becomes the active one.
                saveNamed(named, model, workspace);
                state.setManagerShown(false);
                state.setNamedEditor(undefined);
              }}
              onDelete={
                existing
                  ? () => {
                      deleteNamed(named, model, existing.id);
                      state.setNamedEditor(undefined);
                    }
                  : undefined
              }
            />
          );
        }}
      </Show>
    ),
  };
}

/** "Shell" and the open-shell dialog; disabled while no connection is saved. */
export function openShellScreen(parts: { state: FrameState; selection: FrameSelection; connections: ConnectionList }): FrameScreen {
  const { state, selection } = parts;
  return {
    name: 'open-shell',
    section: 'workspace',
    entries: () => [
      {
        label: 'Shell',
        run: () => state.setShellDialog({ initial: selection.shellInitial() }),
        disabled: parts.connections.connections().length === 0,
      },
    ],
    screen: () => (
      <Show when={state.shellDialog()} keyed>
        {(request) => (
          <OpenShellDialog
            connections={selection.shellProfiles()}
            initial={request.initial}
            onOpen={(id, database) => {
              state.setShellDialog(undefined);
              selection.openShell(id, database);
            }}
            onClose={() => state.setShellDialog(undefined)}
          />
        )}
      </Show>
    ),
  };
}

/** The entry that shows the connection manager in the main area, or goes back to the workspace it covers. */
export function connectionManagerEntry(parts: { state: FrameState; selection: FrameSelection }): FrameScreen {
  const { state, selection } = parts;
  return {
    name: 'connection-manager',
    section: 'workspace',
    entries: () => [
      {
        label: state.managerShown() && selection.hasActiveWorkspace() ? 'Back to workspace' : 'Manage connections',
        run: () => state.setManagerShown(!state.managerShown()),
      },
    ],
  };
}

/** "Settings" and its dialog, which also sets whether the workspace is remembered. */
export function settingsScreen(parts: {
  model: WorkspaceModel;
  named: NamedWorkspaceStore;
  state: FrameState;
  settings: UserSettingsStore;
  themes: ThemeController;
  tools: ToolPathsStore;
}): FrameScreen {
  const { model, named, state } = parts;
  return {
    name: 'settings',
    section: 'preferences',
    entries: () => [{ label: 'Settings', run: () => state.setSettingsOpen(true) }],
    screen: () => (
      <Show when={state.settingsOpen()}>
        <SettingsDialog
          model={parts.settings}
          themes={parts.themes}
          tools={parts.tools}
          workspace={{
            remember: () => (model.changes.read('layout'), model.remember),
            setRemember: (remember) => {
              model.setRemember(remember);
              named.changed();
            },
            error: () => workspaceStorageError(model, named),
          }}
          onClose={() => state.setSettingsOpen(false)}
        />
      </Show>
    ),
  };
}

/** "Write protection", opened by the provider on the active tab's namespace or the active connection. */
export function writeProtectionEntry(parts: {
  protection: WriteProtection;
  model: WorkspaceModel;
  connections: ConnectionList;
}): FrameScreen {
  return {
    name: 'write-protection',
    section: 'preferences',
    entries: () => [
      {
        label: 'Write protection',
        run: () => parts.protection.open(protectionTarget(parts.model, parts.connections.connections()[0]?.id ?? '')),
      },
    ],
  };
}

/** The documentation and the issues pages, opened in the desktop's browser; a failure names the address. */
export function helpLinks(parts: { client: CommandClient; toasts: ToastStore }): FrameScreen {
  const open = (command: 'open_documentation' | 'open_community', detail: string) => {
    parts.client.call(command).catch(() => parts.toasts.show({ message: 'Could not open your browser.', detail }));
  };
  return {
    name: 'help',
    section: 'help',
    entries: () => [
      { label: 'Documentation', run: () => open('open_documentation', `Visit ${DOCUMENTATION_ADDRESS} to read the documentation.`) },
      { label: 'Issues & discussions', run: () => open('open_community', `Visit ${COMMUNITY_ADDRESS} for issues and discussions.`) },
    ],
  };
}
