// The sentence the view definition dialog shows for a view change's answer,
// and in the notice it leaves behind: the server's refusal in its own words,
// a change that was never sent with its reason, a conflict, or a change that
// may have taken effect.
import { notSentText, withServerWords, type ChangeOutcome } from '../changeOutcome';
import { withoutProtectionMarker } from '../protection/rules';

export const VIEW_OUTCOME_TEXTS = {
  applied: 'View definition changed successfully. Rerun queries for fresh results.',
  refused: 'MongoDB rejected the view change',
  notSent: 'View change',
  conflict: 'The namespace is missing or already exists',
  reload: 'Reload its definition before another request.',
  unconfirmed: 'The view change could not be confirmed',
  inspect: 'Inspect the definition before another request; no retry was sent.',
} as const;

/** The text ended with a full stop unless it ends a sentence already. */
const sentence = (text: string) => (/[.!?…]$/u.test(text) ? text : `${text}.`);

export function viewOutcomeText(outcome: ChangeOutcome): string {
  const message = outcome.message ?? '';
  switch (outcome.status) {
    case 'applied':
      return VIEW_OUTCOME_TEXTS.applied;
    case 'rejected':
      return sentence(withServerWords(VIEW_OUTCOME_TEXTS.refused, outcome));
    case 'not_sent':
      return notSentText(VIEW_OUTCOME_TEXTS.notSent, outcome);
    case 'blocked':
      return notSentText(VIEW_OUTCOME_TEXTS.notSent, { ...outcome, message: withoutProtectionMarker(message) });
    case 'conflict':
      // Found before sending: the back end's reason; from the server: its words.
      if (outcome.code === undefined) return message;
      return `${sentence(withServerWords(VIEW_OUTCOME_TEXTS.conflict, outcome))} ${VIEW_OUTCOME_TEXTS.reload}`;
    default:
      if (outcome.code !== undefined)
        return `${sentence(withServerWords(VIEW_OUTCOME_TEXTS.unconfirmed, outcome))} ${VIEW_OUTCOME_TEXTS.inspect}`;
      return [`${VIEW_OUTCOME_TEXTS.unconfirmed}.`, message, VIEW_OUTCOME_TEXTS.inspect].filter((part) => part !== '').join(' ');
  }
}
