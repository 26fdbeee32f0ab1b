// A script of many short statements in the shell tab of the real window, with
// the real mongosh against the real FerretDB server, against the same text run
// as a file by the same mongosh alone (`mongosh URI --file script.js`).
//
// Three scripts for each N of BENCH_SIZES (200 and 2,000 by default), on a
// collection emptied before every run:
// - N one-line inserts, `db.c.insertOne({i: 1})` on each of N lines;
// - N one-line inserts each its own, `db.c.insertOne({i: 0})` to
//   `db.c.insertOne({i: N-1})`: no line the same as another;
// - the same N inserts as one loop, `for (let i = 0; i < N; i++) db.c.insertOne({i: 1})`.
// Each is timed two ways in one run, taking turns round by round:
// - the tab: from Ctrl+Enter in the script editor to the second animation
//   frame after the tab shows the run finished with the script's last
//   result (the script is pasted into the editor first, as a user would);
// - the file: mongosh alone on the same text as a file, until it exited and
//   its output was read, with the same private settings the program gives
//   its shell (no telemetry, no update check, no log).
//
// Prints, for each script, the medians of BENCH_ROUNDS rounds (3 by default),
// the tab's time split at the reply that ends the run (the back end's part
// before it, the page's after it), and the ratio tab / file. The target: the
// largest size of one-line inserts within 2x of its file. `--no-target` prints
// the figures without holding them to it.
//
// Run in the test environment after a build:
//   dbus-run-session -- bash scripts/test-env.sh node bench/shell_statements.mjs
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { By, Key, until } from '../e2e/lib/app.mjs';
import { ownClipboard, releaseClipboard } from '../e2e/lib/clipboard.mjs';
import { chord } from '../e2e/lib/workspaceUi.mjs';
import { median, mongoshAlone, ms, openShellTab, scriptText, shellWindow, tabRun } from './shell_window.mjs';

const require = createRequire(new URL('../scripts/tools/', import.meta.url));
const { MongoClient } = require('mongodb');

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
if (!serverUri) throw new Error('VELNOR_TEST_MONGODB_URI is not set: run through scripts/test-env.sh');
const SIZES = (process.env.BENCH_SIZES ?? '200,2000').split(',').map(Number);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);
const TARGET = 2;
const holdTarget = !process.argv.includes('--no-target');
const DATABASE = 'shellstatements';
const COLLECTION = 'c';
// The connection string names the database: the open-shell dialog opens the tab on it.
const uri = `${serverUri.replace(/\/?$/, '/')}${DATABASE}`;
const FINISHED = 'Shell finished. Review output for command results or errors.';

const scripts = SIZES.flatMap((size) => [
  {
    name: `${size.toLocaleString('en-US')} one-line inserts`,
    size,
    kind: 'lines',
    text: `db.${COLLECTION}.insertOne({i: 1})\n`.repeat(size),
    // One result a line, shown as one block of documents.
    count: `${size} document`,
  },
  {
    // No two lines alike: nothing the shell or the runner keeps of one line serves another.
    name: `${size.toLocaleString('en-US')} one-line inserts, each its own`,
    size,
    kind: 'distinct',
    text: Array.from({ length: size }, (_, i) => `db.${COLLECTION}.insertOne({i: ${i}})\n`).join(''),
    count: `${size} document`,
  },
  {
    name: `${size.toLocaleString('en-US')} inserts as one loop`,
    size,
    kind: 'loop',
    text: `for (let i = 0; i < ${size}; i++) db.${COLLECTION}.insertOne({i: 1})\n`,
    // A loop shows no value, as a file shows none: the run's end is its message.
  },
]);

// The settings the program gives its shell, in a home of the file runs' own.
const home = mkdtempSync(path.join(os.tmpdir(), 'velnor-bench-mongosh-'));
mkdirSync(path.join(home, '.mongodb', 'mongosh'), { recursive: true });
writeFileSync(
  path.join(home, '.mongodb', 'mongosh', 'config'),
  JSON.stringify({ enableTelemetry: false, disableLogging: true, updateURL: '', snippetIndexSourceURLs: '', snippetAutoload: false }),
);
const homeEnv = { HOME: home, XDG_CONFIG_HOME: home, NO_COLOR: '1' };
for (const script of scripts) {
  script.file = path.join(home, `${script.kind}-${script.size}.js`);
  writeFileSync(script.file, script.text);
}

const client = new MongoClient(serverUri);
const collection = client.db(DATABASE).collection(COLLECTION);
/** Empties the collection and says how many documents the last run left. */
async function emptied() {
  const count = await collection.countDocuments();
  await collection.deleteMany({});
  return count;
}

/** The script goes into the tab's editor by the clipboard, as a user pastes it. */
async function pasteScript(driver, text) {
  await ownClipboard(text);
  // The focus stays in the editor after a run; otherwise a press puts it there.
  const focused = await driver.executeScript(() => document.activeElement?.closest('.tab-panel .shell-script') != null);
  if (!focused) {
    const editor = await driver.findElement(By.css('.tab-panel .shell-script .cm-content'));
    await driver.executeScript((element) => element.scrollIntoView({ block: 'center' }), editor);
    await editor.click();
  }
  await chord(driver, [Key.CONTROL], 'a');
  await chord(driver, [Key.CONTROL], 'v');
  await until(async () => (await scriptText(driver)) === text, { message: 'the pasted script', timeout: 30000 });
  await releaseClipboard();
}

const fileRun = async (script) => {
  await emptied();
  const elapsed = await mongoshAlone([uri, '--quiet', '--norc', '--file', script.file], (_, code) => code === 0, homeEnv);
  const written = await emptied();
  if (written !== script.size) throw new Error(`the file wrote ${written} of ${script.size} documents`);
  return elapsed;
};

const { app, driver } = await shellWindow({ name: 'Shell statements bench', uri });
try {
  await openShellTab(driver);
  const tabTimes = new Map(scripts.map((script) => [script, []]));
  const fileTimes = new Map(scripts.map((script) => [script, []]));
  const tabRunOf = async (script) => {
    await emptied();
    const result = await tabRun(driver, { message: FINISHED, count: script.count });
    const written = await emptied();
    if (written !== script.size) throw new Error(`the tab wrote ${written} of ${script.size} documents`);
    return result;
  };

  for (const script of scripts) {
    await pasteScript(driver, script.text);
    // One of each first, unmeasured: mongosh's own start-up caches, the page's code paths.
    if (script === scripts[0]) {
      await fileRun(script);
      await tabRunOf(script);
    }
    for (let round = 0; round < ROUNDS; round++) {
      const turns = [
        async () => tabTimes.get(script).push(await tabRunOf(script)),
        async () => fileTimes.get(script).push(await fileRun(script)),
      ];
      if (round % 2 === 1) turns.reverse();
      for (const turn of turns) await turn();
    }
  }

  console.log(
    `shell statements: medians of ${ROUNDS} rounds, tab (Ctrl+Enter to the end on screen) against the file (mongosh --file) (load ${os.loadavg()[0].toFixed(2)})`,
  );
  let failed = false;
  for (const script of scripts) {
    const tabs = tabTimes.get(script);
    const tab = median(tabs.map((run) => run.elapsed));
    const file = median(fileTimes.get(script));
    const ratio = tab / file;
    const held = script.kind === 'lines' && script.size === Math.max(...SIZES);
    console.log(`  ${script.name}:`);
    console.log(`    tab:  ${ms(tab)}   [${tabs.map((run) => ms(run.elapsed)).join(', ')}]`);
    console.log(
      `      of it the back end's (to the reply that ends the run): ${ms(median(tabs.map((run) => run.answered)))}; the page's (that reply to the screen): ${ms(median(tabs.map((run) => run.page)))}`,
    );
    console.log(`    file: ${ms(file)}   [${fileTimes.get(script).map(ms).join(', ')}]`);
    console.log(`    tab / file: ${ratio.toFixed(2)}x${held ? ` (target <= ${TARGET}x)` : ''}`);
    if (held && ratio > TARGET) failed = true;
  }
  if (holdTarget && failed) {
    console.log(`FAILED: ${Math.max(...SIZES)} one-line inserts take more than ${TARGET}x the file's time`);
    process.exitCode = 1;
  }
} finally {
  await app.close();
  await client.close();
  rmSync(home, { recursive: true, force: true });
}
