// A write the page did not see end, in the real window against the real
// FerretDB server behind the test proxy: a bulk update of every document of
// the collection, held by the proxy while the page's web process is killed.
// The program loads its page again; the user reads the rows again, which are
// editable on their old values while the update has not landed; when the
// proxy lets it land (answered as MongoDB 7.0 answers an update of 300
// documents: FerretDB refuses the scoped filter of a bulk write), the page
// lists it with its counts, naming the collection, and the rows read since
// ask for a rerun before any edit.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { bridgeCall, launch, makeHome, removeHome, until, untilFrame } from '../lib/app.mjs';
import { proxyTo } from '../lib/mongoProxy.mjs';
import { centre, realPointer } from '../lib/pointer.mjs';
import { pageKiller } from '../lib/processes.mjs';
import {
  chooseMenuEntry,
  chord,
  dialogNamed,
  focusField,
  openWorkspace,
  runQuery,
  screenshot,
  typeSource,
} from '../lib/workspaceUi.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const DATABASE = 'keptwrites';
const COLLECTION = 'orders';
const TRAY = 'Changes that ended while the page was reloading';
const TOLD = `Kept writes / ${DATABASE}.${COLLECTION}: Bulk update set status on 300 of 300 matched documents. Loaded results are stale; rerun the query to refresh.`;
const BULK_RERUN = 'Rerun the query after the bulk update for a fresh snapshot before editing.';

/** The page's reason the first row of the active tab cannot be edited now ("" when it can). */
const rowReason = (driver) =>
  driver.executeScript(() => {
    const model = window.__velnorWorkspace;
    const record = model.workspace(model.drafts.active);
    const group = record.groups[record.activeGroup];
    const tab = group.tabs.find((candidate) => candidate.id === group.active);
    const run = model.tabs.queryRuntime(record.id, tab);
    return run?.result ? model.documentEditReason(record.id, tab, run.result.documents[0]) : undefined;
  });

/** The texts of the tray of changes that ended while the page was away. */
const told = (driver) =>
  driver.executeScript((tray) => [...document.querySelectorAll(`section[aria-label="${tray}"] p`)].map((p) => p.textContent), TRAY);

describe('a bulk update running when the web process dies', () => {
  let proxy;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    proxy = await proxyTo(serverUri);
  });
  after(() => proxy?.close());

  it('is told after the reload with its counts, and marks the rows read again before it landed', async () => {
    const home = makeHome();
    const assetLog = path.join(home, 'assets.log');
    const served = () => (existsSync(assetLog) ? readFileSync(assetLog, 'utf8').split('\n').filter(Boolean) : []);
    const app = await launch({ home, env: { VELNOR_ASSET_LOG: assetLog }, reattachable: true });
    const { killPage } = pageKiller(app, served);
    try {
      let { driver } = app;
      await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
      const { id } = await bridgeCall(driver, 'create_connection', { draft: { name: 'Kept writes', uri: proxy.uri }, appearance: {} });
      await bridgeCall(driver, 'connect_connection', { id });
      await bridgeCall(driver, 'drop_collection', { id, database: DATABASE, collection: COLLECTION }).catch(() => {});
      for (const n of [1, 2, 3])
        await bridgeCall(driver, 'insert_document', {
          id,
          database: DATABASE,
          collection: COLLECTION,
          source: `{_id: ${n}, status: "new"}`,
        });
      await openWorkspace(driver, id, COLLECTION, DATABASE);
      await runQuery(driver);

      // Edit value on status, the whole collection, counted as MongoDB counts
      // (FerretDB refuses the count's pipeline).
      const pointer = await realPointer(app.pid());
      await focusField(driver, 'status');
      await chord(driver, [Key.SHIFT], Key.F10);
      await chooseMenuEntry(driver, 'Edit value');
      const dialog = await dialogNamed(driver, 'Edit value');
      await typeSource(driver, '"shipped"');
      await pointer.click(await centre(driver, await dialog.findElement(By.xpath(".//label[.//input[@value='collection']]"))));
      await until(() => dialog.findElement(By.css('input[value="collection"]')).isSelected(), {
        message: 'the whole collection chosen',
      });
      proxy.answer('aggregate', { cursor: { firstBatch: [{ _id: 1, n: 300 }], id: 0n, ns: `${DATABASE}.${COLLECTION}` }, ok: 1 });
      await dialog.findElement(By.xpath(".//button[normalize-space()='Update documents…']")).sendKeys(Key.ENTER);
      const confirm = await dialogNamed(driver, 'Confirm bulk update');
      proxy.answer('aggregate', undefined);

      // Apply: the server works on it (the proxy holds its answer) while the page's web process dies.
      proxy.answer('update', 'hold');
      await confirm.findElement(By.xpath(".//button[normalize-space()='Update 300 documents']")).sendKeys(Key.ENTER);
      await until(() => proxy.held() === 1, { message: 'the bulk update to reach the server' });
      const page = served()[0];
      const before = await killPage();
      await until(() => served().slice(before).includes(page), { timeout: 30000, message: 'the page to be loaded again' });
      driver = await app.reattach();
      await untilFrame(driver);
      proxy.answer('update', undefined);

      // The user reads the rows again: the update has not landed, so they stand editable as read.
      await openWorkspace(driver, id, COLLECTION, DATABASE);
      await runQuery(driver);
      assert.equal(await rowReason(driver), '');
      assert.deepEqual(await told(driver), []);

      // The update lands: 300 matched, 300 changed.
      proxy.release({ n: 300, nModified: 300, ok: 1 });
      const texts = await until(() => told(driver).then((found) => (found.length > 0 ? found : null)), {
        timeout: 20000,
        message: 'the bulk update told on the page loaded again',
      });
      assert.deepEqual(texts, [TOLD]);
      assert.equal(await rowReason(driver), BULK_RERUN);
      await screenshot(driver, 'kept-bulk-update');

      // Told once: dismissed, it does not come back with the next page.
      const tray = await driver.findElement(By.css(`section[aria-label="${TRAY}"]`));
      await tray.findElement(By.xpath(".//button[normalize-space()='Dismiss']")).sendKeys(Key.ENTER);
      await until(() => told(driver).then((found) => found.length === 0), { message: 'the notice dismissed' });
      assert.deepEqual(await bridgeCall(driver, 'kept_outcomes', { channel: '__CHANNEL__:1' }), []);
    } finally {
      proxy.answer('update', undefined);
      proxy.release({ n: 0, nModified: 0, ok: 1 });
      await app.close();
      removeHome(home);
    }
  });
});
