// Editing documents in the real window against the real FerretDB server, by
// keyboard: a value edited in place whose save FerretDB refuses (its
// collation option), kept as a draft with the server's code and words; a local draft
// saved with "Save Changes"; a write-protected collection and connection; and
// through the test proxy, saves answered as MongoDB 7.0 would, a save and a
// delete refused with code 13, and a connection cut after the save was sent.
// Through a proxy whose server says it is MongoDB 4.4, a save and a delete,
// both refused by the program before sending, a delete confirmed after the
// write allowance ended, and bulk updates and an insert never sent (the
// allowance ended, or no client of the connection was free, where a save
// gives the same reason): none of them changes the loaded rows; an applied
// bulk update still asks for a rerun. And beside a second tab of the
// collection whose page is still being read: bulk updates and renames FerretDB
// refuses outright, and a bulk update answered with a refusal a server gives
// before it runs anything, leave both tabs editable and the reading going on;
// one cut off after the send, stopped part way, or applied by the server and
// answered with a refusal a server may give at a document, marks both; a save
// never sent leaves the tab it stopped saying so, with its rows.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { bridgeCall, connectedApp, until, untilProgress } from '../lib/app.mjs';
import { focusWindow, press, typeThenPress } from '../lib/keyboard.mjs';
import { proxyTo } from '../lib/mongoProxy.mjs';
import { otherClient } from '../lib/otherClient.mjs';
import { centre, realPointer } from '../lib/pointer.mjs';
import {
  DATABASE,
  chooseMenuEntry,
  chord,
  dialogButton,
  dialogNamed,
  editControls,
  focusField,
  keys,
  notices,
  openWorkspace,
  rowMenu,
  runQuery,
  screenshot,
  typeSource,
  typeValue,
  valueCell,
} from '../lib/workspaceUi.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const SAVED_NOTICE = 'Document saved successfully.';
const UNKNOWN_NOTICE = 'Could not confirm the save outcome. The write may have committed; your edits are retained. No retry was sent.';
const CONFLICT_NOTICE = 'Document not saved: it was changed or deleted in the database. Your edits are retained.';
const RELOAD_ADVICE = 'Reload and reconcile with the database before trying again.';
const RECONCILE_REASON = 'Rerun the query to reload and reconcile before editing.';
const PROTECTED_REASON = 'Write protected. Open Write protection to allow writes temporarily.';
const SAVE_PROTECTED = `Save not sent: nothing reached MongoDB. ${PROTECTED_REASON} Your edits are retained.`;
const PENDING_REASON = 'Finish pending namespace/document operations and discard or save document drafts first.';

/**
 * Waits for a save the server refused: the one unsaved document is an
 * ordinary draft again and its error, the server's code and words, stands
 * under the document; then closes the editor that still holds the edit.
 * Answers the code (with its name) and the server's words.
 */
async function refusedDraft(driver) {
  const error = await until(() => draftError(driver), { message: 'the refused save', timeout: 15000 });
  const shown = await until(() => driver.executeScript(() => document.querySelector('.query-tab .result-draft-error')?.textContent), {
    message: 'the reason on screen',
  });
  assert.equal(shown, error);
  // The server's words alone do not say that nothing was written.
  const refusal = /^Document not saved: MongoDB refused the change \(code ([^)]+)\): (.*)\. Your edits are retained\.$/su.exec(shown);
  assert.ok(refusal, shown);
  await screenshot(driver, 'refused');
  await closeEditor(driver);
  return { code: refusal[1], words: refusal[2] };
}

/** Closes the editor that still holds an edit, if one is open. */
async function closeEditor(driver) {
  const editing = () => driver.findElements(By.css('[role="dialog"], .bson-inline-input')).then((found) => found.length > 0);
  if (await editing()) {
    await keys(driver, Key.ESCAPE);
    await until(async () => !(await editing()), { message: 'the editor to close' });
  }
}

/** Opens the export of the active query tab's results by keyboard; answers its dialog. */
async function openExport(driver) {
  await driver.findElement(By.css('.query-tab button[aria-label="Export query results…"]')).sendKeys(Key.ENTER);
  return until(() => driver.findElements(By.css('[role="dialog"][aria-label="Export query results"]')).then((found) => found[0]), {
    message: 'the export dialog',
  });
}

/** The error of the one unsaved document, once it is back to an ordinary draft. */
const draftError = (driver) =>
  driver.executeScript(() => {
    const drafts = [...window.__velnorWorkspace.documentDrafts.values()];
    return drafts.length === 1 && drafts[0].status === 'draft' ? drafts[0].error : undefined;
  });

/** The page's reason the first row cannot be edited now ("" when it can). */
const rowReason = (driver) =>
  driver.executeScript(() => {
    const model = window.__velnorWorkspace;
    const record = model.workspace(model.drafts.active);
    const group = record.groups[record.activeGroup];
    const tab = group.tabs.find((candidate) => candidate.id === group.active);
    return model.documentEditReason(record.id, tab, model.tabs.queryRuntime(record.id, tab).result.documents[0]);
  });
const tabText = (driver) => driver.executeScript(() => document.querySelector('.query-tab')?.textContent ?? '');

const BULK_RERUN = 'Rerun the query after the bulk update for a fresh snapshot before editing.';
/** Why a write never left the program when no client of the connection came free, in every write's words. */
const GAVE_UP = 'waited too long for the connection and was given up.';
const BULK_UNKNOWN =
  'Bulk update outcome unknown: it may have been partly or fully applied, and may still be running on the server. Loaded results may be stale. Wait, then rerun the query and check the data before editing again; do not retry blindly.';
const STOPPED = 'Stopped. Loaded results retained.';

/**
 * Opens the bulk change of qty over the whole collection from the menu entry
 * `entry` of the property's line, readies it with `fill`, chooses the whole
 * collection with the `pointer`, and goes on to the confirmation of `count`
 * documents, counted by `proxy` as MongoDB counts (FerretDB refuses the
 * count's pipeline). Answers the apply button.
 */
async function askBulk(driver, proxy, pointer, { entry, fill, next, confirmation, apply }, collection, count) {
  await focusField(driver, 'qty');
  await chord(driver, [Key.SHIFT], Key.F10);
  await chooseMenuEntry(driver, entry);
  const dialog = await dialogNamed(driver, entry);
  await fill(driver);
  await pointer.click(await centre(driver, await dialog.findElement(By.xpath(".//label[.//input[@value='collection']]"))));
  await until(() => dialog.findElement(By.css('input[value="collection"]')).isSelected(), { message: 'the whole collection chosen' });
  proxy.answer('aggregate', { cursor: { firstBatch: [{ _id: 1, n: count }], id: 0n, ns: `${DATABASE}.${collection}` }, ok: 1 });
  await dialog.findElement(By.xpath(`.//button[normalize-space()='${next}']`)).sendKeys(Key.ENTER);
  const confirm = await dialogNamed(driver, confirmation);
  proxy.answer('aggregate', undefined);
  return confirm.findElement(By.xpath(`.//button[normalize-space()='${apply} ${count} documents']`));
}
/** Sets qty to 40. */
const BULK_UPDATE = {
  entry: 'Edit value',
  fill: (driver) => typeSource(driver, '40'),
  next: 'Update documents…',
  confirmation: 'Confirm bulk update',
  apply: 'Update',
};
/** Renames qty to amount. */
const BULK_RENAME = {
  entry: 'Rename property',
  fill: (driver) => keys(driver, 'amount'),
  next: 'Rename in documents…',
  confirmation: 'Confirm bulk rename',
  apply: 'Rename in',
};
const askBulkUpdate = (driver, proxy, pointer, collection, count) => askBulk(driver, proxy, pointer, BULK_UPDATE, collection, count);

/**
 * The program connected, as `name`, through a proxy whose server says it is
 * MongoDB 4.4, with the connection string's `options`; with the real pointer
 * over its window.
 */
async function olderServerApp(name, options = '') {
  assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
  const proxy = await proxyTo(serverUri, { wireVersion: 9 });
  const { app, id } = await connectedApp(`${proxy.uri}${options}`, name);
  return { app, proxy, id, pointer: await realPointer(app.pid()) };
}

/** The text of the selector's element, if there is one. */
const shownText = (driver, selector) => driver.executeScript((selector) => document.querySelector(selector)?.textContent, selector);

describe('editing documents in the grid', () => {
  let app;
  let id;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    ({ app, id } = await connectedApp(serverUri, 'Edit FerretDB'));
    const { driver } = app;
    await bridgeCall(driver, 'drop_collection', { id, database: DATABASE, collection: 'orders' }).catch(() => {});
    await bridgeCall(driver, 'insert_document', {
      id,
      database: DATABASE,
      collection: 'orders',
      source: '{_id: 1, qty: 1, note: "first"}',
    });
    await openWorkspace(driver, id, 'orders');
    await runQuery(driver);
  });
  after(async () => {
    await app?.close();
  });

  it('keeps a save the server refused as a draft with its reason, beside which an export starts; discarded, the value is editable', async () => {
    const { driver } = app;
    await focusField(driver, 'qty');
    // Enter, as a keyboard user edits: WebKitGTK stamps WebDriver's synthetic
    // presses with the time it handles them, so on a loaded machine two presses
    // can land further apart than the double-click time and never pair up.
    await keys(driver, Key.ENTER);
    await typeValue(driver, '5');
    // FerretDB refuses the collation of the save with a code that proves nothing
    // ran: the edit stays an ordinary draft carrying the server's reason, and
    // nothing asks for reconciliation.
    const { words } = await refusedDraft(driver);
    assert.match(words, /collation/);
    assert.deepEqual(await notices(driver), []);
    // Nothing was written: the tab does not look stopped by the user either.
    assert.deepEqual(
      await driver.executeScript(() => [...document.querySelectorAll('.query-tab p.query-notice')].map((p) => p.textContent)),
      [],
    );
    const controls = await editControls(driver);
    assert.ok(controls.includes('Unsaved changes'), controls);
    assert.equal(controls.includes('unknown'), false, controls);

    // Nothing was written, so an export starts with the draft still kept, and
    // writes the value the server holds.
    const dialog = await openExport(driver);
    assert.equal((await dialog.getText()).includes('Finish'), false, await dialog.getText());
    await screenshot(driver, 'refused-export');
    const file = path.join(mkdtempSync(path.join(tmpdir(), 'velnor-edits-')), 'orders.json');
    await driver.findElement(By.css('#transfer-path')).sendKeys(file);
    await driver.findElement(By.xpath("//button[normalize-space()='Start export']")).sendKeys(Key.ENTER);
    await until(() => existsSync(file) && readFileSync(file, 'utf8').includes('"qty"'), {
      message: 'the exported file',
      timeout: 20000,
    });
    assert.deepEqual(
      JSON.parse(readFileSync(file, 'utf8')).map((document) => document.qty),
      [{ $numberInt: '1' }],
    );
    rmSync(path.dirname(file), { recursive: true, force: true });
    assert.ok((await editControls(driver)).includes('Unsaved changes'));

    // Discarded, the document is editable again without a rerun.
    await driver.findElement(By.xpath("//button[normalize-space()='Discard Changes']")).sendKeys(Key.ENTER);
    await until(async () => !(await editControls(driver)).includes('Unsaved changes'), { message: 'the draft discarded' });
    assert.equal((await editControls(driver)).includes(RECONCILE_REASON), false);
    await focusField(driver, 'qty');
    await keys(driver, Key.ENTER);
    await until(() => driver.findElements(By.css('.bson-inline-input')).then((found) => found.length > 0), {
      message: 'an inline editor',
    });
    await keys(driver, Key.ESCAPE);
  });

  it('keeps a local draft with Immediate save off until "Save Changes" sends it', async () => {
    const { driver } = app;
    const toggle = await driver.findElement(By.css('.query-tab .result-immediate-save input'));
    await toggle.sendKeys(Key.SPACE);
    await until(async () => !(await toggle.isSelected()), { message: 'immediate save off' });
    await focusField(driver, 'note');
    await keys(driver, Key.ENTER);
    await typeValue(driver, 'second');
    await until(() => driver.executeScript(() => document.querySelector('.query-tab .result-pending')?.textContent === 'Unsaved'), {
      message: 'the Unsaved marker',
    });
    const controls = await editControls(driver);
    assert.ok(controls.includes('Unsaved changes'), controls);
    assert.deepEqual(await notices(driver), []);
    const changed = await driver.executeScript(() => document.querySelectorAll('.query-tab .bson-tree-changed').length);
    assert.equal(changed, 1);
    await screenshot(driver, 'draft');
    await driver.findElement(By.xpath("//button[normalize-space()='Save Changes']")).sendKeys(Key.ENTER);
    // Sent, and refused by FerretDB as the inline save was.
    assert.match((await refusedDraft(driver)).words, /collation/);
    await driver.findElement(By.xpath("//button[normalize-space()='Discard Changes']")).sendKeys(Key.ENTER);
  });

  it('tells a save stopped by write protection as not sent, keeping the draft editable', async () => {
    const { driver } = app;
    await runQuery(driver);
    await focusField(driver, 'note');
    await keys(driver, Key.ENTER);
    await typeValue(driver, 'third');
    await until(async () => (await editControls(driver)).includes('Unsaved changes'), { message: 'a draft' });
    await bridgeCall(driver, 'set_write_protection', { id, protection: { connection: false, databases: [DATABASE] } });
    try {
      await until(async () => (await editControls(driver)).includes(PROTECTED_REASON), { message: 'the protection reason' });
      await driver.findElement(By.xpath("//button[normalize-space()='Save Changes']")).sendKeys(Key.ENTER);
      const error = await until(
        () => driver.executeScript(() => document.querySelector('.query-tab .result-draft-error')?.textContent),
        { message: 'the draft error' },
      );
      assert.equal(error, SAVE_PROTECTED);
      assert.ok((await editControls(driver)).includes('Unsaved changes'));
      assert.deepEqual(await notices(driver), []);
    } finally {
      await bridgeCall(driver, 'set_write_protection', { id, protection: { connection: false, databases: [] } });
    }
    await driver.findElement(By.xpath("//button[normalize-space()='Discard Changes']")).sendKeys(Key.ENTER);
  });
});

describe('a protected connection in the grid', () => {
  let app;
  let id;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    ({ app, id } = await connectedApp(serverUri, 'Protected FerretDB'));
    const { driver } = app;
    await bridgeCall(driver, 'drop_collection', { id, database: DATABASE, collection: 'guarded' }).catch(() => {});
    await bridgeCall(driver, 'insert_document', { id, database: DATABASE, collection: 'guarded', source: '{_id: 1, total: 12}' });
    await openWorkspace(driver, id, 'guarded');
    await runQuery(driver);
  });
  after(async () => {
    await app?.close();
  });

  it('takes a double-click on a value without a page error or a crash report', async () => {
    const { driver } = app;
    const reports = path.join(app.dataDir, 'crash-reports');
    const frontendReports = () =>
      existsSync(reports)
        ? readdirSync(reports)
            .filter((name) => name.endsWith('.json'))
            .map((name) => JSON.parse(readFileSync(path.join(reports, name), 'utf8')))
            .filter((report) => report.kind === 'frontend-error')
        : [];
    // The value's line is drawn while writes are allowed; the protection comes after.
    await focusField(driver, 'total');
    await bridgeCall(driver, 'set_write_protection', { id, protection: { connection: true, databases: [] } });
    // Any error the page throws or leaves unhandled from here on is kept.
    await driver.executeScript(() => {
      window.__pageErrors = [];
      window.__doubleClicks = 0;
      window.addEventListener('error', (event) => window.__pageErrors.push(String(event.message)));
      window.addEventListener('unhandledrejection', (event) => window.__pageErrors.push(String(event.reason)));
      document.addEventListener('dblclick', () => (window.__doubleClicks += 1), true);
    });
    try {
      await until(async () => (await editControls(driver)).includes('Write protected'), { message: 'the protection reason' });
      // WebKitGTK may not pair two synthetic presses on a loaded machine: press again until one double-click arrives.
      for (let attempt = 0; attempt < 5 && (await driver.executeScript(() => window.__doubleClicks)) === 0; attempt++) {
        const cell = await until(() => valueCell(driver, 'total'), { message: 'the value' });
        await driver.executeScript((element) => element.scrollIntoView({ block: 'center' }), cell);
        await driver.actions().doubleClick(cell).perform();
      }
      assert.ok((await driver.executeScript(() => window.__doubleClicks)) > 0, 'no double-click reached the page');
      await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
      assert.deepEqual(await driver.executeScript(() => window.__pageErrors), []);
      assert.equal((await driver.findElements(By.css('.bson-inline-input'))).length, 0);
      assert.deepEqual(frontendReports(), []);
    } finally {
      await bridgeCall(driver, 'set_write_protection', { id, protection: { connection: false, databases: [] } });
    }
  });
});

describe('saves answered as MongoDB 7.0 answers them', () => {
  // FerretDB cannot match the save's filter; the proxy answers the update
  // command with the reply MongoDB 7.0 sends for one matched document, or for
  // none, so the success and the conflict can be seen end to end.
  let app;
  let proxy;
  let id;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    proxy = await proxyTo(serverUri);
    ({ app, id } = await connectedApp(proxy.uri, 'Edit proxy'));
    const { driver } = app;
    await bridgeCall(driver, 'drop_collection', { id, database: DATABASE, collection: 'proxied' }).catch(() => {});
    await bridgeCall(driver, 'insert_document', { id, database: DATABASE, collection: 'proxied', source: '{_id: 1, qty: 1}' });
  });
  after(async () => {
    await app?.close();
    proxy?.close();
  });

  it('shows a saved value in both tabs on the collection, and a conflict when nothing matched', async () => {
    const { driver } = app;
    await openWorkspace(driver, id, 'proxied');
    await runQuery(driver);
    await openWorkspace(driver, id, 'proxied');
    await runQuery(driver);
    proxy.answer('update', { n: 1, nModified: 1, ok: 1 });
    await focusField(driver, 'qty');
    await keys(driver, Key.ENTER);
    await typeValue(driver, '7');
    // The inline editor gives way to the staged value while the save is still on its way: the notice says it landed.
    await until(
      () =>
        driver.executeScript(
          (notice) => [...document.querySelectorAll('.toast-region .toast strong')].some((item) => item.textContent === notice),
          SAVED_NOTICE,
        ),
      { message: 'the saved notice', timeout: 15000 },
    );
    const shown = await driver.executeScript(() => {
      const model = window.__velnorWorkspace;
      return model.tabs
        .connectionTabs(model.drafts.active)
        .map(
          ({ key, tab }) => model.tabs.queryRuntime(key, tab)?.result.documents[0].fields.find((field) => field.name === 'qty').value,
        );
    }, id);
    assert.deepEqual(shown, [
      { type: 'int32', value: 7 },
      { type: 'int32', value: 7 },
    ]);
    assert.ok(proxy.seen.includes('update'));
    // Switch to the other tab by keyboard: it shows the new value too.
    await driver.actions().keyDown(Key.CONTROL).keyDown(Key.ALT).sendKeys(Key.ARROW_LEFT).keyUp(Key.ALT).keyUp(Key.CONTROL).perform();
    const cell = await until(() =>
      valueCell(driver, 'qty').then(
        (element) => element ?? driver.findElements(By.css('.query-tab [data-row-index="0"] .result-cell')).then((cells) => cells[1]),
      ),
    );
    assert.ok((await cell.getText()).includes('7'));

    proxy.answer('update', { n: 0, nModified: 0, ok: 1 });
    await runQuery(driver);
    await focusField(driver, 'qty');
    await keys(driver, Key.ENTER);
    await typeValue(driver, '8');
    await until(async () => (await notices(driver)).includes(CONFLICT_NOTICE), { message: 'the conflict notice', timeout: 15000 });
    assert.deepEqual(await notices(driver), [CONFLICT_NOTICE, RELOAD_ADVICE]);
    await until(() => driver.findElements(By.css('[role="dialog"][aria-label="Edit value"]')).then((found) => found.length > 0));
    await keys(driver, Key.ESCAPE);
    const controls = await editControls(driver);
    assert.ok(controls.includes('conflict'), controls);
  });

  it("keeps a save or delete refused with code 13 as nothing done, with the server's reason; a cut after sending is unknown", async () => {
    const { driver } = app;
    const unauthorized = (command) => ({
      ok: 0,
      errmsg: `not authorized on ${DATABASE} to execute command { ${command}: "proxied" }`,
      code: 13,
      codeName: 'Unauthorized',
    });
    // The conflict left by the test before is discarded first.
    await driver.findElement(By.xpath("//button[normalize-space()='Discard Changes']")).sendKeys(Key.ENTER);
    await until(() => driver.executeScript(() => window.__velnorWorkspace.documentDrafts.size === 0), { message: 'no drafts' });
    await runQuery(driver);
    proxy.answer('update', unauthorized('update'));
    await focusField(driver, 'qty');
    await keys(driver, Key.ENTER);
    await typeValue(driver, '9');
    assert.deepEqual(await refusedDraft(driver), { code: '13 Unauthorized', words: unauthorized('update').errmsg });
    assert.deepEqual(await notices(driver), []);
    await driver.findElement(By.xpath("//button[normalize-space()='Discard Changes']")).sendKeys(Key.ENTER);
    await until(async () => !(await editControls(driver)).includes('Unsaved changes'), { message: 'the draft discarded' });

    // The delete, confirmed in its dialog, is reported as not done, with the reason.
    proxy.answer('delete', unauthorized('delete'));
    await rowMenu(driver, 'Delete document');
    const confirm = await dialogNamed(driver, 'Delete document?');
    await confirm.findElement(By.xpath(".//button[normalize-space()='Delete document']")).sendKeys(Key.ENTER);
    const deletion = await until(
      () => driver.executeScript(() => document.querySelector('.document-deletion [role="alert"] p:last-child')?.textContent),
      { message: 'the refused delete', timeout: 15000 },
    );
    assert.equal(
      deletion,
      `Document not deleted: MongoDB refused the delete (code 13 Unauthorized): ${unauthorized('delete').errmsg}. Loaded data retained.`,
    );
    await screenshot(driver, 'refused-delete');
    proxy.answer('delete', undefined);

    // A connection cut once the update was sent: the outcome is unknown.
    await runQuery(driver);
    proxy.answer('update', 'cut');
    await focusField(driver, 'qty');
    await keys(driver, Key.ENTER);
    await typeValue(driver, '10');
    await until(async () => (await notices(driver)).includes(UNKNOWN_NOTICE), { message: 'the unknown notice', timeout: 20000 });
    proxy.answer('update', undefined);
    // The update may have run: an export waits until the draft is reconciled.
    await closeEditor(driver);
    const dialog = await openExport(driver);
    const blocked = await until(
      () =>
        dialog
          .findElement(By.css('[role="alert"]'))
          .getText()
          .catch(() => ''),
      { message: 'the export refusal' },
    );
    assert.equal(blocked, PENDING_REASON);
    assert.equal(await dialog.findElement(By.xpath(".//button[normalize-space()='Start export']")).isEnabled(), false);
    await keys(driver, Key.ESCAPE);
  });
});

describe('a server that reports MongoDB 4.4', () => {
  // The filter of a save or delete needs MongoDB 5.0: the program refuses
  // both before sending, which must be told as nothing sent, and leave the
  // document editable at once. Inserts need no such filter.
  const OLDER = 'Saving or deleting a single document needs MongoDB 5.0 or later.';
  const SAVE_NOT_SENT = `Save not sent: nothing reached MongoDB. ${OLDER} Your edits are retained.`;
  const DELETE_NOT_SENT = `Delete not sent: nothing reached MongoDB. ${OLDER} Loaded data retained.`;
  const DELETE_BLOCKED =
    'Delete not sent: nothing reached MongoDB. Write protected. Open Write protection to allow writes temporarily for this target. Loaded data retained.';
  let app;
  let proxy;
  let id;
  let pointer;
  before(async () => {
    // One client to a pool, so that a request held on the wire leaves none free.
    ({ app, proxy, id, pointer } = await olderServerApp('Edit 4.4', '?maxPoolSize=1'));
    const { driver } = app;
    await bridgeCall(driver, 'drop_collection', { id, database: DATABASE, collection: 'older' }).catch(() => {});
    await bridgeCall(driver, 'insert_document', { id, database: DATABASE, collection: 'older', source: '{_id: 1, qty: 1}' });
    await openWorkspace(driver, id, 'older');
    await runQuery(driver);
  });
  after(async () => {
    await app?.close();
    proxy?.close();
  });

  /** Asks for the first row's delete from its menu, with the mouse, up to the question. */
  async function askDeleteFirstRow(driver) {
    const row = await driver.findElement(By.css('.query-tab [data-row-index="0"]'));
    await pointer.click(await centre(driver, row), { button: 3 });
    const entry = await until(
      () => driver.findElements(By.xpath("//*[@role='menuitem'][normalize-space()='Delete document']")).then((found) => found[0]),
      { message: 'the row menu' },
    );
    await pointer.click(await centre(driver, entry));
    await dialogNamed(driver, 'Delete document?');
  }
  const confirmDelete = async (driver) => pointer.click(await centre(driver, await dialogButton(driver, 'Delete document')));
  const deletionNotice = (driver) =>
    driver.executeScript(() => document.querySelector('.document-deletion [role="alert"] p:last-child')?.textContent);

  it('tells a save and a delete the program refused as not sent, and leaves the row editable', async () => {
    const { driver } = app;
    await focusField(driver, 'qty');
    focusWindow();
    press('Return');
    await until(() => driver.findElements(By.css('.bson-inline-input')).then((found) => found.length > 0), {
      message: 'the inline editor',
    });
    typeThenPress('5', ['Return']);
    const error = await until(() => draftError(driver), { message: 'the save told as not sent', timeout: 15000 });
    assert.equal(error, SAVE_NOT_SENT);
    const shown = await until(
      () => driver.executeScript(() => document.querySelector('.query-tab .result-draft-error')?.textContent),
      {
        message: 'the reason on screen',
      },
    );
    assert.equal(shown, SAVE_NOT_SENT);
    await screenshot(driver, 'older-save-not-sent');
    assert.doesNotMatch(await tabText(driver), /may have|reconcile/iu);
    assert.deepEqual(await notices(driver), []);
    await closeEditor(driver);
    // Discarded, the document is editable at once: nothing asks for a rerun.
    await pointer.click(await centre(driver, await driver.findElement(By.xpath("//button[normalize-space()='Discard Changes']"))));
    await until(() => driver.executeScript(() => window.__velnorWorkspace.documentDrafts.size === 0), { message: 'no drafts' });
    assert.equal(await rowReason(driver), '');

    await askDeleteFirstRow(driver);
    await confirmDelete(driver);
    const deletion = await until(() => deletionNotice(driver), { message: 'the delete told as not sent', timeout: 15000 });
    assert.equal(deletion, DELETE_NOT_SENT);
    await screenshot(driver, 'older-delete-not-sent');
    assert.doesNotMatch(await tabText(driver), /may have|do not retry/iu);
    assert.equal(await rowReason(driver), '');
    assert.equal((await driver.findElements(By.css('.query-tab [data-row-index="0"]'))).length, 1);
    // Nothing of either write reached the server.
    assert.ok(!proxy.seen.includes('update') && !proxy.seen.includes('delete'), proxy.seen.join(', '));
    const notice = await driver.findElement(By.css('.document-deletion'));
    await pointer.click(await centre(driver, await notice.findElement(By.xpath(".//button[normalize-space()='Close']"))));
    await until(async () => (await driver.findElements(By.css('.document-deletion'))).length === 0, { message: 'the notice closed' });
  });

  it('tells a delete confirmed after the write allowance ended as blocked, without the internal marker', async () => {
    const { driver } = app;
    await bridgeCall(driver, 'set_write_protection', { id, protection: { connection: true, databases: [] } });
    try {
      await bridgeCall(driver, 'allow_writes_temporarily', { scope: { id }, minutes: 1 });
      await until(async () => (await rowReason(driver)) === '', { message: 'writes allowed' });
      await askDeleteFirstRow(driver);
      // The allowance ends while the question is open, as its minute running out ends it.
      await bridgeCall(driver, 'revoke_write_allowance', { id });
      await confirmDelete(driver);
      const deletion = await until(() => deletionNotice(driver), { message: 'the delete told as blocked', timeout: 15000 });
      await screenshot(driver, 'delete-blocked');
      assert.equal(deletion, DELETE_BLOCKED);
      const text = await tabText(driver);
      assert.doesNotMatch(text, /WRITE_PROTECTED|may have|do not retry/u);
      assert.ok(!proxy.seen.includes('delete'), proxy.seen.join(', '));
      assert.equal((await driver.findElements(By.css('.query-tab [data-row-index="0"]'))).length, 1);
    } finally {
      await bridgeCall(driver, 'set_write_protection', { id, protection: { connection: false, databases: [] } });
    }
  });
  // A request of the page's own, held by the proxy, keeps the connection's
  // only client of that pool: an insert (short requests) or a bulk update
  // (long requests, which have a pool of their own).
  const occupy = async (driver, command, cmd, args) => {
    proxy.answer(command, 'hold');
    await driver.executeScript(
      (cmd, args) => void window.webkit.messageHandlers.velnor.postMessage(JSON.stringify({ cmd, args })),
      cmd,
      args,
    );
    await until(() => proxy.held() === 1, { message: `the held ${command}` });
  };
  const free = (command, reply) => {
    proxy.release(reply);
    proxy.answer(command, undefined);
  };
  const EDIT_VALUE_ERROR = '[role="dialog"][aria-label="Edit value"] .connection-error[role="alert"]';

  const cases = [
    {
      name: 'a bulk update whose write allowance ended while its confirmation was open',
      command: 'update',
      async write(driver) {
        await bridgeCall(driver, 'set_write_protection', { id, protection: { connection: true, databases: [] } });
        await bridgeCall(driver, 'allow_writes_temporarily', { scope: { id }, minutes: 1 });
        await until(async () => (await rowReason(driver)) === '', { message: 'writes allowed' });
        const apply = await askBulkUpdate(driver, proxy, pointer, 'older', 3);
        await bridgeCall(driver, 'revoke_write_allowance', { id });
        await apply.sendKeys(Key.ENTER);
        return until(() => shownText(driver, EDIT_VALUE_ERROR), { message: 'the bulk outcome', timeout: 15000 });
      },
      async tidy(driver) {
        await bridgeCall(driver, 'set_write_protection', { id, protection: { connection: false, databases: [] } });
        await keys(driver, Key.ESCAPE);
      },
      told: 'Bulk update not sent: nothing reached MongoDB. Write protected. Open Write protection to allow writes temporarily for this target. No document was changed.',
    },
    {
      name: 'a bulk update that found no free client',
      command: 'update',
      occupies: true,
      async write(driver) {
        await occupy(driver, 'update', 'bulk_update', {
          id,
          database: DATABASE,
          collection: 'occupied',
          filter: null,
          path: ['x'],
          value: { type: 'int32', value: 1 },
        });
        const apply = await askBulkUpdate(driver, proxy, pointer, 'older', 3);
        await apply.sendKeys(Key.ENTER);
        return until(() => shownText(driver, EDIT_VALUE_ERROR), { message: 'the bulk outcome', timeout: 30000 });
      },
      async tidy(driver) {
        free('update', { n: 0, nModified: 0, ok: 1 });
        await keys(driver, Key.ESCAPE);
      },
      told: `Bulk update not sent: nothing reached MongoDB. The bulk update ${GAVE_UP} No document was changed.`,
    },
    {
      // The same reason, in the same words, as the bulk update's above.
      name: 'a save that found no free client',
      command: 'update',
      async write(driver) {
        await occupy(driver, 'insert', 'insert_document', { id, database: DATABASE, collection: 'occupied', source: '{_id: 1}' });
        await focusField(driver, 'qty');
        await keys(driver, Key.ENTER);
        await typeValue(driver, '41');
        await until(() => draftError(driver), { message: 'the save told as not sent', timeout: 30000 });
        return shownText(driver, '.query-tab .result-draft-error');
      },
      async tidy(driver) {
        free('insert', { n: 1, ok: 1 });
        await closeEditor(driver);
        await driver.findElement(By.xpath("//button[normalize-space()='Discard Changes']")).sendKeys(Key.ENTER);
        await until(() => driver.executeScript(() => window.__velnorWorkspace.documentDrafts.size === 0), { message: 'no drafts' });
      },
      told: `Save not sent: nothing reached MongoDB. The save ${GAVE_UP} Your edits are retained.`,
    },
    {
      name: 'an insert that found no free client',
      command: 'insert',
      occupies: true,
      async write(driver) {
        await occupy(driver, 'insert', 'insert_document', { id, database: DATABASE, collection: 'occupied', source: '{_id: 1}' });
        await driver.findElement(By.css('.query-tab [aria-label="Insert document…"]')).sendKeys(Key.ENTER);
        const dialog = await dialogNamed(driver, 'Insert document');
        await typeSource(driver, '{_id: 2, qty: 2}');
        await dialog.findElement(By.xpath(".//button[normalize-space()='Insert document']")).sendKeys(Key.ENTER);
        return until(() => shownText(driver, '[role="dialog"][aria-label="Insert document"] .connection-error[role="alert"]'), {
          message: 'the insert outcome',
          timeout: 30000,
        });
      },
      async tidy(driver) {
        free('insert', { n: 1, ok: 1 });
        await keys(driver, Key.ESCAPE);
        await (await dialogButton(driver, 'Discard changes')).sendKeys(Key.ENTER);
      },
      told: 'Insert not sent: nothing reached MongoDB. The insert waited too long for the connection and was given up.',
    },
    {
      name: 'a bulk update MongoDB applied',
      command: 'update',
      reached: true,
      async write(driver) {
        const apply = await askBulkUpdate(driver, proxy, pointer, 'older', 3);
        // As MongoDB answers an update of three matched documents, two of them changed.
        proxy.answer('update', { n: 3, nModified: 2, ok: 1 });
        await apply.sendKeys(Key.ENTER);
        return until(() => shownText(driver, '.query-tab p.query-error'), {
          message: 'the bulk outcome on the tab',
          timeout: 15000,
        });
      },
      async tidy() {
        proxy.answer('update', undefined);
      },
      told: 'Bulk update set qty on 2 of 3 matched documents. Loaded results are stale; rerun the query to refresh.',
    },
  ];

  for (const [index, { name, command, occupies = false, reached = false, write, tidy, told }] of cases.entries()) {
    it(`${reached ? 'marks the loaded rows for a rerun after' : 'changes nothing of the loaded rows after'} ${name}`, async () => {
      const { driver } = app;
      await runQuery(driver);
      const seen = () => proxy.seen.filter((name) => name === command).length;
      const seenBefore = seen();
      let shown;
      try {
        shown = await write(driver);
        await screenshot(driver, `never-sent-${index}`);
        // Of a write never sent, nothing reached the server's side; only the request holding the client did.
        if (!reached) assert.equal(seen(), seenBefore + (occupies ? 1 : 0), proxy.seen.join(', '));
      } finally {
        await tidy(driver);
      }
      assert.equal(shown, told);
      await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0, { message: 'no dialog' });
      const tab = await tabText(driver);
      if (reached) {
        assert.ok(tab.includes(told), tab);
        assert.equal(await rowReason(driver), BULK_RERUN);
      } else {
        assert.doesNotMatch(tab, /attempted|may have|Bulk update|Rerun/u);
        await until(async () => (await rowReason(driver)) === '', { message: 'the row editable' }).catch(async (error) => {
          throw new Error(`${error.message}: ${await rowReason(driver)}`);
        });
      }
      assert.equal((await driver.findElements(By.css('.query-tab [data-row-index="0"]'))).length, 1);
    });
  }
});
describe('writes beside a second tab of the collection still reading its page', () => {
  // Two tabs on one collection of 10,000 documents. The second reads them all
  // as one page, 100 to a batch, and the proxy passes each of its getMores on
  // to the server a second late, so that its query is still running while the
  // first tab writes. The server says it is MongoDB 4.4, so a save is refused
  // by the program before sending; FerretDB itself refuses every bulk update
  // and rename outright (the operator $and of their filter is not
  // implemented): code 238, nothing ran.
  const COLLECTION = 'pair';
  const DOCUMENTS = 10000;
  const SAVE_NOT_SENT =
    'Save not sent: nothing reached MongoDB. Saving or deleting a single document needs MongoDB 5.0 or later. Your edits are retained.';
  const REFUSED =
    'Bulk update not applied: MongoDB refused it (code 238 NotImplemented): Invalid $match :: caused by :: The operator $and is not implemented yet. No document was changed.';
  const STOPPED_PART_WAY = {
    n: 2,
    nModified: 1,
    writeErrors: [
      {
        index: 0,
        code: 11000,
        errmsg: `E11000 duplicate key error collection: ${DATABASE}.${COLLECTION} index: u_1 dup key: { u: 1 }`,
      },
    ],
    ok: 1,
  };
  let app;
  let proxy;
  let id;
  let pointer;
  before(async () => {
    ({ app, proxy, id, pointer } = await olderServerApp('Two tabs'));
    const { driver } = app;
    await otherClient(
      serverUri,
      `const c = db.getSiblingDB(${JSON.stringify(DATABASE)}).${COLLECTION}; c.drop(); ` +
        `c.insertMany(Array.from({ length: ${DOCUMENTS} }, (_, i) => ({ _id: i, qty: 1 })));`,
    );
    await openWorkspace(driver, id, COLLECTION);
    await runQuery(driver);
    await openWorkspace(driver, id, COLLECTION);
    const size = await driver.findElement(By.css('.query-tab .query-page-size input'));
    // The caret goes to the end of the field: the default 25 is taken back first.
    await size.sendKeys(Key.BACK_SPACE, Key.BACK_SPACE, String(DOCUMENTS));
    await until(
      () =>
        driver.executeScript((size) => document.querySelector('.query-tab .query-page-size input').value === size, String(DOCUMENTS)),
      { message: 'the page size' },
    );
  });
  after(async () => {
    proxy?.delay('getMore', undefined);
    await app?.close();
    proxy?.close();
  });

  /** The index of the active tab in its group. */
  const activeTab = (driver) =>
    driver.executeScript(() => {
      const model = window.__velnorWorkspace;
      const record = model.workspace(model.drafts.active);
      const group = record.groups[record.activeGroup];
      return group.tabs.findIndex((tab) => tab.id === group.active);
    });
  /** Shows the tab at `index` of the group, by keyboard. */
  async function showTab(driver, index) {
    for (let step = 0; step < 4; step++) {
      const now = await activeTab(driver);
      if (now === index) return;
      await chord(driver, [Key.CONTROL, Key.ALT], now > index ? Key.ARROW_LEFT : Key.ARROW_RIGHT);
      await until(async () => (await activeTab(driver)) !== now, { message: `the tab after ${now}` });
    }
    assert.equal(await activeTab(driver), index);
  }
  /** Each tab of the collection: whether it reads, how it was stopped or marked, its rows and its first row's edit reason. */
  const collectionTabs = (driver) =>
    driver.executeScript((collection) => {
      const model = window.__velnorWorkspace;
      const record = model.workspace(model.drafts.active);
      return model.tabs
        .connectionTabs(model.drafts.active)
        .filter(({ tab }) => tab.collection === collection)
        .map(({ key, tab }) => {
          const run = model.tabs.queryRuntime(key, tab);
          return {
            loading: run.loading,
            status: run.status ?? null,
            error: run.error ?? null,
            rows: run.result?.documents.length ?? 0,
            reason: run.result ? model.documentEditReason(record.id, tab, run.result.documents[0]) : null,
          };
        });
    }, COLLECTION);
  /** Whether the first row's menu offers "Edit document" and "Delete document". */
  async function rowActions(driver) {
    const row = await driver.findElement(By.css('.query-tab [data-row-index="0"]'));
    await row.sendKeys(Key.chord(Key.SHIFT, Key.F10));
    const enabled = [];
    for (const label of ['Edit document', 'Delete document']) {
      const entry = await until(
        () => driver.findElements(By.xpath(`//*[@role='menuitem'][normalize-space()='${label}']`)).then((found) => found[0]),
        { message: `the menu entry ${label}` },
      );
      enabled.push(await entry.isEnabled());
    }
    await keys(driver, Key.ESCAPE);
    await until(async () => (await driver.findElements(By.css('[role="menu"]'))).length === 0, { message: 'the menu closed' });
    return enabled;
  }
  /** The notices over the active tab's results, each whole. */
  const tabNotices = (driver) =>
    driver.executeScript(() => [...document.querySelectorAll('.query-tab .query-notice')].map((notice) => notice.textContent));
  /** Closes the open editing dialog with Escape. */
  async function closeDialog(driver) {
    await keys(driver, Key.ESCAPE);
    await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0, { message: 'no dialog' });
  }

  /** Reruns the first tab, then starts the second, which goes on reading after its first rows; shows the first again. */
  async function readingBeside(driver) {
    // A dialog a failed case left open would take the keys meant for the tabs.
    const dialogs = async () => (await driver.findElements(By.css('[role="dialog"]'))).length;
    for (let open = await dialogs(), step = 0; open > 0 && step < 3; open = await dialogs(), step++) {
      await keys(driver, Key.ESCAPE);
      await until(async () => (await dialogs()) < open, { message: 'a dialog closed' });
    }
    await showTab(driver, 0);
    await runQuery(driver);
    await showTab(driver, 1);
    proxy.delay('getMore', 1000);
    await runQuery(driver);
    const [, second] = await collectionTabs(driver);
    assert.ok(second.loading && second.rows < DOCUMENTS, JSON.stringify(second));
    await showTab(driver, 0);
  }
  /** Lets the second tab read at the server's pace again. */
  const unhurried = () => proxy.delay('getMore', undefined);

  const bulkOutcome = (driver, dialog) =>
    until(() => shownText(driver, `[role="dialog"][aria-label="${dialog}"] .connection-error[role="alert"]`), {
      message: 'the bulk outcome',
      timeout: 20000,
    });
  /** Applies the bulk change `kind` with the server's update answered by the proxy as `answer` (undefined: by FerretDB). */
  async function applyBulk(driver, kind, answer) {
    const apply = await askBulk(driver, proxy, pointer, kind, COLLECTION, DOCUMENTS);
    if (answer !== undefined) proxy.answer('update', answer);
    try {
      await apply.sendKeys(Key.ENTER);
      return await bulkOutcome(driver, kind.entry);
    } finally {
      proxy.answer('update', undefined);
    }
  }
  /**
   * Applies the bulk update with the program's update held by the proxy
   * until `meanwhile` has run, then answers it with `reply`.
   */
  async function applyHeld(driver, reply, meanwhile) {
    const apply = await askBulk(driver, proxy, pointer, BULK_UPDATE, COLLECTION, DOCUMENTS);
    proxy.answer('update', 'hold');
    try {
      await apply.sendKeys(Key.ENTER);
      await until(() => proxy.held() > 0, { message: 'the update held' });
      await meanwhile?.();
    } finally {
      proxy.answer('update', undefined);
      proxy.release(reply);
    }
    return bulkOutcome(driver, BULK_UPDATE.entry);
  }
  const CHANGED = 50;
  /**
   * Sets qty to 40 in the first documents, as the server runs the program's
   * update until it stops at a document (FerretDB refuses the update's scoped
   * filter, and takes a minute over all 10,000), and checks it did.
   */
  async function serverChangesSome() {
    const collection = `db.getSiblingDB(${JSON.stringify(DATABASE)}).${COLLECTION}`;
    await otherClient(serverUri, `${collection}.updateMany({ _id: { $lt: ${CHANGED} } }, { $set: { qty: 40 } })`);
    assert.equal(await otherClient(serverUri, `print(${collection}.countDocuments({ qty: 40 }))`), String(CHANGED));
  }
  // A refusal of the whole update, as MongoDB words it, by its code: one a
  // server may give at a document proves nothing of an update of many (here
  // the server had changed some before it answered); only one it gives before
  // it runs anything proves that nothing ran.
  const topLevel = [
    { code: 11000, codeName: 'DuplicateKey', errmsg: `E11000 duplicate key error collection: ${DATABASE}.${COLLECTION} index: u_1` },
    { code: 121, codeName: 'DocumentValidationFailure', errmsg: 'Document failed validation' },
    { code: 14, codeName: 'TypeMismatch', errmsg: 'Cannot apply $inc to a value of non-numeric type' },
    { code: 2, codeName: 'BadValue', errmsg: 'Cannot create field in element' },
    { code: 66, codeName: 'ImmutableField', errmsg: "Performing an update on the path '_id' would modify the immutable field '_id'" },
    { code: 52, codeName: 'DollarPrefixedFieldName', errmsg: "The dollar ($) prefixed field '$x' is not allowed" },
  ].map((refusal) => ({
    name: `a bulk update the server applied and answered with a refusal of code ${refusal.code}`,
    marks: true,
    write: (driver) => applyHeld(driver, { ok: 0, ...refusal }, serverChangesSome),
    told: `${BULK_UNKNOWN} MongoDB said (code ${refusal.code} ${refusal.codeName}): ${refusal.errmsg}.`,
  }));
  const beforeRunning = [
    { code: 13, codeName: 'Unauthorized', errmsg: `not authorized on ${DATABASE} to execute command` },
    { code: 59, codeName: 'CommandNotFound', errmsg: "no such command: 'update'" },
    { code: 9, codeName: 'FailedToParse', errmsg: 'Unknown modifier: $sett' },
    { code: 26, codeName: 'NamespaceNotFound', errmsg: `ns not found ${DATABASE}.${COLLECTION}` },
  ].map((refusal) => ({
    name: `a bulk update refused with code ${refusal.code} before it ran`,
    write: (driver) => applyHeld(driver, { ok: 0, ...refusal }),
    told: `Bulk update not applied: MongoDB refused it (code ${refusal.code} ${refusal.codeName}): ${refusal.errmsg}. No document was changed.`,
  }));
  const cases = [
    ...topLevel,
    ...beforeRunning,
    { name: 'a bulk update FerretDB refused outright', write: (driver) => applyBulk(driver, BULK_UPDATE), told: REFUSED },
    { name: 'a bulk rename FerretDB refused outright', write: (driver) => applyBulk(driver, BULK_RENAME), told: REFUSED },
    {
      name: 'a bulk update whose answer was cut off after it was sent',
      marks: true,
      write: (driver) => applyBulk(driver, BULK_UPDATE, 'cut'),
      told: BULK_UNKNOWN,
    },
    {
      // As MongoDB answers an update that changed a document, then met a duplicate key.
      name: 'a bulk update that stopped part way',
      marks: true,
      write: (driver) => applyBulk(driver, BULK_UPDATE, STOPPED_PART_WAY),
      told: `${BULK_UNKNOWN} MongoDB said (code 11000 DuplicateKey): ${STOPPED_PART_WAY.writeErrors[0].errmsg}.`,
    },
  ];

  for (const [index, { name, marks = false, write, told }] of cases.entries()) {
    it(`${marks ? 'marks both tabs and stops the reading after' : 'leaves both tabs editable and reading after'} ${name}`, async () => {
      const { driver } = app;
      await readingBeside(driver);
      let tabs;
      try {
        const shown = await write(driver);
        tabs = await collectionTabs(driver);
        await screenshot(driver, `beside-${index}`);
        assert.equal(shown, told);
        await closeDialog(driver);
        if (marks) {
          assert.deepEqual(
            tabs.map(({ loading, error, reason }) => ({ loading, error, reason })),
            [
              { loading: false, error: told, reason: BULK_RERUN },
              { loading: false, error: told, reason: BULK_RERUN },
            ],
          );
          assert.deepEqual(await rowActions(driver), [false, false]);
          return;
        }
        assert.deepEqual(tabs[0], { loading: false, status: 'row-limit', error: null, rows: 25, reason: '' });
        assert.deepEqual({ ...tabs[1], rows: undefined }, { loading: true, status: null, error: null, rows: undefined, reason: '' });
        assert.deepEqual(await rowActions(driver), [true, true]);
        assert.doesNotMatch(await tabText(driver), /Bulk update|Stopped|Rerun/u);
        // The second tab's reading goes on to the end of its page.
        await until(async () => (await collectionTabs(driver))[1].rows > tabs[1].rows, { message: 'more rows in the second tab' });
      } finally {
        unhurried();
      }
      // As long as its rows keep coming, however slowly a loaded machine brings them.
      await untilProgress(
        async () => !(await collectionTabs(driver))[1].loading,
        async () => (await collectionTabs(driver))[1].rows,
        { message: 'the second tab read to the end' },
      );
      // Its page full: every document of the collection.
      assert.deepEqual((await collectionTabs(driver))[1], {
        loading: false,
        status: 'row-limit',
        error: null,
        rows: DOCUMENTS,
        reason: '',
      });
    });
  }

  it('leaves the tab a save never sent stopped saying so, with its rows and pager', async () => {
    const { driver } = app;
    await readingBeside(driver);
    let tabs;
    try {
      await focusField(driver, 'qty');
      await keys(driver, Key.ENTER);
      await typeValue(driver, '7');
      const error = await until(() => draftError(driver), { message: 'the save told as not sent', timeout: 15000 });
      assert.equal(error, SAVE_NOT_SENT);
      tabs = await collectionTabs(driver);
    } finally {
      unhurried();
    }
    await closeEditor(driver);
    // The second tab, whose reading the save ended, says so above the rows it has.
    await showTab(driver, 1);
    await screenshot(driver, 'beside-save-not-sent');
    assert.deepEqual(await tabNotices(driver), [STOPPED]);
    assert.equal((await driver.findElements(By.css('.query-tab [data-row-index="0"]'))).length, 1);
    assert.equal((await driver.findElements(By.css('.query-tab .result-pager'))).length, 1);
    assert.deepEqual({ ...tabs[1], rows: undefined }, { loading: false, status: 'stopped', error: null, rows: undefined, reason: '' });
    assert.ok(tabs[1].rows >= 100 && tabs[1].rows < DOCUMENTS, JSON.stringify(tabs[1]));
    assert.equal((await collectionTabs(driver))[1].rows, tabs[1].rows);
    // The first had no query left to stop: it is as it was.
    assert.deepEqual(tabs[0], { loading: false, status: 'row-limit', error: null, rows: 25, reason: '' });
    await showTab(driver, 0);
    await driver.findElement(By.xpath("//button[normalize-space()='Discard Changes']")).sendKeys(Key.ENTER);
    await until(() => driver.executeScript(() => window.__velnorWorkspace.documentDrafts.size === 0), { message: 'no drafts' });
  });
});
