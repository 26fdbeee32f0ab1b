import { cleanup, fireEvent, render, screen, waitFor } from '@solidjs/testing-library';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it } from 'vitest';
import { calendarWeeks, DateTimePicker, pickerIsoValue, pickerStartValue, shiftMonth } from '../src/app/values/DateTimePicker';

afterEach(cleanup);

const messageOf = (run: () => unknown) => {
  try {
    run();
  } catch (error) {
    return (error as Error).message;
  }
  return 'no error';
};

const YEARS = 'Use the text editor for dates outside years 0001–9999.';

describe('picker values', () => {
  it.each([
    ['2026-09-21T14:30:05.7Z', { date: '2026-09-21', time: '14:30:05.700' }],
    ['1790001000000', { date: '2026-09-21', time: '14:30:00.000' }],
    ['0001-01-01T00:00:00Z', { date: '0001-01-01', time: '00:00:00.000' }],
  ])('%s opens at %j', (text, start) => {
    expect(pickerStartValue(text)).toEqual(start);
  });

  it.each([
    ['0000-06-01T00:00:00Z', YEARS],
    ['253402300800000', YEARS],
    ['-62167219200001', YEARS],
    ['yesterday', 'Use an ISO date/time with timezone, e.g. 2026-09-21T14:30:00.000Z.'],
  ])('%s refuses to open with %j', (text, message) => {
    expect(messageOf(() => pickerStartValue(text))).toBe(message);
  });

  it.each([
    ['2026-09-21', '14:30', '2026-09-21T14:30:00.000Z'],
    ['2026-09-21', '14:30:05.7', '2026-09-21T14:30:05.700Z'],
    ['2026-09-21', '14:30:05', '2026-09-21T14:30:05.000Z'],
    ['9999-12-31', '23:59:59.999', '9999-12-31T23:59:59.999Z'],
  ])('%s %s gives %s', (date, time, iso) => {
    expect(pickerIsoValue(date, time)).toBe(iso);
  });

  it.each([
    ['0000-01-01', '10:00', 'Choose a date between years 0001 and 9999.'],
    ['', '10:00', 'Choose a date between years 0001 and 9999.'],
    ['2026-9-21', '10:00', 'Choose a date between years 0001 and 9999.'],
    ['2026-09-21', '10', 'Enter a time, including seconds and milliseconds if needed.'],
    ['2026-09-21', '10:00:00.1234', 'Enter a time, including seconds and milliseconds if needed.'],
    ['2023-02-29', '10:00', 'Enter a valid calendar date and time.'],
  ])('%j %j is refused with %j', (date, time, message) => {
    expect(messageOf(() => pickerIsoValue(date, time))).toBe(message);
  });

  it('lays out months in weeks from Sunday', () => {
    const february = calendarWeeks('2024-02');
    expect(february).toHaveLength(5);
    expect(february[0]).toEqual([null, null, null, null, '2024-02-01', '2024-02-02', '2024-02-03']);
    expect(february[4]).toEqual(['2024-02-25', '2024-02-26', '2024-02-27', '2024-02-28', '2024-02-29', null, null]);
    expect(calendarWeeks('0001-01')[0][1]).toBe('0001-01-01');
  });

  it.each([
    ['2026-09', 1, '2026-10'],
    ['2026-12', 1, '2027-01'],
    ['2026-01', -1, '2025-12'],
    ['2026-09', -21, '2024-12'],
    ['0001-01', -1, undefined],
    ['9999-12', 1, undefined],
  ] as const)('%s shifted by %d is %s', (month, n, shifted) => {
    expect(shiftMonth(month, n)).toBe(shifted);
  });
});

interface Read {
  resolve: (text: string) => void;
  reject: (error: unknown) => void;
}

/** A picker whose reads wait until the test answers them, in order. */
function mountPicker(initialVersion = 1) {
  const reads: Read[] = [];
  const changes: string[] = [];
  const [version, setVersion] = createSignal<unknown>(initialVersion);
  const [disabled, setDisabled] = createSignal(false);
  render(() => (
    <form onSubmit={() => changes.push('submitted')}>
      <DateTimePicker
        version={version()}
        disabled={disabled()}
        read={() => new Promise<string>((resolve, reject) => reads.push({ resolve, reject }))}
        onChange={(iso) => changes.push(iso)}
      />
    </form>
  ));
  const toggle = screen.getByRole('button', { name: 'Choose date and time' });
  return { reads, changes, setVersion, setDisabled, toggle };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const panel = () => document.querySelector('.date-time-picker-panel');

describe('DateTimePicker with fake reads', () => {
  it('shows the reading state, opens at the read text and focuses the pressed day', async () => {
    const { reads, toggle } = mountPicker();
    fireEvent.click(toggle);
    expect(screen.getByRole('status').textContent).toBe('Reading date…');
    reads[0].resolve('2024-02-29T14:30:05.7Z');
    await waitFor(() => expect(panel()).not.toBeNull());
    expect(screen.queryByRole('status')).toBeNull();
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    expect(document.activeElement?.getAttribute('aria-label')).toBe('2024-02-29 (UTC)');
    expect(document.activeElement?.getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByRole('table').getAttribute('aria-label')).toBe('February 2024');
    expect((screen.getByLabelText('Time (UTC)') as HTMLInputElement).value).toBe('14:30:05.700');
  });

  it('ignores a read that ends after the picker was closed or opened again', async () => {
    const { reads, toggle } = mountPicker();
    fireEvent.click(toggle);
    fireEvent.click(toggle); // closes while the first read is pending
    fireEvent.click(toggle);
    reads[1].resolve('2026-09-21T00:00:00Z');
    await waitFor(() => expect(panel()).not.toBeNull());
    reads[0].resolve('2001-01-01T00:00:00Z');
    await settle();
    expect(screen.getByRole('table').getAttribute('aria-label')).toBe('September 2026');
    fireEvent.click(toggle);
    expect(panel()).toBeNull();
    expect(document.activeElement).toBe(toggle);
  });

  it('shows a failed read as an alert, with the error name', async () => {
    const { reads, toggle } = mountPicker();
    fireEvent.click(toggle);
    reads[0].reject(new TypeError('The value is not a date.'));
    await waitFor(() =>
      expect(screen.getByRole('alert').textContent).toBe('Could not open the date picker. TypeError: The value is not a date.'),
    );
    fireEvent.click(toggle);
    reads[1].resolve('0000-01-01T00:00:00Z');
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe(`Could not open the date picker. Error: ${YEARS}`));
    expect(panel()).toBeNull();
  });

  it('closes on a version change and can no longer write the old choice', async () => {
    const { reads, changes, setVersion, toggle } = mountPicker();
    fireEvent.click(toggle);
    setVersion(2); // voids the pending read
    reads[0].resolve('2026-09-21T00:00:00Z');
    await settle();
    expect(panel()).toBeNull();
    expect(screen.queryByRole('status')).toBeNull();

    fireEvent.click(toggle);
    reads[1].resolve('2026-09-21T00:00:00Z');
    await waitFor(() => expect(panel()).not.toBeNull());
    const use = screen.getByRole('button', { name: 'Use date' });
    setVersion(3);
    expect(panel()).toBeNull();
    fireEvent.click(use);
    expect(changes).toEqual([]);
  });

  it('uses the chosen day and time, keeps 31 January chosen while showing February', async () => {
    const { reads, changes, toggle } = mountPicker();
    fireEvent.click(toggle);
    reads[0].resolve('2026-01-31T08:00:00.000Z');
    await waitFor(() => expect(panel()).not.toBeNull());
    fireEvent.click(screen.getByRole('button', { name: 'Next month' }));
    expect(screen.getByRole('table').getAttribute('aria-label')).toBe('February 2026');
    expect(document.querySelector('[aria-pressed="true"]')).toBeNull();
    expect((screen.getByLabelText('Date (UTC)') as HTMLInputElement).value).toBe('2026-01-31');
    fireEvent.click(screen.getByRole('button', { name: '2026-02-14 (UTC)' }));
    fireEvent.input(screen.getByLabelText('Time (UTC)'), { target: { value: '14:30' } });
    fireEvent.click(screen.getByRole('button', { name: 'Use date' }));
    expect(changes).toEqual(['2026-02-14T14:30:00.000Z']);
    expect(panel()).toBeNull();
    expect(document.activeElement).toBe(toggle);
  });

  it('disables the month buttons at the ends of the years and Use date while the fields fail', async () => {
    const { reads, toggle } = mountPicker();
    fireEvent.click(toggle);
    reads[0].resolve('0001-01-15T00:00:00Z');
    await waitFor(() => expect(panel()).not.toBeNull());
    const previous = screen.getByRole('button', { name: 'Previous month' }) as HTMLButtonElement;
    const next = screen.getByRole('button', { name: 'Next month' }) as HTMLButtonElement;
    expect([previous.disabled, next.disabled]).toEqual([true, false]);
    fireEvent.input(screen.getByLabelText('Date (UTC)'), { target: { value: '9999-12-01' } });
    expect(screen.getByRole('table').getAttribute('aria-label')).toBe('December 9999');
    expect([previous.disabled, next.disabled]).toEqual([false, true]);
    fireEvent.input(screen.getByLabelText('Time (UTC)'), { target: { value: '' } });
    expect((screen.getByRole('button', { name: 'Use date' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole('alert').textContent).toBe('Enter a time, including seconds and milliseconds if needed.');
  });

  it('keeps its keys from the owner: Escape closes, Enter in an input submits nothing', async () => {
    const { reads, changes, toggle } = mountPicker();
    const seen: string[] = [];
    const listen = (event: KeyboardEvent) => seen.push(event.key);
    document.addEventListener('keydown', listen);
    fireEvent.click(toggle);
    reads[0].resolve('2026-09-21T00:00:00Z');
    await waitFor(() => expect(panel()).not.toBeNull());
    const enter = fireEvent.keyDown(screen.getByLabelText('Time (UTC)'), { key: 'Enter' });
    expect(enter).toBe(false); // default prevented
    fireEvent.keyDown(screen.getByLabelText('Date (UTC)'), { key: 'Escape' });
    expect(panel()).toBeNull();
    expect(document.activeElement).toBe(toggle);
    document.removeEventListener('keydown', listen);
    expect(seen).toEqual([]);
    expect(changes).toEqual([]);
  });

  it('does nothing while disabled', async () => {
    const { reads, setDisabled, toggle } = mountPicker();
    setDisabled(true);
    fireEvent.click(toggle);
    expect(reads).toHaveLength(0);
    expect((toggle as HTMLButtonElement).disabled).toBe(true);
  });
});
