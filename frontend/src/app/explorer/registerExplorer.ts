// The explorer joins the workspace when the application starts: the
// workspace's views place it, its splitter and its search where they belong.
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { Explorer, ExplorerSearch, ExplorerSplitter } from './Explorer';

export function registerExplorer(model: WorkspaceModel): void {
  model.explorerViews = { Explorer, Splitter: ExplorerSplitter, Search: ExplorerSearch };
}
