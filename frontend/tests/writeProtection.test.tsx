import { cleanup, render, screen } from '@solidjs/testing-library';
import userEvent from '@testing-library/user-event';
import { createComputed, createRoot } from 'solid-js';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CommandError } from '../src/app/bridge';
import type { ProtectionCommands } from '../src/app/protection/api';
import { WriteProtectionContext } from '../src/app/protection/context';
import { WriteProtectionChip, createWriteProtection } from '../src/app/protection/WriteProtection';
import { type ProtectionStatus } from '../src/app/protection/rules';

interface Pending {
  scopes: { id: string; database: string }[];
  resolve: (status: ProtectionStatus) => void;
  reject: (error: unknown) => void;
}

/** Status requests that the test answers by hand, in any order. */
function fakeCommands() {
  const requests: Pending[] = [];
  const commands: ProtectionCommands = {
    status: (scopes) => new Promise((resolve, reject) => requests.push({ scopes: [...scopes], resolve, reject })),
    set: vi.fn(async () => null),
    allow: vi.fn(async () => null),
    revoke: vi.fn(async () => null),
  };
  return { requests, commands };
}

const status = (overrides: Partial<ProtectionStatus> = {}): ProtectionStatus => ({
  protections: { p: { connection: false, databases: [], databasePatterns: ['^prod_'] } },
  allowances: [],
  databaseMatches: [],
  ...overrides,
});

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

beforeEach(() => vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout', 'Date'] }));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('WriteProtectionProvider state', () => {
  it('polls at once, then every second, never two polls at a time', async () => {
    const { requests, commands } = fakeCommands();
    const dispose = createRoot((dispose) => {
      createWriteProtection(commands);
      return dispose;
    });
    expect(requests).toHaveLength(1);
    vi.advanceTimersByTime(3000);
    expect(requests).toHaveLength(1);
    requests[0].resolve(status());
    await flush();
    vi.advanceTimersByTime(1000);
    expect(requests).toHaveLength(2);
    dispose();
    requests[1].resolve(status());
    vi.advanceTimersByTime(5000);
    expect(requests).toHaveLength(2);
  });

  it('a poll that brings the same status again changes nothing; a different one does', async () => {
    const { requests, commands } = fakeCommands();
    const seen: (ProtectionStatus | undefined)[] = [];
    const dispose = createRoot((dispose) => {
      const protection = createWriteProtection(commands);
      createComputed(() => seen.push(protection.status()));
      return dispose;
    });
    const answer = async (reply: ProtectionStatus) => {
      requests[requests.length - 1].resolve(reply);
      await flush();
      vi.advanceTimersByTime(1000);
    };
    await answer(status());
    await answer(status());
    expect(seen).toEqual([undefined, status()]);
    await answer(status({ allowances: [{ id: 'a', scope: { id: 'p', database: null, collection: null }, expiresAt: 1 }] }));
    expect(seen).toHaveLength(3);
    dispose();
  });

  it('sends ten pairs asked in one pass as one request, each pair once', async () => {
    const { requests, commands } = fakeCommands();
    const protection = createRoot(() => createWriteProtection(commands));
    requests[0].resolve(status());
    await flush();
    for (let i = 0; i < 10; i++) protection.known({ id: 'p', database: `db${i}` });
    protection.protectedTarget({ id: 'p', database: 'db0', collection: 'c' });
    protection.known({ id: 'p' });
    expect(requests).toHaveLength(1);
    await flush();
    expect(requests).toHaveLength(2);
    expect(requests[1].scopes).toEqual(Array.from({ length: 10 }, (_, i) => ({ id: 'p', database: `db${i}` })));
  });

  it('drops a reply to an older request', async () => {
    const { requests, commands } = fakeCommands();
    const protection = createRoot(() => createWriteProtection(commands));
    // The poll is still out when a newly asked pair sends its own refresh.
    expect(protection.known({ id: 'p', database: 'prod_eu' })).toBe(false);
    await flush();
    expect(requests).toHaveLength(2);
    requests[1].resolve(status({ databaseMatches: [{ id: 'p', database: 'prod_eu', protected: true }] }));
    await flush();
    expect(protection.known({ id: 'p', database: 'prod_eu' })).toBe(true);
    requests[0].resolve(status());
    await flush();
    expect(protection.status()?.databaseMatches).toHaveLength(1);
    expect(protection.reason({ id: 'p', database: 'prod_eu' })).toBe(
      'Write protected. Open Write protection to allow writes temporarily.',
    );
    expect(protection.reason({ id: 'p', database: 'not_asked' })).toBe('Checking database write protection…');
  });

  it('counts every target as protected after a failed poll, until a poll succeeds', async () => {
    const { requests, commands } = fakeCommands();
    const protection = createRoot(() => createWriteProtection(commands));
    requests[0].resolve(status({ protections: {} }));
    await flush();
    expect(protection.protectedTarget({ id: 'free', database: 'x' })).toBe(false);
    expect(protection.reason({ id: 'free' })).toBe('');
    await flush();
    requests[1].resolve(status({ protections: {} }));
    await flush();
    vi.advanceTimersByTime(1000);
    await flush();
    requests.at(-1)!.reject(new CommandError('WRITE_PROTECTED: Write protection settings are unavailable.'));
    await flush();
    expect(protection.status()).toBeUndefined();
    expect(protection.error()).toBe('WRITE_PROTECTED: Write protection settings are unavailable.');
    expect(protection.protectedTarget({ id: 'free', database: 'x' })).toBe(true);
    expect(protection.reason({ id: 'free' })).toBe('Write protection status unavailable. Writes are blocked until it can be checked.');
    vi.advanceTimersByTime(1000);
    await flush();
    requests.at(-1)!.resolve(status({ protections: {} }));
    await flush();
    expect(protection.error()).toBe('');
    expect(protection.protectedTarget({ id: 'free' })).toBe(false);
  });

  it('refreshes after a change, and not after a failed one', async () => {
    const { requests, commands } = fakeCommands();
    const protection = createRoot(() => createWriteProtection(commands));
    requests[0].resolve(status());
    await flush();
    const change = protection.allow({ id: 'p' }, 5);
    await flush();
    expect(requests).toHaveLength(2);
    requests[1].resolve(status());
    await change;
    vi.mocked(commands.revoke).mockRejectedValueOnce(new CommandError('This scope is not write protected.'));
    await expect(protection.revoke('p', 'a')).rejects.toThrow('This scope is not write protected.');
    expect(requests).toHaveLength(2);
  });
});

describe('WriteProtectionChip', () => {
  const now = Date.UTC(2026, 0, 1);
  const cases: Array<[string, ProtectionStatus | undefined, object, string, string]> = [
    ['no status', undefined, { id: 'p' }, 'Protection unavailable', 'protected'],
    ['a database not answered yet', status(), { id: 'p', database: 'other' }, 'Checking protection…', 'protected'],
    ['only database rules', status(), { id: 'p' }, 'Some databases protected', 'protected'],
    [
      'the connection flag',
      status({ protections: { p: { connection: true, databases: [], databasePatterns: [] } } }),
      { id: 'p' },
      'Write protected',
      'protected',
    ],
    ['no rules', status({ protections: {} }), { id: 'p' }, 'Writes enabled', 'writable'],
    [
      'a covering allowance',
      status({ allowances: [{ id: 'a', scope: { id: 'p', database: null, collection: null }, expiresAt: now + 65_000 }] }),
      { id: 'p' },
      'Writes allowed · 1:05',
      'allowed',
    ],
  ];

  it.each(cases)('%s', async (_, reply, scope, label, state) => {
    vi.setSystemTime(now);
    const { requests, commands } = fakeCommands();
    render(() => {
      const protection = createWriteProtection(commands);
      return (
        <WriteProtectionContext.Provider value={protection}>
          <WriteProtectionChip scope={scope as { id: string }} />
        </WriteProtectionContext.Provider>
      );
    });
    // The chip's own pair sends a second request; only the latest answer counts.
    await flush();
    for (const request of requests) {
      if (reply) request.resolve(reply);
      else request.reject(new CommandError('down'));
    }
    await flush();
    const chip = document.querySelector('.write-protection')!;
    expect(chip.getAttribute('data-state')).toBe(state);
    expect(chip.querySelector('.protection-chip')!.textContent).toBe(label);
    expect(chip.querySelector('.protection-chip')!.getAttribute('title')).toBe(`${label} — Write protection`);
  });

  it('opens the dialog on the chip scope when "Protect all now" fails', async () => {
    vi.setSystemTime(now);
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    const { requests, commands } = fakeCommands();
    vi.mocked(commands.revoke).mockRejectedValueOnce(new CommandError('locked'));
    let opened: unknown;
    render(() => {
      const protection = createWriteProtection(commands);
      const open = protection.open;
      protection.open = (scope) => {
        opened = scope;
        open(scope);
      };
      return (
        <WriteProtectionContext.Provider value={protection}>
          <WriteProtectionChip scope={{ id: 'p' }} />
        </WriteProtectionContext.Provider>
      );
    });
    requests[0].resolve(
      status({ allowances: [{ id: 'a', scope: { id: 'p', database: null, collection: null }, expiresAt: now + 9_000 }] }),
    );
    await flush();
    await user.click(screen.getByRole('button', { name: 'Protect all now' }));
    await flush();
    expect(commands.revoke).toHaveBeenCalledWith('p', undefined);
    expect(opened).toEqual({ id: 'p' });
  });
});
