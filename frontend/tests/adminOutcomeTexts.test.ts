// The sentences the namespace, view, index and access screens make of a
// change's answer, one table per screen: a change never sent says so with
// its reason, a refusal names the server's code and its words, and only an
// answer that proves nothing is told as one that may have taken effect.
import { describe, expect, it } from 'vitest';
import { accessOutcomeText } from '../src/app/access/accessOutcome';
import { viewOutcomeText } from '../src/app/admin/viewOutcome';
import type { ChangeOutcome } from '../src/app/changeOutcome';
import { indexOutcomeText } from '../src/app/indexes/indexManager';
import { namespaceOutcomeText } from '../src/app/workspace/namespaceOperations';

const unauthorized: ChangeOutcome = { status: 'rejected', code: 13, codeName: 'Unauthorized', message: 'not authorized on shop' };
const notSent: ChangeOutcome = { status: 'not_sent', message: 'connection is not connected' };
// Write protection's refusal as the back end words it, with its marker.
const writeProtected: ChangeOutcome = {
  status: 'blocked',
  message: 'WRITE_PROTECTED: Write protected. Open Write protection to allow writes temporarily for this target.',
};
const concern: ChangeOutcome = {
  status: 'unknown',
  code: 64,
  codeName: 'WriteConcernFailed',
  message: 'waiting for replication timed out',
};

describe('the texts of a change outcome', () => {
  it.each<[string, ChangeOutcome, string]>([
    ['refused', unauthorized, 'MongoDB rejected the view change (code 13 Unauthorized): not authorized on shop.'],
    ['not sent', notSent, 'View change not sent: nothing reached MongoDB. Connection is not connected.'],
    [
      'blocked by write protection',
      { status: 'blocked', message: 'WRITE_PROTECTED: Writes to shop are blocked.' },
      'View change not sent: nothing reached MongoDB. Writes to shop are blocked.',
    ],
    ['applied', { status: 'applied' }, 'View definition changed successfully. Rerun queries for fresh results.'],
    ['a conflict found before sending', { status: 'conflict', message: 'The view no longer exists.' }, 'The view no longer exists.'],
    [
      'a conflict the server reported',
      { status: 'conflict', code: 48, codeName: 'NamespaceExists', message: 'already exists' },
      'The namespace is missing or already exists (code 48 NamespaceExists): already exists. Reload its definition before another request.',
    ],
    [
      'unknown, with what the server said',
      concern,
      'The view change could not be confirmed (code 64 WriteConcernFailed): waiting for replication timed out. Inspect the definition before another request; no retry was sent.',
    ],
    [
      'unknown, without an answer',
      { status: 'unknown' },
      'The view change could not be confirmed. Inspect the definition before another request; no retry was sent.',
    ],
    [
      'unknown after the send was lost',
      { status: 'unknown', message: 'The connection changed or the request timed out after it was sent.' },
      'The view change could not be confirmed. The connection changed or the request timed out after it was sent. Inspect the definition before another request; no retry was sent.',
    ],
  ])('a view change %s', (_, outcome, text) => expect(viewOutcomeText(outcome)).toBe(text));

  it.each<[string, ChangeOutcome, string]>([
    [
      'refused',
      unauthorized,
      'Not authorized. The connection needs MongoDB user/role administration privileges (code 13 Unauthorized): not authorized on shop.',
    ],
    [
      'refused with a code of no meaning of its own',
      { status: 'rejected', code: 238, codeName: 'NotImplemented', message: 'not implemented yet' },
      'MongoDB rejected the access-management command (code 238 NotImplemented): not implemented yet.',
    ],
    [
      'not sent',
      { status: 'not_sent', message: 'Built-in roles are read-only.' },
      'Access change not sent: nothing reached MongoDB. Built-in roles are read-only.',
    ],
    ['applied', { status: 'applied' }, 'Access change applied. Reload to see the current permissions.'],
    [
      'unknown',
      concern,
      'The outcome is unknown. Reload and check the user or role before making another change. Password changes cannot be verified by reading the user. MongoDB said (code 64 WriteConcernFailed): waiting for replication timed out.',
    ],
  ])('an access change %s', (_, outcome, text) => expect(accessOutcomeText(outcome)).toBe(text));

  it.each<[string, ChangeOutcome, string]>([
    ['refused', unauthorized, 'MongoDB refused the index change (code 13 Unauthorized): not authorized on shop'],
    ['not sent', notSent, 'Index change not sent: nothing reached MongoDB. Connection is not connected.'],
    [
      'blocked by write protection',
      writeProtected,
      'Index change not sent: nothing reached MongoDB. Write protected. Open Write protection to allow writes temporarily for this target.',
    ],
    [
      'an identical index',
      { status: 'rejected', message: 'An identical index already exists.' },
      'An identical index already exists.',
    ],
    ['applied', { status: 'applied', message: 'Created index a_1.' }, 'Created index a_1.'],
    ['partial', { status: 'partial', message: 'Built index n; a_1 was not dropped.' }, 'Built index n; a_1 was not dropped.'],
  ])('an index change %s', (_, outcome, text) => expect(indexOutcomeText(outcome)).toBe(text));

  it.each<[string, ChangeOutcome, string]>([
    ['refused', unauthorized, 'No namespace change was applied. MongoDB refused it (code 13 Unauthorized): not authorized on shop'],
    [
      'not sent',
      { status: 'not_sent', message: 'could not mutate MongoDB namespace' },
      'Namespace change not sent: nothing reached MongoDB. Could not mutate MongoDB namespace.',
    ],
    [
      'blocked by a job',
      { status: 'blocked', message: 'Another running job uses the same data.' },
      'Namespace change not sent: nothing reached MongoDB. Another running job uses the same data.',
    ],
    [
      'blocked by write protection',
      writeProtected,
      'Namespace change not sent: nothing reached MongoDB. Write protected. Open Write protection to allow writes temporarily for this target.',
    ],
    ['unknown, with what the server said', concern, 'MongoDB said (code 64 WriteConcernFailed): waiting for replication timed out'],
    ['unknown, without an answer', { status: 'unknown' }, ''],
    ['applied', { status: 'applied' }, ''],
  ])('a namespace change %s', (_, outcome, text) => expect(namespaceOutcomeText(outcome)).toBe(text));
});
