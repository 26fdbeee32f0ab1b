// The "Add stage" combobox: the catalogue stages the connected server runs,
// found by name or description, and a custom stage for any other operator.
// Its list lies above the page so that a narrow pane never clips it.
import { createEffect, createMemo, createSignal, createUniqueId, For, on, onCleanup, Show, type JSX } from 'solid-js';
import { Portal } from 'solid-js/web';
import { scrollMovesField } from '../kit/anchoredList';
import { pointerMoved } from '../kit/pointerAtRest';
import { customStageFor, parseServerVersion, searchStageCatalog, type StageCatalogEntry } from './stageCatalog';
import './aggregation.css';

export const ADD_STAGE_LABEL = 'Add stage';
export const PICKER_PLACEHOLDER = 'Operator or description…';
export const SHOW_STAGES_LABEL = 'Show stages';
export const UNKNOWN_VERSION_TEXT = 'Server version unknown — showing all known stages';
export const versionLineText = (version: string) => `Suggestions for MongoDB ${version}`;
export const CUSTOM_STAGE_TEXT = 'Custom stage';
export const CUSTOM_STAGE_HELP = 'Edit a BSON stage directly, including operators outside this catalog.';
export const NO_MATCH_TEXT = 'No matching catalog stages. ';
export const PICKER_FOOTER_TEXT =
  'Version-based suggestions; feature compatibility, deployment, privileges and pipeline placement still apply. ↑↓ select · Enter adds · Esc closes.';

export interface StagePickerProps {
  version?: string;
  onAdd: (source: string) => void;
}

/** "6.0.11 / 7.0.2+" for a stage with a backport, "3.4+" otherwise. */
export const stageVersionLabel = (entry: StageCatalogEntry) =>
  entry.backport ? `${entry.backport} / ${entry.since}+` : `${entry.since}+`;

export interface PickerPlacement {
  left: number;
  top: number;
  width: number;
  height: number;
  below: boolean;
}

/** Where the list goes for a field's box inside a window of the given size. */
export function placeStagePicker(
  field: { left: number; top: number; bottom: number },
  window: { width: number; height: number },
): PickerPlacement {
  const width = Math.max(0, Math.min(460, window.width - 16));
  const spaceBelow = window.height - field.bottom - 12;
  const spaceAbove = field.top - 12;
  const below = spaceBelow >= Math.min(360, spaceAbove);
  const height = Math.min(360, below ? spaceBelow : spaceAbove);
  const left = Math.max(8, Math.min(field.left, window.width - width - 8));
  const top = below ? field.bottom + 4 : Math.max(8, field.top - height - 4);
  return { left, top, width, height, below };
}

export function StagePicker(props: StagePickerProps): JSX.Element {
  const listId = `stage-picker-${createUniqueId()}`;
  const [text, setText] = createSignal('');
  const [open, setOpen] = createSignal(false);
  const [active, setActive] = createSignal(0);
  const [placement, setPlacement] = createSignal<PickerPlacement>();
  let field!: HTMLInputElement;
  let list: HTMLDivElement | undefined;

  const results = createMemo(() => searchStageCatalog(props.version, text()));
  const custom = createMemo(() => customStageFor(text()));
  const count = () => results().length + 1;
  createEffect(on(results, () => setActive(0), { defer: true }));

  const versionLine = () => (parseServerVersion(props.version) ? versionLineText(props.version ?? '') : UNKNOWN_VERSION_TEXT);

  const show = () => {
    if (!open()) {
      const box = field.getBoundingClientRect();
      setPlacement(placeStagePicker(box, { width: window.innerWidth, height: window.innerHeight }));
    }
    setOpen(true);
  };
  const close = () => setOpen(false);

  const choose = (index: number) => {
    const entry = results()[index];
    if (entry?.unavailable) return;
    const source = entry ? entry.source : custom().source;
    close();
    setText('');
    props.onAdd(source);
  };

  const optionId = (index: number) => `${listId}-${index}`;
  // eslint-disable-next-line solid/reactivity -- runs later, on an answer or an action, and reads the values of that moment
  const scrollActive = () => queueMicrotask(() => document.getElementById(optionId(active()))?.scrollIntoView({ block: 'nearest' }));

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.isComposing || event.ctrlKey || event.metaKey || event.altKey) return;
    switch (event.key) {
      case 'Escape':
        if (!open()) return;
        event.preventDefault();
        event.stopPropagation();
        close();
        return;
      case 'Tab':
        close();
        return;
      case 'ArrowDown':
      case 'ArrowUp': {
        event.preventDefault();
        const down = event.key === 'ArrowDown';
        if (!open()) {
          show();
          setActive(down ? 0 : count() - 1);
        } else {
          setActive((current) => (current + (down ? 1 : count() - 1)) % count());
        }
        scrollActive();
        return;
      }
      case 'Enter':
        if (!open() || event.repeat) return;
        event.preventDefault();
        choose(active());
        return;
    }
  };

  const onWindowPress = (event: PointerEvent) => {
    const target = event.target as Node;
    if (!open() || field.contains(target) || list?.contains(target)) return;
    close();
  };
  const onWindowScroll = (event: Event) => {
    if (open() && scrollMovesField(event, field, list)) close();
  };
  window.addEventListener('pointerdown', onWindowPress, true);
  window.addEventListener('resize', close);
  window.addEventListener('scroll', onWindowScroll, true);
  onCleanup(() => {
    window.removeEventListener('pointerdown', onWindowPress, true);
    window.removeEventListener('resize', close);
    window.removeEventListener('scroll', onWindowScroll, true);
  });

  return (
    <div class="stage-picker">
      <label class="stage-picker-label" for={`${listId}-field`}>
        {ADD_STAGE_LABEL}
      </label>
      <div class="stage-picker-control">
        <input
          ref={field}
          id={`${listId}-field`}
          class="stage-picker-field"
          type="text"
          role="combobox"
          aria-expanded={open()}
          aria-controls={listId}
          aria-autocomplete="list"
          aria-activedescendant={open() ? optionId(active()) : undefined}
          placeholder={PICKER_PLACEHOLDER}
          spellcheck={false}
          autocomplete="off"
          value={text()}
          onInput={(event) => {
            setText(event.currentTarget.value);
            show();
          }}
          onClick={show}
          onFocus={show}
          onBlur={close}
          onKeyDown={onKeyDown}
        />
        <button
          type="button"
          class="stage-picker-toggle"
          aria-label={SHOW_STAGES_LABEL}
          tabIndex={-1}
          onPointerDown={(event) => event.preventDefault()}
          onMouseDown={(event) => event.preventDefault()}
          onClick={() => {
            const wasOpen = open();
            field.focus();
            if (wasOpen) close();
            else show();
          }}
        >
          ▾
        </button>
      </div>
      <p class="stage-picker-version">{versionLine()}</p>
      <Show when={open() && placement()}>
        {(place) => (
          <Portal>
            <div
              ref={list}
              class="stage-picker-popup"
              data-placement={place().below ? 'below' : 'above'}
              style={{
                left: `${place().left}px`,
                top: `${place().top}px`,
                width: `${place().width}px`,
                'max-height': `${place().height}px`,
              }}
              onPointerDown={(event) => event.preventDefault()}
              onMouseDown={(event) => event.preventDefault()}
            >
              <ul class="stage-picker-list" id={listId} role="listbox" aria-label={ADD_STAGE_LABEL}>
                <For each={results()}>
                  {(entry, index) => (
                    <li
                      id={optionId(index())}
                      class="stage-picker-option"
                      role="option"
                      aria-selected={active() === index()}
                      aria-disabled={entry.unavailable ? true : undefined}
                      data-name={entry.name}
                      onPointerMove={(event) => pointerMoved(event) && setActive(index())}
                      onClick={() => choose(index())}
                    >
                      <span class="stage-picker-name">{entry.name}</span>
                      <span class="stage-picker-since">{stageVersionLabel(entry)}</span>
                      <span class="stage-picker-description">{entry.description}</span>
                      <Show when={entry.unavailable || entry.note}>
                        <span class="stage-picker-note">{[entry.unavailable, entry.note].filter(Boolean).join(' ')}</span>
                      </Show>
                    </li>
                  )}
                </For>
                <li
                  id={optionId(results().length)}
                  class="stage-picker-option stage-picker-custom"
                  role="option"
                  aria-selected={active() === results().length}
                  data-name="custom"
                  onPointerMove={(event) => pointerMoved(event) && setActive(results().length)}
                  onClick={() => choose(results().length)}
                >
                  <span class="stage-picker-name">
                    {CUSTOM_STAGE_TEXT}: {text().trim() === '' ? '…' : custom().name}
                  </span>
                  <span class="stage-picker-description">{CUSTOM_STAGE_HELP}</span>
                </li>
              </ul>
              <p class="stage-picker-footer">
                {results().length === 0 ? NO_MATCH_TEXT : ''}
                {PICKER_FOOTER_TEXT}
              </p>
            </div>
          </Portal>
        )}
      </Show>
    </div>
  );
}
