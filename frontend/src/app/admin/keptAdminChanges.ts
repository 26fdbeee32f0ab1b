// Namespace and view changes that ended while the page was away: each is
// told as its dialog would have told it, and the workspace is brought in line
// as that dialog's page would have brought it (a renamed or dropped namespace
// followed, the connection's queries stopped and their results marked).
import type { ChangeOutcome, Settled } from '../changeOutcome';
import type { ViewChangeRequest } from '../commandTypes';
import { argText, type KeptTeller, type KeptTellers } from '../keptOutcomes';
import type { NamespaceCommand } from '../workspace/explorerRequests';
import { namespaceLanded, namespaceOperation, settleNamespace } from '../workspace/namespaceOperations';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { namespaceStatusText, namespaceTitle } from './NamespaceDialog';
import { lostViewChange, viewChangeText } from './ViewDefinitionDialog';

const NAMESPACE_COMMANDS: readonly NamespaceCommand[] = [
  'create_database',
  'create_collection',
  'drop_database',
  'drop_collection',
  'rename_collection',
];

function keptNamespace(model: WorkspaceModel, command: NamespaceCommand): KeptTeller {
  return (args, answer) => {
    const operation = namespaceOperation(
      model,
      { id: argText(args, 'id'), command, database: argText(args, 'database'), collection: argText(args, 'collection') },
      'pending',
    );
    if (command === 'rename_collection') operation.newName = argText(args, 'newName');
    settleNamespace(operation, answer as Settled<ChangeOutcome>);
    namespaceLanded(model, operation);
    const { id, database, collection } = operation;
    return {
      id,
      database,
      ...(collection ? { collection } : {}),
      text: `${namespaceTitle(operation)}: ${namespaceStatusText(operation)}`,
    };
  };
}

const keptView =
  (model: WorkspaceModel): KeptTeller =>
  (args, answer) => {
    const request = args.request as ViewChangeRequest;
    const result = answer.ok ? (answer.value as ChangeOutcome) : lostViewChange();
    model.viewChanged({ id: request.id, database: request.database, name: request.name, action: request.action }, result);
    return { id: request.id, database: request.database, collection: request.name, text: viewChangeText(result) };
  };

/** The tellers of the namespace and view changes whose page was gone when they ended. */
export function keptAdminTellers(model: WorkspaceModel): KeptTellers {
  const tellers: KeptTellers = { change_view: keptView(model) };
  for (const command of NAMESPACE_COMMANDS) tellers[command] = keptNamespace(model, command);
  return tellers;
}
