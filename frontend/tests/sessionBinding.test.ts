// The binding of a dialog to the connection session it read from, over a
// small stand-in for the workspace's session records: what is under test is
// the order in which answers, closes and reconnects arrive, which the real
// connection cannot be made to choose. The dialogs that use the binding are
// exercised against the real server in the window tests.
import { createRoot, createSignal } from 'solid-js';
import { describe, expect, it } from 'vitest';
import { createSessionBinding, type BoundSession } from '../src/app/kit/sessionBinding';

/** Connection records as the workspace keeps them: one object per id, its generation moved by every connect and disconnect. */
function sessions() {
  const records = new Map<string, { connected: boolean; generation: number }>();
  const [watch, touch] = createSignal<void>(undefined, { equals: false });
  const session = (id: string): BoundSession => {
    if (!records.has(id)) records.set(id, { connected: true, generation: 1 });
    return records.get(id)!;
  };
  const move = (id: string, connected: boolean) => {
    const record = session(id) as { connected: boolean; generation: number };
    record.generation += 1;
    record.connected = connected;
    touch();
  };
  return {
    session,
    changes: { read: () => watch() },
    reconnect: (id: string) => move(id, true),
    disconnect: (id: string) => move(id, false),
  };
}

/** A read whose answer the test gives when it chooses. */
function pending<T>() {
  let settle!: { resolve: (value: T) => void; reject: (error: unknown) => void };
  const promise = new Promise<T>((resolve, reject) => (settle = { resolve, reject }));
  return { promise, ...settle };
}

function setUp() {
  const source = sessions();
  const shown: string[] = [];
  const sent: ReturnType<typeof pending<string>>[] = [];
  const { binding, dispose } = createRoot((dispose) => ({
    binding: createSessionBinding(source, 'c1', { errorText: (failure) => `failed: ${String(failure)}` }),
    dispose,
  }));
  const read = () =>
    binding.read(
      () => {
        const call = pending<string>();
        sent.push(call);
        return call.promise;
      },
      { value: (value) => shown.push(value) },
    );
  return { source, binding, dispose, shown, sent, read };
}

describe('a dialog bound to its session', () => {
  it.each([
    ['newer first', [1, 0]],
    ['older first', [0, 1]],
  ])('takes only the latest of two overlapping reads (%s)', async (_, order) => {
    const { binding, shown, sent, read } = setUp();
    const done = [read(), read()];
    expect(binding.loading()).toBe(true);
    for (const index of order) sent[index].resolve(`answer ${index}`);
    expect(await Promise.all(done)).toEqual([false, true]);
    expect(shown).toEqual(['answer 1']);
    expect(binding.loading()).toBe(false);
  });

  it("keeps the latest read's failure as its error text, and clears it on the next read", async () => {
    const { binding, sent, read } = setUp();
    const first = read();
    sent[0].reject('refused');
    await first;
    expect(binding.error()).toBe('failed: refused');
    void read();
    expect(binding.error()).toBe('');
  });

  it('applies nothing once the dialog closed, and sends nothing more', async () => {
    const { binding, dispose, shown, sent, read } = setUp();
    const first = read();
    dispose();
    sent[0].reject('late');
    expect(await first).toBe(false);
    expect(binding.closed()).toBe(true);
    expect(binding.error()).toBe('');
    expect(await read()).toBe(false);
    expect(sent).toHaveLength(1);
    expect(shown).toEqual([]);
  });

  it.each([
    ['a reconnect', 'reconnect'],
    ['a disconnect', 'disconnect'],
  ] as const)('after %s drops the answer in flight, sends no read and stays changed', async (_, move) => {
    const { source, binding, shown, sent, read } = setUp();
    expect(binding.current()).toBe(true);
    const first = read();
    source[move]('c1');
    expect(binding.current()).toBe(false);
    sent[0].resolve('from the old session');
    expect(await first).toBe(false);
    expect(binding.loading()).toBe(false);
    expect(await read()).toBe(false);
    expect(sent).toHaveLength(1);
    // Generations only grow: a later connect does not bring the old session back.
    source.reconnect('c1');
    expect(binding.current()).toBe(false);
    expect(binding.isCurrent()).toBe(false);
    expect(shown).toEqual([]);
  });

  it('binds again only to a connected session, and drops what the old one still owes', async () => {
    const { source, binding, shown, sent, read } = setUp();
    const old = read();
    source.disconnect('c1');
    expect(binding.rebind()).toBe(false);
    expect(binding.current()).toBe(false);
    source.reconnect('c1');
    expect(binding.rebind()).toBe(true);
    expect(binding.current()).toBe(true);
    const fresh = read();
    sent[0].resolve('old');
    sent[1].resolve('new');
    expect(await Promise.all([old, fresh])).toEqual([false, true]);
    expect(shown).toEqual(['new']);
  });

  it("keeps its error in the dialog's own slot when given one", async () => {
    const source = sessions();
    const [error, setError] = createSignal('earlier');
    const binding = createRoot(() => createSessionBinding(source, 'c1', { errorText: String, errors: { error, setError } }));
    await binding.read(() => Promise.reject(new Error('boom')), { value: () => {} });
    expect(error()).toBe('Error: boom');
    expect(binding.error()).toBe('Error: boom');
  });
});
