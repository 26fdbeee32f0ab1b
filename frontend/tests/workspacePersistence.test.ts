import { createWorkspace } from './workspaceFixture';
import { readFileSync } from 'node:fs';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createClient } from '../src/app/bridge';
import { WORKSPACE_SAVE_INTERVAL_MS, WorkspaceModel } from '../src/app/workspace/WorkspaceModel';
import { createQueryApi } from '../src/app/workspace/queryApi';
import { saveWhenHidden } from '../src/app/workspace/saveOnHide';
import { WORKSPACE_KEY } from '../src/app/workspace/storedWorkspace';

// Tab ids are counted instead of drawn, so that the stored text can be compared whole.
vi.mock('../src/app/values/typedValues', async (original) => {
  let next = 0;
  return {
    ...(await original<object>()),
    randomUuid: () => `00000000-0000-4000-8000-${String(++next).padStart(12, '0')}`,
  };
});

/**
 * The text the build before writes-at-most-every-500-ms stored for the same
 * state (three tabs of c1, one of c2, a filter of 200 typed characters).
 */
const fixture = readFileSync('tests/fixtures/workspace-typed-filter.json', 'utf8').trimEnd();

/** Local storage in memory that records when each write of the workspace happened. */
class TimedStorage implements Storage {
  items = new Map<string, string>();
  writes: number[] = [];
  refuse = false;
  get length() {
    return this.items.size;
  }
  clear() {
    this.items.clear();
  }
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  key(index: number) {
    return [...this.items.keys()][index] ?? null;
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  setItem(key: string, value: string) {
    if (this.refuse) throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    if (key === WORKSPACE_KEY) this.writes.push(Date.now());
    this.items.set(key, value);
  }
}

const client = createClient(() => Promise.reject(new Error('not expected')));

/** The state of the fixture up to the typing: returns the filter's tab. */
function openTabs(model: WorkspaceModel) {
  model.switch('c1');
  model.tabs.open('c1', 'shop', 'customers');
  model.tabs.openAggregation('c1', 'c1', 'shop', 'orders');
  model.switch('c2');
  model.tabs.open('c2', 'crm', 'leads', 'side');
  model.switch('c1');
  return model.tabs.tab('c1', model.tabs.open('c1', 'shop', 'orders'))!;
}

afterEach(() => vi.useRealTimers());

describe('writing the stored workspace', () => {
  it('writes 200 typed characters at most once per 500 ms, once more at page hide, in the same format as before', () => {
    vi.useFakeTimers();
    const storage = new TimedStorage();
    const notify = vi.fn();
    const model = createWorkspace(storage, notify, createQueryApi(client), client);
    const stop = saveWhenHidden(() => model.flush());
    const tab = openTabs(model);
    expect(storage.writes).toEqual([]);
    vi.advanceTimersByTime(WORKSPACE_SAVE_INTERVAL_MS);
    expect(storage.writes).toHaveLength(1);

    const start = Date.now();
    const notified = notify.mock.calls.length;
    let text = '';
    for (let i = 0; i < 200; i++) {
      text += 'abcdefghijklmnopqrstuvwxyz0123456789'[i % 36];
      model.edit('c1', tab, { filter: text });
      // Each keystroke notifies at once; only the write waits.
      expect(notify).toHaveBeenCalledTimes(notified + i + 1);
      vi.advanceTimersByTime(30);
    }
    const typing = storage.writes.filter((at) => at >= start);
    const gaps = typing.slice(1).map((at, index) => at - typing[index]);
    expect(gaps.every((gap) => gap >= WORKSPACE_SAVE_INTERVAL_MS)).toBe(true);
    // 6 s of typing: a write every 500 ms, never one per keystroke.
    expect(typing.length).toBeLessThanOrEqual(Math.ceil((Date.now() - start) / WORKSPACE_SAVE_INTERVAL_MS));
    expect(typing.length).toBeGreaterThan(0);

    model.edit('c1', tab, { filter: text + '!' });
    model.edit('c1', tab, { filter: text });
    const beforeHide = storage.writes.length;
    window.dispatchEvent(new Event('pagehide'));
    expect(storage.writes).toHaveLength(beforeHide + 1);
    expect(storage.items.get(WORKSPACE_KEY)).toBe(fixture);
    // Nothing is left waiting: the timer finds nothing to write.
    vi.advanceTimersByTime(10 * WORKSPACE_SAVE_INTERVAL_MS);
    expect(storage.writes).toHaveLength(beforeHide + 1);
    window.dispatchEvent(new Event('pagehide'));
    expect(storage.writes).toHaveLength(beforeHide + 1);
    stop();
  });

  it('writes on a hidden page, reports a refused write as before and then writes no more', () => {
    vi.useFakeTimers();
    const storage = new TimedStorage();
    const model = createWorkspace(storage, () => {}, createQueryApi(client), client);
    const stop = saveWhenHidden(() => model.flush());
    const tab = openTabs(model);
    const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    document.dispatchEvent(new Event('visibilitychange'));
    visibility.mockRestore();
    expect(storage.writes).toHaveLength(1);

    storage.refuse = true;
    model.edit('c1', tab, { filter: '{a: 1}' });
    expect(model.blocked).toBe(false);
    vi.advanceTimersByTime(WORKSPACE_SAVE_INTERVAL_MS);
    expect(model.blocked).toBe(true);
    expect(model.storageError).toBe('Workspace saving stopped: QuotaExceededError: The quota has been exceeded.');
    storage.refuse = false;
    model.edit('c1', tab, { filter: '{a: 2}' });
    vi.advanceTimersByTime(WORKSPACE_SAVE_INTERVAL_MS);
    window.dispatchEvent(new Event('pagehide'));
    expect(storage.writes).toHaveLength(1);
    stop();
  });
});
