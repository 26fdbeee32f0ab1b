// Literal text with its hidden characters made visible: control characters and
// the Unicode line and paragraph separators become markers that still carry
// the character they stand for, so that a copied selection gets the real text
// back; and the small indicator that names a string's invisible characters.
import { For, Show, createSignal, onCleanup, onMount, type JSX } from 'solid-js';
import { Portal } from 'solid-js/web';
import { describeInvisibleCharacters } from './typedValues';

const hiddenCharacter = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/;
const hiddenCharacters = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/g;

/** The marker a hidden character is shown as. */
export function markerText(character: string): string {
  switch (character) {
    case '\t':
      return '⇥';
    case '\n':
    case '\u2028':
    case '\u2029':
      return '↵';
    case '\r':
      return '␍';
    default:
      return `⟨U+${character.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}⟩`;
  }
}

export type LiteralPiece = { text: string } | { character: string };

/** The text cut at every hidden character; each such character is a piece of its own. */
export function splitLiteral(text: string): LiteralPiece[] {
  const pieces: LiteralPiece[] = [];
  let start = 0;
  for (const match of text.matchAll(hiddenCharacters)) {
    if (match.index > start) pieces.push({ text: text.slice(start, match.index) });
    pieces.push({ character: match[0] });
    start = match.index + 1;
  }
  if (start < text.length) pieces.push({ text: text.slice(start) });
  return pieces;
}

// ------------------------------------------------------------------ copying

const MARKER_SELECTOR = '[data-hidden-char]';
// Text that is chrome, not content: a copy leaves it out as the platform does
// for text the user cannot select.
const CHROME_SELECTOR = 'button, .bson-type-badge, [aria-hidden="true"]';
const ROW_SELECTOR = '[data-bson-row]';

function elementOf(node: Node): Element | null {
  return node instanceof Element ? node : node.parentElement;
}

function markerOf(node: Node): HTMLElement | null {
  return elementOf(node)?.closest<HTMLElement>(MARKER_SELECTOR) ?? null;
}

function touchesMarker(range: Range): boolean {
  if (markerOf(range.startContainer) || markerOf(range.endContainer)) return true;
  const root = elementOf(range.commonAncestorContainer);
  return !!root && Array.from(root.querySelectorAll(MARKER_SELECTOR)).some((marker) => range.intersectsNode(marker));
}

/** The text of a selected range with every marker replaced by its character; rows end in line breaks. */
export function rangeText(range: Range): string {
  const single = markerOf(range.commonAncestorContainer);
  if (single) return single.dataset.hiddenChar ?? '';
  const root = range.commonAncestorContainer;
  if (root instanceof Text) return root.data.slice(range.startOffset, range.endOffset);
  const walker = root.ownerDocument!.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  let out = '';
  let lastMarker: HTMLElement | null = null;
  let lastRow: Element | null = null;
  for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
    if (!range.intersectsNode(node)) continue;
    const start = node === range.startContainer ? range.startOffset : 0;
    const end = node === range.endContainer ? range.endOffset : node.length;
    if (end <= start) continue;
    const parent = node.parentElement;
    if (parent?.closest(CHROME_SELECTOR)) continue;
    const row = parent?.closest(ROW_SELECTOR) ?? null;
    if (lastRow && row !== lastRow) out += '\n';
    lastRow = row;
    const marker = markerOf(node);
    if (marker) {
      if (marker !== lastMarker) out += marker.dataset.hiddenChar ?? '';
      lastMarker = marker;
      continue;
    }
    out += node.data.slice(start, end);
  }
  return out;
}

function onCopy(event: ClipboardEvent): void {
  // An editor that wrote its own copy keeps it.
  if (event.defaultPrevented) return;
  const selection = document.getSelection();
  if (!selection || selection.isCollapsed || !event.clipboardData) return;
  const ranges = Array.from({ length: selection.rangeCount }, (_, index) => selection.getRangeAt(index));
  if (!ranges.some(touchesMarker)) return;
  event.clipboardData.setData('text/plain', ranges.map(rangeText).join('\n'));
  event.preventDefault();
}

// One document-wide handler while any literal with a marker is shown.
let shownWithMarkers = 0;

function holdCopyHandler(): void {
  if (shownWithMarkers++ === 0) document.addEventListener('copy', onCopy);
}

function releaseCopyHandler(): void {
  if (--shownWithMarkers === 0) document.removeEventListener('copy', onCopy);
}

export interface LiteralProps {
  text: string;
  class?: string;
  title?: string;
}

/** A literal; text without hidden characters stays one plain text node. */
export function Literal(props: LiteralProps): JSX.Element {
  // eslint-disable-next-line solid/reactivity -- made afresh with each text: its hosts build it inside the accessor that reads the value
  const text = props.text;
  if (!hiddenCharacter.test(text)) {
    return (
      <span class={props.class ? `bson-literal ${props.class}` : 'bson-literal'} title={props.title}>
        {text}
      </span>
    );
  }
  onMount(holdCopyHandler);
  onCleanup(releaseCopyHandler);
  return (
    <span class={props.class ? `bson-literal ${props.class}` : 'bson-literal'} title={props.title}>
      <For each={splitLiteral(text)}>
        {(piece) =>
          'text' in piece ? (
            piece.text
          ) : (
            <span
              class="bson-hidden-char"
              data-hidden-char={piece.character}
              title={describeInvisibleCharacters(piece.character)}
              aria-label={describeInvisibleCharacters(piece.character)}
            >
              {markerText(piece.character)}
            </span>
          )
        }
      </For>
    </span>
  );
}

// ------------------------------------------------------------------ indicator

const TOOLTIP_GAP = 6;
const TOOLTIP_RIGHT_ROOM = 328;
const TOOLTIP_BOTTOM_ROOM = 100;
const TOOLTIP_EDGE = 8;

/** Where the tooltip goes: under the button's left edge, kept inside the window's margins. */
export function indicatorTooltipPosition(
  button: { left: number; bottom: number },
  view: { width: number; height: number },
): { left: number; top: number } {
  const left = Math.min(button.left, view.width - TOOLTIP_RIGHT_ROOM);
  const top = Math.min(button.bottom + TOOLTIP_GAP, view.height - TOOLTIP_BOTTOM_ROOM);
  return { left: Math.max(TOOLTIP_EDGE, left), top: Math.max(TOOLTIP_EDGE, top) };
}

export const HIDDEN_CHARACTERS_LABEL = 'Hidden characters: ';

let tooltipCounter = 0;

/** Shown for a string whose invisible characters have a description; nothing otherwise. */
export function HiddenCharactersIndicator(props: { text: string }): JSX.Element {
  const description = () => describeInvisibleCharacters(props.text);
  return <Show when={description()}>{(text) => <IndicatorButton description={text()} />}</Show>;
}

function IndicatorButton(props: { description: string }): JSX.Element {
  let button!: HTMLButtonElement;
  const id = `bson-hidden-chars-${++tooltipCounter}`;
  const [spot, setSpot] = createSignal<{ left: number; top: number }>();
  const show = () => {
    const box = button.getBoundingClientRect();
    setSpot(indicatorTooltipPosition(box, { width: window.innerWidth, height: window.innerHeight }));
  };
  const hide = () => setSpot(undefined);
  return (
    <>
      <button
        ref={button}
        type="button"
        class="bson-hidden-indicator"
        aria-label={HIDDEN_CHARACTERS_LABEL + props.description}
        aria-describedby={spot() ? id : undefined}
        onMouseEnter={show}
        onMouseLeave={() => {
          if (document.activeElement !== button) hide();
        }}
        onFocus={show}
        onBlur={hide}
        onClick={(event) => {
          event.stopPropagation();
          show();
        }}
        onKeyDown={(event) => {
          if (event.key === 'Escape' && spot()) {
            event.stopPropagation();
            hide();
          }
        }}
      >
        ¶
      </button>
      <Show when={spot()}>
        {(at) => (
          <Portal>
            <div id={id} role="tooltip" class="bson-hidden-tooltip" style={{ left: `${at().left}px`, top: `${at().top}px` }}>
              {props.description}
            </div>
          </Portal>
        )}
      </Show>
    </>
  );
}
