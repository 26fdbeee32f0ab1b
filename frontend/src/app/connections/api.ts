// One wrapper per connection command, each sending a fixed set of argument
// keys through the page's command client. Replies are passed on unchanged and
// failures carry the command's text.
import type { CommandClient } from '../bridge';
import type { ConnectionDraft, ConnectionUpdateDraft } from '../commandTypes';

export type ConnectionAction = 'connect' | 'reconnect' | 'disconnect' | 'test';

const actionCommands = {
  connect: 'connect_connection',
  reconnect: 'reconnect_connection',
  disconnect: 'disconnect_connection',
  test: 'test_connection',
} as const;

export function connectionCommands(client: CommandClient) {
  return {
    /** `color` undefined sends no appearance; null sends an appearance without a colour. */
    createConnection: (draft: ConnectionDraft, color?: string | null, protect?: boolean) =>
      client.call('create_connection', {
        draft,
        ...(color !== undefined ? { appearance: { color } } : {}),
        ...(protect === true ? { protect: true } : {}),
      }),
    listConnections: () => client.call('list_connections'),
    removeSavedConnection: (id: string) => client.call('remove_connection', { id }),
    updateConnection: (id: string, draft: ConnectionUpdateDraft, color?: string | null) =>
      client.call('update_connection', { id, draft, ...(color !== undefined ? { appearance: { color } } : {}) }),
    setConnectionColor: (id: string, color: string | null) => client.call('set_connection_color', { id, color }),
    getConnectionUri: (id: string) => client.call('get_connection_uri', { id }),
    matchConnectionUri: (uri: string) => client.call('match_connection_uri', { uri }),
    readConnectionClipboard: () => client.call('read_connection_clipboard'),
    copyConnectionUri: (id: string) => client.call('copy_connection_uri', { id }),
    copyConnectionName: (id: string) => client.call('copy_connection_name', { id }),
    testConnectionDraft: (uri: string) => client.call('test_connection_draft', { uri }),
    runConnectionAction: (id: string, action: ConnectionAction) => client.call(actionCommands[action], { id }),
    listConnectionStates: () => client.call('list_connection_states'),
    listDatabaseNames: (id: string) => client.call('list_databases', { id }),
    listCollectionNames: (id: string, database: string) => client.call('list_collections', { id, database }),
    readServerInfo: (id: string) => client.call('server_info', { id }),
  };
}

export type ConnectionCommands = ReturnType<typeof connectionCommands>;
