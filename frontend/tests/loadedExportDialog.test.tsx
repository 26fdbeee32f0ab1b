// The dialog that saves an aggregation tab's loaded documents: its column
// check, what it sends, and its answers. The command's client is a stand-in
// whose answer the test releases by hand, so that an answer can arrive while
// saving or after the dialog closed; the real save runs in the end-to-end tests.
import { cleanup, fireEvent, render, screen } from '@solidjs/testing-library';
import { afterEach, describe, expect, it } from 'vitest';
import { LoadedExportDialog, columnsUsable } from '../src/app/aggregation/LoadedExportDialog';
import type { LoadedExportRequest } from '../src/app/aggregation/AggregationTab';
import type { BsonValue } from '../src/app/commandTypes';

afterEach(cleanup);

const object = (...names: string[]): BsonValue =>
  ({
    type: 'object',
    fields: names.map((name) => ({ name, value: { type: 'int32', value: 1 } })),
  }) as unknown as BsonValue;

function mount(request: Partial<LoadedExportRequest> = {}) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  let answer!: { resolve: (value: unknown) => void; reject: (error: unknown) => void };
  const client = {
    call: (command: string, args: Record<string, unknown>) => {
      calls.push({ command, args });
      return new Promise((resolve, reject) => (answer = { resolve, reject }));
    },
  };
  let closed = 0;
  const view = render(() => (
    <LoadedExportDialog
      request={{ documents: [object('a', 'b'), object('b', 'c')], scope: 'Full pipeline', changed: false, partial: false, ...request }}
      client={client as never}
      onClose={() => closed++}
    />
  ));
  const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
  const format = () => screen.getByLabelText('Export format') as HTMLSelectElement;
  const pick = (value: string) => fireEvent.change(format(), { target: { value } });
  return { calls, answer: () => answer, closed: () => closed, button, pick, view };
}

describe('the column check for CSV and Excel', () => {
  it.each([
    ['no column', [], false],
    ['one column', ['a'], true],
    ['1000 columns', Array.from({ length: 1000 }, (_, i) => `f${i}`), true],
    ['1001 columns', Array.from({ length: 1001 }, (_, i) => `f${i}`), false],
    ['an empty name', ['a', ''], false],
    ['a NUL character', ['a\0b'], false],
    ['1024 bytes', ['x'.repeat(1024)], true],
    ['1026 bytes in 513 characters', ['é'.repeat(513)], false],
  ])('%s', (_, columns, usable) => expect(columnsUsable(columns as string[])).toBe(usable));
});

describe('the loaded-results export dialog', () => {
  it('sends the snapshot with its first-seen columns and reports the path', async () => {
    const { calls, answer, button, pick } = mount({ partial: true });
    expect(
      screen.getByText('This run stopped, failed or reached its result-size budget. Only the documents already loaded are included.'),
    ).toBeTruthy();
    expect(
      screen.queryByText('The pipeline changed after these results were produced. This export uses the previous run.'),
    ).toBeNull();
    pick('csv');
    fireEvent.change(screen.getByLabelText('CSV cell format'), { target: { value: 'typed' } });
    expect(
      screen.getByText(
        'Includes all 3 top-level fields across the loaded output, in first-seen order. Each cell uses Canonical Extended JSON. An empty cell means a missing field. Nested values remain in one cell.',
      ),
    ).toBeTruthy();
    fireEvent.click(button('Choose file and export'));
    expect(calls).toHaveLength(1);
    expect(calls[0].command).toBe('export_aggregation_results');
    expect(calls[0].args).toMatchObject({ format: 'csv', columns: ['a', 'b', 'c'], typedCsv: true });
    // While saving nothing can change and the dialog stays.
    expect(button('Saving…').disabled).toBe(true);
    expect(button('Close').disabled).toBe(true);
    answer().resolve('/tmp/out.csv');
    expect(await screen.findByText('Exported 2 documents to /tmp/out.csv.')).toBeTruthy();
    // A new format clears the success line.
    pick('json');
    expect(screen.queryByRole('status')).toBeNull();
  });

  it.each([
    ['a cancelled save dialog shows nothing', null, null],
    [
      'an error shows its text unchanged',
      new Error('Could not flush the output file to disk.'),
      'Could not flush the output file to disk.',
    ],
  ])('%s', async (_, outcome, alert) => {
    const { answer, button } = mount();
    fireEvent.click(button('Choose file and export'));
    if (outcome instanceof Error) answer().reject(Object.assign(outcome, { name: 'CommandError' }));
    else answer().resolve(outcome);
    await screen.findByRole('button', { name: 'Choose file and export' });
    expect(screen.queryByRole('status')).toBeNull();
    expect(screen.queryByRole('alert')?.textContent ?? null).toBe(alert);
  });

  it('refuses CSV and Excel for an empty snapshot but exports it as JSON', () => {
    const { button, pick } = mount({ documents: [] });
    expect(screen.getByText('loaded documents · Full pipeline', { exact: false })).toBeTruthy();
    for (const value of ['csv', 'xlsx']) {
      pick(value);
      expect(screen.getByRole('alert').textContent).toBe(
        'CSV and Excel need 1–1000 nonempty field names of at most 1024 bytes without null characters. Choose JSON for this output.',
      );
      expect(button('Choose file and export').disabled).toBe(true);
    }
    pick('jsonLines');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(button('Choose file and export').disabled).toBe(false);
  });

  it('ignores an answer that arrives after the dialog closed', async () => {
    const { answer, button, view } = mount();
    fireEvent.click(button('Choose file and export'));
    view.unmount();
    answer().resolve('/tmp/late.json');
    await Promise.resolve();
    expect(document.body.textContent).not.toContain('late.json');
  });
});
