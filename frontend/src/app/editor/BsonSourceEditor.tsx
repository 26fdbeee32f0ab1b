// The one code editor of the program: BSON source in the query language, or a
// shell script. The owner may replace the text (outside the undo history) or
// set it as an ordinary edit; the toolbar copies, collapses and expands.
// Typed text reaches the owner once typing pauses, or at once when the editor
// loses the focus, runs, or goes: a key costs the editor's own work, not the
// owner's (whose stores, checks and previews grow with what it holds).
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { bracketMatching, foldGutter, foldKeymap, indentOnInput, indentUnit, unfoldAll } from '@codemirror/language';
import { Compartment, EditorState, Transaction, type Extension } from '@codemirror/state';
import { EditorView, drawSelection, highlightActiveLineGutter, keymap, lineNumbers, type KeyBinding } from '@codemirror/view';
import { Show, createEffect, createSignal, createUniqueId, on, onCleanup, onMount, type JSX } from 'solid-js';
import { writeClipboard } from '../kit/clipboard';
import { holdPendingEdit } from '../kit/pendingEdits';
import { sourceEditorTheme } from './sourceEditorTheme';
import { bsonSourceLanguage, collapseAll, shellScriptLanguage } from './sourceLanguage';
import './editor.css';

export const SCRIPT_LABEL = 'Shell script';
export const SOURCE_LABEL = 'BSON source';
export const SCRIPT_HELP =
  'Ctrl/Command+Enter runs the whole script. Each run starts a fresh mongosh process; variables do not carry between runs.';
export const SOURCE_HELP =
  'Use gutter arrows or the top-right Collapse all / Expand all controls to fold objects and arrays. Folding only hides text; the entire document is validated and applied. Tab moves to the editor controls.';
export const COPIED_TEXT = 'Copied';
export const COPY_FAILED_TEXT = 'Could not copy. Try again.';
/** Typed text waits this long after the last key before the owner gets it. */
export const TYPING_PAUSE_MS = 120;

export interface SourceEditorControl {
  /** Replaces the whole text as an ordinary change that undo can take back. */
  setSource(text: string): void;
}

export interface BsonSourceEditorProps {
  initialSource?: string;
  source?: string;
  readOnly?: boolean;
  script?: boolean;
  label?: string;
  hideLabel?: boolean;
  toolbar?: JSX.Element;
  helpText?: string;
  autoFocus?: boolean;
  control?: (control: SourceEditorControl) => void;
  onChange: (text: string) => void;
  /** The first key of a run of typing, before its text reaches `onChange`. */
  onTyping?: () => void;
  onRun?: () => void;
}

type CopyStatus = 'none' | 'copied' | 'failed';

// The page's monospace family. WebKitGTK resolves no "ui-monospace" and then
// looks the family up again on every text change, which made each keystroke
// cost a ~150 ms frame; on Linux it would fall back to "monospace" anyway.
const layout = EditorView.theme({
  '&': { height: '100%', fontSize: 'var(--result-font-size, 12px)' },
  '.cm-scroller': { overflow: 'auto', fontFamily: 'var(--font-mono, monospace)' },
  '.cm-content': { padding: '12px 0' },
});

const editability = (readOnly: boolean): Extension => [EditorState.readOnly.of(readOnly), EditorView.editable.of(!readOnly)];

export function BsonSourceEditor(props: BsonSourceEditorProps): JSX.Element {
  const helpId = `bson-source-help-${createUniqueId()}`;
  const label = () => props.label ?? (props.script ? SCRIPT_LABEL : SOURCE_LABEL);
  const helpText = () => props.helpText ?? (props.script ? SCRIPT_HELP : SOURCE_HELP);
  const [status, setStatus] = createSignal<CopyStatus>('none');
  const [copying, setCopying] = createSignal(false);
  // Each copy takes a number; a change of the text or removal voids the pending one.
  let copySequence = 0;
  const voidCopy = () => {
    copySequence++;
    setStatus('none');
    setCopying(false);
  };

  let host!: HTMLDivElement;
  let view: EditorView | undefined;
  const readOnlyState = new Compartment();
  const historyState = new Compartment();

  // Typed text not yet handed to the owner; delivered after a pause in typing.
  let typingTimer: ReturnType<typeof setTimeout> | undefined;
  let typed = false;
  const deliver = () => {
    clearTimeout(typingTimer);
    typingTimer = undefined;
    if (!typed || !view) return;
    typed = false;
    props.onChange(view.state.doc.toString());
  };
  const forgetTyping = () => {
    clearTimeout(typingTimer);
    typingTimer = undefined;
    typed = false;
  };
  // eslint-disable-next-line solid/reactivity -- delivers the edit still pending when the editor goes away
  onCleanup(holdPendingEdit(deliver));

  const runKeys = (): KeyBinding[] => {
    const run = props.onRun;
    if (!run) return [];
    const call = () => {
      deliver();
      run();
      return true;
    };
    return [
      { key: 'Mod-Enter', run: call },
      { key: 'Ctrl-Enter', run: call },
    ];
  };

  onMount(() => {
    const extensions: Extension[] = [
      readOnlyState.of(editability(props.readOnly ?? false)),
      layout,
      sourceEditorTheme,
      props.script ? shellScriptLanguage : bsonSourceLanguage,
      lineNumbers(),
      highlightActiveLineGutter(),
      foldGutter({ openText: '⌄', closedText: '›' }),
      historyState.of(history()),
      drawSelection(),
      bracketMatching(),
      indentOnInput(),
      indentUnit.of('  '),
      EditorState.tabSize.of(2),
      keymap.of([...runKeys(), ...defaultKeymap, ...historyKeymap, ...foldKeymap]),
      // eslint-disable-next-line solid/reactivity -- CodeMirror asks for the attributes again when the effect below reconfigures it
      EditorView.contentAttributes.of((current) => ({
        'aria-label': label(),
        'aria-describedby': helpId,
        'aria-readonly': current.state.readOnly ? 'true' : 'false',
        tabindex: '0',
        spellcheck: 'false',
      })),
      // eslint-disable-next-line solid/reactivity -- a CodeMirror listener: runs on each change of the text, reading the props of that moment
      EditorView.updateListener.of((update) => {
        if (!update.docChanged) return;
        voidCopy();
        // Keys (typing, deleting, pasting) wait for a pause; any other change (undo, the owner's own) goes at once.
        if (update.transactions.some((tr) => tr.isUserEvent('input') || tr.isUserEvent('delete'))) {
          if (!typed) props.onTyping?.();
          typed = true;
          clearTimeout(typingTimer);
          typingTimer = setTimeout(deliver, TYPING_PAUSE_MS);
          return;
        }
        forgetTyping();
        props.onChange(update.state.doc.toString());
      }),
      EditorView.domEventHandlers({
        blur: () => {
          deliver();
          return false;
        },
      }),
    ];
    view = new EditorView({
      parent: host,
      state: EditorState.create({ doc: props.source ?? props.initialSource ?? '', extensions }),
    });
    if (props.autoFocus !== false) view.focus();
    props.control?.({
      setSource(text) {
        if (!view) return;
        view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } });
      },
    });
  });

  // The owner's text as last seen: a re-read that gives the same text is no
  // outside change, even while typed text still waits to reach the owner.
  // eslint-disable-next-line solid/reactivity -- the starting text only; the effect below follows later changes
  let ownerSource = props.source;
  createEffect(
    on(
      () => props.source,
      (source) => {
        if (source === ownerSource) return;
        ownerSource = source;
        if (!view || source === undefined || source === view.state.doc.toString()) return;
        forgetTyping();
        // The owner's text replaces ours for good: the history is dropped with
        // it so that undo cannot bring the old text back.
        view.dispatch({
          changes: { from: 0, to: view.state.doc.length, insert: source },
          selection: { anchor: 0 },
          effects: historyState.reconfigure([]),
          annotations: Transaction.addToHistory.of(false),
        });
        view.dispatch({ effects: historyState.reconfigure(history()) });
        view.scrollDOM.scrollTop = 0;
      },
      { defer: true },
    ),
  );

  createEffect(
    on(
      () => props.readOnly ?? false,
      (readOnly) => view?.dispatch({ effects: readOnlyState.reconfigure(editability(readOnly)) }),
      { defer: true },
    ),
  );

  onCleanup(() => {
    voidCopy();
    deliver();
    view?.destroy();
    view = undefined;
  });

  const copy = () => {
    if (!view) return;
    const attempt = ++copySequence;
    setCopying(true);
    writeClipboard(view.state.doc.toString())
      .then(
        () => attempt === copySequence && setStatus('copied'),
        () => attempt === copySequence && setStatus('failed'),
      )
      .finally(() => attempt === copySequence && setCopying(false));
  };

  return (
    <div class="bson-editor-field">
      <Show when={!props.hideLabel}>
        <label class="bson-editor-label" onClick={() => view?.focus()}>
          {label()}
        </label>
      </Show>
      <div class="bson-source-editor">
        <div class="bson-source-toolbar" role="group" aria-label="Source editor controls">
          {props.toolbar}
          <span class="bson-source-toolbar-spacer" />
          <Show when={status() === 'copied'}>
            <span class="bson-source-status" role="status">
              {COPIED_TEXT}
            </span>
          </Show>
          <Show when={status() === 'failed'}>
            <span class="bson-source-status connection-error" role="alert">
              {COPY_FAILED_TEXT}
            </span>
          </Show>
          <button type="button" class="secondary-action" title="Copy all source to clipboard" disabled={copying()} onClick={copy}>
            Copy to clipboard
          </button>
          <button type="button" class="secondary-action" onClick={() => view && collapseAll(view)}>
            Collapse all
          </button>
          <button type="button" class="secondary-action" onClick={() => view && unfoldAll(view)}>
            Expand all
          </button>
        </div>
        <div class="bson-source-content" ref={host} />
      </div>
      <p class="muted" id={helpId}>
        {helpText()}
      </p>
    </div>
  );
}
