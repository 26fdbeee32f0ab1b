// The last delete's progress and outcome, shown in the query tab it was asked
// from. The question before it is the drafts host's.
import { Show, createEffect, type JSX } from 'solid-js';
import { documentIdSource } from '../values/bsonSource';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { deletionStatusText } from './documentEditTexts';
import './editing.css';

export const DELETION_NOTICE_TEXTS = {
  section: 'Document deletion',
  close: 'Close',
} as const;

const idText = (document: { type: string } & object) => documentIdSource(document as never) ?? '';

export interface DeletionNoticeProps {
  model: WorkspaceModel;
  /** The query tab showing the notice. */
  tab: string;
  connectionName: (id: string) => string | undefined;
}

/**
 * The last delete's progress and outcome, in the query tab it was asked from
 * and nowhere else: it stays with that tab while the user turns to other tabs
 * or workspaces. Once the delete has ended the notice can be closed.
 */
export function DeletionNotice(props: DeletionNoticeProps): JSX.Element {
  const read = <T,>(get: () => T) => (props.model.changes.read('work'), get());
  const name = (id: string) => props.connectionName(id) || id;
  const shown = () => {
    props.model.changes.read('work');
    const deletion = props.model.deletion;
    return deletion?.tab === props.tab && deletion.status !== 'confirming' ? deletion : undefined;
  };
  let section: HTMLElement | undefined;
  // An outcome is brought wholly into view in its tab, which scrolls: in a
  // narrow tab the form above can leave it partly below the edge.
  // Once per outcome: the user may scroll away from it afterwards.
  let brought: number | undefined;
  createEffect(() => {
    const deletion = shown();
    if (!deletion || read(() => deletion.status) === 'deleting' || brought === deletion.sequence) return;
    brought = deletion.sequence;
    section?.scrollIntoView?.({ block: 'nearest' });
  });
  return (
    <Show when={shown()} keyed>
      {(deletion) => (
        <section ref={section} class="document-drafts document-deletion" aria-label={DELETION_NOTICE_TEXTS.section}>
          <h3>{DELETION_NOTICE_TEXTS.section}</h3>
          <div role={read(() => deletion.status) === 'deleting' ? 'status' : 'alert'}>
            <p>
              {name(deletion.id)} / {deletion.database}.{deletion.collection} <code>{idText(deletion.original)}</code>
            </p>
            <p>{read(() => deletionStatusText(deletion))}</p>
          </div>
          <Show when={read(() => deletion.status) !== 'deleting'}>
            <button type="button" class="secondary-action" onClick={() => props.model.acknowledgeDeletion(deletion.sequence)}>
              {DELETION_NOTICE_TEXTS.close}
            </button>
          </Show>
        </section>
      )}
    </Show>
  );
}
