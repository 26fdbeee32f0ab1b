import { cleanup, render, screen } from '@solidjs/testing-library';
import { afterEach, describe, expect, it } from 'vitest';
import { CommandError } from '../src/app/bridge';
import { AggregationErrorNotice } from '../src/app/aggregation/AggregationErrorNotice';
import { findMentionedStages, normalizeAggregationFailure, type AggregationFailure } from '../src/app/aggregation/failures';

afterEach(cleanup);

const diagnostic = {
  kind: 'aggregation',
  category: 'namespace',
  code: 26,
  codeName: 'NamespaceNotFound',
  message: 'ns does not exist',
  messageTruncated: false,
  stages: ['$match', '$lookup', '$project'],
  phase: 'start',
};

describe('normalizeAggregationFailure', () => {
  it.each([
    ['MongoDB aggregation timed out', 'timeout'],
    ['query cancelled or expired', 'session'],
    ['connection changed or disconnected', 'connection'],
    ['MongoDB document contains unsupported BSON values', 'unsupported'],
    ['too many active queries', 'resource'],
    ['invalid aggregation result budget', 'expression'],
    ['could not query MongoDB documents', 'server'],
    ['invalid time limit', 'timeout'],
  ])('classifies the text %j as %s, with no code, stages or phase', (text, category) => {
    expect(normalizeAggregationFailure(text)).toEqual({
      kind: 'aggregation',
      category,
      message: text,
      messageTruncated: false,
      stages: [],
    });
  });

  it("reads the message of an error, of an object and of the bridge's failure value", () => {
    expect(normalizeAggregationFailure(new Error('MongoDB aggregation timed out')).category).toBe('timeout');
    expect(normalizeAggregationFailure({ message: 'query cancelled or expired' }).category).toBe('session');
    expect(normalizeAggregationFailure(new CommandError('too many active queries')).message).toBe('too many active queries');
    expect(normalizeAggregationFailure(new CommandError(diagnostic))).toEqual(diagnostic);
  });

  it.each([null, undefined, 42, {}, { message: 7 }, Symbol('x')])('takes %s without throwing', (value) => {
    expect(normalizeAggregationFailure(value)).toEqual({
      kind: 'aggregation',
      category: 'server',
      message: 'The aggregation read failed without additional details.',
      messageTruncated: false,
      stages: [],
    });
  });

  it('gives a blank message its own sentence', () => {
    expect(normalizeAggregationFailure('   ').message).toBe('The aggregation read failed without an additional error message.');
    expect(normalizeAggregationFailure({ ...diagnostic, message: '' }).message).toBe(
      'The aggregation read failed without an additional error message.',
    );
  });

  it('trusts only a diagnostic of the right kind and a known category', () => {
    expect(normalizeAggregationFailure(diagnostic)).toEqual(diagnostic);
    const unknown = normalizeAggregationFailure({ ...diagnostic, category: 'unknown', message: 'invalid namespace' });
    expect(unknown).toEqual({
      kind: 'aggregation',
      category: 'expression',
      message: 'invalid namespace',
      messageTruncated: false,
      stages: [],
    });
    expect(normalizeAggregationFailure({ ...diagnostic, kind: 'query' }).code).toBeUndefined();
  });

  it.each([
    [{ code: 50.5 }, 'code', undefined],
    [{ code: '50' }, 'code', undefined],
    [{ codeName: '' }, 'codeName', undefined],
    [{ codeName: 'x'.repeat(200) }, 'codeName', 'x'.repeat(128)],
    [{ phase: 'end' }, 'phase', undefined],
    [{ phase: 'batch' }, 'phase', 'batch'],
    [{ stages: 'no list' }, 'stages', []],
    [{ stages: ['$match', 3, null, 'y'.repeat(130)] }, 'stages', ['$match', '', '', 'y'.repeat(128)]],
  ])('checks the diagnostic member %j', (change, name, expected) => {
    expect((normalizeAggregationFailure({ ...diagnostic, ...change }) as unknown as Record<string, unknown>)[name]).toEqual(expected);
  });

  it('keeps at most 1000 stages', () => {
    expect(normalizeAggregationFailure({ ...diagnostic, stages: Array(1001).fill('$match') }).stages).toHaveLength(1000);
  });

  it('cuts the message at 2000 code points, counting a character outside the basic plane once', () => {
    const long = '😀'.repeat(2001);
    const record = normalizeAggregationFailure({ ...diagnostic, message: long, messageTruncated: false });
    expect([...record.message]).toHaveLength(2000);
    expect(record.messageTruncated).toBe(true);
    const exact = normalizeAggregationFailure('😀'.repeat(2000));
    expect(exact.messageTruncated).toBe(false);
    expect(normalizeAggregationFailure({ ...diagnostic, messageTruncated: true }).messageTruncated).toBe(true);
  });
});

describe('findMentionedStages', () => {
  it('lists each mentioned operator that is an executed stage, with its positions', () => {
    const record = normalizeAggregationFailure({
      ...diagnostic,
      stages: ['$match', '$group', '$match'],
      message: 'error in $match: $project is not allowed, $match again, $2 and $_x are not operators',
    });
    expect(findMentionedStages(record)).toEqual([{ operator: '$match', positions: [1, 3] }]);
  });
});

describe('AggregationErrorNotice', () => {
  const texts = () => Array.from(screen.getByRole('alert').children, (element) => element.textContent);

  it('shows the eight parts in order for a diagnostic with a code', () => {
    const record = normalizeAggregationFailure({
      ...diagnostic,
      category: 'expression',
      stages: ['$match', '$group', '$match'],
      message: 'bad $match',
      messageTruncated: true,
    });
    render(() => <AggregationErrorNotice diagnostic={record} scope="Full pipeline" retained partial />);
    const alert = screen.getByRole('alert', { name: 'Aggregation error' });
    expect(alert.classList.contains('aggregation-error-notice')).toBe(true);
    expect(alert.classList.contains('connection-error')).toBe(true);
    expect(texts()).toEqual([
      'Check stage expressions and input types',
      'Full pipeline · starting execution',
      'MongoDB code 26 · NamespaceNotFound',
      'Review the server message for an invalid expression, missing field or incompatible input type. Use stage input/output comparison to inspect the preceding stages.',
      'Server mentions $match. Matching enabled stage positions in this executed prefix: 1, 3.',
      'These are location hints, not confirmed failing stages. Nested pipelines may contain the same operator.',
      'Previous results retained. They belong to an earlier run, not this failed attempt.',
      'The retained results are partial; the earlier read did not complete.',
      'MongoDB messagebad $matchMessage shortened to its first 2,000 characters.',
    ]);
  });

  it('shows "Error details" and no code line without a code', () => {
    const record: AggregationFailure = normalizeAggregationFailure('MongoDB aggregation timed out');
    render(() => <AggregationErrorNotice diagnostic={record} scope="Input · x" partial />);
    expect(texts()).toEqual([
      'Aggregation time limit reached',
      'Input · x',
      'Runs have a five-second server limit and a ten-second batch deadline. Narrow an early $match and review indexes. The output limit does not reduce upstream grouping or sorting work.',
      'Loaded results are partial; the read did not complete.',
      'Error detailsMongoDB aggregation timed out',
    ]);
  });
});
