// Backups, restores and collection copies in the real window, by keyboard,
// against the real FerretDB server and the real mongodump and mongorestore:
// the Database Tools paths typed in Settings, a database exported to an
// archive in a temporary folder and restored under another name, and a
// collection copied and pasted into another database; each job is followed
// to its end in the background jobs panel.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { ascendingIndex, bridgeCall, launch, until } from '../lib/app.mjs';
import { chooseMenuEntry, dialogNamed, keys } from '../lib/workspaceUi.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const toolsDir = process.env.VELNOR_TEST_DATABASE_TOOLS;
const SOURCE = 'bkstock';
const RESTORED = 'bkstock_restored';
const PASTED = 'bkpaste';
const INDEXED = 'bkindexed';
const INDEXED_RESTORED = 'bkindexed_restored';

async function screenshot(driver, name) {
  if (!screenshotsWanted) return;
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-backups-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

const shiftF10 = (driver) => driver.actions().keyDown(Key.SHIFT).sendKeys(Key.F10).keyUp(Key.SHIFT).perform();

/** The focused control's name as its label, its own label or its text gives it. */
const focusedLabel = (driver) =>
  driver.executeScript(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return 'body';
    const byFor = element.id ? document.querySelector(`label[for="${element.id}"]`)?.textContent : undefined;
    return (byFor ?? element.closest('label')?.textContent ?? element.getAttribute('aria-label') ?? element.textContent ?? '').trim();
  });

/** Focuses the explorer's line for `name` (a database, or a collection of an expanded database). */
async function focusTreeItem(driver, name) {
  await until(
    () =>
      driver.executeScript((name) => {
        const item = [...document.querySelectorAll('.explorer-tree [role="treeitem"]')].find(
          (candidate) => candidate.querySelector('.explorer-name')?.textContent === name,
        );
        item?.focus();
        return item !== undefined && document.activeElement === item;
      }, name),
    { message: `the explorer item ${name}` },
  );
}

/** Opens the context menu of the explorer item `name` by keyboard and chooses `entry`. */
async function explorerMenu(driver, name, entry) {
  await focusTreeItem(driver, name);
  await shiftF10(driver);
  await chooseMenuEntry(driver, entry);
}

/** Moves the focus with Tab until the control labelled `label` (its label's text) has it. */
async function tabTo(driver, label) {
  for (let step = 0; step < 30; step++) {
    if ((await focusedLabel(driver)) === label) return;
    await keys(driver, Key.TAB);
  }
  assert.fail(`Tab never reached ${label}`);
}

/** The jobs as the panel's rows show them, opened from the status bar by keyboard. */
async function panelRows(driver) {
  const open = await driver.findElements(By.css('.jobs-popover'));
  if (open.length === 0) await driver.findElement(By.css('.jobs-button')).sendKeys(Key.ENTER);
  await until(() => driver.findElements(By.css('.jobs-popover')).then((found) => found.length > 0), { message: 'the jobs panel' });
  return driver.executeScript(() =>
    [...document.querySelectorAll('.jobs-popover .jobs-entry')].map((row) => ({
      state: row.getAttribute('data-state'),
      title: row.querySelector('.jobs-entry-title')?.textContent,
      count: row.querySelector('.jobs-entry-count')?.textContent ?? '',
      message: row.querySelector('.jobs-entry-message')?.textContent ?? '',
      error: row.querySelector('.jobs-entry-error')?.textContent ?? '',
    })),
  );
}

/** Waits until `count` jobs have ended, then reads the panel's rows. */
async function finishedRows(driver, count) {
  await until(
    async () => {
      const rows = await driver.executeScript(() => window.__velnorWorkspace.jobs.list.filter((entry) => entry.done).length);
      return rows === count;
    },
    { timeout: 60000, message: `${count} finished jobs` },
  ).catch(async (error) => {
    await screenshot(driver, 'failed-jobs');
    throw new Error(`${error.message}: ${JSON.stringify(await panelRows(driver))}`);
  });
  return panelRows(driver);
}

async function closePanel(driver) {
  await driver.findElement(By.css('.jobs-button')).sendKeys(Key.ESCAPE);
  await until(() => driver.findElements(By.css('.jobs-popover')).then((found) => found.length === 0), {
    message: 'the panel to close',
  });
}

const countOf = async (driver, id, database, collection) =>
  (
    await bridgeCall(driver, 'count_query', {
      id,
      database,
      collection,
      filter: '{}',
    })
  ).count;

describe('backup, restore and paste collection', () => {
  let app;
  let id;
  let folder;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    assert.ok(toolsDir && existsSync(path.join(toolsDir, 'mongodump')), 'the Database Tools are not installed: run scripts/setup.sh');
    folder = mkdtempSync(path.join(tmpdir(), 'velnor-backups-'));
    app = await launch();
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    id = (
      await bridgeCall(driver, 'create_connection', {
        draft: { name: 'Backup FerretDB', uri: serverUri },
        appearance: {},
      })
    ).id;
    await bridgeCall(driver, 'connect_connection', { id });
    for (const database of [SOURCE, RESTORED, PASTED, INDEXED, INDEXED_RESTORED])
      await bridgeCall(driver, 'drop_database', { id, database }).catch(() => {});
    for (let n = 1; n <= 3; n++)
      await bridgeCall(driver, 'insert_document', {
        id,
        database: SOURCE,
        collection: 'orders',
        source: `{_id: ${n}, total: ${n * 10}}`,
      });
    await bridgeCall(driver, 'insert_document', {
      id,
      database: SOURCE,
      collection: 'customers',
      source: '{_id: "ada"}',
    });
    await bridgeCall(driver, 'insert_document', {
      id,
      database: PASTED,
      collection: 'notes',
      source: '{_id: 1}',
    });
    await bridgeCall(driver, 'disconnect_connection', { id });
    await driver.navigate().refresh();
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    await driver.executeScript((id) => window.__velnorWorkspace.switch(id), id);
    await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
    await chooseMenuEntry(driver, 'Back to workspace');
    await until(() => driver.executeScript((id) => window.__velnorWorkspace.session(id).connected, id), {
      message: 'the connection',
      timeout: 15000,
    });
    await focusTreeItem(driver, SOURCE);
  });
  after(async () => {
    // The server is shared with the other suites, whose explorers list every database.
    if (app && id)
      for (const database of [SOURCE, RESTORED, PASTED, INDEXED, INDEXED_RESTORED])
        await bridgeCall(app.driver, 'drop_database', { id, database }).catch(() => {});
    await app?.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it('takes the Database Tools paths in Settings', async () => {
    const { driver } = app;
    await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
    await chooseMenuEntry(driver, 'Settings');
    const tab = await until(() => driver.findElements(By.css('#settings-tab-tools')).then((found) => found[0]));
    await tab.click();
    for (const tool of ['mongodump', 'mongorestore']) {
      const field = await until(() => driver.findElements(By.css(`#${tool}-path`)).then((found) => found[0]));
      await driver.executeScript((element) => element.scrollIntoView({ block: 'center' }), field);
      await field.clear();
      await field.sendKeys(path.join(toolsDir, tool));
    }
    await screenshot(driver, 'settings-tools');
    await keys(driver, Key.ESCAPE);
    await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0, { message: 'Settings to close' });
    const stored = await driver.executeScript(() => JSON.parse(localStorage.getItem('quorbel.backup-tools.v1')));
    assert.deepEqual(stored, {
      version: 1,
      mongodump: path.join(toolsDir, 'mongodump'),
      mongorestore: path.join(toolsDir, 'mongorestore'),
    });
  });

  it('exports a database to an archive and restores it under another name', async () => {
    const { driver } = app;
    const archive = path.join(folder, `${SOURCE}.archive`);

    await explorerMenu(driver, SOURCE, 'Export database…');
    await dialogNamed(driver, 'Export MongoDB backup');
    assert.equal(await focusedLabel(driver), 'Whole database', 'the form opens on its first choice');
    // The collection picker lists the database's collections from the server.
    await keys(driver, Key.ARROW_RIGHT, Key.ARROW_RIGHT);
    assert.equal(await focusedLabel(driver), 'Multiple collections');
    await until(() => driver.executeScript(() => document.querySelector('.backup-picker-count')?.textContent === '0 of 2 selected'), {
      message: 'the collection list',
    });
    await screenshot(driver, 'export-collections');
    await keys(driver, Key.ARROW_LEFT, Key.ARROW_LEFT);
    assert.equal(await focusedLabel(driver), 'Whole database');
    await tabTo(driver, 'Backup output path');
    await keys(driver, archive);
    await screenshot(driver, 'export-dialog');
    await keys(driver, Key.ENTER);
    await until(async () => (await driver.findElements(By.css('[role="dialog"][aria-label="Export MongoDB backup"]'))).length === 0, {
      message: 'the export dialog to close',
    });
    let rows = await finishedRows(driver, 1);
    assert.equal(rows[0].state, 'completed', JSON.stringify(rows));
    assert.equal(rows[0].title, `Export · Backup FerretDB / ${SOURCE}`);
    assert.ok(statSync(archive).size > 0, 'the archive was written');
    await closePanel(driver);

    await explorerMenu(driver, SOURCE, 'Import backup…');
    await dialogNamed(driver, 'Import MongoDB backup');
    // The destination mode, from "Existing database" to "New database" by arrow key.
    await tabTo(driver, 'Existing database');
    await keys(driver, Key.ARROW_RIGHT);
    await tabTo(driver, 'New database name');
    // The database the dialog was opened on exists: a new one needs a name of its own.
    const field = await driver.switchTo().activeElement();
    assert.equal(await field.getAttribute('value'), '');
    await field.sendKeys(RESTORED);
    await tabTo(driver, 'Backup input path');
    await keys(driver, archive);
    await tabTo(driver, 'Drop existing destination collections before restoring');
    await keys(driver, Key.SPACE);
    await screenshot(driver, 'import-dialog');
    await tabTo(driver, 'Start import');
    await keys(driver, Key.ENTER);
    // A restore that drops asks first; the confirmation names what the back end checks.
    await dialogNamed(driver, 'Confirm restore deletion');
    assert.equal(await driver.executeScript(() => document.querySelector('.removal-warning strong')?.textContent), RESTORED);
    await screenshot(driver, 'import-drop-confirm');
    assert.equal(await focusedLabel(driver), 'Cancel');
    await keys(driver, Key.TAB);
    assert.equal(await focusedLabel(driver), 'Drop and import');
    await keys(driver, Key.ENTER);
    rows = await finishedRows(driver, 2);
    const restore = rows.find((row) => row.title.startsWith('Import'));
    assert.equal(restore?.state, 'completed', JSON.stringify(rows));
    assert.equal(restore.title, `Import · Backup FerretDB / ${SOURCE} → ${RESTORED}`);
    await screenshot(driver, 'jobs-panel-backups');
    await closePanel(driver);

    assert.deepEqual(await bridgeCall(driver, 'list_collections', { id, database: RESTORED }), ['customers', 'orders']);
    assert.equal(await countOf(driver, id, RESTORED, 'orders'), 3);
    // The explorer lists the restored database without a manual refresh.
    await focusTreeItem(driver, RESTORED);
  });

  it('copies a collection and pastes it into another database', async () => {
    const { driver } = app;
    await focusTreeItem(driver, SOURCE);
    await keys(driver, Key.ARROW_RIGHT);
    await explorerMenu(driver, 'orders', 'Copy collection');
    await until(
      () =>
        driver.executeScript(
          (text) => [...document.querySelectorAll('.toast-region .toast strong')].some((item) => item.textContent === text),
          `Copied ${SOURCE}.orders.`,
        ),
      { message: 'the copied notice' },
    );

    await explorerMenu(driver, PASTED, `Paste collection (${SOURCE}.orders)`);
    await dialogNamed(driver, 'Paste collection');
    const name = await driver.executeScript(() => document.activeElement?.value);
    assert.equal(name, 'orders', 'the name field has the focus and the source name');
    await until(() => driver.executeScript(() => document.querySelector('.paste-status')?.textContent === ''), {
      message: 'the listing of the target',
    });
    await screenshot(driver, 'paste-dialog');
    await keys(driver, Key.ENTER);
    const rows = await finishedRows(driver, 3);
    const copy = rows.find((row) => row.title.startsWith('Copy'));
    assert.equal(copy?.state, 'completed', JSON.stringify(rows));
    assert.equal(copy.title, `Copy · Backup FerretDB / ${SOURCE}.orders → Backup FerretDB / ${PASTED}.orders`);
    assert.match(copy.count, /^3 (of about 3 )?documents read$/);
    await screenshot(driver, 'jobs-panel-copy');
    await closePanel(driver);
    assert.equal(await countOf(driver, id, PASTED, 'orders'), 3);

    // Pasting again finds the name taken and asks how to treat it.
    await explorerMenu(driver, PASTED, `Paste collection (${SOURCE}.orders)`);
    await dialogNamed(driver, 'Paste collection');
    await until(
      () =>
        driver.executeScript(
          () =>
            document.querySelector('.paste-status')?.textContent === 'Choose whether to append to or replace the existing collection.',
        ),
      { message: 'the mode question' },
    );
    await tabTo(driver, 'Append');
    await keys(driver, Key.ARROW_DOWN);
    await until(() =>
      driver.executeScript(
        () => document.querySelector('.paste-collection button[type="submit"]')?.textContent === 'Replace collection',
      ),
    );
    await screenshot(driver, 'paste-replace');
    await tabTo(driver, 'Replace collection');
    await keys(driver, Key.ENTER);
    await dialogNamed(driver, 'Confirm collection replacement');
    await screenshot(driver, 'paste-replace-confirm');
    await keys(driver, Key.ESCAPE);
    await until(
      async () => (await driver.findElements(By.css('[role="dialog"][aria-label="Confirm collection replacement"]'))).length === 0,
    );
    await keys(driver, Key.ESCAPE);
    await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0, {
      message: 'the paste dialog to close',
    });
    assert.equal(await driver.executeScript(() => !window.__velnorWorkspace.dialogs.isOpen('paste')), true);
  });

  it('shows the tool’s own error line when a restore is refused, and keeps the results of other collections', async () => {
    const { driver } = app;
    for (let n = 1; n <= 3; n++)
      await bridgeCall(driver, 'insert_document', {
        id,
        database: INDEXED,
        collection: 'orders',
        source: `{_id: ${n}, total: ${n}}`,
      });
    await bridgeCall(driver, 'create_index', {
      id,
      database: INDEXED,
      collection: 'orders',
      definition: ascendingIndex('total'),
    });
    // A query tab on a collection that neither job touches.
    await driver.executeScript((id, database) => window.__velnorWorkspace.tabs.open(id, database, 'orders', 'new'), id, SOURCE);
    await until(() => driver.executeScript(() => !document.querySelector('.query-tab .query-run')?.disabled), {
      message: 'the run button',
    });
    await driver.findElement(By.css('.query-tab .query-run')).sendKeys(Key.ENTER);
    const rowsShown = () => driver.executeScript(() => document.querySelectorAll('.query-tab [data-row-index]').length);
    await until(async () => (await rowsShown()) === 3, {
      message: 'the loaded rows',
    });

    const done = await driver.executeScript(() => window.__velnorWorkspace.jobs.list.filter((entry) => entry.done).length);
    const archive = path.join(folder, `${INDEXED}.archive`);
    const job = (direction, executable, extra) => ({
      id,
      direction,
      format: 'archive',
      path: archive,
      database: INDEXED,
      drop: false,
      confirmation: '',
      gzip: false,
      executable: path.join(toolsDir, executable),
      ...extra,
    });
    await driver.executeScript((request) => window.__velnorWorkspace.jobs.startBackup(request), job('export', 'mongodump', {}));
    let rows = await finishedRows(driver, done + 1);
    assert.equal(rows[0].state, 'completed', JSON.stringify(rows));
    await closePanel(driver);
    // mongorestore gives every index it restores an "ns" option, which FerretDB refuses.
    await driver.executeScript(
      (request) => window.__velnorWorkspace.jobs.startBackup(request),
      job('import', 'mongorestore', {
        destinationDatabase: INDEXED_RESTORED,
        destination: 'new',
      }),
    );
    rows = await finishedRows(driver, done + 2);
    const restore = rows.find((row) => row.title === `Import · Backup FerretDB / ${INDEXED} → ${INDEXED_RESTORED}`);
    assert.equal(restore?.state, 'failed', JSON.stringify(rows));
    assert.match(restore.message, /^Database Tools reported an error\. The tool said: .*Index option "ns" is unknown/);
    assert.match(restore.message, /3 document\(s\) restored successfully\. 0 document\(s\) failed to restore\./);
    await screenshot(driver, 'jobs-panel-refused-restore');
    await closePanel(driver);
    assert.equal(await countOf(driver, id, INDEXED_RESTORED, 'orders'), 3);
    // The backup and the restore wrote nothing the query tab had loaded.
    assert.equal(await rowsShown(), 3);
    assert.equal(await driver.executeScript(() => document.querySelector('.query-tab .query-error')?.textContent ?? ''), '');
  });
});
