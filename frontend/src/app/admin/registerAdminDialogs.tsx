// Registers the database administration dialogs of this folder with the
// model's dialog registry; the frame calls it once.
import type { CommandClient } from '../bridge';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { NamespaceDialog } from './NamespaceDialog';
import { ViewDefinitionDialog } from './ViewDefinitionDialog';

export interface AdminDialogServices {
  client: CommandClient;
  /** A saved connection's name, or undefined when the list does not hold it. */
  savedName: (id: string) => string | undefined;
}

export function registerAdminDialogs(model: WorkspaceModel, services: AdminDialogServices): void {
  model.dialogs.register({
    name: 'namespace',
    open: (request) => model.requestNamespace(request.id, request.command, request.database, request.collection, request.count),
    current: () => model.namespaceOperation,
    clear: () => (model.namespaceOperation = undefined),
    render: (operation, close, hidden) => (
      <NamespaceDialog
        operation={operation}
        model={model}
        connectionName={services.savedName(operation.id) ?? 'Unknown connection'}
        hidden={hidden()}
        onClose={close}
      />
    ),
  });
  model.dialogs.register({
    name: 'view',
    open: (request) => model.requestView(request),
    current: () => model.viewRequest,
    clear: () => (model.viewRequest = undefined),
    render: (request, close, hidden) => (
      <ViewDefinitionDialog
        request={request}
        model={model}
        connectionName={(id) => services.savedName(id) ?? id}
        parsePipeline={(source) => services.client.call('parse_aggregation', { source })}
        hidden={hidden()}
        onClose={close}
      />
    ),
  });
}
