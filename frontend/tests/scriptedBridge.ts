// A command bridge whose replies a test gives, in the order it chooses. A real
// server cannot be made to answer in a chosen order (a reply after an edit, a
// count after a rerun), and that order is what the model's tests are about;
// the commands themselves are tested against the real server on the back end.
import { CommandError, createClient, desktopTransport, type CommandName } from '../src/app/bridge';

interface Call {
  command: CommandName;
  args: Record<string, unknown>;
  settle?: { resolve: (value: unknown) => void; reject: (error: unknown) => void };
}

/** Lets every pending promise chain run; no timer is involved, so none is needed between batches. */
export async function settle(): Promise<void> {
  for (let round = 0; round < 20; round++) await Promise.resolve();
}

/**
 * A bridge whose replies the test gives, in the order it chooses. `cancel_query` answers at once;
 * the commands in `overDesktop` go the page's way to the desktop program instead (window.webkit,
 * which the test installs or leaves out), and are recorded by name only.
 */
export function scriptedBridge(overDesktop: readonly CommandName[] = []) {
  const calls: Call[] = [];
  const client = createClient((command, args) => {
    if (overDesktop.includes(command)) {
      calls.push({ command, args: {} });
      return desktopTransport(command, args);
    }
    const call: Call = { command, args: JSON.parse(JSON.stringify(args)) as Record<string, unknown> };
    calls.push(call);
    if (command === 'cancel_query') return Promise.resolve(null);
    return new Promise((resolve, reject) => (call.settle = { resolve, reject }));
  });
  const waiting = (command: CommandName) => {
    const call = calls.find((candidate) => candidate.command === command && candidate.settle);
    if (!call) throw new Error(`no ${command} is waiting`);
    const { settle: answer } = call;
    delete call.settle;
    return { call, answer: answer! };
  };
  return {
    client,
    calls,
    sent: (command: CommandName) => calls.filter((call) => call.command === command).map((call) => call.args),
    commands: () => calls.map((call) => call.command),
    async answer(command: CommandName, value: unknown) {
      const { call, answer } = waiting(command);
      answer.resolve(value);
      await settle();
      return call.args;
    },
    async refuse(command: CommandName, failure: unknown) {
      const { call, answer } = waiting(command);
      answer.reject(new CommandError(failure));
      await settle();
      return call.args;
    },
  };
}
