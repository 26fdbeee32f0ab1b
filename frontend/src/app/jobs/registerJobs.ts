// The background jobs join the workspace when the application starts: their
// manager answers the workspace's guards, and running jobs keep the
// application open.
import type { CommandClient } from '../bridge';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { attachJobManager, JobManager, jobApis } from './JobManager';

/** Gives the model its job manager, over the client's job commands. */
export function registerJobs(model: WorkspaceModel, client: CommandClient): JobManager {
  const manager = new JobManager(model, jobApis(client));
  attachJobManager(model, manager);
  model.jobs = manager;
  model.exitBlockers.add('jobs', () => model.jobs.active().length > 0);
  return manager;
}
