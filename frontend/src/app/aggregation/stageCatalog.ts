// The stage operators the pipeline editor knows, which of them a server of a
// given version runs, and the small functions that move a pipeline between its
// text and its list of stage records.
import type { CommandClient } from '../bridge';
import { formatDocumentSource } from '../values/bsonSource';
import type { BsonValue } from '../values/bsonValue';
import { rewriteLegacyUuidCalls } from '../values/legacyUuid';

export interface StageRecord {
  id: string;
  source: string;
  enabled: boolean;
}

export interface StageCatalogEntry {
  name: string;
  description: string;
  source: string;
  since: string;
  backport?: string;
  unavailable?: string;
  note?: string;
}

export const DATABASE_LEVEL_TEXT = 'Database-level stage; use a Shell tab with db.aggregate().';
export const WRITING_TEXT = 'Writes documents; not runnable in read-only aggregation tabs.';
export const CHANGE_STREAM_TEXT = 'Requires a change-stream cursor; use a Shell tab with watch().';
export const SEARCH_TEXT = 'Requires MongoDB Search and a search index; deployment support is not detected.';
export const EMPTY_STAGE_TEXT = 'Empty stage — select to edit';
export const CUSTOM_STAGE_DESCRIPTION = 'Custom stage · edit BSON source';
export const UNNAMED_STAGE = 'Stage';

export const pipelineStageDragType = 'application/x-velnor-pipeline-stage';

type Row = [name: string, description: string, argument: string, since: string, extra?: Partial<StageCatalogEntry>];

const rows: Row[] = [
  ['$addFields', 'Add computed fields', '{ field: "$value" }', '3.4'],
  ['$bucket', 'Group into ranges of values', '{ groupBy: "$field", boundaries: [0, 100], default: "other" }', '3.4'],
  ['$bucketAuto', 'Group into evenly filled ranges', '{ groupBy: "$field", buckets: 4 }', '3.4'],
  ['$changeStream', 'Watch changes to documents', '{}', '3.6', { unavailable: CHANGE_STREAM_TEXT }],
  [
    '$changeStreamSplitLargeEvent',
    'Split large change-stream events',
    '{}',
    '7.0',
    { backport: '6.0.9', unavailable: CHANGE_STREAM_TEXT },
  ],
  [
    '$collStats',
    'Read collection statistics',
    '{ storageStats: {} }',
    '3.4',
    { note: 'Must be the first stage; requires statistics permissions.' },
  ],
  ['$count', 'Count documents into a field', '"count"', '3.4'],
  ['$currentOp', 'List active server operations', '{}', '3.6', { unavailable: DATABASE_LEVEL_TEXT }],
  ['$densify', 'Fill gaps in a sequence of values', '{ field: "field", range: { step: 1, bounds: "full" } }', '5.1'],
  [
    '$documents',
    'Start from literal documents',
    '[{}]',
    '5.1',
    { unavailable: 'Requires database-level aggregation or a nested pipeline; edit nested source or use Shell.' },
  ],
  ['$facet', 'Run parallel pipelines on the same input', '{ results: [{ $limit: 10 }], total: [{ $count: "count" }] }', '3.4'],
  ['$fill', 'Fill missing or null values', '{ output: { field: { method: "locf" } }, sortBy: { _id: 1 } }', '5.3'],
  [
    '$geoNear',
    'Order documents by geographic distance',
    '{ near: { type: "Point", coordinates: [0, 0] }, distanceField: "distance", spherical: true }',
    '2.4',
    { note: 'Must be the first stage; requires a geospatial index.' },
  ],
  [
    '$graphLookup',
    'Follow references recursively',
    '{ from: "collection", startWith: "$field", connectFromField: "field", connectToField: "_id", as: "path" }',
    '3.4',
  ],
  ['$group', 'Group and summarize', '{ _id: "$field", count: { $sum: 1 } }', '2.2'],
  ['$indexStats', 'Read index usage statistics', '{}', '3.2', { note: 'Must be the first stage; requires indexStats privileges.' }],
  ['$limit', 'Limit documents', '100', '2.2'],
  [
    '$listClusterCatalog',
    'List collections and cluster metadata',
    '{}',
    '8.0.10',
    { unavailable: DATABASE_LEVEL_TEXT, note: 'Output format is not a stable MongoDB API.' },
  ],
  ['$listLocalSessions', 'List sessions on this server', '{}', '3.6', { unavailable: DATABASE_LEVEL_TEXT }],
  [
    '$listSampledQueries',
    'List queries sampled for shard-key analysis',
    '{}',
    '7.0',
    {
      unavailable: DATABASE_LEVEL_TEXT,
      note: 'Requires a replica set or sharded cluster and monitoring privileges.',
    },
  ],
  [
    '$listSearchIndexes',
    'List MongoDB Search indexes',
    '{}',
    '7.0',
    { backport: '6.0.7', note: 'Requires a deployment with MongoDB Search support; must be first.' },
  ],
  [
    '$listSessions',
    'List persisted sessions',
    '{}',
    '3.6',
    { note: 'Must be first and target config.system.sessions; requires session privileges.' },
  ],
  ['$lookup', 'Join another collection', '{ from: "collection", localField: "field", foreignField: "_id", as: "joined" }', '3.2'],
  ['$match', 'Filter documents', '{}', '2.2'],
  ['$merge', 'Merge results into a collection', '{ into: "collection" }', '4.2', { unavailable: WRITING_TEXT }],
  ['$out', 'Write results into a collection', '"collection"', '2.6', { unavailable: WRITING_TEXT }],
  [
    '$planCacheStats',
    'Read cached query-plan statistics',
    '{}',
    '4.2',
    { note: 'Must be the first stage; requires planCacheRead privileges.' },
  ],
  ['$project', 'Include, exclude or compute fields', '{ _id: 1 }', '2.2'],
  ['$querySettings', 'List saved query settings', '{}', '8.0', { unavailable: DATABASE_LEVEL_TEXT }],
  [
    '$queryStats',
    'Read recorded query runtime statistics',
    '{}',
    '7.0',
    {
      unavailable: DATABASE_LEVEL_TEXT,
      note: 'Requires admin scope and queryStats support; output format is not stable.',
    },
  ],
  [
    '$rankFusion',
    'Combine ranked pipeline results',
    '{ input: { pipelines: { ranked: [{ $sort: { _id: 1 } }] } } }',
    '8.0',
    { note: 'Requires ranked selection pipelines and server feature support.' },
  ],
  ['$redact', 'Restrict content by stored access levels', '"$$KEEP"', '2.6'],
  ['$replaceRoot', 'Promote an embedded document to the top', '{ newRoot: "$field" }', '3.4'],
  ['$replaceWith', 'Replace each document with an expression', '"$field"', '4.2'],
  ['$sample', 'Pick random documents', '{ size: 10 }', '3.2'],
  ['$score', 'Compute a relevance score', '{ score: "$field" }', '8.2'],
  [
    '$scoreFusion',
    'Combine scored pipeline results',
    '{ input: { pipelines: { scored: [{ $score: { score: "$field" } }] }, normalization: "none" } }',
    '8.3',
  ],
  [
    '$search',
    'Search indexed text and other fields',
    '{ index: "default", text: { query: "text", path: "field" } }',
    '4.2',
    { note: 'Must be the first stage. ' + SEARCH_TEXT },
  ],
  [
    '$searchMeta',
    'Return search metadata and counts',
    '{ index: "default", text: { query: "text", path: "field" }, count: { type: "total" } }',
    '4.4.9',
    { note: 'Must be the first stage. ' + SEARCH_TEXT },
  ],
  ['$set', 'Set computed fields', '{ field: "$value" }', '4.2'],
  [
    '$setWindowFields',
    'Compute values over windows of documents',
    '{ sortBy: { _id: 1 }, output: { total: { $sum: 1, window: { documents: ["unbounded", "current"] } } } }',
    '5.0',
  ],
  [
    '$shardedDataDistribution',
    'Inspect data distribution across shards',
    '{}',
    '6.0.3',
    { unavailable: DATABASE_LEVEL_TEXT, note: 'Requires admin scope on a sharded cluster.' },
  ],
  ['$skip', 'Skip documents', '0', '2.2'],
  ['$sort', 'Order documents', '{ _id: 1 }', '2.2'],
  ['$sortByCount', 'Count documents per value, most first', '"$field"', '3.4'],
  ['$unionWith', 'Combine results from another collection', '{ coll: "collection", pipeline: [] }', '4.4'],
  ['$unset', 'Remove fields', '"field"', '4.2'],
  ['$unwind', 'Expand an array', '"$items"', '2.2'],
  [
    '$vectorSearch',
    'Find similar vectors',
    '{ index: "default", path: "embedding", queryVector: [0, 0, 0], numCandidates: 100, limit: 10 }',
    '7.0.2',
    { backport: '6.0.11', note: 'Must be first; requires MongoDB Vector Search support and a vector index.' },
  ],
];

export const pipelineStageCatalog: readonly StageCatalogEntry[] = rows.map(([name, description, argument, since, extra]) => ({
  name,
  description,
  source: `{ ${name}: ${argument} }`,
  since,
  ...extra,
}));

export const stageDescriptions: Readonly<Record<string, string>> = Object.fromEntries(
  pipelineStageCatalog.map((entry) => [entry.name, entry.description]),
);

export type ServerVersion = readonly [number, number, number];

/** major.minor[.patch], optionally followed by "-" or "+" and anything. */
export function parseServerVersion(text: string | undefined | null): ServerVersion | undefined {
  const match = /^(\d+)\.(\d+)(?:\.(\d+))?(?:[-+].*)?$/s.exec(text ?? '');
  if (!match) return undefined;
  return [Number(match[1]), Number(match[2]), match[3] === undefined ? 0 : Number(match[3])];
}

function atLeast(a: ServerVersion, b: ServerVersion): boolean {
  for (let index = 0; index < 3; index++) {
    if (a[index] !== b[index]) return a[index] > b[index];
  }
  return true;
}

export function stageOfferedFor(entry: StageCatalogEntry, version: string | undefined | null): boolean {
  const server = parseServerVersion(version);
  if (!server) return true;
  const since = parseServerVersion(entry.since);
  if (since && atLeast(server, since)) return true;
  const backport = entry.backport === undefined ? undefined : parseServerVersion(entry.backport);
  return backport !== undefined && server[0] === backport[0] && server[1] === backport[1] && atLeast(server, backport);
}

export function searchStageCatalog(version: string | undefined | null, query: string): StageCatalogEntry[] {
  const words = query.trim().toLowerCase().split(/\s+/);
  return pipelineStageCatalog.filter((entry) => {
    if (!stageOfferedFor(entry, version)) return false;
    const text = `${entry.name} ${entry.description}`.toLowerCase();
    return words.every((word) => text.includes(word));
  });
}

export interface CustomStage {
  name: string;
  source: string;
}

export function customStageFor(query: string): CustomStage {
  const match = /^\$?([A-Za-z][A-Za-z0-9_]*)$/.exec(query.trim());
  const name = match ? `$${match[1]}` : '$custom';
  return { name, source: `{ ${name}: {} }` };
}

/** The pipeline text that runs: the enabled stages only, in order. */
export function joinEnabledStages(stages: readonly StageRecord[]): string {
  const sources = stages.filter((stage) => stage.enabled).map((stage) => stage.source);
  return `[\n${sources.join(',\n')}\n]`;
}

/** A version-4 UUID text; the page may not be a secure context, where randomUUID is missing. */
export function newStageId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function stagesFromParsed(parsed: readonly BsonValue[]): StageRecord[] {
  return parsed.map((stage) => ({ id: newStageId(), source: formatDocumentSource(stage), enabled: true }));
}

export function stageName(stage: Pick<StageRecord, 'source'>): string {
  const match = /^\s*\{\s*["']?(\$\w+)/.exec(stage.source);
  return match ? match[1] : UNNAMED_STAGE;
}

export function stageExcerpt(source: string): string {
  const trimmed = source.trim();
  if (trimmed === '') return EMPTY_STAGE_TEXT;
  return trimmed.length > 180 ? `${trimmed.slice(0, 179)}…` : trimmed;
}

/** Parses pipeline text in the back end; rejects with the back end's own text. */
export function parseAggregation(client: CommandClient, text: string): Promise<BsonValue[]> {
  return client.call('parse_aggregation', { source: rewriteLegacyUuidCalls(text) });
}

/**
 * The stage list for pipeline text: the current list when the text is already
 * its enabled stages, otherwise the parsed stages with the previous disabled
 * stages back at their former positions (at the end when the list is shorter).
 * Rejects with the back end's text; the tab then stays in text mode.
 */
export async function stagesFromText(
  client: CommandClient,
  text: string,
  previous: readonly StageRecord[],
): Promise<{ stages: StageRecord[]; selected: string | undefined; parsed: boolean }> {
  if (text === joinEnabledStages(previous)) {
    return { stages: [...previous], selected: undefined, parsed: false };
  }
  const stages = restoreDisabledStages(stagesFromParsed(await parseAggregation(client, text)), previous);
  return { stages, selected: stages[0]?.id, parsed: true };
}

export function restoreDisabledStages(parsed: readonly StageRecord[], previous: readonly StageRecord[]): StageRecord[] {
  const stages = [...parsed];
  previous.forEach((stage, position) => {
    if (stage.enabled) return;
    stages.splice(Math.min(position, stages.length), 0, stage);
  });
  return stages;
}
