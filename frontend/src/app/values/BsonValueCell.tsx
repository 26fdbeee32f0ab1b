// A shown value that can be edited where it stands: tree rows and grid cells
// wrap their display in it. A double click (or the owner's Enter) asks the
// host for an inline edit handle and opens a small typed editor in place of
// the display; values that cannot be typed as text open the host's value
// editor instead. The cell holds no document state: it types, parses and
// hands the parsed value to the handle.
import { Match, Show, Switch, createEffect, createMemo, createSignal, onCleanup, onMount, type JSX } from 'solid-js';
import type { BsonValue } from './bsonValue';
import { DateTimePicker } from './DateTimePicker';
import { defaultValueFor, isTextEditable, parseTypedValue, refusalText, typedTextToSource, valueEditText } from './typedValues';

/** One live inline edit of one value, owned by the host (the workspace model). */
export interface InlineEditHandle {
  /** Whether this is still the live edit. */
  active(): boolean;
  /** The query source of the value being typed. */
  updateSource(source: string): void;
  cancel(): void;
  /** The editor is going away. */
  detach(): void;
  /** Resolves to an error message, or to nothing (or "") on success. */
  submit(value: BsonValue): Promise<string | undefined | void> | string | undefined | void;
}

export const APPLY_HINT = 'Enter or leave field to apply · Esc to cancel';
export const SAVING_TEXT = 'Saving…';
export const GENERATE_UUID_LABEL = 'Generate UUID';
export const GENERATE_UUID_TITLE = 'Fill or replace with a random UUID (v4)';
export const DATE_HINT = 'ISO date/time with timezone (Z or ±HH:MM)';
export const MD5_HINT = '32 hexadecimal digits or MD5("…") · encodes an existing digest, without hashing text';
export const LEGACY_UUID_HINT = 'Plain GUID or LUUID() uses your preference · CSUUID(), JUUID(), PYUUID() override encoding';

const typeHints: Partial<Record<BsonValue['type'], string>> = {
  date: DATE_HINT,
  md5: MD5_HINT,
  legacyUuid: LEGACY_UUID_HINT,
  csUuid: LEGACY_UUID_HINT,
};

const uuidTypes: ReadonlySet<BsonValue['type']> = new Set(['uuid', 'legacyUuid', 'csUuid']);

/** A submit's failure as text: a message as it is, anything else converted. */
function failureText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export interface InlineValueEditorProps {
  value: BsonValue;
  label: string;
  handle: InlineEditHandle;
  /** The editor is done; `refocus` when the focus should go back to the row or cell. */
  onClose: (refocus: boolean) => void;
}

export function InlineValueEditor(props: InlineValueEditorProps): JSX.Element {
  // The editor lives for one edit of one value.
  // eslint-disable-next-line solid/reactivity -- the editor lives for one edit of one value
  const { value, handle } = props;
  const type = value.type;
  const initial = valueEditText(value);
  const [text, setText] = createSignal(initial);
  const [submitError, setSubmitError] = createSignal<string>();
  const [saving, setSaving] = createSignal(false);
  let box!: HTMLDivElement;
  let input!: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement;
  let closed = false;

  const parsed = createMemo((): { value: BsonValue } | { error: string } => {
    try {
      return { value: parseTypedValue(type, text()) };
    } catch (error) {
      return { error: refusalText(error) };
    }
  });
  const status = (): { text: string; error: boolean } => {
    const current = parsed();
    if ('error' in current) return { text: current.error, error: true };
    const failed = submitError();
    if (failed !== undefined) return { text: failed, error: true };
    if (saving()) return { text: SAVING_TEXT, error: false };
    return { text: APPLY_HINT, error: false };
  };

  const close = (refocus: boolean) => {
    if (closed) return;
    closed = true;
    props.onClose(refocus);
  };

  // Cancels the edit, then closes with the focus where the key asked for it
  // (the host's cancel would otherwise close the editor first, without it).
  let ending = false;
  const end = (refocus: boolean) => {
    ending = true;
    handle.cancel();
    close(refocus);
  };

  const change = (next: string) => {
    setText(next);
    setSubmitError(undefined);
    handle.updateSource(typedTextToSource(type, next));
  };

  const apply = async (refocus: boolean) => {
    if (closed || saving()) return;
    const current = parsed();
    if ('error' in current || !handle.active()) return;
    if (text() === initial) {
      end(refocus);
      return;
    }
    setSaving(true);
    let failure: string | undefined;
    try {
      const answer = await handle.submit(current.value);
      // The host answers "" (or nothing) for success.
      if (typeof answer === 'string' && answer !== '') failure = answer;
    } catch (error) {
      failure = failureText(error);
    }
    if (failure === undefined) {
      close(refocus);
      return;
    }
    if (closed) return;
    setSubmitError(failure);
    setSaving(false);
  };

  const cancel = () => {
    if (!saving()) end(true);
  };

  // The host ends the edit (replaced by another, or finished elsewhere); a
  // submit in flight decides for itself how the editor closes.
  createEffect(() => {
    if (!handle.active() && !saving() && !ending) close(false);
  });

  onMount(() => {
    input.focus();
    if (!(input instanceof HTMLSelectElement)) input.select();
  });
  onCleanup(() => handle.detach());

  const onKeyDown = (event: KeyboardEvent) => {
    event.stopPropagation();
    const target = event.target as Element;
    if (target.closest('.date-time-picker')) return;
    if (event.key === 'Enter' && !event.shiftKey && !event.isComposing && !(target instanceof HTMLButtonElement)) {
      event.preventDefault();
      void apply(true);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      cancel();
    }
  };

  const onFocusOut = (event: FocusEvent) => {
    const next = event.relatedTarget;
    if (next instanceof Node && box.contains(next)) return;
    void apply(false);
  };

  const invalid = () => status().error;
  const common = {
    class: 'bson-inline-input',
    // eslint-disable-next-line solid/reactivity -- the editor lives for one edit of one value
    'aria-label': `Edit ${props.label}`,
    spellcheck: false,
    get 'aria-invalid'() {
      return invalid() ? ('true' as const) : undefined;
    },
  };

  return (
    <div
      ref={box}
      class="bson-inline-editor"
      onKeyDown={onKeyDown}
      onContextMenu={(event) => event.stopPropagation()}
      onDblClick={(event) => event.stopPropagation()}
      onClick={(event) => event.stopPropagation()}
      onFocusOut={onFocusOut}
    >
      <div class="bson-inline-controls">
        <Switch
          fallback={
            <input
              ref={(element) => (input = element)}
              {...common}
              type="text"
              value={text()}
              readOnly={saving()}
              onInput={(event) => change(event.currentTarget.value)}
            />
          }
        >
          <Match when={type === 'boolean'}>
            <select
              ref={(element) => (input = element)}
              {...common}
              value={text()}
              disabled={saving()}
              onChange={(event) => change(event.currentTarget.value)}
            >
              <option value="true">true</option>
              <option value="false">false</option>
            </select>
          </Match>
          <Match when={type === 'string'}>
            <textarea
              ref={(element) => (input = element)}
              {...common}
              rows={1}
              value={text()}
              readOnly={saving()}
              onInput={(event) => change(event.currentTarget.value)}
            />
          </Match>
        </Switch>
        <Show when={type === 'date'}>
          <DateTimePicker
            version={text()}
            disabled={saving()}
            read={() => text()}
            onChange={(iso) => {
              change(iso);
              input.focus();
            }}
          />
        </Show>
        <Show when={uuidTypes.has(type)}>
          <button
            type="button"
            class="secondary-action bson-generate-uuid"
            title={GENERATE_UUID_TITLE}
            disabled={saving()}
            onClick={() => {
              change((defaultValueFor('uuid') as Extract<BsonValue, { type: 'uuid' }>).value);
              input.focus();
            }}
          >
            {GENERATE_UUID_LABEL}
          </button>
        </Show>
      </div>
      <Show when={typeHints[type]}>{(hint) => <div class="bson-inline-hint">{hint()}</div>}</Show>
      <div class="bson-inline-status" classList={{ 'bson-inline-error': invalid() }} role={invalid() ? 'alert' : undefined}>
        {status().text}
      </div>
    </div>
  );
}

export interface BsonValueCellProps {
  value: BsonValue;
  label: string;
  /** Starts an inline edit; nothing means another edit is open. */
  begin?: () => InlineEditHandle | undefined;
  /** Opens the host's value editor. */
  popup?: () => void;
  /** Receives the function that starts an edit, for Enter on the owning row or cell. */
  control?: (start: () => void) => void;
  /** Where the focus returns after Enter or Escape in the editor; else the nearest focusable owner. */
  focusTarget?: () => HTMLElement | null | undefined;
  class?: string;
  children?: JSX.Element;
}

/** What an inline edit of a shown value reads when it starts; read afresh each time. */
export interface InlineEditSource {
  value: BsonValue;
  label: string;
  begin?: () => InlineEditHandle | undefined;
  popup?: () => void;
}

/**
 * The inline edit of one shown value, for a host that draws the value itself:
 * `start` asks for a handle (or opens the value editor for values that cannot
 * be typed as text), and `editor` draws the live edit in place of the value.
 */
export function createInlineEdit(source: InlineEditSource, refocus: () => void) {
  const [handle, setHandle] = createSignal<InlineEditHandle>();
  const start = () => {
    if (handle()) return;
    if (source.begin && isTextEditable(source.value.type)) {
      const next = source.begin();
      if (next) setHandle(next);
      return;
    }
    source.popup?.();
  };
  const editor = (current: InlineEditHandle) => (
    <InlineValueEditor
      value={source.value}
      label={source.label}
      handle={current}
      onClose={(focus) => {
        setHandle(undefined);
        if (focus) refocus();
      }}
    />
  );
  return { handle, start, editor };
}

export function BsonValueCell(props: BsonValueCellProps): JSX.Element {
  let element!: HTMLSpanElement;
  const refocus = () => {
    const target = props.focusTarget?.() ?? element.parentElement?.closest<HTMLElement>('[tabindex]');
    target?.focus();
  };
  const edit = createInlineEdit(props, refocus);
  // eslint-disable-next-line solid/reactivity -- hands the edit starter to the owner once
  props.control?.(edit.start);

  return (
    <span
      ref={element}
      class={props.class ? `bson-value-cell ${props.class}` : 'bson-value-cell'}
      onDblClick={(event) => {
        if (!props.begin && !props.popup) return;
        event.preventDefault();
        edit.start();
      }}
    >
      <Show when={edit.handle()} keyed fallback={props.children}>
        {edit.editor}
      </Show>
    </span>
  );
}
