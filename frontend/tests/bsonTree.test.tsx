import { cleanup, fireEvent, render, screen, waitFor } from '@solidjs/testing-library';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { UserSettings } from '../src/app/settings/UserSettings';
import type { BsonField, BsonValue } from '../src/app/values/bsonValue';
import { BsonTree, type BsonTreeProps } from '../src/app/values/BsonTree';
import { type InlineEditHandle } from '../src/app/values/BsonValueCell';
import { indicatorTooltipPosition, markerText, rangeText, splitLiteral } from '../src/app/values/HiddenCharacters';
import { copiedValueText, createClipboardState } from '../src/app/values/propertyActions';
import { QUERY_CONDITION_DRAG_TYPE } from '../src/app/values/queryConditionDrag';

import { ValueDisplayProvider } from '../src/app/values/ValueDisplay';
import { setValueAtPath } from '../src/app/values/bsonSource';
import { summarizeValue } from '../src/app/values/valueSummary';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  document.body.innerHTML = '';
});

const base: UserSettings = { version: 1, uiFontSize: 14, resultFontSize: 12, rowDensity: 'comfortable', showBsonTypes: true };
const str = (value: string): BsonValue => ({ type: 'string', value });
const int = (value: number): BsonValue => ({ type: 'int32', value });
const doc = (...fields: [string, BsonValue][]): BsonValue => ({
  type: 'object',
  fields: fields.map(([name, value]): BsonField => ({ name, value })),
});
const OID: BsonValue = { type: 'objectId', value: '65a1b2c3d4e5f60718293a4b' };

function renderTree(props: Partial<BsonTreeProps> & { value: BsonValue }, settings: Partial<UserSettings> = {}) {
  const [current] = createSignal<UserSettings>({ ...base, ...settings });
  return render(() => (
    <ValueDisplayProvider settings={current} onJsonFormatChange={() => {}}>
      <button type="button">Before the detail</button>
      <div data-detail-area="">
        <BsonTree label="Document" path="doc" hideRoot defaultExpanded {...props} />
      </div>
    </ValueDisplayProvider>
  ));
}

const rows = () => Array.from(document.querySelectorAll<HTMLElement>('[data-bson-row]'));
const names = () => rows().map((row) => row.querySelector('.bson-tree-name')!.textContent);
const rowNamed = (label: string) => rows().find((row) => row.querySelector('.bson-tree-name')!.textContent === label)!;
const valueOf = (label: string) => rowNamed(label).querySelector<HTMLElement>('.bson-value')!;
const menuItems = () =>
  Array.from(document.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')).map((button) => ({
    label: button.textContent,
    disabled: button.disabled,
  }));
function openMenu(label: string) {
  fireEvent.keyDown(rowNamed(label), { key: 'ContextMenu' });
}
function clickItem(label: string) {
  Array.from(document.querySelectorAll<HTMLButtonElement>('[role="menuitem"]'))
    .find((button) => button.textContent === label)!
    .click();
}

/** An edit handle whose submit answers from a list, recording what it got. */
function editHandle(answers: unknown[] = [undefined]) {
  const [active, setActive] = createSignal(true);
  const log: { submitted: BsonValue[]; sources: string[]; cancelled: number; detached: number } = {
    submitted: [],
    sources: [],
    cancelled: 0,
    detached: 0,
  };
  const handle: InlineEditHandle = {
    active,
    updateSource: (source) => log.sources.push(source),
    cancel: () => {
      log.cancelled++;
      setActive(false);
    },
    detach: () => log.detached++,
    submit: (value) => {
      log.submitted.push(value);
      const answer = answers.shift();
      if (answer instanceof Promise) return answer as Promise<string | undefined>;
      if (answer && typeof answer === 'object' && 'reject' in answer) return Promise.reject((answer as { reject: unknown }).reject);
      if (answer === undefined) setActive(false);
      return Promise.resolve(answer as string | undefined);
    },
  };
  return { handle, log };
}

describe('tree rows', () => {
  it.each([
    ['', '""'],
    [' a', '" a"'],
    ['a ', '"a "'],
    ['a\tb', '"a\\tb"'],
    ['a\u0085b', '"a\u0085b"'],
    ['plain', 'plain'],
  ])('labels the member %j as %s', (name, label) => {
    renderTree({ value: doc([name, int(1)]) });
    expect(names()).toEqual([label]);
  });

  it.each([
    ['natural', ['b', 'A', 'a']],
    ['alphabetical', ['A', 'a', 'b']],
  ] as const)('orders members %s', (propertyOrder, expected) => {
    renderTree({ value: doc(['b', int(1)], ['A', int(2)], ['a', int(3)]) }, { propertyOrder });
    expect(names()).toEqual(expected);
  });

  it('sorts accents with their letters and keeps document order on ties', () => {
    renderTree({ value: doc(['é', int(1)], ['f', int(2)], ['E', int(3)], ['e', int(4)]) }, { propertyOrder: 'alphabetical' });
    expect(names()).toEqual(['é', 'E', 'e', 'f']);
  });

  it('labels elements by position and nests their rows', () => {
    renderTree({ value: doc(['items', { type: 'array', values: [int(1), doc(['x', int(2)])] }]) });
    expect(names()).toEqual(['items']);
    fireEvent.click(screen.getByRole('button', { name: 'Expand items' }));
    expect(names()).toEqual(['items', '[0]', '[1]']);
    expect(screen.getByRole('button', { name: 'Collapse items' }).textContent).toBe('-');
    expect(screen.getByRole('button', { name: 'Expand [1]' }).textContent).toBe('+');
  });

  it.each([
    [str('a\tb'), 'a⇥b', 'Hidden characters: Contains tab'],
    [str(''), '', 'Hidden characters: Empty string'],
    [str('  x'), '  x', 'Hidden characters: Leading 2 × space'],
    [
      str('r\r\n\u2028\u0001'),
      'r␍↵↵⟨U+0001⟩',
      'Hidden characters: Trailing carriage return · Trailing line break · Trailing invisible character (U+2028) · Trailing invisible character (U+0001)',
    ],
    [str('plain'), 'plain', undefined],
  ])('shows %j with markers and its indicator', (value, shown, indicator) => {
    renderTree({ value: doc(['s', value]) });
    expect(valueOf('s').textContent).toBe(shown);
    const button = rowNamed('s').querySelector('.bson-hidden-indicator');
    expect(button?.getAttribute('aria-label')).toBe(indicator);
  });

  it('keeps the real character on each marker', () => {
    expect(splitLiteral('a\tb\u2029')).toEqual([{ text: 'a' }, { character: '\t' }, { text: 'b' }, { character: '\u2029' }]);
    expect(['\t', '\n', '\r', '\u2028', '\u2029', '\u007f'].map(markerText)).toEqual(['⇥', '↵', '␍', '↵', '↵', '⟨U+007F⟩']);
    renderTree({ value: doc(['s', str('a\tb')]) });
    const marker = valueOf('s').querySelector<HTMLElement>('[data-hidden-char]')!;
    expect([marker.dataset.hiddenChar, marker.title, valueOf('s').querySelector<HTMLElement>('.bson-literal')!.title]).toEqual([
      '\t',
      'Only tab',
      'a\tb',
    ]);
  });

  it.each([
    [str(''), 'auto', [true]],
    [str('x'), 'auto', [false]],
    [str(' x'), 'auto', [true]],
    [str('x'), 'always', [true]],
    [str(''), 'never', [false]],
    [{ type: 'regex', pattern: 'p', options: '' }, 'auto', [false, true]],
    [{ type: 'legacyUuid', base64: 'MyIRAFVEd2aImaq7zN3u/w==' }, 'always', [true]],
  ] as const)('bounds the literals of %j where quoting mode %s would quote them', (value, valueQuotes, bounded) => {
    renderTree({ value: doc(['v', value as BsonValue]) }, { valueQuotes });
    const literals = Array.from(valueOf('v').querySelectorAll('.bson-literal'));
    expect(literals.map((literal) => literal.classList.contains('bson-literal-bounded'))).toEqual(bounded);
  });

  it('copies a selection across rows and markers with the real characters and without the chrome', () => {
    renderTree({ value: doc(['first', str('x\ty')], ['second', str('p\nq')]) });
    const text = (label: string) => valueOf(label).querySelector('.bson-literal')!;
    const range = document.createRange();
    range.setStart(text('first').lastChild!, 0);
    range.setEnd(text('second').firstChild!, 1);
    expect(rangeText(range)).toBe('y\nsecond p');
    range.setStart(text('first').firstChild!, 0);
    range.setEnd(text('second').lastChild!, 1);
    expect(rangeText(range)).toBe('x\ty\nsecond p\nq');
    const marker = text('second').querySelector('[data-hidden-char]')!;
    range.setStart(marker.firstChild!, 0);
    range.setEnd(marker.firstChild!, 1);
    expect(rangeText(range)).toBe('\n');
  });

  it.each([
    [
      { type: 'legacyUuid', base64: 'MyIRAFVEd2aImaq7zN3u/w==' },
      'csharp',
      'luuid',
      'Legacy UUID · interpreted as C#',
      '00112233-4455-6677-8899-aabbccddeeff',
    ],
    [
      { type: 'legacyUuid', base64: 'MyIRAFVEd2aImaq7zN3u/w==' },
      'python',
      'luuid',
      'Legacy UUID · interpreted as Python',
      '33221100-5544-7766-8899-aabbccddeeff',
    ],
    [
      { type: 'csUuid', value: '00112233-4455-6677-8899-aabbccddeeff' },
      'java',
      'luuid',
      'Legacy UUID · interpreted as Java',
      '66774455-0011-2233-ffee-ddccbbaa9988',
    ],
    [
      { type: 'md5', value: 'd41d8cd98f00b204e9800998ecf8427e' },
      'csharp',
      'md5',
      'MD5 digest · binary subtype 5',
      'd41d8cd98f00b204e9800998ecf8427e',
    ],
    [{ type: 'date', milliseconds: '-62167219200001' }, 'csharp', 'date', null, 'DateMillis("-62167219200001")'],
    [{ type: 'binary', subtype: 128, base64: 'AAE=' }, 'csharp', 'binary', null, 'subtype: 128 (0x80), base64: AAE='],
    [{ type: 'regex', pattern: 'a\tb', options: 'i' }, 'csharp', 'regex', null, 'pattern: a⇥b, options: i'],
    [{ type: 'timestamp', time: 5, increment: 2 }, 'csharp', 'timestamp', null, 'time: 5, increment: 2'],
    [{ type: 'double', value: -0 }, 'csharp', 'double', null, '-0'],
    [doc(['a', int(1)], ['b', int(2)]), 'csharp', 'object', null, '2 fields'],
    [{ type: 'minKey' }, 'csharp', 'minKey', null, 'minKey'],
  ] as const)('shows %j with its badge', (value, legacyUuidRepresentation, badge, title, text) => {
    renderTree({ value: doc(['v', value as BsonValue]) }, { legacyUuidRepresentation });
    const row = rowNamed('v');
    const badgeElement = row.querySelector('.bson-type-badge')!;
    expect([badgeElement.textContent, badgeElement.getAttribute('title'), valueOf('v').textContent]).toEqual([badge, title, text]);
  });

  it('shows dates in the chosen format with the relative part and the ISO title', () => {
    vi.spyOn(Date, 'now').mockReturnValue(Date.parse('2026-09-21T17:30:00.000Z'));
    renderTree(
      { value: doc(['d', { type: 'date', iso: '2026-09-21T14:30:00.000Z' }]) },
      { dateFormat: 'utc', showRelativeTime: true },
    );
    expect(valueOf('d').textContent).toBe('2026-09-21 14:30:00Z (3 hours ago)');
    expect(valueOf('d').title).toBe('2026-09-21T14:30:00.000Z');
  });

  it('marks unsaved changes on members only', () => {
    renderTree({
      value: doc(['a', int(1)], ['b', int(2)]),
      hideRoot: false,
      isChanged: (indices) => indices.length === 0 || indices[0] === 1,
    });
    expect(rows().map((row) => row.querySelector('.bson-tree-changed')?.getAttribute('aria-label') ?? null)).toEqual([
      null,
      null,
      'Unsaved change to b',
    ]);
  });

  it('loads a reference once per key and shows nothing for a failed load', async () => {
    const load = vi.fn(async () => 'Blue');
    const [key, setKey] = createSignal('k1');
    const failing = vi.fn(async () => {
      throw new Error('gone');
    });
    renderTree({
      value: doc(['ref', int(7)], ['bad', int(8)]),
      references: {
        display: (path) => (path[0] === 'ref' ? { key: key(), load } : { key: 'b', load: failing }),
        preview: (path) => (path[0] === 'ref' ? () => {} : undefined),
        actions: () => [],
      },
    });
    await waitFor(() => expect(rowNamed('ref').querySelector('.bson-reference')?.textContent).toBe('[Blue]'));
    expect(rowNamed('bad').querySelector('.bson-reference')).toBeNull();
    expect(failing).toHaveBeenCalledTimes(1);
    setKey('k1');
    expect(load).toHaveBeenCalledTimes(1);
    setKey('k2');
    await waitFor(() => expect(load).toHaveBeenCalledTimes(2));
    expect(screen.getByRole('button', { name: 'Preview reference for ref' }).title).toBe('Preview referenced documents');
  });
});

describe('editing', () => {
  const document1 = doc(
    ['_id', doc(['inner', int(1)])],
    ['n', int(3)],
    ['s', str('x')],
    ['t', { type: 'timestamp', time: 1, increment: 1 }],
  );

  it('never edits _id or anything below it', () => {
    const onEditValue = vi.fn();
    const onInlineEdit = vi.fn();
    renderTree({ value: document1, onEditValue, onInlineEdit });
    fireEvent.click(screen.getByRole('button', { name: 'Expand _id' }));
    for (const label of ['_id', 'inner']) {
      fireEvent.dblClick(valueOf(label));
      fireEvent.keyDown(rowNamed(label), { key: 'Enter' });
      openMenu(label);
      expect(menuItems().map((item) => item.label)).not.toContain('Edit value');
      fireEvent.keyDown(document.querySelector('[role="menu"]')!, { key: 'Escape' });
    }
    expect(onEditValue).not.toHaveBeenCalled();
    expect(onInlineEdit).not.toHaveBeenCalled();
  });

  it('opens the value editor for values that are not typed as text', () => {
    const onEditValue = vi.fn();
    const onInlineEdit = vi.fn();
    renderTree({ value: document1, onEditValue, onInlineEdit });
    fireEvent.dblClick(valueOf('t'));
    expect(onEditValue).toHaveBeenCalledWith([3]);
    expect(onInlineEdit).not.toHaveBeenCalled();
  });

  it('calls no callback the host took away after the rows were drawn', () => {
    const [editing, setEditing] = createSignal(true);
    const onEditValue = vi.fn();
    const onInlineEdit = vi.fn(() => undefined);
    renderTree({
      value: document1,
      get onEditValue() {
        return editing() ? onEditValue : undefined;
      },
      get onInlineEdit() {
        return editing() ? onInlineEdit : undefined;
      },
    });
    setEditing(false);
    // An exception in an event handler reaches the page's error event, not the caller.
    const errors: unknown[] = [];
    const record = (event: ErrorEvent) => {
      errors.push(event.error);
      event.preventDefault();
    };
    window.addEventListener('error', record);
    for (const label of ['n', 't']) {
      fireEvent.dblClick(valueOf(label));
      fireEvent.keyDown(rowNamed(label), { key: 'Enter' });
    }
    window.removeEventListener('error', record);
    expect(errors).toEqual([]);
    expect(onEditValue).not.toHaveBeenCalled();
    expect(onInlineEdit).not.toHaveBeenCalled();
    setEditing(true);
    fireEvent.dblClick(valueOf('t'));
    expect(onEditValue).toHaveBeenCalledWith([3]);
  });

  it('does nothing when the host gives no handle', () => {
    const onInlineEdit = vi.fn(() => undefined);
    renderTree({ value: document1, onEditValue: vi.fn(), onInlineEdit });
    fireEvent.keyDown(rowNamed('n'), { key: 'Enter' });
    expect(onInlineEdit).toHaveBeenCalledWith([1]);
    expect(document.querySelector('.bson-inline-editor')).toBeNull();
  });

  it('keeps an int32 of 3.5 open with the parser message, and closes unchanged without a submit', () => {
    const { handle, log } = editHandle();
    renderTree({ value: document1, onEditValue: vi.fn(), onInlineEdit: () => handle });
    fireEvent.keyDown(rowNamed('n'), { key: 'Enter' });
    const input = screen.getByLabelText('Edit n') as HTMLInputElement;
    expect([input.value, document.activeElement, input.getAttribute('spellcheck')]).toEqual(['3', input, 'false']);
    fireEvent.input(input, { target: { value: '3.5' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(screen.getByRole('alert').textContent).toBe('Enter a whole number between -2147483648 and 2147483647.');
    expect(input.getAttribute('aria-invalid')).toBe('true');
    expect(log.submitted).toEqual([]);
    expect(log.sources).toEqual(['3.5']);
    fireEvent.input(input, { target: { value: '3' } });
    expect(document.querySelector('.bson-inline-status')!.textContent).toBe('Enter or leave field to apply · Esc to cancel');
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(document.querySelector('.bson-inline-editor')).toBeNull();
    expect([log.submitted, log.cancelled, log.detached]).toEqual([[], 1, 1]);
    expect(document.activeElement).toBe(rowNamed('n'));
  });

  it.each([
    ['an error message', ['Write blocked'], 'Write blocked'],
    ['a rejection with an Error', [{ reject: new Error('Network down') }], 'Network down'],
    ['a rejection with a non-message', [{ reject: 42 }], '42'],
  ])('keeps the editor open on %s', async (_case, answers, shown) => {
    const { handle, log } = editHandle(answers);
    renderTree({ value: document1, onEditValue: vi.fn(), onInlineEdit: () => handle });
    fireEvent.dblClick(valueOf('n'));
    const input = screen.getByLabelText('Edit n') as HTMLInputElement;
    fireEvent.input(input, { target: { value: ' 42 ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe(shown));
    expect(log.submitted).toEqual([int(42)]);
    expect(input.readOnly).toBe(false);
    fireEvent.input(input, { target: { value: '43' } });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('keeps the focus on the edited row when the host shows the saved value', async () => {
    const [value, setValue] = createSignal<BsonValue>(document1);
    const [settings] = createSignal<UserSettings>(base);
    render(() => (
      <ValueDisplayProvider settings={settings} onJsonFormatChange={() => {}}>
        <BsonTree
          label="Document"
          path="doc"
          hideRoot
          value={value()}
          onEditValue={() => {}}
          onInlineEdit={(indices) => {
            const [active, setActive] = createSignal(true);
            return {
              active,
              updateSource: () => {},
              cancel: () => setActive(false),
              detach: () => {},
              submit: async (next) => {
                setValue(setValueAtPath(value(), indices, next));
                setActive(false);
              },
            };
          }}
        />
      </ValueDisplayProvider>
    ));
    rowNamed('n').focus();
    fireEvent.keyDown(rowNamed('n'), { key: 'Enter' });
    const input = screen.getByLabelText('Edit n');
    fireEvent.input(input, { target: { value: '9' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(valueOf('n').textContent).toBe('9'));
    expect(document.activeElement).toBe(rowNamed('n'));
  });

  it('is read-only while saving and closes on success', async () => {
    let finish!: (answer: undefined) => void;
    const { handle, log } = editHandle([new Promise((resolve) => (finish = resolve))]);
    renderTree({ value: document1, onEditValue: vi.fn(), onInlineEdit: () => handle });
    fireEvent.dblClick(valueOf('s'));
    const input = screen.getByLabelText('Edit s') as HTMLTextAreaElement;
    expect(input.tagName).toBe('TEXTAREA');
    fireEvent.input(input, { target: { value: 'y' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(document.querySelector('.bson-inline-status')!.textContent).toBe('Saving…'));
    expect(input.readOnly).toBe(true);
    fireEvent.keyDown(input, { key: 'Escape' });
    expect(log.cancelled).toBe(0);
    finish(undefined);
    await waitFor(() => expect(document.querySelector('.bson-inline-editor')).toBeNull());
    expect(log.submitted).toEqual([str('y')]);
  });

  it('cancels on Escape, keeps keys inside the editor, and closes when the edit stops being active', () => {
    const first = editHandle();
    const second = editHandle();
    const handles = [first.handle, second.handle];
    renderTree({ value: document1, onEditValue: vi.fn(), onInlineEdit: () => handles.shift() });
    fireEvent.dblClick(valueOf('s'));
    const input = screen.getByLabelText('Edit s');
    for (const key of ['ArrowLeft', 'ArrowUp', 'ContextMenu']) fireEvent.keyDown(input, { key });
    fireEvent.contextMenu(input);
    fireEvent.dblClick(input);
    expect([document.activeElement, document.querySelector('[role="menu"]')]).toEqual([input, null]);
    fireEvent.keyDown(input, { key: 'Escape' });
    expect([first.log.cancelled, first.log.detached]).toEqual([1, 1]);
    expect(document.activeElement).toBe(rowNamed('s'));
    fireEvent.keyDown(rowNamed('s'), { key: 'Enter' });
    expect(screen.getByLabelText('Edit s')).toBeTruthy();
    second.handle.cancel();
    expect(document.querySelector('.bson-inline-editor')).toBeNull();
    expect(second.log.detached).toBe(1);
  });

  it.each([
    ['boolean', { type: 'boolean', value: true }, 'SELECT', undefined, false],
    ['date', { type: 'date', iso: '2026-01-01T00:00:00.000Z' }, 'INPUT', 'ISO date/time with timezone (Z or ±HH:MM)', false],
    ['uuid', { type: 'uuid', value: '00112233-4455-6677-8899-aabbccddeeff' }, 'INPUT', undefined, true],
    [
      'legacyUuid',
      { type: 'legacyUuid', base64: 'MyIRAFVEd2aImaq7zN3u/w==' },
      'INPUT',
      'Plain GUID or LUUID() uses your preference · CSUUID(), JUUID(), PYUUID() override encoding',
      true,
    ],
    [
      'md5',
      { type: 'md5', value: 'd41d8cd98f00b204e9800998ecf8427e' },
      'INPUT',
      '32 hexadecimal digits or MD5("…") · encodes an existing digest, without hashing text',
      false,
    ],
  ] as const)('gives %s its input, picker, generator and hint', (_type, value, tag, hint, generator) => {
    const { handle, log } = editHandle();
    renderTree({ value: doc(['v', value as BsonValue]), onEditValue: vi.fn(), onInlineEdit: () => handle });
    fireEvent.dblClick(valueOf('v'));
    expect(screen.getByLabelText('Edit v').tagName).toBe(tag);
    expect(document.querySelector('.bson-inline-hint')?.textContent).toBe(hint);
    expect(!!document.querySelector('.date-picker-toggle')).toBe(value.type === 'date');
    const button = screen.queryByRole('button', { name: 'Generate UUID' });
    expect(!!button).toBe(generator);
    if (button) {
      expect(button.title).toBe('Fill or replace with a random UUID (v4)');
      fireEvent.click(button);
      expect((screen.getByLabelText('Edit v') as HTMLInputElement).value).toMatch(
        /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/,
      );
      expect(log.sources).toHaveLength(1);
    }
  });
});

describe('menus and dragging', () => {
  const arrayDocument = doc(
    ['_id', OID],
    ['items', { type: 'array', values: [str('x')] }],
    ['a.b', int(1)],
    ['$x', int(2)],
    ['n', int(3)],
  );

  it('offers the six groups for a root member', () => {
    renderTree({
      value: arrayDocument,
      onEditValue: vi.fn(),
      onRenameProperty: vi.fn(),
      onToggleField: vi.fn(),
      isFieldPinned: (field) => field === 'n',
      onFilter: vi.fn(),
      propertyActions: () => [{ label: 'Group by this', run: () => {} }],
      references: { display: () => undefined, preview: () => undefined, actions: () => [{ label: 'Open reference', run: () => {} }] },
    });
    openMenu('n');
    expect(document.querySelector('[role="menu"]')!.getAttribute('aria-label')).toBe('Field "n"');
    expect(menuItems().map((item) => item.label)).toEqual([
      'Edit value',
      'Rename property',
      'Unpin n',
      'Copy property name',
      'Copy property value',
      'Filter by this value',
      'Exclude this value',
      'Add condition for this property…',
      'Group by this',
      'Open reference',
    ]);
    expect(document.querySelectorAll('[role="menu"] [role="separator"]')).toHaveLength(5);
  });

  it('filters a value inside an array by items.0 and gives the host no property path', () => {
    const onFilter = vi.fn();
    const propertyActions = vi.fn(() => []);
    renderTree({ value: arrayDocument, onFilter, propertyActions });
    fireEvent.click(screen.getByRole('button', { name: 'Expand items' }));
    openMenu('[0]');
    expect(document.querySelector('[role="menu"]')!.getAttribute('aria-label')).toBe('Field "value"');
    expect(menuItems().map((item) => item.label)).toEqual([
      'Copy property value',
      'Filter by this value',
      'Exclude this value',
      'Add condition for this property…',
    ]);
    expect(propertyActions).toHaveBeenCalledWith(undefined, str('x'));
    clickItem('Filter by this value');
    expect(onFilter).toHaveBeenCalledWith(['items', '0'], str('x'), false);
    openMenu('items');
    expect(propertyActions).toHaveBeenLastCalledWith(['items'], { type: 'array', values: [str('x')] });
  });

  it.each(['a.b', '$x'])('neither drags nor filters %s', (name) => {
    const onFilter = vi.fn();
    renderTree({ value: arrayDocument, onFilter });
    openMenu(name);
    expect(menuItems().map((item) => item.label)).toEqual(['Copy property name', 'Copy property value']);
    for (const element of [rowNamed(name).querySelector('.bson-tree-name')!, valueOf(name)]) {
      expect(element.getAttribute('draggable')).toBeNull();
      const event = new Event('dragstart', { bubbles: true, cancelable: true });
      element.dispatchEvent(event);
      expect(event.defaultPrevented).toBe(true);
    }
  });

  it.each([
    ['name', '.bson-tree-name', '{"field":"items.0"}'],
    ['value', '.bson-value', '{"field":"items.0","source":"\\"x\\""}'],
  ])('drags a condition from the %s', (_part, selector, payload) => {
    renderTree({ value: arrayDocument });
    fireEvent.click(screen.getByRole('button', { name: 'Expand items' }));
    const data = new Map<string, string>();
    const transfer = { setData: (type: string, text: string) => data.set(type, text), effectAllowed: 'none' };
    const event = new Event('dragstart', { bubbles: true, cancelable: true });
    Object.defineProperty(event, 'dataTransfer', { value: transfer });
    rowNamed('[0]').querySelector(selector)!.dispatchEvent(event);
    expect([event.defaultPrevented, data.get(QUERY_CONDITION_DRAG_TYPE), transfer.effectAllowed]).toEqual([
      false,
      payload,
      'copyMove',
    ]);
  });

  it.each([
    [str('a\tb'), 'a\tb'],
    [{ type: 'double', value: -0 }, '-0'],
    [{ type: 'double', value: 1e21 }, '1e+21'],
    [int(5), '5'],
    [{ type: 'boolean', value: false }, 'false'],
    [{ type: 'long', value: '9007199254740993' }, '9007199254740993'],
    [{ type: 'date', iso: '2026-01-01T00:00:00.000Z' }, '2026-01-01T00:00:00.000Z'],
    [{ type: 'date', milliseconds: '-1' }, 'DateMillis("-1")'],
    [{ type: 'md5', value: 'd41d8cd98f00b204e9800998ecf8427e' }, 'MD5("d41d8cd98f00b204e9800998ecf8427e")'],
    [{ type: 'array', values: [int(1), str('a')] }, '[1, "a"]'],
    [{ type: 'null' }, 'null'],
  ] as const)('copies %j as %s', (value, text) => {
    expect(copiedValueText(value as BsonValue)).toBe(text);
  });

  it('shows only the latest copy failure and can dismiss it', async () => {
    const attempts: { resolve: () => void; reject: () => void }[] = [];
    const clipboard = createClipboardState(
      () => new Promise<void>((resolve, reject) => attempts.push({ resolve, reject: () => reject(new Error('x')) })),
    );
    const first = clipboard.copy('a');
    const second = clipboard.copy('b');
    attempts[1].resolve();
    attempts[0].reject();
    await Promise.all([first, second]);
    expect(clipboard.error()).toBeUndefined();
    const third = clipboard.copy('c');
    attempts[2].reject();
    await third;
    expect(clipboard.error()).toBe('Could not copy to the clipboard. Please try again.');
    clipboard.dismiss();
    expect(clipboard.error()).toBeUndefined();
  });

  it('shows a failed copy in the tree with a dismiss button, changing nothing else', async () => {
    Object.defineProperty(navigator, 'clipboard', {
      value: { writeText: () => Promise.reject(new Error('denied')) },
      configurable: true,
    });
    renderTree({ value: arrayDocument });
    openMenu('n');
    clickItem('Copy property value');
    await waitFor(() => expect(screen.getByRole('alert').textContent).toContain('Could not copy to the clipboard. Please try again.'));
    expect(names()).toEqual(['_id', 'items', 'a.b', '$x', 'n']);
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss clipboard error' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('keyboard', () => {
  const nested = doc(['a', doc(['b', int(1)])], ['c', int(2)]);

  it('moves through rows with the arrows and leaves the tree to the element before the detail', () => {
    renderTree({ value: nested });
    const a = rowNamed('a');
    a.focus();
    fireEvent.keyDown(a, { key: 'ArrowRight' });
    expect(names()).toEqual(['a', 'b', 'c']);
    expect(document.activeElement).toBe(a);
    fireEvent.keyDown(a, { key: 'ArrowRight' });
    expect(document.activeElement).toBe(rowNamed('b'));
    fireEvent.keyDown(rowNamed('b'), { key: 'ArrowDown' });
    expect(document.activeElement).toBe(rowNamed('c'));
    fireEvent.keyDown(rowNamed('c'), { key: 'ArrowUp' });
    fireEvent.keyDown(rowNamed('b'), { key: 'ArrowLeft' });
    expect(document.activeElement).toBe(a);
    fireEvent.keyDown(a, { key: 'ArrowDown', shiftKey: true });
    expect(document.activeElement).toBe(a);
    fireEvent.keyDown(a, { key: 'ArrowLeft' });
    expect(names()).toEqual(['a', 'c']);
    fireEvent.keyDown(a, { key: 'ArrowLeft' });
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Before the detail' }));
  });

  it('leaves the vertical arrows to a result table around the tree', () => {
    const [current] = createSignal<UserSettings>(base);
    render(() => (
      <ValueDisplayProvider settings={current} onJsonFormatChange={() => {}}>
        <div role="grid">
          <BsonTree label="Document" path="doc" hideRoot value={nested} />
        </div>
      </ValueDisplayProvider>
    ));
    const a = rowNamed('a');
    a.focus();
    const event = new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true, cancelable: true });
    a.dispatchEvent(event);
    expect([event.defaultPrevented, document.activeElement]).toEqual([false, a]);
  });

  it('opens the menu with Shift+F10 below the row', () => {
    renderTree({ value: nested });
    fireEvent.keyDown(rowNamed('c'), { key: 'F10', shiftKey: true });
    expect(document.querySelector('[role="menu"]')!.getAttribute('aria-label')).toBe('Field "value"');
  });

  it('lets Tab reach one row at a time', () => {
    renderTree({ value: nested });
    expect(rows().map((row) => row.tabIndex)).toEqual([0, -1]);
    rowNamed('c').focus();
    expect(rows().map((row) => row.tabIndex)).toEqual([-1, 0]);
  });
});

describe('hidden-characters tooltip placement', () => {
  it.each([
    [
      { left: 100, bottom: 50 },
      { left: 100, top: 56 },
    ],
    [
      { left: 1000, bottom: 50 },
      { left: 872, top: 56 },
    ],
    [
      { left: 100, bottom: 760 },
      { left: 100, top: 680 },
    ],
    [
      { left: -20, bottom: -30 },
      { left: 8, top: 8 },
    ],
  ])('places the tooltip for a button at %j', (button, spot) => {
    expect(indicatorTooltipPosition(button, { width: 1200, height: 780 })).toEqual(spot);
  });

  it('shows the description on hover and hides it on leave and Escape', () => {
    renderTree({ value: doc(['s', str('')]) });
    const button = screen.getByRole('button', { name: 'Hidden characters: Empty string' });
    fireEvent.mouseEnter(button);
    expect(screen.getByRole('tooltip').textContent).toBe('Empty string');
    fireEvent.mouseLeave(button);
    expect(screen.queryByRole('tooltip')).toBeNull();
    button.focus();
    expect(screen.getByRole('tooltip')).toBeTruthy();
    fireEvent.keyDown(button, { key: 'Escape' });
    expect(screen.queryByRole('tooltip')).toBeNull();
  });
});

describe('value summaries', () => {
  it.each([
    [{ type: 'null' }, {}, 'null'],
    [{ type: 'boolean', value: true }, {}, 'true'],
    [{ type: 'double', value: -0 }, {}, '-0'],
    [{ type: 'int32', value: 7 }, {}, '7'],
    [{ type: 'timestamp', time: 9, increment: 1 }, {}, 'time: 9, increment: 1'],
    [{ type: 'maxKey' }, {}, 'maxKey'],
    [{ type: 'array', values: [] }, {}, '0 items'],
    [{ type: 'string', value: '' }, {}, '""'],
    [{ type: 'string', value: 'a' }, { valueQuotes: 'always' }, '"a"'],
    [{ type: 'binary', subtype: 4, base64: 'AA==' }, {}, 'subtype: 4 (0x04), base64: AA=='],
    [{ type: 'legacyUuid', base64: 'MyIRAFVEd2aImaq7zN3u/w==' }, {}, '00112233-4455-6677-8899-aabbccddeeff'],
  ] as const)('summarizes %j', (value, settings, text) => {
    expect(summarizeValue(value as BsonValue, settings, 0)).toBe(text);
  });
});
