// How components receive the command client: the entry point provides the
// desktop client; tests provide one over their own transport.
import { createContext, useContext } from 'solid-js';
import { createClient, type CommandClient } from './bridge';

/**
 * Without a provider (a component rendered alone, as in a test) the desktop
 * client is used, which refuses every call outside the desktop program. The
 * program itself never reaches it: the entry point provides the page's client
 * around the whole frame, and every feature reads it while it mounts.
 */
export const ClientContext = createContext<CommandClient>(createClient());

export function useClient(): CommandClient {
  return useContext(ClientContext);
}
