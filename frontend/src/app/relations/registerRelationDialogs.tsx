// The relations dialog and the referenced documents dialog, registered with the
// frame's request dialogs. Their requests stay in the relation store, which
// the explorer, the results' reference hooks and the exit check read.
import type { CommandClient } from '../bridge';
import type { ReferenceRequest, RelationsRequest } from '../workspace/relationStore';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { ReferencedDocumentsDialog } from './ReferencedDocumentsDialog';
import { RelationsDialog } from './RelationsDialog';

declare module '../dialogs/DialogRegistry' {
  interface DialogRequests {
    relations: RelationsRequest;
    reference: ReferenceRequest;
  }
}

export function registerRelationDialogs(model: WorkspaceModel, client: CommandClient, name: (id: string) => string): () => void {
  const store = model.relationStore;
  const relations = model.dialogs.register({
    name: 'relations',
    place: 'requests',
    open: (request) => store.requestRelations(request),
    current: () => store.manager,
    clear: () => (store.manager = undefined),
    render: (request, close) => (
      <RelationsDialog model={model} request={request} connectionName={name(request.id)} client={client} onClose={close} />
    ),
  });
  const reference = model.dialogs.register({
    name: 'reference',
    place: 'requests',
    open: (request) => {
      store.reference = request;
      model.changed(false, { concerns: ['work'] });
    },
    current: () => store.reference,
    clear: () => (store.reference = undefined),
    render: (request, close) => (
      <ReferencedDocumentsDialog model={model} request={request} connectionName={name(request.id)} onClose={close} />
    ),
  });
  return () => {
    reference();
    relations();
  };
}
