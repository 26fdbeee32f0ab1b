// The users and roles manager, its editor and the privilege editor in the
// page: what reaches change_access, how each outcome is shown, the model's
// busy and draft guards, and answers that arrive too late. The bridge is
// scripted so that replies come in the order a test needs; the commands
// themselves run against FerretDB in the back end's and end-to-end tests.
import { createWorkspace } from './workspaceFixture';
import { cleanup, fireEvent, render, screen } from '@solidjs/testing-library';
import userEvent from '@testing-library/user-event';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { registerAccessManager } from '../src/app/access/AccessManager';
import { PrivilegeEditor } from '../src/app/access/PrivilegeEditor';
import { ClientContext } from '../src/app/clientContext';
import { RegisteredDialogs } from '../src/app/dialogs/DialogRegistry';
import { explorerRequests } from '../src/app/workspace/explorerRequests';
import { createQueryApi } from '../src/app/workspace/queryApi';
import { bson } from './bsonOf';
import { scriptedBridge, settle } from './scriptedBridge';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const ana = bson({ _id: 'admin.ana', user: 'ana', db: 'admin', roles: [{ role: 'read', db: 'shop' }] });
const APPLIED = 'Access change applied. Reload to see the current permissions.';
const UNKNOWN =
  'The outcome is unknown. Reload and check the user or role before making another change. Password changes cannot be verified by reading the user.';

function mount(database = 'admin') {
  const bridge = scriptedBridge();
  const [revision, setRevision] = createSignal(0);
  const model = createWorkspace(undefined, () => setRevision((value) => value + 1), createQueryApi(bridge.client), bridge.client);
  model.connected('c1');
  registerAccessManager(model, bridge.client, () => 'Main');
  void explorerRequests(model).access('c1', database);
  render(() => (
    <ClientContext.Provider value={bridge.client}>
      <RegisteredDialogs registry={model.dialogs} watch={revision} />
    </ClientContext.Provider>
  ));
  return { bridge, model };
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const alerts = () => screen.queryAllByRole('alert').map((alert) => alert.textContent);

describe('the users and roles manager', () => {
  it('creates a user with its password and roles, and empties the password after a refusal', async () => {
    const user = userEvent.setup();
    const { bridge, model } = mount();
    expect(await bridge.answer('access_info', [ana])).toEqual({ id: 'c1', database: 'admin', kind: 'user', name: null });
    expect(screen.getByRole('table', { name: 'Users' }).textContent).toContain('shop.read');
    await user.click(button('Create user'));
    const create = () => screen.getAllByRole('button', { name: 'Create user' }).at(-1) as HTMLButtonElement;
    await user.type(screen.getByLabelText('User name'), 'bob');
    expect(create().disabled).toBe(true);
    await user.type(screen.getByLabelText('New password'), 'secret');
    expect(model.access.draft()).toBe(true);
    expect(model.exitBlocker()).toBe('Save or discard the user or role draft first.');
    await user.click(create());
    expect(model.accessBusy()).toBe(true);
    expect(model.exitBlocker()).toBe('A user or role change is running. Wait for it to finish.');
    void explorerRequests(model).access('c1', 'shop');
    expect(model.dialogs.state('access')).toEqual({ id: 'c1', database: 'admin' });
    expect(button('Cancel').disabled).toBe(true);
    const sent = await bridge.answer('change_access', {
      status: 'rejected',
      code: 51003,
      codeName: 'Location51003',
      message: 'User "bob@shop" already exists',
    });
    expect(sent).toEqual({
      id: 'c1',
      database: 'admin',
      edit: { kind: 'user', action: 'create', name: 'bob', definition: '{roles: []}', password: 'secret' },
    });
    expect(alerts()).toContain('The user already exists (code 51003 Location51003): User "bob@shop" already exists.');
    expect((screen.getByLabelText('User name') as HTMLInputElement).value).toBe('bob');
    expect((screen.getByLabelText('New password') as HTMLInputElement).value).toBe('');
    expect(create().disabled).toBe(true);
    // The emptied password is what stands between the user and another try:
    // the focus waits there, not on the button it disabled.
    expect(document.activeElement).toBe(screen.getByLabelText('New password'));
    expect(model.accessBusy()).toBe(false);
  });

  it('keeps the focus on Create role while it runs and shows the refusal in its action row', async () => {
    const user = userEvent.setup();
    const { bridge } = mount();
    await bridge.answer('access_info', [ana]);
    await user.click(screen.getByRole('tab', { name: 'Roles' }));
    await bridge.answer('access_info', []);
    await user.click(button('Create role'));
    await user.type(screen.getByLabelText('Role name'), 'auditor');
    const create = screen.getAllByRole('button', { name: 'Create role' }).at(-1) as HTMLButtonElement;
    await user.click(create);
    await settle();
    expect(document.activeElement).toBe(create);
    expect(create.getAttribute('aria-busy')).toBe('true');
    await user.click(create);
    expect(bridge.sent('change_access')).toHaveLength(1);
    await bridge.answer('change_access', {
      status: 'rejected',
      code: 59,
      codeName: 'CommandNotFound',
      message: "no such command: 'createRole'",
    });
    expect(alerts()).toEqual([
      "MongoDB rejected the access-management command (code 59 CommandNotFound): no such command: 'createRole'.",
    ]);
    expect(screen.getByRole('alert').closest('.dialog-actions')).toBe(create.closest('.dialog-actions'));
    expect(document.activeElement).toBe(create);
    expect(create.disabled).toBe(false);
    expect(create.hasAttribute('aria-busy')).toBe(false);
  });

  it.each([
    ['applied', { status: 'applied' }, APPLIED, true],
    ['unknown', { status: 'unknown' }, UNKNOWN, false],
    [
      'unknown with what the server said',
      { status: 'unknown', code: 64, codeName: 'WriteConcernFailed', message: 'waiting for replication timed out' },
      `${UNKNOWN} MongoDB said (code 64 WriteConcernFailed): waiting for replication timed out.`,
      false,
    ],
    ['lost', new Error('bridge gone'), 'The reply was lost. Reload and check the user or role before making another change.', false],
  ] as const)('an %s deletion closes the question and shows its notice', async (_, reply, notice, reloads) => {
    const user = userEvent.setup();
    const { bridge } = mount();
    await bridge.answer('access_info', [ana]);
    await user.click(button('Delete ana'));
    expect(screen.getByRole('dialog', { name: 'Confirm user deletion' }).textContent).toContain('Delete user admin.ana on Main?');
    await user.click(button('Delete user'));
    if (reply instanceof Error) await bridge.refuse('change_access', reply.message);
    else {
      const sent = await bridge.answer('change_access', reply);
      expect(sent.edit).toEqual({ kind: 'user', action: 'drop', name: 'ana', definition: '{}', password: null });
    }
    expect(screen.queryByRole('dialog', { name: 'Confirm user deletion' })).toBeNull();
    expect(document.querySelector('.access-notice')!.textContent).toBe(notice);
    expect(bridge.sent('access_info')).toHaveLength(reloads ? 2 : 1);
    expect(screen.queryByRole('table')).toBeNull();
  });

  it('freezes for good once the connection is replaced, and drops the answer it was waiting for', async () => {
    const { bridge, model } = mount('shop');
    model.invalidate('c1');
    await bridge.answer('access_info', [ana]);
    expect(alerts()).toContain('The connection changed or disconnected. Close and reopen this manager to reload its current target.');
    model.connected('c1');
    await settle();
    expect(screen.queryByRole('table')).toBeNull();
    for (const name of ['Change database', 'Refresh']) expect(button(name).disabled).toBe(true);
    expect(screen.getByRole('tab', { name: 'Roles' }).getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(screen.getByRole('tab', { name: 'Roles' }));
    expect(bridge.sent('access_info')).toHaveLength(1);
  });

  it('opens a built-in role read-only and drops a list that the user no longer waits for', async () => {
    const user = userEvent.setup();
    const { bridge } = mount();
    await bridge.answer('access_info', []);
    expect(screen.getByText('No users in this database.')).toBeTruthy();
    await user.click(screen.getByRole('tab', { name: 'Roles' }));
    const builtin = bson({ role: 'read', db: 'admin', isBuiltin: true, roles: [] });
    await bridge.answer('access_info', [builtin]);
    expect(screen.getByRole('table', { name: 'Roles' }).textContent).toContain('Built-in');
    expect(button('Delete read').disabled).toBe(true);
    await user.click(button('Open read'));
    await bridge.answer('access_info', [builtin]);
    expect(screen.getByRole('heading', { name: 'View built-in role' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Save changes' })).toBeNull();
    expect(screen.queryByLabelText('New password')).toBeNull();
    expect((document.querySelector('details.access-details') as HTMLDetailsElement).open).toBe(true);
    await user.click(button('Back'));
    expect(screen.getByRole('table', { name: 'Roles' })).toBeTruthy();
  });

  it('reports a user deleted meanwhile, and Escape leaves a clean editor without asking', async () => {
    const user = userEvent.setup();
    const { bridge, model } = mount();
    await bridge.answer('access_info', [ana]);
    await user.click(button('Open ana'));
    expect(await bridge.answer('access_info', [])).toEqual({ id: 'c1', database: 'admin', kind: 'user', name: 'ana' });
    expect(alerts()).toContain('This user or role no longer exists. Refresh the list.');
    await user.click(button('Open ana'));
    await bridge.answer('access_info', [ana]);
    expect(screen.getByRole('heading', { name: 'Edit user' })).toBeTruthy();
    expect(alerts()).toEqual([]);
    // The editor opens as the read that brought it ends: its first field takes
    // the focus, not the read-only details at its end.
    expect(document.activeElement).toBe(screen.getByLabelText('New password'));
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog', { name: 'Discard changes?' })).toBeNull();
    expect(screen.getByRole('table', { name: 'Users' })).toBeTruthy();
    expect(document.activeElement).toBe(button('Close'));
    expect(model.dialogs.isOpen('access')).toBe(true);
    await user.keyboard('{Escape}');
    expect(model.dialogs.isOpen('access')).toBe(false);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('keeps Escape in the database chooser and opens the typed database with Enter', async () => {
    const user = userEvent.setup();
    const { bridge, model } = mount();
    await bridge.answer('access_info', []);
    await user.click(button('Change database'));
    const field = screen.getByLabelText('Authentication database') as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    await user.keyboard('{Escape}');
    expect(screen.queryByLabelText('Authentication database')).toBeNull();
    expect(model.dialogs.isOpen('access')).toBe(true);
    expect(document.activeElement).toBe(button('Change database'));
    await user.keyboard('{Enter}');
    await user.clear(screen.getByLabelText('Authentication database'));
    await user.type(screen.getByLabelText('Authentication database'), ' $external {Enter}');
    expect(bridge.sent('access_info').at(-1)).toEqual({ id: 'c1', database: '$external', kind: 'user', name: null });
    await bridge.answer('access_info', []);
    await user.click(screen.getByRole('tab', { name: 'Roles' }));
    await bridge.answer('access_info', []);
    expect(button('Create role').disabled).toBe(true);
    await user.keyboard('{Home}');
    expect(document.activeElement).toBe(screen.getByRole('tab', { name: 'Users' }));
    await bridge.answer('access_info', []);
    expect(button('Create user').disabled).toBe(false);
  });
});

describe('the role rows', () => {
  it('looks up roles 200 ms after the last change of the source database', async () => {
    vi.useFakeTimers();
    const { bridge } = mount();
    await bridge.answer('access_info', []);
    fireEvent.click(button('Create user'));
    await settle();
    fireEvent.click(button('Add role'));
    await settle();
    const source = screen.getByLabelText('Source Database 1') as HTMLInputElement;
    fireEvent.input(source, { target: { value: 'sh' } });
    vi.advanceTimersByTime(150);
    fireEvent.input(source, { target: { value: 'shop' } });
    expect(screen.getByText('Loading roles from shop…')).toBeTruthy();
    vi.advanceTimersByTime(199);
    expect(bridge.sent('access_info')).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(bridge.sent('access_info').at(-1)).toEqual({ id: 'c1', database: 'shop', kind: 'role', name: null });
    await bridge.refuse('access_info', 'no rights');
    expect(screen.getByText('Role suggestions unavailable. You can still type a role name.')).toBeTruthy();
  });
});

describe('the privilege editor', () => {
  function editor(text: string, loaded?: unknown, database = 'admin') {
    const bridge = scriptedBridge();
    const changes: string[] = [];
    const validity: boolean[] = [];
    const [locked, setLocked] = createSignal(false);
    render(() => (
      <ClientContext.Provider value={bridge.client}>
        <PrivilegeEditor
          id="c1"
          database={database}
          version="5.0.14"
          text={text}
          {...(loaded === undefined ? {} : { loaded: bson(loaded) })}
          disabled={locked()}
          onValidity={(flag) => validity.push(flag)}
          onChange={(changed) => changes.push(changed)}
        />
      </ClientContext.Provider>
    ));
    return { bridge, changes, validity, setLocked };
  }

  it('opens a grant outside the role database in Advanced BSON and drops a parse overtaken by typing', async () => {
    const user = userEvent.setup();
    const loaded = [{ resource: { db: 'sales', collection: '' }, actions: ['find'] }];
    const { bridge, changes } = editor('[{ resource: { db: "sales", collection: "" }, actions: ["find"] }]', loaded, 'shop');
    expect(alerts()).toEqual(['Roles outside admin can grant privileges only within their own database.']);
    expect(screen.getByRole('tab', { name: 'Advanced BSON' }).getAttribute('aria-selected')).toBe('true');
    await user.click(screen.getByRole('tab', { name: 'Visual' }));
    expect(bridge.sent('parse_document_edit')).toEqual([
      { source: '{ privileges: [{ resource: { db: "sales", collection: "" }, actions: ["find"] }] }' },
    ]);
    expect(screen.getByText('Reading privileges…')).toBeTruthy();
    await user.type(screen.getByLabelText('Direct privileges'), ' ');
    await bridge.answer('parse_document_edit', bson({ privileges: [] }));
    expect(screen.getByRole('tab', { name: 'Advanced BSON' }).getAttribute('aria-selected')).toBe('true');
    expect(changes.at(-1)).toBe('[{ resource: { db: "sales", collection: "" }, actions: ["find"] }] ');
    await user.click(screen.getByRole('tab', { name: 'Visual' }));
    await bridge.answer('parse_document_edit', bson({ privileges: {} }));
    expect(alerts()).toEqual(['Privileges must be an array. Keep editing in Advanced BSON.']);
  });

  it.each([
    ['an answer', (bridge: ReturnType<typeof scriptedBridge>) => bridge.answer('parse_document_edit', bson({ privileges: [] }))],
    ['a failure', (bridge: ReturnType<typeof scriptedBridge>) => bridge.refuse('parse_document_edit', 'bridge gone')],
  ] as const)('reads the text again on the next click after dropping %s that came while the editor was locked', async (_, reply) => {
    const user = userEvent.setup();
    const { bridge, setLocked, validity } = editor('{}', {});
    expect(screen.getByRole('tab', { name: 'Advanced BSON' }).getAttribute('aria-selected')).toBe('true');
    await user.click(screen.getByRole('tab', { name: 'Visual' }));
    expect(screen.getByText('Reading privileges…')).toBeTruthy();
    setLocked(true);
    await reply(bridge);
    setLocked(false);
    await settle();
    expect(screen.queryByText('Reading privileges…')).toBeNull();
    expect(screen.getByRole('tab', { name: 'Advanced BSON' }).getAttribute('aria-selected')).toBe('true');
    await user.click(screen.getByRole('tab', { name: 'Visual' }));
    expect(bridge.sent('parse_document_edit')).toHaveLength(2);
    await bridge.answer('parse_document_edit', bson({ privileges: {} }));
    expect(alerts()).toEqual(['Privileges must be an array. Keep editing in Advanced BSON.']);
    expect(validity.at(-1)).toBe(true);
  });

  it('adds actions through the picker, hides what the server lacks, and reports the start text after an undo', async () => {
    const user = userEvent.setup();
    const text = '[{ resource: { cluster: true }, actions: ["listDatabases"] }]';
    const { changes, validity } = editor(text, [{ resource: { cluster: true }, actions: ['listDatabases'] }]);
    expect(validity.at(-1)).toBe(true);
    await user.click(button('Add allowed action'));
    const picker = screen.getByRole('dialog', { name: 'Add allowed actions' });
    expect(picker.textContent).not.toContain('getClusterParameter');
    expect(picker.textContent).not.toContain('listDatabases');
    await user.click(screen.getByRole('checkbox', { name: /\btop\b/ }));
    await user.click(screen.getByRole('checkbox', { name: /hostInfo/ }));
    expect(picker.textContent).toContain('2 actions selected');
    await user.click(button('Add selected actions'));
    expect(JSON.parse(changes.at(-1)!)).toEqual([{ resource: { cluster: true }, actions: ['listDatabases', 'top', 'hostInfo'] }]);
    await user.click(button('Remove top from privilege 1'));
    await user.click(button('Remove hostInfo from privilege 1'));
    expect(changes.at(-1)).toBe(text);
    await user.selectOptions(screen.getByLabelText('Resource 1'), 'collection');
    expect(alerts()).toEqual(['Choose or enter a database for each privilege.']);
    expect(validity.at(-1)).toBe(false);
    await user.click(screen.getByRole('tab', { name: 'Advanced BSON' }));
    expect(alerts()).toEqual(['Complete or remove the incomplete visual privilege before switching to Advanced BSON.']);
    expect(screen.getByRole('tab', { name: 'Visual' }).getAttribute('aria-selected')).toBe('true');
  });
});
