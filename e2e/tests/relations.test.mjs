// Relations in the real window against the real FerretDB: the relations
// dialog opened from the explorer's collection menu and driven by keyboard,
// with suggestions from the server's own listings,
// a relation that survives a restart, the changed-connection refusal, the
// question before an edited draft is dropped, and the referenced-documents
// preview and display through real `query_documents`.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { launch, makeHome, pageLog, removeHome, until, untilFrame } from '../lib/app.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const DATABASE = `relations_${process.pid}`;

const CHANGED = 'The connection changed or disconnected. Reopen relations on the intended target.';

/** Calls a command through the page's client; a refusal fails the test with its text. */
async function call(driver, command, args = {}) {
  const result = await driver.executeAsyncScript(
    (command, args, done) =>
      window.__velnorClient.call(command, args).then(
        (value) => done({ value }),
        (error) => done({ error: String(error?.message ?? error) }),
      ),
    command,
    args,
  );
  if (result.error !== undefined) throw new Error(`${command}: ${result.error}`);
  return result.value;
}

/** Runs `body(model, ...args)` in the page, on the frame's one workspace model. */
const onModel = (driver, body, ...args) => driver.executeScript(`return (${body})(window.__velnorWorkspace, ...arguments)`, ...args);

async function screenshot(driver, name) {
  if (!screenshotsWanted) return;
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-relations-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

const keys = (driver, ...sequence) =>
  driver
    .actions()
    .sendKeys(...sequence)
    .perform();
const focused = (driver) =>
  driver.executeScript(() => {
    const element = document.activeElement;
    return element?.labels?.[0]?.textContent ?? element?.textContent ?? '';
  });
const dialogTitles = (driver) =>
  driver.executeScript(() =>
    [...document.querySelectorAll('[role="dialog"]')]
      .filter((dialog) => dialog.getClientRects().length > 0)
      .map((dialog) => dialog.querySelector('h2')?.textContent),
  );
const status = (driver) => driver.executeScript(() => document.querySelector('.relation-status')?.textContent ?? null);

/** Tabs forward until the element labelled `label` has the focus. */
async function tabTo(driver, label) {
  for (let step = 0; step < 20; step++) {
    if ((await focused(driver)) === label) return;
    await keys(driver, Key.TAB);
  }
  assert.fail(`Tab never reached ${label}`);
}

async function useTheme(driver, theme, scheme = theme) {
  await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
  const menu = await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]));
  for (const entry of await menu.findElements(By.css('[role="menuitem"]')))
    if ((await entry.getText()) === 'Settings') {
      await entry.click();
      break;
    }
  await until(() => driver.findElements(By.css('#appearance-theme')).then((found) => found[0]), { message: 'settings' });
  await driver.findElement(By.css(`#appearance-theme option[value="${theme}"]`)).click();
  await until(
    async () => (await driver.executeScript(() => document.documentElement.style.getPropertyValue('--theme-scheme'))) === scheme,
    { message: `the ${scheme} scheme` },
  );
  await keys(driver, Key.ESCAPE);
  await until(async () => (await dialogTitles(driver)).length === 0, { message: 'settings to close' });
}

/** The explorer's "Collection tools" ▸ "Relations…" on the orders collection, by keyboard. */
async function openFromExplorer(driver) {
  const label = () =>
    driver.executeScript(() => {
      const element = document.activeElement;
      const menuLabel = element?.querySelector(':scope > .context-menu-label');
      return menuLabel?.textContent ?? (element?.getAttribute('aria-label') || element?.textContent.trim() || '');
    });
  await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
  await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]));
  for (let step = 0; step < 10 && (await label()) !== 'Back to workspace'; step++) await keys(driver, Key.ARROW_DOWN);
  await keys(driver, Key.ENTER);
  const search = await until(
    () => driver.findElements(By.css('[aria-label="Search databases / collections"]')).then((found) => found[0]),
    { message: 'the explorer' },
  );
  await search.sendKeys(DATABASE);
  const item = await until(
    () =>
      driver.executeScript(() =>
        [...document.querySelectorAll('.explorer-tree [role="treeitem"]')].find(
          (element) => element.querySelector('.explorer-name')?.textContent === 'orders',
        ),
      ),
    { message: 'the orders item' },
  );
  await driver.executeScript((element) => element.focus(), item);
  await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.F10).keyUp(Key.SHIFT).perform();
  await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]), { message: 'the menu' });
  for (let step = 0; step < 20 && (await label()) !== 'Collection tools'; step++) await keys(driver, Key.ARROW_DOWN);
  await keys(driver, Key.ARROW_RIGHT);
  for (let step = 0; step < 10 && (await label()) !== 'Relations…'; step++) await keys(driver, Key.ARROW_DOWN);
  assert.equal(await label(), 'Relations…');
  await keys(driver, Key.ENTER);
}

/** Connects as the frame does: the model hears of it before and after. */
async function connect(driver, id, command = 'connect_connection') {
  await onModel(driver, (model, id) => model.invalidate(id), id);
  assert.equal(await call(driver, command, { id }), null);
  await onModel(driver, (model, id) => model.connected(id), id);
}

describe('relations in the window', () => {
  const home = makeHome();
  let app;
  let id;

  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    // The first run saves the connection and the data; the frame lists connections at its start.
    const first = await launch({ home });
    try {
      await untilFrame(first.driver);
      const saved = await call(first.driver, 'create_connection', { draft: { name: 'Relations server', uri: serverUri } });
      id = saved.id;
      assert.equal(await call(first.driver, 'connect_connection', { id }), null);
      const insert = (collection, source) => call(first.driver, 'insert_document', { id, database: DATABASE, collection, source });
      await insert('customers', '{"_id": 7, "Name": "Blue", "Code": "B1"}');
      await insert('customers', '{"_id": 8, "Name": "Green"}');
      await insert('orders', '{"_id": 1, "customerId": 7, "items": [{"productId": 8}]}');
      await insert('orders', '{"_id": 2, "buyer": {"$ref": "customers", "$id": 8}}');
    } finally {
      await first.close();
    }
    app = await launch({ home });
    await untilFrame(app.driver);
    await connect(app.driver, id);
  });
  after(async () => {
    await app?.close();
    removeHome(home);
  });

  it('defines a relation by keyboard with suggestions from the server', async () => {
    const { driver } = app;
    await openFromExplorer(driver);
    await until(async () => (await dialogTitles(driver)).includes('Relations'), { message: 'the relations dialog' });
    const facts = await driver.findElement(By.css('.relation-facts')).getText();
    assert.match(facts, /Connection\s*Relations server/);
    assert.match(facts, new RegExp(`Source\\s*${DATABASE}\\.orders`));
    await driver.findElement(By.xpath('//p[text()="No relations defined for this collection or view."]'));
    await screenshot(driver, 'empty-dark');

    assert.equal(await focused(driver), 'Create relation');
    await keys(driver, Key.ENTER);
    assert.equal(await focused(driver), 'Relation name');
    assert.equal(await status(driver), 'Enter a relation name (up to 100 characters).');
    await keys(driver, 'Customer', Key.TAB, 'customerId', Key.TAB);
    assert.equal(await focused(driver), 'Target database');
    await keys(driver, Key.TAB, 'custo');
    // The suggestions come from the server's own listings.
    const suggestions = await until(
      () =>
        driver
          .executeScript(() =>
            [...document.querySelectorAll('datalist')].map((list) => [...list.options].map((option) => option.value)),
          )
          .then(([databases, collections]) => (databases.length > 0 && collections.length > 0 ? [databases, collections] : null)),
      { message: 'suggestions' },
    );
    assert.ok(suggestions[0].includes(DATABASE), `databases ${suggestions[0]}`);
    assert.deepEqual([...suggestions[1]].sort(), ['customers', 'orders']);
    await keys(driver, 'mers', Key.TAB, Key.TAB, '{Name} ({Code})');
    assert.equal(await status(driver), '');
    await screenshot(driver, 'form-dark');
    assert.equal(await onModel(driver, (model) => model.exitBlocker()), 'Save or discard the relation definition changes first.');
    await tabTo(driver, 'Save relation');
    await keys(driver, Key.ENTER);

    const row = await until(() => driver.findElements(By.css('.relation-table tbody tr')).then((rows) => rows[0]), {
      message: 'the saved relation in the table',
    });
    const cells = await driver.executeScript((row) => [...row.cells].map((cell) => cell.textContent), row);
    assert.deepEqual(cells, ['Customer', 'customerId', `${DATABASE}.customers / _id`, 'EditRemove']);
    assert.equal(await onModel(driver, (model) => model.exitBlocker()), '');
    await screenshot(driver, 'table-dark');
    await keys(driver, Key.ESCAPE);
    await until(async () => (await dialogTitles(driver)).length === 0, { message: 'the dialog to close' });
  });

  it('asks before Escape drops an edited draft', async () => {
    const { driver } = app;
    await onModel(
      driver,
      (model, id, database) =>
        void model.dialogs.open('relations', { id, database, collection: 'orders', path: ['items', null, 'productId'] }),
      id,
      DATABASE,
    );
    await until(async () => (await focused(driver)) === 'Relation name', { message: 'the new draft' });
    assert.equal(
      await driver.findElement(By.xpath('//label[text()="Source field path"]/../input')).getAttribute('value'),
      'items[].productId',
    );
    await keys(driver, 'Product', Key.ESCAPE);
    await until(async () => (await dialogTitles(driver)).join() === 'Discard relation changes?', { message: 'the question' });
    await screenshot(driver, 'discard-dark');
    assert.equal(await focused(driver), 'Keep editing');
    await keys(driver, Key.ENTER);
    await until(async () => (await focused(driver)) === 'Relation name', { message: 'the form again' });
    await keys(driver, Key.ESCAPE);
    await until(async () => (await dialogTitles(driver)).join() === 'Discard relation changes?');
    await keys(driver, Key.TAB, Key.ENTER);
    await until(async () => (await dialogTitles(driver)).length === 0, { message: 'the dialog to close' });
    assert.equal(await onModel(driver, (model, id) => model.workspace(id).relations.length, id), 1);
  });

  it('refuses to save once the connection was reconnected', async () => {
    const { driver } = app;
    await onModel(
      driver,
      (model, id, database) => void model.dialogs.open('relations', { id, database, collection: 'orders', path: ['x'] }),
      id,
      DATABASE,
    );
    await until(async () => (await focused(driver)) === 'Relation name');
    await keys(driver, 'Late');
    await connect(driver, id, 'reconnect_connection');
    await until(async () => (await status(driver)) === CHANGED, { message: 'the changed-connection text' });
    const save = await driver.findElement(By.xpath('//button[text()="Save relation"]'));
    assert.equal(await save.isEnabled(), false);
    assert.equal(await driver.findElement(By.xpath('//label[text()="Relation name"]/../input')).isEnabled(), false);
    await screenshot(driver, 'changed-dark');
    await keys(driver, Key.ESCAPE);
    await until(async () => (await dialogTitles(driver)).join() === 'Discard relation changes?');
    await keys(driver, Key.TAB, Key.ENTER);
    await until(async () => (await dialogTitles(driver)).length === 0);
  });

  it('keeps the relation across a restart and shows it in the light theme', async () => {
    await app.close();
    app = await launch({ home });
    const { driver } = app;
    await untilFrame(driver);
    // The restored workspace's explorer connects its connection itself: the
    // test waits for that connect instead of racing it with one of its own
    // (the later of two connects supersedes the earlier).
    await until(async () => (await call(driver, 'list_connection_states', {})).some((state) => state.id === id && state.connected), {
      message: 'the restored explorer to connect',
    });
    const kept = await onModel(driver, (model, id, database) => model.relationStore.relations(id, database, 'orders'), id, DATABASE);
    const shown = kept.map(({ name, sourcePath, targetCollection, targetField, displayTemplate }) => ({
      name,
      sourcePath,
      targetCollection,
      targetField,
      displayTemplate,
    }));
    const wanted = [
      {
        name: 'Customer',
        sourcePath: ['customerId'],
        targetCollection: 'customers',
        targetField: ['_id'],
        displayTemplate: '{Name} ({Code})',
      },
    ];
    // A missing relation says what both runs' pages stored and read.
    if (!isDeepStrictEqual(shown, wanted)) assert.fail(`kept ${JSON.stringify(shown)}${await pageLog()}`);
    await useTheme(driver, 'light');
    await onModel(
      driver,
      (model, id, database) => void model.dialogs.open('relations', { id, database, collection: 'orders' }),
      id,
      DATABASE,
    );
    await until(() => driver.findElements(By.css('.relation-table tbody tr')).then((rows) => rows.length === 1));
    await screenshot(driver, 'table-light');
    await keys(driver, Key.TAB, Key.ENTER);
    await until(async () => (await focused(driver)) === 'Relation name');
    await screenshot(driver, 'form-light');
    await keys(driver, Key.ESCAPE);
    await until(async () => (await dialogTitles(driver)).length === 0);
  });

  it('describes and previews referenced documents through the real server', async () => {
    const { driver } = app;
    const tabId = await onModel(
      driver,
      (model, id, database) => {
        const tabId = model.tabs.open(id, database, 'orders');
        return model.run(id, tabId).then(() => tabId);
      },
      id,
      DATABASE,
    );
    const loaded = await driver.executeAsyncScript(
      (id, tabId, done) => {
        const model = window.__velnorWorkspace;
        const hooks = model.relationStore.referenceActions(id, model.tabs.tab(id, tabId));
        const display = hooks.display(['customerId'], { type: 'int32', value: 7 });
        const missing = hooks.display(['customerId'], { type: 'int32', value: 99 });
        Promise.all([display.load(), missing.load()]).then(done, (error) => done(String(error)));
      },
      id,
      tabId,
    );
    assert.deepEqual(loaded, ['Blue (B1)', '']);

    // A DBRef previews without a relation.
    await onModel(
      driver,
      (model, id, tabId) =>
        model.relationStore.referenceActions(id, model.tabs.tab(id, tabId)).preview(['buyer'], {
          type: 'object',
          fields: [
            { name: '$ref', value: { type: 'string', value: 'customers' } },
            { name: '$id', value: { type: 'int32', value: 8 } },
          ],
        })(),
      id,
      tabId,
    );
    await until(() => driver.findElements(By.xpath('//p[text()="1 referenced document shown."]')).then((found) => found[0]), {
      message: 'the DBRef preview',
    });
    assert.match(await driver.findElement(By.css('.referenced-documents-dialog .relation-facts')).getText(), /Relation\s*DBRef/);
    // One document: its section is open, its tree shown without a root row.
    const section = await driver.executeScript(() => {
      const details = document.querySelector('.referenced-document');
      return { open: details.open, rows: [...details.querySelectorAll('[role="treeitem"]')].map((row) => row.textContent) };
    });
    assert.deepEqual(section, { open: true, rows: ['_idint32 8', 'Namestring Green'] });
    await screenshot(driver, 'preview-one-light');
    await keys(driver, Key.ESCAPE);
    await until(async () => (await dialogTitles(driver)).length === 0);

    await onModel(
      driver,
      (model, id, tabId) =>
        model.relationStore.referenceActions(id, model.tabs.tab(id, tabId)).preview(['customerId'], {
          type: 'array',
          values: [
            { type: 'int32', value: 7 },
            { type: 'int32', value: 8 },
          ],
        })(),
      id,
      tabId,
    );
    await until(() => driver.findElements(By.xpath('//p[text()="2 referenced documents shown."]')).then((found) => found[0]), {
      message: 'the relation preview',
    });
    assert.match(await driver.findElement(By.css('.referenced-documents-dialog')).getText(), /Document 1[\s\S]*Blue[\s\S]*Document 2/);
    await screenshot(driver, 'preview-light');
    await tabTo(driver, 'Open to side');
    await keys(driver, Key.ENTER);
    await until(async () => (await dialogTitles(driver)).length === 0, { message: 'the preview to close' });
    const opened = await until(
      () =>
        onModel(
          driver,
          (model, id) => {
            const record = model.workspace(id);
            const tab = record.groups[record.activeGroup].tabs.find((candidate) => candidate.collection === 'customers');
            const run = tab && model.tabs.queryRuntime(id, tab);
            return run && !run.loading
              ? { filter: tab.filter, limit: tab.limit, groups: record.groups.length, count: run.result?.documents.length }
              : null;
          },
          id,
        ),
      { message: 'the opened tab to run' },
    );
    await useTheme(driver, 'default', 'dark');
    await onModel(
      driver,
      (model, id, tabId) =>
        model.relationStore.referenceActions(id, model.tabs.tab(id, tabId)).preview(['customerId'], { type: 'int32', value: 7 })(),
      id,
      tabId,
    );
    await until(() => driver.findElements(By.xpath('//p[text()="1 referenced document shown."]')).then((found) => found[0]));
    await screenshot(driver, 'preview-dark');
    await keys(driver, Key.ESCAPE);
    assert.deepEqual(opened, { filter: '{\n  "_id": {\n    "$in": [7, 8]\n  }\n}', limit: 25, groups: 2, count: 2 });
  });
});
