// Every entry of the explorer's menus (connection, database, collection and
// view), of its toolbar, and of the query and aggregation tabs, in the real
// window against the real FerretDB server: each opens a visible dialog or a
// tab, Escape closes what it opened, and afterwards the user edits a value in
// place and saves it, inserts a document through the insert dialog, and asks
// the window to close, exactly as before the entry was used. An entry of a
// dialog that is not registered is not shown; an entry a menu shows that this
// table does not know fails the test.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { binary, bridgeCall, launch, until } from '../lib/app.mjs';
import { expandDatabase, explorerRow, openMenuOn, reloadConnections, showWorkspace, viewListing } from '../lib/explorerUi.mjs';
import { mongoProxy } from '../lib/mongoProxy.mjs';
import {
  chooseMenuEntry,
  chord,
  dialogNamed,
  focusField,
  keys,
  openWorkspace,
  runQuery,
  typeSource,
  typeValue,
  valueCell,
} from '../lib/workspaceUi.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const closeWindowTool = path.join(path.dirname(binary), 'close_window');
// This file's own database on the shared server.
const DATABASE = 'menus_test_shop';
const SAVED_NOTICE = 'Document saved successfully.';
const EXIT_QUESTION = 'Exit with unsaved document edits?';
// The reply MongoDB 7.0 sends to a save that matched its one document.
const SAVED_REPLY = { n: 1, nModified: 1, ok: 1 };

const ROWS = [
  ['connection', ['Write Protection'], 'dialog'],
  ['connection', ['Open Shell'], 'tab'],
  ['connection', ['Create database'], 'dialog'],
  ['connection', ['Import backup…'], 'dialog'],
  ['connection', ['Manage users and roles…'], 'dialog'],
  ['database', ['Write protection…'], 'dialog'],
  ['database', ['Open Shell'], 'tab'],
  ['database', ['Create collection'], 'dialog'],
  ['database', ['Create view…'], 'dialog'],
  ['database', ['Paste collection'], 'disabled'],
  ['database', ['Export database…'], 'dialog'],
  ['database', ['Import backup…'], 'dialog'],
  ['database', ['Manage users and roles…'], 'dialog'],
  ['database', ['Drop database'], 'dialog'],
  ['collection', ['Write protection…'], 'dialog'],
  ['collection', ['Open'], 'tab'],
  ['collection', ['New tab'], 'tab'],
  ['collection', ['Open to side'], 'tab'],
  ['collection', ['Open aggregation'], 'tab'],
  ['collection', ['Insert document…'], 'dialog'],
  ['collection', ['Collection tools›', 'Collection statistics…'], 'dialog'],
  ['collection', ['Collection tools›', 'Analyze schema…'], 'dialog'],
  ['collection', ['Collection tools›', 'Manage indexes…'], 'dialog'],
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

const tabIds = (driver) =>
  model(driver, () =>
    window.__velnorWorkspace.drafts.workspaces.flatMap((record) =>
      record.groups.flatMap((group) => group.tabs.map((tab) => [record.id, tab.id])),
    ),
  );

/** The shown entries of the open menus: [label, enabled], submenus as "label›". */
const menuEntries = (driver) =>
  driver.executeScript(() =>
    [...document.querySelectorAll('[role="menu"]')].at(-1)
      ? [
          ...[...document.querySelectorAll('[role="menu"]')]
            .at(-1)
            .querySelectorAll(':scope > [role="menuitem"], :scope [role="menuitem"]'),
        ].map((item) => [item.textContent.trim(), !item.disabled])
      : [],
  );

const noDialog = (driver, message) =>
  until(() => driver.findElements(By.css('[role="dialog"]')).then((found) => found.length === 0), { message });

/**
 * Keeps the window when the page destroys it after a close request, so that
 * the run can go on: the page's request to destroy the window is counted and
 * answered as done instead of reaching the program, and so is its request to
 * take the window from the screen first. Everything else the page sends
 * passes unchanged. Installed once per page; answers whether the page's
 * bridge is still the one holding the stand-in.
 */
const holdWindowDestroy = (driver) =>
  model(driver, () => {
    const handler = window.webkit.messageHandlers.velnor;
    if (window.__destroyRequests === undefined) {
      window.__destroyRequests = 0;
      // The page keeps the handler's script object alive: collected, it would
      // come back without the stand-in and the next close would end the program.
      window.__heldBridge = handler;
      const post = handler.postMessage.bind(handler);
      handler.postMessage = (message) => {
        const { cmd } = JSON.parse(message);
        if (cmd === 'plugin:window|hide') return Promise.resolve(JSON.stringify({ ok: true, value: null }));
        if (cmd !== 'plugin:window|destroy') return post(message);
        window.__destroyRequests += 1;
        return Promise.resolve(JSON.stringify({ ok: true, value: null }));
      };
    }
    return window.webkit.messageHandlers.velnor === window.__heldBridge;
  });

describe('every menu entry of the explorer and the tabs', () => {
  let app;
  let writes;
  let views;
  let direct;
  let proxied;
  // Numbers the edits and inserts apart.
  let step = 1;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    const target = new URL(serverUri);
    // Both connections reach the real server through a test proxy, which
    // passes everything on except what FerretDB cannot do. FerretDB refuses
    // the filter of a document save (it matches the stored document by its
    // exact BSON types), so each proxy answers a save as MongoDB 7.0 does
    // while an edit is made. FerretDB cannot hold views either: for the view
    // menu the second proxy answers listCollections as MongoDB 7.0 does for a
    // database holding the view "recent".
    writes = await mongoProxy({ host: target.hostname, port: Number(target.port) });
    views = await mongoProxy({ host: target.hostname, port: Number(target.port) });
    views.answer('listCollections', viewListing(DATABASE));
    app = await launch();
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    direct = (await bridgeCall(driver, 'create_connection', { draft: { name: 'Local FerretDB', uri: writes.uri }, appearance: {} }))
      .id;
    proxied = (await bridgeCall(driver, 'create_connection', { draft: { name: 'Views proxy', uri: views.uri }, appearance: {} })).id;
    for (const id of [direct, proxied]) await bridgeCall(driver, 'connect_connection', { id });
    await bridgeCall(driver, 'drop_database', { id: direct, database: DATABASE, confirmation: DATABASE }).catch(() => {});
    await bridgeCall(driver, 'insert_document', { id: direct, database: DATABASE, collection: 'orders', source: '{_id: 1, v: 1}' });
    await reloadConnections(driver);
  });
  after(async () => {
    const { driver } = app ?? {};
    if (driver) await bridgeCall(driver, 'drop_database', { id: direct, database: DATABASE, confirmation: DATABASE }).catch(() => {});
    await app?.close();
    writes?.close();
    views?.close();
  });

  /**
   * What a user does after using an entry, on the connection it was used on:
   * edits a value in place and sees it saved, inserts a document through the
   * insert dialog and finds it stored, and asks the window to close, which
   * must go without the exit question. The query tab of the check is closed
   * again, so the next entry meets the workspace as it was.
   */
  async function editInsertAndClose(driver, id) {
    step += 1;
    const proxy = id === proxied ? views : writes;
    await showWorkspace(driver, id);
    const tabsBefore = await tabIds(driver);
    await openWorkspace(driver, id, 'orders', DATABASE);
    await runQuery(driver);

    // The edit: Enter on the value's line opens its editor; the typed value is saved at once.
    const updates = proxy.seen.filter((name) => name === 'update').length;
    proxy.answer('update', SAVED_REPLY);
    try {
      await focusField(driver, 'v');
      await keys(driver, Key.ENTER);
      await typeValue(driver, String(step));
      // Saved: the save was sent, its document left the unsaved ones, and the notice says so.
      await until(
        async () =>
          proxy.seen.filter((name) => name === 'update').length > updates &&
          (await driver.executeScript(
            (notice) =>
              window.__velnorWorkspace.documentDrafts.size === 0 &&
              [...document.querySelectorAll('.toast-region .toast strong')].some((item) => item.textContent === notice),
            SAVED_NOTICE,
          )),
        { message: `the value ${step} saved`, timeout: 15000 },
      ).catch(async (error) => {
        const drafts = await model(driver, () =>
          JSON.stringify([...window.__velnorWorkspace.documentDrafts.values()].map((d) => [d.status, d.error])),
        );
        throw new Error(`${error.message}: ${drafts}`);
      });
    } finally {
      proxy.answer('update', undefined);
    }
    assert.equal(proxy.seen.filter((name) => name === 'update').length, updates + 1, 'one save sent');
    const shown = await until(() => valueCell(driver, 'v'), { message: 'the saved value' });
    assert.equal((await shown.getText()).trim(), `int32 ${step}`);

    // The insert, typed into the dialog of the tab's "Insert document…" button.
    await driver.findElement(By.css('.query-tab [aria-label="Insert document…"]')).sendKeys(Key.ENTER);
    await dialogNamed(driver, 'Insert document');
    await typeSource(driver, `{_id: ${1000 + step}}`);
    await chord(driver, [Key.CONTROL], Key.ENTER);
    await noDialog(driver, 'the insert dialog to close');
    const stored = await bridgeCall(driver, 'query_documents', {
      id,
      database: DATABASE,
      collection: 'orders',
      filter: `{_id: ${1000 + step}}`,
      limit: 5,
    });
    assert.equal(stored.documents.length, 1, 'the inserted document is stored');

    const known = new Set(tabsBefore.map(([, tab]) => tab));
    for (const [key, tab] of await tabIds(driver))
      if (!known.has(tab)) await model(driver, (key, tab) => window.__velnorWorkspace.tabs.close(key, tab, true), key, tab);

    // The close: the window manager's close request, as its close button sends it.
    assert.equal(await holdWindowDestroy(driver), true, 'the destroy request is held');
    const destroys = await model(driver, () => window.__destroyRequests);
    execFileSync(closeWindowTool, [app.pid()]);
    const outcome = await until(
      () =>
        model(
          driver,
          (title, destroys) =>
            document.querySelector(`[role="dialog"][aria-label="${title}"]`)
              ? 'asked'
              : window.__destroyRequests > destroys
                ? 'closed'
                : null,
          EXIT_QUESTION,
          destroys,
        ),
      { message: 'the answer to the close request' },
    );
    if (outcome === 'asked') {
      // Kept open, so that the entries after this one still meet a usable window.
      await driver.findElement(By.xpath("//button[normalize-space()='Keep app open']")).sendKeys(Key.ENTER);
      await noDialog(driver, 'the exit question to close');
    }
    assert.equal(outcome, 'closed', 'the window closes without the exit question');
    assert.equal(existsSync(app.exitStatusFile), false);
  }

  /** Opens the place of a menu and answers how to reach its entries. */
  async function place(driver, where) {
    const id = where === 'view' ? proxied : direct;
    await showWorkspace(driver, id);
    if (where === 'query tab' || where === 'aggregation tab') {
      await model(
        driver,
        (id, database, aggregation) => {
          const m = window.__velnorWorkspace;
          if (aggregation) m.tabs.openAggregation(id, id, database, 'orders');
          else m.tabs.activateCollection(id, id, database, 'orders');
        },
        id,
        DATABASE,
        where === 'aggregation tab',
      );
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

  it('saves an edit, inserts a document and closes without a question before any entry is used', async () => {
    const { driver } = app;
    for (const id of [direct, proxied]) await editInsertAndClose(driver, id);
  });

  it('knows every entry the explorer menus show, and shows each of its entries', async () => {
    const { driver } = app;
    for (const where of ['connection', 'database', 'collection', 'view']) {
      const target = await place(driver, where);
      await openMenuOn(driver, await target.menu());
      const shown = (await menuEntries(driver)).map(([label]) => label);
      const known = new Set(ROWS.filter((entry) => entry[0] === where).map((entry) => entry[1][0]));
      assert.deepEqual(
        shown.filter((label) => !known.has(label) && !label.startsWith('Paste collection')),
        [],
        `${where} menu`,
      );
      const required = [...new Set(ROWS.filter((entry) => entry[0] === where && entry[1].length === 1).map((entry) => entry[1][0]))];
      // The paste entry names the copied collection once there is one.
      assert.deepEqual(
        required.filter((label) => !shown.includes(label) && !label.startsWith('Paste collection')),
        [],
        `${where} menu`,
      );
      await keys(driver, Key.ESCAPE);
    }
  });

  for (const [where, path, opens] of ROWS) {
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
          if (!known.has(tab)) await model(driver, (key, tab) => window.__velnorWorkspace.tabs.close(key, tab, true), key, tab);
      } else if (opens === 'clipboard') {
        await until(() => model(driver, () => window.__velnorWorkspace.collectionClipboard !== undefined), {
          message: 'the copied collection',
        });
      }
      await noDialog(driver, 'nothing left open');
      await editInsertAndClose(driver, target.id);
    });
  }
});
