import { afterEach, describe, expect, it } from 'vitest';
import { createClient, type CommandName } from '../src/app/bridge';
import { setActiveLegacyUuidRepresentation } from '../src/app/values/legacyUuid';
import { createQueryApi } from '../src/app/workspace/queryApi';

const uuid = '00112233-4455-6677-8899-aabbccddeeff';

function recordingApi() {
  const calls: [CommandName, object][] = [];
  const client = createClient(async (command, args) => {
    calls.push([command, JSON.parse(JSON.stringify(args)) as object]);
    return null;
  });
  return { api: createQueryApi(client), calls };
}

afterEach(() => setActiveLegacyUuidRepresentation(undefined));

describe('the query command wrappers', () => {
  it('send every argument and rewrite legacy UUID calls in filter, sort and projection only', async () => {
    setActiveLegacyUuidRepresentation('python');
    const { api, calls } = recordingApi();
    const luuid = `LUUID("${uuid}")`;
    const pyuuid = `PYUUID("${uuid}")`;
    const definition = { filter: `{a: ${luuid}}`, sort: `{b: 1}`, projection: `{c: ${luuid}}`, limit: 25 };
    await api.start({
      id: 'c1',
      database: `db ${luuid}`,
      collection: 'orders',
      filter: definition.filter,
      sort: `{x: ${luuid}}`,
      projection: definition.projection,
      limit: 25,
      skip: 50,
      fromEnd: true,
      budgetMib: 64,
      requestId: uuid,
    });
    await api.next('q1');
    await api.cancel('q1');
    await api.equivalent!(definition, { ...definition, limit: 50 });
    await api.count({ id: 'c1', database: 'shop', collection: 'orders', filter: definition.filter });
    expect(calls).toEqual([
      [
        'start_query',
        {
          id: 'c1',
          database: `db ${luuid}`,
          collection: 'orders',
          filter: `{a: ${pyuuid}}`,
          sort: `{x: ${pyuuid}}`,
          projection: `{c: ${pyuuid}}`,
          limit: 25,
          skip: 50,
          fromEnd: true,
          budgetMib: 64,
          requestId: uuid,
        },
      ],
      ['next_query_batch', { queryId: 'q1' }],
      ['cancel_query', { queryId: 'q1' }],
      [
        'equivalent_queries',
        {
          original: { filter: `{a: ${pyuuid}}`, sort: '{b: 1}', projection: `{c: ${pyuuid}}`, limit: 25 },
          current: { filter: `{a: ${pyuuid}}`, sort: '{b: 1}', projection: `{c: ${pyuuid}}`, limit: 50 },
        },
      ],
      ['count_query', { id: 'c1', database: 'shop', collection: 'orders', filter: `{a: ${pyuuid}}` }],
    ]);
  });

  it('hands the back end error text on unchanged', async () => {
    const api = createQueryApi(createClient(() => Promise.reject(new Error('query cancelled or expired'))));
    await expect(api.next('q1')).rejects.toThrow('query cancelled or expired');
  });
});
