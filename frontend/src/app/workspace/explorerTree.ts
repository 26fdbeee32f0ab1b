// Which databases and collections the explorer shows for a search text and a
// membership, how many collections each database counts, and which are open.
import type { CollectionEntry } from './explorerLoader';

/** Which databases and collections a connection inside a named workspace shows. */
export interface Membership {
  mode: 'all' | 'selection' | 'regex';
  showsDatabase(database: string): boolean;
  showsCollection(database: string, collection: string): boolean;
}

export interface VisibleDatabase {
  name: string;
  entry: CollectionEntry | undefined;
  /** The collections shown under it (none while loading or after a failure). */
  collections: string[];
  /** Loaded names that the membership shows; absent until loaded. */
  count?: number;
  expanded: boolean;
}

export interface TreeInput {
  databases: readonly string[];
  collections: ReadonlyMap<string, CollectionEntry>;
  search: string;
  expandedDatabases: readonly string[];
  membership?: Membership;
}

export const normalizedSearch = (search: string) => search.trim().toLowerCase();

export function visibleTree(input: TreeInput): VisibleDatabase[] {
  const text = normalizedSearch(input.search);
  const membership = input.membership;
  const shown: VisibleDatabase[] = [];
  for (const name of input.databases) {
    if (membership && !membership.showsDatabase(name)) continue;
    const entry = input.collections.get(name);
    const members = entry?.names?.filter((collection) => !membership || membership.showsCollection(name, collection));
    const databaseMatches = name.toLowerCase().includes(text);
    const collections = (members ?? []).filter(
      (collection) => text === '' || databaseMatches || collection.toLowerCase().includes(text),
    );
    const loaded = members !== undefined;
    const stillLoading = entry === undefined || (entry.names === undefined && entry.error === undefined);
    if (membership?.mode === 'regex' && collections.length === 0 && !stillLoading) continue;
    const visible = text === '' || databaseMatches || !loaded || collections.length > 0;
    if (!visible) continue;
    const database: VisibleDatabase = {
      name,
      entry,
      collections,
      expanded: text !== '' || input.expandedDatabases.includes(name),
    };
    if (loaded) database.count = members.length;
    shown.push(database);
  }
  return shown;
}
