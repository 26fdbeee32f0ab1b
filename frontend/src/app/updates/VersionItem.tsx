// The version item of the status bar: a button that shows the running version
// or how an update is coming along, and opens the "What’s new" dialog with the
// release history, the update's status and its actions. While an update
// installs, a blocking dialog stands over the whole page. After an upgrade the
// dialog opens once by itself.
import { For, Show, createEffect, createMemo, createSignal, onCleanup, onMount, type JSX } from 'solid-js';
import { Portal } from 'solid-js/web';
import { useClient } from '../clientContext';
import type { DialogRegistry } from '../dialogs/DialogRegistry';
import { ModalDialog } from '../kit/ModalDialog';
import { ReleaseSection, releaseDateText } from './ReleaseSection';
import { RELEASE_HISTORY } from './releaseHistory';
import { compareVersions, isPlainVersion, parseChangelog, parseReleaseNotes, type ReleaseNotes } from './releaseNotes';
import type { UpdateState, UpdaterClient } from './updaterClient';
import './updates.css';

export const SEEN_VERSION_KEY = 'velnor.releaseNotes.seenVersion';
export const DOWNLOAD_PAGE_ADDRESS = 'https://velnor.app/download/';
export const RELEASE_DIALOG_TITLE = 'What\u2019s new in Velnor';
export const INSTALL_TITLE = 'Installing update';

/** The embedded release history, read once. */
export const releaseHistory: readonly ReleaseNotes[] = parseChangelog(RELEASE_HISTORY);

/** The download's percentage, known only when the service announced a length. */
export function downloadPercent(state: UpdateState): number | undefined {
  const progress = state.progress;
  if (!progress || !progress.total) return undefined;
  return Math.min(100, Math.round((progress.downloaded * 100) / progress.total));
}

/** The status-bar item's label. */
export function versionLabel(state: UpdateState, version: string | undefined): string {
  const known = state.available?.version;
  if (state.phase === 'installed') return `Restart to use ${known}`;
  if (state.phase === 'installing') return 'Installing update\u2026';
  if (state.phase === 'downloading') {
    const percent = downloadPercent(state);
    return percent === undefined ? 'Downloading\u2026' : `Downloading ${percent}%`;
  }
  if (state.phase === 'ready') return `Update ready: ${known}`;
  if (known !== undefined) return `Update available: ${known}`;
  if (version) return `v${version}`;
  return 'Updates';
}

function localDateOf(date: string | null): string {
  if (!date) return '';
  const instant = new Date(date);
  if (!Number.isNaN(instant.getTime()))
    return instant.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
  return releaseDateText(date);
}

/** The dialog's status line; empty when there is none. */
export function statusLine(state: UpdateState): string {
  const known = state.available?.version;
  switch (state.phase) {
    case 'checking':
      return 'Checking for updates\u2026';
    case 'unsupported':
      return "This copy was not installed from a Velnor release package, so it can't update itself. Development builds are always in this state.";
    case 'managed': {
      const format = state.packageFormat ?? 'deb';
      return (
        `This ${format.toUpperCase()} installation is managed by your system package manager. ` +
        `Download a newer .${format} package and install it with ${format === 'deb' ? 'apt' : 'dnf'}. ` +
        'Velnor does not install updates for this package type. No Velnor package repository is configured by the installer.'
      );
    }
    case 'current': {
      const time = state.checkedAt?.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' }) ?? '';
      return `Velnor is up to date. Checked at ${time}.`;
    }
    case 'failed':
      return '';
    case 'installed':
      return `Velnor ${known} is installed. Close and reopen Velnor to use it.`;
    case 'ready':
      return `Velnor ${known} is downloaded and verified. Install when you\u2019re ready to restart.`;
    case 'available':
    case 'downloading':
    case 'installing': {
      const date = localDateOf(state.available?.date ?? null);
      return `Velnor ${known} is available${date ? `, released ${date}` : ''}.`;
    }
    case 'idle':
      return 'Not checked yet.';
  }
}

function megabytes(bytes: number): string {
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

/** The line under the progress bar while downloading. */
export function downloadLine(state: UpdateState): string {
  const percent = downloadPercent(state);
  const progress = state.progress;
  const head =
    percent === 100
      ? 'Verifying the download\u2026'
      : progress && progress.total !== null
        ? `Downloading ${megabytes(progress.downloaded)} of ${megabytes(progress.total)}`
        : 'Downloading\u2026';
  return `${head} You can keep working; downloading will not restart Velnor.`;
}

/**
 * The releases the dialog lists: the history up to the running version, led by
 * the available release's own notes unless the dialog opened after an upgrade.
 */
export function releaseList(
  history: readonly ReleaseNotes[],
  version: string | undefined,
  state: UpdateState,
  upgrade: boolean,
): ReleaseNotes[] {
  const running = version ? history.filter((notes) => compareVersions(notes.version, version) <= 0) : [];
  const release = state.available;
  if (release && !upgrade) {
    const own = parseReleaseNotes(release.version, release.notes ?? '', release.date ?? undefined);
    return [own, ...running.filter((notes) => notes.version !== release.version)];
  }
  return [...running].sort((a, b) => compareVersions(b.version, a.version));
}

/** Reads the seen version, stores the running one, and says whether to show the notes of an upgrade. */
export function considerUpgrade(
  version: string | undefined,
  storage: Storage | undefined,
  history: readonly ReleaseNotes[] = releaseHistory,
): boolean {
  if (!isPlainVersion(version)) return false;
  let stored: string | null = null;
  try {
    stored = storage?.getItem(SEEN_VERSION_KEY) ?? null;
  } catch {
    stored = null;
  }
  const earlier = isPlainVersion(stored) ? stored : undefined;
  if (earlier !== undefined && compareVersions(earlier, version) >= 0) return false;
  try {
    storage?.setItem(SEEN_VERSION_KEY, version);
  } catch {
    // Not kept: the notes are simply not shown by themselves next time.
  }
  return earlier !== undefined && history.some((notes) => notes.version === version);
}

export interface VersionItemProps {
  updates: UpdaterClient;
  /** The running version, absent until known. */
  version?: string;
  /** Why installing must not start now; empty when it may. */
  blocker: () => string;
  storage?: Storage;
  /** The frame's dialogs: "Third-party software" opens the registered acknowledgements. */
  dialogs?: Pick<DialogRegistry, 'has' | 'open'>;
}

const CHECK_OFF: ReadonlySet<string> = new Set(['checking', 'downloading', 'ready', 'installing', 'installed', 'unsupported']);

export function VersionItem(props: VersionItemProps): JSX.Element {
  const client = useClient();
  const state = () => props.updates.state();
  const [open, setOpen] = createSignal(false);
  const [upgrade, setUpgrade] = createSignal(false);
  let button!: HTMLButtonElement;

  // Once per distinct version value.
  let considered: string | undefined;
  createEffect(() => {
    const version = props.version;
    if (version === considered) return;
    considered = version;
    if (considerUpgrade(version, props.storage)) {
      setUpgrade(true);
      setOpen(true);
    }
  });

  const close = () => {
    if (state().phase === 'installing') return;
    setOpen(false);
    queueMicrotask(() => button?.focus());
  };

  return (
    <span class="update-status">
      <button
        ref={button}
        type="button"
        class="status-bar-item"
        aria-haspopup="dialog"
        aria-expanded={open() ? 'true' : 'false'}
        data-state={state().available ? 'running' : undefined}
        onClick={() => {
          if (open()) return close();
          setUpgrade(false);
          setOpen(true);
        }}
      >
        {versionLabel(state(), props.version)}
      </button>
      <Show when={open()}>
        <ReleaseDialog
          updates={props.updates}
          version={props.version}
          blocker={props.blocker}
          upgrade={upgrade()}
          dialogs={props.dialogs}
          onClose={close}
          openDownloads={() => client.call('open_downloads')}
        />
      </Show>
      <Show when={state().phase === 'installing'}>
        <UpdateInstallDialog />
      </Show>
    </span>
  );
}

interface ReleaseDialogProps {
  updates: UpdaterClient;
  version?: string;
  blocker: () => string;
  upgrade: boolean;
  dialogs?: Pick<DialogRegistry, 'has' | 'open'>;
  onClose: () => void;
  openDownloads: () => Promise<unknown>;
}

function ReleaseDialog(props: ReleaseDialogProps): JSX.Element {
  const state = () => props.updates.state();
  const phase = () => state().phase;
  const [noticesOpen, setNoticesOpen] = createSignal(false);
  const [downloadsFailed, setDownloadsFailed] = createSignal(false);
  const releases = createMemo(() => releaseList(releaseHistory, props.version, state(), props.upgrade));
  const percent = () => downloadPercent(state());
  const blockerNote = () => (phase() === 'ready' ? props.blocker() : '');
  let noticesButton: HTMLButtonElement | undefined;

  const openDownloads = () => {
    setDownloadsFailed(false);
    props.openDownloads().catch(() => setDownloadsFailed(true));
  };
  // The release notes step aside while the acknowledgements show, and hand the
  // focus back to the button once they have closed.
  const openNotices = () => {
    const dialogs = props.dialogs;
    if (!dialogs || noticesOpen()) return;
    setNoticesOpen(true);
    void dialogs.open('acknowledgements', true).then(closeNotices);
  };
  const closeNotices = () => {
    setNoticesOpen(false);
    setTimeout(() => {
      if (noticesButton?.isConnected) noticesButton.focus();
    });
  };

  return (
    <>
      <ModalDialog title={RELEASE_DIALOG_TITLE} class="release-dialog" hidden={noticesOpen()} onClose={props.onClose}>
        <p class="release-intro">
          {props.version ? `You\u2019re running Velnor v${props.version}.` : 'Release highlights and improvements.'}
        </p>
        <div class="release-history" tabindex="0" role="region" aria-label="Release history">
          <Show when={releases().length > 0} fallback={<p class="release-empty">Release notes are not available for this build.</p>}>
            <For each={releases()}>
              {(notes, index) => (
                <>
                  <Show when={index() === 1}>
                    <h3 class="release-earlier">Earlier releases</h3>
                  </Show>
                  <ReleaseSection
                    notes={notes}
                    expanded={index() === 0}
                    installed={!!props.version && notes.version === props.version}
                    available={notes.version === state().available?.version}
                  />
                </>
              )}
            </For>
          </Show>
        </div>
        <div class="update-body">
          <Show when={statusLine(state())}>
            {(line) => (
              <p class="job-meta" role="status">
                {line()}
              </p>
            )}
          </Show>
          <Show when={phase() === 'downloading'}>
            {/* Without a length the bar has no value at all: indeterminate. */}
            <Show when={percent() !== undefined} fallback={<progress class="update-progress" aria-label="Download progress" />}>
              <progress class="update-progress" max="100" value={percent()} aria-label="Download progress" />
            </Show>
            <p class="job-meta">{downloadLine(state())}</p>
          </Show>
          <Show when={state().error}>
            {(error) => (
              <p class="connection-error" role="alert">
                {error()}
              </p>
            )}
          </Show>
          <Show when={downloadsFailed()}>
            <p class="connection-error" role="alert">
              {`Could not open your browser. Visit ${DOWNLOAD_PAGE_ADDRESS} for packages.`}
            </p>
          </Show>
          <Show when={blockerNote()}>{(reason) => <p class="job-meta">{`${reason()} Installing restarts Velnor.`}</p>}</Show>
        </div>
        <div class="connection-actions dialog-actions">
          <button type="button" class="secondary-action" disabled={phase() === 'installing'} onClick={() => props.onClose()}>
            Close
          </button>
          <Show when={props.dialogs?.has('acknowledgements')}>
            <button ref={noticesButton} type="button" class="secondary-action" onClick={openNotices}>
              Third-party software
            </button>
          </Show>
          <Show
            when={phase() === 'managed'}
            fallback={
              <button
                type="button"
                class="secondary-action"
                disabled={CHECK_OFF.has(phase())}
                onClick={() => void props.updates.check()}
              >
                Check for updates
              </button>
            }
          >
            <button type="button" class="secondary-action" onClick={openDownloads}>
              Open downloads
            </button>
          </Show>
          <Show when={state().available && !['installed', 'ready', 'installing'].includes(phase())}>
            <button
              type="button"
              class="primary-action"
              disabled={phase() === 'downloading' || phase() === 'checking'}
              onClick={() => void props.updates.download()}
            >
              Download update
            </button>
          </Show>
          <Show when={phase() === 'ready'}>
            <button
              type="button"
              class="primary-action"
              disabled={props.blocker() !== ''}
              onClick={() => void props.updates.install()}
            >
              Install and restart
            </button>
          </Show>
        </div>
      </ModalDialog>
    </>
  );
}

/**
 * The blocking dialog of an install: a native modal dialog in a container of
 * its own, so that it stands whatever the release-notes dialog does, keeps
 * every key press from the page's shortcuts and cannot be dismissed.
 */
export function UpdateInstallDialog(): JSX.Element {
  let dialog!: HTMLDialogElement;
  onMount(() => {
    const onCancel = (event: Event) => event.preventDefault();
    dialog.addEventListener('cancel', onCancel);
    onCleanup(() => dialog.removeEventListener('cancel', onCancel));
    // Focusable itself, so that focus can rest on the dialog rather than the page.
    dialog.tabIndex = -1;
    if (typeof dialog.showModal === 'function' && !dialog.open) dialog.showModal();
    dialog.focus();
  });
  return (
    <Portal>
      <dialog
        ref={dialog}
        class="document-edit-dialog update-install-dialog"
        aria-label={INSTALL_TITLE}
        aria-modal="true"
        onKeyDown={(event) => {
          event.stopPropagation();
          if (event.key === 'Escape') event.preventDefault();
        }}
      >
        <h2>{INSTALL_TITLE}</h2>
        <p role="status">Velnor will restart when installation finishes. Please wait.</p>
        <progress aria-label="Installing the update" />
      </dialog>
    </Portal>
  );
}
