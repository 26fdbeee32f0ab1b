// The words and exact number forms of the collection statistics dialog. Every
// figure is a whole number of any size read from the reply's decimal text;
// nothing passes through floating point.
import type { StorageStatistics } from '../commandTypes';

export const STATISTICS_TITLE = 'Collection statistics';
export const STATISTICS_TARGET_CHANGED_TEXT =
  'The connection target changed or disconnected. Close and reopen statistics on the intended connection.';
export const STATISTICS_LOADING_TEXT = 'Loading collection statistics…';
export const NOT_REPORTED_BY_MONGODB = 'Not reported by MongoDB';
export const UNAVAILABLE = '—';
export const AVERAGE_LABEL = 'Average document size';
export const AVERAGE_DESCRIPTION = 'Logical data size divided by the metadata count; unavailable for an empty collection.';
export const INDEXES_LABEL = 'Indexes';
export const INDEXES_DESCRIPTION = 'Reported index count, including indexes still building. Counts are not added across shards.';
export const STATISTICS_NOTE =
  'Metadata statistics are estimates, may include orphaned documents on sharded collections, and are not a transactional snapshot. Storage sizes depend on compression and allocation. — means unavailable, not zero. Totals are unavailable if any returned shard omits that metric.';
export const TIMESERIES_NOTE =
  'Time-series storage statistics describe the underlying buckets; counts and sizes may not represent individual measurements.';
export const VARIES_BY_SHARD = 'Varies by shard';

export type MetricKey = 'count' | 'size' | 'storageSize' | 'freeStorageSize' | 'totalIndexSize' | 'totalSize';

export interface Metric {
  key: MetricKey;
  label: string;
  unit: 'count' | 'bytes';
  description: string;
}

export const METRICS: Metric[] = [
  {
    key: 'count',
    label: 'Documents',
    unit: 'count',
    description: 'Server metadata count; not a count of the current query results.',
  },
  { key: 'size', label: 'Logical data size', unit: 'bytes', description: 'Uncompressed document data reported by MongoDB.' },
  {
    key: 'storageSize',
    label: 'Allocated data storage',
    unit: 'bytes',
    description: 'Allocated document storage, including reusable space; excludes indexes.',
  },
  {
    key: 'freeStorageSize',
    label: 'Reusable data storage',
    unit: 'bytes',
    description: 'Space available for reuse inside allocated data storage, when reported by the storage engine.',
  },
  {
    key: 'totalIndexSize',
    label: 'Index storage',
    unit: 'bytes',
    description: 'Total allocated index storage reported by MongoDB.',
  },
  {
    key: 'totalSize',
    label: 'Total allocated storage',
    unit: 'bytes',
    description: 'Allocated data and index storage; not logical data size plus index storage.',
  },
];

const grouped = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });
const group = (value: bigint) => grouped.format(value);

const whole = (text: string | null): bigint | undefined => (text === null ? undefined : BigInt(text));

/** The exact sum of one metric; nothing when there is no row or any row lacks it. */
export function sumMetric(rows: StorageStatistics[], key: MetricKey): bigint | undefined {
  if (rows.length === 0 || rows.some((row) => row[key] === null)) return undefined;
  return rows.reduce((sum, row) => sum + BigInt(row[key] as string), 0n);
}

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'];

/** tenths ÷ 10 grouped, ".", tenths mod 10. */
const tenthsText = (tenths: bigint) => `${group(tenths / 10n)}.${tenths % 10n}`;

/** A size in the largest binary unit not above it, rounded half up to tenths once the unit is chosen. */
export function sizeText(value: bigint | undefined): string {
  if (value === undefined) return UNAVAILABLE;
  let unit = 0;
  let size = 1n;
  while (unit < UNITS.length - 1 && size * 1024n <= value) {
    size *= 1024n;
    unit += 1;
  }
  if (unit === 0) return `${group(value)} B`;
  return `${tenthsText((value * 10n + size / 2n) / size)} ${UNITS[unit]}`;
}

export const countText = (value: bigint | undefined) => (value === undefined ? UNAVAILABLE : group(value));

export const metricText = (value: bigint | undefined, unit: Metric['unit']) => (unit === 'bytes' ? sizeText(value) : countText(value));

/** The tooltip of a total. */
export function exactText(value: bigint | undefined, unit: Metric['unit']): string {
  if (value === undefined) return NOT_REPORTED_BY_MONGODB;
  return unit === 'bytes' ? `${group(value)} bytes` : group(value);
}

export function averageSizeText(size: bigint | undefined, count: bigint | undefined): string {
  if (size === undefined || count === undefined || count === 0n) return UNAVAILABLE;
  return `${tenthsText((size * 10n + count / 2n) / count)} B`;
}

/** "3", "3 per shard" or "Varies by shard": index counts are never added. */
export function indexCountText(rows: StorageStatistics[]): string {
  if (rows.length === 0 || rows.some((row) => row.nindexes === null)) return UNAVAILABLE;
  const counts = rows.map((row) => BigInt(row.nindexes as string));
  if (counts.some((count) => count !== counts[0])) return VARIES_BY_SHARD;
  return rows.length > 1 ? `${group(counts[0])} per shard` : group(counts[0]);
}

/** A row's own value of a metric, for the detail tables. */
export const rowValue = (row: StorageStatistics, key: MetricKey) => whole(row[key]);

export const shardName = (row: StorageStatistics) => row.shard ?? 'Collection';

export function sectionSummary(row: StorageStatistics): string {
  return row.host === null ? shardName(row) : `${shardName(row)} · ${row.host}`;
}

export function cappedText(capped: boolean | null): string {
  if (capped === null) return 'Not reported';
  return capped ? 'Yes' : 'No';
}
