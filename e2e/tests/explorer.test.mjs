// The first screen of a connection in the real window, against the real
// FerretDB server: the explorer filling in by itself, driven by keyboard; the
// editor groups and their divider; the server in the status bar; and the
// replica-set dialog on a FerretDB member started with a set name.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { launch, until } from '../lib/app.mjs';
import { startFerretDb } from '../lib/ferretdb.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;

function requireServer() {
  // Run through scripts/test-env.sh, which starts the server; without it this fails, never skips.
  assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
}

/** One command through the page's bridge, as the page's own client sends it. */
function command(driver, cmd, args = {}) {
  return driver.executeAsyncScript(
    (cmd, args, done) => {
      window.webkit.messageHandlers.velnor.postMessage(JSON.stringify({ cmd, args })).then((reply) => done(JSON.parse(reply)));
    },
    cmd,
    args,
  );
}

async function ok(driver, cmd, args) {
  const reply = await command(driver, cmd, args);
  assert.equal(reply.ok, true, `${cmd} ${JSON.stringify(args).slice(0, 80)}: ${JSON.stringify(reply.error)}`);
  return reply.value;
}

const focused = (driver) =>
  driver.executeScript(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return 'body';
    return element.getAttribute('aria-label') || element.textContent.trim();
  });

const keys = (driver, ...sequence) =>
  driver
    .actions()
    .sendKeys(...sequence)
    .perform();
const shiftF10 = (driver) => driver.actions().keyDown(Key.SHIFT).sendKeys(Key.F10).keyUp(Key.SHIFT).perform();

async function screenshot(driver, name) {
  if (!screenshotsWanted) return;
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-explorer-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

async function useTheme(driver, theme) {
  const scheme = theme === 'default' ? 'dark' : theme;
  await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
  const menu = await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]));
  for (const entry of await menu.findElements(By.css('[role="menuitem"]')))
    if ((await entry.getText()) === 'Settings') {
      await entry.sendKeys(Key.ENTER);
      break;
    }
  await until(() => driver.findElements(By.css('#appearance-theme')).then((found) => found[0]));
  await driver.findElement(By.css(`#appearance-theme option[value="${theme}"]`)).click();
  await until(
    async () => (await driver.executeScript(() => document.documentElement.style.getPropertyValue('--theme-scheme'))) === scheme,
    { message: `the ${scheme} scheme` },
  );
  await keys(driver, Key.ESCAPE);
  await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0);
}

const statusText = (driver) => driver.executeScript(() => document.querySelector('.status-bar-connection-text')?.textContent ?? '');

/** Every status-bar text the page shows from now on, in order. */
const recordStatus = (driver) =>
  driver.executeScript(() => {
    const seen = [];
    window.__statusSeen = seen;
    const note = () => {
      const text = document.querySelector('.status-bar-connection-text')?.textContent;
      if (text !== undefined && seen[seen.length - 1] !== text) seen.push(text);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  });

const treeItems = (driver) =>
  driver.executeScript(() =>
    [...document.querySelectorAll('.explorer-tree [role="treeitem"]')].map((item) =>
      [item.querySelector('.explorer-name').textContent, item.querySelector('.explorer-count')?.textContent ?? null].filter(
        (part) => part !== null,
      ),
    ),
  );

const WEIRD = ['<b>bold</b>', '\u202eevil\u202c', 'l'.repeat(120)];

describe('the explorer and editor groups', () => {
  let app;
  let id;
  before(async () => {
    requireServer();
    app = await launch();
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    id = (
      await ok(driver, 'create_connection', { draft: { name: 'Local FerretDB', uri: serverUri }, appearance: { color: '#2f9d72' } })
    ).id;
    await ok(driver, 'connect_connection', { id });
    for (const [database, collection] of [
      ['shop', 'orders'],
      ['shop', 'customers'],
      ['crm', 'contacts'],
      ...WEIRD.map((name) => ['names', name]),
    ])
      await ok(driver, 'create_collection', { id, database, collection });
    await ok(driver, 'disconnect_connection', { id });
    // The frame knows the saved connection once it lists them again.
    await driver.navigate().refresh();
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
  });
  after(async () => {
    await app?.close();
  });

  it('connects on opening and shows the server in the status bar', async () => {
    const { driver } = app;
    await driver.executeScript((id) => window.__velnorWorkspace.switch(id), id);
    await recordStatus(driver);
    // "Back to workspace" from the application menu, by keyboard.
    await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
    await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]));
    let label = await focused(driver);
    for (let step = 0; step < 8 && label !== 'Back to workspace'; step++) {
      await keys(driver, Key.ARROW_DOWN);
      label = await focused(driver);
    }
    assert.equal(label, 'Back to workspace');
    await keys(driver, Key.ENTER);
    await until(async () => /^Local FerretDB · MongoDB \d+\.\d+\.\d+ · standalone$/.test(await statusText(driver)), {
      message: 'the server summary',
    }).catch(async (error) => {
      await screenshot(driver, 'failed');
      throw new Error(`${error.message}: ${await statusText(driver)}`);
    });
    const seen = await driver.executeScript(() => window.__statusSeen);
    assert.equal(seen[0], 'Local FerretDB · connecting…', JSON.stringify(seen));
    const connection = await driver.findElement(By.css('.status-bar-connection'));
    assert.equal(await connection.getAttribute('data-state'), 'connected');
    assert.equal(await connection.getAttribute('aria-label'), 'Active connection');

    // One reading of the tree for both conditions: a database that appears
    // between two readings would show its count still loading.
    await until(
      async () => {
        const shown = await treeItems(driver);
        return shown.length >= 3 && shown.every((item) => item[1] !== '-');
      },
      { message: 'every count' },
    );
    const items = await treeItems(driver);
    assert.deepEqual(
      items.filter(([name]) => ['crm', 'names', 'shop'].includes(name)),
      [
        ['crm', '1'],
        ['names', '3'],
        ['shop', '2'],
      ],
    );
    await screenshot(driver, 'explorer-dark');
  });

  it('is driven by keyboard: search into the tree, arrows, Enter, Shift+F10 and Escape', async () => {
    const { driver } = app;
    const search = await driver.findElement(By.css('[aria-label="Search databases / collections"]'));
    await search.sendKeys('o');
    // A search expands every shown database.
    await until(async () => (await treeItems(driver)).some(([name]) => name === 'orders'));
    await search.sendKeys(Key.chord(Key.CONTROL, 'a'));
    await search.sendKeys(Key.BACK_SPACE);
    await search.sendKeys('shop');
    await until(async () => JSON.stringify((await treeItems(driver)).map(([name]) => name)) === '["shop","customers","orders"]', {
      message: 'the search result',
    });
    let label = '';
    for (let step = 0; step < 12 && label !== 'shop2'; step++) {
      await keys(driver, Key.TAB);
      label = await focused(driver);
    }
    assert.equal(label, 'shop2', 'Tab reaches the tree');
    await keys(driver, Key.END);
    assert.equal(await focused(driver), 'orders');
    await keys(driver, Key.HOME);
    assert.equal(await focused(driver), 'shop2');
    await keys(driver, Key.ARROW_RIGHT);
    assert.equal(await focused(driver), 'customers');
    await keys(driver, Key.ARROW_DOWN);
    assert.equal(await focused(driver), 'orders');
    await keys(driver, Key.ENTER);
    await until(() => driver.findElements(By.css('.tab-strip [role="tab"]')).then((found) => found.length === 1));
    const tab = await driver.findElement(By.css('.tab-strip [role="tab"]'));
    assert.equal(await driver.executeScript((element) => element.textContent, tab), 'orders#1');
    assert.equal(await tab.getAttribute('title'), 'Local FerretDB / shop.orders');
    // Enter again activates the same tab: no second one.
    await keys(driver, Key.ENTER);
    assert.equal((await driver.findElements(By.css('.tab-strip [role="tab"]'))).length, 1);
    assert.equal(await focused(driver), 'orders');

    await shiftF10(driver);
    const menu = await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]));
    assert.equal(await menu.getAttribute('aria-label'), 'shop.orders actions');
    await screenshot(driver, 'collection-menu-dark');
    await keys(driver, Key.ESCAPE);
    await until(async () => (await driver.findElements(By.css('[role="menu"]'))).length === 0);
    assert.equal(await focused(driver), 'orders', 'Escape returns focus to the item');

    // "Open to side" from the menu makes the second group.
    await shiftF10(driver);
    await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]));
    for (let step = 0; step < 10 && (await focused(driver)) !== 'Open to side'; step++) await keys(driver, Key.ARROW_DOWN);
    await keys(driver, Key.ENTER);
    await until(() => driver.findElements(By.css('.editor-group')).then((found) => found.length === 2));
  });

  it('keeps the divider between 25 and 75 by keys and by dragging, and collapses to one column', async () => {
    const { driver } = app;
    const groups = await driver.findElement(By.css('.editor-groups'));
    const columns = () => groups.getAttribute('style');
    assert.match(await columns(), /grid-template-columns: minmax\(0px?, 50fr\) 12px minmax\(0px?, 50fr\)/);
    const divider = await driver.findElement(By.css('[role="separator"][aria-label="Left editor group width"]'));
    await divider.sendKeys(Key.HOME);
    assert.equal(await divider.getAttribute('aria-valuenow'), '25');
    await divider.sendKeys(Key.ARROW_LEFT);
    assert.equal(await divider.getAttribute('aria-valuenow'), '25');
    await divider.sendKeys(Key.ARROW_RIGHT);
    assert.equal(await divider.getAttribute('aria-valuenow'), '26');
    await divider.sendKeys(Key.END);
    await divider.sendKeys(Key.ARROW_RIGHT);
    assert.equal(await divider.getAttribute('aria-valuenow'), '75');
    await screenshot(driver, 'groups-dark');

    const area = await groups.getRect();
    const drag = async (x) => {
      const box = await divider.getRect();
      await driver
        .actions()
        .move({ x: Math.round(box.x + box.width / 2), y: Math.round(box.y + 40) })
        .press()
        .move({ x: Math.round(x), y: Math.round(box.y + 40) })
        .release()
        .perform();
    };
    await drag(area.x + 2);
    assert.equal(await divider.getAttribute('aria-valuenow'), '25');
    await drag(area.x + area.width - 2);
    assert.equal(await divider.getAttribute('aria-valuenow'), '75');
    await drag(area.x + 6 + (area.width - 12) * 0.4);
    assert.equal(await divider.getAttribute('aria-valuenow'), '40');
    // The workspace is written a moment after it changes.
    await until(
      async () =>
        (await driver.executeScript(() => JSON.parse(localStorage.getItem('quorbel.workspace.v1')).workspaces[0].ratio)) === 40,
      { message: 'the stored ratio 40' },
    );

    // Closing the second group's only tab leaves one column.
    const close = await driver.findElements(By.css('.editor-group:nth-child(3) .editor-tab-close'));
    assert.equal(await close[0].getAttribute('aria-label'), 'Close orders tab 1');
    await close[0].click();
    await until(async () => (await driver.findElements(By.css('.editor-group'))).length === 1);
    assert.match(await columns(), /grid-template-columns: minmax\(0px?, 1fr\)/);
  });

  it('shows names holding markup, direction marks or 120 characters as text with tooltips', async () => {
    const { driver } = app;
    const search = await driver.findElement(By.css('[aria-label="Search databases / collections"]'));
    await search.sendKeys(Key.chord(Key.CONTROL, 'a'));
    await search.sendKeys(Key.BACK_SPACE);
    await search.sendKeys('names');
    await until(async () => (await treeItems(driver)).length === 4);
    const shown = await driver.executeScript(() =>
      [...document.querySelectorAll('.explorer-collection .explorer-name')].map((name) => [name.textContent, name.title]),
    );
    assert.deepEqual(shown.map(([text]) => text).sort(), [...WEIRD].sort());
    for (const [text, title] of shown) assert.equal(title, text);
    assert.equal(await driver.executeScript(() => document.querySelectorAll('.explorer-tree b').length), 0);
    await useTheme(driver, 'light');
    await screenshot(driver, 'names-light');
    await useTheme(driver, 'default');
  });
});

describe('the replica-set dialog on a set member', () => {
  let app;
  let member;
  let id;
  before(async () => {
    requireServer();
    member = await startFerretDb(['--repl-set-name=rs0']);
    app = await launch();
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    id = (await ok(driver, 'create_connection', { draft: { name: 'Set member', uri: member.uri } })).id;
    await driver.navigate().refresh();
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
  });
  after(async () => {
    await app?.close();
    await member?.stop();
  });

  it('names the set in the status bar and shows the back end text for the missing status command', async () => {
    const { driver } = app;
    // Connect from the card, which opens the workspace.
    const card = await until(() => driver.findElements(By.css('.connection-card[aria-label="Set member"]')).then((f) => f[0]));
    for (const button of await card.findElements(By.css('button')))
      if ((await button.getText()) === 'Connect') {
        await button.sendKeys(Key.ENTER);
        break;
      }
    await until(async () => /^Set member · MongoDB \d+\.\d+\.\d+ · replica set rs0$/.test(await statusText(driver)), {
      message: 'the replica-set summary',
      timeout: 20000,
    });
    const button = await driver.findElement(By.css('button[aria-label="Replica set status"]'));
    await until(() => button.isEnabled());
    await button.sendKeys(Key.ENTER);
    const dialog = await until(() => driver.findElements(By.css('[role="dialog"]')).then((found) => found[0]));
    await until(async () => (await dialog.getText()).includes('This server or hosted service does not support replica set status.'), {
      message: 'the back end text',
    });
    const alert = await dialog.findElement(By.css('.connection-error'));
    assert.equal(
      await alert.getText(),
      'This server or hosted service does not support replica set status. Connect directly to a replica set that permits replSetGetStatus; some hosted tiers restrict this command.',
    );
    await screenshot(driver, 'replica-set-dark');
    await keys(driver, Key.ESCAPE);
    await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0);
    assert.equal(await focused(driver), 'Replica set status', 'focus returns to the toolbar button');

    // A disconnect while the dialog loads: the late reply is dropped, Refresh stays off after reconnecting.
    await driver.executeAsyncScript((id, done) => {
      const model = window.__velnorWorkspace;
      void model.dialogs.open('replicaSet', { id });
      model.invalidate(id);
      window.webkit.messageHandlers.velnor
        .postMessage(JSON.stringify({ cmd: 'disconnect_connection', args: { id } }))
        .then(() => done());
    }, id);
    const changed = 'The connection target changed or disconnected. Close and reopen replica set status on the intended connection.';
    const reopened = await until(() => driver.findElements(By.css('[role="dialog"]')).then((found) => found[0]));
    await until(async () => (await reopened.getText()).includes(changed));
    assert.equal(await statusText(driver), 'Set member · not connected');
    await ok(driver, 'connect_connection', { id });
    await driver.executeScript((id) => window.__velnorWorkspace.connected(id), id);
    await until(async () => /replica set rs0$/.test(await statusText(driver)));
    const refresh = await reopened.findElement(By.xpath('.//button[text()="Refresh"]'));
    assert.equal(await refresh.isEnabled(), false);
    assert.ok((await reopened.getText()).includes(changed));
    await screenshot(driver, 'replica-set-changed-dark');
    await keys(driver, Key.ESCAPE);
    await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0);
    await useTheme(driver, 'light');
    await driver.findElement(By.css('button[aria-label="Replica set status"]')).sendKeys(Key.ENTER);
    const fresh = await until(() => driver.findElements(By.css('[role="dialog"]')).then((found) => found[0]));
    await until(async () => (await fresh.getText()).includes('does not support replica set status'));
    await screenshot(driver, 'replica-set-light');
  });
});
