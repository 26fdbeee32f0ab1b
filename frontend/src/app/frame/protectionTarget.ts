// Where the Write protection dialog opens from the application menu.
import type { ProtectionScope } from '../protection/rules';
import { isNamedWorkspaceKey } from '../workspace/storedWorkspace';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';

/** The active tab's namespace, else the active connection, else `firstSaved` (the first saved connection, or ""). */
export function protectionTarget(model: WorkspaceModel, firstSaved: string): ProtectionScope {
  const active = model.drafts.active ?? undefined;
  const record = active === undefined ? undefined : model.workspace(active);
  const group = record?.groups[record.activeGroup];
  const tab = group?.tabs.find((candidate) => candidate.id === group.active);
  if (active !== undefined && tab) {
    const scope: ProtectionScope = { id: model.tabs.connectionFor(active, tab) };
    if (tab.database) scope.database = tab.database;
    if (tab.database && tab.collection) scope.collection = tab.collection;
    return scope;
  }
  if (active !== undefined && !isNamedWorkspaceKey(active)) return { id: active };
  return { id: firstSaved };
}
