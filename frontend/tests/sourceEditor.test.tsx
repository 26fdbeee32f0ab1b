// The copy status of the source editor. The system clipboard cannot be made to
// fail or to answer out of order for real, so these tests stand in for it
// with a clipboard whose writes finish when the test says; the real clipboard
// is read by the end-to-end tests.
import { cleanup, fireEvent, render } from '@solidjs/testing-library';
import { createSignal, Show } from 'solid-js';
import { EditorView } from '@codemirror/view';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BsonSourceEditor } from '../src/app/editor/BsonSourceEditor';
import { ModalDialog } from '../src/app/kit/ModalDialog';
import { deliverPendingEdits } from '../src/app/kit/pendingEdits';

interface PendingWrite {
  text: string;
  resolve: () => void;
  reject: (error: Error) => void;
}

let writes: PendingWrite[] = [];

beforeEach(() => {
  writes = [];
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: {
      writeText: (text: string) =>
        new Promise<void>((resolve, reject) => {
          writes.push({ text, resolve, reject });
        }),
    },
  });
});
afterEach(() => {
  cleanup();
  document.body.innerHTML = '';
});

const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
const copyButton = () => Array.from(document.querySelectorAll('button')).find((b) => b.textContent === 'Copy to clipboard')!;
const status = () => document.querySelector('.bson-source-toolbar [role="status"], .bson-source-toolbar [role="alert"]');

describe('source editor copy status', () => {
  it('lets only the latest copy set the status and enable the button', async () => {
    let control: { setSource(text: string): void } | undefined;
    render(() => (
      <BsonSourceEditor initialSource={'{ "a": 1 }'} onChange={() => {}} autoFocus={false} control={(c) => (control = c)} />
    ));
    fireEvent.click(copyButton());
    expect(copyButton().disabled).toBe(true);
    // A change voids the pending copy and frees the button for a new one.
    control!.setSource('{ "a": 2 }');
    expect(copyButton().disabled).toBe(false);
    fireEvent.click(copyButton());
    expect(writes.map((write) => write.text)).toEqual(['{ "a": 1 }', '{ "a": 2 }']);

    writes[1].resolve();
    await settle();
    expect(status()?.textContent).toBe('Copied');
    expect(status()?.getAttribute('role')).toBe('status');
    expect(copyButton().disabled).toBe(false);

    // The older attempt fails late: nothing changes.
    writes[0].reject(new Error('late'));
    await settle();
    expect(status()?.textContent).toBe('Copied');
  });

  it('shows a failure as an alert and clears it when the editor goes', async () => {
    const [shown, setShown] = createSignal(true);
    render(() => (
      <Show when={shown()}>
        <BsonSourceEditor initialSource="[]" onChange={() => {}} autoFocus={false} />
      </Show>
    ));
    fireEvent.click(copyButton());
    writes[0].reject(new Error('denied'));
    await settle();
    expect(status()?.textContent).toBe('Could not copy. Try again.');
    expect(status()?.getAttribute('role')).toBe('alert');
    expect(status()?.classList.contains('connection-error')).toBe(true);

    fireEvent.click(copyButton());
    setShown(false);
    writes[1].resolve();
    await settle();
    expect(status()).toBeNull();
  });

  it('voids a pending copy when the text changes', async () => {
    let control: { setSource(text: string): void } | undefined;
    const changes: string[] = [];
    render(() => (
      <BsonSourceEditor
        initialSource="{}"
        autoFocus={false}
        control={(given) => (control = given)}
        onChange={(text) => changes.push(text)}
      />
    ));
    fireEvent.click(copyButton());
    control!.setSource('{ "b": 2 }');
    expect(changes).toEqual(['{ "b": 2 }']);
    expect(copyButton().disabled).toBe(false);
    writes[0].resolve();
    await settle();
    expect(status()).toBeNull();
  });
});

// A typed key costs the editor's own work: its text reaches the owner once
// typing pauses, or at once when the editor loses the focus, runs or goes.
// Fake timers stand in for the pause so that nothing here waits on the clock.
describe('source editor typing', () => {
  afterEach(() => vi.useRealTimers());

  const typeKeys = (view: EditorView, keys: string) => {
    for (const key of keys) view.dispatch({ changes: { from: view.state.doc.length, insert: key }, userEvent: 'input.type' });
  };
  const editorView = () => EditorView.findFromDOM(document.querySelector('.cm-editor') as HTMLElement)!;

  it.each([
    ['a pause in typing', () => vi.advanceTimersByTime(120), []],
    ['the editor losing the focus', () => editorView().contentDOM.dispatchEvent(new FocusEvent('blur')), []],
    ['Ctrl+Enter, before the run', () => fireEvent.keyDown(editorView().contentDOM, { key: 'Enter', ctrlKey: true }), ['run']],
    ['the page being written (hidden or closed)', () => deliverPendingEdits(), []],
  ])('hands the typed text over once, on %s, and nothing per key', (_, release, after: string[]) => {
    vi.useFakeTimers();
    const calls: string[] = [];
    render(() => (
      <BsonSourceEditor
        initialSource="{"
        autoFocus={false}
        onChange={(text) => calls.push(text)}
        onTyping={() => calls.push('typing')}
        onRun={() => calls.push('run')}
      />
    ));
    typeKeys(editorView(), ' "a": 1 }');
    vi.advanceTimersByTime(119);
    expect(calls).toEqual(['typing']);
    release();
    vi.runAllTimers();
    expect(calls).toEqual(['typing', '{ "a": 1 }', ...after]);
  });

  it('hands typed text over when removed, and drops it for a text the owner replaces it with', () => {
    vi.useFakeTimers();
    const changes: string[] = [];
    const [shown, setShown] = createSignal(true);
    const [source, setSource] = createSignal('[]');
    render(() => (
      <Show when={shown()}>
        <BsonSourceEditor source={source()} autoFocus={false} onChange={(text) => changes.push(text)} />
      </Show>
    ));
    typeKeys(editorView(), ' ');
    setSource('[1]');
    vi.runAllTimers();
    expect(changes).toEqual(['[1]']);
    expect(editorView().state.doc.toString()).toBe('[1]');
    typeKeys(editorView(), '2');
    setShown(false);
    expect(changes).toEqual(['[1]', '[1]2']);
  });

  // A person's Escape comes a few milliseconds after the last letter, long
  // before the pause; the dialog's caller decides from its own text.
  it.each([
    ['Escape in the editor', () => fireEvent.keyDown(editorView().contentDOM, { key: 'Escape' })],
    ['a press of a button that leaves the focus in the editor', () => fireEvent.click(document.querySelector('#leave')!)],
  ])('hands the typed text to the dialog caller before %s reaches it', (_, leave) => {
    vi.useFakeTimers();
    const [text, setText] = createSignal('{');
    const seen: string[] = [];
    render(() => (
      <ModalDialog title="Typing" onClose={() => seen.push(text())}>
        <BsonSourceEditor initialSource="{" onChange={setText} />
        <button type="button" id="leave" onClick={() => seen.push(text())}>
          Cancel
        </button>
      </ModalDialog>
    ));
    typeKeys(editorView(), ' "a": 1 }');
    leave();
    expect(seen).toEqual(['{ "a": 1 }']);
  });
});
