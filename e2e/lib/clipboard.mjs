// The system clipboard as another program sees it, through xclip.
import { execFileSync } from 'node:child_process';
import { until } from './app.mjs';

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

/**
 * Makes another program (a background xclip) own the clipboard with `text`,
 * and waits until readers see it: xclip returns before its server answers.
 */
export async function ownClipboard(text) {
  execFileSync('xclip', ['-selection', 'clipboard', '-i'], { input: text, stdio: ['pipe', 'ignore', 'ignore'], timeout: 5000 });
  await until(() => clipboardText() === text, { message: 'xclip to own the clipboard' });
}
