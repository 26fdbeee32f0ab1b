// The window's tab shortcuts, taken with Ctrl (or Command) and Alt: the next
// or previous tab, closing the active tab and the next editor group. Focus
// follows to the tab (or the group) that is active afterwards.
import { onCleanup, onMount } from 'solid-js';
import type { KeyboardAction } from '../workspace/tabStore';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';

const SHORTCUTS: Record<string, KeyboardAction> = {
  ArrowRight: 'next',
  ArrowLeft: 'previous',
  w: 'close',
  W: 'close',
  ArrowDown: 'group',
};

/** Whether the model shows a dialog or a question, which keeps the window's keys for itself. */
export function modelDialogOpen(model: WorkspaceModel): boolean {
  return (
    model.editor !== undefined ||
    model.insertion !== undefined ||
    model.pendingClose !== undefined ||
    model.viewRequest !== undefined ||
    model.namespaceOperation !== undefined ||
    model.dialogs.anyOpen()
  );
}

/** Listens on the window while the caller lives; `blocked` holds the keys back. */
export function useWindowShortcuts(model: WorkspaceModel, blocked: () => boolean): void {
  const onKey = (event: KeyboardEvent) => {
    const active = model.drafts.active;
    if (blocked() || !active) return;
    if (!(event.ctrlKey || event.metaKey) || !event.altKey) return;
    const action = SHORTCUTS[event.key];
    if (!action) return;
    event.preventDefault();
    model.tabs.keyboard(active, action);
    const record = model.workspace(active);
    const group = record?.groups[record.activeGroup];
    const target = group?.active
      ? document.getElementById(`tab-${group.active}`)
      : document.getElementById(`group-${active}-${record?.activeGroup ?? 0}`);
    target?.focus();
  };
  onMount(() => window.addEventListener('keydown', onKey));
  onCleanup(() => window.removeEventListener('keydown', onKey));
}
