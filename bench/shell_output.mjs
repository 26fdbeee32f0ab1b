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
import { spawn } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { By, Key, bridgeCall, launch, until } from '../e2e/lib/app.mjs';
import { chooseMenuEntry, chord, keys } from '../e2e/lib/workspaceUi.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const mongoshDir = path.join(root, 'scripts/tools/node_modules/.bin');
const mongosh = path.join(mongoshDir, 'mongosh');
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
// 8 digits and 92 letters: 100 characters a line.
const SCRIPT = `for (let i = 0; i < ${LINES}; i++) print(String(i).padStart(8, '0') + 'x'.repeat(92))`;
const LAST_LINE = `${String(LINES - 1).padStart(8, '0')}${'x'.repeat(92)}`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${value.toFixed(0)} ms`;

/** mongosh alone: wall time until it exited and its whole output was read. */
function mongoshAlone() {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const child = spawn(mongosh, [`${uri.replace(/\/?$/, '/')}${DATABASE}`, '--quiet', '--norc', '--eval', SCRIPT], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let bytes = 0;
    let tail = '';
    child.stdout.on('data', (data) => {
      bytes += data.length;
      tail = (tail + data.toString('utf8')).slice(-200);
    });
    child.on('error', reject);
    child.on('close', (code) => {
      const elapsed = performance.now() - started;
      if (code !== 0 || !tail.includes(LAST_LINE)) return reject(new Error(`mongosh exited ${code} after ${bytes} bytes`));
      resolve(elapsed);
    });
  });
}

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

/**
 * The tab: Ctrl+Enter in its script editor, then the second frame after its
 * output holds the last line. The page stamps both ends; the output is looked
 * at only when the tab's content changes.
 */
async function tabRun(driver) {
  await driver.executeScript((last) => {
    const tab = document.querySelector('.tab-panel .shell-tab');
    const bench = (window.__shellBench = { started: 0, shown: 0, answered: 0 });
    // The reply that carries the run's end: when the page has it, before any of its own work.
    const handler = window.webkit.messageHandlers.velnor;
    if (!handler.__benchOriginal) {
      handler.__benchOriginal = handler.postMessage;
      handler.postMessage = function postMessage(message) {
        const reply = handler.__benchOriginal.call(this, message);
        if (!/^\{"cmd":"(shell_status|start_shell)"/.test(message)) return reply;
        return reply.then((text) => {
          const current = window.__shellBench;
          if (current && current.answered === 0 && (text.length > 1000 || !text.includes('"status":"running"')))
            current.answered = performance.now();
          return text;
        });
      };
      // Held by the page: the web view hands out the handler's object afresh once nothing holds it.
      window.__shellBenchHandler = handler;
    }
    const onKey = (event) => {
      if (event.key === 'Enter' && event.ctrlKey && bench.started === 0) bench.started = performance.now();
    };
    window.addEventListener('keydown', onKey, true);
    const observer = new MutationObserver(() => {
      if (bench.started === 0 || bench.seen) return;
      const shown = [...tab.querySelectorAll('.shell-output-text')].some((pre) => pre.textContent.includes(last));
      if (!shown) return;
      bench.seen = true;
      observer.disconnect();
      window.removeEventListener('keydown', onKey, true);
      requestAnimationFrame(() => requestAnimationFrame(() => (bench.shown = performance.now())));
    });
    observer.observe(tab, {
      childList: true,
      subtree: true,
      characterData: true,
    });
  }, LAST_LINE);
  await chord(driver, [Key.CONTROL], Key.ENTER);
  const result = await until(
    () =>
      driver.executeScript(() => {
        const bench = window.__shellBench;
        const message = document.querySelector('.tab-panel .shell-tab .shell-message')?.textContent ?? '';
        if (bench.shown > 0)
          return {
            elapsed: bench.shown - bench.started,
            answered: bench.answered - bench.started,
            page: bench.shown - bench.answered,
          };
        if (bench.started > 0 && message && !/mongosh…|Waiting|Starting/.test(message) && !message.startsWith('Shell finished'))
          return { error: message };
        return null;
      }),
    { timeout: 300000, interval: 50, message: 'the output in the tab' },
  );
  if (result.error) throw new Error(`the tab's run: ${result.error}`);
  pageTimes.push(result.page);
  answeredTimes.push(result.answered);
  return result.elapsed;
}
/** Of each tab run: from the reply that carries the output to the output on screen. */
const pageTimes = [];
/** Of each tab run: from Ctrl+Enter to the reply that carries the output. */
const answeredTimes = [];

async function openShellTab(driver) {
  await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
  await chooseMenuEntry(driver, 'Shell');
  await until(() => driver.findElements(By.css('[role="dialog"][aria-label="Open Shell"]')).then((found) => found[0]), {
    message: 'the open-shell dialog',
  });
  // The dialog opens on its connection and the admin database, as the other two runs do.
  const open = await driver.findElement(By.xpath("//*[@role='dialog']//button[normalize-space()='Open shell tab']"));
  await open.sendKeys(Key.ENTER);
  await until(() => driver.findElements(By.css('.tab-panel .shell-tab')).then((found) => found.length > 0), {
    message: 'the shell tab',
  });
  await until(
    () =>
      driver.executeScript(
        () => document.activeElement?.closest('.shell-script') !== null && document.activeElement !== document.body,
      ),
    { message: 'the script editor focused' },
  );
  await chord(driver, [Key.CONTROL], 'a');
  await keys(driver, Key.BACK_SPACE, SCRIPT);
  await until(
    () =>
      driver.executeScript(
        (script) =>
          [...document.querySelectorAll('.tab-panel .shell-script .cm-line')].map((line) => line.textContent).join('\n') === script,
        SCRIPT,
      ),
    { message: 'the typed script' },
  );
}

const app = await launch({
  env: { PATH: `${mongoshDir}:${process.env.PATH}` },
});
try {
  const { driver } = app;
  await driver.manage().setTimeouts({ script: 600000 });
  await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
  const { id } = await bridgeCall(driver, 'create_connection', {
    draft: { name: NAME, uri },
    appearance: {},
  });
  await bridgeCall(driver, 'connect_connection', { id });
  await driver.navigate().refresh();
  await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
  await driver.executeScript((id) => window.__velnorWorkspace.switch(id), id);
  await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
  await chooseMenuEntry(driver, 'Back to workspace');
  await until(() => driver.findElements(By.css('.status-bar-connection[data-state="connected"]')).then((found) => found.length > 0), {
    timeout: 20000,
    message: 'connected',
  });
  await openShellTab(driver);

  // One of each first, unmeasured: mongosh's own start-up caches, the page's code paths.
  await mongoshAlone();
  const warm = await bridgeAlone(driver, id);
  if (warm.error) throw new Error(`the bridge's run: ${warm.error}`);
  await tabRun(driver);

  const times = { tab: [], bridge: [], mongosh: [] };
  const measure = {
    tab: () => tabRun(driver),
    bridge: async () => {
      const result = await bridgeAlone(driver, id);
      if (result.error) throw new Error(`the bridge's run: ${result.error}`);
      return result.elapsed;
    },
    mongosh: mongoshAlone,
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
