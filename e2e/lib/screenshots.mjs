// Screenshots for a person to look at, never compared by a test: taken only
// when VELNOR_SCREENSHOTS is set, and written into a folder of the test
// file's own (named on the test's output), never into the shared temporary
// folder.
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const screenshotsWanted = Boolean(process.env.VELNOR_SCREENSHOTS);

let folder;
/** Where a screenshot named `file` goes: the test file's private folder, made on first use. */
export function shotPath(file) {
  if (!folder) {
    const test = path.basename(process.argv[1] ?? 'e2e', '.mjs').replace(/\.test$/, '');
    folder = mkdtempSync(path.join(tmpdir(), `velnor-screenshots-${test}-`));
    console.log(`screenshots of ${test}: ${folder}`);
  }
  return path.join(folder, file);
}
