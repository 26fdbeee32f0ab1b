// The saved connections the frame lists and names things by: read at start
// and again on request; a list that cannot be read counts as empty, with the
// reason beside it.
import { createSignal, type Accessor } from 'solid-js';
import type { CommandClient } from '../bridge';
import type { ConnectionSummary } from '../commandTypes';
import { connectionCommands } from '../connections/api';
import { normalizeConnectionColor } from '../kit/connectionColors';
import { failureText } from '../protection/rules';

export interface ConnectionList {
  readonly connections: Accessor<ConnectionSummary[]>;
  /** Why the list could not be read, or "". */
  readonly error: Accessor<string>;
  /** Reads the list again. */
  load(): Promise<void>;
  /** The saved connection's name, if the list holds it. */
  savedName(id: string): string | undefined;
  /** The saved connection's name, or its id when the list does not hold it. */
  name(id: string): string;
  /** The saved connection's colour, when it has a valid one. */
  color(id: string): string | undefined;
}

/** The list, with its first read started. */
export function createConnectionList(client: CommandClient): ConnectionList {
  const [connections, setConnections] = createSignal<ConnectionSummary[]>([]);
  const [error, setError] = createSignal('');
  const find = (id: string) => connections().find((connection) => connection.id === id);
  const list: ConnectionList = {
    connections,
    error,
    load: () =>
      connectionCommands(client)
        .listConnections()
        .then(
          (found) => {
            setConnections(found);
            setError('');
          },
          (failure) => {
            setConnections([]);
            setError(failureText(failure));
          },
        ),
    savedName: (id) => find(id)?.name,
    name: (id) => find(id)?.name ?? id,
    color: (id) => normalizeConnectionColor(find(id)?.color) ?? undefined,
  };
  void list.load();
  return list;
}
