import { describe, expect, it } from 'vitest';
import { createClient } from '../src/app/bridge';
import { connectionCommands } from '../src/app/connections/api';
import { protectionCommands } from '../src/app/protection/api';

function recorder() {
  const calls: Array<[string, object]> = [];
  const client = createClient(async (command, args) => {
    calls.push([command, args]);
    return null;
  });
  return { calls, connections: connectionCommands(client), protection: protectionCommands(client) };
}

const draft = { name: 'n', uri: 'mongodb://h' };

describe('command wrappers send their fixed keys', () => {
  it.each([
    [
      'create without colour',
      (r: ReturnType<typeof recorder>) => r.connections.createConnection(draft),
      ['create_connection', { draft }],
    ],
    [
      'create with a null colour and protect false',
      (r: ReturnType<typeof recorder>) => r.connections.createConnection(draft, null, false),
      ['create_connection', { draft, appearance: { color: null } }],
    ],
    [
      'create with a colour and protect',
      (r: ReturnType<typeof recorder>) => r.connections.createConnection(draft, '#2f9d72', true),
      ['create_connection', { draft, appearance: { color: '#2f9d72' }, protect: true }],
    ],
    [
      'update keeping the colour',
      (r: ReturnType<typeof recorder>) => r.connections.updateConnection('i', { name: 'n' }),
      ['update_connection', { id: 'i', draft: { name: 'n' } }],
    ],
    [
      'update clearing the colour',
      (r: ReturnType<typeof recorder>) => r.connections.updateConnection('i', draft, null),
      ['update_connection', { id: 'i', draft, appearance: { color: null } }],
    ],
    [
      'set colour',
      (r: ReturnType<typeof recorder>) => r.connections.setConnectionColor('i', null),
      ['set_connection_color', { id: 'i', color: null }],
    ],
    ['list', (r: ReturnType<typeof recorder>) => r.connections.listConnections(), ['list_connections', {}]],
    ['remove', (r: ReturnType<typeof recorder>) => r.connections.removeSavedConnection('i'), ['remove_connection', { id: 'i' }]],
    ['get uri', (r: ReturnType<typeof recorder>) => r.connections.getConnectionUri('i'), ['get_connection_uri', { id: 'i' }]],
    ['match', (r: ReturnType<typeof recorder>) => r.connections.matchConnectionUri('u'), ['match_connection_uri', { uri: 'u' }]],
    ['clipboard', (r: ReturnType<typeof recorder>) => r.connections.readConnectionClipboard(), ['read_connection_clipboard', {}]],
    ['copy', (r: ReturnType<typeof recorder>) => r.connections.copyConnectionUri('i'), ['copy_connection_uri', { id: 'i' }]],
    [
      'test draft',
      (r: ReturnType<typeof recorder>) => r.connections.testConnectionDraft('u'),
      ['test_connection_draft', { uri: 'u' }],
    ],
    [
      'connect',
      (r: ReturnType<typeof recorder>) => r.connections.runConnectionAction('i', 'connect'),
      ['connect_connection', { id: 'i' }],
    ],
    [
      'reconnect',
      (r: ReturnType<typeof recorder>) => r.connections.runConnectionAction('i', 'reconnect'),
      ['reconnect_connection', { id: 'i' }],
    ],
    [
      'disconnect',
      (r: ReturnType<typeof recorder>) => r.connections.runConnectionAction('i', 'disconnect'),
      ['disconnect_connection', { id: 'i' }],
    ],
    ['test', (r: ReturnType<typeof recorder>) => r.connections.runConnectionAction('i', 'test'), ['test_connection', { id: 'i' }]],
    ['states', (r: ReturnType<typeof recorder>) => r.connections.listConnectionStates(), ['list_connection_states', {}]],
    ['databases', (r: ReturnType<typeof recorder>) => r.connections.listDatabaseNames('i'), ['list_databases', { id: 'i' }]],
    [
      'collections',
      (r: ReturnType<typeof recorder>) => r.connections.listCollectionNames('i', 'd'),
      ['list_collections', { id: 'i', database: 'd' }],
    ],
    ['server', (r: ReturnType<typeof recorder>) => r.connections.readServerInfo('i'), ['server_info', { id: 'i' }]],
    [
      'allow with absent parts as null',
      (r: ReturnType<typeof recorder>) => r.protection.allow({ id: 'i', database: 'd' }, 5),
      ['allow_writes_temporarily', { scope: { id: 'i', database: 'd', collection: null }, minutes: 5 }],
    ],
    ['revoke all', (r: ReturnType<typeof recorder>) => r.protection.revoke('i'), ['revoke_write_allowance', { id: 'i' }]],
    [
      'revoke one',
      (r: ReturnType<typeof recorder>) => r.protection.revoke('i', 'a'),
      ['revoke_write_allowance', { id: 'i', allowanceId: 'a' }],
    ],
    [
      'set rules',
      (r: ReturnType<typeof recorder>) => r.protection.set('i', { connection: false, databases: [], databasePatterns: [] }),
      ['set_write_protection', { id: 'i', protection: { connection: false, databases: [], databasePatterns: [] } }],
    ],
  ] as const)('%s', async (_, run, expected) => {
    const r = recorder();
    await run(r);
    expect(r.calls).toEqual([expected]);
    // Argument order is part of the JSON text the back end reads.
    expect(JSON.stringify(r.calls[0][1])).toBe(JSON.stringify(expected[1]));
  });
});
