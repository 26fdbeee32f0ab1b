import { createWorkspace } from './workspaceFixture';
import { cleanup, fireEvent, render, screen, waitFor } from '@solidjs/testing-library';
import userEvent from '@testing-library/user-event';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it } from 'vitest';
import { CommandError, createClient } from '../src/app/bridge';
import type { SchemaAnalysis, SchemaField, StorageStatistics } from '../src/app/commandTypes';
import { RegisteredDialogs } from '../src/app/dialogs/DialogRegistry';
import { registerInsights } from '../src/app/insights/registerInsights';
import { averageText, byteText, filterFields, nothingAnalyzedText, pathText, ratioText } from '../src/app/insights/schemaTexts';
import { averageSizeText, countText, indexCountText, sizeText, sumMetric } from '../src/app/insights/statisticsTexts';
import { createQueryApi } from '../src/app/workspace/queryApi';

afterEach(cleanup);

const field = (name: string, types: Record<string, number>, extra: Partial<SchemaField> = {}): SchemaField => {
  const occurrences = Object.values(types).reduce((sum, count) => sum + count, 0);
  return {
    path: [{ type: 'field', name }],
    documents: occurrences,
    occurrences,
    types,
    parentObjects: 5,
    missing: 5 - occurrences,
    arrays: null,
    ...extra,
  };
};

describe('schema texts', () => {
  it.each([
    [3, 5, '3 / 5 (60.0%)'],
    [2, 3, '2 / 3 (66.7%)'],
    [1200, 3000, '1,200 / 3,000 (40.0%)'],
    [0, 0, '0 / 0'],
    [0, 4, '0 / 4 (0.0%)'],
  ])('ratio %d of %d', (part, whole, text) => expect(ratioText(part, whole)).toBe(text));

  it.each([
    [[{ type: 'field', name: 'a' }, { type: 'element' }, { type: 'field', name: 'b' }], '$["a"][]["b"]'],
    [[{ type: 'field', name: 'm' }, { type: 'element' }, { type: 'element' }], '$["m"][][]'],
    [[{ type: 'field', name: '' }], '$[""]'],
    [[{ type: 'field', name: 'a.b$c' }], '$["a.b$c"]'],
    [[{ type: 'field', name: 'q"\\\n' }], '$["q\\"\\\\\\n"]'],
  ] as [SchemaField['path'], string][])('path %j', (path, text) => expect(pathText(path)).toBe(text));

  it.each([
    [0, '0 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [1024 ** 5, '1024.0 TB'],
  ])('bytes %d', (bytes, text) => expect(byteText(bytes)).toBe(text));

  it.each([
    [7, 3, '2.33'],
    [6, 3, '2'],
    [5, 2, '2.5'],
    [2000, 1, '2,000'],
  ])('average of %d over %d', (total, count, text) => expect(averageText(total, count)).toBe(text));

  const fields = [
    field('count', { int32: 5 }),
    field('point', { string: 5 }),
    field('name', { string: 5 }),
    field('note', { null: 2, string: 3 }),
    field('mixed', { double: 1, int32: 4 }),
  ];
  const paths = (shown: SchemaField[]) => shown.map((one) => pathText(one.path));

  it.each([
    ['', false, ['$["count"]', '$["point"]', '$["name"]', '$["note"]', '$["mixed"]']],
    ['  INT ', false, ['$["count"]', '$["point"]', '$["mixed"]']],
    ['', true, ['$["note"]', '$["mixed"]']],
    ['null', true, ['$["note"]']],
    ['STRING', true, ['$["note"]']],
    ['nothing', false, []],
  ])('filter %j, mixed only %s', (text, mixedOnly, shown) =>
    expect(paths(filterFields(fields, text, mixedOnly as boolean))).toEqual(shown),
  );

  it('says why nothing was analysed', () => {
    expect(nothingAnalyzedText('exhausted')).toBe('No complete documents were analyzed. The namespace returned no documents.');
    expect(nothingAnalyzedText('fieldLimit')).toBe(
      'No complete documents were analyzed. The first document exceeded an analysis budget.',
    );
  });
});

const row = (changes: Partial<StorageStatistics> = {}): StorageStatistics => ({
  shard: 'shard0',
  host: 'db0.example:27018',
  localTime: '2024-05-06T07:08:09.12Z',
  count: '1200',
  size: '1000',
  storageSize: '4096',
  freeStorageSize: '0',
  totalIndexSize: '8192',
  totalSize: '12288',
  nindexes: '3',
  capped: false,
  timeseries: false,
  indexes: [
    { name: '_id_', size: '4096' },
    { name: 'a_1', size: '4096' },
  ],
  ...changes,
});

describe('statistics texts', () => {
  it.each([
    [0n, '0 B'],
    [1023n, '1,023 B'],
    [1024n, '1.0 KiB'],
    [1536n, '1.5 KiB'],
    [1048575n, '1,024.0 KiB'],
    [1048576n, '1.0 MiB'],
    [2n ** 60n, '1.0 EiB'],
    [2n ** 70n, '1,024.0 EiB'],
    [undefined, '—'],
  ])('size %s', (value, text) => expect(sizeText(value)).toBe(text));

  it.each([
    [1000n, 3n, '333.3 B'],
    [2n, 3n, '0.7 B'],
    [1000n, 0n, '—'],
    [undefined, 3n, '—'],
  ])('average of %s over %s', (size, count, text) => expect(averageSizeText(size, count)).toBe(text));

  it('sums exactly, and not at all when a row lacks the metric', () => {
    const rows = [row({ count: '1200' }), row({ count: '800', freeStorageSize: null })];
    expect(countText(sumMetric(rows, 'count'))).toBe('2,000');
    expect(sumMetric(rows, 'freeStorageSize')).toBeUndefined();
    expect(sumMetric([], 'count')).toBeUndefined();
    // Beyond 2^53 every digit counts.
    expect(sumMetric([row({ size: '9007199254740993' }), row({ size: '1' })], 'size')).toBe(9007199254740994n);
  });

  it.each([
    [['3'], '3'],
    [['3', '3'], '3 per shard'],
    [['3', '4'], 'Varies by shard'],
    [['3', null], '—'],
    [[], '—'],
  ] as [(string | null)[], string][])('index counts %j', (counts, text) =>
    expect(indexCountText(counts.map((nindexes) => row({ nindexes })))).toBe(text),
  );
});

interface Pending {
  command: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

/** A model on a scripted bridge: every schema or statistics call waits until the test answers it. */
function setup() {
  const calls: Pending[] = [];
  const client = createClient(
    (command, args) =>
      new Promise((resolve, reject) => calls.push({ command, args: args as Record<string, unknown>, resolve, reject })),
  );
  const [revision, setRevision] = createSignal(0);
  const model = createWorkspace(undefined, () => setRevision((value) => value + 1), createQueryApi(client), client);
  model.ensure('c1');
  model.connected('c1');
  registerInsights(model, (id) => (id === 'c1' ? 'Local' : id));
  render(() => <RegisteredDialogs registry={model.dialogs} watch={revision} />);
  return { model, calls };
}

const target = { id: 'c1', database: 'shop', collection: 'orders' };

const analysis = (changes: Partial<SchemaAnalysis> = {}): SchemaAnalysis => ({
  requested: 1000,
  sampled: 5,
  bytes: 1536,
  stopReason: 'exhausted',
  depthLimited: false,
  fields: [
    field('a', { array: 3 }, { arrays: { count: 3, min: 1, max: 4, total: 7 }, missing: 2 }),
    {
      path: [{ type: 'field', name: 'a' }, { type: 'element' }],
      documents: 3,
      occurrences: 7,
      types: { int32: 6, string: 1 },
      parentObjects: null,
      missing: null,
      arrays: null,
    },
    field('note', { null: 2, string: 3 }),
  ],
  ...changes,
});

const sampleInput = () => screen.getByLabelText('Sample size') as HTMLInputElement;
const analyzeButton = () => document.querySelector('.schema-analysis-controls button') as HTMLButtonElement;
const tableRows = () =>
  Array.from(document.querySelectorAll('.schema-table tbody tr')).map((line) =>
    Array.from(line.children).map((cell) => cell.textContent),
  );

describe('the schema dialog', () => {
  it('opens at 1,000 documents and takes only whole sizes from 1 to 5,000', async () => {
    const { model, calls } = setup();
    void model.dialogs.open('schema', target);
    await screen.findByRole('dialog', { name: 'Analyze schema' });
    expect(sampleInput().value).toBe('1000');
    expect(analyzeButton().textContent).toBe('Analyze');
    expect(analyzeButton().disabled).toBe(false);
    for (const [text, enabled] of [
      ['0', false],
      ['5001', false],
      ['2.5', false],
      ['', false],
      ['1', true],
      ['5000', true],
    ] as const) {
      fireEvent.input(sampleInput(), { target: { value: text } });
      expect(analyzeButton().disabled, text).toBe(!enabled);
    }
    expect(calls).toEqual([]);
  });

  it('analyses on Enter and shows the summary, the table and the filters', async () => {
    const { model, calls } = setup();
    void model.dialogs.open('schema', target);
    await screen.findByRole('dialog', { name: 'Analyze schema' });
    const user = userEvent.setup();
    await user.clear(sampleInput());
    await user.type(sampleInput(), '250{Enter}');
    expect(calls.map((call) => [call.command, call.args])).toEqual([
      ['analyze_schema', { id: 'c1', database: 'shop', collection: 'orders', sampleSize: 250 }],
    ]);
    expect(analyzeButton().textContent).toBe('Analyzing…');
    expect(sampleInput().disabled).toBe(true);
    expect(
      screen.getByText('Reading and analyzing a bounded sample… You can close this dialog while the read finishes.'),
    ).toBeTruthy();
    calls[0].resolve(analysis());
    await screen.findByText('5 documents analyzed');
    expect(document.querySelector('.schema-sample-summary')!.textContent).toMatch(
      /^5 documents analyzed · requested 1,000 · 1\.5 KB BSON · 3 observed paths · completed .+\.$/,
    );
    expect(
      screen.getByText('The read cursor ended before the requested sample size. This is not a transactional snapshot.'),
    ).toBeTruthy();
    expect(analyzeButton().textContent).toBe('Analyze again');
    expect(tableRows()).toEqual([
      ['$["a"]', '3 / 5 (60.0%)', 'array 3 / 3 (100.0%)', '2 / 5 (40.0%)', '0 / 3 (0.0%)', '1–4 elementsAverage 2.333 arrays'],
      ['$["a"][] Mixed types', '3 / 5 (60.0%)', 'int32 6 / 7 (85.7%)string 1 / 7 (14.3%)', '—', '0 / 7 (0.0%)', '—'],
      ['$["note"] Mixed types', '5 / 5 (100.0%)', 'null 2 / 5 (40.0%)string 3 / 5 (60.0%)', '0 / 5 (0.0%)', '2 / 5 (40.0%)', '—'],
    ]);
    expect(document.querySelector('.schema-table tbody td')!.getAttribute('title')).toBe('Not observed in 2 sampled root documents');
    await user.type(screen.getByLabelText('Filter paths or BSON types'), 'NULL');
    expect(tableRows().map((line) => line[0])).toEqual(['$["note"] Mixed types']);
    await user.clear(screen.getByLabelText('Filter paths or BSON types'));
    await user.click(screen.getByLabelText('Mixed BSON types only (including null)'));
    expect(tableRows().map((line) => line[0])).toEqual(['$["a"][] Mixed types', '$["note"] Mixed types']);
    await user.type(screen.getByLabelText('Filter paths or BSON types'), 'double');
    expect(screen.getByText('No paths match these filters.')).toBeTruthy();
  });

  it.each([
    [{ sampled: 0, fields: [], stopReason: 'exhausted' }, 'No complete documents were analyzed. The namespace returned no documents.'],
    [
      { sampled: 0, fields: [], stopReason: 'fieldLimit' },
      'No complete documents were analyzed. The first document exceeded an analysis budget.',
    ],
    [{ sampled: 2, fields: [] }, 'The sampled documents contain no fields.'],
  ] as [Partial<SchemaAnalysis>, string][])('an answer %j reads %j', async (changes, text) => {
    const { model, calls } = setup();
    void model.dialogs.open('schema', target);
    await screen.findByRole('dialog', { name: 'Analyze schema' });
    fireEvent.submit(document.querySelector('.schema-analysis-controls')!);
    calls[0].resolve(analysis(changes));
    await screen.findByText(text);
    expect(!!document.querySelector('.schema-table')).toBe(false);
    expect(!!screen.queryByLabelText('Filter paths or BSON types')).toBe(changes.sampled !== 0);
  });

  it('a failure clears the last result and shows the text unchanged', async () => {
    const { model, calls } = setup();
    void model.dialogs.open('schema', target);
    await screen.findByRole('dialog', { name: 'Analyze schema' });
    fireEvent.submit(document.querySelector('.schema-analysis-controls')!);
    calls[0].resolve(analysis());
    await screen.findByText('5 documents analyzed');
    fireEvent.submit(document.querySelector('.schema-analysis-controls')!);
    expect(screen.queryByText('5 documents analyzed')).toBeNull();
    calls[1].reject(new CommandError('Schema analysis timed out. Try a smaller sample.'));
    expect((await screen.findByRole('alert')).textContent).toBe('Schema analysis timed out. Try a smaller sample.');
    expect(screen.queryByText('5 documents analyzed')).toBeNull();
    expect(analyzeButton().textContent).toBe('Analyze');
  });

  it('drops a reply that comes after the dialog closed or was replaced by a newer request', async () => {
    const { model, calls } = setup();
    void model.dialogs.open('schema', target);
    await screen.findByRole('dialog', { name: 'Analyze schema' });
    fireEvent.submit(document.querySelector('.schema-analysis-controls')!);
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(model.dialogs.isOpen('schema')).toBe(false);
    void model.dialogs.open('schema', target);
    await screen.findByRole('dialog', { name: 'Analyze schema' });
    // A new request while the first dialog's run is open replaces it too.
    fireEvent.submit(document.querySelector('.schema-analysis-controls')!);
    void model.dialogs.open('schema', target);
    await waitFor(() => expect(analyzeButton().textContent).toBe('Analyze'));
    calls[0].resolve(analysis());
    calls[1].resolve(analysis());
    await Promise.resolve();
    await new Promise((settle) => setTimeout(settle, 0));
    expect(screen.queryByText('5 documents analyzed')).toBeNull();
    expect(
      screen.queryByText('Reading and analyzing a bounded sample… You can close this dialog while the read finishes.'),
    ).toBeNull();
    expect(analyzeButton().disabled).toBe(false);
  });

  it('a reconnect during a run turns the dialog stale at once and drops the reply', async () => {
    const { model, calls } = setup();
    void model.dialogs.open('schema', target);
    await screen.findByRole('dialog', { name: 'Analyze schema' });
    fireEvent.submit(document.querySelector('.schema-analysis-controls')!);
    model.invalidate('c1');
    model.connected('c1');
    expect((await screen.findByRole('alert')).textContent).toBe(
      'The connection target changed or disconnected. Close and reopen schema analysis on the intended connection.',
    );
    expect(
      screen.queryByText('Reading and analyzing a bounded sample… You can close this dialog while the read finishes.'),
    ).toBeNull();
    expect(sampleInput().disabled).toBe(true);
    expect(analyzeButton().disabled).toBe(true);
    expect(analyzeButton().textContent).toBe('Analyze');
    calls[0].resolve(analysis());
    await new Promise((settle) => setTimeout(settle, 0));
    expect(screen.queryByText('5 documents analyzed')).toBeNull();
    expect(screen.getByRole('alert').textContent).toBe(
      'The connection target changed or disconnected. Close and reopen schema analysis on the intended connection.',
    );
  });

  it('a dialog opened on a connection that is not connected is stale from the start', async () => {
    const { model } = setup();
    void model.dialogs.open('schema', { ...target, id: 'c2' });
    expect((await screen.findByRole('alert')).textContent).toBe(
      'The connection target changed or disconnected. Close and reopen schema analysis on the intended connection.',
    );
    expect(screen.getByText('c2')).toBeTruthy();
    expect(analyzeButton().disabled).toBe(true);
  });
});

const totals = () =>
  Object.fromEntries(
    Array.from(document.querySelectorAll('.statistics-totals > div')).map((entry) => {
      const [value] = Array.from(entry.querySelectorAll('dd'));
      return [entry.querySelector('dt')!.textContent, [value.textContent, value.getAttribute('title')]];
    }),
  );

describe('the statistics dialog', () => {
  it('loads on opening and adds two shards exactly', async () => {
    const { model, calls } = setup();
    void model.dialogs.open('statistics', target);
    await screen.findByRole('dialog', { name: 'Collection statistics' });
    expect(screen.getByText('Loading collection statistics…')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Refreshing…' }).hasAttribute('disabled')).toBe(true);
    expect(calls.map((call) => [call.command, call.args])).toEqual([
      ['collection_statistics', { id: 'c1', database: 'shop', collection: 'orders' }],
    ]);
    calls[0].resolve({
      rows: [row(), row({ shard: 'shard1', host: null, count: '800', freeStorageSize: null, indexes: [] })],
    });
    await screen.findByText('Server / shard details');
    expect(totals()).toEqual({
      Documents: ['2,000', '2,000'],
      'Logical data size': ['2.0 KiB', '2,000 bytes'],
      'Allocated data storage': ['8.0 KiB', '8,192 bytes'],
      'Reusable data storage': ['—', 'Not reported by MongoDB'],
      'Index storage': ['16.0 KiB', '16,384 bytes'],
      'Total allocated storage': ['24.0 KiB', '24,576 bytes'],
      'Average document size': ['1.0 B', null],
      Indexes: ['3 per shard', null],
    });
    const sections = Array.from(document.querySelectorAll('details.statistics-shard')) as HTMLDetailsElement[];
    expect(sections.map((section) => [section.querySelector('summary')!.textContent, section.open])).toEqual([
      ['shard0 · db0.example:27018', false],
      ['shard1', false],
    ]);
    expect(sections[0].querySelector('p')!.textContent).toBe('Server time: 2024-05-06T07:08:09.12Z · Capped: No · Indexes: 3');
    expect(screen.getByRole('table', { name: 'shard1 storage statistics' }).textContent).toContain('Reusable data storage——');
    expect(screen.getByRole('table', { name: 'shard0 index sizes' }).textContent).toContain('a_14.0 KiB4,096');
    expect(sections[1].textContent).toContain('No indexes reported.');
    expect(screen.getByText(/^Updated /)).toBeTruthy();
  });

  it('one unsharded row: the section is open and named Collection; no per shard', async () => {
    const { model, calls } = setup();
    void model.dialogs.open('statistics', target);
    await screen.findByRole('dialog', { name: 'Collection statistics' });
    calls[0].resolve({ rows: [row({ shard: null, count: '3', size: '1000', indexes: null, capped: null, timeseries: true })] });
    await screen.findByText('Server / shard details');
    const section = document.querySelector('details.statistics-shard') as HTMLDetailsElement;
    expect([section.querySelector('summary')!.textContent, section.open]).toEqual(['Collection · db0.example:27018', true]);
    expect(totals()['Average document size'][0]).toBe('333.3 B');
    expect(totals().Indexes[0]).toBe('3');
    expect(section.textContent).toContain('Capped: Not reported');
    expect(section.textContent).toContain('Index sizes were not reported.');
    expect(
      screen.getByText(
        'Time-series storage statistics describe the underlying buckets; counts and sizes may not represent individual measurements.',
      ),
    ).toBeTruthy();
  });

  it('shows an error unchanged, refreshes, and drops what comes after a disconnect or close', async () => {
    const { model, calls } = setup();
    void model.dialogs.open('statistics', target);
    await screen.findByRole('dialog', { name: 'Collection statistics' });
    const failure = 'Could not read collection statistics. Check the connection, collection and permissions, then refresh.';
    calls[0].reject(new CommandError(failure));
    expect((await screen.findByRole('alert')).textContent).toBe(failure);
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(calls).toHaveLength(2);
    model.invalidate('c1');
    expect((await screen.findByRole('alert')).textContent).toBe(
      'The connection target changed or disconnected. Close and reopen statistics on the intended connection.',
    );
    calls[1].resolve({ rows: [row()] });
    model.connected('c1');
    await new Promise((settle) => setTimeout(settle, 0));
    expect(screen.queryByText('Server / shard details')).toBeNull();
    expect(screen.getByRole('button', { name: 'Refresh' }).hasAttribute('disabled')).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(model.dialogs.isOpen('statistics')).toBe(false);
    // Closed while its load runs: the answer reaches no later dialog.
    void model.dialogs.open('statistics', target);
    await screen.findByRole('dialog', { name: 'Collection statistics' });
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    void model.dialogs.open('statistics', target);
    await screen.findByRole('dialog', { name: 'Collection statistics' });
    calls[2].resolve({ rows: [row()] });
    await new Promise((settle) => setTimeout(settle, 0));
    expect(screen.queryByText('Server / shard details')).toBeNull();
    calls[3].resolve({ rows: [row()] });
    await screen.findByText('Server / shard details');
  });
});
