import { cleanup, fireEvent, render, screen, waitFor } from '@solidjs/testing-library';
import { createSignal, Show } from 'solid-js';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { EditorView } from '@codemirror/view';
import type { UserSettings } from '../src/app/settings/UserSettings';
import type { BsonObject, BsonValue } from '../src/app/values/bsonValue';
import { JsonResultView } from '../src/app/values/JsonResultView';
import { ValueText } from '../src/app/values/valueParts';
import { useValueDisplay, ValueDisplayProvider } from '../src/app/values/ValueDisplay';
import { TabRenameDialog } from '../src/app/workspace/TabRenameDialog';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const base: UserSettings = { version: 1, uiFontSize: 14, resultFontSize: 12, rowDensity: 'comfortable', showBsonTypes: true };

describe('ValueDisplayProvider clock', () => {
  it('ticks every 30 s only while relative time is shown', () => {
    vi.useFakeTimers({ now: 1_000_000 });
    const [settings, setSettings] = createSignal<UserSettings>(base);
    let now!: () => number;
    function Reader() {
      now = useValueDisplay().now;
      return null;
    }
    render(() => (
      <ValueDisplayProvider settings={settings} onJsonFormatChange={() => {}}>
        <Reader />
      </ValueDisplayProvider>
    ));
    expect(now()).toBe(1_000_000);
    vi.advanceTimersByTime(60_000);
    expect(now()).toBe(1_000_000);
    setSettings({ ...base, showRelativeTime: true });
    expect(now()).toBe(1_060_000);
    vi.advanceTimersByTime(29_999);
    expect(now()).toBe(1_060_000);
    vi.advanceTimersByTime(1);
    expect(now()).toBe(1_090_000);
    setSettings({ ...base, showRelativeTime: false });
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(90_000);
    expect(now()).toBe(1_090_000);
  });

  it('offers empty settings, a clock of 0 and no format store outside a provider', () => {
    let seen!: ReturnType<typeof useValueDisplay>;
    function Reader() {
      seen = useValueDisplay();
      return null;
    }
    render(() => <Reader />);
    expect([seen.settings(), seen.now(), seen.setJsonFormat]).toEqual([{}, 0, undefined]);
  });
});

const documents: BsonObject[] = [
  { type: 'object', fields: [{ name: 'n', value: { type: 'int32', value: 5 } }] },
  { type: 'object', fields: [{ name: 'n', value: { type: 'long', value: '7' } }] },
];

function jsonText(index = 0): string {
  const dom = document.querySelectorAll<HTMLElement>('.json-result-view .cm-editor')[index];
  return EditorView.findFromDOM(dom)!.state.doc.toString();
}

describe('ValueText', () => {
  // The colours come from a sheet shared by every view, by the value's type.
  it.each([
    [{ type: 'date', iso: '2024-01-02T03:04:05Z' }, 'var(--bson-value-color-date, #83d6dd)'],
    [{ type: 'double', value: 1.5 }, 'var(--bson-value-color-double, #c4a7e7)'],
    [{ type: 'csUuid', value: '00112233-4455-6677-8899-aabbccddeeff' }, 'var(--bson-value-color-legacyUuid, #f2cc8f)'],
  ] as [BsonValue, string][])('colours a %j value', (value, colour) => {
    const { container } = render(() => <ValueText value={value} settings={{}} now={0} />);
    const shown = container.querySelector<HTMLElement>('.bson-value')!;
    expect([getComputedStyle(shown).color, shown.getAttribute('style')]).toEqual([colour, null]);
  });
});

describe('JsonResultView', () => {
  it('shows the page with local edits in the stored format, and stores a new choice for every view', async () => {
    const [settings, setSettings] = createSignal<UserSettings>({ ...base, jsonFormat: 'canonical' });
    const [edits, setEdits] = createSignal<Map<BsonObject, BsonObject>>(new Map());
    const stored: string[] = [];
    const focused = document.activeElement;
    render(() => (
      <ValueDisplayProvider
        settings={settings}
        onJsonFormatChange={(format) => {
          stored.push(format);
          setSettings({ ...settings(), jsonFormat: format });
        }}
      >
        <JsonResultView documents={documents} shownDocument={(document) => edits().get(document) ?? document} />
        <JsonResultView documents={documents} shownDocument={(document) => document} />
      </ValueDisplayProvider>
    ));
    expect(document.activeElement).toBe(focused);
    expect(screen.getAllByRole('region', { name: 'JSON results' })).toHaveLength(2);
    expect(
      screen.getAllByText(
        'Read-only source for this result page, including local edits. Readable uses plain numbers where safe; Canonical preserves explicit BSON numeric types. BSON constructors uses UUID, explicit legacy UUID helpers and MD5; this is BSON expression syntax, not strict JSON. Copy includes collapsed content. Use the query pager to change pages.',
      ),
    ).toHaveLength(2);
    expect(jsonText()).toContain('"$numberInt": "5"');
    const selects = screen.getAllByLabelText('JSON format') as HTMLSelectElement[];
    expect(Array.from(selects[0].options, (option) => option.text)).toEqual([
      'Readable Extended JSON',
      'Canonical Extended JSON',
      'BSON constructors',
    ]);
    expect(selects[1].value).toBe('canonical');

    fireEvent.change(selects[0], { target: { value: 'readable' } });
    expect(stored).toEqual(['readable']);
    await waitFor(() => expect(jsonText(1)).toBe('[\n  {\n    "n": 5\n  },\n  {\n    "n": 7\n  }\n]'));
    expect(selects[1].value).toBe('readable');

    setEdits(new Map([[documents[1], { type: 'object', fields: [{ name: 'n', value: { type: 'null' } }] }]]));
    await waitFor(() => expect(jsonText(0)).toContain('"n": null'));
    setSettings({ ...settings(), jsonFormat: undefined, legacyUuidRepresentation: 'java' });
    await waitFor(() => expect(jsonText(1)).toContain('Long("7")'));
  });

  it('keeps its own format without a provider', async () => {
    render(() => <JsonResultView documents={documents} shownDocument={(document) => document} />);
    expect(jsonText()).toContain('Long("7")');
    fireEvent.change(screen.getByLabelText('JSON format'), { target: { value: 'readable' } });
    await waitFor(() => expect(jsonText()).toContain('"n": 7'));
  });
});

describe('TabRenameDialog', () => {
  function mount(title: string) {
    const opener = document.createElement('button');
    document.body.appendChild(opener);
    opener.focus();
    const saved: string[] = [];
    const [open, setOpen] = createSignal(true);
    let closes = 0;
    const close = () => {
      closes++;
      setOpen(false);
    };
    render(() => (
      <Show when={open()}>
        <TabRenameDialog
          title={title}
          onClose={close}
          onSave={(text) => {
            saved.push(text);
            setOpen(false);
          }}
        />
      </Show>
    ));
    return { opener, saved, closes: () => closes };
  }

  it('focuses the field with its text selected and saves the untrimmed text on Enter', () => {
    const { opener, saved } = mount('Orders');
    const field = screen.getByLabelText('Tab name') as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, 6]);
    expect(screen.getByRole('dialog', { name: 'Rename tab' })).toBeTruthy();
    expect(screen.getByText('Leave empty to use the collection name.')).toBeTruthy();
    fireEvent.input(field, { target: { value: '  late orders ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(saved).toEqual(['  late orders ']);
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });

  it('saves an empty name through Save name, and Escape or Cancel change nothing', () => {
    const first = mount('');
    fireEvent.click(screen.getByRole('button', { name: 'Save name' }));
    expect(first.saved).toEqual(['']);
    first.opener.remove();

    const second = mount('Orders');
    fireEvent.keyDown(screen.getByLabelText('Tab name'), { key: 'Escape' });
    expect([second.saved, second.closes()]).toEqual([[], 1]);
    second.opener.remove();

    const third = mount('Orders');
    third.opener.remove(); // gone from the page: the focus is not sent there
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect([third.saved, third.closes()]).toEqual([[], 1]);
    expect(document.activeElement).not.toBe(third.opener);
  });
});
