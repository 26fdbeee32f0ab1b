// Which databases and collections the explorer shows for a search text and a
// membership, how many collections each database counts, and which are open.
import type { Membership } from '../workspace/explorerViews';
import type { CollectionEntry } from './explorerLoader';

export type { Membership } from '../workspace/explorerViews';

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

// Every keystroke in the search compares thousands of names; each loaded list
// is lower-cased once, when it is first searched, not once per keystroke.
const loweredLists = new WeakMap<readonly string[], string[]>();
const lowered = (names: readonly string[]) => {
  let found = loweredLists.get(names);
  if (!found) loweredLists.set(names, (found = names.map((name) => name.toLowerCase())));
  return found;
};

export function visibleTree(input: TreeInput): VisibleDatabase[] {
  const text = normalizedSearch(input.search);
  const membership = input.membership;
  const shown: VisibleDatabase[] = [];
  for (const name of input.databases) {
    if (membership && !membership.showsDatabase(name)) continue;
    const entry = input.collections.get(name);
    const names = entry?.names;
    const members = names && membership ? names.filter((collection) => membership.showsCollection(name, collection)) : names;
    const databaseMatches = text === '' || name.toLowerCase().includes(text);
    let collections: string[] = [];
    if (members && databaseMatches) collections = members;
    else if (members) {
      const lower = lowered(members);
      for (let index = 0; index < members.length; index++) if (lower[index].includes(text)) collections.push(members[index]);
    }
    const loaded = members !== undefined;
    const stillLoading = entry === undefined || (entry.names === undefined && entry.error === undefined);
    if (membership?.mode === 'regex' && collections.length === 0 && !stillLoading) continue;
    const visible = databaseMatches || !loaded || collections.length > 0;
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

const sameList = (a: readonly string[], b: readonly string[]) =>
  a === b || (a.length === b.length && a.every((value, index) => value === b[index]));

/**
 * The tree again, keeping each database of `previous` (and its collection
 * list) that did not change, so that a keystroke touches only the rows whose
 * database's content changed.
 */
export function keepUnchanged(previous: readonly VisibleDatabase[] | undefined, next: VisibleDatabase[]): VisibleDatabase[] {
  if (!previous) return next;
  const before = new Map(previous.map((database) => [database.name, database]));
  let same = previous.length === next.length;
  const kept = next.map((database, index) => {
    const old = before.get(database.name);
    if (!old) {
      same = false;
      return database;
    }
    const collections = sameList(old.collections, database.collections) ? old.collections : database.collections;
    const unchanged =
      collections === old.collections &&
      old.entry === database.entry &&
      old.count === database.count &&
      old.expanded === database.expanded;
    if (!unchanged || previous[index] !== old) same = false;
    return unchanged ? old : { ...database, collections };
  });
  return same ? (previous as VisibleDatabase[]) : kept;
}
