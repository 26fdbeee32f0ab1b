// Where a refusal lands, in the real window against FerretDB. The user and
// role editor, opened from the connection's menu, filled in by keyboard and
// mouse, sends a new role that FerretDB refuses (it has no role commands): the
// refusal must stand in view beside the button that sent it, and the focus
// must stay on that button. A delete the server refuses leaves its notice in
// the tab it was asked from, not in other workspaces, and the notice closes.
// A collection pasted onto itself through a second saved connection to the
// same server is refused before the dialog asks anything.
//
// FerretDB answers rolesInfo with code 59 too, which leaves the role list
// unread and Create role unavailable; the test tree's loopback proxy answers
// that one read with an empty list. createRole itself reaches FerretDB.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { connectedApp, until } from '../lib/app.mjs';
import { bridgeCall, bridgeOk, focusedLabel, screenshot } from '../lib/frame.mjs';
import { explorerRow, openMenuOn } from '../lib/explorerUi.mjs';
import { proxyTo } from '../lib/mongoProxy.mjs';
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
      const row = await until(
        () => driver.findElements(By.css('.explorer-connection-row[aria-label="Refusals FerretDB"]')).then((found) => found[0]),
        { message: 'the connection row' },
      );
      await driver.executeScript((element) => element.focus(), row);
      await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.F10).keyUp(Key.SHIFT).perform();
      await chooseMenuEntry(driver, 'Manage users and roles…');
      await dialogNamed(driver, 'Users and roles');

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

      await keys(driver, Key.ESCAPE);
      await dialogNamed(driver, 'Discard changes?');
      await (await dialogButton(driver, 'Discard changes')).click();
      await (await dialogButton(driver, 'Close')).click();
      await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0, {
        message: 'the manager to close',
      });
    } finally {
      proxy.answer('rolesInfo', undefined);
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
});
