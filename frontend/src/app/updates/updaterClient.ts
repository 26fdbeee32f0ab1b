// The page's side of the self-update: one state record over the three update
// commands (check, download, install), with automatic checks shortly after
// start and then every few hours. The back end verifies the package's
// signature before `download_update` succeeds, so "ready" here always means a
// verified package; nothing offers an install before that answer.
import { createSignal, type Accessor } from 'solid-js';
import type { CommandClient } from '../bridge';
import type { DownloadProgress, Installed, UpdateCheck } from '../commandTypes';

export type AvailableRelease = Extract<UpdateCheck, { status: 'available' }>;

export type UpdatePhase =
  | 'idle'
  | 'checking'
  | 'available'
  | 'downloading'
  | 'ready'
  | 'installing'
  | 'installed'
  | 'current'
  | 'unsupported'
  | 'managed'
  | 'failed';

/** The updater's state; replaced as a whole at every step. */
export interface UpdateState {
  phase: UpdatePhase;
  /** The release found by the last check that found one. */
  available?: AvailableRelease;
  /** When the last check answered ("available", "current", "unsupported", "managed", "failed"). */
  checkedAt?: Date;
  /** The failure of the last step. */
  error?: string;
  /** The latest download progress (phase "downloading"). */
  progress?: DownloadProgress;
  /** Phase "managed": the package format the system manages. */
  packageFormat?: 'deb' | 'rpm';
}

/** How the client reaches the back end; replaceable in tests. */
export interface UpdaterApi {
  check(): Promise<UpdateCheck>;
  download(onProgress: (progress: DownloadProgress) => void): Promise<unknown>;
  install(): Promise<Installed>;
}

export interface UpdaterOptions {
  /** Whether automatic checks are wanted now; read at each scheduled check. */
  automatic: () => boolean;
  /** Why installing must not start now; empty when it may. */
  blocker: () => string;
  /** A release was seen for the first time in this run. */
  onAvailable: (version: string) => void;
  /** The command client of the default api. */
  client?: CommandClient;
  api?: UpdaterApi;
}

export interface UpdaterClient {
  state: Accessor<UpdateState>;
  check(): Promise<void>;
  download(): Promise<void>;
  install(): Promise<void>;
  /** Schedules the automatic checks. */
  start(): void;
  /** Stops the automatic checks. */
  dispose(): void;
}

export const FIRST_CHECK_DELAY_MS = 10_000;
export const CHECK_INTERVAL_MS = 6 * 60 * 60 * 1000;

/** Phases in which a check is not started: one runs, a package is on its way, or checks are over. */
const NO_CHECK: ReadonlySet<UpdatePhase> = new Set([
  'checking',
  'downloading',
  'ready',
  'installing',
  'installed',
  'unsupported',
  'managed',
]);

export function commandUpdaterApi(client: CommandClient): UpdaterApi {
  return {
    check: () => client.call('check_for_update'),
    download: async (onProgress) => {
      const progress = client.channel<DownloadProgress>(onProgress);
      try {
        return await client.call('download_update', { progress });
      } finally {
        progress.close();
      }
    },
    install: () => client.call('install_update'),
  };
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function createUpdaterClient(options: UpdaterOptions): UpdaterClient {
  const api =
    options.api ??
    (options.client ? commandUpdaterApi(options.client) : undefined) ??
    (() => {
      throw new Error('createUpdaterClient needs a client or an api');
    })();
  const [state, setState] = createSignal<UpdateState>({ phase: 'idle' });
  const seen = new Set<string>();
  let firstTimer: ReturnType<typeof setTimeout> | undefined;
  let intervalTimer: ReturnType<typeof setInterval> | undefined;

  const check = async () => {
    const before = state();
    if (NO_CHECK.has(before.phase)) return;
    const known = before.available;
    setState(known ? { phase: 'checking', available: known } : { phase: 'checking' });
    let answer: UpdateCheck;
    try {
      answer = await api.check();
    } catch (error) {
      const checkedAt = new Date();
      setState(
        known
          ? { phase: 'available', available: known, error: errorText(error), checkedAt }
          : { phase: 'failed', error: errorText(error), checkedAt },
      );
      return;
    }
    const checkedAt = new Date();
    switch (answer.status) {
      case 'available':
        setState({ phase: 'available', available: answer, checkedAt });
        if (!seen.has(answer.version)) {
          seen.add(answer.version);
          options.onAvailable(answer.version);
        }
        return;
      case 'managed':
        setState({ phase: 'managed', packageFormat: answer.packageFormat, checkedAt });
        return;
      case 'current':
      case 'unsupported':
        setState({ phase: answer.status, checkedAt });
        return;
    }
  };

  const download = async () => {
    const before = state();
    const release = before.available;
    if (before.phase !== 'available' || !release) return;
    setState({ phase: 'downloading', available: release, progress: { downloaded: 0, total: null } });
    try {
      // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
      await api.download((progress) => {
        if (state().phase === 'downloading') setState({ phase: 'downloading', available: release, progress });
      });
    } catch (error) {
      setState({ phase: 'available', available: release, error: errorText(error) });
      return;
    }
    setState({ phase: 'ready', available: release });
  };

  const install = async () => {
    const before = state();
    const release = before.available;
    if (before.phase !== 'ready' || !release) return;
    const reason = options.blocker();
    if (reason) {
      setState({ phase: 'ready', available: release, error: reason });
      return;
    }
    setState({ phase: 'installing', available: release });
    let answer: Installed;
    try {
      answer = await api.install();
    } catch (error) {
      // The back end has used up the package: it must be downloaded again.
      setState({ phase: 'available', available: release, error: errorText(error) });
      return;
    }
    // Not required: the new copy runs and this one is exiting; stay put.
    if (answer.restartRequired) setState({ phase: 'installed', available: release });
  };

  const scheduled = () => {
    if (options.automatic()) void check();
  };

  const dispose = () => {
    clearTimeout(firstTimer);
    clearInterval(intervalTimer);
    firstTimer = intervalTimer = undefined;
  };

  const start = () => {
    dispose();
    firstTimer = setTimeout(() => {
      firstTimer = undefined;
      scheduled();
      intervalTimer = setInterval(scheduled, CHECK_INTERVAL_MS);
    }, FIRST_CHECK_DELAY_MS);
  };

  return { state, check, download, install, start, dispose };
}
