// The changes the back end carried through the page's end. A save, a bulk
// update or a collection drop that was running when the page went away
// (reloaded, its web process ended) goes on in the back end, and the answer
// meant for that page is lost with it; the back end keeps each such outcome
// with the call that asked for it. The page takes them when it loads and
// whenever the back end says one more was kept, hands each to the feature
// that owns its command, which tells it as the page that asked would have,
// and then lets the back end forget it: each is told once.
import { CommandError, type CommandClient } from './bridge';
import type { Settled } from './changeOutcome';
import type { KeptCommand, KeptOutcome } from './commandTypes';

export type { KeptCommand, KeptOutcome };

/** Tells one kept outcome from its call's arguments and its answer. */
export type KeptTeller = (args: Record<string, unknown>, answer: Settled<unknown>) => void;

export type KeptTellers = Partial<Record<KeptCommand, KeptTeller>>;

/** The arguments' text at `key`, or "" when it holds none. */
export const argText = (args: Record<string, unknown>, key: string): string => {
  const value = args[key];
  return typeof value === 'string' ? value : '';
};

const settled = (answer: KeptOutcome['answer']): Settled<unknown> =>
  answer.ok ? { ok: true, value: answer.value } : { ok: false, failure: new CommandError(answer.error) };

/**
 * Takes the kept outcomes now and each time the back end notes a new one,
 * and hands each to its teller. Answers the function that stops following.
 */
export function followKeptOutcomes(client: CommandClient, tellers: KeptTellers): () => void {
  const told = new Set<string>();
  let stopped = false;
  let taking = false;
  let again = false;
  const take = async (): Promise<void> => {
    if (taking) {
      again = true;
      return;
    }
    taking = true;
    try {
      do {
        again = false;
        const kept = await client.call('kept_outcomes', { channel });
        if (stopped) return;
        const fresh = kept.filter((outcome) => !told.has(outcome.id));
        for (const outcome of fresh) {
          told.add(outcome.id);
          try {
            tellers[outcome.command]?.(outcome.args, settled(outcome.answer));
          } catch {
            // One feature's fault leaves the others' outcomes to be told.
          }
        }
        if (fresh.length > 0) await client.call('forget_kept_outcomes', { ids: fresh.map((outcome) => outcome.id) });
      } while (again && !stopped);
    } catch {
      // Left kept: the next note, or the next page, takes them.
    } finally {
      taking = false;
    }
  };
  const channel = client.channel<null>(() => void take());
  void take();
  return () => {
    stopped = true;
    channel.close();
  };
}
