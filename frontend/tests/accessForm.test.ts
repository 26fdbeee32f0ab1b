import { describe, expect, it } from 'vitest';
import {
  accessName,
  assignedRoles,
  definitionText,
  formSnapshot,
  initialFieldText,
  isBuiltin,
  saveBlocked,
  sentPassword,
  type FormState,
} from '../src/app/access/accessForm';
import { bson } from './bsonOf';

const loadedUser = bson({
  _id: 'admin.ana',
  user: 'ana',
  db: 'admin',
  roles: [{ role: 'read', db: 'shop' }, 'bare', { role: 'dbAdmin' }],
  customData: {},
  mechanisms: ['SCRAM-SHA-256'],
});

const form = (overrides: Partial<FormState>): FormState => ({
  kind: 'user',
  database: 'admin',
  name: 'ana',
  rows: [],
  fields: {},
  password: '',
  ...overrides,
});

describe('reading a listed user or role', () => {
  it('takes the name, the built-in flag and the well-formed role rows', () => {
    expect(accessName(loadedUser, 'user')).toBe('ana');
    expect(accessName(loadedUser, 'role')).toBe('');
    expect(accessName(bson({ role: 7 }), 'role')).toBe('');
    expect(isBuiltin(bson({ role: 'read', isBuiltin: true }))).toBe(true);
    expect(isBuiltin(bson({ role: 'mine', isBuiltin: 1 }))).toBe(false);
    expect(assignedRoles(loadedUser)).toEqual([{ role: 'read', db: 'shop' }]);
    expect(initialFieldText(loadedUser, 'mechanisms')).toBe('["SCRAM-SHA-256"]');
    expect(initialFieldText(loadedUser, 'authenticationRestrictions')).toBe('[]');
    expect(initialFieldText(undefined, 'customData')).toBe('{}');
  });
});

describe('the definition text', () => {
  const loaded = { loaded: loadedUser, rows: [{ role: 'read', db: 'shop' }] };
  it.each<[string, Partial<FormState>, string]>([
    ['a new user sends its roles', {}, '{roles: []}'],
    ['a new role with no rows sends empty roles and privileges', { kind: 'role', name: 'r' }, '{roles: [],\nprivileges: []}'],
    [
      'a new role sends the privileges text as typed',
      { kind: 'role', fields: { privileges: '[ ]', authenticationRestrictions: '[]' } },
      '{roles: [],\nprivileges: [ ]}',
    ],
    ['an unchanged user sends nothing', loaded, '{}'],
    [
      'a removed and re-added row is sent again, db before role',
      { ...loaded, rows: [{ db: 'shop', role: 'read' } as { role: string; db: string }] },
      '{roles: [{"db":"shop","role":"read"}]}',
    ],
    ['a reformatted field counts as a change', { ...loaded, fields: { customData: '{  }' } }, '{customData: {  }}'],
    [
      'only the changed fields, in the kind order',
      { ...loaded, rows: [], fields: { mechanisms: '["SCRAM-SHA-1"]', customData: '{ a: 1 }' } },
      '{roles: [],\ncustomData: { a: 1 },\nmechanisms: ["SCRAM-SHA-1"]}',
    ],
  ])('%s', (_, overrides, text) => {
    expect(definitionText(form(overrides))).toBe(text);
  });
});

describe('saving', () => {
  const loaded = { loaded: loadedUser, rows: [{ role: 'read', db: 'shop' }] };
  it.each<[string, Partial<FormState>, boolean, boolean]>([
    ['a new user with a password', { password: 'pw' }, true, false],
    ['a new user without a password', {}, true, true],
    ['a new $external user without a password', { database: '$external' }, true, false],
    ['an empty name', { name: '', password: 'pw' }, true, true],
    ['a row without a source database', { password: 'pw', rows: [{ db: '', role: 'read' }] }, true, true],
    ['a row without a role', { password: 'pw', rows: [{ db: 'shop', role: '' }] }, true, true],
    ['an opened user with no change and no password', loaded, true, true],
    ['an opened user with a new password only', { ...loaded, password: 'new' }, true, false],
    ['an opened user with a changed field', { ...loaded, fields: { customData: '{ a: 1 }' } }, true, false],
    ['a role whose privileges are invalid', { kind: 'role', name: 'r' }, false, true],
    ['a new role with valid privileges', { kind: 'role', name: 'r' }, true, false],
  ])('%s: blocked %s', (_, overrides, privilegesValid, blocked) => {
    expect(saveBlocked(form(overrides), privilegesValid)).toBe(blocked);
  });

  it('sends a password only for users outside $external', () => {
    expect(sentPassword(form({ password: 'pw' }))).toBe('pw');
    expect(sentPassword(form({ password: '' }))).toBeNull();
    expect(sentPassword(form({ database: '$external', password: 'pw' }))).toBeNull();
    expect(sentPassword(form({ kind: 'role', password: 'pw' }))).toBeNull();
  });

  it('the snapshot changes with every part of the form', () => {
    const base = form({ rows: [{ role: 'read', db: 'shop' }], fields: { customData: '{}' } });
    const snapshot = formSnapshot(base);
    expect(formSnapshot({ ...base })).toBe(snapshot);
    for (const change of [{ name: 'x' }, { rows: [] }, { fields: { customData: '{ }' } }, { password: 'p' }]) {
      expect(formSnapshot({ ...base, ...change })).not.toBe(snapshot);
    }
  });
});
