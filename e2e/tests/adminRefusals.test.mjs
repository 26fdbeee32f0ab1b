// Where a refusal lands, in the real window against FerretDB. The user and
// role editor, opened from the connection's menu, filled in by keyboard and
// mouse, sends a new role that FerretDB refuses (it has no role commands): the
// refusal must stand in view beside the button that sent it, and the focus
// must stay on that button. A delete the server refuses leaves its notice in
// the tab it was asked from, not in other workspaces, and the notice closes.
// A collection pasted onto itself through a second saved connection to the
// same server is refused before the dialog asks anything. A delete FerretDB
// itself refuses (it has no collation) is told once, in the tab it was asked
// from, and another tab on the collection is left alone. A drop of an index,
// pressed with the mouse far down a scrolled list and confirmed in its
// question, is refused by FerretDB (the collection went meanwhile) once and
// in view, above the list. A new user FerretDB refuses leaves the focus in
// the emptied password.
//
// FerretDB answers rolesInfo with code 59 too, which leaves the role list
// unread and Create role unavailable; the test tree's loopback proxy answers
// that one read with an empty list. createRole itself reaches FerretDB.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { ascendingIndex, connectedApp, until } from '../lib/app.mjs';
import { bridgeCall, bridgeOk, focusedLabel, screenshot } from '../lib/frame.mjs';
import { explorerRow, openMenuOn } from '../lib/explorerUi.mjs';
import { proxyTo } from '../lib/mongoProxy.mjs';
import { centre, realPointer } from '../lib/pointer.mjs';
import {
  DATABASE,
  chooseMenuEntry,
  dialogButton,
  dialogNamed,
  keys,
  openWorkspace,
  rowMenu,
  runQuery,
  xpathText,
} from '../lib/workspaceUi.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const ROLE = 'refusal_auditor';
// The server's code and its own words after the sentence.
const REFUSED_59 = /^MongoDB rejected the access-management command \(code 59 CommandNotFound\): no such command: 'createRole'\.$/;

/** The boxes of the dialog, its alerts and a button, as the window draws them. */
const layout = (driver, label) =>
  driver.executeScript((label) => {
    const box = (element) => {
      const { top, bottom, left, right } = element.getBoundingClientRect();
      return { top, bottom, left, right };
    };
    const dialog = document.querySelector('[role="dialog"][aria-label="Users and roles"]');
    const sender = [...dialog.querySelectorAll('button')].find((element) => element.textContent.trim() === label);
    return {
      window: { top: 0, bottom: window.innerHeight, left: 0, right: window.innerWidth },
      dialog: box(dialog),
      sender: box(sender),
      alerts: [...dialog.querySelectorAll('[role="alert"]')].map((alert) => ({ text: alert.textContent.trim(), ...box(alert) })),
      scrolled: dialog.scrollTop,
    };
  }, label);

/**
 * Clicks `element` with the mouse once it is scrolled to the middle of its
 * dialog, as a user scrolls to a field before pressing it: the action row
 * that sticks to the dialog's bottom edge covers what lies under it.
 */
async function click(driver, element) {
  await driver.executeScript((element) => element.scrollIntoView({ block: 'center' }), element);
  await element.click();
}

/** Opens "Users and roles" from the connection row's menu, by keyboard. */
async function openAccessManager(driver) {
  const row = await until(
    () => driver.findElements(By.css('.explorer-connection-row[aria-label="Refusals FerretDB"]')).then((found) => found[0]),
    { message: 'the connection row' },
  );
  await driver.executeScript((element) => element.focus(), row);
  await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.F10).keyUp(Key.SHIFT).perform();
  await chooseMenuEntry(driver, 'Manage users and roles…');
  await dialogNamed(driver, 'Users and roles');
}

/** Escape, "Discard changes", then Close: the manager is gone. */
async function discardAndCloseAccessManager(driver) {
  await keys(driver, Key.ESCAPE);
  await dialogNamed(driver, 'Discard changes?');
  await (await dialogButton(driver, 'Discard changes')).click();
  await (await dialogButton(driver, 'Close')).click();
  await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0, {
    message: 'the manager to close',
  });
}

/** The page's box of `element`. */
const boxOf = (driver, element) =>
  driver.executeScript((element) => {
    const { top, bottom, left, right } = element.getBoundingClientRect();
    return { top, bottom, left, right };
  }, element);

const within = (inner, outer) =>
  inner.top >= outer.top && inner.bottom <= outer.bottom && inner.left >= outer.left && inner.right <= outer.right;

describe('administration refusals', () => {
  let app;
  let proxy;
  let id;
  let other;

  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    proxy = await proxyTo(serverUri);
    ({ app, id } = await connectedApp(proxy.uri, 'Refusals FerretDB'));
    const { driver } = app;
    other = (await bridgeCall(driver, 'create_connection', { draft: { name: 'Other FerretDB', uri: serverUri }, appearance: {} }))
      .value.id;
    await bridgeOk(driver, 'connect_connection', { id: other });
    await bridgeCall(driver, 'create_collection', { id, database: DATABASE, collection: 'items' });
    await bridgeCall(driver, 'insert_document', { id, database: DATABASE, collection: 'items', source: '{_id: 1, name: "kept"}' });
    await driver.navigate().refresh();
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    await openWorkspace(driver, id, 'items');
  });
  after(async () => {
    await app?.close();
    proxy?.close();
  });

  it("shows the server's refusal of a new role beside Create role and leaves the focus on it", async () => {
    const { driver } = app;
    proxy.answer('rolesInfo', { roles: [], ok: 1 });
    try {
      await openAccessManager(driver);

      await driver.findElement(By.xpath(`//*[@role='tab'][${xpathText('Roles')}]`)).click();
      await until(() => driver.findElements(By.css('.access-manager .empty-state')).then((found) => found.length > 0), {
        message: 'the empty role list',
      });
      await click(driver, await dialogButton(driver, 'Create role'));
      const name = await until(
        () => driver.findElements(By.xpath(`//label[span[${xpathText('Role name')}]]/input`)).then((found) => found[0]),
        { message: 'the role name field' },
      );
      await click(driver, name);
      await keys(driver, ROLE);

      // One privilege: find on the collection items.
      await click(driver, await dialogButton(driver, 'Add privilege'));
      const collection = await until(
        () => driver.findElements(By.css('input[aria-label="Privilege collection 1"]')).then((found) => found[0]),
        { message: 'the privilege collection field' },
      );
      await click(driver, collection);
      await keys(driver, 'items');
      await click(driver, await dialogButton(driver, 'Add allowed action'));
      await dialogNamed(driver, 'Add allowed actions');
      await driver.findElement(By.css('.privilege-action-picker input[type="search"]')).click();
      await keys(driver, 'find');
      const find = await until(
        () =>
          driver.executeScript(
            () =>
              [...document.querySelectorAll('.privilege-action-picker label.privilege-action')]
                .find((label) => label.querySelector('code')?.textContent === 'find')
                ?.querySelector('input') ?? null,
          ),
        { message: 'the find action' },
      );
      await click(driver, find);
      await (await dialogButton(driver, 'Add selected actions')).click();
      await until(async () => (await driver.findElement(By.css('.privilege-editor')).getText()).includes('Find documents'), {
        message: 'the find action in the privilege',
      });

      const create = await dialogButton(driver, 'Create role');
      await create.click();
      await until(async () => (await layout(driver, 'Create role')).alerts.some((alert) => REFUSED_59.test(alert.text)), {
        message: 'the refusal of createRole',
      });
      await screenshot(driver, 'admin-refusal-role');
      assert.ok(proxy.seen.includes('createRole'), 'createRole reached the server');

      const shown = await layout(driver, 'Create role');
      const refusal = shown.alerts.find((alert) => REFUSED_59.test(alert.text));
      const focused = await focusedLabel(driver);
      const detail = JSON.stringify({ ...shown, focused });
      assert.ok(within(refusal, shown.dialog) && within(refusal, shown.window), `the refusal is in view: ${detail}`);
      assert.ok(within(shown.sender, shown.dialog) && within(shown.sender, shown.window), `Create role is in view: ${detail}`);
      // Beside the button: directly above it, nothing between them.
      assert.ok(
        refusal.bottom <= shown.sender.top && shown.sender.top - refusal.bottom < 24,
        `the refusal stands by Create role: ${detail}`,
      );
      assert.equal(focused, 'Create role', `the focus stays on Create role: ${detail}`);
      assert.match(
        await driver.findElement(By.xpath(`//label[span[${xpathText('Role name')}]]/input`)).getAttribute('value'),
        /^refusal_auditor$/,
      );

      await discardAndCloseAccessManager(driver);
    } finally {
      proxy.answer('rolesInfo', undefined);
    }
  });

  it('puts the focus in the emptied password after the server refuses a new user', async () => {
    const { driver } = app;
    // FerretDB here has no user commands: the proxy answers the one read of the
    // user list, and createUser reaches FerretDB, which refuses it.
    proxy.answer('usersInfo', { users: [], ok: 1 });
    try {
      await openAccessManager(driver);
      await click(driver, await dialogButton(driver, 'Create user'));
      const name = await until(
        () => driver.findElements(By.xpath(`//label[span[${xpathText('User name')}]]/input`)).then((found) => found[0]),
        { message: 'the user name field' },
      );
      await click(driver, name);
      await keys(driver, 'refusal_newcomer');
      await click(driver, await driver.findElement(By.css('input[type="password"][autocomplete="new-password"]')));
      await keys(driver, 'second-secret');
      const create = (await driver.findElements(By.xpath(`//button[${xpathText('Create user')}]`))).at(-1);
      await create.click();
      const refusal = await until(
        async () =>
          (await layout(driver, 'Create user')).alerts.find((alert) => /code 59 CommandNotFound.*createUser/.test(alert.text)),
        { message: 'the refusal of createUser' },
      );
      await screenshot(driver, 'admin-refusal-user');
      assert.ok(proxy.seen.includes('createUser'), 'createUser reached the server');
      // The emptied password disabled Create user: the focus waits in the
      // password, the one thing to fill in again.
      const focused = await driver.executeScript(() => {
        const element = document.activeElement;
        return { tag: element?.tagName, type: element?.getAttribute('type'), value: element?.value };
      });
      assert.deepEqual(
        focused,
        { tag: 'INPUT', type: 'password', value: '' },
        `the focus is in the emptied password: ${refusal.text}`,
      );

      await discardAndCloseAccessManager(driver);
    } finally {
      proxy.answer('usersInfo', undefined);
    }
  });

  it("keeps a refused delete's notice in its tab, out of other workspaces, until it is closed", async () => {
    const { driver } = app;
    const notice = () =>
      driver.executeScript(() => {
        const section = document.querySelector('.document-deletion');
        return section && section.getBoundingClientRect().height > 0 ? section.textContent : null;
      });
    await runQuery(driver);
    proxy.answer('delete', {
      ok: 0,
      errmsg: `not authorized on ${DATABASE} to execute command { delete: "items" }`,
      code: 13,
      codeName: 'Unauthorized',
    });
    try {
      await rowMenu(driver, 'Delete document');
      const confirm = await dialogNamed(driver, 'Delete document?');
      await confirm.findElement(By.xpath(`.//button[${xpathText('Delete document')}]`)).sendKeys(Key.ENTER);
      await until(
        async () =>
          /Document not deleted: MongoDB refused the delete \(code 13 Unauthorized\): not authorized/.test((await notice()) ?? ''),
        {
          message: 'the refused delete',
          timeout: 15000,
        },
      );
    } finally {
      proxy.answer('delete', undefined);
    }
    await screenshot(driver, 'refused-delete-in-tab');

    // Another workspace does not carry it.
    await openWorkspace(driver, other, 'items');
    await until(() => driver.findElements(By.css('.query-tab .query-run')).then((found) => found.length > 0));
    assert.equal(await notice(driver), null, 'no deletion notice in the other workspace');
    await screenshot(driver, 'refused-delete-other-workspace');

    // Back in its tab it is still there, and it closes.
    await driver.executeScript((id) => window.__velnorWorkspace.switch(id), id);
    await until(notice, { message: 'the notice back in its tab' });
    const close = await driver.findElement(By.xpath(`//*[contains(@class, 'document-deletion')]//button[${xpathText('Close')}]`));
    await close.click();
    await until(async () => (await notice(driver)) === null, { message: 'the notice closed' });
    assert.equal(await driver.executeScript(() => window.__velnorWorkspace.deletion), null);
  });
  it('refuses a paste onto its own source through another connection before asking anything', async () => {
    const { driver } = app;
    const OWN_SOURCE = 'The target is the source collection itself, reached through another connection. Choose a different name.';
    const shownConnection = (name) =>
      until(
        () =>
          driver.executeScript(
            (name) =>
              [...document.querySelectorAll('.explorer-connection-row')].map((row) => row.getAttribute('aria-label')).join() === name,
            name,
          ),
        { message: `the explorer of ${name}` },
      ).catch(async (error) => {
        const shown = await driver.executeScript(() =>
          [...document.querySelectorAll('.explorer-connection-row')].map((row) => row.getAttribute('aria-label')),
        );
        throw new Error(`${error.message}; shown: ${JSON.stringify(shown)}`);
      });
    await driver.executeScript((id) => window.__velnorWorkspace.switch(id), id);
    await shownConnection('Refusals FerretDB');
    await openMenuOn(driver, await explorerRow(driver, 'items', 2));
    await chooseMenuEntry(driver, 'Copy collection');

    // The same database of the same server, through the other saved connection.
    await driver.executeScript((id) => window.__velnorWorkspace.switch(id), other);
    await shownConnection('Other FerretDB');
    await openMenuOn(driver, await explorerRow(driver, DATABASE, 1));
    await chooseMenuEntry(driver, `Paste collection (${DATABASE}.items)`);
    const paste = await dialogNamed(driver, 'Paste collection');
    assert.match(await paste.getText(), /From Refusals FerretDB \/ edittest\.items\s+To Other FerretDB \/ edittest/);
    const state = () =>
      driver.executeScript(() => ({
        status: document.querySelector('.paste-status')?.textContent,
        questions: document.querySelectorAll('.paste-collection fieldset, [role="dialog"] .removal-warning').length,
        submit: document.querySelector('.paste-collection button[type="submit"]')?.disabled,
      }));
    await until(async () => (await state()).status === OWN_SOURCE, { message: 'the refusal of the source itself' }).catch(
      async (error) => {
        throw new Error(`${error.message}; shown: ${JSON.stringify(await state())}`);
      },
    );
    await screenshot(driver, 'paste-own-source');
    assert.deepEqual(await state(), { status: OWN_SOURCE, questions: 0, submit: true });
    await keys(driver, Key.ENTER);
    assert.deepEqual(
      await driver.executeScript(() => [...document.querySelectorAll('[role="dialog"]')].map((box) => box.getAttribute('aria-label'))),
      ['Paste collection'],
    );
    await keys(driver, Key.ESCAPE);
    await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0, { message: 'the dialog to close' });
  });
  it('tells a delete FerretDB refuses once, in the tab it was asked from, and leaves the other tab on the collection alone', async () => {
    const { driver } = app;
    const pointer = await realPointer(app.pid());
    // FerretDB has no collation, which the delete sends: it refuses the delete itself.
    const REFUSED_238 =
      /^Document not deleted: MongoDB refused the delete \(code 238 NotImplemented\): .*"collation".* is not implemented yet\. Loaded data retained\.$/;
    const group = (index) => `.editor-group[aria-label="Editor group ${index}"]`;
    /** Per editor group: how often the refusal is told in its tab, and the notices' text. */
    const told = () =>
      driver.executeScript(
        (groups) =>
          groups.map((selector) => {
            const tab = document.querySelector(`${selector} .query-tab`);
            return {
              times: (tab?.textContent ?? '').split('Document not deleted').length - 1,
              notice: tab?.querySelector('.document-deletion [role="alert"] p:last-child')?.textContent ?? null,
            };
          }),
        [group(1), group(2)],
      );
    await openWorkspace(driver, other, 'items');
    await runQuery(driver);
    // A second tab on the same collection, beside the first, run as well.
    await driver.executeScript(
      (id, database) => {
        window.__velnorWorkspace.tabs.open(id, database, 'items', 'side');
      },
      other,
      DATABASE,
    );
    const run = await until(() => driver.findElements(By.css(`${group(2)} .query-tab .query-run`)).then((found) => found[0]), {
      message: 'the second tab',
    });
    await until(() => run.isEnabled(), { message: 'the second run button' });
    await pointer.click(await centre(driver, run));
    await until(() => driver.findElements(By.css(`${group(2)} .query-tab [data-row-index="0"]`)).then((found) => found.length > 0), {
      message: 'the second tab run',
      timeout: 15000,
    });

    await rowMenu(driver, 'Delete document');
    await dialogNamed(driver, 'Delete document?');
    await pointer.click(await centre(driver, await dialogButton(driver, 'Delete document')));
    await until(async () => REFUSED_238.test((await told())[0].notice ?? ''), { message: "FerretDB's refusal", timeout: 15000 });
    await screenshot(driver, 'refused-delete-told-once');

    const [asked, beside] = await told();
    assert.match(asked.notice, REFUSED_238);
    assert.equal(asked.times, 1, `the refusal is told once in its tab: ${JSON.stringify(asked)}`);
    assert.equal(beside.times, 0, `the other tab on the collection is not told of it: ${JSON.stringify(beside)}`);
    const notice = await driver.findElement(By.css(`${group(1)} .document-deletion`));
    const { width, height } = await driver.executeScript(() => ({ width: window.innerWidth, height: window.innerHeight }));
    assert.ok(within(await boxOf(driver, notice), { top: 0, left: 0, bottom: height, right: width }), 'the notice is in view');

    await pointer.click(await centre(driver, await notice.findElement(By.xpath(`.//button[${xpathText('Close')}]`))));
    await until(async () => (await driver.findElements(By.css('.document-deletion'))).length === 0, { message: 'the notice closed' });
  });

  it('shows a refused drop of an index far down the list once, in view above the list', async () => {
    const { driver } = app;
    const pointer = await realPointer(app.pid());
    const COLLECTION = 'catalogue';
    const TITLE = `Indexes: ${DATABASE}.${COLLECTION}`;
    // The collection is gone by the time the drop reaches FerretDB.
    const REFUSED_26 = `MongoDB refused the index change (code 26 NamespaceNotFound): ns not found ${DATABASE}.${COLLECTION}`;
    await bridgeOk(driver, 'insert_document', { id: other, database: DATABASE, collection: COLLECTION, source: '{_id: 1}' });
    const fields = Array.from({ length: 20 }, (_, index) => `f${String(index).padStart(2, '0')}`);
    for (const field of fields)
      await bridgeOk(driver, 'create_index', {
        id: other,
        database: DATABASE,
        collection: COLLECTION,
        definition: ascendingIndex(field),
      });
    await openWorkspace(driver, other, COLLECTION);
    await driver.executeScript(
      (id, database, collection) => {
        void window.__velnorWorkspace.dialogs.open('indexes', { id, database, collection });
      },
      other,
      DATABASE,
      COLLECTION,
    );
    const manager = await dialogNamed(driver, TITLE);
    await until(async () => (await manager.findElements(By.css('.index-list-table tbody tr'))).length === fields.length + 1, {
      message: 'the listed indexes',
      timeout: 15000,
    });
    // Another saved connection to the same server drops the collection.
    await bridgeOk(driver, 'drop_collection', {
      id,
      database: DATABASE,
      collection: COLLECTION,
      confirmation: `${DATABASE}.${COLLECTION}`,
    });

    const drop = await manager.findElement(By.css('button[aria-label="Drop f15_1"]'));
    // Scrolled to, as a user scrolls the list down to the row.
    await driver.executeScript((element) => element.scrollIntoView({ block: 'center' }), drop);
    await pointer.click(await centre(driver, drop));
    await dialogNamed(driver, 'Drop index?');
    await pointer.click(await centre(driver, await dialogButton(driver, 'Drop index')));
    const alerts = () =>
      driver.executeScript(
        (title) =>
          [...document.querySelectorAll(`[role="dialog"][aria-label="${title}"] [role="alert"]`)].map((alert) =>
            alert.textContent.trim(),
          ),
        TITLE,
      );
    await until(async () => (await alerts()).includes(REFUSED_26), { message: 'the refused drop', timeout: 15000 }).catch(
      async (error) => {
        throw new Error(`${error.message}; shown: ${JSON.stringify(await alerts())}`);
      },
    );
    await screenshot(driver, 'refused-index-drop');

    const shown = await driver.executeScript(
      (title, text) => {
        const box = (element) => {
          const { top, bottom, left, right } = element.getBoundingClientRect();
          return { top, bottom, left, right };
        };
        const dialog = document.querySelector(`[role="dialog"][aria-label="${title}"]`);
        const refusals = [...dialog.querySelectorAll('[role="alert"]')].filter((alert) => alert.textContent.trim() === text);
        const row = dialog.querySelector('button[aria-label="Drop f15_1"]').closest('tr');
        return {
          window: { top: 0, bottom: window.innerHeight, left: 0, right: window.innerWidth },
          dialog: box(dialog),
          list: box(dialog.querySelector('.index-list-scroll')),
          refusals: refusals.map(box),
          row: box(row),
        };
      },
      TITLE,
      REFUSED_26,
    );
    const detail = JSON.stringify(shown);
    assert.equal(shown.refusals.length, 1, `the refusal is told once: ${detail}`);
    const [refusal] = shown.refusals;
    assert.ok(within(refusal, shown.dialog) && within(refusal, shown.window), `the refusal is in view: ${detail}`);
    // Above the list, which scrolls on its own: the refusal stays where the
    // scrolled list cannot take it out of view.
    assert.ok(refusal.bottom <= shown.list.top, `the refusal stands above the list: ${detail}`);
    // The list kept its place: the row whose drop was refused is still in view.
    assert.ok(within(shown.row, shown.list) && within(shown.row, shown.dialog), `the refused row is still in view: ${detail}`);

    await keys(driver, Key.ESCAPE);
    await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0, { message: 'the manager to close' });
  });
});
