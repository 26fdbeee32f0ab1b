// The two Database Tools executables the backup dialog names, kept in the
// page's local storage. A path only chooses which program runs: it may not
// carry a line break or a NUL (the back end checks it again and passes it
// as the program, never through a shell), and arguments are never taken
// from it. Stored text that cannot be read is kept as it is until the user
// resets the paths.
import { createSignal, type Accessor } from 'solid-js';
import type { ToolPaths, ToolPathsSettings } from '../settings/SettingsDialog';

export const TOOL_PATHS_KEY = 'quorbel.backup-tools.v1';
export const MAXIMUM_TOOL_PATH_LENGTH = 4096;
export const DEFAULT_TOOL_PATHS: Readonly<ToolPaths> = Object.freeze({ mongodump: 'mongodump', mongorestore: 'mongorestore' });

export const TOOL_PATHS_UNREADABLE_TEXT =
  'Saved Database Tools paths could not be read; stored data has been retained. Reset tool paths to replace it.';
export const TOOL_PATH_INVALID_TEXT = 'Enter an executable path without line breaks (maximum 4096 characters).';
export const TOOL_PATHS_NOT_SAVED_TEXT = 'Database Tools paths could not be saved on this device.';

/** A path the store accepts: at most 4096 UTF-16 code units, no NUL, carriage return or line feed. */
export const isToolPath = (path: unknown): path is string =>
  typeof path === 'string' && path.length <= MAXIMUM_TOOL_PATH_LENGTH && !/[\0\r\n]/.test(path);

export interface ToolPathsStore extends ToolPathsSettings {
  settings: Accessor<ToolPaths>;
  error: Accessor<string>;
  /** Takes both paths; `forced` also ends the hold a stored entry that could not be read puts on saving. */
  update(paths: ToolPaths, forced?: boolean): void;
}

function readStored(storage: Storage): ToolPaths | undefined | 'unreadable' {
  try {
    const text = storage.getItem(TOOL_PATHS_KEY);
    if (text === null) return undefined;
    const value = JSON.parse(text) as Record<string, unknown> | null;
    if (
      typeof value !== 'object' ||
      value === null ||
      value.version !== 1 ||
      !isToolPath(value.mongodump) ||
      !isToolPath(value.mongorestore)
    )
      return 'unreadable';
    return { mongodump: value.mongodump, mongorestore: value.mongorestore };
  } catch {
    return 'unreadable';
  }
}

export function createToolPathsStore(storage?: Storage | null): ToolPathsStore {
  const stored = storage ? readStored(storage) : undefined;
  const readable = stored !== 'unreadable';
  const [settings, setSettings] = createSignal<ToolPaths>(readable && stored ? stored : { ...DEFAULT_TOOL_PATHS });
  const [error, setError] = createSignal(readable ? '' : TOOL_PATHS_UNREADABLE_TEXT);
  let blocked = !readable;

  const update = (paths: ToolPaths, forced = false) => {
    if (!isToolPath(paths.mongodump) || !isToolPath(paths.mongorestore)) {
      setError(TOOL_PATH_INVALID_TEXT);
      return;
    }
    setSettings({ mongodump: paths.mongodump, mongorestore: paths.mongorestore });
    if (forced) blocked = false;
    if (blocked) return;
    try {
      if (!storage) throw new Error('no local storage');
      storage.setItem(TOOL_PATHS_KEY, JSON.stringify({ version: 1, mongodump: paths.mongodump, mongorestore: paths.mongorestore }));
      setError('');
    } catch {
      setError(TOOL_PATHS_NOT_SAVED_TEXT);
    }
  };

  return {
    settings,
    error,
    update,
    reset: () => update({ ...DEFAULT_TOOL_PATHS }, true),
  };
}

/** The executable a job runs: the trimmed path, or the tool's own name when it is empty. */
export function toolExecutable(paths: ToolPaths, tool: keyof ToolPaths): string {
  return paths[tool].trim() || DEFAULT_TOOL_PATHS[tool];
}
