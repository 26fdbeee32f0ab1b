import { describe, expect, it } from 'vitest';
import {
  ACTION_CATALOGUE,
  actionNote,
  appliesToScope,
  availableIn,
  catalogueAction,
  groupByHeading,
} from '../src/app/access/actionCatalogue';
import {
  addPicked,
  checkRows,
  offeredActions,
  readParsedPrivileges,
  readPrivileges,
  reportedText,
  serializeRows,
  type PrivilegeRow,
} from '../src/app/access/privilegeRows';
import type { BsonValue } from '../src/app/values/bsonValue';
import { bson } from './bsonOf';

const action = (name: string) => {
  const found = catalogueAction(name);
  if (!found) throw new Error(`no ${name}`);
  return found;
};
const row = (scope: PrivilegeRow['scope'], actions: string[], database = 'shop', collection = 'orders'): PrivilegeRow => ({
  scope,
  database,
  collection,
  actions,
});

describe('action catalogue', () => {
  it('holds 53 distinct actions in 8 groups, the two Monitoring groups listed under one heading', () => {
    expect(ACTION_CATALOGUE).toHaveLength(53);
    expect(new Set(ACTION_CATALOGUE.map((entry) => entry.name)).size).toBe(53);
    const headings = groupByHeading(ACTION_CATALOGUE);
    expect(headings.map((group) => [group.group, group.entries.length])).toEqual([
      ['Read data', 2],
      ['Write data', 4],
      ['Indexes and collections', 9],
      ['Database administration', 4],
      ['Users and roles', 13],
      ['Monitoring', 6],
      ['Monitoring and cluster administration', 15],
    ]);
    expect(headings[5].entries.map((entry) => entry.name)).toEqual([
      'collStats',
      'indexStats',
      'dbHash',
      'planCacheRead',
      'planCacheWrite',
      'dbStats',
    ]);
    for (const entry of ACTION_CATALOGUE) {
      expect(entry.label, entry.name).not.toBe('');
      expect(entry.description, entry.name).toMatch(/\.$/);
    }
    expect(action('changeStream')).toMatchObject({
      label: 'Watch changes',
      description: 'Open change streams; also requires find on the resource.',
      since: '3.6',
      kind: 'namespace',
    });
    expect(ACTION_CATALOGUE.filter((entry) => entry.since).map((entry) => `${entry.name} ${entry.since}`)).toEqual([
      'changeStream 3.6',
      'bypassDocumentValidation 3.2',
      'setAuthenticationRestriction 3.6',
      'getClusterParameter 6.0',
      'moveCollection 8.0',
      'unshardCollection 8.0',
    ]);
  });

  it.each([
    ['find', 'collection', true],
    ['find', 'database', true],
    ['find', 'cluster', false],
    ['listCollections', 'collection', false],
    ['listCollections', 'allDatabases', true],
    ['listDatabases', 'database', false],
    ['listDatabases', 'cluster', true],
    ['listDatabases', 'anyResource', true],
  ] as const)('%s applies to %s: %s', (name, scope, expected) => {
    expect(appliesToScope(action(name), scope)).toBe(expected);
  });

  it.each([
    ['getClusterParameter', '5.0.14', false],
    ['getClusterParameter', '6.0.0', true],
    ['getClusterParameter', '7.0', true],
    ['moveCollection', '7.9.1', false],
    ['moveCollection', '8.0.0-rc1', true],
    ['changeStream', '3.4', false],
    ['changeStream', '3.10', true],
    ['getClusterParameter', undefined, true],
    ['getClusterParameter', 'v6', true],
    ['getClusterParameter', '', true],
    ['find', '1.0', true],
  ] as const)('%s on server %s available: %s', (name, version, expected) => {
    expect(availableIn(action(name), version)).toBe(expected);
  });

  it('notes the since version, an inapplicable scope and an older server', () => {
    expect(actionNote(action('getClusterParameter'), 'database', '5.0.14')).toBe(
      'Read cluster-wide configuration parameters. MongoDB 6.0+. Not applicable to this scope. Not available in this server version.',
    );
    expect(actionNote(action('find'), 'collection', '5.0.14')).toBe('Read documents and run read-only queries.');
  });
});

describe('reading privileges into rows', () => {
  const privilege = (resource: unknown, actions: unknown = ['find']) => ({ resource, actions });
  it.each([
    ['not an array', {}, 'Privileges must be an array. Keep editing in Advanced BSON.'],
    [
      'an element that is not a document',
      [1],
      'This privilege has additional or unsupported fields. Use Advanced BSON to preserve them.',
    ],
    [
      'an extra field',
      [{ ...privilege({ db: 'shop', collection: 'orders' }), extra: 1 }],
      'This privilege has additional or unsupported fields. Use Advanced BSON to preserve them.',
    ],
    [
      'a missing actions field',
      [{ resource: { db: 'shop', collection: '' } }],
      'This privilege has additional or unsupported fields. Use Advanced BSON to preserve them.',
    ],
    [
      'actions that are not texts',
      [privilege({ db: 'shop', collection: '' }, ['find', 1])],
      'Actions must be an array of strings. Use Advanced BSON for this definition.',
    ],
    [
      'actions as a text',
      [privilege({ db: 'shop', collection: '' }, 'find')],
      'Actions must be an array of strings. Use Advanced BSON for this definition.',
    ],
    [
      'an empty db with a collection',
      [privilege({ db: '', collection: 'orders' })],
      'This resource is not supported visually. Its BSON is preserved in Advanced BSON.',
    ],
    [
      'cluster: false',
      [privilege({ cluster: false }, ['listDatabases'])],
      'This resource is not supported visually. Its BSON is preserved in Advanced BSON.',
    ],
    [
      'a db without collection',
      [privilege({ db: 'shop' })],
      'This resource is not supported visually. Its BSON is preserved in Advanced BSON.',
    ],
    [
      'a numeric collection',
      [privilege({ db: 'shop', collection: 1 })],
      'This resource is not supported visually. Its BSON is preserved in Advanced BSON.',
    ],
  ])('refuses %s', (_, value, text) => {
    expect(readPrivileges(bson(value))).toEqual({ error: text });
  });

  it('refuses a repeated field even when the count is two', () => {
    const value: BsonValue = {
      type: 'array',
      values: [
        {
          type: 'object',
          fields: [
            { name: 'actions', value: bson(['find']) },
            { name: 'actions', value: bson(['insert']) },
          ],
        },
      ],
    };
    expect(readPrivileges(value)).toEqual({
      error: 'This privilege has additional or unsupported fields. Use Advanced BSON to preserve them.',
    });
  });

  it('reads each resource form into its scope and keeps unlisted actions', () => {
    const read = readPrivileges(
      bson([
        privilege({ db: 'shop', collection: 'orders' }, ['find', 'customAction']),
        privilege({ db: 'shop', collection: '' }, ['listCollections']),
        privilege({ db: '', collection: '' }, ['insert']),
        privilege({ cluster: true }, ['listDatabases']),
        privilege({ anyResource: true }, ['anyAction']),
      ]),
    );
    expect(read).toEqual({
      rows: [
        row('collection', ['find', 'customAction']),
        row('database', ['listCollections'], 'shop', ''),
        row('allDatabases', ['insert'], '', ''),
        row('cluster', ['listDatabases'], '', ''),
        row('anyResource', ['anyAction'], '', ''),
      ],
    });
    if (!('rows' in read)) return;
    expect(checkRows(read.rows, 'admin')).toBeUndefined();
  });
});

describe('the row check', () => {
  it.each([
    ['a blank database', [row('database', ['find'], '  ')], 'admin', 'Choose or enter a database for each privilege.'],
    [
      'a blank collection',
      [row('collection', ['find'], 'shop', ' ')],
      'admin',
      'Choose or enter a collection, or explicitly select an all-collections scope.',
    ],
    ['no action', [row('collection', [])], 'admin', 'Select at least one action for each privilege.'],
    ['a blank action', [row('collection', ['find', ' '])], 'admin', 'Select at least one action for each privilege.'],
    [
      'a role of shop granting on sales',
      [row('database', ['find'], 'sales', '')],
      'shop',
      'Roles outside admin can grant privileges only within their own database.',
    ],
    [
      'a role of shop granting on the cluster',
      [row('cluster', ['listDatabases'])],
      'shop',
      'Roles outside admin can grant privileges only within their own database.',
    ],
    [
      'find on the cluster',
      [row('cluster', ['find'])],
      'admin',
      'A selected action does not apply to this resource scope. Remove it or change the scope.',
    ],
    [
      'the first failing row decides',
      [row('collection', ['find']), row('collection', [], '')],
      'admin',
      'Choose or enter a database for each privilege.',
    ],
  ])('refuses %s', (_, rows, database, text) => {
    expect(checkRows(rows, database)).toBe(text);
  });

  it.each([
    ['a role of admin granting on sales', [row('database', ['find'], 'sales', '')], 'admin'],
    ['a role of shop granting on its own database', [row('collection', ['find'], 'shop')], 'shop'],
    ['an unlisted action on the cluster', [row('cluster', ['customAction'])], 'admin'],
    ['no rows', [], 'shop'],
  ])('passes %s', (_, rows, database) => {
    expect(checkRows(rows, database)).toBeUndefined();
  });

  it('a scope change from collection to cluster with find fails the check and keeps the names', () => {
    const before = row('collection', ['find']);
    const after = { ...before, scope: 'cluster' as const };
    expect(checkRows([before], 'admin')).toBeUndefined();
    expect(checkRows([after], 'admin')).toBe(
      'A selected action does not apply to this resource scope. Remove it or change the scope.',
    );
    expect(actionNote(action('find'), after.scope, undefined)).toContain(' Not applicable to this scope.');
    expect(serializeRows([after])).toContain('"cluster": true');
    expect(after).toMatchObject({ database: 'shop', collection: 'orders' });
  });
});

describe('serialising rows', () => {
  it('writes each scope as its resource, indented by two spaces', () => {
    const rows = [
      row('collection', ['find', 'insert']),
      row('database', ['dbStats']),
      row('allDatabases', ['find']),
      row('cluster', ['listDatabases']),
      row('anyResource', ['anyAction']),
    ];
    expect(serializeRows(rows)).toBe(
      JSON.stringify(
        [
          { resource: { db: 'shop', collection: 'orders' }, actions: ['find', 'insert'] },
          { resource: { db: 'shop', collection: '' }, actions: ['dbStats'] },
          { resource: { db: '', collection: '' }, actions: ['find'] },
          { resource: { cluster: true }, actions: ['listDatabases'] },
          { resource: { anyResource: true }, actions: ['anyAction'] },
        ],
        null,
        2,
      ),
    );
    expect(serializeRows([])).toBe('[]');
  });

  it('an edit and its undo report the text the editor started with', () => {
    const loaded = '[{ resource: { db: "shop", collection: "orders" }, actions: ["find"] }]';
    const rows = [row('collection', ['find'])];
    const baseline = serializeRows(rows);
    const edited = [{ ...rows[0], actions: ['find', 'insert'] }];
    expect(reportedText(edited, baseline, loaded)).toBe(serializeRows(edited));
    expect(reportedText([{ ...edited[0], actions: ['find'] }], baseline, loaded)).toBe(loaded);
  });
});

describe('switching to the visual form', () => {
  it.each([
    ['[1]', { privileges: [1] }, 'This privilege has additional or unsupported fields. Use Advanced BSON to preserve them.'],
    ['{}', { privileges: {} }, 'Privileges must be an array. Keep editing in Advanced BSON.'],
    ['a second field', { privileges: [], roles: [] }, 'Expected only a privileges array. Keep editing in Advanced BSON.'],
    [
      'a grant outside the role database',
      { privileges: [{ resource: { db: 'sales', collection: '' }, actions: ['find'] }] },
      'Roles outside admin can grant privileges only within their own database. Keep editing in Advanced BSON.',
    ],
  ])('stays in text mode for %s', (_, parsed, text) => {
    expect(readParsedPrivileges(bson(parsed), 'shop')).toEqual({ error: text });
  });

  it('reads a valid array', () => {
    expect(readParsedPrivileges(bson({ privileges: [{ resource: { cluster: true }, actions: ['top'] }] }), 'admin')).toEqual({
      rows: [row('cluster', ['top'], '', '')],
    });
  });
});

describe('the action picker', () => {
  it('offers unassigned actions that apply to the scope and the server', () => {
    const names = (picked: PrivilegeRow, version?: string, search?: string) =>
      offeredActions(picked, version, search).map((entry) => entry.name);
    const cluster = row('cluster', ['listDatabases']);
    expect(names(cluster, '5.0.14')).not.toContain('getClusterParameter');
    expect(names(cluster, '5.0.14')).not.toContain('listDatabases');
    expect(names(cluster, undefined)).toContain('getClusterParameter');
    expect(names(cluster, undefined)).toHaveLength(14);
    expect(names(row('collection', []), undefined)).toHaveLength(20);
    expect(names(row('collection', []), undefined, 'CHANGE STREAMS')).toEqual(['changeStream']);
    expect(names(row('database', []), undefined, 'statistics')).toEqual(['collStats', 'indexStats', 'dbStats']);
  });

  it('adds checked actions in the order checked, skipping what is no longer offered', () => {
    const picked = row('collection', ['find']);
    expect(addPicked(picked, ['remove', 'insert', 'find', 'listDatabases'], undefined)).toEqual(['find', 'remove', 'insert']);
  });
});
