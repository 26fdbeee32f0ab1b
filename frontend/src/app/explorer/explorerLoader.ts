// What the explorer knows of a connection's databases and collections: the
// database list, loaded whenever the connection's session or its namespaces
// change, and every database's collection list, fetched in the background a
// few at a time. An answer that comes after the list it belongs to was
// replaced (newer load, disconnect, reconnect) changes nothing.
import { createEffect, createMemo, createSignal, on, onCleanup, type Accessor } from 'solid-js';
import type { CommandClient } from '../bridge';
import { failureText } from '../protection/rules';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';

/** Collection loads in flight at once. */
export const COLLECTION_LOADS_AT_ONCE = 4;

/** A database's collection list: loading (neither member), loaded, or failed. */
export interface CollectionEntry {
  names?: string[];
  error?: string;
}

export interface ExplorerLoaderOptions {
  id: string;
  model: WorkspaceModel;
  client: CommandClient;
  /** Whether the membership shows the database (every database without one). */
  showsDatabase?: (database: string) => boolean;
  /** Nothing is loaded for a view that shows only editors. */
  enabled?: () => boolean;
}

export interface ExplorerLoader {
  databases: Accessor<string[]>;
  collections: Accessor<ReadonlyMap<string, CollectionEntry>>;
  loading: Accessor<boolean>;
  error: Accessor<string>;
  inFlight: Accessor<number>;
  /** Loads the database list again ("Refresh explorer"). */
  refresh(): void;
  /** Forgets one database's failed list and fetches it again. */
  retry(database: string): void;
}

export function createExplorerLoader(options: ExplorerLoaderOptions): ExplorerLoader {
  const { id, model, client } = options;
  const [databases, setDatabases] = createSignal<string[]>([]);
  const [collections, setCollections] = createSignal<ReadonlyMap<string, CollectionEntry>>(new Map());
  const [loading, setLoading] = createSignal(false);
  const [error, setError] = createSignal('');
  const [inFlight, setInFlight] = createSignal(0);
  let alive = true;
  let databaseToken = 0;
  // Moves on with every new database list; a collection load of an older one is stale.
  let collectionToken = 0;
  let running = 0;
  onCleanup(() => {
    alive = false;
    databaseToken++;
    collectionToken++;
  });

  const session = () => model.session(id);
  const setEntry = (database: string, entry: CollectionEntry | undefined) => {
    const next = new Map(collections());
    if (entry) next.set(database, entry);
    else next.delete(database);
    setCollections(next);
  };

  const loadCollections = async (database: string) => {
    const token = collectionToken;
    const generation = session().generation;
    const current = () => alive && token === collectionToken && session().generation === generation && session().connected;
    running++;
    setInFlight(running);
    setEntry(database, {});
    const [names, views] = await Promise.allSettled([
      client.call('list_collections', { id, database }),
      client.call('list_view_names', { id, database }),
    ]);
    if (!current()) return;
    running--;
    setInFlight(running);
    // A failed view listing only leaves the view marks out.
    if (views.status === 'fulfilled') model.connectionStore.setViewNames(id, database, views.value);
    setEntry(database, names.status === 'fulfilled' ? { names: names.value } : { error: failureText(names.reason) });
    walk();
  };

  /** Starts the loads of databases without an entry, in order, while fewer than four run. */
  const walk = () => {
    for (const database of databases()) {
      if (running >= COLLECTION_LOADS_AT_ONCE) return;
      if (options.showsDatabase && !options.showsDatabase(database)) continue;
      if (collections().has(database)) continue;
      void loadCollections(database);
    }
  };

  const clear = () => {
    collectionToken++;
    running = 0;
    setInFlight(0);
    setDatabases([]);
    setCollections(new Map());
    setError('');
  };

  const loadDatabases = async () => {
    const token = ++databaseToken;
    const generation = session().generation;
    clear();
    setLoading(true);
    let names: string[] | undefined;
    let failure = '';
    try {
      names = await client.call('list_databases', { id });
    } catch (reason) {
      failure = failureText(reason);
    }
    if (!alive || token !== databaseToken || session().generation !== generation || !session().connected) return;
    setLoading(false);
    if (names) {
      setDatabases(names);
      walk();
    } else setError(failure);
  };

  // Only a change of these three reloads; other model changes leave the lists alone.
  const key = createMemo(() => {
    options.model.changes.read('connections');
    const runtime = session();
    return `${runtime.connected}:${runtime.generation}:${runtime.namespaceRevision ?? 0}`;
  });
  createEffect(
    on(key, () => {
      if (options.enabled && !options.enabled()) return;
      if (session().connected) void loadDatabases();
      else {
        databaseToken++;
        clear();
        setLoading(false);
      }
    }),
  );

  return {
    databases,
    collections,
    loading,
    error,
    inFlight,
    refresh: () => {
      if (session().connected) void loadDatabases();
    },
    retry: (database) => {
      setEntry(database, undefined);
      walk();
    },
  };
}
