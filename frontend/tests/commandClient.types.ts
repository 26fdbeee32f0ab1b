// Compiled by `tsc --noEmit`, never run: each `@ts-expect-error` line must be
// refused by the compiler, or tsc fails on the unused directive. This is how
// the typed client keeps a misspelt command, a missing or misspelt argument key
// and a wrong argument or answer type from reaching the back end.
import type { CommandClient } from '../src/app/bridge';
import type { ConnectionSummary, QueryBatch, Scope } from '../src/app/commandTypes';

export async function typedCalls(client: CommandClient): Promise<void> {
  // Names.
  // @ts-expect-error a misspelt command name
  await client.call('list_databse', { id: 'c1' });
  // @ts-expect-error names match case for case
  await client.call('List_databases', { id: 'c1' });
  // @ts-expect-error a name of no command
  await client.call('drop_everything');

  // Argument keys.
  // @ts-expect-error a missing required key
  await client.call('list_databases', {});
  // @ts-expect-error arguments are required when the command has required keys
  await client.call('list_databases');
  // @ts-expect-error a misspelt required key
  await client.call('list_collections', { id: 'c1', databse: 'shop' });
  // @ts-expect-error a misspelt optional key
  await client.call('set_connection_color', { id: 'c1', colour: '#ffffff' });
  // @ts-expect-error start_query needs every key of its table entry (sort is missing)
  await client.call('start_query', {
    id: 'c1',
    database: 'shop',
    collection: 'orders',
    filter: '{}',
    projection: '{}',
    limit: 50,
    skip: 0,
    fromEnd: false,
    budgetMib: 128,
    requestId: 'r1',
  });

  // Argument types.
  // @ts-expect-error a number where text is expected
  await client.call('list_databases', { id: 1 });
  // @ts-expect-error a record argument of the wrong shape
  await client.call('allow_writes_temporarily', { scope: { database: 'shop' }, minutes: 5 });
  // @ts-expect-error a channel argument takes a channel, not its wire text
  await client.call('download_update', { progress: '__CHANNEL__:1' });

  // Well-formed calls, with the answer types the back end writes.
  const names: string[] = await client.call('list_databases', { id: 'c1' });
  const info = await client.call('application_info');
  const summaries: ConnectionSummary[] = await client.call('list_connections');
  const scope: Scope = { id: 'c1', database: 'shop' };
  await client.call('allow_writes_temporarily', { scope, minutes: 5 });
  // Optional keys may be absent or null.
  await client.call('set_connection_color', { id: 'c1' });
  await client.call('set_connection_color', { id: 'c1', color: null });
  await client.call('write_protection_status');
  const batch: QueryBatch = await client.call('start_query', {
    id: 'c1',
    database: 'shop',
    collection: 'orders',
    filter: '{}',
    sort: '{}',
    projection: '{}',
    limit: 50,
    skip: 0,
    fromEnd: false,
    budgetMib: 128,
    requestId: 'r1',
  });
  const progress = client.channel<unknown>(() => {});
  await client.call('download_update', { progress });
  // @ts-expect-error the answer of application_info is an object, not text
  const wrong: string = await client.call('application_info');
  void [names, info.version, summaries, batch.hasMore, wrong];
}
