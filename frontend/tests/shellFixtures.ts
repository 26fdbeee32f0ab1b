// A shell run's status as the back end words it, for the shell tests.
import type { ShellStatus } from '../src/app/commandTypes';

/** A running run's status, with `changes` over it. */
export const shellStatus = (requestId: string, changes: Partial<ShellStatus> = {}): ShellStatus => ({
  requestId,
  status: 'running',
  output: '',
  message: 'Running mongosh…',
  exitCode: null,
  ...changes,
});
