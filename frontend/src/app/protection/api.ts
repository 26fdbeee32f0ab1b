// The write-protection commands, each with its fixed argument keys.
import type { CommandClient } from '../bridge';
import type { Protection, Scope } from '../commandTypes';

export function protectionCommands(client: CommandClient) {
  return {
    status: (scopes: { id: string; database: string }[]) => client.call('write_protection_status', { scopes }),
    set: (id: string, protection: Protection, replaceUnreadable = false) =>
      client.call('set_write_protection', { id, protection, ...(replaceUnreadable ? { replaceUnreadable } : {}) }),
    allow: (scope: Scope, minutes: number) =>
      client.call('allow_writes_temporarily', {
        scope: { id: scope.id, database: scope.database ?? null, collection: scope.collection ?? null },
        minutes,
      }),
    revoke: (id: string, allowanceId?: string) =>
      client.call('revoke_write_allowance', { id, ...(allowanceId !== undefined ? { allowanceId } : {}) }),
  };
}

export type ProtectionCommands = ReturnType<typeof protectionCommands>;
