// How components receive the command client: the entry point provides the
// desktop client; tests provide one over their own transport.
import { createContext, useContext } from 'solid-js';
import { createClient, type CommandClient } from './bridge';

/**
 * Without a provider (a component rendered alone) the desktop client is used,
 * which refuses every call outside the desktop program.
 */
export const ClientContext = createContext<CommandClient>(createClient());

export function useClient(): CommandClient {
  return useContext(ClientContext);
}
