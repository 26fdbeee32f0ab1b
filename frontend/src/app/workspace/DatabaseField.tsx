// A text field for a database, collection or role name with a list of known
// names to pick from. Typing is always allowed: the list only helps.
import { For, Show, createEffect, createMemo, createSignal, createUniqueId, onCleanup, type JSX } from 'solid-js';
import { Portal } from 'solid-js/web';
import { scrollMovesField } from '../kit/anchoredList';
import { pointerMoved } from '../kit/pointerAtRest';
import { keyName } from '../kit/focus';
import './workspace.css';

export interface DatabaseFieldProps {
  value: string;
  choices: readonly string[];
  searchable?: boolean;
  disabled?: boolean;
  label: string;
  /** The name assistive technology reads when it differs from the visible label (a row number added). */
  accessibleLabel?: string;
  /** What the choices are, for the list button; "Databases" by default. */
  choicesLabel?: string;
  onChange: (value: string) => void;
}

const EDGE = 8;
const ENTRY_HEIGHT = 30;
const MAX_HEIGHT = 248;
const MIN_WIDTH = 180;

/** Where the open list goes: below the input, or above it when there is no room below. */
export function listPlacement(
  input: { left: number; top: number; bottom: number; width: number },
  entries: number,
  window: { width: number; height: number },
): { left: number; top: number; width: number; height: number } {
  const width = Math.min(Math.max(input.width, MIN_WIDTH), window.width - 2 * EDGE);
  const height = Math.min(MAX_HEIGHT, entries * ENTRY_HEIGHT + EDGE);
  const left = Math.max(EDGE, Math.min(input.left, window.width - EDGE - width));
  const below = input.bottom + height <= window.height;
  return { left, top: below ? input.bottom : input.top - height, width, height };
}

export function DatabaseField(props: DatabaseFieldProps): JSX.Element {
  const id = `database-field-${createUniqueId()}`;
  let input!: HTMLInputElement;
  const [open, setOpen] = createSignal(false);
  const [filter, setFilter] = createSignal('');
  const [highlight, setHighlight] = createSignal(0);
  const [box, setBox] = createSignal<{ left: number; top: number; width: number; height: number }>();
  const choicesLabel = () => props.choicesLabel ?? 'Databases';
  const shown = createMemo(() => {
    const text = filter().toLowerCase();
    if (!props.searchable || text === '') return [...props.choices];
    return props.choices.filter((choice) => choice.toLowerCase().includes(text));
  });

  const place = () => {
    const rect = input.getBoundingClientRect();
    setBox(listPlacement(rect, shown().length, { width: window.innerWidth, height: window.innerHeight }));
  };
  const close = () => setOpen(false);
  const openList = () => {
    if (props.disabled || props.choices.length === 0) return;
    setFilter('');
    const list = shown();
    const exact = list.indexOf(props.value);
    const prefix = list.findIndex((choice) => choice.startsWith(props.value));
    setHighlight(exact >= 0 ? exact : prefix >= 0 ? prefix : 0);
    setOpen(true);
    place();
  };
  const pick = (choice: string) => {
    close();
    props.onChange(choice);
    input.focus();
  };

  createEffect(() => {
    if (props.disabled) close();
  });
  createEffect(() => {
    if (!open()) return;
    const onResize = () => close();
    const onScroll = (event: Event) => {
      if (scrollMovesField(event, input, document.getElementById(`${id}-list`))) close();
    };
    window.addEventListener('resize', onResize);
    window.addEventListener('scroll', onScroll, true);
    onCleanup(() => {
      window.removeEventListener('resize', onResize);
      window.removeEventListener('scroll', onScroll, true);
    });
  });

  const onKeyDown = (event: KeyboardEvent) => {
    const key = keyName(event);
    if (!open()) {
      if (key === 'ArrowDown' && !event.ctrlKey && !event.metaKey && !event.altKey) {
        event.preventDefault();
        openList();
      }
      return;
    }
    if (event.ctrlKey || event.metaKey || event.altKey || (key === 'Tab' && event.shiftKey)) {
      close();
      return;
    }
    const list = shown();
    switch (key) {
      case 'Escape':
        event.preventDefault();
        event.stopPropagation();
        close();
        return;
      case 'Enter':
      case 'Tab':
        if (event.repeat || list.length === 0) return;
        event.preventDefault();
        pick(list[Math.min(highlight(), list.length - 1)]);
        return;
      case 'ArrowDown':
        event.preventDefault();
        if (list.length > 0) setHighlight((highlight() + 1) % list.length);
        return;
      case 'ArrowUp':
        event.preventDefault();
        if (list.length > 0) setHighlight((highlight() - 1 + list.length) % list.length);
        return;
    }
  };

  return (
    <div class="database-field">
      <label for={id}>{props.label}</label>
      <div class="database-field-control">
        <input
          ref={input}
          id={id}
          type="text"
          role="combobox"
          aria-label={props.accessibleLabel}
          autocomplete="off"
          spellcheck={false}
          aria-expanded={open() ? 'true' : 'false'}
          aria-controls={`${id}-list`}
          aria-autocomplete={props.searchable ? 'list' : 'none'}
          aria-activedescendant={open() && shown().length > 0 ? `${id}-option-${highlight()}` : undefined}
          disabled={props.disabled}
          value={props.value}
          onInput={(event) => {
            const text = event.currentTarget.value;
            close();
            props.onChange(text);
            if (props.searchable) {
              setFilter(text);
              setHighlight(0);
              if (shown().length > 0 && !props.disabled) {
                setOpen(true);
                place();
              }
            }
          }}
          onKeyDown={onKeyDown}
          onBlur={close}
          onCompositionStart={close}
        />
        <button
          type="button"
          class="database-field-toggle"
          aria-label={`Show ${choicesLabel().toLowerCase()}`}
          title={`Show ${choicesLabel().toLowerCase()}`}
          tabindex={-1}
          disabled={props.disabled || props.choices.length === 0}
          // Keeps the focus in the input, so its blur does not close the list being opened.
          onMouseDown={(event) => event.preventDefault()}
          onClick={() => {
            if (open()) close();
            else {
              input.focus();
              openList();
            }
          }}
        >
          ▾
        </button>
      </div>
      <Show when={open() && box()}>
        {(placed) => (
          <Portal>
            <ul
              id={`${id}-list`}
              class="database-field-list"
              role="listbox"
              aria-label={choicesLabel()}
              style={{
                left: `${placed().left}px`,
                top: `${placed().top}px`,
                width: `${placed().width}px`,
                'max-height': `${placed().height}px`,
              }}
            >
              <For each={shown()}>
                {(choice, index) => (
                  <li
                    id={`${id}-option-${index()}`}
                    role="option"
                    aria-selected={index() === highlight() ? 'true' : 'false'}
                    onMouseDown={(event) => {
                      event.preventDefault();
                      pick(choice);
                    }}
                    onMouseEnter={(event) => pointerMoved(event) && setHighlight(index())}
                    onMouseMove={(event) => pointerMoved(event) && setHighlight(index())}
                  >
                    {choice}
                  </li>
                )}
              </For>
            </ul>
          </Portal>
        )}
      </Show>
    </div>
  );
}
