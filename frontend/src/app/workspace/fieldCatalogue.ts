// The member paths seen in a collection's loaded documents, with the value
// types seen at each, for completion and the filter builder's property list.
// Merging runs on every loaded page, so it is bounded in every direction.
import type { BsonValue } from '../values/bsonValue';

export interface FieldCatalogueEntry {
  path: string[];
  /** Type tags seen at the path, in order of first sight. */
  types: BsonValue['type'][];
}

export type FieldCatalogue = FieldCatalogueEntry[];

export const CATALOGUE_DOCUMENTS = 100;
export const CATALOGUE_VISITS = 4_000;
export const CATALOGUE_DEPTH = 8;
export const CATALOGUE_ARRAY_ELEMENTS = 20;
export const CATALOGUE_ENTRIES = 512;
export const CATALOGUE_NAME_LENGTH = 256;
export const CATALOGUE_PATH_LENGTH = 512;

// A name the query language cannot address as one path segment.
const unaddressable = /[.\u0000-\u001f]|^\$/;

const collator = new Intl.Collator();

/** Merges the first documents into a copy of the catalogue; the result is sorted by path. */
export function collectFieldPaths(documents: readonly BsonValue[], previous: FieldCatalogue = []): FieldCatalogue {
  const entries = new Map<string, FieldCatalogueEntry>();
  for (const entry of previous) {
    entries.set(entry.path.join('.'), { path: [...entry.path], types: [...entry.types] });
  }
  let visits = CATALOGUE_VISITS;

  const visit = (value: BsonValue, path: string[], joined: string, depth: number): void => {
    if (depth > CATALOGUE_DEPTH) return;
    if (value.type === 'object') {
      for (const field of value.fields) {
        if (visits <= 0) return;
        visits--;
        const name = field.name;
        if (name.length > CATALOGUE_NAME_LENGTH || unaddressable.test(name)) continue;
        const key = joined ? `${joined}.${name}` : name;
        if (key.length > CATALOGUE_PATH_LENGTH) continue;
        const childPath = [...path, name];
        let entry = entries.get(key);
        if (!entry && entries.size < CATALOGUE_ENTRIES) {
          entry = { path: childPath, types: [] };
          entries.set(key, entry);
        }
        if (entry && !entry.types.includes(field.value.type)) entry.types.push(field.value.type);
        visit(field.value, childPath, key, depth + 1);
      }
    } else if (value.type === 'array') {
      // Array positions add no segment: a filter on the path matches any element.
      for (const element of value.values.slice(0, CATALOGUE_ARRAY_ELEMENTS)) {
        if (visits <= 0) return;
        visits--;
        visit(element, path, joined, depth + 1);
      }
    }
  };

  for (const document of documents.slice(0, CATALOGUE_DOCUMENTS)) {
    if (visits <= 0) break;
    visit(document, [], '', 0);
  }
  return [...entries.entries()].sort(([a], [b]) => collator.compare(a, b)).map(([, entry]) => entry);
}

/** The distinct first names of the catalogue's paths, in catalogue order. */
export function topLevelFields(catalogue: FieldCatalogue): string[] {
  const names = new Set<string>();
  for (const entry of catalogue) if (entry.path.length > 0) names.add(entry.path[0]);
  return [...names];
}

/** The top-level names of the documents, in order of first sight (names a column list cannot hold left out). */
export function documentFields(documents: readonly BsonValue[]): string[] {
  const names = new Set<string>();
  for (const document of documents) {
    if (document.type !== 'object') continue;
    for (const field of document.fields) if (field.name !== '' && !field.name.includes('\n')) names.add(field.name);
  }
  return [...names];
}

/** Export columns: the given documents' top-level names, then the catalogue's other top-level names. */
export function columnsToExport(documents: readonly BsonValue[], catalogue: FieldCatalogue): string[] {
  return [...new Set([...documentFields(documents), ...topLevelFields(catalogue)])];
}
