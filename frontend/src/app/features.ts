// The features that join the workspace when the application starts: each
// registers its tab view, the work it runs against connections and what of it
// keeps the application open, so that the workspace imports none of them.
import type { CommandClient } from './bridge';
import { registerAggregation } from './aggregation/registerAggregation';
import { registerDocumentEdits } from './editing/registerDocumentEdits';
import { registerExplorer } from './explorer/registerExplorer';
import type { JobManager } from './jobs/JobManager';
import { registerJobs } from './jobs/registerJobs';
import { registerQueryTabs } from './results/registerQueryTabs';
import { registerShell } from './shell/registerShell';
import type { ShellRunner } from './shell/shellRunner';
import type { WorkspaceModel } from './workspace/WorkspaceModel';

export interface WorkspaceFeatures {
  jobs: JobManager;
  shell: ShellRunner;
}

export function registerWorkspaceFeatures(model: WorkspaceModel, client: CommandClient): WorkspaceFeatures {
  registerDocumentEdits(model);
  registerExplorer(model);
  registerQueryTabs(model);
  registerAggregation(model);
  return { jobs: registerJobs(model, client), shell: registerShell(model, client) };
}
