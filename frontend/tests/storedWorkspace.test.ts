import { describe, expect, it } from 'vitest';
import { setActiveLegacyUuidRepresentation } from '../src/app/values/legacyUuid';
import {
  emptyEditorGroup,
  emptyWorkspaceDrafts,
  fieldColumn,
  namedWorkspaceKey,
  parseStoredWorkspace,
  tabQuery,
} from '../src/app/workspace/storedWorkspace';

type Json = Record<string, unknown>;

const tab = (id: string, extra: Json = {}): Json => ({
  id,
  database: 'shop',
  collection: 'orders',
  filter: '{}',
  limit: 25,
  ...extra,
});

const workspace = (id: string, tabs: Json[], extra: Json = {}): Json => ({
  id,
  groups: [{ tabs, active: (tabs[0]?.id as string | undefined) ?? null }],
  activeGroup: 0,
  ratio: 50,
  search: '',
  database: '',
  collection: '',
  ...extra,
});

const stored = (workspaces: Json[], extra: Json = {}): Json => ({
  version: 2,
  active: null,
  workspaces,
  ...extra,
});

/** One workspace of connection "c1" holding `tabs`, with `extra` on the record. */
const single = (tabs: Json[], extra: Json = {}) => stored([workspace('c1', tabs, extra)]);

const settings = (extra: Json): Json => ({ database: 'shop', collection: 'orders', columns: [], ...extra });

describe('reading a stored workspace', () => {
  it.each<[string, unknown, string]>([
    ['null', null, 'Invalid workspace data'],
    ['a list', [], 'Invalid workspace data'],
    ['version 3', stored([], { version: 3 }), 'Unsupported workspace version'],
    ['version given as the text "2"', stored([], { version: '2' }), 'Unsupported workspace version'],
    ['workspaces not a list', stored([], { workspaces: {} }), 'Invalid list'],
    ['an empty workspace id', stored([workspace('', [])]), 'Invalid workspace ID'],
    ['a repeated workspace id', stored([workspace('c1', []), workspace('c1', [])]), 'Invalid workspace ID'],
    ['one tab id in two workspaces', stored([workspace('c1', [tab('t')]), workspace('c2', [tab('t')])]), 'Invalid tab'],
    ['limit 0', single([tab('t', { limit: 0 })]), 'Invalid tab'],
    ['limit 10,001', single([tab('t', { limit: 10_001 })]), 'Invalid tab'],
    ['limit 25.5', single([tab('t', { limit: 25.5 })]), 'Invalid tab'],
    ['limit written as text', single([tab('t', { limit: '25' })]), 'Invalid tab'],
    ['a named workspace tab without a connection', stored([workspace(namedWorkspaceKey('n'), [tab('t')])]), 'Invalid tab connection'],
    [
      'a named workspace tab on a named key',
      stored([workspace(namedWorkspaceKey('n'), [tab('t', { connectionId: 'workspace:m' })])]),
      'Invalid tab connection',
    ],
    ["a tab of A's workspace on B", single([tab('t', { connectionId: 'c2' })]), 'Invalid tab connection'],
    ['a negative scroll', single([tab('t', { scroll: { top: -1, left: 0 } })]), 'Invalid scroll position'],
    ['a scroll given as text', single([tab('t', { scroll: { top: '1', left: 0 } })]), 'Invalid scroll position'],
    ['a view "grid"', single([tab('t', { view: 'grid' })]), 'Invalid result view'],
    ['a kind "chart"', single([tab('t', { kind: 'chart' })]), 'Unsupported tab kind'],
    ['a pipeline on a query tab', single([tab('t', { aggregation: { mode: 'source', stages: [] } })]), 'Invalid aggregation tab'],
    [
      'a pipeline mode "text"',
      single([tab('t', { kind: 'aggregation', aggregation: { mode: 'text', stages: [] } })]),
      'Invalid pipeline mode',
    ],
    [
      'two stages with one id',
      single([
        tab('t', {
          kind: 'aggregation',
          aggregation: {
            mode: 'stages',
            stages: [
              { id: 's', source: '{}', enabled: true },
              { id: 's', source: '{}', enabled: false },
            ],
          },
        }),
      ]),
      'Invalid pipeline stage',
    ],
    ['a shell member on a query tab', single([tab('t', { shellMember: 'h:1' })]), 'Invalid shell target'],
    ['a filter given as a number', single([tab('t', { filter: 1 })]), 'Invalid text'],
    ['a title given as a number', single([tab('t', { title: 3 })]), 'Invalid text'],
    [
      'a group with tabs and no active tab',
      stored([{ ...workspace('c1', [tab('t')]), groups: [{ tabs: [tab('t')], active: null }] }]),
      'Invalid active tab',
    ],
    [
      'an active tab that is not in the group',
      stored([{ ...workspace('c1', [tab('t')]), groups: [{ tabs: [tab('t')], active: 'u' }] }]),
      'Invalid active tab',
    ],
    ['ratio 24.9', single([], { ratio: 24.9 }), 'Invalid layout'],
    ['ratio 75.1', single([], { ratio: 75.1 }), 'Invalid layout'],
    ['three groups', single([], { groups: [emptyEditorGroup(), emptyEditorGroup(), emptyEditorGroup()] }), 'Invalid layout'],
    ['no group', single([], { groups: [] }), 'Invalid layout'],
    ['an active group past the last', single([], { activeGroup: 1 }), 'Invalid layout'],
    [
      'two settings for one collection',
      single([], { collectionSettings: [settings({}), settings({})] }),
      'Duplicate collection settings',
    ],
    ['an "_id" column', single([], { collectionSettings: [settings({ columns: [fieldColumn('_id')] })] }), 'Invalid result column'],
    [
      'a column whose id names another field',
      single([], { collectionSettings: [settings({ columns: [{ id: 'field:a', kind: 'field', field: 'b' }] })] }),
      'Invalid result column',
    ],
    [
      'a repeated column',
      single([], { collectionSettings: [settings({ columns: [fieldColumn('a'), fieldColumn('a')] })] }),
      'Invalid result column',
    ],
    ['an order id without "field:"', single([], { collectionSettings: [settings({ order: ['a'] })] }), 'Invalid column ID'],
    [
      'a width id given twice',
      single([], {
        collectionSettings: [
          settings({
            widths: [
              { id: 'field:a', width: 100 },
              { id: 'field:a', width: 120 },
            ],
          }),
        ],
      }),
      'Invalid column ID',
    ],
    [
      'a width written as text',
      single([], { collectionSettings: [settings({ widths: [{ id: 'field:a', width: '100' }] })] }),
      'Invalid column width',
    ],
    [
      'relations in a named workspace',
      stored([
        workspace(namedWorkspaceKey('n'), [], {
          relations: [
            {
              id: 'r',
              name: 'Customer',
              sourceDatabase: 'shop',
              sourceCollection: 'orders',
              sourcePath: ['customerId'],
              targetDatabase: 'shop',
              targetCollection: 'customers',
              targetField: ['_id'],
            },
          ],
        }),
      ]),
      'Relations belong to a connection, not a named layout',
    ],
    ['relations that are not a list', single([], { relations: {} }), 'Invalid relation definitions'],
    ['an expanded database given as a number', single([], { expandedDatabases: [1] }), 'Invalid text'],
    ['an active workspace that is missing', stored([workspace('c1', [])], { active: 'c2' }), 'Invalid active workspace'],
  ])('refuses %s', (_name, value, text) => {
    expect(() => parseStoredWorkspace(value)).toThrow(new Error(text));
  });

  it('checks the rules in order: the first broken one names the failure', () => {
    // A bad limit (tab rule) comes before a bad ratio (layout rule) and a bad active workspace.
    const value = stored([workspace('c1', [tab('t', { limit: 0 })], { ratio: 10 })], { active: 'x' });
    expect(() => parseStoredWorkspace(value)).toThrow('Invalid tab');
  });

  it('accepts the boundaries and an empty group without an active tab', () => {
    const value = stored(
      [
        workspace('c1', [tab('a', { limit: 1 }), tab('b', { limit: 10_000, scroll: { top: 0, left: 3.5 } })], {
          ratio: 25,
          groups: [
            { tabs: [tab('a', { limit: 1 })], active: 'a' },
            { tabs: [], active: null },
          ],
          activeGroup: 1,
        }),
        workspace(namedWorkspaceKey('n'), [tab('c', { connectionId: 'c1' })], { ratio: 75 }),
      ],
      { active: namedWorkspaceKey('n') },
    );
    const read = parseStoredWorkspace(value);
    expect(read.workspaces.map((record) => record.id)).toEqual(['c1', 'workspace:n']);
    expect(read.workspaces[0].groups[1]).toEqual(emptyEditorGroup());
  });

  it('limits widths, drops repeated expanded databases and unknown members, and reads version 1 as 2', () => {
    const value = {
      version: 1,
      active: 'c1',
      workspaces: [
        {
          ...workspace('c1', [tab('t', { unknown: 'x' })]),
          expandedDatabases: ['shop', 'logs', 'shop'],
          collectionSettings: [
            settings({
              widths: [
                { id: 'field:a', width: 5 },
                { id: 'field:b', width: 5000 },
                { id: 'field:c', width: 300.5 },
              ],
            }),
          ],
          extra: { nested: true },
        },
      ],
      somethingElse: 1,
    };
    const read = parseStoredWorkspace(value);
    expect(read.version).toBe(2);
    const record = read.workspaces[0];
    expect(record.expandedDatabases).toEqual(['shop', 'logs']);
    expect(record.collectionSettings![0].widths).toEqual([
      { id: 'field:a', width: 80 },
      { id: 'field:b', width: 800 },
      { id: 'field:c', width: 300.5 },
    ]);
    expect(Object.keys(record)).not.toContain('extra');
    expect(Object.keys(record.groups[0].tabs[0])).not.toContain('unknown');
    expect(Object.keys(read)).toEqual(['version', 'active', 'workspaces']);
  });

  it('writes valid version 1 data back as version 2 with nothing else changed', () => {
    const full = tab('t', {
      kind: 'aggregation',
      aggregation: { mode: 'stages', stages: [{ id: 's1', source: '{ $match: {} }', enabled: false }], selected: 's1' },
      database: 'shop',
      collection: 'orders',
      filter: '[]',
      sort: '{a: 1}',
      projection: '{}',
      limit: 100,
      title: 'Orders',
      scroll: { top: 4, left: 0 },
      view: 'raw',
    });
    // Members in the order the format writes them.
    const ordered = {
      id: full.id,
      kind: full.kind,
      aggregation: full.aggregation,
      database: full.database,
      collection: full.collection,
      filter: full.filter,
      sort: full.sort,
      projection: full.projection,
      limit: full.limit,
      title: full.title,
      scroll: full.scroll,
      view: full.view,
    };
    const shell = { id: 'sh', kind: 'shell', shellMember: 'h:27017', database: 'admin', collection: '', filter: 'db', limit: 25 };
    const record = {
      id: 'c1',
      groups: [
        { tabs: [ordered, shell], active: 'sh' },
        { tabs: [], active: null },
      ],
      activeGroup: 0,
      ratio: 40,
      search: 'ord',
      database: 'shop',
      collection: 'orders',
      expandedDatabases: ['shop'],
      collectionSettings: [
        {
          database: 'shop',
          collection: 'orders',
          columns: [fieldColumn('total')],
          order: ['field:total'],
          widths: [{ id: 'field:total', width: 120 }],
        },
      ],
      relations: [
        {
          id: 'r',
          name: 'Customer',
          sourceDatabase: 'shop',
          sourceCollection: 'orders',
          sourcePath: ['customerId'],
          targetDatabase: 'shop',
          targetCollection: 'customers',
          targetField: ['_id'],
          displayTemplate: '{name}',
        },
      ],
    };
    const namedTab = { id: 'n1', connectionId: 'c1', database: 'shop', collection: 'orders', filter: '{}', limit: 25 };
    const named = workspace(namedWorkspaceKey('n'), [namedTab]);
    const text = JSON.stringify({ version: 1, active: 'c1', workspaces: [record, named] });
    expect(JSON.stringify(parseStoredWorkspace(JSON.parse(text)))).toBe(text.replace('"version":1', '"version":2'));
  });

  it('builds its objects from the listed names, so nothing reaches a prototype', () => {
    const text =
      '{"version":2,"active":null,"__proto__":{"polluted":true},"constructor":{"prototype":{"polluted":true}},' +
      '"workspaces":[{"__proto__":{"x":1},"id":"c1","groups":[{"tabs":[{"__proto__":{"limit":25},"id":"t",' +
      '"database":"d","collection":"c","filter":"{}","limit":25}],"active":"t"}],"activeGroup":0,"ratio":50,' +
      '"search":"","database":"","collection":""}]}';
    const read = parseStoredWorkspace(JSON.parse(text));
    expect(Object.getPrototypeOf(read)).toBe(Object.prototype);
    expect(Object.getPrototypeOf(read.workspaces[0].groups[0].tabs[0])).toBe(Object.prototype);
    expect((read as unknown as Json).polluted).toBeUndefined();
    expect(({} as Json).polluted).toBeUndefined();
    expect(JSON.stringify(read)).not.toContain('__proto__');
    // An inherited member never stands in for a missing one.
    const inherited = Object.assign(Object.create({ limit: 25 }) as Json, tab('t'));
    delete inherited.limit;
    expect(inherited.limit).toBe(25);
    expect(() => parseStoredWorkspace(single([inherited]))).toThrow('Invalid tab');
  });

  it('drops a member of megabytes that the format does not list', () => {
    const value = single([tab('t')], { notes: 'x'.repeat(3 * 1024 * 1024) });
    expect(JSON.stringify(parseStoredWorkspace(value)).length).toBeLessThan(1000);
  });

  it('gives the empty forms', () => {
    expect(emptyWorkspaceDrafts()).toEqual({ version: 2, active: null, workspaces: [] });
    expect(parseStoredWorkspace(emptyWorkspaceDrafts())).toEqual(emptyWorkspaceDrafts());
  });
});

describe('the query of a tab', () => {
  it('fills sort and projection and rewrites legacy UUID calls after the setting', () => {
    setActiveLegacyUuidRepresentation('java');
    try {
      const definition = tabQuery({
        id: 't',
        database: 'd',
        collection: 'c',
        filter: '{a: LUUID("00112233-4455-6677-8899-aabbccddeeff")}',
        projection: '',
        limit: 50,
      });
      expect(definition).toEqual({
        filter: '{a: JUUID("00112233-4455-6677-8899-aabbccddeeff")}',
        sort: '{}',
        projection: '{}',
        limit: 50,
      });
    } finally {
      setActiveLegacyUuidRepresentation(undefined);
    }
  });
});
