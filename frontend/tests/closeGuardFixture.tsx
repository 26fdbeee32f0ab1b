// The window's close request as the tests make it: the drafts host mounted
// on window services whose close the test asks for, and the answer to the
// job status round that a close sends to the back end.
import { render } from '@solidjs/testing-library';
import { DocumentDraftsHost, type WindowServices } from '../src/app/editing/DocumentDraftsHost';
import type { WorkspaceModel } from '../src/app/workspace/WorkspaceModel';
import { type scriptedBridge, settle } from './scriptedBridge';

/** Mounts the drafts host; the returned operation makes the window's close request. */
export async function mountCloseGuard(
  model: WorkspaceModel,
  destroy: WindowServices['destroy'] = () => Promise.resolve(),
): Promise<() => void> {
  let request: (() => void) | undefined;
  const services: WindowServices = {
    available: () => true,
    listenClose: (handler) => {
      request = handler;
      return Promise.resolve(() => Promise.resolve());
    },
    destroy,
  };
  render(() => <DocumentDraftsHost model={model} connectionName={() => undefined} windowServices={services} />);
  await settle();
  return () => request!();
}

const STATUS_COMMANDS = ['backup_status', 'collection_copy_status', 'document_transfer_status'] as const;
/**
 * Answers the status round a close asks for: the back end's word on what still runs, the jobs and,
 * when the close asked, the latest shell run (`shell`; none by default).
 */
export async function answerJobs(
  bridge: ReturnType<typeof scriptedBridge>,
  transfers: unknown[] = [],
  shell: unknown = null,
): Promise<void> {
  if (bridge.calls.some((call) => call.command === 'shell_status' && call.settle)) await bridge.answer('shell_status', shell);
  for (const command of STATUS_COMMANDS) await bridge.answer(command, command === 'document_transfer_status' ? transfers : []);
}
