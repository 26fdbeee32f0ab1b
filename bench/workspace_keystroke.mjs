// A keystroke in a query tab's filter and a tab switch in the real window,
// with 1 and with 30 open tabs (query, aggregation and shell tabs over three
// saved connections to FerretDB), for two builds in the same run: the build
// before (VELNOR_BENCH_BEFORE, the program of an earlier commit) and this one.
//
// - keystroke: from the key's keydown (caught first, on the window) to the
//   start of the next task, i.e. the script time the page spends on one key
//   (editor update, model change, what re-renders); median and p95 over
//   BENCH_KEYS keys, typed one by one through WebDriver. A key whose handling
//   writes the stored workspace (between its keydown and its input event
//   reaching the window) counts as a serialising key. The page's clock counts
//   whole milliseconds, so the mean is printed beside the median: over 200
//   keys it shows differences below a millisecond.
// - tab switch: from the click on a tab to the second animation frame after
//   its panel is shown, alternating between two tabs; median and p95.
// Targets: with 30 tabs a keystroke costs at most 1.2x one with 1 tab, and no
// key serialises the workspace.
//
// Run in the test environment after a build:
//   VELNOR_BENCH_BEFORE=/path/to/earlier/velnor \
//     dbus-run-session -- bash scripts/test-env.sh node bench/workspace_keystroke.mjs
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const KEYS = Number(process.env.BENCH_KEYS ?? 200);
const SWITCHES = Number(process.env.BENCH_SWITCHES ?? 40);

const sorted = (values) => [...values].sort((a, b) => a - b);
const median = (values) => sorted(values)[Math.floor(values.length / 2)];
const mean = (values) => values.reduce((sum, value) => sum + value, 0) / values.length;
const p95 = (values) => sorted(values)[Math.min(values.length - 1, Math.ceil(values.length * 0.95) - 1)];
const ms = (value) => `${value.toFixed(2)} ms`;

if (process.argv[2] === '--child') await child(Number(process.argv[3]));
else parent();

function parent() {
  const sides = [['after', process.env.VELNOR_BINARY ?? path.join(root, 'build', 'velnor')]];
  if (process.env.VELNOR_BENCH_BEFORE) sides.unshift(['before', process.env.VELNOR_BENCH_BEFORE]);
  else console.log('VELNOR_BENCH_BEFORE not set: only this build is measured');
  const results = {};
  for (const [side, binary] of sides)
    for (const tabs of [1, 30]) {
      const run = spawnSync(process.execPath, [fileURLToPath(import.meta.url), '--child', String(tabs)], {
        env: { ...process.env, VELNOR_BINARY: binary },
        encoding: 'utf8',
        stdio: ['ignore', 'pipe', 'inherit'],
        timeout: 600000,
      });
      const line = run.stdout.trim().split('\n').pop();
      if (run.status !== 0 || !line?.startsWith('{')) throw new Error(`${side} with ${tabs} tabs failed: ${run.stdout}`);
      results[`${side}/${tabs}`] = JSON.parse(line);
    }
  console.log(`keystroke script time over ${KEYS} keys, tab switch over ${SWITCHES} switches`);
  for (const [side] of sides) {
    const one = results[`${side}/1`];
    const many = results[`${side}/30`];
    for (const [tabs, r] of [
      [1, one],
      [30, many],
    ])
      console.log(
        `${side.padEnd(6)} ${String(tabs).padStart(2)} tabs: keystroke median ${ms(median(r.keys))}, p95 ${ms(p95(r.keys))}, mean ${ms(mean(r.keys))}; ` +
          `keys that wrote the workspace ${r.writing}/${r.keys.length}; ` +
          (r.switches.length
            ? `tab switch median ${ms(median(r.switches))}, p95 ${ms(p95(r.switches))}`
            : 'no other tab to switch to'),
      );
    const ratio = median(many.keys) / median(one.keys);
    const ratio95 = p95(many.keys) / p95(one.keys);
    const ratioMean = mean(many.keys) / mean(one.keys);
    const held = ratio <= 1.2 && many.writing === 0 && one.writing === 0;
    console.log(
      `${side.padEnd(6)} 30-tab / 1-tab keystroke: median ${ratio.toFixed(2)}x, p95 ${ratio95.toFixed(2)}x, mean ${ratioMean.toFixed(2)}x ` +
        `(target <= 1.2x on the median, no writing key): ${held ? 'met' : 'NOT met'}`,
    );
  }
}

async function child(count) {
  const { By, Key, bridgeCall, launch, until } = await import('../e2e/lib/app.mjs');
  const uri = process.env.VELNOR_TEST_MONGODB_URI;
  if (!uri) throw new Error('VELNOR_TEST_MONGODB_URI is not set: run through scripts/test-env.sh');
  const app = await launch({ env: { WEBKIT_DISABLE_COMPOSITING_MODE: '1' } });
  const { driver } = app;
  try {
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0), { timeout: 20000 });
    const ids = [];
    for (const name of ['Bench A', 'Bench B', 'Bench C'])
      ids.push((await bridgeCall(driver, 'create_connection', { draft: { name, uri } })).id);
    await driver.navigate().refresh();
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0), { timeout: 20000 });
    // The tabs: query, aggregation and shell in turn over the three
    // connections; last a query tab on the first, which is shown.
    const target = await driver.executeScript(
      (ids, count) => {
        const model = window.__velnorWorkspace;
        // The tab store; a build from before it kept the tabs on the model.
        const tabs = model.tabs ?? model;
        for (const id of ids) if (!model.session(id).connected) model.connected(id);
        for (let i = 0; i < count - 1; i++) {
          const id = ids[i % ids.length];
          const kind = ['query', 'aggregation', 'shell'][Math.floor(i / ids.length) % 3];
          model.switch(id);
          if (kind === 'query') tabs.open(id, 'bench_keys', `coll${i}`, 'new');
          else if (kind === 'aggregation') tabs.openAggregation(id, id, 'bench_keys', `coll${i}`);
          // The shell registers how its tabs open; a build from before that kept it on the model.
          else if (model.tabViews) model.tabViews.opener('shell')(id, id, 'bench_keys');
          else model.openShell(id, id, 'bench_keys');
        }
        model.switch(ids[0]);
        return tabs.open(ids[0], 'bench_keys', 'typed', 'new');
      },
      ids,
      count,
    );
    if ((await driver.findElements(By.css('.connection-manager'))).length > 0) {
      await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
      const entry = await until(() =>
        driver.findElements(By.xpath("//*[@role='menuitem'][normalize-space()='Back to workspace']")).then((found) => found[0]),
      );
      await entry.sendKeys(Key.ENTER);
    }
    const field = await until(
      () =>
        driver.executeScript(
          (target) => document.getElementById(`panel-${target}`)?.querySelector('textarea.completion-field-input') ?? null,
          target,
        ),
      { message: 'the filter field', timeout: 20000 },
    ).catch(async (error) => {
      console.error(
        await driver.executeScript(
          (target) => document.getElementById(`panel-${target}`)?.innerText.slice(0, 400) ?? 'no panel',
          target,
        ),
      );
      throw error;
    });
    await field.click();
    await driver.executeScript(() => {
      const bench = (window.__keyBench = { keys: [], writing: 0 });
      // A write made while the key's events are handled (from its keydown to
      // its input event reaching the window, after the page's own handlers).
      let inKey = false;
      let wrote = false;
      const setItem = Storage.prototype.setItem;
      Storage.prototype.setItem = function counted(key, value) {
        if (key === 'quorbel.workspace.v1' && inKey) wrote = true;
        return setItem.call(this, key, value);
      };
      const channel = new MessageChannel();
      let start = 0;
      channel.port1.onmessage = () => {
        bench.keys.push(performance.now() - start);
        if (wrote) bench.writing++;
        inKey = false;
      };
      window.addEventListener(
        'keydown',
        () => {
          start = performance.now();
          inKey = true;
          wrote = false;
          channel.port2.postMessage(0);
        },
        true,
      );
      window.addEventListener('input', () => {
        if (wrote) bench.writing++;
        wrote = false;
        inKey = false;
      });
    });
    const letters = 'abcdefghijklmnopqrstuvwxyz0123456789';
    for (let i = 0; i < KEYS; i++) {
      await driver
        .actions()
        .sendKeys(letters[i % letters.length])
        .perform();
      await until(() => driver.executeScript((n) => window.__keyBench.keys.length >= n, i + 1), { interval: 5 });
    }
    const typed = await driver.executeScript(() => window.__keyBench);
    // Tab switches between the shown tab and its neighbour in the group.
    const other = await driver.executeScript((target) => {
      const tabs = [...document.querySelectorAll('.editor-tab-button')].filter((tab) => tab.getClientRects().length > 0);
      const found = tabs.find((tab) => tab.id !== `tab-${target}`);
      return found ? found.id.slice('tab-'.length) : null;
    }, target);
    const switches = [];
    if (other !== null)
      for (let i = 0; i < SWITCHES; i++) {
        const to = i % 2 === 0 ? other : target;
        const took = await driver.executeAsyncScript((to, done) => {
          const start = performance.now();
          document.getElementById(`tab-${to}`).click();
          const shown = () => {
            const panel = document.getElementById(`panel-${to}`);
            return panel !== null && panel.getClientRects().length > 0 && !panel.hidden;
          };
          const look = () => {
            if (!shown()) return requestAnimationFrame(look);
            requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - start)));
          };
          look();
        }, to);
        switches.push(took);
      }
    console.log(JSON.stringify({ keys: typed.keys, writing: typed.writing, switches }));
  } finally {
    await app.close();
  }
}
