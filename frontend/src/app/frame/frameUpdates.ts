// The program's version and its self-update, both only inside the desktop
// program: the version is asked for once, and the update checks start.
import { createSignal, onCleanup, type Accessor } from 'solid-js';
import { insideDesktop, type CommandClient } from '../bridge';
import type { ToastStore } from '../kit/Toasts';
import type { UserSettings } from '../settings/UserSettings';
import { createUpdaterClient, type UpdaterClient } from '../updates/updaterClient';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';

export interface FrameUpdates {
  updates: UpdaterClient;
  /** The running version, "" until the program has told it. */
  version: Accessor<string>;
}

/** Asks for the version and starts the update checks; both end with the caller. */
export function createFrameUpdates(
  client: CommandClient,
  settings: Accessor<UserSettings>,
  model: WorkspaceModel,
  toasts: ToastStore,
): FrameUpdates {
  const desktop = insideDesktop();
  const [version, setVersion] = createSignal('');
  if (desktop)
    client.call('application_info').then(
      (info) => setVersion(info.version),
      () => {},
    );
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
  return { updates, version };
}
