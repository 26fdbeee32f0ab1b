// What changed in the workspace, as Solid signals per concern and per tab, so
// that a change re-runs only what reads the part it touched. A reader reads
// the concerns it depends on before it reads the model; a change names what
// it touched, or touches everything when it does not say.
import { batch, createSignal } from 'solid-js';

/**
 * The parts of the workspace a change may touch:
 * - `layout`: the stored workspace (records, groups, tabs and their titles,
 *   explorer state, column layouts, relations) and whether it is stored;
 * - `connections`: the live state of each connection (connected, generation,
 *   errors), its server information and the view names listed for it;
 * - `runs`: any tab's query text and run (each tab has its own signal too);
 * - `fields`: the field names gathered from query results;
 * - `work`: dialog requests, document drafts and outcomes, busy reasons and
 *   what keeps the application open (jobs, shell scripts, pending changes).
 */
export const CONCERNS = ['layout', 'connections', 'runs', 'fields', 'work'] as const;

export type Concern = (typeof CONCERNS)[number];

/** What one change touched; a change without a scope touches everything. */
export interface ChangeScope {
  concerns?: readonly Concern[];
  /** The tab whose query text or run changed (touches `runs` too). */
  tab?: string;
  /** The tabs whose runs changed (touches `runs` too). */
  tabs?: readonly string[];
}

interface Signal {
  read: () => void;
  touch: () => void;
}

function signal(): Signal {
  const [read, write] = createSignal<void>(undefined, { equals: false });
  return { read: () => read(), touch: () => write() };
}

export class WorkspaceChanges {
  private readonly concerns = new Map<Concern, Signal>(CONCERNS.map((concern) => [concern, signal()]));
  private readonly tabs = new Map<string, Signal>();

  /** Reads the given concerns (every one when none is given), so the reader re-runs when they change. */
  read(...concerns: Concern[]): void {
    for (const concern of concerns.length > 0 ? concerns : CONCERNS) this.concerns.get(concern)!.read();
  }

  /** Reads one tab's query text and run. */
  tab(tabId: string): void {
    let entry = this.tabs.get(tabId);
    if (!entry) this.tabs.set(tabId, (entry = signal()));
    entry.read();
  }

  /** Tells a closed tab's readers, then forgets its signal; a later reader of the tab gets a new one. */
  drop(tabId: string): void {
    this.tabs.get(tabId)?.touch();
    this.tabs.delete(tabId);
  }

  /** Whether the tab has a signal (someone read it and it has not closed). */
  has(tabId: string): boolean {
    return this.tabs.has(tabId);
  }

  /** Tells the readers of what changed; everything when no scope is given. */
  touch(scope?: ChangeScope): void {
    batch(() => {
      if (scope === undefined) {
        for (const entry of this.concerns.values()) entry.touch();
        for (const entry of this.tabs.values()) entry.touch();
        return;
      }
      for (const concern of scope.concerns ?? []) this.concerns.get(concern)!.touch();
      const tabs = scope.tab !== undefined ? [scope.tab, ...(scope.tabs ?? [])] : (scope.tabs ?? []);
      for (const tabId of tabs) this.tabs.get(tabId)?.touch();
      if (scope.tab !== undefined || scope.tabs !== undefined) this.concerns.get('runs')!.touch();
    });
  }
}
