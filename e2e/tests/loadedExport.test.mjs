// The export of an aggregation tab's loaded results in the real window
// against the real FerretDB server: a three-stage pipeline run and then
// edited, its loaded documents saved as JSON Lines and as CSV through the
// program's own GTK save dialog (answered by typing the path into it with
// xdotool, as a user would), each file compared byte for byte with what an
// export job writes for the same pipeline; and a result with more than a
// thousand top-level fields, which CSV and Excel cannot take.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { bridgeCall, launch, until } from '../lib/app.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';
import { chooseMenuEntry, chord, keys } from '../lib/workspaceUi.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const DATABASE = 'loadedexport';
const ORDERS = 'loaded_orders';
const WIDE = 'loaded_wide';
const TITLE = 'Export loaded aggregation results';
const PIPELINE = '[{ $match: { qty: { $gte: 2 } } }, { $project: { item: 1, qty: 1, when: 1, tags: 1 } }, { $sort: { qty: -1 } }]';
const STAGES = ['{ $match: { qty: { $gte: 2 } } }', '{ $project: { item: 1, qty: 1, when: 1, tags: 1 } }', '{ $sort: { qty: -1 } }'];
const SNAPSHOT = 'This exports a snapshot of the loaded output only. It does not rerun the pipeline or fetch beyond its output limit.';
const CHANGED = 'The pipeline changed after these results were produced. This export uses the previous run.';
const COLUMNS_ALERT =
  'CSV and Excel need 1–1000 nonempty field names of at most 1024 bytes without null characters. Choose JSON for this output.';

const focused = (driver) =>
  driver.executeScript(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return 'body';
    return element.getAttribute('aria-label') || element.labels?.[0]?.textContent.trim() || element.textContent.trim();
  });

async function tabTo(driver, wanted, limit = 60) {
  let label = '';
  for (let step = 0; step < limit; step++) {
    label = await focused(driver);
    if (typeof wanted === 'string' ? label === wanted : wanted(label)) return;
    await keys(driver, Key.TAB);
  }
  assert.fail(`Tab never reached ${wanted}; last ${label}`);
}

async function screenshot(driver, name) {
  if (!screenshotsWanted) return;
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-loaded-export-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

const statusLine = (driver) => driver.executeScript(() => document.querySelector('.aggregation-status')?.textContent ?? '');

/** The program's visible top-level windows other than its main window. */
function otherWindows(pid) {
  let ids = [];
  try {
    ids = execFileSync('xdotool', ['search', '--onlyvisible', '--pid', pid], { stdio: ['ignore', 'pipe', 'ignore'] })
      .toString()
      .split('\n')
      .filter(Boolean);
  } catch {
    return [];
  }
  return ids.filter((id) => {
    try {
      return (
        execFileSync('xdotool', ['getwindowname', id], { stdio: ['ignore', 'pipe', 'ignore'] })
          .toString()
          .trim() !== 'Velnor'
      );
    } catch {
      return false;
    }
  });
}

/** Answers the program's save dialog, which opens after `before` was listed, by typing `file` into its name field. */
async function answerSaveDialog(pid, before, file) {
  const window = await until(() => otherWindows(pid).find((id) => !before.includes(id)), {
    message: 'the save dialog',
    timeout: 15000,
  });
  execFileSync('xdotool', ['windowfocus', '--sync', window]);
  execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
  execFileSync('xdotool', ['type', '--delay', '5', file]);
  // Enter first takes the name field's completion, if it offers one, then saves.
  await until(
    () => {
      if (!otherWindows(pid).includes(window)) return true;
      execFileSync('xdotool', ['key', 'Return']);
      return false;
    },
    { message: 'the save dialog to close', interval: 1000 },
  ).catch((error) => {
    const describe = (id) => execFileSync('xdotool', ['getwindowname', id]).toString().trim();
    const focus = execFileSync('xdotool', ['getwindowfocus']).toString().trim();
    throw new Error(
      `${error.message}: dialog ${window} "${describe(window)}", focus ${focus}, windows ${otherWindows(pid).map(describe)}`,
    );
  });
}

/** Opens the explorer's aggregation tab on a collection, by keyboard. */
async function openAggregation(driver, collection) {
  const search = await driver.findElement(By.css('[aria-label="Search databases / collections"]'));
  await search.clear();
  await search.sendKeys(collection);
  await until(() =>
    driver.executeScript(
      (name) => [...document.querySelectorAll('.explorer-tree .explorer-name')].some((item) => item.textContent === name),
      collection,
    ),
  );
  await driver.executeScript((name) => {
    const item = [...document.querySelectorAll('.explorer-tree .explorer-name')].find((element) => element.textContent === name);
    item.closest('[role="treeitem"]').focus();
  }, collection);
  assert.equal(await focused(driver), collection);
  await chord(driver, [Key.SHIFT], Key.F10);
  await chooseMenuEntry(driver, 'Open aggregation');
  await until(
    () =>
      driver.executeScript(
        (heading) => document.querySelector('.aggregation-heading')?.textContent === heading,
        `${DATABASE}.${collection} · Aggregation`,
      ),
    { message: 'the tab' },
  );
}

/** Replaces the pipeline's source text by keyboard. */
async function typeSource(driver, source) {
  const found = await driver.executeScript(() => {
    const button = [...document.querySelectorAll('.aggregation-toolbar button')].find((b) => b.textContent === 'Source');
    button?.click();
    return button !== undefined;
  });
  assert.ok(found, 'no Source button');
  const editor = await until(() => driver.findElements(By.css('[aria-label="Pipeline source"]')).then((list) => list[0]), {
    message: 'the pipeline source',
  });
  await driver.executeScript((element) => element.focus(), editor);
  await chord(driver, [Key.CONTROL], 'a');
  await keys(driver, Key.BACK_SPACE, source);
}

async function runPipeline(driver, expected) {
  // Found and focused in one step once enabled: the tab redraws its buttons as the source is checked.
  await until(
    () =>
      driver.executeScript(() => {
        const button = [...document.querySelectorAll('.aggregation-tab button')].find(
          (b) => b.textContent === 'Run pipeline' && !b.disabled,
        );
        button?.focus();
        return button !== undefined && document.activeElement === button;
      }),
    { message: 'Run pipeline enabled' },
  );
  await keys(driver, Key.ENTER);
  await until(async () => (await statusLine(driver)) === expected, { message: expected, timeout: 15000 }).catch(async (error) => {
    await screenshot(driver, 'failed-run');
    const source = await driver.executeScript(() => document.querySelector('.aggregation-tab .cm-content')?.textContent);
    throw new Error(`${error.message}: status "${await statusLine(driver)}", source ${source}`);
  });
}

async function openDialog(driver) {
  const button = await until(
    () => driver.findElements(By.xpath("//button[normalize-space()='Export loaded results…']")).then((list) => list[0]),
    { message: 'the export button' },
  );
  await until(() => button.isEnabled(), { message: 'the export button enabled' });
  await button.sendKeys(Key.ENTER);
  return until(() => driver.findElements(By.css(`[role="dialog"][aria-label="${TITLE}"]`)).then((list) => list[0]), {
    message: 'the dialog',
  });
}

const paragraphs = (driver) =>
  driver.executeScript(
    (title) => [...document.querySelectorAll(`[role="dialog"][aria-label="${title}"] p`)].map((p) => p.textContent),
    TITLE,
  );

const FORMATS = ['json', 'jsonLines', 'csv', 'xlsx'];

/** Picks a format in the dialog's format list by keyboard, one arrow press at a time. */
async function pickFormat(driver, value) {
  await tabTo(driver, 'Export format');
  const current = () => driver.executeScript(() => document.activeElement?.value);
  for (let step = 0; step < FORMATS.length && (await current()) !== value; step++) {
    const from = await current();
    await keys(driver, FORMATS.indexOf(from) < FORMATS.indexOf(value) ? Key.ARROW_DOWN : Key.ARROW_UP);
    await until(async () => (await current()) !== from, { message: `a move from ${from}` });
  }
  assert.equal(await current(), value);
}

/** Exports through the dialog and answers the save dialog with `file`; resolves with the result line. */
async function exportTo(driver, pid, file) {
  await tabTo(driver, 'Choose file and export');
  const before = otherWindows(pid);
  await keys(driver, Key.ENTER);
  await answerSaveDialog(pid, before, file);
  return until(
    () =>
      driver.executeScript(
        (title) => document.querySelector(`[role="dialog"][aria-label="${title}"] [role="status"]`)?.textContent,
        TITLE,
      ),
    { message: 'the result line', timeout: 15000 },
  );
}

/** Runs an export job of the same pipeline into `file` and waits for it to complete. */
async function exportJob(driver, id, format, file, columns) {
  const jobId = randomUUID();
  await bridgeCall(driver, 'start_document_transfer', {
    request: {
      jobId,
      id,
      database: DATABASE,
      collection: ORDERS,
      direction: 'export',
      format,
      path: file,
      typedCsv: false,
      columns,
      filter: '{}',
      sort: '{}',
      projection: '{}',
      aggregation: { pipeline: PIPELINE, through: null },
    },
  });
  await until(
    async () => {
      const jobs = await bridgeCall(driver, 'document_transfer_status', {});
      const job = jobs.find((entry) => entry.jobId === jobId);
      if (job?.status === 'failed') throw new Error(job.message);
      return job?.status === 'completed';
    },
    { message: `the ${format} export job`, timeout: 20000 },
  );
}

describe('export of loaded aggregation results', () => {
  let app;
  let id;
  let dir;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    dir = mkdtempSync(path.join(tmpdir(), 'velnor-loaded-export-'));
    app = await launch();
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    id = (await bridgeCall(driver, 'create_connection', { draft: { name: 'Loaded export FerretDB', uri: serverUri }, appearance: {} }))
      .id;
    await bridgeCall(driver, 'connect_connection', { id });
    await bridgeCall(driver, 'drop_database', { id, database: DATABASE, confirmation: DATABASE }).catch(() => {});
    for (const source of [
      '{_id: 1, item: "pen", qty: 3, when: ISODate("2024-05-01T10:00:00Z")}',
      '{_id: 2, item: "ink, blue", qty: 40.5, tags: ["a", "b"]}',
      '{_id: 3, item: "pad", qty: 1}',
      '{_id: 4, item: "say \\"hi\\"", qty: 7, extra: {deep: true}}',
    ])
      await bridgeCall(driver, 'insert_document', { id, database: DATABASE, collection: ORDERS, source });
    const wide = Object.fromEntries(Array.from({ length: 1001 }, (_, i) => [`f${i}`, i]));
    await bridgeCall(driver, 'insert_document', { id, database: DATABASE, collection: WIDE, source: JSON.stringify(wide) });
    await driver.navigate().refresh();
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    await driver.executeScript((id) => window.__velnorWorkspace.switch(id), id);
    await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
    await chooseMenuEntry(driver, 'Back to workspace');
    await until(
      () => driver.findElements(By.css('.status-bar-connection[data-state="connected"]')).then((found) => found.length > 0),
      {
        timeout: 20000,
        message: 'connected',
      },
    );
  });
  after(async () => {
    if (app && id) await bridgeCall(app.driver, 'drop_database', { id, database: DATABASE, confirmation: DATABASE }).catch(() => {});
    await app?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('saves the loaded documents of an edited run as JSON Lines and CSV, byte for byte as an export job does', async () => {
    const { driver } = app;
    await openAggregation(driver, ORDERS);
    await typeSource(driver, PIPELINE);
    await runPipeline(driver, 'Full pipeline · 3 documents loaded');
    // Edited after the run: the shown results belong to the previous run.
    const editor = await driver.findElement(By.css('[aria-label="Pipeline source"]'));
    await driver.executeScript((element) => element.focus(), editor);
    await chord(driver, [Key.CONTROL], Key.END);
    await keys(driver, Key.BACK_SPACE, ', { $limit: 1 }]');
    await until(
      () => driver.executeScript(() => document.querySelector('.aggregation-tab')?.textContent.includes('Pipeline changed')),
      {
        message: 'the changed notice',
      },
    );

    await openDialog(driver);
    assert.deepEqual(await paragraphs(driver), ['3 loaded documents · Full pipeline', SNAPSHOT, CHANGED]);
    assert.equal(await driver.executeScript(() => document.activeElement?.closest('[role="dialog"]') !== null), true);

    // JSON Lines.
    const lines = path.join(dir, 'loaded.jsonl');
    await pickFormat(driver, 'jsonLines');
    await screenshot(driver, 'jsonl');
    assert.equal(await exportTo(driver, app.pid(), lines), `Exported 3 documents to ${lines}.`);

    // CSV with plain cells: the column paragraph names the four fields in first-seen order.
    const csv = path.join(dir, 'loaded.csv');
    await pickFormat(driver, 'csv');
    assert.equal(
      await driver.executeScript((title) => document.querySelector(`[role="dialog"][aria-label="${title}"] [role="status"]`), TITLE),
      null,
      'a new format clears the result line',
    );
    const texts = await paragraphs(driver);
    assert.equal(
      texts[3],
      'Includes all 5 top-level fields across the loaded output, in first-seen order. Strings, numbers, booleans, dates and ObjectIds export as plain values; nested and other BSON values use Extended JSON. An empty cell means a missing field or an empty string. Nested values remain in one cell.',
    );
    await screenshot(driver, 'csv');
    assert.equal(await exportTo(driver, app.pid(), csv), `Exported 3 documents to ${csv}.`);
    // Nothing but the two files is left in the folder: no temporary file remains.
    assert.deepEqual(readdirSync(dir).sort(), ['loaded.csv', 'loaded.jsonl']);

    // An export job of the same pipeline writes the same bytes.
    const jobLines = path.join(dir, 'job.jsonl');
    const jobCsv = path.join(dir, 'job.csv');
    await exportJob(driver, id, 'jsonLines', jobLines, []);
    await exportJob(driver, id, 'csv', jobCsv, ['_id', 'item', 'qty', 'tags', 'when']);
    assert.deepEqual(readFileSync(lines), readFileSync(jobLines));
    assert.deepEqual(readFileSync(csv), readFileSync(jobCsv));
    assert.equal(
      readFileSync(csv, 'utf8'),
      '_id,item,qty,tags,when\n2,"ink, blue",40.5,"[""a"",""b""]",\n4,"say ""hi""",7,,\n1,pen,3,,2024-05-01T10:00:00Z\n',
    );

    // Escape closes the dialog and the focus returns to the tab.
    await keys(driver, Key.ESCAPE);
    await until(() => driver.findElements(By.css(`[role="dialog"][aria-label="${TITLE}"]`)).then((list) => list.length === 0), {
      message: 'the dialog to close',
    });
  });

  it('refuses CSV and Excel for more than a thousand top-level fields', async () => {
    const { driver } = app;
    await openAggregation(driver, WIDE);
    await typeSource(driver, '[{ $limit: 1 }]');
    await runPipeline(driver, 'Full pipeline · 1 documents loaded');
    await openDialog(driver);
    const exportButton = () =>
      driver.findElement(By.xpath(`//*[@role='dialog'][@aria-label='${TITLE}']//button[normalize-space()='Choose file and export']`));
    assert.equal(await (await exportButton()).isEnabled(), true);
    for (const value of ['csv', 'xlsx']) {
      await pickFormat(driver, value);
      const alert = await driver.executeScript(
        (title) => document.querySelector(`[role="dialog"][aria-label="${title}"] [role="alert"]`)?.textContent,
        TITLE,
      );
      if (alert !== COLUMNS_ALERT) await screenshot(driver, `wide-${value}-failed`);
      assert.equal(alert, COLUMNS_ALERT);
      assert.equal(await (await exportButton()).isEnabled(), false, value);
    }
    await screenshot(driver, 'wide');
    await keys(driver, Key.ESCAPE);
  });
});
