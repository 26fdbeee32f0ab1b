import { cleanup, fireEvent, render } from '@solidjs/testing-library';
import { createRoot, createSignal } from 'solid-js';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Toasts, createToastStore, type ToastStore } from '../src/app/kit/Toasts';
import type { ToastPosition } from '../src/app/settings/UserSettings';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  document.body.innerHTML = '';
});

function withStore(duration?: () => number): ToastStore {
  return createRoot(() => createToastStore(duration));
}
const messages = (store: ToastStore) => store.items().map((item) => item.message);

describe('ToastStore', () => {
  it('keeps at most three, dropping the oldest at once even while it fades', () => {
    const store = withStore();
    const first = store.show({ message: 'one' })!;
    store.show({ message: 'two' });
    store.show({ message: 'three' });
    store.dismiss(first);
    expect(store.items()[0].closing).toBe(true);
    store.show({ message: 'four' });
    expect(messages(store)).toEqual(['two', 'three', 'four']);
    store.show({ message: 'five' });
    expect(messages(store)).toEqual(['three', 'four', 'five']);
    expect(store.items().map((item) => item.id)).toEqual([3, 4, 5]);
  });

  it('replaces a notification on the same subject at once; unkeyed ones never replace', () => {
    const store = withStore();
    store.show({ message: 'saved', key: 'doc:1' });
    store.show({ message: 'plain' });
    store.show({ message: 'plain' });
    store.show({ message: 'deleted', key: 'doc:1', detail: 'db.coll' });
    expect(messages(store)).toEqual(['plain', 'plain', 'deleted']);
    expect(store.items()[2].closing).toBe(false);
    store.show({ message: 'empty key', key: '' });
    store.show({ message: 'empty key', key: '' });
    expect(messages(store)).toEqual(['deleted', 'empty key', 'empty key']);
  });

  it.each([
    ['0 ms', 0, 1000],
    ['100,000 ms', 100_000, 60_000],
    ['no finite number', Number.NaN, 5000],
    ['infinity', Number.POSITIVE_INFINITY, 5000],
    ['2,500 ms', 2500, 2500],
  ])('clamps a duration source giving %s', (_, given, expected) => {
    const store = withStore(() => given);
    store.show({ message: 'x' });
    expect(store.items()[0].duration).toBe(expected);
    vi.advanceTimersByTime(expected - 1);
    expect(store.items()[0].closing).toBe(false);
    vi.advanceTimersByTime(1);
    expect(store.items()[0].closing).toBe(true);
    vi.advanceTimersByTime(199);
    expect(store.items()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(store.items()).toHaveLength(0);
  });

  it('lasts 5 seconds without a duration source and reads the source at every show', () => {
    const plain = withStore();
    plain.show({ message: 'a' });
    expect(plain.items()[0].duration).toBe(5000);
    const [seconds, setSeconds] = createSignal(5);
    const store = withStore(() => seconds() * 1000);
    store.show({ message: 'before' });
    setSeconds(2);
    store.show({ message: 'after' });
    expect(store.items().map((item) => item.duration)).toEqual([5000, 2000]);
  });

  it('pauses and resumes from the remaining time, not from the start', () => {
    const store = withStore(() => 4000);
    const id = store.show({ message: 'x' })!;
    vi.advanceTimersByTime(1000);
    expect(store.items()[0].remaining).toBe(3000);
    store.pause(id);
    vi.advanceTimersByTime(10_000);
    expect(store.items()[0]).toMatchObject({ remaining: 3000, paused: true, closing: false });
    store.resume(id);
    vi.advanceTimersByTime(2999);
    expect(store.items()[0].closing).toBe(false);
    vi.advanceTimersByTime(1);
    expect(store.items()[0]).toMatchObject({ closing: true, remaining: 0 });
  });

  it('dismisses by id or by key; a second dismissal during the fade changes nothing', () => {
    const store = withStore();
    const a = store.show({ message: 'a', key: 'job:1' })!;
    store.show({ message: 'b' });
    store.show({ message: 'c' });
    store.dismiss(a);
    vi.advanceTimersByTime(150);
    store.dismiss(a);
    store.dismiss('job:1');
    vi.advanceTimersByTime(50);
    expect(messages(store)).toEqual(['b', 'c']);
    store.dismiss(999);
    store.pause(999);
    store.dismiss('missing');
    expect(messages(store)).toEqual(['b', 'c']);
  });

  it('fades every notification of a key', () => {
    const store = withStore();
    store.show({ message: 'a', key: 'k' });
    store.show({ message: 'b' });
    store.dismiss('k');
    expect(store.items().map((item) => item.closing)).toEqual([true, false]);
  });

  it('stops everything on dispose and ignores later notifications', () => {
    const store = withStore();
    store.show({ message: 'a' });
    store.dismiss(store.show({ message: 'b' })!);
    store.dispose();
    expect(store.items()).toHaveLength(0);
    expect(store.show({ message: 'late' })).toBeUndefined();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('Toasts region', () => {
  function setup(position?: ToastPosition) {
    const store = withStore(() => 5000);
    render(() => <Toasts toasts={store} position={position} />);
    return store;
  }
  const region = () => document.querySelector<HTMLElement>('section.toast-region')!;
  const toast = (index = 0) => region().querySelectorAll<HTMLElement>('.toast')[index];
  const bar = () => toast().querySelector<HTMLElement>('.toast-countdown span')!;

  it('renders the region in its own container with the position and each notification', () => {
    const store = setup('bottom-left');
    expect(region().parentElement!.parentElement).toBe(document.body);
    expect(region().dataset.position).toBe('bottom-left');
    expect(region().getAttribute('aria-label')).toBe('Notifications');
    expect(region().getAttribute('aria-live')).toBe('polite');
    expect(region().getAttribute('aria-relevant')).toBe('additions text');
    expect(region().style.getPropertyValue('--toast-fade-duration')).toBe('200ms');

    store.show({ message: 'Document saved successfully.', detail: 'local / db.people · _id 1' });
    expect(toast().getAttribute('aria-atomic')).toBe('true');
    expect(toast().querySelector('strong')!.textContent).toBe('Document saved successfully.');
    expect(toast().querySelector('p')!.textContent).toBe('local / db.people · _id 1');
    const dismiss = toast().querySelector('button')!;
    expect(dismiss.textContent).toBe('×');
    expect(dismiss.getAttribute('aria-label')).toBe('Dismiss notification: Document saved successfully.');
    expect(toast().querySelector('.toast-countdown')!.getAttribute('aria-hidden')).toBe('true');
    expect(bar().style.transform).toBe('scaleX(1)');

    vi.advanceTimersByTime(2500);
    expect(bar().style.transform).toBe('scaleX(0.5)');

    dismiss.click();
    expect(toast().classList.contains('toast-closing')).toBe(true);
    expect(toast().getAttribute('aria-hidden')).toBe('true');
    expect(dismiss.disabled).toBe(true);
    vi.advanceTimersByTime(200);
    expect(region().querySelectorAll('.toast')).toHaveLength(0);
  });

  it('draws a failure in the failure style and anything else in the accent style', () => {
    const store = setup();
    store.show({ message: 'Export failed.', tone: 'failure' });
    store.show({ message: 'Export completed.' });
    expect([0, 1].map((index) => toast(index).classList.contains('toast-failure'))).toEqual([true, false]);
  });

  it('defaults to the top-right corner', () => {
    setup();
    expect(region().dataset.position).toBe('top-right');
  });

  it('holds the countdown under the pointer and while focus is inside', () => {
    const store = setup();
    store.show({ message: 'x' });
    vi.advanceTimersByTime(1000);
    fireEvent.pointerEnter(toast());
    vi.advanceTimersByTime(20_000);
    expect(bar().style.transform).toBe('scaleX(0.8)');

    const button = toast().querySelector('button')!;
    fireEvent.focusIn(button);
    fireEvent.pointerLeave(toast());
    vi.advanceTimersByTime(20_000);
    expect(store.items()[0]).toMatchObject({ paused: true, remaining: 4000 });

    fireEvent.focusOut(button, { relatedTarget: document.body });
    vi.advanceTimersByTime(1000);
    expect(bar().style.transform).toBe('scaleX(0.6)');
    vi.advanceTimersByTime(3000);
    expect(store.items()[0].closing).toBe(true);
  });
});
