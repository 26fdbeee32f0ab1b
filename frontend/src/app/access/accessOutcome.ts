// The sentence the users and roles manager shows for a change's answer: the
// server's refusal with what its code means and its own words, a change
// that was never sent with its reason, or an outcome that needs checking.
import { notSentText, withServerWords, type ChangeOutcome } from '../changeOutcome';
import { withoutProtectionMarker } from '../protection/rules';

export const ACCESS_OUTCOME_TEXTS = {
  applied: 'Access change applied. Reload to see the current permissions.',
  unknown:
    'The outcome is unknown. Reload and check the user or role before making another change. Password changes cannot be verified by reading the user.',
  refused: 'MongoDB rejected the access-management command',
  notSent: 'Access change',
  serverSaid: 'MongoDB said',
} as const;

/** What a server code of an access command means, where it says more than the code. */
const REASONS: Record<number, string> = {
  2: 'MongoDB rejected the definition or an unsupported option',
  9: 'MongoDB rejected the definition or an unsupported option',
  14: 'MongoDB rejected the definition or an unsupported option',
  72: 'MongoDB rejected the definition or an unsupported option',
  11: 'The user does not exist',
  13: 'Not authorized. The connection needs MongoDB user/role administration privileges',
  31: 'The role does not exist',
  51002: 'The role already exists',
  51003: 'The user already exists',
};

const sentence = (text: string) => (/[.!?…]$/u.test(text) ? text : `${text}.`);

/** A change that changed nothing: refused by the server, blocked, or never sent. */
export const accessRefused = (outcome: ChangeOutcome) =>
  outcome.status === 'rejected' || outcome.status === 'blocked' || outcome.status === 'not_sent';

export function accessOutcomeText(outcome: ChangeOutcome): string {
  switch (outcome.status) {
    case 'applied':
      return ACCESS_OUTCOME_TEXTS.applied;
    case 'rejected':
      return sentence(withServerWords((outcome.code !== undefined && REASONS[outcome.code]) || ACCESS_OUTCOME_TEXTS.refused, outcome));
    case 'not_sent':
      return notSentText(ACCESS_OUTCOME_TEXTS.notSent, outcome);
    case 'blocked':
      return notSentText(ACCESS_OUTCOME_TEXTS.notSent, { ...outcome, message: withoutProtectionMarker(outcome.message ?? '') });
    default:
      // A lost reply carries the page's own sentence; the server's words follow the fixed text.
      if (outcome.code !== undefined)
        return `${ACCESS_OUTCOME_TEXTS.unknown} ${sentence(withServerWords(ACCESS_OUTCOME_TEXTS.serverSaid, outcome))}`;
      return outcome.message || ACCESS_OUTCOME_TEXTS.unknown;
  }
}
