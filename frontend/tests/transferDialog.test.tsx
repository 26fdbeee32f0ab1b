// The document transfer dialog: its checks before anything is sent, and the
// request it hands to the job manager. The bridge is scripted so that the
// file chooser can answer after the dialog closed; the transfer itself runs
// against the real program in the end-to-end tests.
import { jobManager } from '../src/app/jobs/JobManager';
import { createWorkspace } from './workspaceFixture';
import { cleanup, fireEvent, render, screen } from '@solidjs/testing-library';
import userEvent from '@testing-library/user-event';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it } from 'vitest';
import { TransferDialog, buildTransferRequest, registerTransfer, exportColumns, transferTitle } from '../src/app/jobs/TransferDialog';
import { WorkspaceModel, type TransferSelection } from '../src/app/workspace/WorkspaceModel';
import { createQueryApi } from '../src/app/workspace/queryApi';
import { scriptedBridge } from './scriptedBridge';

afterEach(cleanup);

const exportSelection = (changes: Partial<TransferSelection> = {}): TransferSelection => ({
  id: 'c1',
  database: 'shop',
  collection: 'orders',
  direction: 'export',
  ...changes,
});

function mount(selection: TransferSelection) {
  const bridge = scriptedBridge();
  const [, setRevision] = createSignal(0);
  const model = createWorkspace(undefined, () => setRevision((n) => n + 1), createQueryApi(bridge.client), bridge.client);
  model.session('c1').connected = true;
  registerTransfer(model, (id) => id);
  void model.dialogs.open('transfer', selection);
  let closed = 0;
  render(() => (
    <TransferDialog
      model={model}
      selection={model.dialogs.state('transfer') as TransferSelection}
      name={(id) => (id === 'c1' ? 'Local' : id)}
      onClose={() => closed++}
    />
  ));
  const startButton = () =>
    screen.getByRole('button', { name: selection.direction === 'import' ? 'Start import' : 'Start export' }) as HTMLButtonElement;
  return { bridge, model, closed: () => closed, startButton, user: userEvent.setup() };
}

const format = () => screen.getByLabelText('File format') as HTMLSelectElement;
const pathField = () => screen.getByRole('textbox', { name: /file$/ }) as HTMLInputElement;

describe('TransferDialog texts and checks', () => {
  it.each([
    [exportSelection(), 'Export documents'],
    [exportSelection({ query: { filter: '{}', sort: '{}', projection: '{}' } }), 'Export query results'],
    [exportSelection({ aggregation: { pipeline: '[]', scope: 'Pipeline results' } }), 'Export full aggregation results'],
    [exportSelection({ direction: 'import' }), 'Import documents'],
  ])('titles %#', (selection, title) => {
    expect(transferTitle(selection)).toBe(title);
  });

  it.each([
    ['a\nb', ['a', 'b'], ''],
    ['a\n\nb\n', ['a', 'b'], ''],
    ['a\na ', ['a', 'a '], ''],
    ['\n\n', [], 'Enter at least one field name to export.'],
    ['a\nb\na', ['a', 'b', 'a'], 'Each column name must be unique. Remove repeated field names.'],
  ])('reads the columns %j', (text, columns, error) => {
    expect(exportColumns(text)).toEqual({ columns, error });
  });

  it.each([
    [
      'a view',
      exportSelection({ direction: 'import' }),
      (m: WorkspaceModel) => m.connectionStore.setViewNames('c1', 'shop', ['orders']),
      'Views are read-only. Import into a source collection instead.',
    ],
    [
      'a reconnect',
      exportSelection(),
      (m: WorkspaceModel) => m.session('c1').generation++,
      'Connection changed. Close and reopen this dialog on the intended connection.',
    ],
    [
      'the LOCAL database',
      exportSelection({ direction: 'import', database: 'LOCAL' }),
      () => {},
      'Documents cannot be imported into internal namespaces.',
    ],
    [
      'a system collection',
      exportSelection({ direction: 'import', collection: 'system.views' }),
      () => {},
      'Documents cannot be imported into internal namespaces.',
    ],
    [
      'a user change',
      exportSelection(),
      (m: WorkspaceModel) => (m.accessBusy = () => true),
      'Wait for the user or role change to finish.',
    ],
    [
      'a view dialog',
      exportSelection(),
      (m: WorkspaceModel) => (m.viewRequest = { id: 'c1', database: 'shop', name: '', action: 'create' }),
      'Finish the view definition dialog first.',
    ],
    [
      'a disconnect',
      exportSelection(),
      (m: WorkspaceModel) => (m.session('c1').connected = false),
      'Connect before starting a backup or restore.',
    ],
  ])('blocks the start for %s', async (_, selection, arrange, text) => {
    const { model, startButton, user } = mount(selection);
    await user.type(pathField(), '/tmp/x.json');
    // An internal namespace is refused from the opening; the others once they arise.
    expect(startButton().disabled).toBe(text === 'Documents cannot be imported into internal namespaces.');
    arrange(model);
    model.changed(false);
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', text);
    expect(startButton().disabled).toBe(true);
  });

  it('opens with the proposed columns, "_id" without any, and plain cells for a pipeline', async () => {
    const first = mount(exportSelection({ columns: [] }));
    fireEvent.change(format(), { target: { value: 'csv' } });
    expect((screen.getByLabelText('Export columns') as HTMLTextAreaElement).value).toBe('_id');
    expect((screen.getByLabelText('CSV cell format') as HTMLSelectElement).value).toBe('typed');
    cleanup();
    mount(exportSelection({ columns: ['_id', 'total'], aggregation: { pipeline: '[]', scope: 'Run 1' } }));
    fireEvent.change(format(), { target: { value: 'xlsx' } });
    expect((screen.getByLabelText('Export columns') as HTMLTextAreaElement).value).toBe('_id\ntotal');
    fireEvent.change(format(), { target: { value: 'csv' } });
    expect((screen.getByLabelText('CSV cell format') as HTMLSelectElement).value).toBe('plain');
    void first;
  });

  it('marks the columns invalid and blocks the start while they have a problem', async () => {
    const { startButton, user } = mount(exportSelection({ columns: ['a'] }));
    fireEvent.change(format(), { target: { value: 'csv' } });
    await user.type(pathField(), '/tmp/x.csv');
    const columns = screen.getByLabelText('Export columns') as HTMLTextAreaElement;
    await user.type(columns, '{Enter}a');
    expect(screen.getByRole('alert').textContent).toBe('Each column name must be unique. Remove repeated field names.');
    expect(columns.getAttribute('aria-invalid')).toBe('true');
    expect(columns.getAttribute('aria-describedby')).toBe('transfer-columns-error');
    expect(startButton().disabled).toBe(true);
    // JSON ignores the columns.
    fireEvent.change(format(), { target: { value: 'json' } });
    expect(startButton().disabled).toBe(false);
  });

  it('proposes every field of the loaded documents after an insert forgot the catalogue', () => {
    const { model } = mount(exportSelection());
    cleanup();
    const field = (name: string) => ({ name, value: { type: 'int32' as const, value: 1 } });
    const loaded = [
      { type: 'object' as const, fields: [field('_id'), field('orderNo'), field('status')] },
      { type: 'object' as const, fields: [field('_id'), field('total'), field('status')] },
    ];
    model.rememberQueryFields('c1', 'shop', 'orders', [{ type: 'object', fields: [field('_id'), field('channel')] }]);
    expect(model.exportFields('c1', 'shop', 'orders', loaded)).toEqual({
      columns: ['_id', 'orderNo', 'status', 'total', 'channel'],
      loadedFields: ['_id', 'orderNo', 'status', 'total'],
    });
    // What an insert does to the catalogue takes nothing the loaded documents show.
    model.forgetQueryFields('c1', 'shop', 'orders');
    expect(model.exportFields('c1', 'shop', 'orders', loaded).columns).toEqual(['_id', 'orderNo', 'status', 'total']);
  });

  it('says before the start which fields of the loaded documents the list leaves out', async () => {
    const { startButton, user } = mount(exportSelection({ columns: ['_id', 'a', 'b', 'c'], loadedFields: ['_id', 'a', 'b', 'c'] }));
    fireEvent.change(format(), { target: { value: 'csv' } });
    await user.type(pathField(), '/tmp/x.csv');
    expect(screen.queryByRole('status')).toBeNull();
    const columns = screen.getByLabelText('Export columns') as HTMLTextAreaElement;
    fireEvent.input(columns, { target: { value: '_id\na' } });
    expect(screen.getByRole('status').textContent).toBe(
      'The list leaves out 2 fields of the loaded documents, which will not be exported: b, c.',
    );
    // It is said, not a refusal: the user may mean it.
    expect(startButton().disabled).toBe(false);
    fireEvent.input(columns, { target: { value: '_id\na\nb' } });
    expect(screen.getByRole('status').textContent).toBe(
      'The list leaves out 1 field of the loaded documents, which will not be exported: c.',
    );
  });

  it('offers no Excel format for imports', () => {
    mount(exportSelection({ direction: 'import' }));
    expect(Array.from(format().options).map((option) => option.value)).toEqual(['json', 'jsonLines', 'csv']);
  });
});

describe('TransferDialog start', () => {
  it('keeps the start disabled for a path of spaces, trims the path, starts the job and closes', async () => {
    const { bridge, model, startButton, closed, user } = mount(
      exportSelection({ query: { filter: '{a: 1}', sort: '{b: -1}', projection: '{}' }, columns: ['a', 'b'] }),
    );
    fireEvent.change(format(), { target: { value: 'csv' } });
    fireEvent.change(format(), { target: { value: 'jsonLines' } });
    await user.type(pathField(), '   ');
    expect(startButton().disabled).toBe(true);
    await user.type(pathField(), '/tmp/out.jsonl  {Enter}');
    expect(closed()).toBe(1);
    const [sent] = bridge.sent('start_document_transfer') as { request: Record<string, unknown> }[];
    expect(Object.keys(sent.request)).toEqual([
      'jobId',
      'id',
      'database',
      'collection',
      'direction',
      'format',
      'path',
      'typedCsv',
      'columns',
      'filter',
      'sort',
      'projection',
      'legacyUuidRepresentation',
    ]);
    expect(sent.request).toMatchObject({
      path: '/tmp/out.jsonl',
      format: 'jsonLines',
      typedCsv: true,
      columns: [],
      filter: '{a: 1}',
      sort: '{b: -1}',
    });
    expect(sent.request.jobId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(jobManager(model).list.map((entry) => entry.key)).toEqual([sent.request.jobId]);
  });

  it.each([
    [
      'csv export',
      exportSelection({ columns: ['x'] }),
      { format: 'csv', path: ' /o.csv', typedCsv: false, columnsText: 'x\n\ny' },
      { columns: ['x', 'y'], typedCsv: false, filter: '{}' },
    ],
    [
      'csv import',
      exportSelection({ direction: 'import' }),
      { format: 'csv', path: '/i.csv', typedCsv: true, columnsText: 'x' },
      { columns: [], direction: 'import' },
    ],
    [
      'json export',
      exportSelection(),
      { format: 'json', path: '/o.json', typedCsv: true, columnsText: 'x' },
      { columns: [], sort: '{}', projection: '{}' },
    ],
  ] as const)('builds the request of a %s', (_, selection, choices, expected) => {
    const request = buildTransferRequest(selection, choices, 'id-1');
    expect(request).toMatchObject({ jobId: 'id-1', path: choices.path.trim(), ...expected });
    expect(request).not.toHaveProperty('aggregation');
  });

  it('passes a pipeline on and the wrapper sends only its text and stage count', async () => {
    const aggregation = { pipeline: '[{"$match": {}}]', through: 1, scope: 'Preview' };
    const { bridge, user } = mount(exportSelection({ aggregation }));
    expect(
      buildTransferRequest(exportSelection({ aggregation }), { format: 'json', path: '/o', typedCsv: false, columnsText: '' }, 'j')
        .aggregation,
    ).toEqual(aggregation);
    await user.type(pathField(), '/tmp/p.json{Enter}');
    const [sent] = bridge.sent('start_document_transfer') as { request: Record<string, unknown> }[];
    expect(sent.request.aggregation).toEqual({ pipeline: '[{"$match": {}}]', through: 1 });
    expect(sent.request.typedCsv).toBe(false);
  });

  it('fills the path from the chooser, shows its failure, and ignores an answer after closing', async () => {
    const { bridge, user, closed } = mount(exportSelection({ direction: 'import' }));
    fireEvent.change(format(), { target: { value: 'jsonLines' } });
    await user.click(screen.getByRole('button', { name: 'Browse…' }));
    expect(bridge.sent('choose_transfer_file')).toEqual([{ importing: true, format: 'jsonLines' }]);
    expect((screen.getByRole('button', { name: 'Choosing…' }) as HTMLButtonElement).disabled).toBe(true);
    expect(format().disabled).toBe(true);
    await bridge.answer('choose_transfer_file', '/home/u/in.jsonl');
    expect(pathField().value).toBe('/home/u/in.jsonl');
    await user.click(screen.getByRole('button', { name: 'Browse…' }));
    await bridge.answer('choose_transfer_file', null);
    expect(pathField().value).toBe('/home/u/in.jsonl');
    await user.click(screen.getByRole('button', { name: 'Browse…' }));
    await bridge.refuse('choose_transfer_file', 'Choose a local file.');
    expect(screen.getByRole('alert').textContent).toBe('Choose a local file.');
    await user.click(screen.getByRole('button', { name: 'Browse…' }));
    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(closed()).toBe(1);
    await bridge.answer('choose_transfer_file', '/late');
    expect(pathField().value).toBe('/home/u/in.jsonl');
    expect(screen.getByRole('button', { name: 'Choosing…' })).toBeTruthy();
  });
});
