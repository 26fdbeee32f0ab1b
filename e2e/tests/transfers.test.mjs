// Document transfers in the real window against the real FerretDB server, by
// keyboard: a query tab's results exported to JSON Lines through the transfer
// dialog, followed to the end in the background jobs panel, the file read
// back, and then imported into another collection.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { bridgeCall, launch, until } from '../lib/app.mjs';
import { screenshot } from '../lib/frame.mjs';
import { DATABASE, keys, openWorkspace, runQuery } from '../lib/workspaceUi.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const SOURCE = 'transfer_source';
const TARGET = 'transfer_target';

/** The focused control's label: its aria-label, its label element, or its text. */
const focused = (driver) =>
  driver.executeScript(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return 'body';
    return element.getAttribute('aria-label') || element.labels?.[0]?.textContent.trim() || element.textContent.trim();
  });

async function tabTo(driver, wanted, limit = 30) {
  let label = '';
  for (let step = 0; step < limit; step++) {
    label = await focused(driver);
    if (label === wanted) return;
    await keys(driver, Key.TAB);
  }
  assert.fail(`Tab never reached ${wanted}; last ${label}`);
}

const dialogShown = (driver, title) =>
  until(() => driver.findElements(By.css(`[role="dialog"][aria-label="${title}"]`)).then((found) => found[0]), {
    message: `the dialog "${title}"`,
  });

const noDialog = (driver) =>
  until(() => driver.findElements(By.css('[role="dialog"][aria-modal="true"]')).then((found) => found.length === 0), {
    message: 'the dialog to close',
  });

/** The rows of the jobs panel, newest first: title, state attribute and texts. */
const panelRows = (driver) =>
  driver.executeScript(() =>
    [...document.querySelectorAll('.jobs-popover .jobs-entry')].map((row) => ({
      title: row.querySelector('.jobs-entry-title')?.textContent,
      state: row.dataset.state,
      count: row.querySelector('.jobs-entry-count')?.textContent,
      message: row.querySelector('.jobs-entry-message')?.textContent,
      error: row.querySelector('.jobs-entry-error')?.textContent ?? '',
    })),
  );

/** Chooses JSON Lines in the focused dialog's format list, by keyboard, and moves to the path field. */
async function chooseJsonLinesAndPath(driver, pathLabel, file) {
  await tabTo(driver, 'File format');
  await keys(driver, Key.ARROW_DOWN);
  await until(() => driver.executeScript(() => document.activeElement?.value === 'jsonLines'), {
    message: 'JSON Lines chosen',
  });
  await tabTo(driver, pathLabel);
  await keys(driver, file);
}

describe('document transfers', () => {
  let app;
  let id;
  let dir;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    dir = mkdtempSync(path.join(tmpdir(), 'velnor-transfer-'));
    app = await launch();
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    id = (await bridgeCall(driver, 'create_connection', { draft: { name: 'Transfer FerretDB', uri: serverUri }, appearance: {} })).id;
    await bridgeCall(driver, 'connect_connection', { id });
    for (const collection of [SOURCE, TARGET])
      await bridgeCall(driver, 'drop_collection', { id, database: DATABASE, collection }).catch(() => {});
    for (const source of [
      '{_id: 1, item: "pen", qty: 3}',
      '{_id: 2, item: "ink", qty: 40.5}',
      '{_id: 3, item: "pad", tags: ["a", "b"]}',
    ])
      await bridgeCall(driver, 'insert_document', { id, database: DATABASE, collection: SOURCE, source });
    // The page learns the new connection's name with its list, read at load.
    await driver.navigate().refresh();
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
  });
  after(async () => {
    await app?.close();
    rmSync(dir, { recursive: true, force: true });
  });

  it('exports a query tab’s results to JSON Lines and imports the file into another collection', async () => {
    const { driver } = app;
    const file = path.join(dir, 'orders.jsonl');
    await openWorkspace(driver, id, SOURCE);
    await runQuery(driver);
    assert.equal(await driver.findElement(By.css('.jobs-button')).getText(), 'No background jobs');

    await driver.findElement(By.css('.query-tab button[aria-label="Export query results…"]')).sendKeys(Key.ENTER);
    await dialogShown(driver, 'Export query results');
    await chooseJsonLinesAndPath(driver, 'Output file', file);
    assert.equal(await driver.findElement(By.xpath("//button[normalize-space()='Start export']")).isEnabled(), true);
    await screenshot(driver, 'transfer-dialog');
    await keys(driver, Key.ENTER);
    await noDialog(driver);

    // The job is followed in the status bar's panel, opened by keyboard.
    const button = await driver.findElement(By.css('.jobs-button'));
    await button.sendKeys(Key.ENTER);
    await until(
      () =>
        driver.findElements(By.css('.jobs-popover[role="dialog"][aria-label="Background jobs"]')).then((found) => found.length > 0),
      {
        message: 'the jobs panel',
      },
    );
    await until(async () => (await panelRows(driver))[0]?.state === 'completed', {
      message: 'the export to complete',
      timeout: 20000,
    });
    assert.deepEqual(await panelRows(driver), [
      {
        title: `Export documents · Transfer FerretDB / ${DATABASE}.${SOURCE}`,
        state: 'completed',
        count: '3 documents written',
        message: 'Exported 3 documents.',
        error: '',
      },
    ]);
    assert.equal(await button.getText(), '1 finished job');
    await screenshot(driver, 'transfer-panel');
    const lines = readFileSync(file, 'utf8')
      .split('\n')
      .filter((line) => line !== '');
    assert.equal(lines.length, 3);
    const documents = lines.map((line) => JSON.parse(line));
    assert.deepEqual(documents.map((document) => document.item).sort(), ['ink', 'pad', 'pen']);
    assert.deepEqual(documents.find((document) => document.item === 'pad').tags, ['a', 'b']);
    // Escape closes the panel and gives the focus back to its button.
    await keys(driver, Key.ESCAPE);
    await until(() => driver.findElements(By.css('.jobs-popover')).then((found) => found.length === 0), {
      message: 'the panel to close',
    });
    assert.equal(await driver.executeScript(() => document.activeElement?.classList.contains('jobs-button')), true);

    // The file goes into another collection through its own tab's import.
    await openWorkspace(driver, id, TARGET);
    await driver.findElement(By.css('.query-tab button[aria-label="Import documents…"]')).sendKeys(Key.ENTER);
    await dialogShown(driver, 'Import documents');
    await chooseJsonLinesAndPath(driver, 'Input file', file);
    await keys(driver, Key.ENTER);
    await noDialog(driver);
    await driver.findElement(By.css('.jobs-button')).sendKeys(Key.ENTER);
    await until(async () => (await panelRows(driver))[0]?.state === 'completed', {
      message: 'the import to complete',
      timeout: 20000,
    });
    const [imported] = await panelRows(driver);
    assert.deepEqual(imported, {
      title: `Import documents · Transfer FerretDB / ${DATABASE}.${TARGET}`,
      state: 'completed',
      count: '3 documents confirmed inserted',
      message: 'Imported 3 documents.',
      error: '',
    });
    const { documents: stored } = await bridgeCall(driver, 'query_documents', {
      id,
      database: DATABASE,
      collection: TARGET,
      filter: '{}',
      limit: 10,
    });
    assert.equal(stored.length, 3);
    // "Clear finished" dismisses both entries.
    await tabTo(driver, 'Clear finished');
    await keys(driver, Key.ENTER);
    await until(async () => (await driver.findElement(By.css('.jobs-button')).getText()) === 'No background jobs', {
      message: 'the panel to empty',
    });
  });
});
