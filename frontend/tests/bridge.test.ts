import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type * as Bridge from '../src/app/bridge';

// Each import is a fresh copy of the module, as after a page load.
async function loadPage(): Promise<typeof Bridge> {
  vi.resetModules();
  delete window.__velnorPush;
  delete window.__velnorEvent;
  return import('../src/app/bridge');
}

// The desktop program's message handler, answering with the envelopes the
// back end writes.
function installHandler(answer: (message: { cmd: string; args: unknown }, text: string) => string) {
  const sent: string[] = [];
  window.webkit = {
    messageHandlers: {
      velnor: {
        postMessage: async (text: string) => {
          sent.push(text);
          return answer(JSON.parse(text), text);
        },
      },
    },
  };
  return sent;
}

beforeEach(() => {
  delete window.webkit;
});
afterEach(() => {
  delete window.webkit;
  vi.restoreAllMocks();
});

describe('the command client over the desktop bridge', () => {
  it('sends the name and the arguments as JSON text, members in order, with the page load, and answers the value', async () => {
    const { createClient, PAGE_LOAD } = await loadPage();
    const sent = installHandler(() => '{"ok":true,"value":{"queryId":"q1","documents":[],"hasMore":false}}');
    const client = createClient();
    const args = {
      id: 'c1',
      database: 'shop',
      collection: 'orders',
      filter: '{}',
      sort: '{"b":1,"a":-1}',
      projection: '{}',
      limit: 50,
      skip: 0,
      fromEnd: false,
      budgetMib: 128,
      requestId: 'r1',
    };
    const batch = await client.call('start_query', args);
    expect(batch).toEqual({ queryId: 'q1', documents: [], hasMore: false });
    expect(sent).toEqual([JSON.stringify({ cmd: 'start_query', args, page: PAGE_LOAD })]);
    await client.call('application_info');
    expect(sent[1]).toBe(`{"cmd":"application_info","args":{},"page":"${PAGE_LOAD}"}`);
    expect(PAGE_LOAD).toMatch(/^[0-9a-f]{32}$/);
  });

  it.each([
    ['an error text', '{"ok":false,"error":"connection not found"}', 'connection not found', 'connection not found'],
    [
      'a diagnostic',
      '{"ok":false,"error":{"kind":"aggregation","category":"timeout","message":"slow"}}',
      '{"kind":"aggregation","category":"timeout","message":"slow"}',
      { kind: 'aggregation', category: 'timeout', message: 'slow' },
    ],
  ])('rejects with a CommandError holding %s', async (_, envelope, message, failure) => {
    const { createClient, CommandError } = await loadPage();
    installHandler(() => envelope);
    const error = await createClient()
      .call('next_query_batch', { queryId: 'q1' })
      .catch((e: unknown) => e);
    expect(error).toBeInstanceOf(CommandError);
    expect((error as InstanceType<typeof CommandError>).message).toBe(message);
    expect((error as InstanceType<typeof CommandError>).failure).toEqual(failure);
  });

  // Counted against the encoder's own bytes, each text at its exact size and one byte under it.
  it.each([
    ['ASCII', 'abcdefgh'],
    ['two-byte letters', 'éàüß'],
    ['three-byte signs', '€€€'],
    ['signs beyond the basic plane (a surrogate pair each)', '😀𝄞'],
    ['a mix', 'a€é😀b'],
  ])('counts %s as UTF-8', async (_, text) => {
    const { utf8Exceeds } = await loadPage();
    const bytes = new TextEncoder().encode(text).length;
    expect([utf8Exceeds(text, bytes), utf8Exceeds(text, bytes - 1)]).toEqual([false, true]);
  });

  it('refuses a message over 32 MiB of UTF-8 without sending it, and sends one at the bound', async () => {
    const { createClient, PAGE_LOAD } = await loadPage();
    const sent = installHandler(() => '{"ok":true,"value":null}');
    const client = createClient();
    // The envelope around the text: {"cmd":"validate_connection_uri","args":{"uri":"…"},"page":"…"}
    const envelope = JSON.stringify({ cmd: 'validate_connection_uri', args: { uri: '' }, page: PAGE_LOAD }).length;
    const limit = 32 * 1024 * 1024;
    // Three-byte signs ("€"), one unit each in the page: a third of the bound
    // in length, the bound in bytes once padded with ASCII.
    const signs = Math.floor((limit - envelope) / 3);
    const atBound = '€'.repeat(signs) + 'a'.repeat(limit - envelope - signs * 3);
    const cases: [string, string, boolean][] = [
      ['at the bound', atBound, true],
      ['one byte over', `${atBound}a`, false],
    ];
    for (const [what, uri, passes] of cases) {
      sent.length = 0;
      const answer = await client.call('validate_connection_uri', { uri }).then(
        () => 'sent',
        (error: Error) => error.message,
      );
      expect([what, answer, sent.length]).toEqual([
        what,
        passes ? 'sent' : 'Command message exceeds the 32 MiB limit.',
        passes ? 1 : 0,
      ]);
    }
  });

  it.each([
    ['outside the desktop program', false, 'save_document', 'The command bridge is not available outside the desktop program.'],
    ['over the bound on a message', true, 'create_index', 'Command message exceeds the 32 MiB limit.'],
  ] as const)('answers a change the page refused %s as not sent', async (_, present, command, reason) => {
    const { createClient } = await loadPage();
    const sent = present ? installHandler(() => '{"ok":true,"value":{"status":"applied"}}') : [];
    const big = 'x'.repeat(32 * 1024 * 1024);
    const answer =
      command === 'save_document'
        ? await createClient().call(command, {
            id: 'c1',
            database: 'shop',
            collection: 'orders',
            original: { type: 'object', fields: [] },
            replacement: { type: 'object', fields: [] },
          })
        : await createClient().call(command, {
            id: 'c1',
            database: 'shop',
            collection: 'orders',
            definition: { name: big } as never,
          });
    expect(answer).toEqual({ status: 'not_sent', message: reason });
    expect(sent).toEqual([]);
  });

  it.each([
    ['a read the page refused', 'list_connections', undefined],
    ['a change the program failed', 'drop_index', '{"ok":false,"error":"The window is closing."}'],
  ] as const)('still rejects %s', async (_, command, envelope) => {
    const { createClient, CommandError } = await loadPage();
    if (envelope) installHandler(() => envelope);
    const call =
      command === 'drop_index'
        ? createClient().call(command, { id: 'c1', database: 'shop', collection: 'orders', name: 'a_1' })
        : createClient().call(command);
    const error = await call.then(
      () => undefined,
      (failure: unknown) => failure,
    );
    expect(error).toBeInstanceOf(CommandError);
    expect((error as Error).message).toBe(
      envelope ? 'The window is closing.' : 'The command bridge is not available outside the desktop program.',
    );
  });

  it('refuses every call outside the desktop program', async () => {
    const { createClient, BRIDGE_UNAVAILABLE } = await loadPage();
    await expect(createClient().call('list_connections')).rejects.toThrow(BRIDGE_UNAVAILABLE);
  });

  it('passes a channel as its wire reference', async () => {
    const { createClient } = await loadPage();
    const sent = installHandler(() => '{"ok":true,"value":null}');
    const client = createClient();
    const progress = client.channel(() => {});
    await client.call('download_update', { progress });
    expect(JSON.parse(sent[0]).args).toEqual({ progress: `__CHANNEL__:${progress.id}` });
    expect(String(progress.id)).toMatch(/^[1-9][0-9]*$/);
  });
});

describe('channels', () => {
  it('deliver pushes in order until closed', async () => {
    const { createClient } = await loadPage();
    const received: unknown[] = [];
    const channel = createClient().channel((message) => received.push(message));
    const other = createClient().channel(() => received.push('other'));
    window.__velnorPush!(channel.id, '{"sequence":1}');
    window.__velnorPush!(channel.id, '{"sequence":2}');
    channel.close();
    window.__velnorPush!(channel.id, '{"sequence":3}');
    expect(received).toEqual([{ sequence: 1 }, { sequence: 2 }]);
    other.close();
  });

  it('of an earlier page load receive nothing on the new page, though their sequence numbers repeat', async () => {
    const earlier = await loadPage();
    const old = earlier.createClient().channel(() => {});
    const page = await loadPage();
    const received: unknown[] = [];
    const current = page.createClient().channel((message) => received.push(message));
    // The same place in each page's sequence, told apart by the page token.
    expect(current.id % 2 ** 21).toBe(old.id % 2 ** 21);
    expect(current.id).not.toBe(old.id);
    expect(page.deliverPush(old.id, '{"sequence":7}')).toBe(false);
    window.__velnorPush!(old.id, '{"sequence":8}');
    expect(received).toEqual([]);
    window.__velnorPush!(current.id, '{"sequence":1}');
    expect(received).toEqual([{ sequence: 1 }]);
  });

  it('have exact ids below 2^53 and draw a new token when a sequence runs out', async () => {
    const { nextPageId } = await loadPage();
    const tokens = [0xffffffff, 0, 5];
    vi.spyOn(crypto, 'getRandomValues').mockImplementation(((array: Uint32Array) => {
      array[0] = tokens.shift() ?? 9;
      return array;
    }) as typeof crypto.getRandomValues);
    const first = nextPageId();
    expect(first).toBe(0xffffffff * 2 ** 21 + 1);
    let last = first;
    for (let i = 2; i < 2 ** 21; i += 1) last = nextPageId();
    expect(last).toBe(Number.MAX_SAFE_INTEGER);
    expect(Number.isSafeInteger(last)).toBe(true);
    // A zero token is drawn again: a token never repeats the ids of "no token".
    expect(nextPageId()).toBe(5 * 2 ** 21 + 1);
  });
});

describe('the raw bridge', () => {
  it('is reached from bridge.ts alone', () => {
    const sources = import.meta.glob<string>('../src/**/*.{ts,tsx}', { query: '?raw', import: 'default', eager: true });
    const reaching = Object.entries(sources)
      .filter(([, text]) => /messageHandlers|__velnorPush|__velnorEvent/.test(text))
      .map(([file]) => file);
    expect(reaching).toEqual(['../src/app/bridge.ts']);
  });
});
