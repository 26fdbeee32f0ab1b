import { createWorkspace } from './workspaceFixture';
import { cleanup, fireEvent, render, screen, waitFor } from '@solidjs/testing-library';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AggregationTab, statusLine } from '../src/app/aggregation/AggregationTab';
import {
  aggregateCommandText,
  enabledThrough,
  inputDetail,
  outputDetail,
  stageFieldSuggestions,
} from '../src/app/aggregation/aggregationTab';
import { type AggregationApi, type AggregationArgs } from '../src/app/aggregation/aggregationRunner';
import type { QueryBatch } from '../src/app/commandTypes';
import { CommandError, createClient } from '../src/app/bridge';
import { ClientContext } from '../src/app/clientContext';
import type { BsonValue } from '../src/app/values/bsonValue';
import { createQueryApi } from '../src/app/workspace/queryApi';
import type { StageDraft, StoredTab } from '../src/app/workspace/storedWorkspace';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const stage = (name: string, body: BsonValue = { type: 'object', fields: [] }): BsonValue => ({
  type: 'object',
  fields: [{ name, value: body }],
});

/**
 * A back end that parses a pipeline by the stage names it finds in the text
 * (a text holding "bad" does not parse) and answers every start with no
 * documents. The tab's own logic is the subject, not the parser.
 */
function fakeBackEnd() {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const client = createClient(async (command, args) => {
    const values = args as Record<string, unknown>;
    calls.push({ command, args: values });
    if (command === 'parse_aggregation') {
      const source = String(values.source);
      if (source.includes('bad')) throw new CommandError('pipeline must be an array of stage documents');
      return [...source.matchAll(/\$(\w+)/g)].map((match) => stage(`$${match[1]}`));
    }
    if (command === 'start_aggregation') return { queryId: String(values.requestId), documents: [], hasMore: false };
    return null;
  });
  return { client, calls, parses: () => calls.filter((call) => call.command === 'parse_aggregation') };
}

const idleApi: AggregationApi = {
  start: () => new Promise(() => {}),
  next: () => new Promise(() => {}),
  cancel: () => Promise.resolve(null),
};

function mount(drafts: StageDraft[], mode: 'source' | 'stages', selected?: string, collection = 'orders', api = idleApi) {
  const backEnd = fakeBackEnd();
  const [, setRevision] = createSignal(0);
  const model = createWorkspace(undefined, () => setRevision((n) => n + 1), createQueryApi(backEnd.client), backEnd.client);
  model.ensure('c1');
  model.connected('c1');
  // "Save as view…" shows once a view dialog is registered; this one shows nothing.
  model.dialogs.register({
    name: 'view',
    open: (request) => model.requestView(request),
    current: () => model.viewRequest,
    clear: () => (model.viewRequest = undefined),
    render: () => null,
  });
  const id = model.tabs.openAggregation('c1', 'c1', 'shop', collection);
  const tab = model.tabs.tab('c1', id)! as StoredTab;
  tab.aggregation = { mode, stages: drafts, ...(selected ? { selected } : {}) };
  tab.filter = `[\n${drafts
    .filter((d) => d.enabled)
    .map((d) => d.source)
    .join(',\n')}\n]`;
  render(() => (
    <ClientContext.Provider value={backEnd.client}>
      <AggregationTab model={model} owner="c1" tab={tab} api={api} />
    </ClientContext.Provider>
  ));
  return { ...backEnd, model, tab };
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
// The first editor of a file loads CodeMirror; a busy machine may take seconds.
const patiently = { timeout: 5000 };

describe('the aggregation tab', () => {
  const drafts: StageDraft[] = [
    { id: 'a', source: '{ $match: {} }', enabled: true },
    { id: 'b', source: '{ $limit: 5 }', enabled: false },
    { id: 'c', source: '{ $project: { n: 1 } }', enabled: true },
  ];

  it('previews the third draft with the second disabled through 2 enabled stages', async () => {
    const { calls, model, tab } = mount(drafts, 'stages', 'c');
    await waitFor(() => expect(button('Preview through this stage').disabled).toBe(false), patiently);
    fireEvent.click(button('Preview through this stage'));
    await waitFor(() => expect(calls.some((call) => call.command === 'start_aggregation')).toBe(true), patiently);
    expect(calls.find((call) => call.command === 'start_aggregation')!.args.through).toBe(2);
    await settle();
    expect(model.tabs.queryRuntime('c1', tab)!.aggregationLabel).toBe('Preview · first 2 enabled stages');
    expect(model.tabs.queryRuntime('c1', tab)!.aggregationThrough).toBe(2);
  });

  it('runs on the first press right after an edit, once the new text has passed its check; a text that fails runs nothing', async () => {
    const { calls, model, tab } = mount(drafts, 'source');
    const started = () => calls.filter((call) => call.command === 'start_aggregation');
    for (const [text, runs] of [
      ['[{ $sort: { n: 1 } }]', 1],
      ['[ bad ]', 0],
    ] as const) {
      const before = started().length;
      model.edit('c1', tab, { filter: text });
      // The press comes before the check has even begun.
      expect(button('Run pipeline').disabled).toBe(false);
      fireEvent.click(button('Run pipeline'));
      // The check's answer is the event: a run follows it, or its error line does.
      if (runs) await waitFor(() => expect(started().length - before).toBe(1), patiently);
      else
        await waitFor(
          () => expect(screen.getByRole('alert').textContent).toBe('pipeline must be an array of stage documents'),
          patiently,
        );
      expect(started().length - before).toBe(runs);
      if (runs) expect(JSON.stringify(started().at(-1)!.args)).toContain('$sort');
      model.stop('c1', tab.id);
    }
    expect(screen.getByRole('alert').textContent).toBe('pipeline must be an array of stage documents');
    expect(button('Run pipeline').disabled).toBe(true);
  });

  it('keeps Source mode and shows the error when the source does not parse, with every run control disabled', async () => {
    const second = mount([], 'source');
    second.model.edit('c1', second.tab, { filter: '[ bad ]' });
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('pipeline must be an array of stage documents'), patiently);
    expect(button('Run pipeline').disabled).toBe(true);
    expect(button('Save as view…').disabled).toBe(true);
    fireEvent.click(button('Stages'));
    await settle();
    expect(second.tab.aggregation!.mode).toBe('source');
    expect(button('Source').getAttribute('aria-pressed')).toBe('true');
  });

  it("switches to Stages without parsing when the source is the drafts' own, else puts disabled drafts back", async () => {
    const { parses, tab, model } = mount(drafts, 'source');
    expect(screen.getByText(/Source includes enabled stages only/)).toBeTruthy();
    // The source's own check has answered (the run button is usable even before).
    await waitFor(() => expect(parses().some((call) => call.args.source === tab.filter)).toBe(true), patiently);
    const before = parses().length;
    fireEvent.click(button('Stages'));
    await settle();
    expect(tab.aggregation!.mode).toBe('stages');
    expect(parses().length).toBe(before);

    fireEvent.click(button('Source'));
    model.edit('c1', tab, { filter: '[{ $sort: { n: 1 } }, { $skip: 1 }]' });
    fireEvent.click(button('Stages'));
    await waitFor(() => expect(tab.aggregation!.mode).toBe('stages'), patiently);
    const stages = tab.aggregation!.stages;
    expect(stages.map((s) => [s.enabled, s.source.match(/\$\w+/)![0]])).toEqual([
      [true, '$sort'],
      [false, '$limit'],
      [true, '$skip'],
    ]);
    expect(stages[1].id).toBe('b');
    expect(tab.aggregation!.selected).toBe(stages[0].id);
  });

  it('validates the text again only when it changed, not on every change of the model', async () => {
    const { parses, model, tab } = mount(drafts, 'stages', 'a');
    const validations = () => parses().filter((call) => call.args.source === tab.filter).length;
    await waitFor(() => expect(validations()).toBe(1), patiently);
    const before = validations();
    // From here on the clock is the test's: a validation scheduled by the change runs at the
    // latest when every pending timer is run.
    vi.useFakeTimers();
    try {
      fireEvent.click(document.querySelectorAll<HTMLButtonElement>('.pipeline-outline-row')[2]);
      model.changed(false);
      expect(tab.aggregation!.selected).toBe('c');
      expect(button('Run pipeline').disabled).toBe(false);
      await vi.runAllTimersAsync();
      expect(validations()).toBe(before);
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps output limits outside 1 to 10,000 out of the tab, says so and holds the run until fixed', () => {
    const { tab } = mount(drafts, 'stages');
    const field = screen.getByLabelText('Output limit') as HTMLInputElement;
    const run = button('Run pipeline');
    for (const [text, expected, valid] of [
      ['0', 100, false],
      ['10001', 100, false],
      ['2.5', 100, false],
      ['', 100, false],
      ['10000', 10000, true],
    ] as const) {
      fireEvent.input(field, { target: { value: text } });
      expect(tab.limit, text).toBe(expected);
      expect(run.hasAttribute('disabled'), text).toBe(!valid);
      expect(field.getAttribute('aria-invalid'), text).toBe(valid ? null : 'true');
      expect(screen.queryByRole('alert')?.textContent ?? '', text).toBe(valid ? '' : 'Enter a whole number from 1 to 10,000.');
    }
  });

  it('copies the aggregate command with quoted names', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    mount(drafts, 'stages', undefined, 'or"ders');
    fireEvent.click(button('Copy aggregate command'));
    await waitFor(() => expect(screen.getByText('Copied.')).toBeTruthy(), patiently);
    expect(writeText).toHaveBeenCalledWith(
      `db.getSiblingDB("shop").getCollection("or\\"ders").aggregate([\n{ $match: {} },\n{ $project: { n: 1 } }\n])`,
    );
  });

  it('marks a running comparison stale on an edit, cancels both sessions and keeps what was read', async () => {
    const pending: { args: AggregationArgs; resolve: (batch: QueryBatch) => void }[] = [];
    const cancels: string[] = [];
    const api: AggregationApi = {
      start: (args) => new Promise((resolve) => pending.push({ args, resolve })),
      next: () => new Promise(() => {}),
      cancel: (queryId) => {
        cancels.push(queryId);
        return Promise.resolve(null);
      },
    };
    const { model, tab } = mount(drafts, 'stages', 'c', 'orders', api);
    await waitFor(() => expect(button('Compare stage input/output').disabled).toBe(false), patiently);
    fireEvent.click(button('Compare stage input/output'));
    expect(pending.map((call) => call.args.through)).toEqual([1, 2]);
    expect(screen.getByText('After 1 enabled stage · before the selected stage')).toBeTruthy();
    pending[1].resolve({ queryId: 'out', documents: [{ type: 'null' }], hasMore: true });
    await waitFor(() => expect(screen.getByText('1 document loaded · Loading…')).toBeTruthy(), patiently);
    expect(button('Compare stage input/output').disabled).toBe(true);
    expect(button('Run pipeline').disabled).toBe(true);

    model.edit('c1', tab, { limit: 50 });
    await waitFor(
      () =>
        expect(
          screen.getByText(
            'Stage selection, pipeline, limits or connection/run state changed. These are the previous comparison results; compare again to refresh.',
          ),
        ).toBeTruthy(),
      patiently,
    );
    expect(screen.getByText('1 document loaded · Stopped · partial read')).toBeTruthy();
    expect(cancels.sort()).toEqual([pending[0].args.requestId, 'out'].sort());
  });

  it('moves, duplicates and removes drafts, rewriting the pipeline', async () => {
    const { tab } = mount(drafts, 'stages', 'a');
    expect(button('Move up').disabled).toBe(true);
    fireEvent.click(button('Move down'));
    expect(tab.aggregation!.stages.map((s) => s.id)).toEqual(['b', 'a', 'c']);
    fireEvent.click(button('Duplicate stage'));
    const copy = tab.aggregation!.stages[2];
    expect(copy.source).toBe('{ $match: {} }');
    expect(tab.aggregation!.selected).toBe(copy.id);
    expect(tab.filter).toBe('[\n{ $match: {} },\n{ $match: {} },\n{ $project: { n: 1 } }\n]');
    fireEvent.click(button('Remove stage'));
    expect(tab.aggregation!.selected).toBe('b');
    await settle();
  });
});

describe("the tab's helpers", () => {
  it('counts enabled drafts through the selected one', () => {
    const drafts = [
      { id: 'a', source: '', enabled: true },
      { id: 'b', source: '', enabled: false },
      { id: 'c', source: '', enabled: true },
    ];
    expect([enabledThrough(drafts, 'a'), enabledThrough(drafts, 'b'), enabledThrough(drafts, 'c')]).toEqual([1, undefined, 2]);
  });

  it('labels the comparison panes', () => {
    expect([inputDetail(1), inputDetail(2), inputDetail(3), outputDetail(1), outputDetail(2)]).toEqual([
      'Before the first enabled stage · collection/view documents',
      'After 1 enabled stage · before the selected stage',
      'After 2 enabled stages · before the selected stage',
      'After 1 enabled stage · including the selected stage',
      'After 2 enabled stages · including the selected stage',
    ]);
  });

  it('writes the status line with the budget that stopped the run', () => {
    const documents: BsonValue[] = [{ type: 'null' }];
    expect(
      statusLine({
        aggregationLabel: 'Full pipeline',
        result: { documents, hasMore: false },
        loading: false,
        status: 'byte-limit',
        budgetMib: 64,
      }),
    ).toBe('Full pipeline · 1 documents loaded · Result size reached 64 MB');
    expect(statusLine({ aggregationLabel: 'Full pipeline', result: { documents, hasMore: true }, loading: true, budgetMib: 64 })).toBe(
      'Full pipeline · 1 documents loaded · Loading…',
    );
  });

  it('quotes names in the aggregate command', () => {
    expect(aggregateCommandText('a"b', 'c\\d', '[]')).toBe('db.getSiblingDB("a\\"b").getCollection("c\\\\d").aggregate([])');
  });

  it('suggests the fields that the preceding stages produce', () => {
    const known = [
      { path: ['_id'], types: [] },
      { path: ['n'], types: [] },
      { path: ['a', 'b'], types: [] },
    ];
    const one = (value: number): BsonValue => ({ type: 'int32', value });
    expect(stageFieldSuggestions(known, [stage('$match')]).fields).toEqual([['_id'], ['n'], ['a', 'b']]);
    expect(stageFieldSuggestions(known, [stage('$project', { type: 'object', fields: [{ name: 'a', value: one(1) }] })])).toEqual({
      fields: [['_id'], ['a'], ['a', 'b']],
      uncertain: false,
    });
    expect(
      stageFieldSuggestions(known, [
        stage('$group', {
          type: 'object',
          fields: [
            { name: '_id', value: { type: 'null' } },
            { name: 'total', value: one(1) },
          ],
        }),
      ]).fields,
    ).toEqual([['_id'], ['total']]);
    expect(stageFieldSuggestions(known, [stage('$replaceRoot')]).uncertain).toBe(true);
  });
});
