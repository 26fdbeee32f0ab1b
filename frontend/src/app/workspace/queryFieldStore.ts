// The field paths seen in each collection's loaded documents, kept per
// connection, database and collection for completion and the filter builder.
// It lives in memory only, holds at most QUERY_FIELD_CACHE_ENTRIES
// collections (the one used least recently makes room) and tells no reader:
// whoever changes it says what changed.
import type { BsonValue } from '../values/bsonValue';
import { collectFieldPaths, type FieldCatalogue } from './fieldCatalogue';

export const QUERY_FIELD_CACHE_ENTRIES = 128;

/** What the query-field store offers its users. */
export interface QueryFields {
  /** The field paths seen in a collection's loaded documents. */
  queryFields(id: string, database: string, collection: string): FieldCatalogue;
  /** Merges loaded documents into the collection's paths; the collection becomes the newest entry. */
  rememberQueryFields(id: string, database: string, collection: string, documents: readonly BsonValue[]): void;
  /** Forgets the fields of a connection, or of one of its databases or collections. */
  forgetQueryFields(id: string, database?: string, collection?: string): void;
}

const entryKey = (id: string, database: string, collection: string): string => JSON.stringify([id, database, collection]);

export class QueryFieldStore implements QueryFields {
  /** Collection key → its paths, oldest first. */
  private readonly cache = new Map<string, FieldCatalogue>();

  /** The entries as they stand, oldest first, under their keys (a JSON array of connection, database and collection). */
  get entries(): ReadonlyMap<string, FieldCatalogue> {
    return this.cache;
  }

  queryFields(id: string, database: string, collection: string): FieldCatalogue {
    return this.cache.get(entryKey(id, database, collection)) ?? [];
  }

  rememberQueryFields(id: string, database: string, collection: string, documents: readonly BsonValue[]): void {
    const key = entryKey(id, database, collection);
    const previous = this.cache.get(key);
    const merged = collectFieldPaths(documents, previous ?? []);
    // Re-inserted as the newest; the oldest entry makes room.
    this.cache.delete(key);
    if (this.cache.size >= QUERY_FIELD_CACHE_ENTRIES) this.cache.delete(this.cache.keys().next().value!);
    this.cache.set(key, merged);
  }

  forgetQueryFields(id: string, database?: string, collection?: string): void {
    for (const key of [...this.cache.keys()]) {
      const [entryId, entryDatabase, entryCollection] = JSON.parse(key) as [string, string, string];
      if (
        entryId === id &&
        (database === undefined || entryDatabase === database) &&
        (collection === undefined || entryCollection === collection)
      )
        this.cache.delete(key);
    }
  }
}
