import { describe, expect, it } from 'vitest';
import { QUERY_CONDITION_DRAG_TYPE, queryConditionText, readQueryCondition } from '../src/app/values/queryConditionDrag';

describe('query-condition drag payload', () => {
  it('names its type and leaves the source out of a blank condition', () => {
    expect(QUERY_CONDITION_DRAG_TYPE).toBe('application/x-velnor-query-condition');
    expect(queryConditionText(['items', '0', 'sku'])).toBe('{"field":"items.0.sku"}');
    expect(queryConditionText(['n'], 'Long("7")')).toBe('{"field":"n","source":"Long(\\"7\\")"}');
  });

  it.each([
    ['{"field":"a"}', { field: 'a' }],
    ['{"field":"a","source":"1"}', { field: 'a', source: '1' }],
    [JSON.stringify({ field: 'f'.repeat(512) }), { field: 'f'.repeat(512) }],
    [JSON.stringify({ field: 'f'.repeat(513) }), undefined],
    [JSON.stringify({ field: 'a', source: 's'.repeat(1_048_577) }), undefined],
    ['{"field":1}', undefined],
    ['{"field":"a","source":2}', undefined],
    ['["a"]', undefined],
    ['not json', undefined],
  ])('reads %s', (text, expected) => {
    expect(readQueryCondition(text)).toEqual(expected);
  });
});
