// The system clipboard as another program sees it, through xclip.
import { execFileSync, spawn } from 'node:child_process';
import { until, withTimeout } from './app.mjs';

/** The clipboard's text, or null when nobody offers one. */
export function clipboardText() {
  try {
    return execFileSync('xclip', ['-o', '-selection', 'clipboard'], {
      encoding: 'utf8',
      timeout: 5000,
      stdio: ['ignore', 'pipe', 'ignore'],
    });
  } catch {
    return null;
  }
}

// The xclip this test file started to own the clipboard, if it still runs. It
// is ended with the file: a string left on the clipboard would otherwise be
// served to the next file's program in this display (a connection string is
// offered by the connections screen as it opens).
let owner;
process.on('exit', () => {
  if (owner && owner.exitCode === null && owner.signalCode === null) owner.kill();
});

/**
 * Ends the xclip that owns the clipboard, and waits until it has: a reader
 * whose request reaches an owner as it is killed never gets an answer.
 */
export async function releaseClipboard() {
  const ending = owner;
  owner = undefined;
  if (!ending || ending.exitCode !== null || ending.signalCode !== null) return;
  const ended = new Promise((resolve) => ending.once('exit', resolve));
  ending.kill();
  await withTimeout(ended, 5000, 'the clipboard owner to end');
}

/**
 * Makes another program (an xclip of this file's) own the clipboard with
 * `text`, the way another program copies text, and waits until readers see
 * it: xclip serves the text only once its server has answered.
 */
export async function ownClipboard(text) {
  await releaseClipboard();
  await until(
    () => {
      // An xclip that could not open the display (a busy server refuses
      // connections) has exited: another one is started.
      if (!owner || owner.exitCode !== null) {
        owner = spawn('xclip', ['-selection', 'clipboard', '-quiet'], { stdio: ['pipe', 'ignore', 'ignore'] });
        owner.stdin.end(text);
        // It does not keep the file's process alive; it is ended as that process exits.
        owner.unref();
      }
      return clipboardText() === text;
    },
    { message: 'xclip to own the clipboard' },
  );
}
