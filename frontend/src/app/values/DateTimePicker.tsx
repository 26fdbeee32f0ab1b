// The calendar placed beside every text input that holds a date. The owner's
// text stays the source of truth: the picker reads it when it opens and hands
// back a new ISO text only when the user confirms, and only while that text
// has not changed in the meantime. Everything is in UTC.
import { createEffect, createMemo, createSignal, createUniqueId, For, on, onCleanup, onMount, Show, type JSX } from 'solid-js';
import { parseTypedValue } from './typedValues';
import './values.css';

export const READING_DATE_TEXT = 'Reading date…';
export const OUTSIDE_YEARS_TEXT = 'Use the text editor for dates outside years 0001–9999.';
export const CHOOSE_DATE_TEXT = 'Choose a date between years 0001 and 9999.';
export const TIME_TEXT = 'Enter a time, including seconds and milliseconds if needed.';
export const PICKER_NOTE_TEXT = 'UTC · seconds and milliseconds are preserved. Use date updates the editor value.';
export const couldNotOpenText = (error: string) => `Could not open the date picker. ${error}`;

export interface PickerStart {
  date: string;
  time: string;
}

/** The date (YYYY-MM-DD) and time (HH:MM:SS.mmm) a date text opens at. */
export function pickerStartValue(text: string): PickerStart {
  const value = parseTypedValue('date', text);
  if (value.type !== 'date' || !('iso' in value) || !/^\d{4}-/.test(value.iso) || value.iso.startsWith('0000-')) {
    throw new Error(OUTSIDE_YEARS_TEXT);
  }
  return { date: value.iso.slice(0, 10), time: value.iso.slice(11, 23) };
}

/** The ISO text of the picker's fields; calendar validity is checked by the date rules. */
export function pickerIsoValue(date: string, time: string): string {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(date) || date.startsWith('0000-')) throw new Error(CHOOSE_DATE_TEXT);
  if (!/^\d{2}:\d{2}(?::\d{2}(?:\.\d{1,3})?)?$/.test(time)) throw new Error(TIME_TEXT);
  const value = parseTypedValue('date', `${date}T${time.length === 5 ? `${time}:00` : time}Z`);
  if (value.type !== 'date' || !('iso' in value)) throw new Error(OUTSIDE_YEARS_TEXT);
  return value.iso;
}

const pad = (value: number, width = 2) => String(value).padStart(width, '0');

function utcDate(year: number, monthIndex: number, day: number): Date {
  // Date.UTC would read years 0–99 as 1900–1999.
  const date = new Date(0);
  date.setUTCFullYear(year, monthIndex, day);
  return date;
}

/** The weeks of a month (YYYY-MM), Sunday first; days as YYYY-MM-DD, empty cells as null. */
export function calendarWeeks(month: string): (string | null)[][] {
  const year = Number(month.slice(0, 4));
  const monthIndex = Number(month.slice(5, 7)) - 1;
  const first = utcDate(year, monthIndex, 1);
  const length = utcDate(year, monthIndex + 1, 0).getUTCDate();
  const cells: (string | null)[] = Array.from({ length: first.getUTCDay() }, () => null);
  for (let day = 1; day <= length; day++) cells.push(`${month}-${pad(day)}`);
  while (cells.length % 7 !== 0) cells.push(null);
  const weeks: (string | null)[][] = [];
  for (let start = 0; start < cells.length; start += 7) weeks.push(cells.slice(start, start + 7));
  return weeks;
}

/** The month n months after `month`, or nothing outside years 0001–9999. */
export function shiftMonth(month: string, n: number): string | undefined {
  const total = Number(month.slice(0, 4)) * 12 + Number(month.slice(5, 7)) - 1 + n;
  const year = Math.floor(total / 12);
  if (year < 1 || year > 9999) return undefined;
  return `${pad(year, 4)}-${pad((total % 12) + 1)}`;
}

const monthTitleFormat = new Intl.DateTimeFormat('en', { month: 'long', year: 'numeric', timeZone: 'UTC' });

function monthTitle(month: string): string {
  return monthTitleFormat.format(utcDate(Number(month.slice(0, 4)), Number(month.slice(5, 7)) - 1, 1));
}

const weekdays = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

function errorText(error: unknown): string {
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  return String(error);
}

function isChosenDateValid(date: string): boolean {
  try {
    pickerIsoValue(date, '00:00');
    return true;
  } catch {
    return false;
  }
}

export interface DateTimePickerProps {
  /** Changes whenever the owner's text changes; a change closes the picker. */
  version: unknown;
  disabled?: boolean;
  read: () => string | Promise<string>;
  onChange: (iso: string) => void;
}

function CalendarIcon(): JSX.Element {
  return (
    <svg class="date-picker-icon" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
      <rect x="2" y="3" width="12" height="11" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.4" />
      <path d="M2 6.5h12M5 1.5v3M11 1.5v3" stroke="currentColor" stroke-width="1.4" fill="none" />
    </svg>
  );
}

interface PanelProps {
  id: string;
  start: PickerStart;
  disabled: boolean;
  onUse: (iso: string) => void;
  onClose: () => void;
}

function PickerPanel(props: PanelProps): JSX.Element {
  // The panel is created once per opening, so its start value is read once.
  // eslint-disable-next-line solid/reactivity -- the panel is created once per opening, so its start value is read once
  const start = props.start;
  const [chosen, setChosen] = createSignal(start.date);
  const [time, setTime] = createSignal(start.time);
  const [month, setMonth] = createSignal(start.date.slice(0, 7));
  let panel!: HTMLFieldSetElement;

  const result = createMemo((): { iso?: string; error?: string } => {
    try {
      return { iso: pickerIsoValue(chosen(), time()) };
    } catch (error) {
      return { error: (error as Error).message };
    }
  });
  const previous = () => shiftMonth(month(), -1);
  const next = () => shiftMonth(month(), 1);

  onMount(() => {
    panel.querySelector<HTMLButtonElement>('.date-picker-calendar button[aria-pressed="true"]')?.focus();
  });

  const onKeyDown = (event: KeyboardEvent) => {
    event.stopPropagation();
    if (event.key === 'Escape') {
      event.preventDefault();
      props.onClose();
    } else if (event.key === 'Enter' && event.target instanceof HTMLInputElement) {
      event.preventDefault();
    }
  };

  return (
    <fieldset
      ref={panel}
      id={props.id}
      class="date-time-picker-panel"
      role="group"
      aria-label="Date and time picker (UTC)"
      disabled={props.disabled}
      on:keydown={onKeyDown}
    >
      <legend>Date and time (UTC)</legend>
      <div class="date-picker-month">
        <button
          type="button"
          aria-label="Previous month"
          disabled={props.disabled || previous() === undefined}
          onClick={() => setMonth(previous() ?? month())}
        >
          ‹
        </button>
        <span aria-live="polite">{monthTitle(month())}</span>
        <button
          type="button"
          aria-label="Next month"
          disabled={props.disabled || next() === undefined}
          onClick={() => setMonth(next() ?? month())}
        >
          ›
        </button>
      </div>
      <table class="date-picker-calendar" aria-label={monthTitle(month())}>
        <thead>
          <tr>
            <For each={weekdays}>
              {(name) => (
                <th scope="col" title={name}>
                  {name.slice(0, 2)}
                </th>
              )}
            </For>
          </tr>
        </thead>
        <tbody>
          <For each={calendarWeeks(month())}>
            {(week) => (
              <tr>
                <For each={week}>
                  {(day) => (
                    <td>
                      <Show when={day}>
                        {(date) => (
                          <button
                            type="button"
                            aria-label={`${date()} (UTC)`}
                            aria-pressed={chosen() === date()}
                            disabled={props.disabled}
                            onClick={() => setChosen(date())}
                          >
                            {Number(date().slice(8))}
                          </button>
                        )}
                      </Show>
                    </td>
                  )}
                </For>
              </tr>
            )}
          </For>
        </tbody>
      </table>
      <div class="date-picker-inputs">
        <label>
          <span>Date (UTC)</span>
          <input
            type="date"
            min="0001-01-01"
            max="9999-12-31"
            value={chosen()}
            disabled={props.disabled}
            onInput={(event) => {
              const value = event.currentTarget.value;
              setChosen(value);
              if (isChosenDateValid(value)) setMonth(value.slice(0, 7));
            }}
          />
        </label>
        <label>
          <span>Time (UTC)</span>
          <input
            type="time"
            step="0.001"
            value={time()}
            disabled={props.disabled}
            onInput={(event) => setTime(event.currentTarget.value)}
          />
        </label>
      </div>
      <p class="date-picker-note">{PICKER_NOTE_TEXT}</p>
      <Show when={result().error}>
        <p class="date-picker-error" role="alert">
          {result().error}
        </p>
      </Show>
      <div class="date-picker-actions">
        <button type="button" aria-label="Cancel date selection" disabled={props.disabled} onClick={() => props.onClose()}>
          Cancel
        </button>
        <button
          type="button"
          class="primary-action"
          disabled={props.disabled || result().iso === undefined}
          onClick={() => {
            const iso = result().iso;
            if (iso !== undefined) props.onUse(iso);
          }}
        >
          Use date
        </button>
      </div>
    </fieldset>
  );
}

export function DateTimePicker(props: DateTimePickerProps): JSX.Element {
  const panelId = `date-time-picker-${createUniqueId()}`;
  const [start, setStart] = createSignal<(PickerStart & { version: unknown }) | undefined>();
  const [loading, setLoading] = createSignal(false);
  const [error, setError] = createSignal('');
  let sequence = 0;
  let placed = true;
  let toggle!: HTMLButtonElement;
  let wrapper!: HTMLDivElement;

  const drop = () => {
    sequence++;
    setStart(undefined);
    setLoading(false);
  };

  const close = () => {
    drop();
    if (toggle.isConnected) toggle.focus();
  };

  // The owner's text changed: whatever was read or chosen is out of date.
  createEffect(
    on(
      () => props.version,
      () => {
        const hadFocus = wrapper.contains(document.activeElement) && document.activeElement !== toggle;
        drop();
        setError('');
        if (hadFocus && toggle.isConnected) toggle.focus();
      },
      { defer: true },
    ),
  );

  onCleanup(() => {
    placed = false;
    sequence++;
  });

  const open = async () => {
    if (props.disabled) return;
    if (start() || loading()) {
      close();
      return;
    }
    const mine = ++sequence;
    const version = props.version;
    setLoading(true);
    setError('');
    const current = () => placed && mine === sequence && Object.is(version, props.version);
    try {
      const text = await props.read();
      if (current()) setStart({ ...pickerStartValue(text), version });
    } catch (failure) {
      if (current()) setError(couldNotOpenText(errorText(failure)));
    } finally {
      if (current()) setLoading(false);
    }
  };

  const use = (iso: string) => {
    const opened = start();
    if (props.disabled || !opened || !Object.is(opened.version, props.version)) return;
    props.onChange(iso);
    close();
  };

  return (
    <div class="date-time-picker" ref={wrapper}>
      <button
        ref={toggle}
        type="button"
        class="date-picker-toggle"
        aria-label="Choose date and time"
        title="Choose date and time (UTC)"
        aria-expanded={start() !== undefined}
        aria-controls={panelId}
        disabled={props.disabled}
        onClick={() => void open()}
      >
        <CalendarIcon />
      </button>
      <Show when={loading()}>
        <span class="date-picker-status" role="status">
          {READING_DATE_TEXT}
        </span>
      </Show>
      <Show when={error()}>
        <p class="date-picker-error" role="alert">
          {error()}
        </p>
      </Show>
      <Show when={start()}>
        {(opened) => <PickerPanel id={panelId} start={opened()} disabled={Boolean(props.disabled)} onUse={use} onClose={close} />}
      </Show>
    </div>
  );
}
