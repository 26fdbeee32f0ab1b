// Another client of the server under test: the real mongosh, run once per
// script, as a second user or program changing data beside the window.
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const mongosh = path.resolve(here, '../../scripts/tools/node_modules/.bin/mongosh');

/** Runs `script` in the real mongosh against `uri`; resolves with what it printed, trimmed. */
export async function otherClient(uri, script) {
  const home = mkdtempSync(path.join(tmpdir(), 'velnor-mongosh-'));
  // This mongosh ignores the telemetry variable; its user configuration turns it off.
  const config = JSON.stringify({ enableTelemetry: false, disableLogging: true, updateURL: '' });
  for (const dir of [path.join(home, '.mongodb', 'mongosh'), path.join(home, 'config', 'mongodb', 'mongosh')]) {
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, 'config'), config);
  }
  try {
    return await new Promise((resolve, reject) =>
      execFile(
        mongosh,
        [uri, '--quiet', '--norc', '--eval', script],
        { env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config') }, timeout: 60000 },
        (error, stdout, stderr) => (error ? reject(new Error(`${error.message}\n${stderr}`)) : resolve(stdout.trim())),
      ),
    );
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}
