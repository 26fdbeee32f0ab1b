import { createWorkspace } from './workspaceFixture';
import { createComputed, createRoot, on } from 'solid-js';
import { describe, expect, it } from 'vitest';
import { createClient } from '../src/app/bridge';
import type { QueryBatch } from '../src/app/commandTypes';
import { registerIndexManager } from '../src/app/indexes/IndexManagerDialog';
import { indexApi } from '../src/app/indexes/indexManager';
import type { BsonValue } from '../src/app/values/bsonValue';
import { createQueryApi } from '../src/app/workspace/queryApi';
import type { Concern } from '../src/app/workspace/workspaceChanges';

const client = createClient(() => Promise.reject(new Error('not expected')));

/** Two query tabs on one connection, and a reader of each concern and of each tab counting its re-runs. */
function setUp() {
  const model = createWorkspace(undefined, () => {}, createQueryApi(client), client);
  registerIndexManager(model, (id) => id, indexApi(client));
  model.connected('c1');
  const first = model.tabs.open('c1', 'shop', 'customers', 'new');
  const second = model.tabs.open('c1', 'shop', 'orders', 'new');
  // A tab of another connection, which no change of c1 concerns.
  model.connected('c2');
  const other = model.tabs.open('c2', 'shop', 'orders', 'new');
  const counts: Record<string, number> = {};
  const readers: Record<string, () => void> = {
    layout: () => model.changes.read('layout'),
    connections: () => model.changes.read('connections'),
    runs: () => model.changes.read('runs'),
    fields: () => model.changes.read('fields'),
    work: () => model.changes.read('work'),
    first: () => model.changes.tab(first),
    second: () => model.changes.tab(second),
    other: () => model.changes.tab(other),
  };
  const dispose = createRoot((dispose) => {
    for (const [name, read] of Object.entries(readers))
      createComputed(() => {
        read();
        counts[name] = (counts[name] ?? -1) + 1;
      });
    return dispose;
  });
  const reruns = () => Object.keys(counts).filter((name) => counts[name] > 0);
  const reset = () => Object.keys(counts).forEach((name) => (counts[name] = 0));
  return { model, first, second, reruns, reset, dispose };
}

const batch = (documents: number): QueryBatch => ({
  queryId: 'q1',
  documents: Array.from(
    { length: documents },
    (_, index) => ({ type: 'document', value: [['n', { type: 'int32', value: index }]] }) as never,
  ),
  hasMore: false,
});

const document = { type: 'object', fields: [{ name: '_id', value: { type: 'int32', value: 1 } }] } as BsonValue;

describe('workspace changes', () => {
  it('re-runs the readers of what a change touched, and every reader for a change that does not say', async () => {
    const { model, first, second, reruns, reset, dispose } = setUp();
    const tab = (id: string) => model.tabs.tab('c1', id)!;
    const cases: { change: string; apply: () => unknown; expected: (Concern | 'first' | 'second' | 'other')[] }[] = [
      // A keystroke in the first tab's filter: that tab and the readers of any run.
      { change: 'edit', apply: () => model.edit('c1', tab(first), { filter: '{ n: 1 }' }), expected: ['runs', 'first'] },
      { change: 'edit of the other tab', apply: () => model.edit('c1', tab(second), { limit: 10 }), expected: ['runs', 'second'] },
      // A run's replies: the tab, and the field names its documents brought.
      {
        change: 'run',
        apply: () => model.run('c1', first, () => Promise.resolve(batch(2))),
        expected: ['runs', 'fields', 'first'],
      },
      { change: 'stop', apply: () => model.stop('c1', first), expected: ['runs', 'first'] },
      // A dialog request the model holds is open work; a dialog that keeps its
      // request to itself tells no reader of the model; a listing of view names
      // belongs to the connection.
      { change: 'request', apply: () => model.requestNamespace('c1', 'create_collection', 'shop'), expected: ['work'] },
      {
        change: 'dialog',
        apply: () => void model.dialogs.open('indexes', { id: 'c1', database: 'shop', collection: 'orders' }),
        expected: [],
      },
      { change: 'view names', apply: () => model.connectionStore.setViewNames('c1', 'shop', ['recent']), expected: ['connections'] },
      // The layout alone: a tab's title, the shown workspace, a column.
      { change: 'rename', apply: () => model.tabs.rename('c1', second, 'Orders'), expected: ['layout'] },
      { change: 'switch', apply: () => model.switch('c2'), expected: ['layout'] },
      { change: 'column', apply: () => model.toggleColumn('c1', 'shop', 'orders', 'n'), expected: ['layout'] },
      // A connection made again: its state, fields, work and its own tabs' runs, not another connection's tabs.
      {
        change: 'invalidate',
        apply: () => model.invalidate('c1'),
        expected: ['connections', 'runs', 'fields', 'work', 'first', 'second'],
      },
      // A document edit shows in the dialogs and in the rows of the connection's tabs.
      {
        change: 'document edit',
        apply: () => model.setImmediatePropertySave('c1', 'shop', 'orders', document, false),
        expected: ['runs', 'work', 'first', 'second'],
      },
      // Closing a tab: the layout, what ran or waited in it, and its own readers.
      { change: 'close', apply: () => model.tabs.close('c1', second), expected: ['layout', 'runs', 'work', 'second'] },
      // Connecting again: the connection's state twice, nothing else.
      { change: 'connect', apply: () => model.connect('c1', () => Promise.resolve()), expected: ['connections'] },
    ];
    for (const { change, apply, expected } of cases) {
      reset();
      await apply();
      expect(reruns().sort(), change).toEqual([...expected].sort());
    }
    dispose();
  });

  it("drops a closed tab's signal once its readers were told, however the tab closes", () => {
    const cases: { closing: string; close: (model: ReturnType<typeof setUp>['model'], ids: string[]) => void; kept: number[] }[] = [
      { closing: 'close', close: (model, ids) => model.tabs.close('c1', ids[1]), kept: [0, 2] },
      { closing: 'close others', close: (model, ids) => model.tabs.closeOthers('c1', ids[2]), kept: [2] },
      { closing: 'move to the other group', close: (model, ids) => model.tabs.move('c1', ids[0]), kept: [0, 1, 2] },
      { closing: 'removing the connection', close: (model) => model.remove('c1'), kept: [] },
    ];
    for (const { closing, close, kept } of cases) {
      const { model, first, second, dispose } = setUp();
      const ids = [first, second, model.tabs.openAggregation('c1', 'c1', 'shop', 'orders')];
      const told: string[] = [];
      const disposeReaders = createRoot((disposeReaders) => {
        for (const id of ids)
          createComputed(
            on(
              () => model.changes.tab(id),
              () => told.push(id),
              { defer: true },
            ),
          );
        return disposeReaders;
      });
      close(model, ids);
      const closed = ids.filter((_, index) => !kept.includes(index));
      expect(
        ids.filter((id) => model.changes.has(id)),
        closing,
      ).toEqual(kept.map((index) => ids[index]));
      // The readers of a closing tab still heard of it, so they could let go.
      expect(
        closed.filter((id) => !told.includes(id)),
        closing,
      ).toEqual([]);
      disposeReaders();
      dispose();
    }
  });

  it('keeps a tab whose closing waits for the user, and drops it when the user lets it close', () => {
    const { model, first, dispose } = setUp();
    model.tabs.guardClose = (_key, _tabs, retry) => ((waiting = retry), true);
    let waiting: (() => void) | undefined;
    model.tabs.close('c1', first);
    expect(model.changes.has(first)).toBe(true);
    model.tabs.guardClose = () => false;
    waiting!();
    expect(model.changes.has(first)).toBe(false);
    dispose();
  });
});
