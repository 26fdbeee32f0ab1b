// The program's version, what its start could not do, and its self-update,
// all only inside the desktop program: the program is asked once, and the
// update checks start.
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
  /**
   * What this copy could not do at its start for later starts (none until the program has told it): a copy
   * started from a launcher has no standard error anyone reads, so only its window can say so.
   */
  startWarnings: Accessor<readonly string[]>;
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
  const [startWarnings, setStartWarnings] = createSignal<readonly string[]>([]);
  if (desktop)
    client.call('application_info').then(
      (info) => {
        setVersion(info.version);
        setStartWarnings(info.startWarnings);
      },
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
  return { updates, version, startWarnings };
}
