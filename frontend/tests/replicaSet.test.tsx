import { createWorkspace } from './workspaceFixture';
import { cleanup, fireEvent, render, screen, waitFor } from '@solidjs/testing-library';
import userEvent from '@testing-library/user-event';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it } from 'vitest';
import { CommandError, createClient } from '../src/app/bridge';
import type { ReplicaMember, ReplicaSetStatus, ServerInfo } from '../src/app/commandTypes';
import { DatabaseField, listPlacement } from '../src/app/workspace/DatabaseField';
import { ReplicaSetStatusDialog } from '../src/app/workspace/ReplicaSetStatusDialog';
import { StatusBarConnection } from '../src/app/workspace/StatusBarConnection';
import { createQueryApi } from '../src/app/workspace/queryApi';
import { formatCountWithUnit, replicaMemberStateLabel, serverInfoSummary } from '../src/app/workspace/replicaSet';

afterEach(cleanup);

// What the back end answers for its MongoDB 7.0 fixture: a primary, a hidden
// secondary 3 s behind, an unreachable member and an arbiter without a config entry.
const fixture: ReplicaSetStatus = JSON.parse(
  '{"setName":"rs0","serverTime":"2024-08-15T23:06:13.978Z","term":"3","members":[' +
    '{"name":"db0.example.net:27017","selfMember":true,"health":true,"state":1,"stateName":"PRIMARY","hidden":false,"uptimeSeconds":"86400","pingMs":null,"optimeDate":"2024-08-15T23:06:13Z","lagSeconds":0,"lastHeartbeat":null,"lastHeartbeatReceived":null,"heartbeatMessage":null,"syncSource":null,"electionDate":"2024-08-15T05:33:20Z"},' +
    '{"name":"db1.example.net:27017","selfMember":false,"health":true,"state":2,"stateName":"SECONDARY","hidden":true,"uptimeSeconds":"86390","pingMs":"0","optimeDate":"2024-08-15T23:06:10Z","lagSeconds":3,"lastHeartbeat":"2024-08-15T23:06:12.25Z","lastHeartbeatReceived":"2024-08-15T23:06:12.5Z","heartbeatMessage":null,"syncSource":"db0.example.net:27017","electionDate":null},' +
    '{"name":"db2.example.net:27017","selfMember":false,"health":false,"state":8,"stateName":"(not reachable/healthy)","hidden":false,"uptimeSeconds":"0","pingMs":"0","optimeDate":null,"lagSeconds":null,"lastHeartbeat":"2024-08-15T23:06:12Z","lastHeartbeatReceived":null,"heartbeatMessage":"Error connecting to db2.example.net:27017 :: caused by :: Connection refused","syncSource":null,"electionDate":null},' +
    '{"name":"arbiter.example.net:27017","selfMember":false,"health":true,"state":7,"stateName":"ARBITER","hidden":null,"uptimeSeconds":"86390","pingMs":"1","optimeDate":null,"lagSeconds":null,"lastHeartbeat":"2024-08-15T23:06:12.1Z","lastHeartbeatReceived":"2024-08-15T23:06:12.2Z","heartbeatMessage":null,"syncSource":null,"electionDate":null}]}',
);

const member = (changes: Partial<ReplicaMember>): ReplicaMember => ({ ...fixture.members[1], ...changes });
const grouped = (digits: string) => new Intl.NumberFormat().format(BigInt(digits));

describe('the words of a snapshot', () => {
  it.each([
    [{ stateName: 'SECONDARY', state: 2, hidden: false }, 'SECONDARY'],
    [{ stateName: null, state: 9, hidden: false }, 'State 9'],
    [{ stateName: null, state: null, hidden: null }, 'Unknown'],
    [{ stateName: 'SECONDARY', state: 2, hidden: true }, 'SECONDARY · Hidden'],
  ])('state label of %j', (changes, label) => expect(replicaMemberStateLabel(member(changes))).toBe(label));

  it.each([
    ['1234567', 'ms', `${grouped('1234567')} ms`],
    // 2^60 + 1: beyond exact floating point, every digit stays.
    ['1152921504606846977', 'ms', `${grouped('1152921504606846977')} ms`],
    [null, 's', '—'],
  ])('count %s %s', (text, unit, shown) => {
    expect(formatCountWithUnit(text, unit)).toBe(shown);
    if (text) expect(shown.replace(/\D/g, '')).toBe(text);
  });

  it.each([
    [{ version: '7.0.14', topology: 'replicaSet', setName: 'rs0' }, 'MongoDB 7.0.14 · replica set rs0'],
    [{ version: '7.0.14', topology: 'replicaSet', setName: '' }, 'MongoDB 7.0.14 · replica set'],
    [{ version: null, topology: 'sharded', setName: null }, 'sharded cluster'],
    [{ version: '', topology: 'standalone', setName: null }, 'standalone'],
    [{ version: '7.0.14', topology: 'standalone', setName: null }, 'MongoDB 7.0.14 · standalone'],
  ] as [ServerInfo, string][])('summary of %j', (info, text) => expect(serverInfoSummary(info)).toBe(text));
});

function connectedModel(answer: (command: string) => Promise<unknown>) {
  const client = createClient((command) => answer(command));
  const [revision, setRevision] = createSignal(0);
  const model = createWorkspace(undefined, () => setRevision((value) => value + 1), createQueryApi(client), client);
  model.ensure('c1');
  model.connected('c1');
  return { model, revision };
}

function openDialog(answer: (command: string) => Promise<unknown>) {
  const setup = connectedModel(answer);
  render(() => <ReplicaSetStatusDialog target={{ id: 'c1' }} model={setup.model} name={() => 'Cluster'} onClose={() => {}} />);
  return setup;
}

const rows = () =>
  Array.from(document.querySelectorAll('.replica-set-table tbody tr')).map((row) => [
    ...Array.from(row.children).map((cell) => cell.textContent),
    row.classList.contains('replica-member-attention'),
  ]);

describe('the replica-set dialog', () => {
  it('shows the back end snapshot: summary, highlighted members, lag, pings and details', async () => {
    openDialog(async () => fixture);
    await screen.findByText('Member details');
    expect(screen.getByText('Cluster').tagName).toBe('STRONG');
    const summary = Array.from(document.querySelectorAll('.replica-set-summary dd')).map((cell) => cell.textContent);
    expect(summary).toEqual(['rs0', 'db0.example.net:27017', '2024-08-15T23:06:13.978Z', '3']);
    expect(document.querySelector('.replica-set-health')!.textContent).toBe(
      `3 of 4 members reachable. ${'Some members are unavailable, in a transitional state, or have unknown status.'}`,
    );
    expect(
      screen.queryByText(
        'No reachable primary reported in this snapshot. The set may be electing a primary or experiencing an outage.',
      ),
    ).toBeNull();
    expect(rows()).toEqual([
      ['db0.example.net:27017 Observer', 'PRIMARY', 'Up', '0 s', '—', '2024-08-15T23:06:13Z', false],
      ['db1.example.net:27017', 'SECONDARY · Hidden', 'Up', '3 s', '0 ms', '2024-08-15T23:06:10Z', false],
      ['db2.example.net:27017', '(not reachable/healthy)', 'Down', '—', '0 ms', '—', true],
      ['arbiter.example.net:27017', 'ARBITER', 'Up', '—', '1 ms', '—', false],
    ]);
    expect(
      screen.getByText(
        'Hidden-member settings are unavailable for some members. Reading them requires replSetGetConfig access; refresh to retry.',
      ),
    ).toBeTruthy();
    const details = Array.from(document.querySelectorAll('.replica-member-detail'));
    expect(details.map((detail) => detail.querySelector('summary')!.textContent)).toEqual([
      'db0.example.net:27017 · PRIMARY · Up',
      'db1.example.net:27017 · SECONDARY · Hidden · Up',
      'db2.example.net:27017 · (not reachable/healthy) · Down',
      'arbiter.example.net:27017 · ARBITER · Up',
    ]);
    expect(details[0].textContent).toContain('Uptime');
    expect(details[1].textContent).toContain('Continuous communication with observer');
    expect(details[2].textContent).toContain(
      'Heartbeat message: Error connecting to db2.example.net:27017 :: caused by :: Connection refused',
    );
    expect(details[3].querySelector('dd')!.textContent).toBe('Unknown');
    expect(screen.getByText(/^Updated /)).toBeTruthy();
  });

  it('two primaries: no primary alert; an unknown state or health is highlighted; nobody observed', async () => {
    const primary = (name: string) =>
      member({ name, selfMember: false, state: 1, stateName: 'PRIMARY', lagSeconds: null, hidden: false });
    openDialog(async () => ({
      ...fixture,
      serverTime: null,
      term: null,
      members: [
        primary('a:1'),
        primary('b:1'),
        member({ name: 'c:1', state: 3, stateName: 'RECOVERING', lagSeconds: null, hidden: false }),
        member({ name: 'd:1', health: null, lagSeconds: null, hidden: false }),
        member({ name: 'e:1', state: null, stateName: null, lagSeconds: null, hidden: false, pingMs: '1234567' }),
      ],
    }));
    await screen.findByText('Member details');
    expect(
      screen.queryByText(
        'No reachable primary reported in this snapshot. The set may be electing a primary or experiencing an outage.',
      ),
    ).toBeNull();
    expect(
      screen.queryByText(
        'Hidden-member settings are unavailable for some members. Reading them requires replSetGetConfig access; refresh to retry.',
      ),
    ).toBeNull();
    const summary = Array.from(document.querySelectorAll('.replica-set-summary dd')).map((cell) => cell.textContent);
    expect(summary).toEqual(['rs0', 'Not reported', 'Not reported', 'Not reported']);
    expect(rows().map((row) => [row[1], row[2], row[3], row[4], row[6]])).toEqual([
      ['PRIMARY', 'Up', '—', '0 ms', false],
      ['PRIMARY', 'Up', '—', '0 ms', false],
      ['RECOVERING', 'Up', '—', '0 ms', true],
      ['SECONDARY', 'Unknown', '—', '0 ms', true],
      ['Unknown', 'Up', '—', `${grouped('1234567')} ms`, true],
    ]);
  });

  it('all healthy primary, secondary and arbiter: no attention sentence; no healthy primary: the alert', async () => {
    openDialog(async () => ({ ...fixture, members: [fixture.members[0], fixture.members[1], fixture.members[3]] }));
    await screen.findByText('Member details');
    expect(document.querySelector('.replica-set-health')!.textContent).toBe('3 of 3 members reachable. ');
    expect(document.querySelectorAll('.replica-member-attention')).toHaveLength(0);
    cleanup();
    openDialog(async () => ({ ...fixture, members: [member({ health: false, state: 1 })] }));
    await screen.findByText(
      'No reachable primary reported in this snapshot. The set may be electing a primary or experiencing an outage.',
    );
  });

  it('a failure shows the back end text; a disconnect while loading drops the reply for good', async () => {
    let reply!: { resolve: (value: unknown) => void; reject: (reason: unknown) => void };
    const { model } = openDialog(() => new Promise((resolve, reject) => (reply = { resolve, reject })));
    screen.getByText('Loading replica set status…');
    expect((screen.getByRole('button', { name: 'Refreshing…' }) as HTMLButtonElement).disabled).toBe(true);
    const failure =
      'This server or hosted service does not support replica set status. Connect directly to a replica set that permits replSetGetStatus; some hosted tiers restrict this command.';
    reply.reject(new CommandError(failure));
    await screen.findByText(failure);
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(screen.queryByText(failure)).toBeNull();
    model.invalidate('c1');
    reply.resolve(fixture);
    await screen.findByText(
      'The connection target changed or disconnected. Close and reopen replica set status on the intended connection.',
    );
    model.connected('c1');
    await waitFor(() => expect(screen.queryByText('Member details')).toBeNull());
    expect((screen.getByRole('button', { name: 'Refresh' }) as HTMLButtonElement).disabled).toBe(true);
    expect(
      screen.getByText(
        'The connection target changed or disconnected. Close and reopen replica set status on the intended connection.',
      ),
    ).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Close' })).toBeTruthy();
  });
});

describe('the status bar', () => {
  it('goes from connecting to the server summary, and says when details are unavailable', async () => {
    let info: { resolve: (value: unknown) => void; reject: (reason: unknown) => void } | undefined;
    const { model } = connectedModel(() => new Promise((resolve, reject) => (info = { resolve, reject })));
    model.invalidate('c1');
    const attempt = { resolve: () => {} } as { resolve: () => void };
    void model.connect('c1', () => new Promise<void>((resolve) => (attempt.resolve = resolve)));
    render(() => <StatusBarConnection model={model} owner="c1" name={() => 'Local'} />);
    const item = () => screen.getByLabelText('Active connection');
    expect(item().textContent).toBe('Local · connecting…');
    expect(item().getAttribute('data-state')).toBe('disconnected');
    attempt.resolve();
    await waitFor(() => expect(item().getAttribute('data-state')).toBe('connected'));
    expect(item().textContent).toBe('Local');
    await waitFor(() => expect(info).toBeDefined());
    info!.resolve({ version: '7.0.42', topology: 'standalone', setName: null });
    await waitFor(() => expect(item().textContent).toBe('Local · MongoDB 7.0.42 · standalone'));

    model.invalidate('c1');
    await waitFor(() => expect(item().textContent).toBe('Local · not connected'));
    info = undefined;
    model.connected('c1');
    await waitFor(() => expect(info).toBeDefined());
    info!.reject(new CommandError('Could not read server details.'));
    await waitFor(() => expect(item().textContent).toBe('Local · server details unavailable'));
  });
});

describe('the name field', () => {
  it('opens on ArrowDown at the current value, filters as one types, picks with Enter and Tab', async () => {
    const user = userEvent.setup();
    const [value, setValue] = createSignal('sales');
    render(() => (
      <DatabaseField value={value()} choices={['admin', 'sales', 'shop']} searchable label="Database" onChange={setValue} />
    ));
    const input = screen.getByRole('combobox', { name: 'Database' });
    expect(screen.getByRole('button', { name: 'Show databases' })).toBeTruthy();
    await user.click(input);
    await user.keyboard('{ArrowDown}');
    const selected = () => screen.getByRole('option', { selected: true }).textContent;
    expect(selected()).toBe('sales');
    await user.keyboard('{ArrowDown}{ArrowDown}');
    expect(selected()).toBe('admin');
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('listbox')).toBeNull();
    await user.clear(input);
    await user.type(input, 'sh');
    expect(value()).toBe('sh');
    expect(screen.getAllByRole('option').map((option) => option.textContent)).toEqual(['shop']);
    await user.keyboard('{Enter}');
    expect(value()).toBe('shop');
    expect(document.activeElement).toBe(input);
    await user.keyboard('{ArrowDown}{Control>}a{/Control}');
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it.each([
    // Below the input when it fits.
    [{ left: 20, top: 100, bottom: 130, width: 120 }, 3, { width: 800, height: 600 }, { left: 20, top: 130, width: 180, height: 98 }],
    // Above when there is no room below; never closer than 8 px to the window's edge.
    [
      { left: 700, top: 500, bottom: 530, width: 300 },
      20,
      { width: 800, height: 600 },
      { left: 492, top: 252, width: 300, height: 248 },
    ],
    [{ left: 0, top: 10, bottom: 40, width: 400 }, 1, { width: 200, height: 600 }, { left: 8, top: 40, width: 184, height: 38 }],
  ])('placement %#', (input, entries, window, placed) => expect(listPlacement(input, entries, window)).toEqual(placed));
});
