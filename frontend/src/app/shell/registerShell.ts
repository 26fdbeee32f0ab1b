// The shell joins the workspace when the application starts: its runner
// answers the workspace's guards and ends the runs of closed tabs and changed
// connections, a running script keeps the application open, and shell tabs
// show the shell, a run the page before a reload started included.
import type { CommandClient } from '../bridge';
import type { WorkspaceModel } from '../workspace/WorkspaceModel';
import { openShell, shellChanged, shellTabFor } from './shellModel';
import { attachShellRunner, createShellRunner, shellApi, type ShellRunner } from './shellRunner';
import { ShellTab } from './ShellTab';

/** Gives the model its shell runner, over the client's shell commands. */
export function registerShell(model: WorkspaceModel, client: CommandClient): ShellRunner {
  const runner = createShellRunner(
    shellApi(client),
    // A run's output and state belong to its tab; whether a script runs is open work.
    (tabId) => model.changed(false, { tab: tabId, concerns: ['work'] }),
    (id) => shellChanged(model, id),
    (run) => shellTabFor(model, run),
  );
  attachShellRunner(model, runner);
  model.shell = runner;
  model.exitBlockers.add('shell', () => model.shell.busy());
  model.tabViews.register('shell', ShellTab, (owner, id, database) => openShell(model, owner, id, database));
  return runner;
}
