// The status bar's job panel: its button, the rows it lists, Stop, Dismiss
// and Clear finished, and Escape. The back end's answers are scripted; the
// panel against the real program is in the end-to-end transfer test.
import { jobManager } from '../src/app/jobs/JobManager';
import { createWorkspace } from './workspaceFixture';
import { cleanup, render, screen } from '@solidjs/testing-library';
import userEvent from '@testing-library/user-event';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it } from 'vitest';
import type { TransferStatus } from '../src/app/commandTypes';
import { BackgroundJobsPanel } from '../src/app/jobs/BackgroundJobsPanel';
import { createQueryApi } from '../src/app/workspace/queryApi';
import { scriptedBridge } from './scriptedBridge';

afterEach(cleanup);

const status = (jobId: string, changes: Partial<TransferStatus> = {}): TransferStatus => ({
  jobId,
  connectionId: 'c1',
  database: 'shop',
  collection: 'orders',
  direction: 'export',
  format: 'json',
  path: `/tmp/${jobId}.json`,
  status: 'running',
  message: 'Transferring documents…',
  elapsedSeconds: 2,
  documents: 1500,
  targetChanged: false,
  ...changes,
});

function mount() {
  const bridge = scriptedBridge();
  const [, setRevision] = createSignal(0);
  const model = createWorkspace(undefined, () => setRevision((n) => n + 1), createQueryApi(bridge.client), bridge.client);
  render(() => <BackgroundJobsPanel model={model} name={(id) => (id === 'c1' ? 'Local' : id)} />);
  const start = (jobId: string) =>
    jobManager(model).startTransfer({
      jobId,
      id: 'c1',
      database: 'shop',
      collection: 'orders',
      direction: 'export',
      format: 'json',
      path: `/tmp/${jobId}.json`,
      typedCsv: true,
      columns: [],
      filter: '{}',
      sort: '{}',
      projection: '{}',
    });
  return { bridge, model, start, user: userEvent.setup() };
}

describe('BackgroundJobsPanel', () => {
  it('lists the jobs newest first with Stop, and after they end Dismiss and Clear finished', async () => {
    const { bridge, model, start, user } = mount();
    const button = screen.getByRole('button', { name: 'No background jobs' });
    await user.click(button);
    expect(screen.getByRole('dialog', { name: 'Background jobs' }).textContent).toContain(
      'Document imports/exports, backups, restores and collection copies appear here while they run.',
    );
    start('a');
    // Stop needs the first status.
    expect((screen.getByRole('button', { name: 'Stop' }) as HTMLButtonElement).disabled).toBe(true);
    await bridge.answer('start_document_transfer', status('a'));
    jobManager(model).list[0].started -= 1000;
    start('b');
    await bridge.answer('start_document_transfer', status('b', { status: 'starting' }));
    expect(button.textContent).toBe('2 running jobs');
    expect(button.dataset.state).toBe('running');
    const rows = () => Array.from(document.querySelectorAll('.jobs-entry'));
    expect(rows().map((row) => row.querySelector('.jobs-entry-path')!.textContent)).toEqual(['/tmp/b.json', '/tmp/a.json']);
    expect(rows()[1].textContent).toContain('1,500 documents written');
    expect(screen.getAllByRole('progressbar', { name: 'Export documents · Local / shop.orders running' })).toHaveLength(2);

    await user.click(screen.getAllByRole('button', { name: 'Stop' })[1]);
    expect(bridge.sent('cancel_document_transfer')).toEqual([{ jobId: 'a' }]);
    expect(screen.getByRole('button', { name: 'Stopping…' })).toHaveProperty('disabled', true);
    await bridge.answer('cancel_document_transfer', null);

    void jobManager(model).poll();
    await bridge.answer('backup_status', []);
    await bridge.answer('collection_copy_status', []);
    await bridge.answer('document_transfer_status', [
      status('a', { status: 'cancelled', message: 'Transfer cancelled. 1500 documents confirmed. No output file was published.' }),
      status('b', { status: 'failed', message: 'The connection changed or disconnected.' }),
    ]);
    expect(button.textContent).toBe('1 failed job');
    expect(button.dataset.state).toBe('failed');
    expect(rows().map((row) => row.getAttribute('data-state'))).toEqual(['failed', 'cancelled']);
    expect(screen.getByRole('alert').textContent).toBe('The connection changed or disconnected.');
    expect(screen.queryByRole('progressbar')).toBeNull();

    await user.click(screen.getAllByRole('button', { name: 'Dismiss' })[0]);
    expect(bridge.sent('forget_document_transfer')).toEqual([{ jobId: 'b' }]);
    expect(button.textContent).toBe('1 finished job');
    await user.click(screen.getByRole('button', { name: 'Clear finished' }));
    expect(button.textContent).toBe('No background jobs');
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Close' }));

    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(button);
  });

  it('closes on a press outside', async () => {
    const { user } = mount();
    await user.click(screen.getByRole('button', { name: 'No background jobs' }));
    expect(screen.getByRole('dialog')).toBeTruthy();
    await user.click(document.body);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
