// Editing documents in the real window against the real FerretDB server, by
// keyboard: a value edited in place and saved, the uncertain outcome that
// FerretDB's refusal of the save filter gives, a rerun that makes the
// document editable again, a local draft saved with "Save Changes", a
// write-protected collection, and saves answered as MongoDB 7.0 would.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { bridgeCall, launch, until } from '../lib/app.mjs';
import { mongoProxy } from '../lib/mongoProxy.mjs';
import {
  DATABASE,
  editControls,
  focusField,
  keys,
  notices,
  openWorkspace,
  runQuery,
  screenshot,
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

describe('editing documents in the grid', () => {
  let app;
  let id;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    app = await launch();
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    id = (await bridgeCall(driver, 'create_connection', { draft: { name: 'Edit FerretDB', uri: serverUri }, appearance: {} })).id;
    await bridgeCall(driver, 'connect_connection', { id });
    await bridgeCall(driver, 'drop_collection', { id, database: DATABASE, collection: 'orders' }).catch(() => {});
    await bridgeCall(driver, 'insert_document', { id, database: DATABASE, collection: 'orders', source: '{_id: 1, qty: 1, note: "first"}' });
    await openWorkspace(driver, id, 'orders');
    await runQuery(driver);
  });
  after(async () => {
    await app?.close();
  });

  it('saves a value edited in place; an uncertain outcome stops the runs until a rerun', async () => {
    const { driver } = app;
    await focusField(driver, 'qty');
    // Enter, as a keyboard user edits: WebKitGTK stamps WebDriver's synthetic
    // presses with the time it handles them, so on a loaded machine two presses
    // can land further apart than the double-click time and never pair up.
    await keys(driver, Key.ENTER);
    await typeValue(driver, '5');
    // FerretDB refuses the filter that matches the document as read: the
    // write was handed over, so its outcome is unknown and nothing is retried.
    await until(async () => (await notices(driver)).includes(UNKNOWN_NOTICE), { message: 'the unknown save notice', timeout: 15000 });
    assert.deepEqual(await notices(driver), [UNKNOWN_NOTICE, RELOAD_ADVICE]);
    const state = await driver.executeScript(() => {
      const model = window.__velnorWorkspace;
      const record = model.workspace(model.drafts.active);
      const group = record.groups[record.activeGroup];
      return model.queryRuntime(record.id, group.tabs.find((tab) => tab.id === group.active))?.status;
    });
    assert.equal(state, 'stopped');
    // The redrawn document takes the edit into the value editor, which says what happened.
    const dialog = await until(() => driver.findElements(By.css('[role="dialog"][aria-label="Edit value"]')).then((found) => found[0]), {
      message: 'the value editor',
    });
    const alert = await dialog.findElement(By.css('.connection-error[role="alert"]')).getText();
    assert.ok(alert.startsWith('Save outcome unknown: the write may have committed.'), alert);
    await screenshot(driver, 'unknown');
    await keys(driver, Key.ESCAPE);
    await until(() => driver.findElements(By.css('[role="dialog"]')).then((found) => found.length === 0), { message: 'the dialog to close' });
    const controls = await editControls(driver);
    assert.ok(controls.includes('unknown'), controls);

    // The draft is kept until the user discards it; then only a rerun allows editing again.
    await driver.findElement(By.xpath("//button[normalize-space()='Discard Changes']")).sendKeys(Key.ENTER);
    await until(async () => (await editControls(driver)).includes(RECONCILE_REASON), { message: 'the reconcile reason' });
    await driver.actions().doubleClick(await valueCell(driver, 'qty')).perform();
    assert.equal((await driver.findElements(By.css('.bson-inline-input'))).length, 0);
    await runQuery(driver);
    await focusField(driver, 'qty');
    assert.equal((await editControls(driver)).includes(RECONCILE_REASON), false);
    await keys(driver, Key.ENTER);
    await until(() => driver.findElements(By.css('.bson-inline-input')).then((found) => found.length > 0), { message: 'an inline editor' });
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
    await until(
      () => driver.executeScript(() => document.querySelector('.query-tab .result-pending')?.textContent === 'Unsaved'),
      { message: 'the Unsaved marker' },
    );
    const controls = await editControls(driver);
    assert.ok(controls.includes('Unsaved changes'), controls);
    assert.deepEqual(await notices(driver), []);
    const changed = await driver.executeScript(() => document.querySelectorAll('.query-tab .bson-tree-changed').length);
    assert.equal(changed, 1);
    await screenshot(driver, 'draft');
    await driver.findElement(By.xpath("//button[normalize-space()='Save Changes']")).sendKeys(Key.ENTER);
    await until(async () => (await notices(driver)).includes(UNKNOWN_NOTICE), { message: 'the save to be sent', timeout: 15000 });
    await driver.findElement(By.xpath("//button[normalize-space()='Discard Changes']")).sendKeys(Key.ENTER);
  });

  it('keeps the draft editable with the protection text on a write-protected database', async () => {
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
      assert.equal(error, PROTECTED_REASON);
      assert.ok((await editControls(driver)).includes('Unsaved changes'));
      assert.deepEqual(await notices(driver), []);
    } finally {
      await bridgeCall(driver, 'set_write_protection', { id, protection: { connection: false, databases: [] } });
    }
    await driver.findElement(By.xpath("//button[normalize-space()='Discard Changes']")).sendKeys(Key.ENTER);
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
    const target = new URL(serverUri);
    proxy = await mongoProxy({ host: target.hostname, port: Number(target.port) });
    app = await launch();
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    id = (await bridgeCall(driver, 'create_connection', { draft: { name: 'Edit proxy', uri: proxy.uri }, appearance: {} })).id;
    await bridgeCall(driver, 'connect_connection', { id });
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
      return model.connectionTabs(model.drafts.active).map(({ key, tab }) =>
        model.queryRuntime(key, tab)?.result.documents[0].fields.find((field) => field.name === 'qty').value,
      );
    }, id);
    assert.deepEqual(shown, [
      { type: 'int32', value: 7 },
      { type: 'int32', value: 7 },
    ]);
    assert.ok(proxy.seen.includes('update'));
    // Switch to the other tab by keyboard: it shows the new value too.
    await driver.actions().keyDown(Key.CONTROL).keyDown(Key.ALT).sendKeys(Key.ARROW_LEFT).keyUp(Key.ALT).keyUp(Key.CONTROL).perform();
    const cell = await until(() => valueCell(driver, 'qty').then((element) => element ?? driver.findElements(By.css('.query-tab [data-row-index="0"] .result-cell')).then((cells) => cells[1])));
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
});
