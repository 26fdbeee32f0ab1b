// The one frame of every modal window: backdrop, centred box and heading. It
// takes focus on opening, keeps Tab inside, repairs focus when the focused
// control goes away, hands Escape to its caller and returns focus on closing.
// It never closes itself. Before Escape or a press inside it reaches the
// caller, the editors' typed text that waits for a pause reaches its owners,
// so that the caller decides (to ask before discarding, to save) on every key.
import { onCleanup, onMount, type JSX } from 'solid-js';
import { insert } from 'solid-js/web';
import { keepClearOfActionRow } from './actionRowClearance';
import { focusFirst, focusableElements, isRendered, trapTab } from './focus';
import { createLayer } from './layer';
import { deliverPendingEdits } from './pendingEdits';
import './kit.css';

export interface ModalDialogProps {
  title: string;
  children?: JSX.Element;
  onClose: () => void;
  class?: string;
  spacious?: boolean;
  hidden?: boolean;
}

/** True when `box` is the last rendered modal dialog of the document. */
function isTopmostDialog(box: HTMLElement): boolean {
  const dialogs = Array.from(box.ownerDocument.querySelectorAll<HTMLElement>('[role="dialog"][aria-modal="true"]')).filter(isRendered);
  return dialogs[dialogs.length - 1] === box;
}

function needsRepair(box: HTMLElement): boolean {
  if (!box.isConnected || !isRendered(box)) return false;
  const active = box.ownerDocument.activeElement;
  const lost =
    active === null ||
    active === box.ownerDocument.body ||
    active === box ||
    (box.contains(active) && (active.matches(':disabled') || !isRendered(active)));
  return lost && isTopmostDialog(box);
}

/**
 * Whether the changes of `records` can have taken the focus from the box: it
 * is not on a control inside it (a removed control hands it to the body), or
 * an attribute that disables or hides changed on the focused control or
 * around it. Typing in an editor changes its lines on every key; those
 * changes leave the focus where it is and need no look at the layout.
 */
function mayHaveLostFocus(box: HTMLElement, records: MutationRecord[]): boolean {
  const active = box.ownerDocument.activeElement;
  if (active === null || active === box.ownerDocument.body || active === box || !box.contains(active)) return true;
  return records.some((record) => record.type === 'attributes' && record.target.contains(active));
}

/**
 * Gives focus back to `target`. When it sits in a dialog that is still hidden
 * at this moment (a question over a dialog that reappears as the question
 * closes), the hand-back is repeated once the current updates have settled.
 */
export function returnFocus(target: Element | null): void {
  if (!(target instanceof HTMLElement) || !target.isConnected) return;
  target.focus();
  if (target.ownerDocument.activeElement === target) return;
  queueMicrotask(() => {
    const active = target.ownerDocument.activeElement;
    const idle = active === null || active === target.ownerDocument.body;
    if (idle && target.isConnected) target.focus();
  });
}

/**
 * A press on a dialog's backdrop changes nothing: without this the browser
 * would move focus out of the dialog to the page body, where Escape and Tab
 * no longer reach the box.
 */
export function ignoreBackdropPress(event: MouseEvent & { currentTarget: Element }): void {
  if (event.target === event.currentTarget) event.preventDefault();
}

/**
 * Where focus goes when the focused control of `box` went away or was
 * disabled: the nearest control before it (an action row's neighbour, not the
 * top of a long form the user had left), else the nearest after it, else the
 * first.
 */
function repairFocus(box: HTMLElement, last: Element | undefined): void {
  const controls = focusableElements(box);
  if (last && box.contains(last)) {
    const before = controls.filter((control) => control.compareDocumentPosition(last) & Node.DOCUMENT_POSITION_FOLLOWING);
    const after = controls.filter((control) => control.compareDocumentPosition(last) & Node.DOCUMENT_POSITION_PRECEDING);
    const near = before.at(-1) ?? after[0];
    if (near) {
      near.focus();
      return;
    }
  }
  focusFirst(box);
}

export function ModalDialog(props: ModalDialogProps): JSX.Element {
  const returnTarget = document.activeElement;
  let box!: HTMLDivElement;
  // The control the dialog focused by itself, while the user has not yet
  // pressed a key or the pointer: a dialog that fills in after opening (a list
  // being read) moves it to the first control that appears before it.
  let chosen: Element | undefined;
  // The last control of the box that had the focus, to repair near it.
  let last: Element | undefined;
  const choose = () => {
    focusFirst(box);
    chosen =
      box.contains(document.activeElement) && document.activeElement !== box ? (document.activeElement ?? undefined) : undefined;
  };

  const onKeyDown = (event: KeyboardEvent) => {
    chosen = undefined;
    event.stopPropagation();
    if (event.key === 'Escape') {
      event.preventDefault();
      deliverPendingEdits();
      props.onClose();
    }
    trapTab(event, box);
  };

  const layer = createLayer();
  insert(layer, () => (
    <div class="dialog-backdrop" style={{ display: props.hidden ? 'none' : undefined }} onMouseDown={ignoreBackdropPress}>
      <div
        ref={box}
        tabindex="-1"
        role="dialog"
        aria-modal="true"
        aria-label={props.title}
        class={['document-edit-dialog', props.class, props.spacious ? 'document-editor-dialog' : undefined].filter(Boolean).join(' ')}
        onKeyDown={onKeyDown}
        onPointerDown={() => (chosen = undefined)}
        onFocusIn={(event) => {
          if (event.target !== box) last = event.target as Element;
          if (event.target !== chosen) chosen = undefined;
        }}
      >
        <h2>{props.title}</h2>
        {props.children}
      </div>
    </div>
  ));

  const watcher = new MutationObserver((records) => {
    if (mayHaveLostFocus(box, records) && needsRepair(box)) {
      if (chosen) choose();
      else repairFocus(box, last);
      return;
    }
    // Only until the user acts: no key pays for this.
    if (chosen && document.activeElement === chosen) {
      const [first] = focusableElements(box);
      if (first && first !== chosen && first.compareDocumentPosition(chosen) & Node.DOCUMENT_POSITION_FOLLOWING) choose();
    }
  });

  let stopClearance: (() => void) | undefined;
  onMount(() => {
    stopClearance = keepClearOfActionRow(box);
    // Before any control's own handler: a button that keeps the focus where it
    // was (the editor keeps it, and with it its waiting text) acts on it too.
    box.addEventListener('click', deliverPendingEdits, true);
    if (!props.hidden && !box.contains(document.activeElement)) choose();
    watcher.observe(box, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ['disabled', 'hidden', 'style'],
    });
  });

  onCleanup(() => {
    watcher.disconnect();
    stopClearance?.();
    returnFocus(returnTarget);
  });

  return null;
}
