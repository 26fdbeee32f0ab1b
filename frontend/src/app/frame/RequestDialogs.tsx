// The request dialogs, in the order they were registered, which is the order
// they stack. Each is mounted while its request is set, and closing it clears
// the request. Then the features' own registered dialogs (backup and paste
// first) and the document drafts' dialogs and notices.
import type { JSX } from 'solid-js';
import type { CommandClient } from '../bridge';
import { RegisteredDialogs } from '../dialogs/DialogRegistry';
import { DocumentDraftsHost } from '../editing/DocumentDraftsHost';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';

export interface RequestDialogsProps {
  model: WorkspaceModel;
  client: CommandClient;
  /** A connection's display name: its saved name, else its id. */
  connectionName: (id: string) => string;
  /** A connection's saved name, if it has one. */
  savedName: (id: string) => string | undefined;
}

export function RequestDialogs(props: RequestDialogsProps): JSX.Element {
  return <RegisteredDialogs registry={props.model.dialogs} watch={() => props.model.changes.read('work')} place="requests" />;
}

/** The dialogs the features host themselves, after the frame's own. */
export function HostedDialogs(props: RequestDialogsProps): JSX.Element {
  return (
    <>
      <RegisteredDialogs registry={props.model.dialogs} watch={() => props.model.changes.read('work')} />
      <DocumentDraftsHost model={props.model} connectionName={props.savedName} />
    </>
  );
}
