// The changes the back end carried through the page's end. The back end keeps
// the answer of every change (a save, a bulk update, a collection drop…) with
// the call that asked for it until a page confirms, by its id, that it has
// handled it: the call that awaits it confirms once its handler has landed the
// outcome (bridge.ts), and a page loaded again takes every outcome an earlier
// page load left, hands each to the feature that owns its command, which tells
// it as the page that asked would have, and lists it until the user dismisses
// it; only then is it confirmed, so a page that dies before the user read it
// leaves it to the next. The changes an earlier page load sent that are still
// on their way are followed too, so that a close asks about them.
import { CommandError, PAGE_LOAD, type CommandClient } from './bridge';
import type { KeptNotice, Settled } from './changeOutcome';
import type { ChangeInFlight, KeptCommand, KeptOutcome, KeptOutcomes } from './commandTypes';

export type { ChangeInFlight, KeptCommand, KeptOutcome };

/** Tells one kept outcome from its call's arguments and its answer: lands it and answers its tray line. */
export type KeptTeller = (args: Record<string, unknown>, answer: Settled<unknown>) => KeptNotice;

export type KeptTellers = Partial<Record<KeptCommand, KeptTeller>>;

/** Where the page lists what it was told, and what it follows. */
export interface KeptHost {
  /** Lists an outcome until it is dismissed; dismissing calls its `confirm`. */
  keptOutcome(notice: KeptNotice): void;
  /** The changes earlier page loads sent that are still on their way. */
  keptInFlight(changes: ChangeInFlight[]): void;
}

/** The arguments' text at `key`, or "" when it holds none. */
export const argText = (args: Record<string, unknown>, key: string): string => {
  const value = args[key];
  return typeof value === 'string' ? value : '';
};

export const KEPT_TEXTS = {
  dropped: (count: number) =>
    `${count === 1 ? 'The outcome of 1 change was' : `The outcomes of ${count} changes were`} not kept: more changes ended unseen than the program keeps. Check the data you changed before the page was reloaded.`,
};

const settled = (answer: KeptOutcome['answer']): Settled<unknown> =>
  answer.ok ? { ok: true, value: answer.value } : { ok: false, failure: new CommandError(answer.error) };

export interface KeptFollower {
  /** Takes the list now; false when the back end did not answer. */
  refresh(): Promise<boolean>;
  stop(): void;
}

/**
 * Takes the kept outcomes now and each time the back end notes a change, and
 * tells each an earlier page load left once. `page` is this page load's name
 * (its own outcomes are the calls' that await them).
 */
export function followKeptOutcomes(
  client: CommandClient,
  tellers: KeptTellers,
  host: KeptHost,
  page: string = PAGE_LOAD,
): KeptFollower {
  const told = new Set<string>();
  let droppedTold = 0;
  let stopped = false;
  let taking = false;
  let again = false;
  const confirm = (ids: string[], dropped?: number) => {
    void client.call('forget_kept_outcomes', { ids, dropped: dropped ?? null }).catch(() => {
      // Left kept: the next page tells it again.
    });
  };
  const tell = (outcome: KeptOutcome) => {
    told.add(outcome.id);
    const teller = tellers[outcome.command];
    if (!teller) return;
    try {
      const notice = teller(outcome.args, settled(outcome.answer));
      host.keptOutcome({ ...notice, confirm: () => confirm([outcome.id]) });
    } catch {
      // One feature's fault leaves the others' outcomes to be told.
    }
  };
  const apply = (kept: KeptOutcomes) => {
    for (const outcome of kept.outcomes) if (outcome.page !== page && !told.has(outcome.id)) tell(outcome);
    if (kept.dropped > droppedTold) {
      const count = kept.dropped - droppedTold;
      droppedTold = kept.dropped;
      host.keptOutcome({
        id: '',
        database: '',
        text: KEPT_TEXTS.dropped(count),
        confirm: () => {
          droppedTold = Math.max(0, droppedTold - count);
          confirm([], count);
        },
      });
    }
    host.keptInFlight(kept.inFlight.filter((change) => change.page !== page));
  };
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
        apply(kept);
      } while (again && !stopped);
    } catch {
      // Left kept: the next note, or the next page, takes them.
    } finally {
      taking = false;
    }
  };
  const channel = client.channel<null>(() => void take());
  void take();
  return {
    refresh: async () => {
      try {
        const kept = await client.call('kept_outcomes', { channel });
        if (!stopped) apply(kept);
        return true;
      } catch {
        return false;
      }
    },
    stop: () => {
      stopped = true;
      channel.close();
    },
  };
}
