// A keystroke in a query tab's filter and a tab switch in the real window,
// with 1 and with 30 open tabs (query, aggregation and shell tabs over three
// saved connections to FerretDB), for two builds in the same run: the build
// before (VELNOR_BENCH_BEFORE, the program of an earlier commit) and this one.
//
// - keystroke: the time the page spends on one key typed into the filter
//   (editor update, model change, what re-renders, style and layout),
//   measured over samples of many keys (bench/keystroke_sampler.mjs: the
//   page's clock counts whole milliseconds, a sample of BENCH_KEYS_PER_SAMPLE
//   keys resolves a fraction of one); median and p95 over BENCH_SAMPLES
//   samples. A write of the stored workspace made while a key is handled
//   counts as a serialising key.
// - tab switch: from the click on a tab to the second animation frame after
//   its panel is shown, alternating between two tabs; median and p95.
// Targets: with 30 tabs a keystroke costs at most 1.2x one with 1 tab, and no
// key serialises the workspace.
//
// Run in the test environment after a build:
//   VELNOR_BENCH_BEFORE=/path/to/earlier/velnor \
//     dbus-run-session -- bash scripts/test-env.sh node bench/workspace_keystroke.mjs
// (--smoke: 3 tabs instead of 30 and a few short samples, for the CI smoke
// run; no target holds.)
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { median, p95, typeSample } from './keystroke_sampler.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const smoke = process.argv.includes('--smoke');
const SAMPLES = Number(process.env.BENCH_SAMPLES ?? (smoke ? 2 : 20));
const KEYS = Number(process.env.BENCH_KEYS_PER_SAMPLE ?? (smoke ? 10 : 40));
const SWITCHES = Number(process.env.BENCH_SWITCHES ?? (smoke ? 2 : 40));
const MANY = smoke ? 3 : 30;
// Between samples: what waits for a pause in typing runs here.
const PAUSE_MS = 600;

const ms = (value) => `${value.toFixed(3)} ms`;

if (process.argv[2] === '--child') await child(Number(process.argv[3]));
else parent();

function parent() {
  const sides = [['after', process.env.VELNOR_BINARY ?? path.join(root, 'build', 'velnor')]];
  if (process.env.VELNOR_BENCH_BEFORE) sides.unshift(['before', process.env.VELNOR_BENCH_BEFORE]);
  else console.log('VELNOR_BENCH_BEFORE not set: only this build is measured');
  const results = {};
  for (const [side, binary] of sides)
    for (const tabs of [1, MANY]) {
      const run = spawnSync(
        process.execPath,
        [fileURLToPath(import.meta.url), '--child', String(tabs), ...(smoke ? ['--smoke'] : [])],
        {
          env: { ...process.env, VELNOR_BINARY: binary },
          encoding: 'utf8',
          stdio: ['ignore', 'pipe', 'inherit'],
          timeout: 600000,
        },
      );
      const line = run.stdout.trim().split('\n').pop();
      if (run.status !== 0 || !line?.startsWith('{')) throw new Error(`${side} with ${tabs} tabs failed: ${run.stdout}`);
      results[`${side}/${tabs}`] = JSON.parse(line);
    }
  console.log(`keystroke time per key over ${SAMPLES} samples of ${KEYS} keys, tab switch over ${SWITCHES} switches`);
  for (const [side] of sides) {
    const one = results[`${side}/1`];
    const many = results[`${side}/${MANY}`];
    for (const [tabs, r] of [
      [1, one],
      [MANY, many],
    ])
      console.log(
        `${side.padEnd(6)} ${String(tabs).padStart(2)} tabs: keystroke median ${ms(median(r.keys))}, p95 ${ms(p95(r.keys))}; ` +
          `keys that wrote the workspace ${r.writing}/${r.keys.length * KEYS}; ` +
          (r.switches.length
            ? `tab switch median ${ms(median(r.switches))}, p95 ${ms(p95(r.switches))}`
            : 'no other tab to switch to'),
      );
    const ratio = median(many.keys) / median(one.keys);
    const ratio95 = p95(many.keys) / p95(one.keys);
    const held = ratio <= 1.2 && many.writing === 0 && one.writing === 0;
    console.log(
      `${side.padEnd(6)} ${MANY}-tab / 1-tab keystroke: median ${ratio.toFixed(2)}x, p95 ${ratio95.toFixed(2)}x ` +
        `(target <= 1.2x on the median, no writing key): ${smoke ? 'smoke run' : held ? 'met' : 'NOT met'}`,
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
    const typed = { keys: [], writing: 0 };
    for (let i = 0; i <= SAMPLES; i++) {
      const sample = await typeSample(driver, KEYS);
      if (sample.typed !== KEYS || !sample.focused)
        throw new Error(`the keys did not all reach the filter: ${JSON.stringify(sample)}`);
      await sleep(PAUSE_MS);
      // The first sample warms up.
      if (i === 0) continue;
      typed.keys.push(sample.perKey);
      typed.writing += sample.writes;
    }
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
