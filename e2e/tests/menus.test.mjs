// Every entry of the explorer's menus (connection, database, collection and
// view), of its toolbar, and of the query and aggregation tabs, in the real
// window against the real FerretDB server: each opens a visible dialog or a
// tab, Escape closes what it opened, and afterwards an edit, an insert and the
// window's close are judged exactly as before the entry was used. An entry of
// a dialog that is not registered is not shown; an entry a menu shows that
// this table does not know fails the test.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { bridgeCall, launch, until } from '../lib/app.mjs';
import { expandDatabase, explorerRow, openMenuOn, reloadConnections, showWorkspace, viewListing } from '../lib/explorerUi.mjs';
import { mongoProxy } from '../lib/mongoProxy.mjs';
import { chooseMenuEntry, keys } from '../lib/workspaceUi.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const DATABASE = 'menus_shop';

// [menu, path to the entry, what it opens]. "optional" entries belong to
// dialogs that may not be registered yet: hidden until they are, and then
// they must open their dialog like any other.
const ROWS = [
  ['connection', ['Write Protection'], 'dialog'],
  ['connection', ['Open Shell'], 'tab'],
  ['connection', ['Create database'], 'dialog'],
  ['connection', ['Import backup…'], 'dialog'],
  ['connection', ['Manage users and roles…'], 'dialog', 'optional'],
  ['database', ['Write protection…'], 'dialog'],
  ['database', ['Open Shell'], 'tab'],
  ['database', ['Create collection'], 'dialog'],
  ['database', ['Create view…'], 'dialog'],
  ['database', ['Paste collection'], 'disabled'],
  ['database', ['Export database…'], 'dialog'],
  ['database', ['Import backup…'], 'dialog'],
  ['database', ['Manage users and roles…'], 'dialog', 'optional'],
  ['database', ['Drop database'], 'dialog'],
  ['collection', ['Write protection…'], 'dialog'],
  ['collection', ['Open'], 'tab'],
  ['collection', ['New tab'], 'tab'],
  ['collection', ['Open to side'], 'tab'],
  ['collection', ['Open aggregation'], 'tab'],
  ['collection', ['Insert document…'], 'dialog'],
  ['collection', ['Collection tools›', 'Collection statistics…'], 'dialog'],
  ['collection', ['Collection tools›', 'Analyze schema…'], 'dialog'],
  ['collection', ['Collection tools›', 'Manage indexes…'], 'dialog', 'optional'],
  ['collection', ['Collection tools›', 'Relations…'], 'dialog'],
  ['collection', ['Collection tools›', 'Create view…'], 'dialog'],
  ['collection', ['Copy collection'], 'clipboard'],
  ['collection', [`Paste collection (${DATABASE}.orders)`], 'dialog'],
  ['collection', ['Rename collection…'], 'dialog'],
  ['collection', ['Import / export›', 'Export documents…'], 'dialog'],
  ['collection', ['Import / export›', 'Import documents (JSON/CSV)…'], 'dialog'],
  ['collection', ['Import / export›', 'Export collection backup…'], 'dialog'],
  ['collection', ['Import / export›', 'Import collection backup…'], 'dialog'],
  ['collection', ['Drop collection'], 'dialog'],
  ['view', ['Write protection…'], 'dialog'],
  ['view', ['Open'], 'tab'],
  ['view', ['New tab'], 'tab'],
  ['view', ['Open to side'], 'tab'],
  ['view', ['Open aggregation'], 'tab'],
  ['view', ['View tools›', 'Edit view definition…'], 'dialog'],
  ['view', ['View tools›', 'Analyze schema…'], 'dialog'],
  ['view', ['View tools›', 'Relations…'], 'dialog'],
  ['view', ['View tools›', 'Create view…'], 'dialog'],
  ['view', ['Export documents…'], 'dialog'],
  ['view', ['Drop view…'], 'dialog'],
  ['toolbar', ['Replica set status'], 'dialog'],
  ['toolbar', ['Open Shell'], 'tab'],
  ['toolbar', ['Import backup…'], 'dialog'],
  ['toolbar', ['Create database'], 'dialog'],
  ['query tab', ['Insert document…'], 'dialog'],
  ['query tab', ['Import documents…'], 'dialog'],
  ['query tab', ['Rename'], 'dialog'],
  ['aggregation tab', ['Save as view…'], 'dialog'],
];

const model = (driver, script, ...args) => driver.executeScript(script, ...args);

/**
 * What an edit, an insert and the window's close would meet now: the reasons
 * the model gives for each, and whether any request or dialog is left open.
 */
const probe = (driver, id) =>
  model(
    driver,
    (id, database) => {
      const m = window.__velnorWorkspace;
      const tab = m.connectionTabs(id).find(({ tab }) => tab.collection === 'orders' && tab.kind === undefined)?.tab;
      const shown = { type: "object", fields: [{ name: "_id", value: { type: "int32", value: 1 } }] };
      return JSON.stringify({
        edit: tab ? m.documentEditReason(id, tab, shown) : 'no tab',
        insert: m.documentInsertReason(id, database, 'orders'),
        close: m.exitBlocker(),
        pending: m.namespacePending(),
        open: m.dialogs.anyOpen(),
        dialogs: document.querySelectorAll('[role="dialog"]').length,
      });
    },
    id,
    DATABASE,
  );

const tabIds = (driver) =>
  model(driver, () =>
    window.__velnorWorkspace.drafts.workspaces.flatMap((record) => record.groups.flatMap((group) => group.tabs.map((tab) => [record.id, tab.id]))),
  );

/** The shown entries of the open menus: [label, enabled], submenus as "label›". */
const menuEntries = (driver) =>
  driver.executeScript(() =>
    [...document.querySelectorAll('[role="menu"]')].at(-1)
      ? [...[...document.querySelectorAll('[role="menu"]')].at(-1).querySelectorAll(':scope > [role="menuitem"], :scope [role="menuitem"]')].map(
          (item) => [item.textContent.trim(), !item.disabled],
        )
      : [],
  );

describe('every menu entry of the explorer and the tabs', () => {
  let app;
  let proxy;
  let direct;
  let proxied;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    const target = new URL(serverUri);
    // FerretDB cannot hold views. For the view menu this proxy answers
    // listCollections as MongoDB 7.0 does for a database holding the view
    // "recent"; everything else reaches the real server.
    proxy = await mongoProxy({ host: target.hostname, port: Number(target.port) });
    proxy.answer('listCollections', viewListing(DATABASE));
    app = await launch();
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    direct = (await bridgeCall(driver, 'create_connection', { draft: { name: 'Local FerretDB', uri: serverUri }, appearance: {} })).id;
    proxied = (await bridgeCall(driver, 'create_connection', { draft: { name: 'Views proxy', uri: proxy.uri }, appearance: {} })).id;
    for (const id of [direct, proxied]) await bridgeCall(driver, 'connect_connection', { id });
    await bridgeCall(driver, 'drop_database', { id: direct, database: DATABASE, confirmation: DATABASE }).catch(() => {});
    await bridgeCall(driver, 'insert_document', { id: direct, database: DATABASE, collection: 'orders', source: '{_id: 1}' });
    await reloadConnections(driver);
  });
  after(async () => {
    const { driver } = app ?? {};
    if (driver) await bridgeCall(driver, 'drop_database', { id: direct, database: DATABASE, confirmation: DATABASE }).catch(() => {});
    await app?.close();
    proxy?.close();
  });

  /** Opens the place of a menu and answers how to reach its entries. */
  async function place(driver, where) {
    const id = where === 'view' ? proxied : direct;
    await showWorkspace(driver, id);
    if (where === 'query tab' || where === 'aggregation tab') {
      await model(driver, (id, database, aggregation) => {
        const m = window.__velnorWorkspace;
        if (aggregation) m.openAggregation(id, id, database, 'orders');
        else m.activateCollection(id, id, database, 'orders');
      }, id, DATABASE, where === 'aggregation tab');
      return { id };
    }
    if (where === 'toolbar') return { id };
    if (where === 'connection') return { id, menu: () => driver.findElement(By.css('.explorer-connection-row')) };
    if (where === 'database') return { id, menu: () => explorerRow(driver, DATABASE, 1) };
    await expandDatabase(driver, DATABASE);
    return { id, menu: () => explorerRow(driver, where === 'view' ? 'recent' : 'orders', 2) };
  }

  /** Uses one entry by keyboard. */
  async function use(driver, where, path, target) {
    if (where === 'toolbar') {
      await driver.findElement(By.css(`.explorer-toolbar button[aria-label="${path[0]}"]`)).sendKeys(Key.ENTER);
      return;
    }
    if (where === 'query tab' || where === 'aggregation tab') {
      if (path[0] === 'Rename') {
        await openMenuOn(driver, await driver.findElement(By.css('.tab-strip [role="tab"][aria-selected="true"]')));
        await chooseMenuEntry(driver, 'Rename');
        return;
      }
      const button = await until(
        () =>
          driver.executeScript(
            (label) =>
              [...document.querySelectorAll('.editor-group button')].find(
                (button) => (button.getAttribute('aria-label') || button.textContent.trim()) === label && !button.disabled,
              ) ?? null,
            path[0],
          ),
        { message: `the enabled button ${path[0]}`, timeout: 15000 },
      );
      await button.sendKeys(Key.ENTER);
      return;
    }
    await openMenuOn(driver, await target.menu());
    for (const entry of path) await chooseMenuEntry(driver, entry);
  }

  it('knows every entry the explorer menus show, and shows each of its entries that is not optional', async () => {
    const { driver } = app;
    for (const where of ['connection', 'database', 'collection', 'view']) {
      const target = await place(driver, where);
      await openMenuOn(driver, await target.menu());
      const shown = (await menuEntries(driver)).map(([label]) => label);
      const known = new Set(ROWS.filter((entry) => entry[0] === where).map((entry) => entry[1][0]));
      assert.deepEqual(shown.filter((label) => !known.has(label) && !label.startsWith('Paste collection')), [], `${where} menu`);
      const required = [...new Set(ROWS.filter((entry) => entry[0] === where && entry[3] !== 'optional' && entry[1].length === 1).map((entry) => entry[1][0]))];
      // The paste entry names the copied collection once there is one.
      assert.deepEqual(
        required.filter((label) => !shown.includes(label) && !label.startsWith('Paste collection')),
        [],
        `${where} menu`,
      );
      await keys(driver, Key.ESCAPE);
    }
  });

  for (const [where, path, opens, optional] of ROWS) {
    it(`${where}: ${path.join(' ')} → ${opens}`, async () => {
      const { driver } = app;
      const target = await place(driver, where);
      if (opens === 'disabled') {
        await openMenuOn(driver, await target.menu());
        const entry = (await menuEntries(driver)).find(([label]) => label === path[0]);
        assert.deepEqual(entry, [path[0], false]);
        await keys(driver, Key.ESCAPE);
        return;
      }
      if (optional && target.menu) {
        await openMenuOn(driver, await target.menu());
        let shown = (await menuEntries(driver)).map(([label]) => label);
        if (path.length > 1 && shown.includes(path[0])) {
          await chooseMenuEntry(driver, path[0]);
          shown = (await menuEntries(driver)).map(([label]) => label);
        }
        await keys(driver, Key.ESCAPE, Key.ESCAPE);
        if (!shown.includes(path[path.length - 1])) return; // hidden: its dialog is not registered
      }
      const before = await probe(driver, target.id);
      const tabsBefore = await tabIds(driver);
      await use(driver, where, path, target);
      if (opens === 'dialog') {
        const dialog = await until(() => driver.findElements(By.css('[role="dialog"]')).then((found) => found[0]), {
          message: `a dialog from ${path.join(' ')}`,
        });
        assert.ok(await dialog.isDisplayed());
        await until(async () => !(await model(driver, () => document.querySelector('[role="dialog"] [aria-busy="true"]'))), {
          message: 'the dialog settled',
        });
        await keys(driver, Key.ESCAPE);
        await until(() => driver.findElements(By.css('[role="dialog"]')).then((found) => found.length === 0), {
          message: `Escape closing the dialog of ${path.join(' ')}`,
        });
      } else if (opens === 'tab') {
        await until(async () => (await tabIds(driver)).length > tabsBefore.length, { message: 'a new tab' });
        const known = new Set(tabsBefore.map(([, tab]) => tab));
        for (const [key, tab] of await tabIds(driver))
          if (!known.has(tab)) await model(driver, (key, tab) => window.__velnorWorkspace.close(key, tab, true), key, tab);
      } else if (opens === 'clipboard') {
        await until(() => model(driver, () => window.__velnorWorkspace.collectionClipboard !== undefined), { message: 'the copied collection' });
      }
      assert.equal(await probe(driver, target.id), before, 'an edit, an insert and the close behave as before');
    });
  }
});
