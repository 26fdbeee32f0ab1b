// A workspace model with every feature registered, as the application builds it.
import type { CommandClient } from '../src/app/bridge';
import { registerWorkspaceFeatures } from '../src/app/features';
import type { QueryApi } from '../src/app/workspace/queryApi';
import { WorkspaceModel } from '../src/app/workspace/WorkspaceModel';

export function createWorkspace(
  storage: Storage | undefined,
  notify: () => void,
  api: QueryApi,
  client: CommandClient,
): WorkspaceModel {
  const model = new WorkspaceModel(storage, notify, api, client);
  registerWorkspaceFeatures(model, client);
  return model;
}
