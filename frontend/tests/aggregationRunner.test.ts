import { describe, expect, it } from 'vitest';
import { CommandError } from '../src/app/bridge';
import type { QueryBatch } from '../src/app/commandTypes';
import {
  AggregationRunner,
  sideStatusTexts,
  type AggregationApi,
  type AggregationArgs,
  type ComparisonTarget,
} from '../src/app/aggregation/aggregationRunner';
import type { BsonValue } from '../src/app/values/bsonValue';

interface Call {
  kind: 'start' | 'next';
  args: AggregationArgs | { queryId: string };
  resolve: (batch: QueryBatch) => void;
  reject: (error: unknown) => void;
}

/** An aggregation road whose replies come when and in the order the test gives them. */
function scriptedApi() {
  const calls: Call[] = [];
  const cancels: string[] = [];
  const api: AggregationApi = {
    start: (args) => new Promise((resolve, reject) => calls.push({ kind: 'start', args, resolve, reject })),
    next: (queryId) => new Promise((resolve, reject) => calls.push({ kind: 'next', args: { queryId }, resolve, reject })),
    cancel: (queryId) => {
      cancels.push(queryId);
      return Promise.resolve(null);
    },
  };
  /** The pending call of the side reading `through` (a start) or the pending next of `queryId`. */
  const take = (match: (call: Call) => boolean) => {
    const index = calls.findIndex(match);
    if (index < 0) throw new Error('no such pending call');
    return calls.splice(index, 1)[0];
  };
  const start = (through: number) => take((call) => call.kind === 'start' && (call.args as AggregationArgs).through === through);
  const next = (queryId: string) => take((call) => call.kind === 'next' && (call.args as { queryId: string }).queryId === queryId);
  return { api, calls, cancels, start, next };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const docs = (...numbers: number[]): BsonValue[] =>
  numbers.map((n) => ({ type: 'object', fields: [{ name: 'n', value: { type: 'int32', value: n } }] }));

const target = (changes: Partial<ComparisonTarget> = {}): ComparisonTarget => ({
  id: 'c1',
  database: 'shop',
  collection: 'orders',
  pipeline: '[\n{ $match: {} },\n{ $project: { n: 1 } }\n]',
  through: 2,
  position: 2,
  stageName: '$project',
  stageSource: '{ $project: { n: 1 } }',
  limit: 3,
  budgetMib: 128,
  context: 'first',
  ...changes,
});

function started() {
  const script = scriptedApi();
  let changes = 0;
  const runner = new AggregationRunner(script.api, () => changes++);
  const done = runner.run(target());
  return { ...script, runner, done, changes: () => changes };
}

describe('AggregationRunner', () => {
  it('reads the input with through − 1 and the output with through, each with its own fresh request id', () => {
    const { calls, runner } = started();
    const starts = calls.map((call) => call.args as AggregationArgs);
    expect(starts.map((args) => args.through).sort()).toEqual([1, 2]);
    expect(starts[0].requestId).not.toBe(starts[1].requestId);
    expect(starts.map((args) => [args.limit, args.budgetMib, args.pipeline.includes('$project')])).toEqual([
      [3, 128, true],
      [3, 128, true],
    ]);
    expect(runner.current!.input.queryId).toBe(starts.find((args) => args.through === 1)!.requestId);
    expect(runner.running()).toBe(true);
  });

  it('stops a side at the output limit with one cancel, and a side that read everything without any', async () => {
    const { runner, start, next, cancels, done } = started();
    const input = start(1);
    input.resolve({ queryId: 'in', documents: docs(1, 2), hasMore: true });
    const output = start(2);
    output.resolve({ queryId: 'out', documents: docs(9), hasMore: false });
    await settle();
    expect(runner.current!.output.status).toBe('complete');
    expect(sideStatusTexts[runner.current!.output.status]).toBe('Read completed');
    expect(runner.current!.output.queryId).toBeUndefined();

    // The input pulls back to back; its second batch overflows the limit of 3.
    next('in').resolve({ queryId: 'in', documents: docs(3, 4), hasMore: true });
    await done;
    expect(runner.current!.input.documents).toEqual(docs(1, 2, 3));
    expect(sideStatusTexts[runner.current!.input.status]).toBe('Output limit reached');
    expect(cancels).toEqual(['in']);
    expect(runner.running()).toBe(false);

    // Stopping afterwards sends nothing more: both sessions are already closed.
    runner.stop();
    expect(cancels).toEqual(['in']);
  });

  it('stops a side at the byte budget and cancels its session', async () => {
    const { runner, start, cancels } = started();
    start(1).resolve({ queryId: 'in', documents: docs(1), hasMore: false });
    start(2).resolve({ queryId: 'out', documents: docs(1), hasMore: false, stopReason: 'byteLimit' });
    await settle();
    expect(sideStatusTexts[runner.current!.output.status]).toBe('Result-size budget reached');
    expect(cancels).toEqual(['out']);
  });

  it('marks a comparison stale when the context changes, cancels both sessions and keeps the documents', async () => {
    const { runner, start, next, cancels, calls } = started();
    const inputId = runner.current!.input.queryId!;
    start(2).resolve({ queryId: 'out', documents: docs(5), hasMore: true });
    await settle();
    expect(calls.map((call) => call.kind)).toEqual(['start', 'next']);

    runner.observe('first');
    expect(runner.current!.stale).toBeUndefined();
    runner.observe('edited');
    expect(runner.current!.stale).toBe(
      'Stage selection, pipeline, limits or connection/run state changed. These are the previous comparison results; compare again to refresh.',
    );
    expect(runner.current!.output.documents).toEqual(docs(5));
    expect(runner.current!.output.status).toBe('stopped');
    expect(sideStatusTexts.stopped).toBe('Stopped · partial read');
    expect(cancels.sort()).toEqual([inputId, 'out'].sort());

    // Late replies are not shown; the one that opened a session closes it.
    start(1).resolve({ queryId: inputId, documents: docs(1), hasMore: true });
    next('out').resolve({ queryId: 'out', documents: docs(6), hasMore: false });
    await settle();
    expect(runner.current!.input.documents).toEqual([]);
    expect(runner.current!.output.documents).toEqual(docs(5));
    expect(cancels.filter((id) => id === inputId)).toHaveLength(2);
    expect(calls).toEqual([]);
  });

  it('keeps a failed side as a diagnostic and cancels only what may be open', async () => {
    const { runner, start, cancels } = started();
    const inputId = runner.current!.input.queryId!;
    start(1).reject(
      new CommandError({
        kind: 'aggregation',
        category: 'expression',
        code: 40324,
        codeName: 'Location40324',
        message: 'Unrecognized pipeline stage name: $bogus',
        messageTruncated: false,
        stages: ['$bogus'],
        phase: 'start',
      }),
    );
    await settle();
    const side = runner.current!.input;
    expect(side.status).toBe('failed');
    expect(side.diagnostic).toMatchObject({ category: 'expression', code: 40324, phase: 'start', stages: ['$bogus'] });
    expect(side.error).toBe('Unrecognized pipeline stage name: $bogus');
    expect(cancels).toEqual([inputId]);
  });

  it('replaces a running comparison and ignores everything once disposed', async () => {
    const { runner, start, cancels } = started();
    const first = runner.current!;
    void runner.run(target({ through: 1, position: 1, context: 'second' }));
    expect(first.input.status).toBe('stopped');
    expect(runner.current).not.toBe(first);
    // Comparing the first stage reads the collection itself on the input side (through 0).
    start(0).resolve({ queryId: 'zero', documents: docs(1), hasMore: false });
    await settle();
    expect(runner.current!.input.status).toBe('complete');
    runner.dispose();
    expect(runner.current!.output.status).toBe('stopped');
    const before = cancels.length;
    await runner.run(target());
    expect(cancels.length).toBe(before);
  });
});
