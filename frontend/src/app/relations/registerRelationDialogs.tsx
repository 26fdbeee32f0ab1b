// The relations dialog and the referenced documents dialog, registered with the
// frame's request dialogs. Their requests live here while they are open; the
// explorer and the results' reference hooks open them through the registry,
// and whoever asks whether one is open asks the registry.
import { createSignal } from 'solid-js';
import type { CommandClient } from '../bridge';
import type { ReferenceRequest, RelationsRequest } from '../workspace/relationStore';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { ReferencedDocumentsDialog } from './ReferencedDocumentsDialog';
import { RelationsDialog } from './RelationsDialog';

export function registerRelationDialogs(model: WorkspaceModel, client: CommandClient, name: (id: string) => string): () => void {
  // A new request replaces the open one of either dialog.
  const [manager, setManager] = createSignal<RelationsRequest>();
  const [reference, setReference] = createSignal<ReferenceRequest>();
  const unregisterRelations = model.dialogs.register({
    name: 'relations',
    place: 'requests',
    open: (request) => setManager(request),
    current: manager,
    clear: () => setManager(undefined),
    render: (request, close) => (
      <RelationsDialog model={model} request={request} connectionName={name(request.id)} client={client} onClose={close} />
    ),
  });
  const unregisterReference = model.dialogs.register({
    name: 'reference',
    place: 'requests',
    open: (request) => setReference(request),
    current: reference,
    clear: () => setReference(undefined),
    render: (request, close) => (
      <ReferencedDocumentsDialog model={model} request={request} connectionName={name(request.id)} onClose={close} />
    ),
  });
  return () => {
    unregisterReference();
    unregisterRelations();
  };
}
