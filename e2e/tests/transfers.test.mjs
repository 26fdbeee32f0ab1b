// Document transfers in the real window against the real FerretDB server, by
// keyboard: a query tab's results exported to JSON Lines through the transfer
// dialog, followed to the end in the background jobs panel, the file read
// back, and then imported into another collection. Then, with the real pointer
// and keyboard, an import whose second batch the server refuses: the panel
// and the finish notice tell the server's code and words, that the batch was
// not written and how many documents were written before it; and an import
// whose batch was sent through a loopback proxy that drops the connection
// before any answer: they tell that the batch may have been written.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { bridgeCall, launch, until } from '../lib/app.mjs';
import { screenshot } from '../lib/frame.mjs';
import { explorerRow, showWorkspace } from '../lib/explorerUi.mjs';
import { focusWindow, typeThenPress } from '../lib/keyboard.mjs';
import { mongoProxy } from '../lib/mongoProxy.mjs';
import { centre, realPointer } from '../lib/pointer.mjs';
import { DATABASE, keys, openWorkspace, runQuery } from '../lib/workspaceUi.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const SOURCE = 'transfer_source';
const TARGET = 'transfer_target';
// Each holds one document, {_id: 201}: the refused import's last record repeats it.
const REFUSING = 'transfer_refusing';
// Imported into through a proxy that cuts the connection at the insert.
const CUT = 'transfer_cut';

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

/** The shown menu entry labelled `label`. */
const menuItem = (driver, label) =>
  until(
    () =>
      driver
        .findElements(By.xpath(`//*[@role='menuitem'][.//*[@class='context-menu-label'][normalize-space()=${JSON.stringify(label)}]]`))
        .then(async (found) => {
          for (const item of found) if (await item.isDisplayed()) return item;
          return undefined;
        }),
    { message: `the menu entry ${label}` },
  );

/**
 * Imports `file` (a JSON array) into `collection` of the connection named
 * `connection` as a user does with the real pointer and keyboard: the
 * collection's menu in the explorer, "Import / export", "Import documents
 * (JSON/CSV)…", the path typed and Enter; then the jobs panel opened with a
 * click. Answers the panel's row of the finished import and the text of its
 * finish notice after the title.
 */
async function importFromMenu(app, id, connection, collection, file) {
  const { driver } = app;
  const pointer = await realPointer(app.pid());
  await showWorkspace(driver, id);
  const database = await explorerRow(driver, DATABASE, 1);
  if ((await database.getAttribute('aria-expanded')) !== 'true') await pointer.click(await centre(driver, database));
  await pointer.click(await centre(driver, await explorerRow(driver, collection, 2)), { button: 3 });
  await pointer.click(await centre(driver, await menuItem(driver, 'Import / export')));
  await pointer.click(await centre(driver, await menuItem(driver, 'Import documents (JSON/CSV)…')));
  await dialogShown(driver, 'Import documents');
  // JSON array is the format the dialog opens with; Enter in the path field starts the import.
  await pointer.click(await centre(driver, await driver.findElement(By.css('#transfer-path'))));
  focusWindow();
  typeThenPress(file, ['Return']);
  await noDialog(driver);
  if ((await driver.findElements(By.css('.jobs-popover'))).length === 0)
    await pointer.click(await centre(driver, await driver.findElement(By.css('.jobs-button'))));
  const title = `Import documents · ${connection} / ${DATABASE}.${collection}`;
  const row = () => panelRows(driver).then((rows) => rows.find((found) => found.title === title));
  await until(async () => (await row())?.state === 'failed', {
    message: `the import into ${collection} to fail`,
    timeout: 20000,
  });
  const notice = await until(
    () =>
      driver.executeScript(
        (title) =>
          [...document.querySelectorAll('.toast-region .toast')]
            .map((toast) => ({
              message: toast.querySelector('strong')?.textContent,
              detail: toast.querySelector('p')?.textContent ?? '',
            }))
            .find((toast) => toast.detail.startsWith(`${title} · `)),
        title,
      ),
    { message: `the notice of the import into ${collection}` },
  );
  const told = { row: await row(), notice: { message: notice.message, detail: notice.detail.slice(`${title} · `.length) } };
  // The panel stands over the explorer's lower rows, where the next import's
  // press would land on it: it is closed as a user closes it.
  await keys(driver, Key.ESCAPE);
  await until(() => driver.findElements(By.css('.jobs-popover')).then((found) => found.length === 0), {
    message: 'the jobs panel to close',
  });
  return told;
}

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
  let proxy;
  let proxied;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    dir = mkdtempSync(path.join(tmpdir(), 'velnor-transfer-'));
    app = await launch();
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    id = (await bridgeCall(driver, 'create_connection', { draft: { name: 'Transfer FerretDB', uri: serverUri }, appearance: {} })).id;
    await bridgeCall(driver, 'connect_connection', { id });
    for (const collection of [SOURCE, TARGET, REFUSING, CUT])
      await bridgeCall(driver, 'drop_collection', { id, database: DATABASE, collection }).catch(() => {});
    for (const collection of [REFUSING, CUT])
      await bridgeCall(driver, 'insert_document', { id, database: DATABASE, collection, source: '{_id: 201}' });
    const target = new URL(serverUri);
    proxy = await mongoProxy({ host: target.hostname, port: Number(target.port) });
    proxied = (await bridgeCall(driver, 'create_connection', { draft: { name: 'Transfer proxy', uri: proxy.uri }, appearance: {} }))
      .id;
    await bridgeCall(driver, 'connect_connection', { id: proxied });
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
    proxy?.close();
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

  it('an import whose batch the server refuses tells its words, that the batch was not written and what was', async () => {
    const { driver } = app;
    // Records 1 to 200 fill the first batch; record 201, alone in the second,
    // repeats the _id the collection holds.
    const file = path.join(dir, 'refused.json');
    writeFileSync(file, JSON.stringify(Array.from({ length: 201 }, (_, at) => ({ _id: at + 1, n: at }))));
    const { row, notice } = await importFromMenu(app, id, 'Transfer FerretDB', REFUSING, file);
    await screenshot(driver, 'transfer-refused-panel');
    // The server's code and its own words, then what became of the batch and of the records before it.
    const told =
      /^A duplicate _id or unique indexed value stopped the import \(code 11000 DuplicateKey\): .*E11000 duplicate key error.*\. The batch from record 201 on was not written\. 200 documents before it were written\. Earlier inserts remain; inspect the destination before retrying\.$/;
    assert.match(row.message, told);
    assert.equal(row.count, '200 documents confirmed inserted');
    assert.equal(row.error, '');
    assert.equal(notice.message, 'Import failed.');
    assert.match(notice.detail, told);
    // The first batch is stored beside the document that was there.
    const { documents: stored } = await bridgeCall(driver, 'query_documents', {
      id,
      database: DATABASE,
      collection: REFUSING,
      filter: '{_id: {$gt: 150}}',
      limit: 100,
    });
    assert.equal(stored.length, 51);
  });

  it('an import whose batch was sent and never answered says that the batch may have been written', async () => {
    const { driver } = app;
    const file = path.join(dir, 'cut.json');
    writeFileSync(file, JSON.stringify([{ _id: 1 }, { _id: 2 }, { _id: 3 }]));
    // The proxy drops the connection as soon as the insert reaches it.
    proxy.answer('insert', 'cut');
    try {
      const { row, notice } = await importFromMenu(app, proxied, 'Transfer proxy', CUT, file);
      await screenshot(driver, 'transfer-cut-panel');
      const told =
        'The batch from record 1 on could not be confirmed; some or all of it may have been written. No document was written before it.';
      assert.equal(row.message, told);
      assert.equal(row.count, '0 documents confirmed inserted');
      assert.equal(notice.message, 'Import failed.');
      assert.equal(notice.detail, told);
      assert.ok(proxy.seen.includes('insert'), 'the insert reached the proxy');
    } finally {
      proxy.answer('insert', undefined);
    }
  });
});
