// The frame's own state: which of its screens are open and whether the main
// area shows the connection manager. Every part of the frame reads and sets
// it through this one interface.
import { createSignal, type Accessor } from 'solid-js';
import type { NamedWorkspace } from '../workspace/namedWorkspaces';

/** What the named-workspace editor edits: a new workspace or a saved one. */
export type NamedEditorTarget = 'new' | NamedWorkspace;

/** The open-shell dialog, with the connection it offers first. */
export interface ShellDialogRequest {
  initial?: string;
}

export interface FrameState {
  /** Whether the main area shows the connection manager rather than a workspace. */
  readonly managerShown: Accessor<boolean>;
  setManagerShown(shown: boolean): void;
  readonly settingsOpen: Accessor<boolean>;
  setSettingsOpen(open: boolean): void;
  /** The open-shell dialog while it is open. */
  readonly shellDialog: Accessor<ShellDialogRequest | undefined>;
  setShellDialog(request: ShellDialogRequest | undefined): void;
  /** The named-workspace editor's target while it is open. */
  readonly namedEditor: Accessor<NamedEditorTarget | undefined>;
  setNamedEditor(target: NamedEditorTarget | undefined): void;
  /** Whether one of the frame's screens keeps the window's keys: an open dialog of its own or the connection manager. */
  holdsKeys(): boolean;
}

/** The state at start: every screen closed, the connection manager shown when `managerShown`. */
export function createFrameState(managerShown: boolean): FrameState {
  const [manager, setManager] = createSignal(managerShown);
  const [settingsOpen, setSettingsOpen] = createSignal(false);
  const [shellDialog, setShellDialog] = createSignal<ShellDialogRequest>();
  const [namedEditor, setNamedEditor] = createSignal<NamedEditorTarget>();
  return {
    managerShown: manager,
    setManagerShown: (shown) => setManager(shown),
    settingsOpen,
    setSettingsOpen: (open) => setSettingsOpen(open),
    shellDialog,
    setShellDialog: (request) => setShellDialog(request),
    namedEditor,
    setNamedEditor: (target) => setNamedEditor(target),
    holdsKeys: () => settingsOpen() || shellDialog() !== undefined || namedEditor() !== undefined || manager(),
  };
}
