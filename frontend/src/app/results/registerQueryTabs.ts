// Query tabs join the workspace when the application starts.
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { QueryTab } from './QueryTab';

export function registerQueryTabs(model: WorkspaceModel): void {
  model.tabViews.register('query', QueryTab);
}
