// Copy and paste of a collection: the clipboard and pending paste of the
// model, why a copy may not start, the target name's rules, the dialog's
// questions and the request it hands to the job manager. The bridge is
// scripted so that listings can be answered out of order; the copy commands
// themselves are tested against FerretDB on the back end and end to end.
import { createWorkspace } from './workspaceFixture';
import { cleanup, render, screen } from '@solidjs/testing-library';
import userEvent from '@testing-library/user-event';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { registerPasteCollection } from '../src/app/copy/PasteCollectionDialog';
import { RegisteredDialogs } from '../src/app/dialogs/DialogRegistry';
import {
  buildCopyRequest,
  copyReason,
  initialPasteName,
  pasteNameProblem,
  pasteProblem,
  type PasteRequest,
  type PasteState,
} from '../src/app/copy/pasteCollection';
import { explorerRequests } from '../src/app/workspace/explorerRequests';
import { WorkspaceModel } from '../src/app/workspace/WorkspaceModel';
import { createQueryApi } from '../src/app/workspace/queryApi';
import { scriptedBridge, settle } from './scriptedBridge';

afterEach(cleanup);

const source = { id: 'c1', database: 'shop', collection: 'orders' };
const sameDatabase: PasteRequest = { source, target: { id: 'c1', database: 'shop' } };
const otherDatabase: PasteRequest = { source, target: { id: 'c1', database: 'archive' } };
const otherConnection: PasteRequest = { source, target: { id: 'c2', database: 'shop' } };

describe('target names', () => {
  it.each([
    ['admin', 'orders', 'Collections cannot be pasted into the admin, local or config databases.'],
    ['Admin', '', 'Collections cannot be pasted into the admin, local or config databases.'],
    ['LOCAL', 'orders', 'Collections cannot be pasted into the admin, local or config databases.'],
    ['config', 'orders', 'Collections cannot be pasted into the admin, local or config databases.'],
    ['shop', '', 'Enter a collection name.'],
    ['shop', 'orders ', 'Collection names cannot contain spaces, $ or control characters.'],
    ['shop', 'or\u00a0ders', 'Collection names cannot contain spaces, $ or control characters.'],
    ['shop', 'or\u2003ders', 'Collection names cannot contain spaces, $ or control characters.'],
    ['shop', 'price$', 'Collection names cannot contain spaces, $ or control characters.'],
    ['shop', 'a\u0007b', 'Collection names cannot contain spaces, $ or control characters.'],
    ['shop', 'a\u0085b', 'Collection names cannot contain spaces, $ or control characters.'],
    ['shop', 'system.views', 'system.* names are reserved for MongoDB.'],
    ['shop', 'System.views', ''],
    ['shop', '.orders', 'Collection names cannot start or end with a dot.'],
    ['shop', 'orders.', 'Collection names cannot start or end with a dot.'],
    ['shop', 'orders.2024', ''],
    ['d'.repeat(60), 'c'.repeat(175), 'The collection name is too long.'],
    ['d'.repeat(60), 'c'.repeat(174), ''],
    // Counted in UTF-16 code units: each of these takes two.
    ['d'.repeat(60), '😀'.repeat(87) + 'c', 'The collection name is too long.'],
  ])('%s . %s', (database, name, problem) => {
    expect(pasteNameProblem(database, name)).toBe(problem);
  });

  it.each([
    ['the same database', sameDatabase, 'orders_copy'],
    ['another database', otherDatabase, 'orders'],
    ['another connection', otherConnection, 'orders'],
  ])('proposes a name in %s', (_, request, name) => {
    expect(initialPasteName(request)).toBe(name);
  });
});

describe('the paste problem and request', () => {
  const state = (changes: Partial<PasteState>): PasteState => ({ name: 'orders', listError: '', existing: [], ...changes });
  it.each<[string, PasteRequest, Partial<PasteState>, string, string]>([
    ['a bad name before anything else', sameDatabase, { name: '', existing: undefined }, 'busy', 'Enter a collection name.'],
    [
      'the source name in its own database',
      sameDatabase,
      {},
      'busy',
      'Choose a different name to paste a copy into the same database.',
    ],
    ['the source name in another database', otherDatabase, {}, '', ''],
    ['a listing under way', otherDatabase, { existing: undefined }, '', 'Checking existing collections…'],
    [
      'a failed listing',
      otherDatabase,
      { existing: undefined, listError: 'x' },
      '',
      "Retry checking the target's collections before pasting.",
    ],
    [
      'an existing name without a mode',
      otherDatabase,
      { existing: ['orders'] },
      'busy',
      'Choose whether to append to or replace the existing collection.',
    ],
    ['an existing name in another letter case', otherDatabase, { existing: ['Orders'] }, '', ''],
    [
      'append without a duplicate rule',
      otherDatabase,
      { existing: ['orders'], mode: 'append' },
      'busy',
      'Choose what to do with documents whose _id already exists.',
    ],
    ['append with a rule, then the model', otherDatabase, { existing: ['orders'], mode: 'append', duplicate: 'skip' }, 'busy', 'busy'],
    ['replace, then the model', otherDatabase, { existing: ['orders'], mode: 'replace' }, 'busy', 'busy'],
  ])('%s', (_, request, changes, reason, problem) => {
    expect(pasteProblem(request, state(changes), () => reason)).toBe(problem);
  });

  it.each<[string, Partial<PasteState>, object]>([
    ['a new name', { name: 'orders_2' }, { targetCollection: 'orders_2', mode: 'new', onDuplicate: null }],
    [
      'a mode chosen for an earlier name that existed',
      { name: 'orders_2', existing: ['orders'], mode: 'append', duplicate: 'overwrite' },
      { targetCollection: 'orders_2', mode: 'new', onDuplicate: null },
    ],
    ['append', { existing: ['orders'], mode: 'append', duplicate: 'newId' }, { mode: 'append', onDuplicate: 'newId' }],
    ['replace', { existing: ['orders'], mode: 'replace', duplicate: 'skip' }, { mode: 'replace', onDuplicate: null }],
  ])('builds %s', (_, changes, expected) => {
    expect(buildCopyRequest(otherConnection, state(changes))).toEqual({
      sourceId: 'c1',
      sourceDatabase: 'shop',
      sourceCollection: 'orders',
      targetId: 'c2',
      targetDatabase: 'shop',
      targetCollection: 'orders',
      ...expected,
    });
  });
});

// ------------------------------------------------------------- the model

function workspace() {
  const bridge = scriptedBridge();
  const [revision, setRevision] = createSignal(0);
  const model = createWorkspace(undefined, () => setRevision((value) => value + 1), createQueryApi(bridge.client), bridge.client);
  return { bridge, model, revision };
}

describe('copy and paste in the model', () => {
  it('copies a collection, tells the frame, and opens one paste at a time', () => {
    const { bridge, model } = workspace();
    registerPasteCollection(model, bridge.client, (id) => id);
    const paste = (id: string, database: string) => void explorerRequests(model).paste(id, database);
    paste('c1', 'archive');
    expect(model.dialogs.state('paste')).toBeUndefined();
    const copied = vi.fn();
    model.onCollectionCopied = copied;
    const target = { ...source };
    model.copyCollection(target);
    target.collection = 'changed';
    expect(copied).toHaveBeenCalledWith(source);
    paste('c1', 'archive');
    expect(model.dialogs.state('paste')).toEqual({ source, target: { id: 'c1', database: 'archive' } });
    const pending = model.dialogs.state('paste');
    paste('c2', 'other');
    expect(model.dialogs.state('paste')).toBe(pending);
  });

  type Setup = (model: WorkspaceModel) => void;
  const connect: Setup = (model) => {
    model.connected('c1');
    model.connected('c2');
  };
  const shellOn =
    (id: string): Setup =>
    (model) => {
      connect(model);
      model.shell.busy = (which?: string) => which === undefined || which === id;
    };
  it.each<[string, Setup, string, string]>([
    ['both connected', connect, 'c2', ''],
    [
      'a view dialog open',
      (model) => (connect(model), (model.viewRequest = { id: 'c1', database: 'shop', name: '', action: 'create' })),
      'c2',
      'Finish the view definition dialog first.',
    ],
    [
      'a new document on the target',
      (model) => (connect(model), (model.insertion = { id: 'c2' } as WorkspaceModel['insertion'])),
      'c2',
      'Finish the new document first.',
    ],
    [
      'a new document elsewhere',
      (model) => (connect(model), (model.insertion = { id: 'c3' } as WorkspaceModel['insertion'])),
      'c2',
      '',
    ],
    [
      'a namespace operation',
      (model) => (connect(model), (model.namespaceOperation = {} as WorkspaceModel['namespaceOperation'])),
      'c2',
      'Finish the namespace operation first.',
    ],
    ['a shell script on the target', shellOn('c2'), 'c2', 'Stop the shell script first.'],
    ['a shell script elsewhere', shellOn('c3'), 'c2', ''],
    [
      'the target disconnected',
      (model) => model.connected('c1'),
      'c2',
      'Connect both the source and target connections before copying.',
    ],
    [
      'the source disconnected',
      (model) => model.connected('c2'),
      'c2',
      'Connect both the source and target connections before copying.',
    ],
    ['one connection, disconnected', () => {}, 'c1', 'Connect before copying.'],
  ])('copyReason with %s', (_, setup, target, reason) => {
    const { model } = workspace();
    setup(model);
    expect(copyReason(model, 'c1', target)).toBe(reason);
  });
});

// ------------------------------------------------------------ the dialog

function mount(request: PasteRequest) {
  const { bridge, model } = workspace();
  model.connected('c1');
  model.connected('c2');
  model.copyCollection(request.source);
  registerPasteCollection(model, bridge.client, (id) => ({ c1: 'Main', c2: 'Archive' })[id] ?? id);
  void explorerRequests(model).paste(request.target.id, request.target.database);
  render(() => <RegisteredDialogs registry={model.dialogs} watch={() => model.changes.read('work')} />);
  return { bridge, model };
}

const nameField = () => screen.getByLabelText('Collection name') as HTMLInputElement;
const submit = () => document.querySelector<HTMLButtonElement>('.paste-collection button[type="submit"]')!;
const status = () => document.querySelector('.paste-status')!.textContent;
const shownDialogs = () =>
  screen
    .queryAllByRole('dialog')
    .filter((dialog) => !dialog.closest('[style*="none"]'))
    .map((dialog) => dialog.getAttribute('aria-label'));

describe('the paste collection dialog', () => {
  it('pastes a new collection: names both ends, checks the name and starts the copy', async () => {
    const user = userEvent.setup();
    const { bridge, model } = mount(otherConnection);
    const heading = document.querySelector('.paste-collection > p')!;
    expect(heading.textContent).toBe('From Main / shop.ordersTo Archive / shop');
    expect(nameField().value).toBe('orders');
    expect(status()).toBe('Checking existing collections…');
    expect(submit().disabled).toBe(true);
    expect(bridge.sent('list_collections')).toEqual([{ id: 'c2', database: 'shop' }]);
    await bridge.answer('list_collections', ['customers']);
    expect(status()).toBe('');
    expect(screen.getByText("Creates shop.orders with the source's documents, indexes and collection options.")).toBeTruthy();

    await user.clear(nameField());
    expect(status()).toBe('Enter a collection name.');
    expect(nameField().getAttribute('aria-invalid')).toBe('true');
    expect(submit().disabled).toBe(true);
    await user.type(nameField(), 'orders ');
    expect(status()).toBe('Collection names cannot contain spaces, $ or control characters.');
    await user.type(nameField(), '{Backspace}{Enter}');
    expect(model.dialogs.isOpen('paste')).toBe(false);
    expect(bridge.sent('start_collection_copy')).toEqual([
      {
        request: {
          sourceId: 'c1',
          sourceDatabase: 'shop',
          sourceCollection: 'orders',
          targetId: 'c2',
          targetDatabase: 'shop',
          targetCollection: 'orders',
          mode: 'new',
          onDuplicate: null,
        },
      },
    ]);
    expect(model.jobs.active()).toHaveLength(1);
  });

  it('keeps the focus on the radio chosen, by a press, an arrow or Space, and its group where it was', async () => {
    const user = userEvent.setup();
    const { bridge } = mount(sameDatabase);
    await bridge.answer('list_collections', ['orders', 'orders_copy']);
    const modes = screen.getByRole('group', { name: 'shop.orders_copy already exists' });
    // Each step: what the user does, and the radio that has the focus and is chosen after it.
    const steps: [string, () => Promise<void>, string][] = [
      ['a press on Append', () => user.click(screen.getByLabelText('Append')), 'Append'],
      ['a press on Skip', () => user.click(screen.getByLabelText('Skip')), 'Skip'],
      ['an arrow from Skip', () => user.keyboard('{ArrowDown}'), 'New _id'],
      ['Space on a chosen radio', () => user.keyboard(' '), 'New _id'],
      ['a press on Replace', () => user.click(screen.getByLabelText('Replace')), 'Replace'],
      ['an arrow back from Replace', () => user.keyboard('{ArrowUp}'), 'Append'],
    ];
    for (const [step, act, chosen] of steps) {
      const radio = screen.getByLabelText(chosen);
      await act();
      expect(document.activeElement, step).toBe(radio);
      expect((radio as HTMLInputElement).checked, step).toBe(true);
      expect(screen.getByRole('group', { name: 'shop.orders_copy already exists' }), step).toBe(modes);
      expect(nameField().value, step).toBe('orders_copy');
    }
  });

  it('asks how to treat an existing collection and confirms a replacement', async () => {
    const user = userEvent.setup();
    const { bridge } = mount(sameDatabase);
    expect(nameField().value).toBe('orders_copy');
    await bridge.answer('list_collections', ['orders', 'orders_copy']);
    expect(screen.getByRole('group', { name: 'shop.orders_copy already exists' })).toBeTruthy();
    expect(status()).toBe('Choose whether to append to or replace the existing collection.');
    expect(submit().textContent).toBe('Append documents');

    await user.click(screen.getByLabelText('Append'));
    expect(status()).toBe('Choose what to do with documents whose _id already exists.');
    await user.click(screen.getByLabelText('Skip'));
    expect(status()).toBe('');

    await user.click(screen.getByLabelText('Replace'));
    expect(screen.queryByRole('group', { name: "When a document's _id already exists" })).toBeNull();
    expect(screen.getByRole('alert').textContent).toMatch(
      /^All documents, indexes and options in shop.orders_copy will be permanently replaced\./,
    );
    expect(submit().textContent).toBe('Replace collection');
    await user.click(submit());
    expect(shownDialogs()).toEqual(['Confirm collection replacement']);
    expect(screen.getByRole('alert').textContent).toBe(
      'Permanently replace shop.orders_copy on Main? All existing documents, indexes and options will be replaced. This cannot be undone.',
    );
    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(shownDialogs()).toEqual(['Paste collection']);
    expect(bridge.sent('start_collection_copy')).toEqual([]);

    await user.click(submit());
    await user.click(screen.getByRole('button', { name: 'Replace collection' }));
    expect(bridge.sent('start_collection_copy')[0]).toMatchObject({
      request: { targetCollection: 'orders_copy', mode: 'replace', onDuplicate: null },
    });
    expect(shownDialogs()).toEqual([]);
  });

  it.each([
    ['the source itself', 'a1', 'a1'],
    ['a namesake on another server', 'a1', 'b2'],
    ['a namesake without an identity', null, null],
  ])('settles a paste onto %s through another connection before asking anything', async (_, mine, theirs) => {
    const user = userEvent.setup();
    const { bridge } = mount(otherConnection);
    await bridge.answer('list_collections', ['orders']);
    expect(status()).toBe('Checking existing collections…');
    expect(screen.queryByRole('group')).toBeNull();
    expect(bridge.sent('collection_identity')).toEqual([
      { id: 'c1', database: 'shop', collection: 'orders' },
      { id: 'c2', database: 'shop', collection: 'orders' },
    ]);
    await bridge.answer('collection_identity', mine);
    await bridge.answer('collection_identity', theirs);
    if (mine !== null && mine === theirs) {
      expect(status()).toBe(
        'The target is the source collection itself, reached through another connection. Choose a different name.',
      );
      expect(submit().disabled).toBe(true);
      expect(screen.queryByRole('group')).toBeNull();
      expect(screen.queryByRole('alert')).toBeNull();
      await user.type(nameField(), '_2');
      expect(status()).toBe('');
      expect(screen.getByText("Creates shop.orders_2 with the source's documents, indexes and collection options.")).toBeTruthy();
    } else {
      expect(screen.getByRole('group', { name: 'shop.orders already exists' })).toBeTruthy();
      expect(status()).toBe('Choose whether to append to or replace the existing collection.');
    }
    expect(bridge.sent('collection_identity')).toHaveLength(2);
  });

  it('blocks pasting until a listing succeeds, and Retry lists again', async () => {
    const user = userEvent.setup();
    const { bridge } = mount(otherDatabase);
    await bridge.refuse('list_collections', 'connection is not connected');
    expect(screen.getByRole('alert').textContent).toBe("Could not list the target's collections. connection is not connected Retry");
    expect(status()).toBe("Retry checking the target's collections before pasting.");
    expect(submit().disabled).toBe(true);
    await user.click(screen.getByRole('button', { name: 'Retry' }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(status()).toBe('Checking existing collections…');
    await bridge.answer('list_collections', ['orders']);
    expect(status()).toBe('Choose whether to append to or replace the existing collection.');
    expect(bridge.sent('list_collections')).toEqual([
      { id: 'c1', database: 'archive' },
      { id: 'c1', database: 'archive' },
    ]);
  });

  it('follows the model: a shell script on the target blocks, its end unblocks', async () => {
    const { bridge, model } = mount(otherConnection);
    await bridge.answer('list_collections', []);
    expect(submit().disabled).toBe(false);
    let running = true;
    model.shell.busy = (id?: string) => running && (id === undefined || id === 'c2');
    model.changed(false);
    await settle();
    expect(status()).toBe('Stop the shell script first.');
    expect(submit().disabled).toBe(true);
    running = false;
    model.changed(false);
    await settle();
    expect(status()).toBe('');
    expect(submit().disabled).toBe(false);
  });

  it('closes on Escape, and the next paste starts afresh', async () => {
    const user = userEvent.setup();
    const { bridge, model } = mount(sameDatabase);
    await user.clear(nameField());
    await user.keyboard('{Escape}');
    expect(model.dialogs.isOpen('paste')).toBe(false);
    expect(shownDialogs()).toEqual([]);
    void explorerRequests(model).paste('c1', 'shop');
    await settle();
    expect(nameField().value).toBe('orders_copy');
    expect(bridge.sent('list_collections')).toHaveLength(2);
  });
});
