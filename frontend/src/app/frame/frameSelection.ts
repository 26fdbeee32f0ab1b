// What the frame shows: the active named workspace or connection layout, the
// workspace selector's value and choices, a connection opened from the
// manager, and shells opened from the manager or the open-shell dialog.
import { createEffect, createMemo, type Accessor } from 'solid-js';
import type { ConnectionSummary } from '../commandTypes';
import { explorerRequests } from '../workspace/explorerRequests';
import type { NamedWorkspace, NamedWorkspaceStore } from '../workspace/namedWorkspaces';
import { isNamedWorkspaceKey, namedWorkspaceKey } from '../workspace/storedWorkspace';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import type { FrameState } from './frameState';

export interface FrameSelection {
  /** The model's active layout: a connection id or a named workspace's key. */
  activeDraft(): string | undefined;
  activeNamed(): NamedWorkspace | undefined;
  namedWorkspaces(): NamedWorkspace[];
  /** Whether the active layout has a workspace to go back to. */
  hasActiveWorkspace(): boolean;
  /** The named workspace the main area shows, if it shows one. */
  readonly shownNamed: Accessor<NamedWorkspace | undefined>;
  /** The connection whose workspace the main area shows, if it shows one and no named one. */
  readonly shownWorkspace: Accessor<string | undefined>;
  workspaceShown(): boolean;
  /** The workspace selector's value and its change. */
  selectorValue(): string;
  choose(value: string): void;
  chooseNamed(id: string): void;
  chooseConnection(id: string): void;
  /** A connection opened from the connection manager. */
  connectionOpened(id: string): void;
  /** A shell for a connection, in the named workspace shown or else in the connection's own. */
  openShell(id: string, database: string): void;
  /** The connections the open-shell dialog offers: inside a named workspace only its members. */
  shellProfiles(): ConnectionSummary[];
  /** The connection the open-shell dialog offers first: the active one, outside a named workspace. */
  shellInitial(): string | undefined;
}

const memberIds = (workspace: NamedWorkspace) => workspace.connections.map((member) => member.id);

export function createFrameSelection(
  model: WorkspaceModel,
  named: NamedWorkspaceStore,
  state: FrameState,
  connections: Accessor<ConnectionSummary[]>,
): FrameSelection {
  const layout = () => model.changes.read('layout');
  const activeDraft = () => (layout(), model.drafts.active ?? undefined);
  const activeNamed = () => (layout(), named.workspace(named.data.active));
  const activeDraftWorkspace = () => {
    const active = activeDraft();
    return active === undefined ? undefined : (layout(), model.workspace(active));
  };

  // While a named workspace is active the model's active layout follows it.
  createEffect(() => {
    const workspace = activeNamed();
    if (workspace && activeDraft() !== namedWorkspaceKey(workspace.id))
      model.switch(model.tabs.ensureNamed(workspace.id, memberIds(workspace)));
  });

  const shownNamed = createMemo(() => (state.managerShown() ? undefined : activeNamed()));
  const shownWorkspace = createMemo(() => {
    const active = activeDraft();
    if (state.managerShown() || activeNamed() || !active || isNamedWorkspaceKey(active)) return undefined;
    return activeDraftWorkspace() ? active : undefined;
  });

  const chooseNamed = (id: string) => {
    named.select(id);
    const workspace = named.workspace(named.data.active);
    if (workspace?.id === id) model.switch(model.tabs.ensureNamed(id, memberIds(workspace)));
    state.setManagerShown(false);
  };
  const chooseConnection = (id: string) => {
    named.select(null);
    model.switch(id);
    state.setManagerShown(false);
  };

  return {
    activeDraft,
    activeNamed,
    namedWorkspaces: () => (layout(), named.data.workspaces),
    hasActiveWorkspace: () => activeDraftWorkspace() !== undefined || activeNamed() !== undefined,
    shownNamed,
    shownWorkspace,
    workspaceShown: () => shownNamed() !== undefined || shownWorkspace() !== undefined,
    selectorValue: () => {
      const workspace = activeNamed();
      if (workspace) return namedWorkspaceKey(workspace.id);
      return activeDraft() ?? '';
    },
    choose: (value) => {
      if (isNamedWorkspaceKey(value)) chooseNamed(value.slice(namedWorkspaceKey('').length));
      else if (value !== '') chooseConnection(value);
    },
    chooseNamed,
    chooseConnection,
    connectionOpened: (id) => {
      named.select(null);
      model.connected(id);
      state.setManagerShown(false);
    },
    openShell: (id, database) => {
      const workspace = activeNamed();
      const owner = workspace && !state.managerShown() ? namedWorkspaceKey(workspace.id) : id;
      if (owner === id) named.select(null);
      model.switch(owner);
      explorerRequests(model).shell(owner, id, database);
      state.setManagerShown(false);
    },
    shellProfiles: () => {
      const workspace = activeNamed();
      if (state.managerShown() || !workspace) return connections();
      return connections().filter((connection) => workspace.connections.some((member) => member.id === connection.id));
    },
    shellInitial: () => {
      const active = activeDraft();
      const inNamed = activeNamed() !== undefined && !state.managerShown();
      return active === undefined || inNamed ? undefined : model.activeConnection(active);
    },
  };
}
