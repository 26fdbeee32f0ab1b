import { cleanup, render, screen, waitFor } from '@solidjs/testing-library';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it } from 'vitest';
import { createClient } from '../src/app/bridge';
import { ClientContext } from '../src/app/clientContext';
import type { WriteProtectionStatus } from '../src/app/commandTypes';
import { WriteProtectionProvider, useWriteProtection } from '../src/app/protection/WriteProtection';
import { ruleLineMessage } from '../src/app/protection/rules';

afterEach(cleanup);

const far = Date.now() + 600_000;

function mount(status: () => WriteProtectionStatus, initial: { id: string; database?: string; collection?: string }) {
  const calls: Array<[string, object]> = [];
  const client = createClient(async (command, args) => {
    calls.push([command, args]);
    if (command === 'write_protection_status') return status();
    if (command === 'list_connections')
      return [
        { id: 'c1', name: 'Main', uriInfo: { database: null, hosts: ['h:1'], usesTls: false } },
        { id: 'c2', name: 'Other', uriInfo: { database: null, hosts: ['h:2'], usesTls: false } },
      ];
    return null;
  });
  function Opener() {
    useWriteProtection()!.open(initial);
    return null;
  }
  render(() => (
    <ClientContext.Provider value={client}>
      <WriteProtectionProvider>
        <Opener />
      </WriteProtectionProvider>
    </ClientContext.Provider>
  ));
  return calls;
}

const base = (): WriteProtectionStatus => ({
  protections: { c1: { connection: false, databases: ['sales'], databasePatterns: ['^prod_'] } },
  allowances: [
    { id: 'x3', scope: { id: 'c1', database: 'sales', collection: 'orders' }, expiresAt: far },
    { id: 'x2', scope: { id: 'c1', database: 'sales', collection: null }, expiresAt: far },
    { id: 'x4', scope: { id: 'c1', database: 'archive', collection: null }, expiresAt: far },
    { id: 'x1', scope: { id: 'c1', database: null, collection: null }, expiresAt: far },
    { id: 'o1', scope: { id: 'c2', database: null, collection: null }, expiresAt: far },
  ],
  databaseMatches: [],
});

describe('WriteProtectionDialog', () => {
  it('lists the connection allowances by specificity, then label, with what covers the target', async () => {
    mount(base, { id: 'c1', database: 'sales', collection: 'orders' });
    const list = await screen.findByRole('region', { name: 'Active temporary allowances' });
    await waitFor(() => expect(list.querySelectorAll('li')).toHaveLength(4));
    expect(Array.from(list.querySelectorAll('li > div:first-child > strong')).map((item) => item.textContent)).toEqual([
      'Entire connection',
      'Database: archive',
      'Database: sales',
      'sales.orders',
    ]);
    expect(list.querySelector('h4')!.textContent).toBe('Active allowances (4)');
    expect(screen.getByRole('status').textContent).toBe(
      'This target is already covered by: Database: sales, Entire connection. A narrower allowance will not remove that access.',
    );
    expect(screen.getByRole('button', { name: 'Protect now: Database: archive' })).toBeTruthy();
    expect((screen.getByLabelText('Protected databases') as HTMLTextAreaElement).value).toBe('sales\n/^prod_/');
  });

  it('shows a rule-text failure as "Error: " and the message, and sends nothing', async () => {
    const user = userEvent.setup();
    const calls = mount(base, { id: 'c1' });
    const rules = (await screen.findByLabelText('Protected databases')) as HTMLTextAreaElement;
    await waitFor(() => expect(rules.value).toBe('sales\n/^prod_/'));
    await user.clear(rules);
    await user.type(rules, 'orders{Enter}{Enter}/^prod_/{Enter}/x');
    await user.click(screen.getByRole('button', { name: 'Save protection settings' }));
    expect(screen.getByRole('alert').textContent).toBe(`Error: ${ruleLineMessage(4)}`);
    expect(calls.some(([command]) => command === 'set_write_protection')).toBe(false);
    expect(rules.value).toBe('orders\n\n/^prod_/\n/x');
  });

  it('refills the form when the stored entry changes, and sends empty lists for an empty text', async () => {
    const user = userEvent.setup();
    let current = base();
    const calls = mount(() => current, { id: 'c1' });
    const rules = (await screen.findByLabelText('Protected databases')) as HTMLTextAreaElement;
    await waitFor(() => expect(rules.value).toBe('sales\n/^prod_/'));
    current = { ...current, protections: { c1: { connection: true, databases: [], databasePatterns: [] } } };
    await waitFor(() => expect(rules.value).toBe(''), { timeout: 2500 });
    const all = screen.getByLabelText('Protect all databases on this connection') as HTMLInputElement;
    expect(all.checked).toBe(true);
    await user.click(all);
    await user.click(screen.getByRole('button', { name: 'Save protection settings' }));
    await waitFor(() =>
      expect(calls.filter(([command]) => command === 'set_write_protection')).toEqual([
        ['set_write_protection', { id: 'c1', protection: { connection: false, databases: [], databasePatterns: [] } }],
      ]),
    );
  });

  it('replaces a rules file the back end cannot use only once the user confirms', async () => {
    const user = userEvent.setup();
    // As the back end answers them: protection's words, without its internal marker.
    const unreadable =
      'The write protection file /data/write-protection.json cannot be read. Writes are blocked until you ' +
      'replace it: save new settings in Write protection and confirm the replacement.';
    const unavailable = 'Write protection settings are unavailable. Writes are blocked; reopen Velnor before retrying.';
    let failure = unavailable;
    const calls = mount(
      () => {
        throw Object.assign(new Error(failure), { name: 'CommandError' });
      },
      { id: 'c1' },
    );
    const save = () => screen.getByRole('button', { name: 'Save protection settings' }) as HTMLButtonElement;
    // Settings that are merely unavailable cannot be replaced from here.
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe(unavailable));
    expect(save().disabled).toBe(true);

    failure = unreadable;
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe(unreadable), { timeout: 2500 });
    await user.type(screen.getByLabelText('Protected databases'), 'sales');
    await user.click(save());
    const question = screen.getByRole('group', { name: 'Replace the write protection file' });
    expect(question.textContent).toContain('Replace the write protection file?');
    expect(calls.some(([command]) => command === 'set_write_protection')).toBe(false);
    await user.click(screen.getByRole('button', { name: 'Keep the file' }));
    expect(screen.queryByRole('group', { name: 'Replace the write protection file' })).toBeNull();
    expect(calls.some(([command]) => command === 'set_write_protection')).toBe(false);

    await user.click(save());
    await user.click(screen.getByRole('button', { name: 'Replace file and save' }));
    await waitFor(() =>
      expect(calls.filter(([command]) => command === 'set_write_protection')).toEqual([
        [
          'set_write_protection',
          { id: 'c1', protection: { connection: false, databases: ['sales'], databasePatterns: [] }, replaceUnreadable: true },
        ],
      ]),
    );
  });
});
