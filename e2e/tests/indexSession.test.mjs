// The index manager stays bound to the connection session it read its list
// on, in the real window against the real FerretDB. The saved connection is
// edited to another address and connected again while the manager shows a
// drop question from the old list: the drop must not reach either server.
// Both addresses are loopback proxies in front of the same FerretDB, so each
// one's log tells which target a command went to.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { after, before, describe, it } from 'node:test';
import { By } from 'selenium-webdriver';
import { launch, until } from '../lib/app.mjs';
import { expandDatabase, explorerRow, openMenuOn, reloadConnections, showWorkspace } from '../lib/explorerUi.mjs';
import { bridgeOk, screenshot } from '../lib/frame.mjs';
import { mongoProxy } from '../lib/mongoProxy.mjs';
import { chooseMenuEntry, dialogNamed } from '../lib/workspaceUi.mjs';

const toolsRequire = createRequire(new URL('../../scripts/tools/', import.meta.url));
const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const DATABASE = `index_session_${process.pid}`;
const COLLECTION = 'people';
const CHANGED =
  'The connection target changed or disconnected. The indexes shown were read from the previous target; reload them before another change.';

const onModel = (driver, body, ...args) => driver.executeScript(`return (${body})(window.__velnorWorkspace, ...arguments)`, ...args);
/** The index commands the page posted since the log was last emptied (other features poll meanwhile). */
const indexCommands = (driver) => driver.executeScript(() => window.__posted.filter((command) => /index/.test(command)));
const rowNames = (driver) =>
  driver.executeScript(() =>
    [...document.querySelectorAll('.index-list-table tbody tr summary')].map((summary) => summary.textContent),
  );
const pressIn = async (dialog, text) => {
  const found = await dialog.findElements(By.xpath(`.//button[normalize-space()='${text}']`));
  assert.equal(found.length, 1, `one button ${text}`);
  await found[0].click();
};

describe('the index manager bound to its session', () => {
  let app;
  let id;
  let mongo;
  let first;
  let second;

  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    const { MongoClient } = toolsRequire('mongodb');
    mongo = new MongoClient(serverUri);
    await mongo.connect();
    const people = mongo.db(DATABASE).collection(COLLECTION);
    await people.insertMany([
      { _id: 1, name: 'Ada' },
      { _id: 2, name: 'Grace' },
    ]);
    await people.createIndex({ name: 1 });
    const target = new URL(serverUri);
    first = await mongoProxy({
      host: target.hostname,
      port: Number(target.port),
    });
    second = await mongoProxy({
      host: target.hostname,
      port: Number(target.port),
    });
    app = await launch();
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    id = (
      await bridgeOk(driver, 'create_connection', {
        draft: { name: 'Index session', uri: first.uri },
        appearance: {},
      })
    ).id;
    await bridgeOk(driver, 'connect_connection', { id });
    await reloadConnections(driver);
    await showWorkspace(driver, id);
    // Every command the page posts, in order, synchronously with the click that posts it.
    await driver.executeScript(() => {
      const handler = window.webkit.messageHandlers.velnor;
      // Held by the page: a handler object nobody holds may be collected and
      // handed out afresh, without the wrapper below.
      window.__velnorHandler = handler;
      const original = handler.postMessage;
      window.__posted = [];
      handler.postMessage = function postMessage(message) {
        window.__posted.push(JSON.parse(message).cmd);
        return original.call(handler, message);
      };
    });
  });
  after(async () => {
    await app?.close();
    first?.close();
    second?.close();
    await mongo?.db(DATABASE).dropDatabase();
    await mongo?.close();
  });

  it('sends no drop from a list read before the connection was edited and reconnected, and reads the new target on Reload', async () => {
    const { driver } = app;
    await expandDatabase(driver, DATABASE);
    await openMenuOn(driver, await explorerRow(driver, COLLECTION, 2));
    await chooseMenuEntry(driver, 'Collection tools›');
    await chooseMenuEntry(driver, 'Manage indexes…');
    const manager = await dialogNamed(driver, `Indexes: ${DATABASE}.${COLLECTION}`);
    await until(async () => (await rowNames(driver)).includes('name_1'), {
      message: 'the listed indexes',
    });
    assert.ok(first.seen.includes('listIndexes'));

    const width = (dialog) => driver.executeScript((dialog) => dialog.getBoundingClientRect().width, dialog);
    const over = await width(manager);
    await driver.findElement(By.css('button[aria-label="Drop name_1"]')).click();
    const question = await dialogNamed(driver, 'Drop index?');
    // Asked in the kit's one width for questions, narrower than the manager it is asked over.
    assert.equal(await width(question), 520);
    assert.ok(520 < over, `the manager is ${over} wide`);
    // What the connection manager does when the saved connection gets a new address, then on Connect.
    await onModel(driver, (model, id) => (model.targetChanged(id), model.invalidate(id)), id);
    await bridgeOk(driver, 'update_connection', {
      id,
      draft: { name: 'Index session', uri: second.uri },
    });
    await onModel(driver, (model, id) => model.invalidate(id), id);
    await bridgeOk(driver, 'connect_connection', { id });
    await onModel(driver, (model, id) => model.connected(id), id);
    await driver.executeScript(() => (window.__posted.length = 0));

    await pressIn(question, 'Drop index');
    const alert = await until(() => manager.findElements(By.css('.index-target-changed')).then((found) => found[0]), {
      message: 'the changed-target alert',
    });
    assert.equal(await alert.getText(), `${CHANGED} Reload`);
    assert.equal(await alert.getAttribute('role'), 'alert');
    assert.deepEqual(await indexCommands(driver), [], 'the press posted no index command');
    for (const label of ['Drop name_1', 'Hide name_1', 'Edit name_1']) {
      const control = await driver.findElement(By.css(`button[aria-label="${label}"]`));
      assert.equal(await control.isEnabled(), false, label);
      assert.equal(await control.getAttribute('title'), CHANGED, label);
    }
    for (const text of ['Create index', 'Refresh'])
      assert.equal(await manager.findElement(By.xpath(`.//button[normalize-space()='${text}']`)).isEnabled(), false, text);
    await screenshot(driver, 'index-manager-target-changed');

    // Reload reads the edited target; by its answer a drop posted before it would have reached a server.
    await pressIn(alert, 'Reload');
    await until(() => manager.findElements(By.css('.index-target-changed')).then((found) => found.length === 0), {
      message: 'the alert to go',
    });
    await until(async () => (await rowNames(driver)).includes('name_1'), {
      message: 'the list read again',
    });
    assert.ok(second.seen.includes('listIndexes'), 'the list was read through the new address');
    assert.deepEqual(await indexCommands(driver), ['list_indexes']);
    assert.equal(first.seen.includes('dropIndexes') || second.seen.includes('dropIndexes'), false);
    const names = (await mongo.db(DATABASE).collection(COLLECTION).indexes()).map((index) => index.name);
    assert.ok(names.includes('name_1'), JSON.stringify(names));

    // Bound to the new session, the drop goes to the new target only.
    await driver.findElement(By.css('button[aria-label="Drop name_1"]')).click();
    await pressIn(await dialogNamed(driver, 'Drop index?'), 'Drop index');
    const outcome = await until(() => manager.findElements(By.css('.index-outcome')).then((found) => found[0]), {
      message: 'the outcome',
      timeout: 20000,
    });
    assert.equal(await outcome.getAttribute('role'), 'status', await outcome.getText());
    assert.ok(second.seen.includes('dropIndexes'));
    assert.equal(first.seen.includes('dropIndexes'), false);
    await until(async () => !(await rowNames(driver)).includes('name_1'), {
      message: 'the list without name_1',
    });
  });
});
