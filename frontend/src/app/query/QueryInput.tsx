// A query text input (filter, sort or projection): a compact source editor
// with completion. Ctrl/Cmd+Enter runs the query; Enter stays inside the
// input (a line break, or the chosen completion) and never reaches the host.
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { bracketMatching } from '@codemirror/language';
import { EditorState, Transaction } from '@codemirror/state';
import { EditorView, drawSelection, keymap, placeholder } from '@codemirror/view';
import { createEffect, on, onCleanup, onMount, type JSX } from 'solid-js';
import { bsonSourceLanguage } from '../editor/sourceLanguage';
import { sourceEditorTheme } from '../editor/sourceEditorTheme';
import type { QueryInputKind } from './completion';
import { queryCompletion } from './completionPopup';
import type { FieldCatalogue } from '../workspace/fieldCatalogue';
import './query.css';

export interface QueryInputProps {
  value: string;
  kind: QueryInputKind;
  catalogue: FieldCatalogue;
  label: string;
  placeholder?: string;
  autoFocus?: boolean;
  onChange: (text: string) => void;
  onRun?: () => void;
}

const layout = EditorView.theme({
  '&': { fontSize: 'var(--result-font-size, 12px)' },
  '.cm-scroller': { fontFamily: 'var(--font-mono, monospace)', maxHeight: '12em', overflow: 'auto' },
  '.cm-content': { padding: '6px 8px' },
});

export function QueryInput(props: QueryInputProps): JSX.Element {
  let host!: HTMLDivElement;
  let view: EditorView | undefined;

  onMount(() => {
    const run = () => {
      props.onRun?.();
      return true;
    };
    view = new EditorView({
      parent: host,
      state: EditorState.create({
        doc: props.value,
        extensions: [
          layout,
          sourceEditorTheme,
          bsonSourceLanguage,
          history(),
          drawSelection(),
          bracketMatching(),
          EditorView.lineWrapping,
          placeholder(props.placeholder ?? ''),
          queryCompletion({ kind: () => props.kind, catalogue: () => props.catalogue }),
          keymap.of([{ key: 'Mod-Enter', run }, { key: 'Ctrl-Enter', run }, ...defaultKeymap, ...historyKeymap]),
          EditorView.contentAttributes.of({
            'aria-label': props.label,
            'aria-multiline': 'true',
            spellcheck: 'false',
          }),
          // eslint-disable-next-line solid/reactivity -- a CodeMirror listener: runs on each change of the text, reading the props of that moment
          EditorView.updateListener.of((update) => {
            if (!update.docChanged) return;
            const text = update.state.doc.toString();
            if (text !== props.value) props.onChange(text);
          }),
        ],
      }),
    });
    if (props.autoFocus) view.focus();
  });

  // The host's text replaces ours only when it differs, so typing keeps the caret.
  createEffect(
    on(
      () => props.value,
      (value) => {
        if (!view || value === view.state.doc.toString()) return;
        view.dispatch({
          changes: { from: 0, to: view.state.doc.length, insert: value },
          annotations: Transaction.addToHistory.of(false),
        });
      },
      { defer: true },
    ),
  );

  onCleanup(() => {
    view?.destroy();
    view = undefined;
  });

  return (
    <div
      class="query-input"
      data-kind={props.kind}
      ref={host}
      on:keydown={(event: KeyboardEvent) => {
        if (event.key === 'Enter') event.stopPropagation();
      }}
    />
  );
}
