// The index manager in the real window against the real FerretDB: opened from
// the explorer's collection menu, an index created from a sampled property,
// the same index refused as identical, FerretDB's refusal of hidden indexes
// shown without a reload, a renaming rebuild (which the server lets build only
// in place of the old index), a same-name rebuild put back by
// the server's refusal, a change that ends after the dialog closed, the
// read-only admin database, and the key order moved by keyboard.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { launch, makeHome, removeHome, until, untilFrame } from '../lib/app.mjs';
import { bridgeOk, focusedLabel, keys, screenshot } from '../lib/frame.mjs';

// The Node.js driver of the scripts' tools sets up the data and the admin
// collection as another client would.
const toolsRequire = createRequire(new URL('../../scripts/tools/', import.meta.url));
const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const DATABASE = `indexes_${process.pid}`;
const COLLECTION = 'people';
const ADMIN_COLLECTION = `indexes_e2e_${process.pid}`;
const TITLE = `Indexes: ${DATABASE}.${COLLECTION}`;
const NAMESPACE_RULE = 'Indexes cannot be changed in the admin, local or config databases or on system collections.';

const onModel = (driver, body, ...args) => driver.executeScript(`return (${body})(window.__velnorWorkspace, ...arguments)`, ...args);
const shot = (driver, name) => screenshot(driver, `indexes-${name}`);
const dialogTitles = (driver) =>
  driver.executeScript(() =>
    [...document.querySelectorAll('[role="dialog"]')]
      .filter((dialog) => dialog.getClientRects().length > 0)
      .map((dialog) => dialog.getAttribute('aria-label')),
  );
const activeLabel = focusedLabel;
/** The manager's rows as [name, keys, properties, size, used]. */
const rows = (driver) =>
  driver.executeScript(() =>
    [...document.querySelectorAll('.index-list-table tbody tr')].map((row) => [
      row.querySelector('summary').textContent,
      ...[...row.cells].slice(1, 5).map((cell) => cell.textContent),
    ]),
  );
const rowNames = async (driver) => (await rows(driver)).map((row) => row[0]);
/** The outcome paragraph: [role, text], or null. */
const outcome = (driver) =>
  driver.executeScript(() => {
    const element = document.querySelector('.index-outcome');
    return element ? [element.getAttribute('role'), element.textContent] : null;
  });
const button = (driver, label) =>
  until(() => driver.findElements(By.css(`[role="dialog"] button[aria-label="${label}"]`)).then((found) => found[0]), {
    message: `the button ${label}`,
  });
const buttonWithText = (driver, text) =>
  until(
    () =>
      driver.executeScript(
        (text) =>
          [...document.querySelectorAll('[role="dialog"] button')].reverse().find((element) => element.textContent.trim() === text),
        text,
      ),
    { message: `the button ${text}` },
  );

/** Counts the list_indexes calls the page sends and keeps every busy label it shows. */
const instrument = (driver) =>
  driver.executeScript(() => {
    if (window.__indexTest) return;
    const handler = window.webkit.messageHandlers.velnor;
    const original = handler.postMessage;
    // Held by the page: a handler object nobody holds may be collected and
    // handed out afresh, without the wrapper below.
    window.__indexTestHandler = handler;
    const record = (window.__indexTest = { lists: 0, busy: [] });
    handler.postMessage = function postMessage(message) {
      if (/^\{"cmd":"list_indexes"/.test(message)) record.lists++;
      return original.call(handler, message);
    };
    new MutationObserver(() => {
      const text = document.querySelector('.index-busy span')?.textContent;
      if (text && record.busy[record.busy.length - 1] !== text) record.busy.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
const record = (driver) => driver.executeScript(() => ({ ...window.__indexTest }));
const untilIdle = (driver) =>
  until(
    () =>
      driver.executeScript(
        () =>
          document.querySelector('.index-busy') === null && !document.querySelector('.index-toolbar button:nth-child(2)')?.disabled,
      ),
    {
      message: 'the change and the list to settle',
      timeout: 20000,
    },
  );

/** The explorer's "Collection tools" ▸ "Manage indexes…" on the collection, by keyboard. */
async function openFromExplorer(driver) {
  const label = () =>
    driver.executeScript(() => {
      const element = document.activeElement;
      const menuLabel = element?.querySelector(':scope > .context-menu-label');
      return menuLabel?.textContent ?? (element?.getAttribute('aria-label') || element?.textContent.trim() || '');
    });
  if ((await driver.findElements(By.css('[aria-label="Search databases / collections"]'))).length === 0) {
    await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
    await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]));
    for (let step = 0; step < 10 && (await label()) !== 'Back to workspace'; step++) await keys(driver, Key.ARROW_DOWN);
    await keys(driver, Key.ENTER);
  }
  const search = await until(
    () => driver.findElements(By.css('[aria-label="Search databases / collections"]')).then((found) => found[0]),
    { message: 'the explorer' },
  );
  await search.clear();
  await search.sendKeys(DATABASE);
  const item = await until(
    () =>
      driver.executeScript(
        (name) =>
          [...document.querySelectorAll('.explorer-tree [role="treeitem"]')].find(
            (element) => element.querySelector('.explorer-name')?.textContent === name,
          ),
        COLLECTION,
      ),
    { message: 'the collection item' },
  );
  await driver.executeScript((element) => element.focus(), item);
  await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.F10).keyUp(Key.SHIFT).perform();
  await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]), { message: 'the menu' });
  for (let step = 0; step < 20 && (await label()) !== 'Collection tools'; step++) await keys(driver, Key.ARROW_DOWN);
  await keys(driver, Key.ARROW_RIGHT);
  for (let step = 0; step < 10 && (await label()) !== 'Manage indexes…'; step++) await keys(driver, Key.ARROW_DOWN);
  assert.equal(await label(), 'Manage indexes…');
  await keys(driver, Key.ENTER);
  await until(async () => (await dialogTitles(driver)).includes(TITLE), { message: 'the index manager' });
  await until(async () => (await rowNames(driver)).includes('_id_'), { message: 'the listed indexes' });
}

/** Opens the editor of a row (or the new-index editor) and waits for its sample. */
async function openEditor(driver, name) {
  await (name === undefined ? buttonWithText(driver, 'Create index') : button(driver, `Edit ${name}`)).then((element) =>
    element.click(),
  );
  await until(() => driver.findElements(By.css('.index-editor')).then((found) => found.length > 0), { message: 'the editor' });
  await until(() => driver.executeScript(() => document.querySelector('.index-sample') === null), { message: 'the sample' });
}

const closeDialog = async (driver) => {
  await keys(driver, Key.ESCAPE);
  await until(async () => (await dialogTitles(driver)).length === 0, { message: 'the dialog to close' });
};

describe('the index manager in the window', () => {
  const home = makeHome();
  let app;
  let id;
  let mongo;

  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    const { MongoClient } = toolsRequire('mongodb');
    mongo = new MongoClient(serverUri);
    await mongo.connect();
    await mongo
      .db(DATABASE)
      .collection(COLLECTION)
      .insertMany([
        { _id: 1, name: 'Ada', address: { city: 'London' }, age: 36 },
        { _id: 2, name: 'Grace', address: { city: 'New York' }, age: 45 },
      ]);
    await mongo.db('admin').collection(ADMIN_COLLECTION).insertOne({ _id: 1, tag: 'a' });
    await mongo.db('admin').collection(ADMIN_COLLECTION).createIndex({ tag: 1 });
    // The first run saves the connection; the frame lists connections at its start.
    const first = await launch({ home });
    try {
      await untilFrame(first.driver);
      id = (await bridgeOk(first.driver, 'create_connection', { draft: { name: 'Index server', uri: serverUri } })).id;
    } finally {
      await first.close();
    }
    app = await launch({ home });
    await untilFrame(app.driver);
    await onModel(app.driver, (model, id) => model.invalidate(id), id);
    assert.equal(await bridgeOk(app.driver, 'connect_connection', { id }), null);
    await onModel(app.driver, (model, id) => model.connected(id), id);
    await instrument(app.driver);
  });
  after(async () => {
    await app?.close();
    removeHome(home);
    await mongo?.db(DATABASE).dropDatabase();
    await mongo
      ?.db('admin')
      .collection(ADMIN_COLLECTION)
      .drop()
      .catch(() => {});
    await mongo?.close();
  });

  it('creates an index from a sampled property and refuses the same one again', async () => {
    const { driver } = app;
    await openFromExplorer(driver);
    const subtitle = await driver.findElement(By.css('.index-target')).getText();
    assert.equal(subtitle, `Index server / ${DATABASE}.${COLLECTION}`);
    // FerretDB refuses $indexStats: no row has a use count.
    assert.deepEqual(
      (await rows(driver)).map((row) => row[4]),
      ['—'],
    );

    await openEditor(driver);
    assert.equal(await activeLabel(driver), 'Filter properties');
    await keys(driver, 'city');
    const entries = await driver.executeScript(() =>
      [...document.querySelectorAll('.index-property')].map((entry) => entry.getAttribute('aria-label')),
    );
    assert.deepEqual(entries, ['Add address.city']);
    await (await button(driver, 'Add address.city')).click();
    const preview = await driver.findElement(By.css('[aria-label="Command preview"]')).getText();
    assert.equal(preview, `db.getCollection("${COLLECTION}").createIndex(\n  { "address.city": 1 },\n  { name: "address.city_1" }\n)`);
    await shot(driver, 'editor');
    await (await buttonWithText(driver, 'Create index')).click();
    await until(async () => (await outcome(driver))?.[1] === 'Created index address.city_1.', { message: 'the outcome' });
    assert.deepEqual(await outcome(driver), ['status', 'Created index address.city_1.']);
    await untilIdle(driver);
    const created = (await rows(driver)).find((row) => row[0] === 'address.city_1');
    assert.ok(created, 'the new index is listed');
    assert.equal(created[1], 'address.city: 1');
    assert.match(created[3], /^\d+(\.\d)? (B|KB|MB)$/);
    assert.equal(created[4], '—');
    await shot(driver, 'list');

    // The same index again: the server reports no new index; the editor keeps its form.
    await openEditor(driver);
    await (await button(driver, 'Add address.city')).click();
    const before = (await record(driver)).lists;
    await (await buttonWithText(driver, 'Create index')).click();
    await until(async () => (await outcome(driver))?.[0] === 'alert', { message: 'the refusal' });
    assert.deepEqual(await outcome(driver), ['alert', 'An identical index already exists.']);
    assert.equal(await driver.findElement(By.css('.index-key-field')).getText(), 'address.city');
    assert.equal((await record(driver)).lists, before);
    // The kept form is unsaved: leaving asks first, and returns to the list's Close button.
    await (await buttonWithText(driver, 'Cancel')).click();
    await until(async () => (await dialogTitles(driver)).join() === 'Discard index changes?', { message: 'the question' });
    assert.equal(await activeLabel(driver), 'Keep editing');
    await keys(driver, Key.TAB, Key.ENTER);
    await until(async () => (await activeLabel(driver)) === 'Close', { message: 'the focus on Close' });
  });

  it('shows the server refusal of a hidden index and does not reload the list', async () => {
    const { driver } = app;
    const before = (await record(driver)).lists;
    await (await button(driver, 'Hide address.city_1')).click();
    await until(async () => (await outcome(driver))?.[0] === 'alert', { message: 'the refusal', timeout: 15000 });
    const [, text] = await outcome(driver);
    assert.ok(text.length > 0, 'the refusal has its text');
    assert.deepEqual((await record(driver)).busy.slice(-1), [
      "Hiding the index… You can close this dialog; the change continues on the server and you'll be told when it finishes.",
    ]);
    assert.equal((await record(driver)).lists, before);
  });

  it('renames an index by building the new one first', async () => {
    const { driver } = app;
    await openEditor(driver, 'address.city_1');
    const name = await driver.findElement(By.xpath('//label[text()="Name"]/../input'));
    await name.clear();
    await name.sendKeys('by_city');
    const note = await driver.findElement(By.css('.index-change-note')).getText();
    assert.equal(
      note,
      "The new index is built first, and address.city_1 is dropped once it's ready. If MongoDB won't allow both at once, address.city_1 is dropped first and restored if the new definition is rejected.",
    );
    await (await buttonWithText(driver, 'Rebuild index')).click();
    await until(async () => (await outcome(driver))?.[0] === 'status', { message: 'the outcome', timeout: 20000 });
    // The server refuses a second index on the same keys (code 85), so the
    // rebuild drops the old index first and builds the new one in its place.
    assert.deepEqual(await outcome(driver), ['status', 'Rebuilt index by_city.']);
    assert.ok((await record(driver)).busy.some((text) => text.startsWith('Building the new index…')));
    await untilIdle(driver);
    assert.deepEqual(await rowNames(driver), ['_id_', 'by_city']);
    assert.equal((await driver.findElements(By.css('.index-editor'))).length, 0);
  });

  it('puts the index back when the server refuses a same-name rebuild with hidden', async () => {
    const { driver } = app;
    await openEditor(driver, 'by_city');
    await driver.findElement(By.xpath('//label[normalize-space()="Hidden"]/input')).click();
    await driver.findElement(By.xpath('//label[normalize-space()="Sparse"]/input')).click();
    const warning = await driver.findElement(By.css('.index-rebuild-warning')).getText();
    assert.match(warning, /^by_city will be dropped and rebuilt\. Queries can't use it while it builds\. /);
    await (await buttonWithText(driver, 'Rebuild index')).click();
    await until(async () => (await outcome(driver))?.[0] === 'alert', { message: 'the refusal', timeout: 20000 });
    const [, text] = await outcome(driver);
    assert.match(text, / The original index by_city was restored\.$/);
    // Rejected: the editor keeps its form.
    assert.equal(await driver.findElement(By.xpath('//label[normalize-space()="Hidden"]/input')).isSelected(), true);
    await (await buttonWithText(driver, 'Cancel')).click();
    await until(async () => (await dialogTitles(driver)).join() === 'Discard index changes?', { message: 'the question' });
    assert.equal(await activeLabel(driver), 'Keep editing');
    await keys(driver, Key.TAB, Key.ENTER);
    await until(async () => (await activeLabel(driver)) === 'Close', { message: 'the list again' });
    await (await buttonWithText(driver, 'Refresh')).click();
    await untilIdle(driver);
    assert.deepEqual(await rowNames(driver), ['_id_', 'by_city']);
  });

  it('moves a key by keyboard and keeps the focus on it', async () => {
    const { driver } = app;
    await openEditor(driver);
    const pathBox = await driver.findElement(By.css('[aria-label="Property path"]'));
    await pathBox.sendKeys('name', Key.ENTER);
    await pathBox.sendKeys('age', Key.ENTER);
    await (await button(driver, 'Move age up')).sendKeys(Key.ENTER);
    assert.equal(await activeLabel(driver), 'Move age down');
    assert.deepEqual(
      await driver.executeScript(() => [...document.querySelectorAll('.index-key-field')].map((field) => field.textContent)),
      ['age', 'name'],
    );
    await keys(driver, Key.ENTER);
    assert.equal(await activeLabel(driver), 'Move age up');
    await keys(driver, Key.ESCAPE);
    await until(async () => (await dialogTitles(driver)).join() === 'Discard index changes?', { message: 'the question' });
    await keys(driver, Key.TAB, Key.ENTER);
    await until(async () => (await activeLabel(driver)) === 'Close', { message: 'the list again' });
  });

  it('reports a change that ends after the dialog closed', async () => {
    const { driver } = app;
    await openEditor(driver);
    await (await button(driver, 'Add age')).click();
    // Sent and closed in one step, so that the dialog is gone before the server answers.
    await driver.executeScript(() => {
      [...document.querySelectorAll('[role="dialog"] button')]
        .reverse()
        .find((element) => element.textContent === 'Create index')
        .click();
      document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    await until(async () => (await dialogTitles(driver)).length === 0, { message: 'the dialog to close' });
    assert.equal(await onModel(driver, (model) => model.dialogs.isOpen('indexes')), false);
    const toast = await until(
      () =>
        driver
          .executeScript(() =>
            [...document.querySelectorAll('.toast-region strong')].map((element) => [
              element.textContent,
              element.nextElementSibling?.textContent,
            ]),
          )
          .then((found) => found.find(([message]) => message === 'Created index age_1.')),
      { message: 'the toast', timeout: 15000 },
    );
    assert.deepEqual(toast, ['Created index age_1.', `Index server / ${DATABASE}.${COLLECTION}`]);
  });

  it('in admin, disables every action with the sentence', async () => {
    const { driver } = app;
    await onModel(
      driver,
      (model, id, collection) => void model.dialogs.open('indexes', { id, database: 'admin', collection }),
      id,
      ADMIN_COLLECTION,
    );
    await until(async () => (await dialogTitles(driver)).includes(`Indexes: admin.${ADMIN_COLLECTION}`), { message: 'the manager' });
    await driver.findElement(By.xpath(`//p[text()="${NAMESPACE_RULE} You can still view them."]`));
    await until(async () => (await rowNames(driver)).includes('tag_1'), { message: 'the admin indexes' });
    const states = await driver.executeScript(() =>
      [
        ...document.querySelectorAll('[role="dialog"] .index-toolbar button:first-child, [role="dialog"] .index-row-actions button'),
      ].map((element) => [element.disabled, element.title]),
    );
    assert.equal(states.length, 7);
    for (const state of states) assert.deepEqual(state, [true, NAMESPACE_RULE]);
    await shot(driver, 'admin');
    await closeDialog(driver);
  });
});
