// Users and roles in the real window, against a FerretDB of this file's own
// started with user management (the shared test server runs without it):
// creating a user, changing its password (checked by logging in with it) and
// deleting it; FerretDB's own refusals; write protection; a disconnect that
// freezes the manager; and the keyboard. FerretDB has no roles: for the role
// list, a built-in role and the visual privilege editor, the test tree's
// loopback proxy answers rolesInfo with fixtures shaped like MongoDB 7.0's
// replies. Everything else the proxy passes through to FerretDB.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { launch, until } from '../lib/app.mjs';
import { bridgeCall, bridgeOk, focusedLabel, screenshot, useTheme } from '../lib/frame.mjs';
import { startFerretDb } from '../lib/ferretdb.mjs';
import { assertFocusedClear, dialogLayout } from '../lib/dialogLayout.mjs';
import { focusWindow, press as pressKeys, tabUntil, typeThenPress } from '../lib/keyboard.mjs';
import { mongoProxy } from '../lib/mongoProxy.mjs';
import { centre, realPointer } from '../lib/pointer.mjs';
import { DATABASE, chooseMenuEntry, dialogButton, dialogNamed, keys, openWorkspace, xpathText } from '../lib/workspaceUi.mjs';

const shiftF10 = (driver) => driver.actions().keyDown(Key.SHIFT).sendKeys(Key.F10).keyUp(Key.SHIFT).perform();
const APPLIED = 'Access change applied. Reload to see the current permissions.';
// A change the server refuses carries its code and its own words after the sentence.
const REFUSED_238 =
  /^MongoDB rejected the access-management command \(code 238 NotImplemented\): updateUser: support for field "roles" .* is not implemented yet\.$/;
const REFUSED_CREATE_238 =
  /^MongoDB rejected the access-management command \(code 238 NotImplemented\): createUser: support for field "roles" .* is not implemented yet\.$/;
const ROLES_UNREAD_59 = "Could not read users and roles: no such command: 'rolesInfo' (code 59 CommandNotFound).";
const STALE = 'The connection changed or disconnected. Close and reopen this manager to reload its current target.';

const managerDialog = (driver) => dialogNamed(driver, 'Users and roles');
const managerText = async (driver) => (await managerDialog(driver)).getText();

const press = async (driver, text) => (await dialogButton(driver, text)).click();

/** The field labelled `label` in a wrapping label. */
const field = (driver, label) =>
  until(
    () =>
      driver
        .findElements(By.xpath(`//label[span[${xpathText(label)}]]/*[self::input or self::textarea or self::select]`))
        .then((found) => found[0]),
    {
      message: `the field ${label}`,
    },
  );
const passwordField = (driver) =>
  until(() => driver.findElements(By.css('input[autocomplete="new-password"]')).then((found) => found[0]), {
    message: 'the password field',
  });

const alertTexts = (driver) =>
  driver.executeScript(() =>
    [...document.querySelectorAll('[role="dialog"] [role="alert"]')].map((alert) => alert.textContent.trim()),
  );
// What a dialog showed when an awaited alert did not come: its alerts, its
// status lines, its selected tabs and the focused element.
const dialogState = (driver) =>
  driver.executeScript(() => {
    const all = (selector) => [...document.querySelectorAll(selector)].map((element) => element.textContent.trim());
    const active = document.activeElement;
    return {
      alerts: all('[role="dialog"] [role="alert"]'),
      statuses: all('[role="dialog"] [role="status"]'),
      selectedTabs: all('[role="dialog"] [role="tab"][aria-selected="true"]'),
      focused: active ? `${active.tagName} ${active.getAttribute('aria-label') ?? active.textContent.trim().slice(0, 40)}` : null,
    };
  });
const untilAlert = (driver, text) =>
  until(async () => (await alertTexts(driver)).some((shown) => (text instanceof RegExp ? text.test(shown) : shown === text)), {
    message: `the alert ${text}`,
  }).catch(async (error) => {
    throw new Error(`${error.message}; shown: ${JSON.stringify(await dialogState(driver))}`);
  });
const untilNotice = (driver, text) =>
  until(() => driver.executeScript((text) => document.querySelector('.access-notice')?.textContent === text, text), {
    message: `the notice ${text}`,
  });
const tableNames = (driver) =>
  driver.executeScript(() =>
    [...document.querySelectorAll('.access-manager table tbody tr td:first-child')].map((cell) => cell.textContent),
  );

/** Waits for a name in the manager's list; a timeout says what the manager showed instead. */
const untilListed = (driver, name) =>
  until(async () => (await tableNames(driver)).includes(name), { message: `${name} in the list` }).catch(async (error) => {
    const shown = await driver.executeScript(() => document.querySelector('.access-manager')?.innerText ?? '(no manager)');
    throw new Error(`${error.message}; the manager showed: ${JSON.stringify(shown)}`);
  });

/** Opens the manager from the connection row's menu, by keyboard. */
async function openFromConnection(driver, name) {
  const row = await until(
    () => driver.findElements(By.css(`.explorer-connection-row[aria-label=${JSON.stringify(name)}]`)).then((f) => f[0]),
    { message: 'the connection row' },
  );
  await driver.executeScript((element) => element.focus(), row);
  await shiftF10(driver);
  await chooseMenuEntry(driver, 'Manage users and roles…');
  await managerDialog(driver);
}

async function closeManager(driver) {
  await press(driver, 'Close');
  await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0, {
    message: 'the manager to close',
  });
}

describe('users and roles', () => {
  const password = randomBytes(12).toString('hex');
  let server;
  let proxy;
  let app;
  let id;
  let guarded;
  const uri = (user, secret) =>
    `mongodb://${encodeURIComponent(user)}:${encodeURIComponent(secret)}@127.0.0.1:${new URL(proxy.uri).port}/?authSource=admin`;
  /** Whether `user` logs in with `secret`, tried as a connection string draft. */
  const logsIn = async (driver, user, secret) => (await bridgeCall(driver, 'test_connection_draft', { uri: uri(user, secret) })).ok;

  before(async () => {
    server = await startFerretDb([
      '--test-enable-new-auth',
      '--setup-database=admin',
      '--setup-username=root',
      `--setup-password=${password}`,
    ]);
    proxy = await mongoProxy({ host: server.host, port: server.port });
    app = await launch();
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    id = (await bridgeOk(driver, 'create_connection', { draft: { name: 'Access FerretDB', uri: uri('root', password) } })).id;
    guarded = (
      await bridgeOk(driver, 'create_connection', { draft: { name: 'Access guarded', uri: uri('root', password) }, protect: true })
    ).id;
    await bridgeOk(driver, 'connect_connection', { id });
    await bridgeOk(driver, 'create_collection', { id, database: DATABASE, collection: 'items' });
    await driver.navigate().refresh();
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    await openWorkspace(driver, id, 'items');
  });
  after(async () => {
    await app?.close();
    proxy?.close();
    await server?.stop();
  });

  it('creates a user with an empty role list, changes its password and deletes it', async () => {
    const { driver } = app;
    await openFromConnection(driver, 'Access FerretDB');
    await untilListed(driver, 'root');
    assert.match(await managerText(driver), /Access FerretDB \/ admin · MongoDB access management/);
    await screenshot(driver, 'access-user-list');

    await press(driver, 'Create user');
    await (await field(driver, 'User name')).sendKeys('access_ana');
    await (await passwordField(driver)).sendKeys('first-secret-1');
    await screenshot(driver, 'access-user-editor');
    await (await passwordField(driver)).sendKeys(Key.ENTER);
    await untilNotice(driver, APPLIED);
    await untilListed(driver, 'access_ana');
    assert.equal(await logsIn(driver, 'access_ana', 'first-secret-1'), true);

    await press(driver, 'Open access_ana');
    await until(async () => (await managerText(driver)).includes('Edit user'), { message: 'the user editor' });
    assert.equal(await (await dialogButton(driver, 'Cancel')).isEnabled(), true);
    const save = await driver.findElement(By.xpath(`//button[${xpathText('Save changes')}]`));
    assert.equal(await save.isEnabled(), false, 'nothing to save yet');
    await (await passwordField(driver)).sendKeys('second-secret-2');
    await press(driver, 'Save changes');
    await untilNotice(driver, APPLIED);
    assert.equal(await logsIn(driver, 'access_ana', 'second-secret-2'), true);
    assert.equal(await logsIn(driver, 'access_ana', 'first-secret-1'), false);

    await press(driver, 'Delete access_ana');
    const question = await dialogNamed(driver, 'Confirm user deletion');
    assert.equal((await question.getRect()).width, 520, "the kit's one width for questions");
    assert.match(await question.getText(), /Delete user admin\.access_ana on Access FerretDB\?/);
    await press(driver, 'Delete user');
    await untilNotice(driver, APPLIED);
    await until(async () => {
      const names = await tableNames(driver);
      return names.includes('root') && !names.includes('access_ana');
    });
    await closeManager(driver);
  });

  it("shows FerretDB's refusal of a role row, keeps the editor and empties the password", async () => {
    const { driver } = app;
    const made = await bridgeOk(driver, 'change_access', {
      id,
      database: 'admin',
      edit: { kind: 'user', action: 'create', name: 'access_bo', definition: '{ roles: [] }', password: 'bo-secret-1' },
    });
    assert.equal(made.status, 'applied');
    await openFromConnection(driver, 'Access FerretDB');
    await untilListed(driver, 'access_bo');
    await press(driver, 'Open access_bo');
    await until(async () => (await managerText(driver)).includes('Edit user'));
    await press(driver, 'Add role');
    const role = await until(() => driver.findElements(By.css('.access-manager input[role="combobox"]')).then((found) => found[1]));
    await role.sendKeys('read');
    await (await passwordField(driver)).sendKeys('bo-secret-2');
    await press(driver, 'Save changes');
    await untilAlert(driver, REFUSED_238);
    assert.match(await managerText(driver), /Edit user/);
    assert.equal(await (await passwordField(driver)).getAttribute('value'), '');
    assert.equal(await role.getAttribute('value'), 'read');
    assert.equal(await logsIn(driver, 'access_bo', 'bo-secret-1'), true, 'the refused change left the password alone');

    // Escape with a changed form asks first; "Discard changes" returns to the list.
    await keys(driver, Key.ESCAPE);
    await dialogNamed(driver, 'Discard changes?');
    await press(driver, 'Discard changes');
    await untilListed(driver, 'access_bo');
    assert.equal(await focusedLabel(driver), 'Close');
    await closeManager(driver);
  });

  // The refusal stands in the action row, which it makes taller; the password
  // field it empties takes the focus from the button it disabled and must come
  // into view whole, with its label, from where the user left the form: down
  // at its last role row.
  for (const { width, height } of [
    { width: 1000, height: 700 },
    { width: 800, height: 600 },
  ]) {
    it(`shows the emptied "New password" whole with its label after a long refusal, in a ${width}×${height} window`, async () => {
      const { driver } = app;
      const pointer = await realPointer(app.pid());
      const before = await driver.manage().window().getRect();
      await driver.manage().window().setRect({ width, height });
      await until(() => driver.executeScript((w, h) => innerWidth === w && innerHeight === h, width, height), {
        message: `the window at ${width}×${height}`,
      });
      const click = async (element) => pointer.click(await centre(driver, element));
      try {
        await openFromConnection(driver, 'Access FerretDB');
        await untilListed(driver, 'root');
        await click(await dialogButton(driver, 'Create user'));
        await click(await field(driver, 'User name'));
        focusWindow();
        typeThenPress(`access_${width}`);
        await click(await passwordField(driver));
        typeThenPress('cy-secret-1');
        // Three roles by keyboard, Tab going round the dialog to each new row: each
        // "Add role" adds a row above the button, down which the form scrolls; the
        // server's refusal names all three.
        await click(await dialogButton(driver, 'Add role'));
        for (const [index, name] of ['read', 'readWrite', 'dbAdmin'].entries()) {
          if (index > 0) {
            await tabUntil(driver, focusedLabel, 'Add role');
            pressKeys('space');
          }
          await until(async () => (await driver.findElements(By.css(`input[aria-label="Role name ${index + 1}"]`))).length > 0, {
            message: `role row ${index + 1}`,
          });
          await tabUntil(driver, focusedLabel, `Role name ${index + 1}`);
          typeThenPress(name);
          await until(
            async () =>
              (await driver.findElement(By.css(`input[aria-label="Role name ${index + 1}"]`)).getAttribute('value')) === name,
            { message: `the role ${name}` },
          );
        }
        await click(await dialogButton(driver, 'Create user'));
        await untilAlert(driver, REFUSED_CREATE_238);
        const layout = await until(
          async () => {
            const shown = await dialogLayout(driver);
            return shown.focused?.name === 'New password' && shown;
          },
          { message: 'the focus on the emptied password' },
        );
        await screenshot(driver, `access-refused-password-${width}x${height}`);
        assert.equal(await (await passwordField(driver)).getAttribute('value'), '');
        assert.ok(layout.scrolls, `the dialog scrolls its content: ${JSON.stringify(layout)}`);
        assertFocusedClear(layout, 'New password');

        pressKeys('Escape');
        await dialogNamed(driver, 'Discard changes?');
        await press(driver, 'Discard changes');
        await untilListed(driver, 'root');
        await closeManager(driver);
      } finally {
        await driver.manage().window().setRect({ width: before.width, height: before.height });
        // A case that failed leaves the manager open; the page loaded again starts the next one afresh.
        if ((await driver.findElements(By.css('[role="dialog"]'))).length > 0) {
          await driver.navigate().refresh();
          await until(() => driver.findElements(By.css('.connection-manager, [role="tree"]')).then((found) => found.length > 0));
          await openWorkspace(driver, id, 'items');
        }
      }
    });
  }

  it('switches tabs and databases by keyboard and shows the back end text for rolesInfo', async () => {
    const { driver } = app;
    await openFromConnection(driver, 'Access FerretDB');
    await untilListed(driver, 'root');
    const users = await driver.findElement(By.xpath(`//*[@role='tab'][${xpathText('Users')}]`));
    await users.sendKeys(Key.ARROW_RIGHT);
    await untilAlert(driver, ROLES_UNREAD_59);
    assert.equal(await focusedLabel(driver), 'Roles');
    await keys(driver, Key.HOME);
    await untilListed(driver, 'root');
    assert.equal(await focusedLabel(driver), 'Users');

    await press(driver, 'Change database');
    const chooser = await field(driver, 'Authentication database');
    assert.equal(await driver.executeScript((element) => document.activeElement === element, chooser), true);
    await keys(driver, Key.ESCAPE);
    await until(async () => (await driver.findElements(By.css('.access-database-chooser'))).length === 0);
    assert.equal(await focusedLabel(driver), 'Change database');
    assert.equal((await driver.findElements(By.css('[role="dialog"][aria-label="Users and roles"]'))).length, 1);
    await keys(driver, Key.ENTER);
    const typed = await field(driver, 'Authentication database');
    await typed.sendKeys(Key.chord(Key.CONTROL, 'a'));
    await typed.sendKeys(Key.BACK_SPACE);
    await typed.sendKeys(DATABASE);
    await typed.sendKeys(Key.ENTER);
    await until(async () => (await managerText(driver)).includes(`Access FerretDB / ${DATABASE} ·`)).catch(async (error) => {
      await screenshot(driver, 'access-failed');
      throw new Error(`${error.message}: ${await typed.getAttribute('value')} ${await focusedLabel(driver)}`);
    });
    await until(async () => (await managerText(driver)).includes('No users in this database.'));
    await keys(driver, Key.ESCAPE);
    await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0);
  });

  it('lists roles, views a built-in role and edits privileges visually (roles answered by the proxy)', async () => {
    const { driver } = app;
    // FerretDB answers rolesInfo with code 59; these replies stand in for a server with roles.
    const custom = {
      role: 'access_reporter',
      db: 'admin',
      isBuiltin: false,
      roles: [{ role: 'read', db: 'shop' }],
      inheritedRoles: [{ role: 'read', db: 'shop' }],
      privileges: [
        { resource: { db: 'shop', collection: 'orders' }, actions: ['find', 'customAction'] },
        { resource: { cluster: true }, actions: ['listDatabases'] },
      ],
    };
    const builtin = { role: 'read', db: 'admin', isBuiltin: true, roles: [], privileges: [] };
    proxy.answer('rolesInfo', { roles: [custom, builtin], ok: 1 });
    try {
      await openFromConnection(driver, 'Access FerretDB');
      await untilListed(driver, 'root');
      await driver.findElement(By.xpath(`//*[@role='tab'][${xpathText('Roles')}]`)).click();
      await until(async () => (await tableNames(driver)).length === 2, { message: 'the role list' });
      assert.deepEqual(await tableNames(driver), ['access_reporter', 'read Built-in']);
      assert.equal(await (await driver.findElement(By.css('button[aria-label="Delete read"]'))).isEnabled(), false);
      await screenshot(driver, 'access-role-list');

      proxy.answer('rolesInfo', { roles: [builtin], ok: 1 });
      await press(driver, 'Open read');
      await until(async () => (await managerText(driver)).includes('View built-in role'));
      assert.equal(await driver.executeScript(() => document.querySelector('.access-details').open), true);
      assert.equal((await driver.findElements(By.xpath(`//button[${xpathText('Save changes')}]`))).length, 0);
      await press(driver, 'Back');
      await until(async () => (await tableNames(driver)).length === 2);

      proxy.answer('rolesInfo', { roles: [custom], ok: 1 });
      await press(driver, 'Open access_reporter');
      await until(async () => (await managerText(driver)).includes('Edit role'));
      const editor = await driver.findElement(By.css('.privilege-editor'));
      await until(async () => (await editor.getText()).includes('Unlisted action preserved: customAction'));
      assert.match(await editor.getText(), /Find documents find\s+Read documents and run read-only queries\./);
      const save = await driver.findElement(By.xpath(`//button[${xpathText('Save changes')}]`));
      assert.equal(await save.isEnabled(), false);
      await driver.executeScript((element) => element.scrollIntoView({ block: 'start' }), editor);
      await screenshot(driver, 'access-privilege-editor');

      // The picker: actions for the cluster row, "top" added by keyboard.
      const clusterRow = await driver.findElement(By.xpath(`//fieldset[legend[${xpathText('Privilege 2')}]]`));
      await clusterRow.findElement(By.xpath(`.//button[${xpathText('Add allowed action')}]`)).sendKeys(Key.ENTER);
      const picker = await dialogNamed(driver, 'Add allowed actions');
      assert.doesNotMatch(await picker.getText(), /listDatabases/);
      await (await field(driver, 'Search actions')).sendKeys('usage');
      const top = await until(() =>
        driver.findElements(By.css('.privilege-action-picker input[type="checkbox"]')).then((f) => f.length === 1 && f[0]),
      );
      await top.sendKeys(Key.SPACE);
      await screenshot(driver, 'access-action-picker');
      await press(driver, 'Add selected actions');
      await until(async () => (await editor.getText()).includes('Usage by collection'));
      await until(() => save.isEnabled());

      // Advanced BSON shows the rows as text; switching back reads it again through the back end.
      const visual = await driver.findElement(
        By.xpath(`//*[contains(@class, 'privilege-editor')]//*[@role='tab'][${xpathText('Visual')}]`),
      );
      await driver.executeScript((element) => element.focus(), visual);
      await keys(driver, Key.END);
      const text = await until(() => driver.findElements(By.css('textarea[aria-label="Direct privileges"]')).then((f) => f[0])).catch(
        async (error) => {
          await screenshot(driver, 'access-failed');
          throw new Error(`${error.message}: ${await focusedLabel(driver)} ${JSON.stringify(await alertTexts(driver))}`);
        },
      );
      assert.match(await text.getAttribute('value'), /"listDatabases",\n\s+"top"/);
      await text.sendKeys(Key.chord(Key.CONTROL, 'a'));
      await text.sendKeys('{}');
      // WebDriver may answer the keys before the page has taken the last of
      // them: one taken after the click below starts the text over, which
      // drops the switch's answer and its refusal with it. The page has the
      // text once the field holds it (its input handler runs as it changes).
      await until(async () => (await text.getAttribute('value')) === '{}', { message: 'the typed text in the field' });
      await driver.findElement(By.xpath(`//*[contains(@class, 'privilege-editor')]//*[@role='tab'][${xpathText('Visual')}]`)).click();
      await untilAlert(driver, 'Privileges must be an array. Keep editing in Advanced BSON.');
      assert.equal(await text.getAttribute('value'), '{}');
      await keys(driver, Key.ESCAPE);
      await dialogNamed(driver, 'Discard changes?');
      await press(driver, 'Discard changes');
      await closeManager(driver);
    } finally {
      proxy.answer('rolesInfo', undefined);
    }
  });

  it('shows the write-protection refusal as it came', async () => {
    const { driver } = app;
    await bridgeOk(driver, 'connect_connection', { id: guarded });
    await driver.executeScript((guarded) => window.__velnorWorkspace.switch(guarded), guarded);
    // The workspace's explorer connects on its own (a new client, replacing
    // the one above); the manager opened before that has ended would read
    // through the replaced client.
    await until(
      () =>
        driver.executeScript((guarded) => {
          const session = window.__velnorWorkspace.session(guarded);
          return session.connected && !session.connecting;
        }, guarded),
      { message: 'the workspace to connect' },
    );
    await openWorkspace(driver, guarded, 'items');
    const expected = await bridgeOk(driver, 'change_access', {
      id: guarded,
      database: 'admin',
      edit: { kind: 'user', action: 'drop', name: 'access_bo', definition: '{}' },
    });
    assert.equal(expected.status, 'blocked');
    // Protection's own words, without the program's internal marker.
    assert.match(expected.message, /^Write protected\. /);
    // Told as a change never sent, in the protection's own words.
    const shown = `Access change not sent: nothing reached MongoDB. ${expected.message.replace(/[.\s]*$/u, '')}.`;
    await openFromConnection(driver, 'Access guarded');
    await untilListed(driver, 'access_bo');
    await press(driver, 'Delete access_bo');
    await press(driver, 'Delete user');
    await until(
      () =>
        driver.executeScript(
          (text) => [...document.querySelectorAll('[role="dialog"] .connection-error')].some((node) => node.textContent === text),
          shown,
        ),
      { message: 'the write-protection text' },
    );
    await press(driver, 'Cancel');
    await closeManager(driver);
    await driver.executeScript((id) => window.__velnorWorkspace.switch(id), id);
    await openWorkspace(driver, id, 'items');
  });

  it('freezes on a disconnect and stays frozen after reconnecting', async () => {
    const { driver } = app;
    await openFromConnection(driver, 'Access FerretDB');
    await untilListed(driver, 'root');
    await driver.executeScript((id) => window.__velnorWorkspace.invalidate(id), id);
    await bridgeOk(driver, 'disconnect_connection', { id });
    await untilAlert(driver, STALE);
    await bridgeOk(driver, 'connect_connection', { id });
    await driver.executeScript((id) => window.__velnorWorkspace.connected(id), id);
    const controls = await driver.executeScript(() =>
      [...document.querySelectorAll('.access-manager button, .access-manager [role="tab"]')]
        .filter((element) => element.textContent.trim() !== 'Close')
        .map((element) => [element.textContent.trim(), element.disabled || element.getAttribute('aria-disabled') === 'true']),
    );
    assert.ok(controls.length >= 6, JSON.stringify(controls));
    for (const [label, disabled] of controls) assert.equal(disabled, true, `${label} stays disabled`);
    await untilAlert(driver, STALE);
    await screenshot(driver, 'access-stale');
    await closeManager(driver);

    // A new manager reads the reconnected connection; the light theme dresses it like every other dialog.
    await useTheme(driver, 'light');
    await openFromConnection(driver, 'Access FerretDB');
    await untilListed(driver, 'root');
    assert.deepEqual(await alertTexts(driver), []);
    await screenshot(driver, 'access-user-list-light');
    await closeManager(driver);
  });

  it('tells a refused login and a listing the server refuses as what they are', async () => {
    const { driver } = app;
    const wrong = await bridgeOk(driver, 'create_connection', {
      draft: { name: 'Access wrong password', uri: uri('root', 'not-it') },
    });
    const anonymous = await bridgeOk(driver, 'create_connection', { draft: { name: 'Access anonymous', uri: proxy.uri } });
    await driver.navigate().refresh();
    await until(() => driver.findElements(By.css('.connection-manager, [role="tree"]')).then((found) => found.length > 0));
    if ((await driver.findElements(By.css('.connection-manager'))).length === 0) {
      await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
      await chooseMenuEntry(driver, 'Manage connections');
    }
    const card = (name) =>
      until(
        () =>
          driver.executeScript(
            (name) => [...document.querySelectorAll('.connection-card')].find((item) => item.textContent.includes(name)) ?? null,
            name,
          ),
        { message: `the card of ${name}` },
      );
    // Connect by keyboard on the card with the wrong password.
    (await (await card('Access wrong password')).findElement(By.css('button.primary-action'))).sendKeys(Key.ENTER);
    const said = await until(
      async () => {
        const text = await (await card('Access wrong password')).findElements(By.css('.connection-card-message'));
        const shown = text.length > 0 ? await text[0].getText() : '';
        return shown.startsWith('could not connect') ? shown : null;
      },
      { message: "the card's message" },
    );
    assert.equal(
      said,
      'could not connect to MongoDB: authentication failed. Check the user name, password and authentication database.',
    );
    assert.ok(!said.includes('not-it'));
    await screenshot(driver, 'access-login-refused');

    // "Test details" in the form names the refused login in the same words.
    await driver.findElement(By.xpath('//button[normalize-space()="Add"]')).sendKeys(Key.ENTER);
    await driver.switchTo().activeElement().sendKeys('Access test details');
    const field = await until(() => driver.findElements(By.css('.connection-secret-input > input')).then((found) => found[0]), {
      message: 'the connection string field',
    });
    await field.sendKeys(Key.chord(Key.CONTROL, 'a'));
    await field.sendKeys(Key.BACK_SPACE);
    await field.sendKeys(uri('root', 'not-it'));
    await driver.findElement(By.xpath('//button[normalize-space()="Test details"]')).sendKeys(Key.ENTER);
    const tested = await until(
      () =>
        driver.executeScript(
          () => document.querySelector('.connection-manager > .connection-error[role="alert"]')?.textContent.trim() ?? null,
        ),
      { message: "the form's answer to Test details" },
    );
    assert.equal(tested, said);
    await screenshot(driver, 'access-test-details-refused');
    await driver.findElement(By.xpath('//button[normalize-space()="Cancel"]')).sendKeys(Key.ENTER);

    // Without a login the ping answers, so the connection stands; the explorer
    // says why the server refused to list its databases.
    (await (await card('Access anonymous')).findElement(By.css('button.primary-action'))).sendKeys(Key.ENTER);
    const refusal = await until(
      () => driver.executeScript(() => document.querySelector('.explorer-status.connection-error[role="alert"]')?.textContent ?? null),
      { message: "the explorer's refusal" },
    );
    assert.match(refusal, /^could not list MongoDB metadata: .*requires authentication \(code 13/);
    await screenshot(driver, 'access-listing-refused');
    await bridgeOk(driver, 'disconnect_connection', { id: anonymous.id });
    for (const removed of [wrong.id, anonymous.id]) await bridgeOk(driver, 'remove_connection', { id: removed });
  });
});
