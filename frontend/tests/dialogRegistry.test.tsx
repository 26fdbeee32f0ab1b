import { cleanup, render, screen } from '@solidjs/testing-library';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it } from 'vitest';
import { DialogRegistry, RegisteredDialogs, shownEntries } from '../src/app/dialogs/DialogRegistry';
import type { MenuEntry } from '../src/app/kit/ContextMenu';
import type { CollectionTarget } from '../src/app/workspace/explorerRequests';

afterEach(cleanup);

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/** A registry with an "indexes" dialog whose request lives in a plain slot, as a feature keeps it in the model. */
function setup(refuse = false) {
  const [revision, setRevision] = createSignal(0);
  const registry = new DialogRegistry(() => setRevision((value) => value + 1));
  const slot: { request?: CollectionTarget } = {};
  registry.register({
    name: 'indexes',
    open: (request) => {
      if (refuse || slot.request) return;
      slot.request = request;
      setRevision((value) => value + 1);
    },
    current: () => slot.request,
    clear: () => (slot.request = undefined),
    render: (request, close, hidden) => (
      <div role="dialog" aria-label={`Indexes of ${request.collection}`} hidden={hidden()}>
        <button type="button" onClick={close}>
          Close
        </button>
      </div>
    ),
  });
  render(() => <RegisteredDialogs registry={registry} watch={revision} />);
  return { registry, slot, setRevision };
}

const target = { id: 'c1', database: 'shop', collection: 'orders' };

describe('the dialog registry', () => {
  it('mounts an opened dialog, clears its request on close and settles the opening then', async () => {
    const { registry, slot } = setup();
    let settled = false;
    void registry.open('indexes', target).then(() => (settled = true));
    expect(screen.getByRole('dialog', { name: 'Indexes of orders' })).toBeTruthy();
    await settle();
    expect(settled).toBe(false);
    screen.getByRole('button', { name: 'Close' }).click();
    await settle();
    expect(slot.request).toBeUndefined();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(settled).toBe(true);
  });

  it('settles an opening when the request goes by another path, and a late close leaves a newer dialog open', async () => {
    const { registry, slot, setRevision } = setup();
    let settled = false;
    void registry.open('indexes', target).then(() => (settled = true));
    const first = slot.request;
    slot.request = undefined;
    setRevision((value) => value + 1);
    await settle();
    expect(settled).toBe(true);
    void registry.open('indexes', { ...target, collection: 'items' });
    registry.close('indexes', first);
    expect(screen.getByRole('dialog', { name: 'Indexes of items' })).toBeTruthy();
  });

  it.each([
    ['an unregistered dialog', 'schema' as const, false],
    ['a refused request', 'indexes' as const, true],
  ])('settles at once for %s and shows nothing', async (_, name, refuse) => {
    const { registry } = setup(refuse);
    let settled = false;
    void registry.open(name, target).then(() => (settled = true));
    await settle();
    expect(settled).toBe(true);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it.each([
    ['to the control it was opened from', false, 'Second'],
    ['to the tab stop of its widget when that control went away', true, 'First'],
  ])('gives focus back %s', async (_, removed, focused) => {
    const { registry } = setup();
    const toolbar = document.createElement('div');
    toolbar.setAttribute('role', 'toolbar');
    for (const [label, tabIndex] of [
      ['First', 0],
      ['Second', -1],
    ] as const) {
      const item = document.createElement('button');
      item.textContent = label;
      item.tabIndex = tabIndex;
      toolbar.append(item);
    }
    document.body.append(toolbar);
    const opener = toolbar.lastElementChild as HTMLButtonElement;
    opener.focus();
    void registry.open('indexes', target);
    screen.getByRole('button', { name: 'Close' }).focus();
    if (removed) opener.remove();
    screen.getByRole('button', { name: 'Close' }).click();
    await settle();
    expect(document.activeElement?.textContent).toBe(focused);
    toolbar.remove();
  });

  it('hides the open dialogs while told to', () => {
    const { registry } = setup();
    void registry.open('indexes', target);
    registry.hide(true);
    expect(screen.getByRole('dialog', { hidden: true }).hidden).toBe(true);
    registry.hide(false);
    expect(screen.getByRole('dialog').hidden).toBe(false);
  });
});

describe('the entries a menu shows', () => {
  const run = () => {};
  const labels = (entries: MenuEntry[]): unknown[] =>
    entries.map((entry) =>
      'separator' in entry ? '—' : 'children' in entry ? { [entry.label]: labels(entry.children) } : entry.label,
    );
  it.each<[string, MenuEntry[], unknown[]]>([
    [
      'entries of unregistered dialogs go',
      [
        { label: 'A', run },
        { label: 'B', opens: 'schema', run },
      ],
      ['A'],
    ],
    ['registered ones stay', [{ label: 'A', opens: 'indexes', run }], ['A']],
    [
      'separators left leading, doubled or trailing go',
      [
        { label: 'X', opens: 'schema', run },
        { separator: true },
        { label: 'A', run },
        { separator: true },
        { label: 'Y', opens: 'access', run },
        { separator: true },
        { label: 'B', run },
        { separator: true },
      ],
      ['A', '—', 'B'],
    ],
    [
      'a submenu left empty goes',
      [
        { label: 'Tools', children: [{ label: 'S', opens: 'schema', run }, { separator: true }] },
        {
          label: 'More',
          children: [
            { label: 'I', opens: 'indexes', run },
            { label: 'S', opens: 'schema', run },
          ],
        },
      ],
      [{ More: ['I'] }],
    ],
  ])('%s', (_, entries, shown) => {
    expect(labels(shownEntries(entries, { has: (name) => name === 'indexes' }))).toEqual(shown);
  });
});
