// A script's output in the shell tab of the real window, with the real
// mongosh against the real FerretDB server: a script that prints BENCH_LINES
// lines of 100 characters (10,000 by default, about 1 MB), measured three
// ways in one run, taking turns round by round:
//
// - the tab: from Ctrl+Enter in the script editor to the second animation
//   frame after the last line is in the tab's output;
// - the bridge: the same script started from the page with start_shell and
//   its status asked for every 50 ms until the reply holds the output (the
//   back end's own answer, before any of the page's work);
// - mongosh alone: the same script run directly (`mongosh URI --quiet --norc
//   --eval SCRIPT`, its output read through a pipe), as in a terminal.
//
// All three run on the admin database with the same mongosh. Prints the
// medians of BENCH_ROUNDS rounds (5 by default), the tab's time split at the
// reply that carries the output (the back end's part before it, the page's
// after it), the ratios tab/bridge, tab/mongosh and bridge/mongosh, and each
// tab run against the back end's answer to its own polls. The target: the
// tab within 1.3x of the bridge, and of its own reply. `--no-target` prints
// the figures without holding them to it.
//
// Run in the test environment after a build:
//   dbus-run-session -- bash scripts/test-env.sh node bench/shell_output.mjs
import os from 'node:os';
import { Key, until } from '../e2e/lib/app.mjs';
import { chord, keys } from '../e2e/lib/workspaceUi.mjs';
import { median, mongoshAlone, ms, openShellTab, scriptText, shellWindow, tabRun } from './shell_window.mjs';

const uri = process.env.VELNOR_TEST_MONGODB_URI;
if (!uri) throw new Error('VELNOR_TEST_MONGODB_URI is not set: run through scripts/test-env.sh');
const LINES = Number(process.env.BENCH_LINES ?? 10000);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 5);
const TARGET = 1.3;
const BRIDGE_POLL = Number(process.env.BENCH_BRIDGE_POLL ?? 50);
const holdTarget = !process.argv.includes('--no-target');
// The open-shell dialog's own choice; the script reads and writes no database.
const DATABASE = 'admin';
const NAME = 'Shell bench';
const FINISHED = 'Shell finished. Review output for command results or errors.';
// 8 digits and 92 letters: 100 characters a line.
const SCRIPT = `for (let i = 0; i < ${LINES}; i++) print(String(i).padStart(8, '0') + 'x'.repeat(92))`;
const LAST_LINE = `${String(LINES - 1).padStart(8, '0')}${'x'.repeat(92)}`;

/** mongosh alone: wall time until it exited and its whole output was read. */
const mongoshRun = () =>
  mongoshAlone(
    [`${uri.replace(/\/?$/, '/')}${DATABASE}`, '--quiet', '--norc', '--eval', SCRIPT],
    (tail, code) => code === 0 && tail.includes(LAST_LINE),
  );

/**
 * The back end's own answer, through the bridge from the page. The page runs
 * the loop on its own; the benchmark looks for its result now and then, so
 * that no WebDriver script stays pending in the page meanwhile.
 */
async function bridgeAlone(driver, id) {
  await driver.executeScript(
    (request, last, poll) => {
      const handler = window.webkit.messageHandlers.velnor;
      const call = (cmd, args) => handler.postMessage(JSON.stringify({ cmd, args }));
      const requestId = crypto.randomUUID();
      const result = (window.__bridgeBench = { done: false });
      const finish = (value) => Object.assign(result, value, { done: true });
      const started = performance.now();
      (async () => {
        const first = JSON.parse(await call('start_shell', { request: { ...request, requestId } }));
        if (!first.ok) return finish({ error: JSON.stringify(first.error) });
        for (;;) {
          await new Promise((resolve) => setTimeout(resolve, poll));
          const reply = await call('shell_status', { requestId });
          const elapsed = performance.now() - started;
          // Only the final status holds output; a running one is a few dozen bytes.
          if (reply.length > 1000 || !reply.includes('"status":"running"')) {
            const status = JSON.parse(reply).value;
            if (status.status !== 'finished' || !status.output.includes(last)) return finish({ error: status.message });
            return finish({ elapsed });
          }
        }
      })().catch((error) => finish({ error: String(error) }));
    },
    { id, database: DATABASE, member: null, script: SCRIPT, executable: 'mongosh' },
    LAST_LINE,
    BRIDGE_POLL,
  );
  return until(() => driver.executeScript(() => (window.__bridgeBench.done ? window.__bridgeBench : null)), {
    timeout: 300000,
    interval: 50,
    message: "the bridge's run",
  });
}

/** Of each tab run: from the reply that carries the output to the output on screen. */
const pageTimes = [];
/** Of each tab run: from Ctrl+Enter to the reply that carries the output. */
const answeredTimes = [];
/** The tab: Ctrl+Enter in its script editor, then the second frame after its output holds the last line. */
async function tabOnce(driver) {
  const result = await tabRun(driver, { message: FINISHED, outputIncludes: LAST_LINE });
  pageTimes.push(result.page);
  answeredTimes.push(result.answered);
  return result.elapsed;
}

const { app, driver, id } = await shellWindow({ name: NAME, uri });
try {
  await openShellTab(driver);
  await chord(driver, [Key.CONTROL], 'a');
  await keys(driver, Key.BACK_SPACE, SCRIPT);
  await until(async () => (await scriptText(driver)) === SCRIPT, { message: 'the typed script' });

  // One of each first, unmeasured: mongosh's own start-up caches, the page's code paths.
  await mongoshRun();
  const warm = await bridgeAlone(driver, id);
  if (warm.error) throw new Error(`the bridge's run: ${warm.error}`);
  await tabOnce(driver);

  const times = { tab: [], bridge: [], mongosh: [] };
  const measure = {
    tab: () => tabOnce(driver),
    bridge: async () => {
      const result = await bridgeAlone(driver, id);
      if (result.error) throw new Error(`the bridge's run: ${result.error}`);
      return result.elapsed;
    },
    mongosh: mongoshRun,
  };
  const order = Object.keys(measure);
  for (let round = 0; round < ROUNDS; round++)
    for (let turn = 0; turn < order.length; turn++) {
      const name = order[(round + turn) % order.length];
      times[name].push(await measure[name]());
    }

  const tab = median(times.tab);
  const bridge = median(times.bridge);
  const alone = median(times.mongosh);
  console.log(`shell output: ${LINES} lines of 100 characters, medians of ${ROUNDS} rounds (load ${os.loadavg()[0].toFixed(2)})`);
  console.log(`  tab (Ctrl+Enter to the output on screen): ${ms(tab)}   [${times.tab.map(ms).join(', ')}]`);
  console.log(`  bridge (start_shell to the final status): ${ms(bridge)}   [${times.bridge.map(ms).join(', ')}]`);
  console.log(`  mongosh alone:                            ${ms(alone)}   [${times.mongosh.map(ms).join(', ')}]`);
  const shown = pageTimes.slice(-ROUNDS);
  const answered = answeredTimes.slice(-ROUNDS);
  console.log(`  of the tab's time, the back end's (Ctrl+Enter to the reply with the output): ${ms(median(answered))}`);
  console.log(
    `  of the tab's time, the page's (that reply to the output on screen): ${ms(median(shown))}   [${shown.map(ms).join(', ')}]`,
  );
  const ratio = tab / bridge;
  // The same within each tab run: its time against the back end's answer to its own polls.
  const own = median(times.tab.map((time, round) => time / answered[round]));
  console.log(`  tab / bridge:     ${ratio.toFixed(2)}x (target <= ${TARGET}x)`);
  console.log(`  tab / its reply:  ${own.toFixed(2)}x (target <= ${TARGET}x)`);
  console.log(`  tab / mongosh:    ${(tab / alone).toFixed(2)}x`);
  console.log(`  bridge / mongosh: ${(bridge / alone).toFixed(2)}x`);
  if (holdTarget && (ratio > TARGET || own > TARGET)) {
    console.log(`FAILED: the tab takes ${ratio.toFixed(2)}x the bridge's time, ${own.toFixed(2)}x its own reply's`);
    process.exitCode = 1;
  }
} finally {
  await app.close();
}
