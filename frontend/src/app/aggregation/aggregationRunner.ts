// The stage comparison: what one stage receives and what it produces, read as
// two independent aggregation sessions in parallel (the pipeline through the
// stage before it, and through the stage itself). Each side pulls its batches
// back to back until the output limit, the result budget or the end; a side
// that ends with its session still open on the server cancels it, and a
// reply that arrives for a side nobody shows any more cancels its session.
import type { CommandArgs, CommandClient } from '../bridge';
import type { QueryBatch } from '../commandTypes';
import type { BsonValue } from '../values/bsonValue';
import { rewriteLegacyUuidCalls } from '../values/legacyUuid';
import { randomUuid } from '../values/typedValues';
import { normalizeAggregationFailure, type AggregationFailure } from './failures';

export type AggregationArgs = CommandArgs<'start_aggregation'>;

export interface AggregationApi {
  start(args: AggregationArgs): Promise<QueryBatch>;
  next(queryId: string): Promise<QueryBatch>;
  cancel(queryId: string): Promise<unknown>;
}

export function createAggregationApi(client: CommandClient): AggregationApi {
  return {
    start: (args) => client.call('start_aggregation', args),
    next: (queryId) => client.call('next_query_batch', { queryId }),
    cancel: (queryId) => client.call('cancel_query', { queryId }),
  };
}

export type SideStatus = 'loading' | 'complete' | 'row-limit' | 'byte-limit' | 'stopped' | 'failed';

export const sideStatusTexts: Readonly<Record<SideStatus, string>> = {
  loading: 'Loading…',
  complete: 'Read completed',
  'row-limit': 'Output limit reached',
  'byte-limit': 'Result-size budget reached',
  stopped: 'Stopped · partial read',
  failed: 'Read failed',
};

export const STALE_TEXT =
  'Stage selection, pipeline, limits or connection/run state changed. These are the previous comparison results; compare again to refresh.';

/** What a comparison reads: one enabled stage of the tab's pipeline, with the state it was taken in. */
export interface ComparisonTarget {
  id: string;
  database: string;
  collection: string;
  pipeline: string;
  /** Enabled stages from the first up to and including the compared one. */
  through: number;
  /** The compared draft's 1-based index among all drafts. */
  position: number;
  stageName: string;
  stageSource: string;
  limit: number;
  budgetMib: number;
  /** Everything that, once changed, makes the comparison's results stale. */
  context: string;
}

export interface ComparisonSide {
  /** The id the side's session was started under. */
  readonly requestId: string;
  documents: BsonValue[];
  status: SideStatus;
  /** Held while the side's session may be open on the back end. */
  queryId?: string;
  cancelled: boolean;
  diagnostic?: AggregationFailure;
  error?: string;
}

export interface Comparison {
  target: ComparisonTarget;
  input: ComparisonSide;
  output: ComparisonSide;
  stale?: string;
}

function newSide(): ComparisonSide {
  const requestId = randomUuid();
  return { requestId, documents: [], status: 'loading', queryId: requestId, cancelled: false };
}

export class AggregationRunner {
  current?: Comparison;
  disposed = false;

  constructor(
    private readonly api: AggregationApi,
    private readonly onChange: () => void,
  ) {}

  /** A side of the current comparison still reads. */
  running(): boolean {
    const current = this.current;
    return !!current && (current.input.status === 'loading' || current.output.status === 'loading');
  }

  /** Replaces the current comparison by a new one of `target`; resolves when both sides ended. */
  async run(target: ComparisonTarget): Promise<void> {
    if (this.disposed) return;
    this.stop();
    const comparison: Comparison = {
      target: {
        ...target,
        pipeline: rewriteLegacyUuidCalls(target.pipeline),
        stageSource: rewriteLegacyUuidCalls(target.stageSource),
      },
      input: newSide(),
      output: newSide(),
    };
    this.current = comparison;
    this.onChange();
    await Promise.all([
      this.pull(comparison, comparison.input, target.through - 1),
      this.pull(comparison, comparison.output, target.through),
    ]);
  }

  private alive(comparison: Comparison, side: ComparisonSide): boolean {
    return !this.disposed && this.current === comparison && !side.cancelled;
  }

  private cancelSession(queryId: string): void {
    this.api.cancel(queryId).catch(() => {});
  }

  /** Ends the side's session on the back end when one may still be open there. */
  private release(side: ComparisonSide, open: boolean): void {
    const queryId = side.queryId;
    delete side.queryId;
    if (open && queryId !== undefined) this.cancelSession(queryId);
  }

  private async pull(comparison: Comparison, side: ComparisonSide, through: number): Promise<void> {
    const { target } = comparison;
    let request = (): Promise<QueryBatch> =>
      this.api.start({
        id: target.id,
        database: target.database,
        collection: target.collection,
        pipeline: target.pipeline,
        through,
        limit: target.limit,
        budgetMib: target.budgetMib,
        requestId: side.requestId,
      });
    for (;;) {
      let reply: QueryBatch;
      try {
        reply = await request();
      } catch (error) {
        if (!this.alive(comparison, side)) return;
        side.status = 'failed';
        side.diagnostic = normalizeAggregationFailure(error);
        side.error = side.diagnostic.message;
        this.release(side, true);
        this.onChange();
        return;
      }
      if (!this.alive(comparison, side)) {
        if (reply.queryId) this.cancelSession(reply.queryId);
        return;
      }
      side.queryId = reply.queryId;
      const room = Math.max(0, target.limit - side.documents.length);
      side.documents.push(...reply.documents.slice(0, room));
      if (reply.stopReason === 'byteLimit') side.status = 'byte-limit';
      else if (side.documents.length >= target.limit) side.status = 'row-limit';
      else if (!reply.hasMore) side.status = 'complete';
      if (side.status !== 'loading') {
        this.release(side, reply.hasMore || side.status !== 'complete');
        this.onChange();
        return;
      }
      this.onChange();
      if (!this.alive(comparison, side)) return;
      const queryId = reply.queryId;
      request = () => this.api.next(queryId);
    }
  }

  /** Stops the current comparison; what it read stays. */
  stop(): void {
    const current = this.current;
    if (!current) return;
    let changed = false;
    for (const side of [current.input, current.output]) {
      side.cancelled = true;
      if (side.status === 'loading') {
        side.status = 'stopped';
        changed = true;
      }
      this.release(side, true);
    }
    if (changed) this.onChange();
  }

  /** Stops and forgets the current comparison. */
  clear(): void {
    this.stop();
    this.current = undefined;
    this.onChange();
  }

  /** The tab's state moved away from the one the comparison was started in. */
  observe(context: string): void {
    const current = this.current;
    if (!current || current.stale !== undefined || current.target.context === context) return;
    current.stale = STALE_TEXT;
    this.stop();
    this.onChange();
  }

  dispose(): void {
    this.stop();
    this.disposed = true;
  }
}
