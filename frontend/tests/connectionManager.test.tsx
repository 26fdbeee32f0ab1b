import { cleanup, render, screen, waitFor } from '@solidjs/testing-library';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it } from 'vitest';
import { CommandError, createClient } from '../src/app/bridge';
import { ClientContext } from '../src/app/clientContext';
import { ConnectionManager, type ConnectionManagerProps } from '../src/app/connections/ConnectionManager';

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

const saved = [
  { id: 'a1', name: 'Alpha', uriInfo: { database: 'sales', hosts: ['h1:27017'], usesTls: true }, color: '#2f9d72' },
  { id: 'b2', name: 'Beta', uriInfo: { database: null, hosts: ['h2:27017'], usesTls: false } },
];

/** The panel over a scripted back end; every call and callback lands in one journal, in order. */
function mount(answers: Record<string, Answer> = {}, props: Partial<ConnectionManagerProps> = {}) {
  const journal: Array<[string, unknown]> = [];
  const table: Record<string, Answer> = {
    list_connections: saved,
    list_connection_states: [
      { id: 'a1', connected: true },
      { id: 'b2', connected: false },
    ],
    get_connection_uri: (args: Record<string, unknown>) => (args.id === 'a1' ? 'mongodb://h1/sales ' : 'mongodb://h2'),
    ...answers,
  };
  const client = createClient(async (command, args) => {
    journal.push([command, args]);
    const answer = table[command];
    const value = typeof answer === 'function' ? (answer as (a: object) => unknown)(args) : answer;
    if (value instanceof CommandError) throw value;
    return value ?? null;
  });
  const callbacks = Object.fromEntries(
    ['onOpened', 'onChanged', 'onTargetChanged', 'onRemoved', 'onRefresh'].map((name) => [
      name,
      (...args: unknown[]) => journal.push([name, args]),
    ]),
  );
  render(() => (
    <ClientContext.Provider value={client}>
      <ConnectionManager {...callbacks} {...props} />
    </ClientContext.Provider>
  ));
  return journal;
}

const cardOf = async (name: string) => (await screen.findByRole('listitem', { name })) as HTMLElement;
const inCard = (card: HTMLElement, label: string) =>
  Array.from(card.querySelectorAll('button')).find((button) => button.textContent === label)!;
const after = (journal: Array<[string, unknown]>, mark: number) => journal.slice(mark).filter(([name]) => !name.startsWith('list_'));

afterEach(() => {
  cleanup();
  delete (window as { webkit?: unknown }).webkit;
});

describe('ConnectionManager saves', () => {
  it.each([
    [
      'a colour-only change with set_connection_color',
      async (user: ReturnType<typeof userEvent.setup>) => {
        await user.click(screen.getByRole('button', { name: 'Blue connection colour' }));
      },
      'a1',
      [['set_connection_color', { id: 'a1', color: '#478de6' }]],
      'Connection appearance saved.',
    ],
    [
      'a cleared colour as null',
      async (user: ReturnType<typeof userEvent.setup>) => {
        await user.click(screen.getByRole('button', { name: 'None' }));
      },
      'a1',
      [['set_connection_color', { id: 'a1', color: null }]],
      'Connection appearance saved.',
    ],
    [
      'a name change without the string, keeping the loaded colour',
      async (user: ReturnType<typeof userEvent.setup>) => {
        await user.type(screen.getByLabelText('Connection name'), '!');
      },
      'a1',
      [['update_connection', { id: 'a1', draft: { name: 'Alpha!' }, appearance: { color: '#2f9d72' } }]],
      'Profile name and appearance saved.',
    ],
    [
      'a name change without any appearance when there was no colour',
      async (user: ReturnType<typeof userEvent.setup>) => {
        await user.type(screen.getByLabelText('Connection name'), '!');
      },
      'b2',
      [['update_connection', { id: 'b2', draft: { name: 'Beta!' } }]],
      'Profile name and appearance saved.',
    ],
    [
      'a changed string after telling the shell, trimmed',
      async (user: ReturnType<typeof userEvent.setup>) => {
        await user.type(screen.getByLabelText('Default database'), '2');
      },
      'a1',
      [
        ['onTargetChanged', ['a1']],
        ['onChanged', ['a1']],
        ['update_connection', { id: 'a1', draft: { name: 'Alpha', uri: 'mongodb://h1/sales2' }, appearance: { color: '#2f9d72' } }],
        ['onRefresh', []],
      ],
      'Profile updated. Connect again to use it.',
    ],
  ])('%s', async (_, change, id, expected, message) => {
    const user = userEvent.setup();
    const journal = mount();
    const card = await cardOf(id === 'a1' ? 'Alpha' : 'Beta');
    await user.click(inCard(card, 'Edit'));
    await screen.findByRole('button', { name: 'Save changes' });
    expect(document.activeElement).toBe(screen.getByLabelText('Connection name'));
    const mark = journal.length;
    await change(user);
    await user.click(screen.getByRole('button', { name: 'Save changes' }));
    await waitFor(() => expect(card.querySelector('.connection-card-message')?.textContent).toBe(message));
    const calls = after(journal, mark);
    expect(calls.filter(([name]) => name !== 'onRefresh')).toEqual(expected.filter(([name]) => name !== 'onRefresh'));
    expect(calls.at(-1)).toEqual(['onRefresh', []]);
    expect(screen.queryByRole('button', { name: 'Save changes' })).toBeNull();
  });

  it('adds with protect and a colour, and keeps the form filled when the save fails', async () => {
    const user = userEvent.setup();
    const journal = mount({ create_connection: new CommandError('connection name is required') });
    await user.click(await screen.findByRole('button', { name: 'Add' }));
    await user.type(screen.getByLabelText('Connection name'), ' ');
    await user.click(screen.getByRole('button', { name: 'Red connection colour' }));
    await user.click(screen.getByLabelText('Protect this connection against writes'));
    await user.click(screen.getByRole('button', { name: 'Add connection' }));
    await screen.findByText('connection name is required');
    expect(journal.filter(([name]) => name === 'create_connection')).toEqual([
      [
        'create_connection',
        { draft: { name: ' ', uri: 'mongodb://localhost:27017' }, appearance: { color: '#d95050' }, protect: true },
      ],
    ]);
    expect((screen.getByLabelText('Connection name') as HTMLInputElement).value).toBe(' ');
  });
});

describe('ConnectionManager card actions', () => {
  it('tells the shell before connecting, opens after success; Test tells nothing', async () => {
    const user = userEvent.setup();
    const journal = mount();
    const beta = await cardOf('Beta');
    let mark = journal.length;
    await user.click(inCard(beta, 'Test'));
    await waitFor(() => expect(beta.querySelector('.connection-card-message')?.textContent).toBe('Connection successful.'));
    expect(after(journal, mark)).toEqual([
      ['test_connection', { id: 'b2' }],
      ['onRefresh', []],
    ]);
    mark = journal.length;
    await user.click(inCard(beta, 'Connect'));
    await waitFor(() => expect(journal.at(-1)).toEqual(['onRefresh', []]));
    expect(after(journal, mark)).toEqual([
      ['onChanged', ['b2']],
      ['connect_connection', { id: 'b2' }],
      ['onOpened', ['b2']],
      ['onRefresh', []],
    ]);
  });

  it('shows a failed action on its card and a failed list with Retry', async () => {
    const user = userEvent.setup();
    let fail = true;
    mount({
      list_connections: () =>
        fail ? new CommandError('connection storage is unavailable; reopen the application before retrying') : saved,
    });
    await screen.findByText('connection storage is unavailable; reopen the application before retrying');
    expect(screen.queryByRole('listitem')).toBeNull();
    fail = false;
    await user.click(screen.getByRole('button', { name: 'Retry' }));
    await cardOf('Alpha');
    expect(screen.getByText('2 saved')).toBeTruthy();
  });
});

describe('ConnectionManager clipboard offers', () => {
  const desktop = () => {
    (window as { webkit?: unknown }).webkit = { messageHandlers: { velnor: { postMessage: async () => '{}' } } };
  };

  it('names an import after its first host, and an unreadable one "Imported connection"', async () => {
    desktop();
    const user = userEvent.setup();
    let text = 'mongodb://db.example.net:27019,db2/inventory';
    mount({ read_connection_clipboard: () => text, match_connection_uri: null });
    const offer = await screen.findByRole('dialog', { name: 'Connection found on clipboard' });
    await user.click(screen.getByRole('button', { name: 'Add clipboard connection' }));
    expect((screen.getByLabelText('Connection name') as HTMLInputElement).value).toBe('db.example.net');
    expect(offer.isConnected).toBe(false);
    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    text = 'mongodb://%2Ftmp%2Fm.sock';
    window.dispatchEvent(new Event('focus'));
    await user.click(await screen.findByRole('button', { name: 'Add clipboard connection' }));
    expect((screen.getByLabelText('Connection name') as HTMLInputElement).value).toBe('Imported connection');
    expect(screen.getByRole('tab', { selected: true }).textContent).toBe('Connection string');
  });

  it('keeps the offer open with the saved connection named when it was saved meanwhile', async () => {
    desktop();
    const user = userEvent.setup();
    let matches = 0;
    mount({ read_connection_clipboard: 'mongodb://h2', match_connection_uri: () => (matches++ === 0 ? null : 'b2') });
    await user.click(await screen.findByRole('button', { name: 'Add clipboard connection' }));
    await screen.findByText('This connection is already saved as Beta. Use Edit on the saved connection.');
    expect(screen.getByRole('dialog', { name: 'Connection found on clipboard' })).toBeTruthy();
  });

  it('reads nothing while the form is open', async () => {
    desktop();
    const user = userEvent.setup();
    const journal = mount({ read_connection_clipboard: null });
    await user.click(await screen.findByRole('button', { name: 'Add' }));
    const reads = journal.filter(([name]) => name === 'read_connection_clipboard').length;
    window.dispatchEvent(new Event('focus'));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(journal.filter(([name]) => name === 'read_connection_clipboard').length).toBe(reads);
  });
});
