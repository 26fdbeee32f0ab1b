// Creating, renaming and dropping databases and collections, and creating and
// editing views, from the explorer of the real window against the real
// FerretDB server, by keyboard; the uncertain outcomes with their refresh,
// acknowledgement and memory-only notice; a private FerretDB that the test
// stops to make a refresh fail; and write protection refusing an index change
// and namespace changes before anything is sent.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { bridgeCall, connectedApp, launch, until } from '../lib/app.mjs';
import { expandDatabase, explorerRow, openMenuOn, reloadConnections, showWorkspace, viewListing } from '../lib/explorerUi.mjs';
import { startFerretDb } from '../lib/ferretdb.mjs';
import { screenshot } from '../lib/frame.mjs';
import { focusWindow, press, tabUntil, typeThenPress } from '../lib/keyboard.mjs';
import { proxyTo } from '../lib/mongoProxy.mjs';
import { otherClient } from '../lib/otherClient.mjs';
import { centre, realPointer, steadyCentre } from '../lib/pointer.mjs';
import { assertClear, assertFocusedClear, dialogLayout, windowAt } from '../lib/dialogLayout.mjs';
import { chooseMenuEntry, chord, keys, openWorkspace, runQuery } from '../lib/workspaceUi.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
// Databases of this file, apart from other files' on the shared server.
const SHOP = 'nsdlg_shop';
const FRESH = 'nsdlg_fresh';
const PRIVATE = 'nsdlg_private';
const VIEWS = 'nsdlg_views';

// ------------------------------------------------------------------ the page

const model = (driver, script, ...args) => driver.executeScript(script, ...args);

/** The focused control's name as a user hears it: its label, its aria-label or its text. */
const focusedLabel = (driver) =>
  driver.executeScript(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return 'body';
    return (
      element.querySelector(':scope > .explorer-name')?.textContent ||
      element.labels?.[0]?.textContent.trim() ||
      element.getAttribute('aria-label') ||
      element.textContent.trim()
    );
  });

/**
 * Where the focus is once a dialog has closed: the explorer row holding it
 * ("tree 1 name" for a database, "tree 2 name" for a collection or view), or
 * "explorer" plus the control's label elsewhere in the explorer, or "outside".
 */
const focusPlace = (driver) =>
  driver.executeScript(() => {
    const element = document.activeElement;
    const row = element?.closest('[role="tree"] [role="treeitem"]');
    if (row) return `tree ${row.getAttribute('aria-level')} ${row.querySelector(':scope > .explorer-name')?.textContent}`;
    if (element?.closest('aside[aria-label="Explorer"]'))
      return `explorer ${element.getAttribute('aria-label') ?? element.textContent.trim()}`;
    return `outside: ${element === document.body ? 'body' : element?.outerHTML.slice(0, 120)}`;
  });
/** Waits until the focus is back at `place` (see `focusPlace`). */
const focusBackAt = (driver, place) =>
  until(async () => (await focusPlace(driver)) === place, { message: `focus at ${place}` }).catch(async (error) => {
    throw new Error(`${error.message}, not ${await focusPlace(driver)}`);
  });

const listed = (driver, name, level) =>
  driver.executeScript(
    (name, level) =>
      [...document.querySelectorAll(`[role="treeitem"][aria-level="${level}"] .explorer-name`)].some(
        (item) => item.textContent === name,
      ),
    name,
    level,
  );

/** Focuses a row and opens its menu with Shift+F10, as a keyboard user does. */
async function rowMenu(driver, name, level, ...path) {
  await openMenuOn(driver, await explorerRow(driver, name, level));
  for (const entry of path.slice(0, -1)) {
    await chooseMenuEntry(driver, entry);
  }
  await chooseMenuEntry(driver, path[path.length - 1]);
}

const dialog = (driver, title) =>
  until(() => driver.findElements(By.css(`[role="dialog"][aria-label="${title}"]`)).then((found) => found[0]), {
    message: `the dialog ${title}`,
  });
const dialogGone = (driver) =>
  until(() => driver.findElements(By.css('[role="dialog"]')).then((found) => found.length === 0), { message: 'no dialog' });

/** The texts of the dialog's status lines and alerts. */
const dialogLines = (driver) =>
  driver.executeScript(() =>
    [...document.querySelectorAll('[role="dialog"] [role="status"], [role="dialog"] [role="alert"]')].map((line) =>
      line.textContent.trim(),
    ),
  );
const waitLine = (driver, text, timeout = 15000) =>
  until(async () => (await dialogLines(driver)).includes(text), { message: `the line ${text}`, timeout });

/** A dialog button by its text. */
const dialogButton = (driver, label) =>
  until(
    () =>
      driver.executeScript(
        (label) => [...document.querySelectorAll('[role="dialog"] button')].find((button) => button.textContent === label) ?? null,
        label,
      ),
    { message: `the button ${label}` },
  );
const enabled = async (driver, label) => !(await (await dialogButton(driver, label)).getAttribute('disabled'));

/** Moves focus with Tab until the focused control's label or text is `label`, then presses `key`. */
async function tabTo(driver, label, key = Key.ENTER) {
  for (let step = 0; step < 25 && (await focusedLabel(driver)) !== label; step++) await keys(driver, Key.TAB);
  assert.equal(await focusedLabel(driver), label);
  if (key) await keys(driver, key);
}

const tabTitles = (driver) =>
  driver.executeScript(() => [...document.querySelectorAll('.tab-strip [role="tab"]')].map((tab) => tab.getAttribute('title') ?? ''));

/** Waits for the acknowledgement box of an uncertain outcome. */
const acknowledgementShown = (driver) =>
  until(() => driver.findElements(By.css('[role="dialog"] .dialog-acknowledgement input')).then((found) => found.length > 0), {
    message: 'the acknowledgement box',
    timeout: 20000,
  });

/** With the outcome acknowledged: Refresh by its space bar, which opens Close once it succeeds, then Close by the pointer. */
async function refreshAndClose(driver, pointer) {
  await tabUntil(driver, focusedLabel, 'Refresh');
  press('space');
  await until(() => enabled(driver, 'Close'), { message: 'Close after the refresh', timeout: 15000 });
  await pointer.click(await centre(driver, await dialogButton(driver, 'Close')));
  await dialogGone(driver);
}

/** After a case of `suite` that failed with its outcome open: the page loaded again starts the next one afresh. */
async function leaveNoDialog(suite) {
  const { driver } = suite.app;
  if ((await driver.findElements(By.css('[role="dialog"]'))).length > 0) {
    await reloadConnections(driver);
    await showWorkspace(driver, suite.id);
  }
}

const ACKNOWLEDGE = 'I acknowledge the outcome and will reconcile before another request.';
const OUTCOME_REFRESH_FAILED = 'Refresh could not reconcile this target. Reconnect to the intended target and inspect it separately.';

/**
 * A program connected to the shared server through a proxy of the test's
 * own, for the tests of one describe: `database` is dropped and seeded by the
 * script `seed` before them and dropped after. The returned object holds
 * `app`, `proxy` and the connection's `id` once they have started.
 */
function proxiedSuite(name, database, seed) {
  const suite = {};
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    await otherClient(serverUri, `db.getSiblingDB('${database}').dropDatabase(); ${seed}`);
    suite.proxy = await proxyTo(serverUri);
    Object.assign(suite, await connectedApp(suite.proxy.uri, name));
    await reloadConnections(suite.app.driver);
    await showWorkspace(suite.app.driver, suite.id);
  });
  after(async () => {
    await suite.app?.close();
    suite.proxy?.close();
    if (serverUri) await otherClient(serverUri, `db.getSiblingDB('${database}').dropDatabase()`);
  });
  return suite;
}

describe('namespace changes from the explorer', () => {
  let app;
  let id;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    await otherClient(
      serverUri,
      `for (const name of ['${SHOP}', '${FRESH}']) db.getSiblingDB(name).dropDatabase();
      db.getSiblingDB('${SHOP}').orders.insertMany([{ _id: 1 }, { _id: 2 }]);`,
    );
    ({ app, id } = await connectedApp(serverUri, 'Local FerretDB'));
    const { driver } = app;
    await reloadConnections(driver);
    await showWorkspace(driver, id);
  });
  after(async () => {
    await app?.close();
    if (serverUri) await otherClient(serverUri, `for (const name of ['${SHOP}', '${FRESH}']) db.getSiblingDB(name).dropDatabase();`);
  });

  it('creates a database from the toolbar and a collection from the database menu, and lists both', async () => {
    const { driver } = app;
    await driver.findElement(By.css('button[aria-label="Create database"]')).sendKeys(Key.ENTER);
    await dialog(driver, 'Create database');
    assert.equal(await focusedLabel(driver), 'Database name');
    await keys(driver, FRESH, Key.TAB, 'first', Key.ENTER);
    await waitLine(driver, 'Namespace outcome: applied.');
    await keys(driver, Key.ESCAPE);
    await dialogGone(driver);
    await explorerRow(driver, FRESH, 1);
    await focusBackAt(driver, 'explorer Create database');

    await rowMenu(driver, SHOP, 1, 'Create collection');
    await dialog(driver, 'Create collection');
    await keys(driver, 'items', Key.ENTER);
    await waitLine(driver, 'Namespace outcome: applied.');
    await tabTo(driver, 'Close');
    await dialogGone(driver);
    await focusBackAt(driver, `tree 1 ${SHOP}`);
    await expandDatabase(driver, SHOP);
    await explorerRow(driver, 'items', 2);
  });

  it('renames a collection with open tabs, which follow the new name', async () => {
    const { driver } = app;
    await model(
      driver,
      (id, database) => {
        const workspace = window.__velnorWorkspace;
        workspace.tabs.open(id, database, 'orders', 'new');
        workspace.tabs.openAggregation(id, id, database, 'orders');
      },
      id,
      SHOP,
    );
    await expandDatabase(driver, SHOP);
    await rowMenu(driver, 'orders', 2, 'Rename collection…');
    await dialog(driver, 'Rename collection');
    assert.equal(await focusedLabel(driver), 'New collection name');
    await chord(driver, [Key.CONTROL], 'a');
    await keys(driver, 'archive', Key.ENTER);
    await waitLine(driver, 'Namespace outcome: applied.');
    await keys(driver, Key.ESCAPE);
    await dialogGone(driver);
    // The row the dialog was opened from now bears the new name.
    await focusBackAt(driver, 'tree 2 archive');
    await screenshot(driver, 'namespace-focus-after-rename');
    const titles = await tabTitles(driver);
    assert.equal(titles.filter((title) => title.endsWith(` / ${SHOP}.archive`)).length, 2, JSON.stringify(titles));
    const labels = await driver.executeScript(() =>
      [...document.querySelectorAll('.tab-strip [role="tab"]')].map((tab) => tab.textContent),
    );
    assert.ok(
      labels.some((label) => label.startsWith('archive · Aggregation')),
      JSON.stringify(labels),
    );
    // The open aggregation tab names the new collection inside too.
    const shown = await driver.executeScript(() => ({
      heading: document.querySelector('.aggregation-heading')?.textContent,
      chip: document.querySelector('.tab-protection-header')?.textContent,
    }));
    assert.equal(shown.heading, `${SHOP}.archive · Aggregation`);
    assert.ok(shown.chip.endsWith(`Local FerretDB / ${SHOP}.archive`), shown.chip);
    await explorerRow(driver, 'archive', 2);
  });

  it('drops a collection after showing what will be lost: its tabs close and its database collapses', async () => {
    const { driver } = app;
    await expandDatabase(driver, SHOP);
    await rowMenu(driver, 'archive', 2, 'Drop collection');
    await dialog(driver, 'Drop collection');
    const warning = await driver.findElement(By.css('[role="dialog"] .removal-warning')).getText();
    assert.match(warning, new RegExp(`Permanent deletion\\s*All data in ${SHOP}\\.archive will be lost\\. This cannot be undone\\.`));
    await screenshot(driver, 'namespace-drop-dialog');
    // Cancel has the focus first; the drop button is the next control.
    await tabTo(driver, 'Drop collection');
    await waitLine(driver, 'Namespace outcome: applied.');
    await keys(driver, Key.ESCAPE);
    await dialogGone(driver);
    // The dropped collection's row is gone: its database's row has the focus.
    await focusBackAt(driver, `tree 1 ${SHOP}`);
    assert.equal((await tabTitles(driver)).filter((title) => title.endsWith(`${SHOP}.archive`)).length, 0);
    assert.equal(await (await explorerRow(driver, SHOP, 1)).getAttribute('aria-expanded'), 'false');
    const names = await otherClient(serverUri, `db.getSiblingDB('${SHOP}').getCollectionNames().sort().join()`);
    assert.equal(names, 'items');
  });
});

describe('uncertain outcomes on a server the test can stop', () => {
  let app;
  let server;
  let proxy;
  let id;
  before(async () => {
    server = await startFerretDb();
    await otherClient(server.uri, `db.getSiblingDB('${PRIVATE}').orders.insertOne({ _id: 1 })`);
    // The proxy passes everything through; it holds a create when told, so the
    // dialog can be seen while its request is pending.
    proxy = await proxyTo(server.uri);
    ({ app, id } = await connectedApp(proxy.uri, 'Private FerretDB'));
    const { driver } = app;
    await reloadConnections(driver);
    await showWorkspace(driver, id);
  });
  after(async () => {
    await app?.close();
    proxy?.close();
    await server?.stop();
  });

  it('ignores Escape while a request is pending', async () => {
    const { driver } = app;
    proxy.answer('create', 'hold');
    await rowMenu(driver, PRIVATE, 1, 'Create collection');
    await dialog(driver, 'Create collection');
    await keys(driver, 'pending', Key.ENTER);
    await waitLine(driver, 'Namespace mutation in progress. Keep the app open.');
    await until(() => proxy.held() === 1, { message: 'the held create' });
    await keys(driver, Key.ESCAPE);
    await dialog(driver, 'Create collection');
    assert.equal(await enabled(driver, 'Close'), false);
    assert.equal(await model(driver, (id) => window.__velnorWorkspace.namespacePending(id), id), true);
    proxy.answer('create', undefined);
    proxy.release({ ok: 1 });
    await waitLine(driver, 'Namespace outcome: applied.');
    await keys(driver, Key.ESCAPE);
    await dialogGone(driver);
    await focusBackAt(driver, `tree 1 ${PRIVATE}`);
  });

  it('keeps a conflict open until refreshed and acknowledged, and files a notice when the refresh fails', async () => {
    const { driver } = app;
    await otherClient(server.uri, `db.getSiblingDB('${PRIVATE}').createCollection('taken')`);
    await rowMenu(driver, PRIVATE, 1, 'Create collection');
    await dialog(driver, 'Create collection');
    await keys(driver, 'taken', Key.ENTER);
    await waitLine(driver, 'Namespace outcome: conflict.');
    assert.equal(await enabled(driver, 'Close'), false);
    await screenshot(driver, 'namespace-uncertain-outcome');
    await tabTo(driver, 'I acknowledge the outcome and will reconcile before another request.', Key.SPACE);
    assert.equal(await enabled(driver, 'Close'), false, 'acknowledged but not refreshed');
    await tabTo(driver, 'Refresh', Key.SPACE);
    await until(() => enabled(driver, 'Close'), { message: 'Close after the refresh', timeout: 15000 });
    await tabTo(driver, 'Close');
    await dialogGone(driver);
    await focusBackAt(driver, `tree 1 ${PRIVATE}`);

    await rowMenu(driver, PRIVATE, 1, 'Create collection');
    await dialog(driver, 'Create collection');
    await keys(driver, 'taken', Key.ENTER);
    await waitLine(driver, 'Namespace outcome: conflict.');
    await server.stop();
    await tabTo(driver, 'Refresh', Key.SPACE);
    await waitLine(driver, OUTCOME_REFRESH_FAILED, 30000);
    await tabTo(driver, 'I acknowledge the outcome and will reconcile before another request.', Key.SPACE);
    await tabTo(driver, 'Close and reconcile manually');
    await dialogGone(driver);
    await focusBackAt(driver, `tree 1 ${PRIVATE}`);
    const notice = await until(
      () =>
        driver.findElements(By.css('section[aria-label="Unresolved namespace outcomes"] [role="alert"]')).then((found) => found[0]),
      {
        message: 'the notice',
      },
    );
    assert.equal(
      await driver.executeScript((notice) => notice.textContent, notice),
      `Private FerretDB / ${PRIVATE}.taken: create_collection, conflict.  Refresh failed; this outcome has not been reconciled. The namespace may have changed. Reconnect to the intended target and inspect it before another request. No mutation was retried. This notice is memory-only and is lost on exit.`,
    );
    await screenshot(driver, 'namespace-notice');
    await driver.findElement(By.xpath("//button[normalize-space()='Dismiss reconciled notice']")).sendKeys(Key.ENTER);
    await until(
      () => driver.findElements(By.css('section[aria-label="Unresolved namespace outcomes"]')).then((found) => found.length === 0),
      {
        message: 'the notice dismissed',
      },
    );
    assert.equal(await model(driver, () => window.__velnorWorkspace.exitBlocker()), '');
  });
});

describe('views', () => {
  let app;
  let proxy;
  let direct;
  let proxied;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    await otherClient(
      serverUri,
      `db.getSiblingDB('${VIEWS}').dropDatabase(); db.getSiblingDB('${VIEWS}').orders.insertOne({ _id: 1 })`,
    );
    // FerretDB cannot hold views: it refuses create with viewOn and collMod.
    // This proxy answers listCollections as MongoDB 7.0 does for a database
    // holding the view "recent" on "orders", and collMod as MongoDB accepts
    // it, so that the edit of a view's pipeline can be seen end to end.
    proxy = await proxyTo(serverUri);
    app = await launch();
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    direct = (await bridgeCall(driver, 'create_connection', { draft: { name: 'Local FerretDB', uri: serverUri }, appearance: {} })).id;
    proxied = (await bridgeCall(driver, 'create_connection', { draft: { name: 'Views proxy', uri: proxy.uri }, appearance: {} })).id;
    await bridgeCall(driver, 'connect_connection', { id: direct });
    await reloadConnections(driver);
  });
  after(async () => {
    await app?.close();
    proxy?.close();
    if (serverUri) await otherClient(serverUri, `db.getSiblingDB('${VIEWS}').dropDatabase()`);
  });

  it('creates a view against FerretDB and shows the outcome it answers', async () => {
    const { driver } = app;
    await showWorkspace(driver, direct);
    await expandDatabase(driver, VIEWS);
    await rowMenu(driver, 'orders', 2, 'Collection tools›', 'Create view…');
    await dialog(driver, 'Create view');
    assert.equal(await focusedLabel(driver), 'View name');
    await keys(driver, 'recent');
    await until(() => enabled(driver, 'Create view'), { message: 'the pipeline check', timeout: 15000 });
    await screenshot(driver, 'view-dialog-create');
    await (await dialogButton(driver, 'Create view')).sendKeys(Key.ENTER);
    // FerretDB refuses create with viewOn with code 238 (not implemented):
    // nothing ran, so the dialog says so in the server's words and asks for
    // no acknowledgement.
    const refusal = await until(
      async () => (await dialogLines(driver)).find((line) => line.startsWith('MongoDB rejected the view change (code 238 ')),
      { message: 'the server refusal', timeout: 15000 },
    );
    assert.match(refusal, /^MongoDB rejected the view change \(code 238 NotImplemented\): \S/u);
    // Nothing changed: the form stays open to correct, and Cancel leaves at once.
    assert.equal(await enabled(driver, 'Cancel'), true);
    assert.equal((await driver.findElements(By.css('[role="dialog"] input[type="checkbox"]'))).length, 0);
    await screenshot(driver, 'view-dialog-refused');
    await tabTo(driver, 'Cancel');
    // The typed definition is the user's: leaving asks before it is discarded.
    await (await dialogButton(driver, 'Discard changes')).sendKeys(Key.ENTER);
    await dialogGone(driver);
    await focusBackAt(driver, 'tree 2 orders');
    assert.equal((await driver.findElements(By.css('section[aria-label="Unresolved view outcomes"]'))).length, 0);
  });

  it("edits a view's pipeline through a server that holds views", async () => {
    const { driver } = app;
    proxy.answer('listCollections', viewListing(VIEWS, [{ $limit: 5 }]));
    proxy.answer('collMod', { ok: 1 });
    await bridgeCall(driver, 'connect_connection', { id: proxied });
    await showWorkspace(driver, proxied);
    await expandDatabase(driver, VIEWS);
    await rowMenu(driver, 'recent', 2, 'View tools›', 'Edit view definition…');
    await dialog(driver, 'Edit view definition');
    await until(() => driver.findElements(By.css('[role="dialog"] .view-pipeline .cm-content')).then((found) => found.length > 0), {
      message: 'the pipeline editor',
    });
    assert.equal(await enabled(driver, 'Save view'), false, 'nothing changed yet');
    await driver.findElement(By.css('[role="dialog"] .view-pipeline .cm-content')).click();
    await chord(driver, [Key.CONTROL], 'a');
    await keys(driver, '[{ $limit: 10 }]');
    await until(() => enabled(driver, 'Save view'), { message: 'the checked pipeline', timeout: 15000 });
    await screenshot(driver, 'view-dialog-edit');
    await (await dialogButton(driver, 'Save view')).sendKeys(Key.ENTER);
    await waitLine(driver, 'View definition changed successfully. Rerun queries for fresh results.');
    assert.ok(proxy.seen.includes('collMod'));
    await keys(driver, Key.ESCAPE);
    await dialogGone(driver);
    await focusBackAt(driver, 'tree 2 recent');
  });

  // The answer stands in the action row above its buttons, which makes the
  // row taller than a fixed scroll padding: the box that unlocks Close must
  // still come into view above the row, with the focus on it.
  it('after a create whose connection was cut, shows the acknowledgement in view above the action row, with the focus on it', async () => {
    const { driver } = app;
    const pointer = await realPointer(app.pid());
    // The create reaches the server's side and the connection drops before any answer.
    proxy.answer('create', 'cut');
    try {
      // A window whose dialog overflows only a little once the outcome adds its lines: the browser then
      // takes the box as in view although the row covers it.
      await driver.manage().window().setRect({ width: 1200, height: 850 });
      // The server's own listing again, with the collection the view is made on, read afresh by a page loaded again.
      proxy.answer('listCollections', undefined);
      proxy.answer('collMod', undefined);
      await reloadConnections(driver);
      // The page connects again the workspace it restores; a connect of the test's own beside it
      // would replace the page's session under its first listing, which then fails.
      await until(() => driver.executeScript((id) => window.__velnorWorkspace.session(id).connected, proxied), {
        message: 'the restored connection',
      });
      await showWorkspace(driver, proxied);
      await expandDatabase(driver, VIEWS);
      await rowMenu(driver, 'orders', 2, 'Collection tools›', 'Create view…');
      await dialog(driver, 'Create view');
      assert.equal(await focusedLabel(driver), 'View name');
      focusWindow();
      typeThenPress('cutview');
      await until(() => enabled(driver, 'Create view'), {
        message: 'the pipeline check',
        timeout: 15000,
      });
      await pointer.click(await centre(driver, await dialogButton(driver, 'Create view')));
      await acknowledgementShown(driver);
      assert.ok(proxy.seen.includes('create'), 'the create was sent');
      // The box is in view once the row has taken its height.
      const shown = await until(
        () =>
          driver.executeAsyncScript((done) =>
            requestAnimationFrame(() =>
              requestAnimationFrame(() => {
                const box = document.querySelector('[role="dialog"]');
                const check = box.querySelector('.dialog-acknowledgement input');
                const row = box.querySelector('.dialog-actions');
                const rect = (element) => {
                  const { top, bottom, left, right } = element.getBoundingClientRect();
                  return { top, bottom, left, right };
                };
                const frame = rect(box);
                const shown = {
                  focused: document.activeElement === check,
                  check: rect(check),
                  label: rect(check.closest('label')),
                  row: rect(row),
                  area: {
                    ...frame,
                    top: frame.top + box.clientTop,
                    bottom: frame.top + box.clientTop + box.clientHeight,
                  },
                  scrolls: box.scrollHeight > box.clientHeight,
                  answer: row.querySelector('.dialog-answer')?.textContent ?? '',
                  close: [...row.querySelectorAll('button')].find((button) => button.textContent === 'Close')?.disabled,
                };
                done(shown);
              }),
            ),
          ),
        { message: 'the dialog laid out' },
      );
      await screenshot(driver, 'view-dialog-cut-acknowledge');
      const detail = JSON.stringify(shown);
      assert.match(shown.answer, /^The view change could not be confirmed/u, detail);
      assert.equal(shown.close, true, `Close waits for the acknowledgement: ${detail}`);
      assert.ok(shown.row.bottom - shown.row.top > 96, `the answer makes the row taller than the old padding: ${detail}`);
      assert.ok(shown.scrolls, `the dialog scrolls its content: ${detail}`);
      assert.equal(shown.focused, true, `the focus is on the acknowledgement box: ${detail}`);
      // Inside the visible scroll area, and above the row, not under it.
      assert.ok(
        shown.check.top >= shown.area.top && shown.check.bottom <= shown.area.bottom,
        `the box is in the dialog's view: ${detail}`,
      );
      assert.ok(shown.label.bottom <= shown.row.top, `the acknowledgement stands above the action row: ${detail}`);

      // A user's space bar ticks it, and Close opens.
      typeThenPress('', ['space']);
      await until(() => enabled(driver, 'Close'), {
        message: 'Close enabled by the acknowledgement',
      });
      await pointer.click(await centre(driver, await dialogButton(driver, 'Close')));
      await dialogGone(driver);
    } finally {
      proxy.answer('create', undefined);
    }
  });

  // Tab through every control of the form brings the focus back round to the
  // first field, which the browser scrolls into view without its label.
  for (const { width, height } of [
    { width: 1000, height: 700 },
    { width: 800, height: 600 },
  ]) {
    it(`shows "View name" whole with its label when Tab comes round to it, in a ${width}×${height} window`, async () => {
      const { driver } = app;
      await windowAt(driver, width, height);
      await showWorkspace(driver, direct);
      await expandDatabase(driver, VIEWS);
      await rowMenu(driver, 'orders', 2, 'Collection tools›', 'Create view…');
      await dialog(driver, 'Create view');
      assert.equal(await focusedLabel(driver), 'View name');
      assertFocusedClear(await dialogLayout(driver), 'View name');
      focusWindow();
      const passed = await tabUntil(driver, focusedLabel, 'View name', { leave: true });
      assert.ok(passed.length > 3, `Tab went through the form: ${JSON.stringify(passed)}`);
      const layout = await dialogLayout(driver);
      await screenshot(driver, `view-dialog-name-after-tab-${width}x${height}`);
      assert.ok(layout.scrolls, `the dialog scrolls its content: ${JSON.stringify(layout)}`);
      assertFocusedClear(layout, 'View name');
      press('Escape');
      await dialogGone(driver);
    });
  }
});

// The smallest windows the program allows: the outcome of a change whose
// connection was cut adds its lines above the action row and its answer in
// the row, and the box that unlocks Close must stand between the dialog's top
// edge and the row whichever of Refresh and the box has the focus.
describe('an uncertain outcome in small windows', () => {
  const SMALL = 'nsdlg_small';
  // The proxy passes everything through but the command a case cuts.
  const suite = proxiedSuite(
    'Cutting proxy',
    SMALL,
    `db.getSiblingDB('${SMALL}').kept.insertOne({ _id: 1 }); db.getSiblingDB('${SMALL}').doomed.insertOne({ _id: 1 })`,
  );

  const cases = [
    { command: 'create', width: 800, height: 600 },
    { command: 'drop', width: 800, height: 600 },
    { command: 'create', width: 900, height: 650 },
  ];
  for (const { command, width, height } of cases) {
    it(`after a cut ${command} at ${width}×${height}, the acknowledgement stands above the action row with the focus on Refresh and on it`, async () => {
      const { app, proxy } = suite;
      const { driver } = app;
      const pointer = await realPointer(app.pid());
      await windowAt(driver, width, height);
      const wire = command === 'create' ? 'create' : 'drop';
      proxy.answer(wire, 'cut');
      try {
        if (command === 'create') {
          await rowMenu(driver, SMALL, 1, 'Create collection');
          await dialog(driver, 'Create collection');
          focusWindow();
          typeThenPress(`cut_${width}`, ['Return']);
        } else {
          await expandDatabase(driver, SMALL);
          await rowMenu(driver, 'doomed', 2, 'Drop collection');
          await dialog(driver, 'Drop collection');
          await pointer.click(await centre(driver, await dialogButton(driver, 'Drop collection')));
        }
        await acknowledgementShown(driver);
        assert.ok(proxy.seen.includes(wire), `the ${wire} was sent`);
        focusWindow();
        await tabUntil(driver, focusedLabel, 'Refresh');
        const onRefresh = await dialogLayout(driver, { acknowledgement: '.dialog-acknowledgement' });
        await screenshot(driver, `namespace-cut-${command}-${width}x${height}-refresh`);
        assert.equal(await enabled(driver, 'Close'), false, 'Close waits for the acknowledgement');
        assert.ok(onRefresh.scrolls, `the dialog scrolls its content: ${JSON.stringify(onRefresh)}`);
        assertFocusedClear(onRefresh, 'Refresh');
        assertClear(onRefresh, 'the acknowledgement, focus on Refresh', onRefresh.named.acknowledgement);

        await tabUntil(driver, focusedLabel, ACKNOWLEDGE);
        const onBox = await dialogLayout(driver, { acknowledgement: '.dialog-acknowledgement' });
        await screenshot(driver, `namespace-cut-${command}-${width}x${height}-acknowledge`);
        assertFocusedClear(onBox, ACKNOWLEDGE);

        // The box a user's space bar ticks; a refresh that succeeds then opens Close.
        press('space');
        await refreshAndClose(driver, pointer);
      } finally {
        proxy.answer(wire, undefined);
        await leaveNoDialog(suite);
      }
    });
  }
});

// A press on the part of the acknowledgement that still shows above the
// action row (the user has scrolled the dialog back up, which the dialog
// leaves alone) ticks the box and leaves the focus on it: once the press is
// let go, the box comes whole into view above the row, whether the focus was
// on it already (it was reached by Tab before the scroll) or on Refresh.
describe('a press on an acknowledgement half under the action row', () => {
  const PRESSED = 'nsdlg_pressed';
  const suite = proxiedSuite('Cutting proxy for presses', PRESSED, `db.getSiblingDB('${PRESSED}').kept.insertOne({ _id: 1 })`);

  /** The acknowledgement's box and label, the sticky row, and whether the box is ticked and focused. */
  const acknowledgement = (driver) =>
    driver.executeAsyncScript((done) =>
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          const box = document.querySelector('[role="dialog"]');
          const check = box.querySelector('.dialog-acknowledgement input');
          const rect = (element) => {
            const { top, bottom, left, right } = element.getBoundingClientRect();
            return { top, bottom, left, right };
          };
          done({
            check: rect(check),
            label: rect(check.closest('label')),
            row: rect(box.querySelector('.dialog-actions')),
            scrollTop: box.scrollTop,
            ticked: check.checked,
            focused: document.activeElement === check,
          });
        }),
      ),
    );

  const cases = [
    { width: 800, height: 600, focus: ACKNOWLEDGE },
    { width: 900, height: 650, focus: ACKNOWLEDGE },
    { width: 800, height: 600, focus: 'Refresh' },
  ];
  for (const { width, height, focus } of cases) {
    it(`at ${width}×${height}, with the focus on ${focus === 'Refresh' ? 'Refresh' : 'the box'}, brings the pressed box whole above the row once the press is let go`, async () => {
      const { app, proxy } = suite;
      const { driver } = app;
      const pointer = await realPointer(app.pid());
      await windowAt(driver, width, height);
      const shot = `namespace-press-${width}x${height}-${focus === 'Refresh' ? 'from-refresh' : 'on-box'}`;
      proxy.answer('create', 'cut');
      try {
        await rowMenu(driver, PRESSED, 1, 'Create collection');
        await dialog(driver, 'Create collection');
        focusWindow();
        typeThenPress(`pressed_${width}_${focus === 'Refresh' ? 'r' : 'a'}`, ['Return']);
        await acknowledgementShown(driver);
        await tabUntil(driver, focusedLabel, focus);
        const shown = await acknowledgement(driver);
        assert.ok(shown.label.bottom <= shown.row.top, `the box first stands above the row: ${JSON.stringify(shown)}`);
        // The user scrolls the dialog back up until the box's lower part is
        // under the row (a script stands in for the wheel, whose steps are
        // coarser than the box; the dialog may not scroll that far).
        await driver.executeScript(
          (lift) => {
            document.querySelector('[role="dialog"]').scrollTop -= lift;
          },
          shown.row.top - 14 - shown.label.top,
        );
        const half = await acknowledgement(driver);
        assert.ok(
          half.check.top < half.row.top - 4 && half.label.bottom > half.row.top,
          `the box half under the row: ${JSON.stringify(half)}`,
        );
        assert.equal(half.focused, focus === ACKNOWLEDGE, `the focus before the press: ${JSON.stringify(half)}`);
        await screenshot(driver, `${shot}-before`);
        await pointer.click({ x: Math.round((half.check.left + half.check.right) / 2), y: Math.floor(half.check.top + 2) });
        await until(async () => (await acknowledgement(driver)).ticked, { message: 'the box ticked by the press' });
        // Looked at once the release's frame is drawn: a box still under the row by then stays there.
        const after = await until(
          async () => {
            const now = await acknowledgement(driver);
            return now.label.bottom <= now.row.top ? now : undefined;
          },
          { message: 'the box above the row', timeout: 3000 },
        ).catch(() => acknowledgement(driver));
        await screenshot(driver, `${shot}-after`);
        assert.equal(after.focused, true, `the press left the focus on the box: ${JSON.stringify(after)}`);
        const layout = await dialogLayout(driver, { acknowledgement: '.dialog-acknowledgement' });
        assertFocusedClear(layout, ACKNOWLEDGE);
        assertClear(layout, 'the acknowledgement', layout.named.acknowledgement);

        await refreshAndClose(driver, pointer);
      } finally {
        proxy.answer('create', undefined);
        await leaveNoDialog(suite);
      }
    });
  }
});

describe('refusals in the namespace dialog', () => {
  const REFUSED = 'nsdlg_refused';
  // FerretDB lets this connection create anything: the proxy answers
  // create as MongoDB 7.0 answers a user without the createCollection
  // privilege.
  const suite = proxiedSuite('Refusing proxy', REFUSED, `db.getSiblingDB('${REFUSED}').orders.insertOne({ _id: 1 })`);

  it('refuses the name "a b" in the dialog, before anything is sent', async () => {
    const { app, proxy } = suite;
    const { driver } = app;
    await rowMenu(driver, REFUSED, 1, 'Create collection');
    await dialog(driver, 'Create collection');
    const before = proxy.seen.length;
    await keys(driver, 'a b');
    const text =
      'Use a non-system collection name without whitespace, control characters, $, or a leading/trailing dot (namespace at most 235 bytes).';
    await waitLine(driver, text);
    assert.equal(await enabled(driver, 'Create collection'), false);
    // Enter in the field submits nothing either.
    await keys(driver, Key.ENTER);
    await screenshot(driver, 'namespace-create-refused-name');
    await keys(driver, Key.ESCAPE);
    await dialogGone(driver);
    assert.deepEqual(
      proxy.seen.slice(before).filter((name) => name === 'create'),
      [],
    );
  });

  it('shows a create the server refused with code 13 in its own words, and closes without an acknowledgement', async () => {
    const { app, proxy } = suite;
    const { driver } = app;
    const message = `not authorized on ${REFUSED} to execute command { create: "denied", writeConcern: { w: "majority", wtimeout: 5000 }, maxTimeMS: 10000, $db: "${REFUSED}" }`;
    proxy.answer('create', { ok: 0, errmsg: message, code: 13, codeName: 'Unauthorized' });
    await rowMenu(driver, REFUSED, 1, 'Create collection');
    await dialog(driver, 'Create collection');
    await keys(driver, 'denied', Key.ENTER);
    await waitLine(
      driver,
      `Namespace outcome: rejected. No namespace change was applied. MongoDB refused it (code 13 Unauthorized): ${message}`,
    );
    assert.ok(proxy.seen.includes('create'));
    assert.equal(await enabled(driver, 'Close'), true);
    assert.equal((await driver.findElements(By.css('[role="dialog"] input[type="checkbox"]'))).length, 0);
    assert.equal((await driver.findElements(By.xpath("//*[@role='dialog']//button[normalize-space()='Refresh']"))).length, 0);
    await screenshot(driver, 'namespace-create-refused-by-server');
    await tabTo(driver, 'Close');
    await dialogGone(driver);
    assert.equal((await driver.findElements(By.css('section[aria-label="Unresolved namespace outcomes"]'))).length, 0);
    proxy.answer('create', undefined);
    const names = await otherClient(serverUri, `db.getSiblingDB('${REFUSED}').getCollectionNames().sort().join()`);
    assert.equal(names, 'orders');
  });
});

// A rename the server refuses outright changes nothing on the connection's
// query tabs: one with rows loaded keeps them editable, one still reading
// keeps reading; a rename that applies stops and marks them.
describe("a namespace change and the connection's query tabs", () => {
  const RUNS = 'nsdlg_runs';
  const STALE =
    'Namespace change attempted. Loaded results are stale; rerun to reconcile. All query sessions on this connection stopped.';
  const suite = proxiedSuite(
    'Runs proxy',
    RUNS,
    `const db = db.getSiblingDB('${RUNS}');
    db.orders.insertMany([{ _id: 1, status: 'new' }, { _id: 2, status: 'new' }]);
    db.items.insertOne({ _id: 1 });
    for (const name of ['src', 'taken']) db[name].insertOne({ _id: 1 });`,
  );

  /** What the page holds of the tab on `collection`: its run's state and whether its first row may be edited. */
  const tabState = (driver, id, collection) =>
    model(
      driver,
      (id, database, collection) => {
        const workspace = window.__velnorWorkspace;
        const tab = workspace.tabs
          .connectionTabs(id)
          .find(({ tab }) => tab.database === database && tab.collection === collection)?.tab;
        const run = tab && workspace.tabs.queryRuntime(id, tab);
        const first = run?.result?.documents[0];
        return {
          loading: run?.loading ?? null,
          status: run?.status ?? null,
          error: run?.error ?? null,
          editable: first === undefined ? null : workspace.documentEditReason(id, tab, first) === '',
        };
      },
      id,
      RUNS,
      collection,
    );
  const staleShown = (driver) => driver.executeScript((text) => document.body.innerText.includes(text), STALE);

  async function rename(driver, from, to) {
    await rowMenu(driver, from, 2, 'Rename collection…');
    await dialog(driver, 'Rename collection');
    await chord(driver, [Key.CONTROL], 'a');
    await keys(driver, to, Key.ENTER);
  }

  it('leaves a tab with rows and a tab still reading as they were after a rename refused with NamespaceExists, and marks both after one applied', async () => {
    const { app, proxy, id } = suite;
    const { driver } = app;
    await openWorkspace(driver, id, 'orders', RUNS);
    await runQuery(driver);
    // The second tab's find waits in the proxy: its run is still reading.
    proxy.answer('find', 'hold');
    await openWorkspace(driver, id, 'items', RUNS);
    await driver.findElement(By.css('.query-tab .query-run')).sendKeys(Key.ENTER);
    await until(() => proxy.held() === 1, { message: 'the held find' });
    proxy.answer('find', undefined);
    assert.deepEqual(await tabState(driver, id, 'orders'), {
      loading: false,
      status: null,
      error: null,
      editable: true,
    });

    await expandDatabase(driver, RUNS);
    await rename(driver, 'src', 'taken');
    await waitLine(driver, 'Namespace outcome: conflict. MongoDB said (code 48 NamespaceExists): target namespace exists');
    assert.ok(proxy.seen.includes('renameCollection'));
    await screenshot(driver, 'namespace-rename-refused-runs');
    // While the dialog is open no edit starts; the runs are as they were.
    const { editable, ...orders } = await tabState(driver, id, 'orders');
    assert.deepEqual(orders, { loading: false, status: null, error: null });
    assert.deepEqual(await tabState(driver, id, 'items'), {
      loading: true,
      status: null,
      error: null,
      editable: null,
    });
    assert.equal(await staleShown(driver), false);
    await tabTo(driver, ACKNOWLEDGE, Key.SPACE);
    await refreshAndClose(driver, await realPointer(app.pid()));
    assert.deepEqual(await tabState(driver, id, 'orders'), {
      loading: false,
      status: null,
      error: null,
      editable: true,
    });
    assert.equal(editable, false, 'no edit while the namespace dialog is open');

    // The held find is answered: the reading run ends as any run does.
    proxy.release({
      cursor: { firstBatch: [], id: 0n, ns: `${RUNS}.items` },
      ok: 1,
    });
    await until(async () => (await tabState(driver, id, 'items')).loading === false, { message: 'the items run ended' });
    assert.deepEqual(await tabState(driver, id, 'items'), {
      loading: false,
      status: null,
      error: null,
      editable: null,
    });
    assert.deepEqual(await tabState(driver, id, 'orders'), {
      loading: false,
      status: null,
      error: null,
      editable: true,
    });
    assert.equal(await staleShown(driver), false);

    // A rename that applied marks them.
    await rename(driver, 'src', 'moved');
    await waitLine(driver, 'Namespace outcome: applied.');
    await keys(driver, Key.ESCAPE);
    await dialogGone(driver);
    for (const collection of ['orders', 'items']) {
      const state = await tabState(driver, id, collection);
      assert.deepEqual([state.status, state.error], ['stopped', STALE], collection);
    }
    assert.equal((await tabState(driver, id, 'orders')).editable, false);
    assert.equal(await staleShown(driver), true);
  });
});

// Write protection stops an index change and namespace changes in the back
// end, before any command leaves the program: the index editor and the
// namespace dialog both say that nothing was sent, in protection's own words,
// with none of its internal marker. The proxy sees every command the program
// sends, so "nothing reached MongoDB" is checked where it would show.
describe('write protection refusing index and namespace changes', () => {
  let app;
  let proxy;
  let id;
  const GUARDED = 'nsdlg_guarded';
  const REASON = 'Write protected. Open Write protection to allow writes temporarily for this target.';
  const menuItem = (driver, label) =>
    until(
      () =>
        driver
          .findElements(
            By.xpath(`//*[@role='menuitem'][.//*[@class='context-menu-label'][normalize-space()=${JSON.stringify(label)}]]`),
          )
          .then(async (found) => {
            for (const item of found) if (await item.isDisplayed()) return item;
            return undefined;
          }),
      { message: `the menu entry ${label}` },
    );
  /** A button of the topmost dialog by its text. */
  const topButton = (driver, text) =>
    until(
      () =>
        driver.executeScript(
          (text) =>
            [...document.querySelectorAll('[role="dialog"] button')].reverse().find((button) => button.textContent.trim() === text) ??
            null,
          text,
        ),
      { message: `the button ${text}` },
    );
  /** Whether the marker stands anywhere a user could see or hear it: text, labels, titles, values. */
  const markerShown = (driver) =>
    driver.executeScript(() => {
      const inBody = [...document.body.querySelectorAll('*')].filter((element) => element.tagName !== 'SCRIPT');
      const texts = [document.body.innerText, document.title];
      for (const element of inBody) {
        for (const attribute of element.attributes) texts.push(attribute.value);
        if ('value' in element && typeof element.value === 'string') texts.push(element.value);
      }
      return texts.some((text) => text.includes('WRITE_PROTECTED'));
    });
  const changesSent = () => proxy.seen.filter((name) => ['createIndexes', 'create', 'drop', 'dropIndexes'].includes(name));

  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    await otherClient(
      serverUri,
      `db.getSiblingDB('${GUARDED}').dropDatabase(); db.getSiblingDB('${GUARDED}').items.insertMany([{ _id: 1, name: 'Ada' }, { _id: 2, name: 'Grace' }])`,
    );
    proxy = await proxyTo(serverUri);
    ({ app, id } = await connectedApp(proxy.uri, 'Guarded FerretDB'));
    const { driver } = app;
    assert.deepEqual(await bridgeCall(driver, 'set_write_protection', { id, protection: { connection: true, databases: [] } }), null);
    await reloadConnections(driver);
    await showWorkspace(driver, id);
  });
  after(async () => {
    await app?.close();
    proxy?.close();
    if (serverUri) await otherClient(serverUri, `db.getSiblingDB('${GUARDED}').dropDatabase()`);
  });

  it('tells an index create and a collection create as not sent, in protection’s words, refuses a drop up front, and nothing changes', async () => {
    const { driver } = app;
    const pointer = await realPointer(app.pid());
    const database = await explorerRow(driver, GUARDED, 1);
    if ((await database.getAttribute('aria-expanded')) !== 'true') await pointer.click(await centre(driver, database));

    // The index manager from the collection's menu, and a new index on "name".
    await pointer.click(await centre(driver, await explorerRow(driver, 'items', 2)), { button: 3 });
    await pointer.click(await centre(driver, await menuItem(driver, 'Collection tools')));
    await pointer.click(await centre(driver, await menuItem(driver, 'Manage indexes…')));
    await dialog(driver, `Indexes: ${GUARDED}.items`);
    await until(
      () => driver.executeScript(() => document.querySelector('.index-list-table tbody tr summary')?.textContent === '_id_'),
      {
        message: 'the listed indexes',
      },
    );
    await pointer.click(await centre(driver, await topButton(driver, 'Create index')));
    await until(() => driver.findElements(By.css('.index-editor')).then((found) => found.length > 0), { message: 'the editor' });
    await until(() => driver.executeScript(() => document.querySelector('.index-sample') === null), { message: 'the sample' });
    await pointer.click(await centre(driver, await driver.findElement(By.css('[aria-label="Property path"]'))));
    focusWindow();
    typeThenPress('name', ['Return']);
    const keyFields = () =>
      driver.executeScript(() => [...document.querySelectorAll('.index-key-field')].map((field) => field.textContent));
    await until(async () => (await keyFields()).join() === 'name', { message: 'the key name' });
    const before = changesSent().length;
    await pointer.click(await centre(driver, await topButton(driver, 'Create index')));
    const refusal = await until(
      () =>
        driver.executeScript(() => {
          const element = document.querySelector('.index-outcome');
          return element ? [element.getAttribute('role'), element.textContent] : null;
        }),
      { message: 'the refusal', timeout: 15000 },
    );
    await screenshot(driver, 'protected-index-create');
    assert.deepEqual(refusal, ['alert', `Index change not sent: nothing reached MongoDB. ${REASON}`]);
    assert.equal(await markerShown(driver), false, 'no marker on the page');
    // The editor keeps what was typed.
    assert.deepEqual(await keyFields(), ['name']);
    assert.equal(await driver.findElement(By.xpath('//label[text()="Name"]/../input')).getAttribute('placeholder'), 'name_1');
    assert.deepEqual(changesSent().slice(before), []);
    assert.equal(
      await otherClient(serverUri, `db.getSiblingDB('${GUARDED}').items.getIndexes().map((index) => index.name).join()`),
      '_id_',
    );
    // Leaving the kept form asks first; the manager then closes.
    await pointer.click(await centre(driver, await topButton(driver, 'Cancel')));
    await dialog(driver, 'Discard index changes?');
    await pointer.click(await centre(driver, await topButton(driver, 'Discard changes')));
    await until(() => driver.findElements(By.css('.index-editor')).then((found) => found.length === 0), { message: 'the list' });
    focusWindow();
    press('Escape');
    await dialogGone(driver);

    // The namespace dialog knows the protection when it opens: the drop stays
    // disabled beside protection's reason, and nothing can be pressed into sending.
    await pointer.click(await centre(driver, await explorerRow(driver, 'items', 2)), { button: 3 });
    await pointer.click(await centre(driver, await menuItem(driver, 'Drop collection')));
    await dialog(driver, 'Drop collection');
    await waitLine(driver, 'Write protected. Open Write protection to allow writes temporarily.');
    assert.equal(await enabled(driver, 'Drop collection'), false);
    await dialogButton(driver, 'Write protection…');
    assert.equal(await markerShown(driver), false, 'no marker in the drop dialog');
    await screenshot(driver, 'protected-drop-collection');
    await pointer.click(await centre(driver, await dialogButton(driver, 'Cancel')));
    await dialogGone(driver);

    // Protection turned on after the page last read it (as when an allowance
    // ends between two of the page's readings): the page's readings are held
    // back, so the press reaches the back end, which refuses before sending.
    assert.equal(await bridgeCall(driver, 'set_write_protection', { id, protection: { connection: false, databases: [] } }), null);
    await pointer.click(await steadyCentre(driver, await explorerRow(driver, GUARDED, 1)), { button: 3 });
    await pointer.click(await centre(driver, await menuItem(driver, 'Create collection')));
    await dialog(driver, 'Create collection');
    focusWindow();
    typeThenPress('fresh');
    await until(() => enabled(driver, 'Create collection'), { message: 'Create collection enabled once writable' });
    await driver.executeScript(() => {
      const handler = window.webkit.messageHandlers.velnor;
      const original = handler.postMessage;
      window.__heldHandler = handler;
      handler.postMessage = function postMessage(message) {
        if (/^\{"cmd":"write_protection_status"/.test(message)) return new Promise(() => {});
        return original.call(handler, message);
      };
    });
    assert.equal(await bridgeCall(driver, 'set_write_protection', { id, protection: { connection: true, databases: [] } }), null);
    const sent = changesSent().length;
    await pointer.click(await centre(driver, await dialogButton(driver, 'Create collection')));
    await waitLine(driver, `Namespace change not sent: nothing reached MongoDB. ${REASON}`).catch(async (error) => {
      throw new Error(`${error.message}: ${JSON.stringify(await dialogLines(driver))}`);
    });
    await screenshot(driver, 'protected-create-collection');
    const lines = await dialogLines(driver);
    assert.ok(!lines.some((line) => /may have|reconcile/iu.test(line)), JSON.stringify(lines));
    assert.equal(await markerShown(driver), false, 'no marker in the create dialog');
    // Nothing to acknowledge: Close is open.
    assert.equal(await enabled(driver, 'Close'), true);
    assert.deepEqual(changesSent().slice(sent), []);
    await pointer.click(await centre(driver, await dialogButton(driver, 'Close')));
    await dialogGone(driver);
    assert.equal(await otherClient(serverUri, `db.getSiblingDB('${GUARDED}').getCollectionNames().sort().join()`), 'items');
  });
});
