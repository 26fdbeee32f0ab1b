// Write protection inside tabs, in the real window with the real back end and
// FerretDB: a protected connection shows the inline chip heading the query
// form and the header above aggregation and shell tabs; turning protection off
// in the dialog the aggregation header opens changes all three at once, with
// no tab reopened.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { bridgeCall, launch, until } from '../lib/app.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';
import { chooseMenuEntry, keys } from '../lib/workspaceUi.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const DATABASE = 'tabprotection';
const COLLECTION = 'items';
const NAME = 'Tab protection FerretDB';

async function screenshot(driver, name) {
  if (!screenshotsWanted) return;
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-tab-protection-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

/** The chip of the query form, and the headers of the shown aggregation or shell tabs: [place, state, label]. */
const chips = (driver) =>
  driver.executeScript(() =>
    [...document.querySelectorAll('.query-form-protection .write-protection, .tab-protection-header .write-protection')].map(
      (chip) => [
        chip.closest('.query-form-protection')
          ? 'query'
          : chip.closest('.tab-panel').querySelector('.shell-tab')
            ? 'shell'
            : 'aggregation',
        chip.dataset.state,
        chip.textContent.replace('▾', '').trim(),
      ],
    ),
  );

/** Activates a tab by its strip button, as a click would. */
const activate = (driver, label) =>
  driver.executeScript((label) => {
    const tab = [...document.querySelectorAll('.tab-strip [role="tab"]')].find((element) => element.textContent.startsWith(label));
    tab.click();
  }, label);

describe('write protection inside tabs', () => {
  let app;
  let id;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    app = await launch();
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    id = (await bridgeCall(driver, 'create_connection', { draft: { name: NAME, uri: serverUri }, appearance: {} })).id;
    await bridgeCall(driver, 'connect_connection', { id });
    await bridgeCall(driver, 'insert_document', { id, database: DATABASE, collection: COLLECTION, source: '{_id: 1}' }).catch(
      () => {},
    );
    await bridgeCall(driver, 'set_write_protection', { id, protection: { connection: true, databases: [] } });
    await driver.navigate().refresh();
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    // A shell and an aggregation tab in the first group, a query tab in the second.
    await driver.executeScript(
      (id, database, collection) => {
        const model = window.__velnorWorkspace;
        model.switch(id);
        model.tabViews.opener('shell')(id, id, database);
        model.tabs.openAggregation(id, id, database, collection);
        model.tabs.open(id, database, collection, 'side');
      },
      id,
      DATABASE,
      COLLECTION,
    );
    await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
    await chooseMenuEntry(driver, 'Back to workspace');
    await until(
      () => driver.findElements(By.css('.status-bar-connection[data-state="connected"]')).then((found) => found.length > 0),
      {
        timeout: 20000,
        message: 'connected',
      },
    );
  });
  after(async () => {
    if (app && id) {
      await bridgeCall(app.driver, 'set_write_protection', { id, protection: { connection: false, databases: [] } }).catch(() => {});
      await bridgeCall(app.driver, 'drop_database', { id, database: DATABASE, confirmation: DATABASE }).catch(() => {});
    }
    await app?.close();
  });

  it('shows the protection of each tab and follows a change made in the dialog', async () => {
    const { driver } = app;
    const header = `Write protected · ${NAME} / ${DATABASE}.${COLLECTION}`;
    await activate(driver, 'Shell');
    await until(async () => (await chips(driver)).some(([place]) => place === 'shell'), { message: 'the shell tab' });
    assert.deepEqual(
      (await chips(driver)).find(([place]) => place === 'shell'),
      ['shell', 'protected', `Write protected · ${NAME} / ${DATABASE}`],
    );
    await activate(driver, `${COLLECTION} · Aggregation`);
    await until(
      async () =>
        JSON.stringify(await chips(driver)) ===
        JSON.stringify([
          ['aggregation', 'protected', header],
          // The query chip's target stands beside its button.
          ['query', 'protected', `Write protected${NAME} / ${DATABASE}.${COLLECTION}`],
        ]),
      {
        message: 'the aggregation header and the query chip',
      },
    ).catch(async (error) => {
      throw new Error(`${error.message}: ${JSON.stringify(await chips(driver))}`);
    });
    await screenshot(driver, 'protected');

    // The aggregation header opens the dialog; protection is turned off there, by keyboard.
    await driver.findElement(By.css('.tab-protection-header .protection-chip')).sendKeys(Key.ENTER);
    const dialog = await until(
      () => driver.findElements(By.css('[role="dialog"][aria-label="Write protection"]')).then((found) => found[0]),
      {
        message: 'the protection dialog',
      },
    );
    await screenshot(driver, 'dialog');
    const summary = await dialog.findElement(By.xpath(".//summary[normalize-space()='Persistent protection']"));
    await summary.sendKeys(Key.ENTER);
    const all = await dialog.findElement(By.xpath('.//label[contains(., "Protect all databases on this connection")]/input'));
    await until(() => all.isSelected(), { message: 'the connection rule shown' });
    await all.sendKeys(Key.SPACE);
    const save = await dialog.findElement(By.xpath(".//button[normalize-space()='Save protection settings']"));
    await save.sendKeys(Key.ENTER);
    await until(async () => (await chips(driver)).every(([, state]) => state === 'writable'), { message: 'every chip writable' });
    await keys(driver, Key.ESCAPE);
    assert.deepEqual(await chips(driver), [
      ['aggregation', 'writable', `Writes enabled · ${NAME} / ${DATABASE}.${COLLECTION}`],
      ['query', 'writable', `Writes enabled${NAME} / ${DATABASE}.${COLLECTION}`],
    ]);
    await screenshot(driver, 'writable');
    await activate(driver, 'Shell');
    await until(async () => (await chips(driver)).some(([place, state]) => place === 'shell' && state === 'writable'), {
      message: 'the shell header writable',
    });
  });
});
