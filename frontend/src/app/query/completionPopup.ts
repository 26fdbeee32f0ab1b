// The completion list of a query input: after each typed edit (or on
// Ctrl/Cmd+Space) the engine's options show under the caret; arrows choose,
// Enter or Tab applies, Escape closes. The list lives in the editor state, so
// it is computed in the same transaction as the edit that asks for it.
import { Prec, StateEffect, StateField, type EditorState, type Extension } from '@codemirror/state';
import { EditorView, keymap, showTooltip, type Tooltip } from '@codemirror/view';
import { queryCompletions, type QueryCompletionResult, type QueryInputKind } from './completion';
import type { FieldCatalogue } from '../workspace/fieldCatalogue';

interface OpenList {
  result: QueryCompletionResult;
  selected: number;
}

export interface CompletionSource {
  kind: () => QueryInputKind;
  catalogue: () => FieldCatalogue;
}

const openList = StateEffect.define<OpenList | null>();
const choose = StateEffect.define<number>();

function compute(state: EditorState, source: CompletionSource, explicit: boolean): OpenList | null {
  const range = state.selection.main;
  if (!range.empty) return null;
  const result = queryCompletions(state.doc.toString(), range.head, source.kind(), source.catalogue(), explicit);
  return result ? { result, selected: 0 } : null;
}

function listField(source: CompletionSource) {
  return StateField.define<OpenList | null>({
    create: () => null,
    update(list, transaction) {
      for (const effect of transaction.effects) {
        if (effect.is(openList)) return effect.value;
        if (effect.is(choose) && list) return { ...list, selected: effect.value };
      }
      if (transaction.docChanged) {
        const typed = transaction.isUserEvent('input.type') || transaction.isUserEvent('delete');
        return typed ? compute(transaction.state, source, false) : null;
      }
      if (transaction.selection) return null;
      return list;
    },
    provide: (field) =>
      showTooltip.compute([field], (state): Tooltip | null => {
        const list = state.field(field);
        if (!list) return null;
        return { pos: list.result.from, above: false, create: (view) => renderList(view, list) };
      }),
  });
}

function renderList(view: EditorView, list: OpenList) {
  const dom = document.createElement('ul');
  dom.className = 'query-completions';
  dom.setAttribute('role', 'listbox');
  dom.setAttribute('aria-label', 'Completions');
  list.result.options.forEach((option, index) => {
    const item = document.createElement('li');
    item.className = 'query-completion';
    item.setAttribute('role', 'option');
    item.setAttribute('aria-selected', String(index === list.selected));
    const label = document.createElement('span');
    label.className = 'query-completion-label';
    label.textContent = option.label;
    const detail = document.createElement('span');
    detail.className = 'query-completion-detail';
    detail.textContent = option.detail;
    item.append(label, detail);
    // Applied on press so that the editor keeps its focus.
    item.addEventListener('mousedown', (event) => {
      event.preventDefault();
      apply(view, list, index);
    });
    dom.appendChild(item);
  });
  const selected = dom.children[list.selected] as HTMLElement | undefined;
  return {
    dom,
    mount: () => selected?.scrollIntoView({ block: 'nearest' }),
  };
}

function apply(view: EditorView, list: OpenList, index: number): void {
  const { from, to, options } = list.result;
  const option = options[index];
  if (!option) return;
  const end = option.insert.length;
  view.dispatch({
    changes: { from, to, insert: option.insert },
    selection: { anchor: from + (option.cursor ?? end), head: from + (option.selectionEnd ?? option.cursor ?? end) },
    effects: openList.of(null),
    userEvent: 'input.complete',
    scrollIntoView: true,
  });
}

/** Completion for one query input; `source` is read at every computation, so it may follow reactive props. */
export function queryCompletion(source: CompletionSource): Extension {
  const field = listField(source);
  const withList = (run: (view: EditorView, list: OpenList) => void) => (view: EditorView) => {
    const list = view.state.field(field);
    if (!list) return false;
    run(view, list);
    return true;
  };
  const move = (step: number) =>
    withList((view, list) => {
      const count = list.result.options.length;
      view.dispatch({ effects: choose.of((list.selected + step + count) % count) });
    });
  const explicit = (view: EditorView) => {
    view.dispatch({ effects: openList.of(compute(view.state, source, true)) });
    return true;
  };
  return [
    field,
    Prec.highest(
      keymap.of([
        { key: 'Ctrl-Space', run: explicit },
        { key: 'Mod-Space', run: explicit },
        { key: 'ArrowDown', run: move(1) },
        { key: 'ArrowUp', run: move(-1) },
        { key: 'Enter', run: withList((view, list) => apply(view, list, list.selected)) },
        { key: 'Tab', run: withList((view, list) => apply(view, list, list.selected)) },
        { key: 'Escape', run: withList((view) => view.dispatch({ effects: openList.of(null) })) },
      ]),
    ),
  ];
}
