// Keystrokes in the program's source editors against the same CodeMirror
// editor bare on the page, in the real window on FerretDB, in one run:
//
// - the aggregation tab's stage editor, the tab holding 10 stages and the
//   results of a run (100 documents in the grid), the fifth stage selected;
// - the view dialog's pipeline editor, opened by "Save as view…" on the same
//   10-stage pipeline.
//
// The bare editor is the program's source editor component alone (mounted by
// the component harness over the page) holding the same text. Keys are typed
// in samples of many keys (bench/keystroke_sampler.mjs: the page's clock
// counts whole milliseconds, a sample's time over its keys does not), each
// key through the browser's editing path, followed by what it queued and by
// style and layout. A pause follows every sample, so that what waits for a
// pause in typing (the checks, the handing over of the text) runs outside the
// samples, as it does between a user's bursts of typing.
//
// Printed per editor: the p95 and median of the per-key times of the samples,
// for the program's editor and for the bare one, and the ratio of the p95s
// (program / bare; target <= 1.2). Samples alternate between the two sides in
// the stage editor; the view dialog holds the focus while it is open, so there
// the bare editor's samples come in two halves, before and after it.
//
// Run in the test environment after a build:
//   dbus-run-session -- bash scripts/test-env.sh node bench/editor_keystroke.mjs
// (--smoke: a few short samples on 20 documents, for the CI smoke run; no
// target holds.) BENCH_SAMPLES and BENCH_KEYS_PER_SAMPLE change the sampling.
import { setTimeout as sleep } from 'node:timers/promises';
import { By, Key, bridgeCall, launch, until } from '../e2e/lib/app.mjs';
import { installHarness, probe, unmountComponent } from '../e2e/lib/harness.mjs';
import { median, p95, typeSample } from './keystroke_sampler.mjs';

const smoke = process.argv.includes('--smoke');
const SAMPLES = Number(process.env.BENCH_SAMPLES ?? (smoke ? 2 : 30));
const KEYS = Number(process.env.BENCH_KEYS_PER_SAMPLE ?? (smoke ? 10 : 40));
const DOCUMENTS = smoke ? 20 : 100;
// Between samples: longer than the editor's typing pause and the checks that follow it.
const PAUSE_MS = 600;
const DATABASE = 'velnor_keystroke_bench';
const COLLECTION = 'orders';
const uri = process.env.VELNOR_TEST_MONGODB_URI;
if (!uri) throw new Error('VELNOR_TEST_MONGODB_URI is not set: run through scripts/test-env.sh');
if (KEYS % 2 !== 0) throw new Error('BENCH_KEYS_PER_SAMPLE must be even: a sample types and deletes in turn');

const SELECTED = 4;
// Stages FerretDB runs (it leaves most expression operators out).
const STAGES = [
  '{ $match: { status: { $in: ["active", "closed"] }, n: { $gte: 0 } } }',
  '{ $set: { total: "$n", label: "$status" } }',
  '{ $sort: { n: -1 } }',
  '{ $project: { status: 1, n: 1, total: 1, label: 1, items: 1, city: 1 } }',
  [
    '{',
    '  $set: {',
    '    first: "$items",',
    '    copy: "$n",',
    '    place: "$city",',
    '    kind: "$status",',
    '    note: "checked"',
    '  }',
    '}',
  ].join('\n'),
  '{ $match: { n: { $gte: 0 }, status: { $exists: true } } }',
  '{ $set: { score: "$total" } }',
  '{ $sort: { score: -1, n: 1 } }',
  '{ $limit: 100 }',
  '{ $project: { _id: 1, status: 1, n: 1, total: 1, label: 1, first: 1, copy: 1, place: 1, kind: 1, note: 1, score: 1 } }',
];
const PIPELINE = `[\n${STAGES.join(',\n')}\n]`;

const ms = (value) => `${value.toFixed(3)} ms`;

/** The index of the first source editor inside `container` among all of the page's. */
const editorIndex = (driver, container) =>
  driver.executeScript((container) => {
    const all = [...document.querySelectorAll('.bson-source-content .cm-editor')];
    return all.findIndex((editor) => editor.closest(container) !== null);
  }, container);

/** Focuses the n-th source editor and puts its cursor after the first "{" of its text. */
async function focusEditor(driver, index) {
  await driver.executeScript((index) => {
    document.querySelectorAll('.bson-source-content .cm-editor')[index].querySelector('.cm-content').focus();
  }, index);
  const { text } = await probe(driver, 'sourceEditor', index);
  await probe(driver, 'placeCursor', text.indexOf('{') + 1, index);
}

async function sampleEditor(driver, index) {
  await focusEditor(driver, index);
  const sample = await typeSample(driver, KEYS);
  if (sample.typed !== KEYS || !sample.focused) throw new Error(`the keys did not all reach the editor: ${JSON.stringify(sample)}`);
  await sleep(PAUSE_MS);
  return sample.perKey;
}

const mountBare = (driver, source) =>
  driver.executeScript((source) => {
    window.__velnorHarness.mount('BsonSourceEditor', {
      initialSource: source,
      autoFocus: false,
      onChange: () => {},
    });
  }, source);

function report(name, ours, bare) {
  const ratio = p95(ours) / p95(bare);
  console.log(
    `${name}: ${ours.length} samples of ${KEYS} keys each side; per key p95 ${ms(p95(ours))} (median ${ms(median(ours))}), ` +
      `bare editor p95 ${ms(p95(bare))} (median ${ms(median(bare))}): ratio ${ratio.toFixed(2)} (target <= 1.2)` +
      (smoke ? ' [smoke run]' : ''),
  );
}

const app = await launch({ env: { WEBKIT_DISABLE_COMPOSITING_MODE: '1' } });
const { driver } = app;
try {
  await driver.manage().setTimeouts({ script: 120000 });
  await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0), { timeout: 20000 });
  const { id } = await bridgeCall(driver, 'create_connection', {
    draft: { name: 'Keystroke bench', uri },
    appearance: {},
  });
  await bridgeCall(driver, 'connect_connection', { id });
  await bridgeCall(driver, 'drop_collection', {
    id,
    database: DATABASE,
    collection: COLLECTION,
  }).catch(() => {});
  const sources = Array.from({ length: DOCUMENTS }, (_, i) =>
    JSON.stringify({
      _id: i,
      status: i % 2 === 0 ? 'active' : 'closed',
      n: i,
      items: [i, i + 1, i + 2],
      city: 'Springfield',
    }),
  );
  const failed = await driver.executeAsyncScript(
    async (id, database, collection, sources, done) => {
      const send = (source) =>
        window.webkit.messageHandlers.velnor.postMessage(
          JSON.stringify({
            cmd: 'insert_document',
            args: { id, database, collection, source },
          }),
        );
      for (let from = 0; from < sources.length; from += 100) {
        const replies = await Promise.all(sources.slice(from, from + 100).map(send));
        const refused = replies.map((reply) => JSON.parse(reply)).find((reply) => !reply.ok);
        if (refused) return done(JSON.stringify(refused.error));
      }
      done(null);
    },
    id,
    DATABASE,
    COLLECTION,
    sources,
  );
  if (failed) throw new Error(`insert_document: ${failed}`);
  await driver.navigate().refresh();
  await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0), { timeout: 20000 });
  await driver.executeScript((id) => window.__velnorWorkspace.switch(id), id);
  await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
  const entry = await until(() =>
    driver.findElements(By.xpath("//*[@role='menuitem'][normalize-space()='Back to workspace']")).then((found) => found[0]),
  );
  await entry.sendKeys(Key.ENTER);
  await until(() => driver.findElements(By.css('.status-bar-connection[data-state="connected"]')).then((found) => found.length > 0), {
    timeout: 20000,
    message: 'connected',
  });

  // The aggregation tab with its 10 stages, run once.
  await driver.executeScript(
    (id, database, collection, stages, selected, pipeline) => {
      const model = window.__velnorWorkspace;
      const key = model.drafts.active;
      const tabId = model.tabs.openAggregation(key, id, database, collection);
      const tab = model.tabs.tab(key, tabId);
      const drafts = stages.map((source) => ({
        id: crypto.randomUUID(),
        source,
        enabled: true,
      }));
      model.edit(key, tab, {
        aggregation: {
          mode: 'stages',
          stages: drafts,
          selected: drafts[selected].id,
        },
        filter: pipeline,
      });
    },
    id,
    DATABASE,
    COLLECTION,
    STAGES,
    SELECTED,
    PIPELINE,
  );
  const runEnabled = () =>
    driver.executeScript(() =>
      [...document.querySelectorAll('.aggregation-tab button')].some((b) => b.textContent === 'Run pipeline' && !b.disabled),
    );
  await until(runEnabled, {
    message: 'Run pipeline to be enabled',
    timeout: 20000,
  });
  await driver.findElement(By.xpath("//div[contains(@class,'aggregation-tab')]//button[normalize-space()='Run pipeline']")).click();
  const expected = Math.min(100, DOCUMENTS);
  await until(
    () =>
      driver.executeScript(
        (expected) =>
          (document.querySelector('.aggregation-status')?.textContent ?? '').startsWith(
            `Full pipeline · ${expected} documents loaded`,
          ),
        expected,
      ),
    { message: 'the run to load', timeout: 30000 },
  ).catch(async (error) => {
    console.error(await driver.executeScript(() => document.querySelector('.aggregation-tab')?.innerText.slice(-1500)));
    throw error;
  });
  const stageEditor = await editorIndex(driver, '.aggregation-stage-editor');
  if (stageEditor < 0) throw new Error('no stage editor');

  // The stage editor, alternating with the bare editor over the page.
  await installHarness(driver);
  await mountBare(driver, STAGES[SELECTED]);
  const bareEditor = await editorIndex(driver, '.component-harness');
  const stage = { ours: [], bare: [] };
  for (let round = 0; round <= SAMPLES; round++) {
    const ours = await sampleEditor(driver, stageEditor);
    const bare = await sampleEditor(driver, bareEditor);
    // The first round warms both up.
    if (round === 0) continue;
    stage.ours.push(ours);
    stage.bare.push(bare);
  }
  await unmountComponent(driver);
  report(`stage editor (10 stages, ${expected} results)`, stage.ours, stage.bare);

  // The view dialog's pipeline editor on the same pipeline; the bare editor before and after it.
  const view = { ours: [], bare: [] };
  const bareHalf = async (count) => {
    await mountBare(driver, PIPELINE);
    const index = await editorIndex(driver, '.component-harness');
    await sampleEditor(driver, index);
    for (let i = 0; i < count; i++) view.bare.push(await sampleEditor(driver, index));
    await unmountComponent(driver);
  };
  await bareHalf(Math.ceil(SAMPLES / 2));
  await until(
    () =>
      driver.executeScript(() =>
        [...document.querySelectorAll('.aggregation-tab button')].some((b) => b.textContent === 'Save as view…' && !b.disabled),
      ),
    { message: 'Save as view… to be enabled' },
  );
  await driver.findElement(By.xpath("//div[contains(@class,'aggregation-tab')]//button[normalize-space()='Save as view…']")).click();
  await until(() => driver.findElements(By.css('[role="dialog"] .view-pipeline .cm-editor')).then((found) => found.length > 0), {
    message: 'the view dialog',
  });
  const viewEditor = await editorIndex(driver, '.view-pipeline');
  await sampleEditor(driver, viewEditor);
  for (let i = 0; i < SAMPLES; i++) view.ours.push(await sampleEditor(driver, viewEditor));
  await driver.findElement(By.xpath("//*[@role='dialog']//button[normalize-space()='Cancel']")).click();
  await until(() => driver.findElements(By.css('.view-pipeline')).then((found) => found.length === 0), {
    message: 'the dialog to close',
  });
  await bareHalf(Math.floor(SAMPLES / 2));
  report('view pipeline editor (10 stages)', view.ours, view.bare);
} finally {
  await app.close();
}
