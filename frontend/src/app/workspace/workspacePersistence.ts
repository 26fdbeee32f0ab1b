// The stored workspace in local storage: read once when the page starts,
// written as one snapshot of the whole workspace at most once per interval
// while it keeps changing, and at once when the page is hidden or the window
// closes. The editor's scroll positions wait a little longer unless a full
// save comes first. A read or write that fails blocks saving and says why
// until Remember is switched off. The store reads the workspace through its
// host and tells the host what each change touched.
import {
  emptyWorkspaceDrafts,
  parseStoredWorkspace,
  REMEMBER_KEY,
  WORKSPACE_KEY,
  type ScrollPosition,
  type StoredWorkspace,
} from './storedWorkspace';
import type { ChangeScope, WorkspaceChanges } from './workspaceChanges';
import { trace, tracing } from '../diagnostics/automationTrace';
import type { Tabs } from './tabStore';

export const LOCAL_STORAGE_UNAVAILABLE_TEXT = 'Local storage unavailable';
export const INVALID_REMEMBER_TEXT = 'Invalid remember preference';

export const storageNotLoadedText = (reason: string) =>
  `Workspace storage not loaded: ${reason}. Saved data is untouched. Disable Remember to explicitly clear it.`;
export const savingStoppedText = (reason: string) => `Workspace saving stopped: ${reason}`;
export const storageSettingText = (reason: string) => `Could not change storage setting: ${reason}`;

/** A stored workspace text as the automation log names it: its size and its relations per record. */
function storedSummary(text: string): string {
  try {
    const stored = JSON.parse(text) as { workspaces?: { id?: string; relations?: unknown[] }[] };
    const relations = (stored.workspaces ?? []).map((record) => `${record.id ?? '?'}: ${record.relations?.length ?? 0}`);
    return `${text.length} chars, relations ${relations.join(', ') || 'none'}`;
  } catch {
    return `${text.length} chars, unreadable`;
  }
}

export const SCROLL_SAVE_DELAY_MS = 250;
/** While the workspace keeps changing it is written at most once in this many milliseconds. */
export const WORKSPACE_SAVE_INTERVAL_MS = 500;

/** What the store reads and tells of the workspace it keeps. */
export interface PersistenceHost {
  /** The workspace as it stands: what a write takes. */
  readonly drafts: StoredWorkspace;
  readonly changes: Pick<WorkspaceChanges, 'touch'>;
  notify(): void;
  changed(persist?: boolean, scope?: ChangeScope): void;
  readonly tabs: Pick<Tabs, 'tab' | 'queryRuntime'>;
}

/** What the persistence store offers its users. */
export interface WorkspacePersistence {
  /** Whether the workspace is kept between sessions. */
  readonly remember: boolean;
  /** Set after a read or write failed: nothing is written until Remember is switched off. */
  readonly blocked: boolean;
  /** Why the workspace is not read or saved, as the settings show it. */
  readonly storageError?: string;
  /** Reads the stored workspace; any failure gives an empty one and blocks saving. */
  load(): StoredWorkspace;
  /** Something stored changed: a waiting scroll save is dropped and the next write is due within the interval. */
  stored(): void;
  /** Writes a waiting change now. */
  flushSave(): void;
  /** Writes everything that waits (scroll positions included). */
  flush(): void;
  /** Switching Remember off removes the stored workspace and clears a block; switching it on saves at once. */
  setRemember(value: boolean): void;
  /** Keeps a scroll position of a tab's editor or results. */
  saveScroll(workspaceKey: string, tabId: string, area: string, position: ScrollPosition): void;
  /** Saves a pending scroll change now. */
  flushScroll(): void;
}

export class WorkspacePersistenceStore implements WorkspacePersistence {
  remember = true;
  blocked = false;
  storageError?: string;
  scrollTimer?: ReturnType<typeof setTimeout>;
  /** Set while a stored change waits to be written; the write takes the workspace as it then stands. */
  saveTimer?: ReturnType<typeof setTimeout>;

  constructor(
    private readonly host: PersistenceHost,
    readonly storage: Storage | undefined,
  ) {}

  /**
   * Reads the stored workspace. Any failure leaves the workspace empty and
   * blocked, and the stored text untouched, until Remember is switched off.
   */
  load(): StoredWorkspace {
    const storage = this.storage;
    try {
      if (!storage) throw new Error(LOCAL_STORAGE_UNAVAILABLE_TEXT);
      const remember = storage.getItem(REMEMBER_KEY);
      if (remember !== null && remember !== 'true' && remember !== 'false') throw new Error(INVALID_REMEMBER_TEXT);
      this.remember = remember !== 'false';
      if (!this.remember) storage.removeItem(WORKSPACE_KEY);
      else {
        const text = storage.getItem(WORKSPACE_KEY);
        if (tracing()) trace(`workspace read: ${text === null ? 'none stored' : storedSummary(text)}`);
        if (text !== null) return parseStoredWorkspace(JSON.parse(text));
      }
    } catch (error) {
      this.blocked = true;
      this.storageError = storageNotLoadedText(String(error));
    }
    return emptyWorkspaceDrafts();
  }

  stored(): void {
    this.cancelScrollSave();
    if (this.remember && !this.blocked && this.storage)
      this.saveTimer ??= setTimeout(() => this.flushSave(), WORKSPACE_SAVE_INTERVAL_MS);
  }

  /**
   * Writes a waiting change now, as one snapshot of the whole workspace. A
   * write that fails stops saving and says why, as the settings show it.
   */
  flushSave(): void {
    if (this.saveTimer === undefined) return;
    clearTimeout(this.saveTimer);
    this.saveTimer = undefined;
    if (!this.remember || this.blocked || !this.storage) return;
    try {
      const text = JSON.stringify(parseStoredWorkspace(this.host.drafts));
      this.storage.setItem(WORKSPACE_KEY, text);
      if (tracing()) trace(`workspace written: ${storedSummary(text)}`);
    } catch (error) {
      if (tracing()) trace(`workspace write failed: ${String(error)}`);
      this.blocked = true;
      this.storageError = savingStoppedText(String(error));
      this.host.changes.touch({ concerns: ['layout'] });
      this.host.notify();
    }
  }

  /** Writes everything that waits (scroll positions included): the page is hidden or the window closes. */
  flush(): void {
    this.flushScroll();
    this.flushSave();
  }

  /** Switching Remember off removes the stored workspace and clears a block; switching it on saves at once. */
  setRemember(value: boolean): void {
    try {
      if (!this.storage) throw new Error(LOCAL_STORAGE_UNAVAILABLE_TEXT);
      if (!value) this.storage.removeItem(WORKSPACE_KEY);
      this.storage.setItem(REMEMBER_KEY, value ? 'true' : 'false');
      this.remember = value;
      if (!value) {
        this.blocked = false;
        this.storageError = undefined;
      }
    } catch (error) {
      this.storageError = storageSettingText(String(error));
      this.blocked = true;
    }
    this.host.changed(true, { concerns: ['layout'] });
    this.flushSave();
  }

  /**
   * A scroll position: the results' one lives in the run only; the editor's
   * is stored, 250 ms later unless a full save comes first.
   */
  saveScroll(workspaceKey: string, tabId: string, area: string, position: ScrollPosition): void {
    const tab = this.host.tabs.tab(workspaceKey, tabId);
    if (!tab) return;
    const top = Number.isFinite(position.top) ? Math.max(0, position.top) : 0;
    const left = Number.isFinite(position.left) ? Math.max(0, position.left) : 0;
    if (area === 'results') {
      const run = this.host.tabs.queryRuntime(workspaceKey, tab);
      if (run?.result) run.scroll = { top, left };
      return;
    }
    if (tab.scroll?.top === top && tab.scroll.left === left) return;
    tab.scroll = { top, left };
    this.scrollTimer ??= setTimeout(() => this.flushScroll(), SCROLL_SAVE_DELAY_MS);
  }

  /** Saves a pending scroll change now. */
  flushScroll(): void {
    if (this.scrollTimer === undefined) return;
    this.cancelScrollSave();
    this.host.changed(true, { concerns: ['layout'] });
  }

  private cancelScrollSave(): void {
    if (this.scrollTimer !== undefined) clearTimeout(this.scrollTimer);
    this.scrollTimer = undefined;
  }
}
