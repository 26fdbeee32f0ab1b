// A query text field with suggestions: a plain text area (filters) or input
// (sort, projection) whose list of field names, operators and values opens
// shortly after typing or on Ctrl/Command+Space. The list is placed at the
// caret, measured with a hidden copy of the current line in the field's font,
// and drawn over everything else so that no scrolling panel clips it.
import { For, Show, createEffect, createSignal, createUniqueId, on, onCleanup, onMount, type JSX } from 'solid-js';
import { Portal } from 'solid-js/web';
import { scrollMovesField } from '../kit/anchoredList';
import { keyName } from '../kit/focus';
import { queryCompletions, type QueryCompletionResult, type QueryInputKind } from '../query/completion';
import type { FieldCatalogue } from '../workspace/fieldCatalogue';
import { carriesQueryCondition } from '../values/queryConditionDrag';

export const COMPLETION_FOOTER = 'Tab to accept · ↑↓ to choose · Esc to dismiss';
export const completionListLabel = (label: string) => `${label} suggestions`;

/** How long typing must pause before a closed list is computed. */
export const COMPLETION_DELAY_MS = 120;
/** How much of the current line the caret measurement reads. */
export const MEASURED_CHARACTERS = 5_000;
/** A filter's text area grows with its lines up to this many, then scrolls. */
export const FILTER_MAX_ROWS = 10;
const LIST_WIDTH = 380;
const LIST_MIN_WIDTH = 160;
const LIST_HEIGHT = 280;
const OPTION_HEIGHT = 30;
const LIST_CHROME = 32;
const EDGE = 8;

/** The rows a filter's text area shows for `text`: one per line, from 1 to the most it grows to. */
export function filterRows(text: string): number {
  let rows = 1;
  for (let at = text.indexOf('\n'); at !== -1 && rows < FILTER_MAX_ROWS; at = text.indexOf('\n', at + 1)) rows++;
  return rows;
}

export interface CompletionPlacement {
  left: number;
  top: number;
  width: number;
  height: number;
  above: boolean;
}

/**
 * Where the list goes: at the caret's horizontal position, its left edge kept
 * 8 px inside the window; below the caret's line when it fits, else above.
 */
export function completionPlacement(
  caret: { x: number; lineTop: number; lineBottom: number },
  options: number,
  view: { width: number; height: number },
): CompletionPlacement {
  const width = Math.min(LIST_WIDTH, Math.max(LIST_MIN_WIDTH, view.width - 2 * EDGE));
  const height = Math.min(LIST_HEIGHT, options * OPTION_HEIGHT + LIST_CHROME);
  const left = Math.max(EDGE, Math.min(caret.x, view.width - width - EDGE));
  const above = caret.lineBottom + height > view.height;
  return { left, top: above ? caret.lineTop - height : caret.lineBottom, width, height, above };
}

/** The text the caret measurement draws: the caret's line up to the caret, at most its last 5,000 characters. */
export function measuredLine(text: string, caret: number): string {
  const start = text.lastIndexOf('\n', caret - 1) + 1;
  return text.slice(Math.max(start, caret - MEASURED_CHARACTERS), caret);
}

export interface CompletionFieldProps {
  kind: QueryInputKind;
  label: string;
  value: string;
  /** The collection's known fields. */
  fields: FieldCatalogue;
  onChange: (text: string) => void;
  onRun?: () => void;
  /** Receives the field element once it exists. */
  ref?: (element: HTMLInputElement | HTMLTextAreaElement) => void;
  hiddenLabel?: boolean;
  placeholder?: string;
}

interface OpenList {
  result: QueryCompletionResult;
  selected: number;
  placement: CompletionPlacement;
}

export function CompletionField(props: CompletionFieldProps): JSX.Element {
  const id = createUniqueId();
  const listId = `completion-list-${id}`;
  const fieldId = `completion-field-${id}`;
  const [list, setList] = createSignal<OpenList>();
  let field!: HTMLInputElement | HTMLTextAreaElement;
  // A one-line filter takes one line of the tab, so the results below keep the room.
  // eslint-disable-next-line solid/reactivity -- the starting height only; the effect on props.value fits it to later texts
  const [rows, setRows] = createSignal(filterRows(props.value));
  const fitRows = () => setRows(filterRows(field.value));
  let measure!: HTMLSpanElement;
  let listElement: HTMLUListElement | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let composing = false;

  const cancelTimer = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
  const close = () => {
    cancelTimer();
    setList(undefined);
  };

  /** The caret's position in the window, read from the field and a hidden copy of its line. */
  const caretBox = (caret: number) => {
    const style = getComputedStyle(field);
    measure.style.font = style.font;
    measure.style.letterSpacing = style.letterSpacing;
    measure.style.tabSize = style.tabSize;
    measure.textContent = measuredLine(field.value, caret);
    const box = field.getBoundingClientRect();
    const padLeft = parseFloat(style.paddingLeft) || 0;
    const border = parseFloat(style.borderLeftWidth) || 0;
    const x = box.left + border + padLeft + measure.getBoundingClientRect().width - field.scrollLeft;
    if (field instanceof HTMLInputElement) return { x, lineTop: box.top, lineBottom: box.bottom };
    const lineHeight = parseFloat(style.lineHeight) || (parseFloat(style.fontSize) || 12) * 1.2;
    const line = field.value.slice(0, caret).split('\n').length - 1;
    const top =
      box.top + (parseFloat(style.borderTopWidth) || 0) + (parseFloat(style.paddingTop) || 0) + line * lineHeight - field.scrollTop;
    return { x, lineTop: top, lineBottom: top + lineHeight };
  };

  const compute = (explicit: boolean) => {
    cancelTimer();
    const start = field.selectionStart ?? field.value.length;
    // Nothing is offered while composing, unfocused, or over a selection.
    if (composing || document.activeElement !== field || start !== (field.selectionEnd ?? start)) {
      setList(undefined);
      return;
    }
    const result = queryCompletions(field.value, start, props.kind, props.fields, explicit);
    if (!result || result.options.length === 0) {
      setList(undefined);
      return;
    }
    // The highlighted option keeps its place by label.
    const before = list();
    const label = before?.result.options[before.selected]?.label;
    const kept = label === undefined ? -1 : result.options.findIndex((option) => option.label === label);
    const placement = completionPlacement(caretBox(start), result.options.length, {
      width: window.innerWidth,
      height: window.innerHeight,
    });
    setList({ result, selected: Math.max(0, kept), placement });
  };

  const accept = (index: number) => {
    const open = list();
    const option = open?.result.options[index];
    if (!open || !option) return;
    const { from, to } = open.result;
    const text = field.value.slice(0, from) + option.insert + field.value.slice(to);
    close();
    field.value = text;
    fitRows();
    props.onChange(text);
    field.focus();
    const caret = from + (option.cursor ?? option.insert.length);
    field.setSelectionRange(caret, option.selectionEnd === undefined ? caret : from + option.selectionEnd);
  };

  const move = (step: number) => {
    const open = list();
    if (!open) return;
    const count = open.result.options.length;
    setList({ ...open, selected: (open.selected + step + count) % count });
    listElement?.children[(open.selected + step + count) % count]?.scrollIntoView?.({ block: 'nearest' });
  };

  const onInput = () => {
    fitRows();
    props.onChange(field.value);
    if (list()) compute(false);
    else {
      cancelTimer();
      timer = setTimeout(() => {
        timer = undefined;
        compute(false);
      }, COMPLETION_DELAY_MS);
    }
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.isComposing) return;
    const key = keyName(event);
    const mod = event.ctrlKey || event.metaKey;
    if (mod && key === 'Enter') {
      event.preventDefault();
      close();
      if (!event.repeat) props.onRun?.();
      return;
    }
    if (mod && (key === ' ' || key === 'Space' || event.code === 'Space') && !event.altKey && !event.shiftKey) {
      event.preventDefault();
      compute(true);
      return;
    }
    // Enter stays in the field (a line break in a filter) and never reaches the
    // host's shortcuts; a single-line field never submits its form by it.
    if (key === 'Enter' && !event.altKey && !event.shiftKey) {
      event.stopPropagation();
      if (field instanceof HTMLInputElement) event.preventDefault();
    }
    if (!list()) return;
    if (mod || event.altKey) {
      close();
      return;
    }
    switch (key) {
      case 'Tab':
        if (event.shiftKey) {
          close();
          return;
        }
        event.preventDefault();
        accept(list()!.selected);
        return;
      case 'Escape':
        event.preventDefault();
        event.stopPropagation();
        close();
        return;
      case 'ArrowDown':
      case 'ArrowUp':
        event.preventDefault();
        move(key === 'ArrowDown' ? 1 : -1);
        return;
      case 'ArrowLeft':
      case 'ArrowRight':
      case 'Home':
      case 'End':
      case 'PageUp':
      case 'PageDown':
      case 'Enter':
        close();
        return;
    }
  };

  onMount(() => {
    props.ref?.(field);
    const closeOnScroll = (event: Event) => {
      if (list() && scrollMovesField(event, field, listElement)) close();
    };
    const closeOnResize = () => list() && close();
    window.addEventListener('resize', closeOnResize);
    window.addEventListener('scroll', closeOnScroll, true);
    onCleanup(() => {
      window.removeEventListener('resize', closeOnResize);
      window.removeEventListener('scroll', closeOnScroll, true);
    });
  });
  onCleanup(cancelTimer);

  // The host's text replaces the field's only when it differs, so typing keeps the caret.
  createEffect(
    on(
      () => props.value,
      (value) => {
        if (field.value !== value) {
          field.value = value;
          fitRows();
        }
      },
    ),
  );

  // A dragged condition (a column heading, a value) is for the visual filter
  // modes; dropped here it would land as stray text.
  const refuseConditions = (event: DragEvent) => {
    if (!carriesQueryCondition(event.dataTransfer)) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'none';
  };

  const activeId = () => (list() ? `${listId}-${list()!.selected}` : undefined);
  const common = {
    id: fieldId,
    role: 'combobox',
    'aria-autocomplete': 'list',
    spellcheck: false,
    autocomplete: 'off',
    autocorrect: 'off',
    autocapitalize: 'off',
  } as const;

  return (
    <div class="completion-field" data-kind={props.kind}>
      <label for={fieldId} class={props.hiddenLabel ? 'completion-field-hidden-label' : 'completion-field-label'}>
        {props.label}
      </label>
      {props.kind === 'filter' ? (
        <textarea
          ref={(element) => (field = element)}
          {...common}
          class="completion-field-input"
          rows={rows()}
          wrap="off"
          required
          aria-expanded={list() ? 'true' : 'false'}
          aria-controls={list() ? listId : undefined}
          aria-activedescendant={activeId()}
          aria-keyshortcuts={props.onRun ? 'Control+Enter Meta+Enter' : undefined}
          placeholder={props.placeholder}
          value={props.value}
          onInput={onInput}
          onKeyDown={onKeyDown}
          onBlur={close}
          onClick={close}
          onCompositionStart={() => ((composing = true), close())}
          onCompositionEnd={() => (composing = false)}
          onDragOver={refuseConditions}
          onDrop={refuseConditions}
        />
      ) : (
        <input
          ref={(element) => (field = element)}
          {...common}
          type="text"
          class="completion-field-input"
          aria-expanded={list() ? 'true' : 'false'}
          aria-controls={list() ? listId : undefined}
          aria-activedescendant={activeId()}
          aria-keyshortcuts={props.onRun ? 'Control+Enter Meta+Enter' : undefined}
          placeholder={props.placeholder}
          value={props.value}
          onInput={onInput}
          onKeyDown={onKeyDown}
          onBlur={close}
          onClick={close}
          onCompositionStart={() => ((composing = true), close())}
          onCompositionEnd={() => (composing = false)}
          onDragOver={refuseConditions}
          onDrop={refuseConditions}
        />
      )}
      <span ref={measure} class="completion-measure" aria-hidden="true" />
      <Show when={list()}>
        {(open) => (
          <Portal>
            <div
              class="completion-popup"
              style={{
                left: `${open().placement.left}px`,
                top: `${open().placement.top}px`,
                width: `${open().placement.width}px`,
                'max-height': `${open().placement.height}px`,
              }}
              data-above={open().placement.above ? 'true' : 'false'}
            >
              <ul ref={listElement} id={listId} class="query-completions" role="listbox" aria-label={completionListLabel(props.label)}>
                <For each={open().result.options}>
                  {(option, index) => (
                    <li
                      id={`${listId}-${index()}`}
                      class="query-completion"
                      role="option"
                      aria-selected={index() === open().selected ? 'true' : 'false'}
                      // Chosen on press, so the field keeps its focus.
                      onMouseDown={(event) => {
                        event.preventDefault();
                        accept(index());
                      }}
                    >
                      <span class="query-completion-label">{option.label}</span>
                      <span class="query-completion-detail">{option.detail}</span>
                    </li>
                  )}
                </For>
              </ul>
              <p class="completion-footer">{COMPLETION_FOOTER}</p>
            </div>
          </Portal>
        )}
      </Show>
    </div>
  );
}
