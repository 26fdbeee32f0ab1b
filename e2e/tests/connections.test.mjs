// The connections screen in the real window, against the real FerretDB server
// and the real secret store: adding through the manual fields, testing,
// connecting, editing, removing, a corrupt store file, clipboard offers seeded
// from outside the program, and write protection with its chips and dialog.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { findByText, launch, makeHome, removeHome, trimmedText, until } from '../lib/app.mjs';
import { ownClipboard, releaseClipboard } from '../lib/clipboard.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const serverAddress = serverUri ? new URL(serverUri) : undefined;

function requireServer() {
  // Run through scripts/test-env.sh, which starts the server; without it this fails, never skips.
  assert.ok(serverAddress, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
}

const text = trimmedText;

const button = (root, label) => findByText(root, 'button', label);

/** Presses a key on an element, the way a keyboard user activates it. */
async function press(element, key = Key.ENTER) {
  await element.sendKeys(key);
}

/** Focus and type, replacing what the input held. */
async function retype(element, value) {
  // Separate calls: keys typed in the same call as the chord would still carry Control.
  await element.sendKeys(Key.chord(Key.CONTROL, 'a'));
  await element.sendKeys(Key.BACK_SPACE);
  await element.sendKeys(value);
}

/** Types lines into a text area; each line break is a press of Enter. */
async function typeLines(element, lines) {
  for (const [index, line] of lines.entries()) {
    if (index > 0) await element.sendKeys(Key.ENTER);
    if (line) await element.sendKeys(line);
  }
}

function focusedLabel(driver) {
  return driver.executeScript(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return 'body';
    return element.getAttribute('aria-label') || element.textContent.trim();
  });
}

async function card(driver, name) {
  return until(() => driver.findElements(By.css(`.connection-card[aria-label="${name}"]`)).then((found) => found[0]), {
    message: `the card of ${name}`,
  });
}

async function cardText(driver, name, selector) {
  const element = await (await card(driver, name)).findElement(By.css(selector));
  return text(element);
}

async function waitCardText(driver, name, selector, wanted) {
  await until(
    async () => {
      try {
        const value = await cardText(driver, name, selector);
        if (typeof wanted === 'function') return wanted(value);
        return wanted instanceof RegExp ? wanted.test(value) : value === wanted;
      } catch {
        return false;
      }
    },
    { message: `${selector} of ${name} to read ${wanted}` },
  );
}

/** The seconds left that the card's chip shows once it reads "Writes allowed · m:ss". */
async function remainingOnChip(driver, name) {
  let shown;
  await waitCardText(driver, name, '.protection-chip', (value) => (shown = /^Writes allowed · (\d+):([0-5]\d)$/.exec(value)));
  return Number(shown[1]) * 60 + Number(shown[2]);
}

async function dialogs(driver) {
  // WebKitWebDriver reports a dialog that leaves the page while it collects
  // the matches as a stale element; the page has settled when it looks again.
  for (let attempt = 1; ; attempt++) {
    try {
      return await driver.findElements(By.css('[role="dialog"]'));
    } catch (error) {
      if (error.name !== 'StaleElementReferenceError' || attempt === 5) throw error;
    }
  }
}

async function screenshot(driver, name) {
  if (!screenshotsWanted) return;
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-connections-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

async function useTheme(driver, theme) {
  await press(await driver.findElement(By.css('.app-menu-toggle')), Key.ARROW_DOWN);
  const menu = await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]));
  await press(await findByText(menu, '[role="menuitem"]', 'Settings'));
  await driver.findElement(By.css(`#appearance-theme option[value="${theme}"]`)).click();
  await until(
    async () => (await driver.executeScript(() => document.documentElement.style.getPropertyValue('--theme-scheme'))) === theme,
    { message: `the ${theme} scheme` },
  );
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await until(async () => (await dialogs(driver)).length === 0);
}

/** Saves a connection through the bridge, as the manager's wrappers do. */
function createThroughBridge(driver, args) {
  return driver.executeAsyncScript((args, done) => {
    window.webkit.messageHandlers.velnor
      .postMessage(JSON.stringify({ cmd: 'create_connection', args }))
      .then((reply) => done(JSON.parse(reply)));
  }, args);
}

async function openApp(options) {
  const app = await launch(options);
  await until(() => app.driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0), {
    message: 'the connections screen',
  });
  return app;
}

describe('the connections screen', () => {
  let app;
  before(async () => {
    requireServer();
    app = await openApp();
  });
  after(async () => {
    await app?.close();
  });

  it('adds a connection through the manual fields, tests it and saves it, all by keyboard', async () => {
    const { driver } = app;
    await until(async () => (await driver.findElements(By.css('.empty-state'))).length === 2, {
      message: 'the empty list',
    });
    assert.equal(await text(await driver.findElement(By.css('.connection-count'))), '0 saved');
    await press(await button(driver, 'Add'));
    assert.equal(await focusedLabel(driver), 'Connection name');
    await driver
      .switchTo()
      .activeElement()
      .then((input) => input.sendKeys('Local FerretDB'));

    // Tab to the entry-mode tabs and switch to the manual fields with the arrow key.
    await driver.actions().sendKeys(Key.TAB).perform();
    assert.equal(await focusedLabel(driver), 'Connection string');
    await driver.actions().sendKeys(Key.ARROW_RIGHT).perform();
    assert.equal(await focusedLabel(driver), 'Manual');
    const hostname = await driver.findElement(By.css('[aria-label="Hostname 1"]'));
    assert.equal(await hostname.getAttribute('value'), 'localhost');
    await retype(hostname, serverAddress.hostname);
    await retype(await driver.findElement(By.css('[aria-label="Port 1"]')), serverAddress.port);

    // An empty option row is refused until it has a name.
    await driver.findElement(By.css('.connection-more-options > summary')).sendKeys(Key.ENTER);
    await press(await button(driver, 'Add option'));
    const optionMessage = await driver.findElement(By.css('.connection-string-editor .connection-error'));
    assert.equal(await text(optionMessage), 'Each connection option needs a name without spaces, & or =.');
    assert.equal(await (await button(driver, 'Add connection')).isEnabled(), false);
    await press(await button(driver, 'Connection string'), Key.HOME);
    assert.equal(
      await driver.findElement(By.css('[role="tab"][aria-selected="true"]')).getText(),
      'Manual',
      'leaving Manual is refused while a message shows',
    );
    await press(await button(driver, 'Remove option'));
    assert.equal((await driver.findElements(By.css('.connection-string-editor .connection-error'))).length, 0);
    await screenshot(driver, 'form-manual-dark');

    await press(await button(driver, 'Test details'));
    const status = await findByText(
      driver,
      '.connection-form .connection-status',
      'Connection successful. These details have not been saved.',
    );
    assert.ok(status);
    await press(await button(driver, 'Add connection'));
    await waitCardText(driver, 'Local FerretDB', '.connection-hosts-line', `${serverAddress.hostname}:${serverAddress.port}`);
    assert.equal(await cardText(driver, 'Local FerretDB', '.connection-database-line'), 'No default database');
    assert.equal(await cardText(driver, 'Local FerretDB', '.connection-state'), 'Disconnected');
    assert.equal(await text(await driver.findElement(By.css('.connection-count'))), '1 saved');
    assert.equal((await driver.findElements(By.css('.connection-form'))).length, 0, 'the form closes');
    assert.equal(await focusedLabel(driver), 'Add', 'the keyboard goes on from "Add"');
  });

  it('connects, keeps the session through a colour-only edit and ends it with a new string', async () => {
    const { driver } = app;
    let local = await card(driver, 'Local FerretDB');
    await press(await button(local, 'Connect'));
    // A connection that connects opens its workspace; the application menu leads back.
    await until(
      async () =>
        (await driver.executeScript(() => document.querySelector('.status-bar-connection-text')?.textContent ?? '')).startsWith(
          'Local FerretDB',
        ),
      { message: 'the workspace of Local FerretDB' },
    );
    assert.equal((await driver.findElements(By.css('.connection-manager'))).length, 0);
    await press(await driver.findElement(By.css('.app-menu-toggle')), Key.ARROW_DOWN);
    const menu = await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]));
    await press(await findByText(menu, '[role="menuitem"]', 'Manage connections'));
    await waitCardText(driver, 'Local FerretDB', '.connection-state', 'Connected');
    local = await card(driver, 'Local FerretDB');

    await press(await button(local, 'Edit'));
    await until(async () => (await driver.findElements(By.css('.connection-form'))).length === 1);
    assert.equal(await focusedLabel(driver), 'Connection name');
    assert.equal(await driver.findElement(By.css('[role="tab"][aria-selected="true"]')).getText(), 'Manual');
    await press(await driver.findElement(By.css('[aria-label="Green connection colour"]')));
    await press(await button(driver, 'Save changes'));
    await waitCardText(driver, 'Local FerretDB', '.connection-card-message', 'Connection appearance saved.');
    assert.equal(await cardText(driver, 'Local FerretDB', '.connection-state'), 'Connected');
    const dot = await (await card(driver, 'Local FerretDB')).findElement(By.css('.connection-card-title .connection-color-dot'));
    assert.equal(await dot.getAttribute('title'), 'Connection colour #2f9d72');
    await screenshot(driver, 'cards-dark');

    await press(await button(await card(driver, 'Local FerretDB'), 'Edit'));
    const database = await until(() =>
      driver.findElements(By.xpath('//label[text()="Default database"]/following-sibling::input')).then((f) => f[0]),
    );
    await database.sendKeys('sales');
    await press(await button(driver, 'Save changes'));
    await waitCardText(driver, 'Local FerretDB', '.connection-card-message', 'Profile updated. Connect again to use it.');
    assert.equal(await cardText(driver, 'Local FerretDB', '.connection-state'), 'Disconnected');
    assert.equal(await cardText(driver, 'Local FerretDB', '.connection-database-line'), 'sales');
  });

  it('shows the back end refusal of a string the page cannot read, unchanged', async () => {
    const { driver } = app;
    await press(await button(driver, 'Add'));
    await driver
      .switchTo()
      .activeElement()
      .then((input) => input.sendKeys('Socket'));
    const uri = await driver.findElement(By.css('.connection-secret-input > input'));
    assert.equal(await uri.getAttribute('type'), 'password');
    await retype(uri, 'mongodb://127.0.0.1:99999/');
    await press(await button(driver, 'Manual'));
    assert.equal(
      await text(await driver.findElement(By.css('.connection-string-editor .connection-error'))),
      'Ports must be whole numbers between 1 and 65535.',
    );
    assert.equal(await driver.findElement(By.css('[role="tab"][aria-selected="true"]')).getText(), 'Connection string');
    await press(await button(driver, 'Add connection'));
    await findByText(driver, '.connection-manager > .connection-error', 'invalid MongoDB URI');
    assert.equal((await driver.findElements(By.css('.connection-form'))).length, 1, 'the form stays open');

    // Typing 64 KiB key by key would take minutes: paste it as one input event.
    await driver.executeScript(
      (input, value) => {
        input.value = value;
        input.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertFromPaste' }));
      },
      uri,
      `mongodb://h/${'a'.repeat(65537)}`,
    );
    await press(await button(driver, 'Test details'));
    await findByText(driver, '.connection-manager > .connection-error', 'Connection string exceeds 64 KiB.');
    await press(await button(driver, 'Cancel'));
  });

  it('removes a connection after its confirmation; Escape closes only the confirmation', async () => {
    const { driver } = app;
    const local = await card(driver, 'Local FerretDB');
    await press(await button(local, 'Remove'));
    await findByText(local, '.connection-remove-confirm p', 'Remove this saved profile and its credentials?');
    assert.equal(await focusedLabel(driver), 'Cancel');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await until(async () => (await local.findElements(By.css('.connection-remove-confirm'))).length === 0);
    assert.equal(await focusedLabel(driver), 'Remove');
    assert.equal((await driver.findElements(By.css('.connection-card'))).length, 1);

    await press(await button(local, 'Remove'));
    await press(await button(local, 'Confirm removal'));
    await findByText(driver, '.empty-state', 'No connections yet. Add one to start exploring.');
    assert.equal(await focusedLabel(driver), 'Add');
    assert.equal(await text(await driver.findElement(By.css('.connection-count'))), '0 saved');
  });
});

describe('a corrupt saved-connections file', () => {
  it('shows the store error with Retry, and the cards once the file is fixed', async () => {
    requireServer();
    const home = makeHome();
    let app = await openApp({ home });
    const created = await createThroughBridge(app.driver, { draft: { name: 'Kept', uri: serverUri } });
    assert.equal(created.ok, true);
    await app.close();
    const file = path.join(home, 'data', 'app.velnor.desktop', 'connections.json');
    const good = readFileSync(file, 'utf8');
    writeFileSync(file, '{"version": 1, "connections": [');
    app = await openApp({ home });
    try {
      const { driver } = app;
      await findByText(
        driver,
        '.connection-manager > .connection-error',
        'connection storage is corrupt or unsupported; it has not been overwritten',
      );
      assert.equal((await driver.findElements(By.css('.connection-card'))).length, 0);
      assert.equal(readFileSync(file, 'utf8'), '{"version": 1, "connections": [', 'the file is left alone');
      writeFileSync(file, good);
      // The frame offers its own Retry for its list; this is the screen's.
      await press(await button(await driver.findElement(By.css('.connection-manager')), 'Retry'));
      await card(driver, 'Kept');
      assert.equal((await driver.findElements(By.css('.connection-manager > .connection-error'))).length, 0);
    } finally {
      await app.close();
      removeHome(home);
    }
  });
});

describe('connection strings on the clipboard', () => {
  let app;
  // The clipboard is seeded by a separate X client, the way another program
  // would copy text; it is released after the suite, so that no later program
  // in this display is offered the string.
  const seed = ownClipboard;
  // Gives the window the focus back, as the page sees it, and answers how
  // many clipboard look-ups the page had started before it. The page's own
  // client counts them: a look-up reads the clipboard and then matches a new
  // text against the saved connections.
  const focusWindow = (driver) =>
    driver.executeScript(() => {
      if (!window.__clipboardLookups) {
        const client = window.__velnorClient;
        const call = client.call;
        const lookups = (window.__clipboardLookups = { started: 0, settled: 0 });
        client.call = (command, ...rest) => {
          const answer = call(command, ...rest);
          if (command === 'read_connection_clipboard' || command === 'match_connection_uri') {
            lookups.started++;
            const settled = () => lookups.settled++;
            answer.then(settled, settled);
          }
          return answer;
        };
      }
      const before = window.__clipboardLookups.started;
      window.dispatchEvent(new Event('focus'));
      return before;
    });
  const lookups = (driver) => driver.executeScript(() => ({ ...window.__clipboardLookups }));
  // The look-up the focus started has ended: an offer it was to make is on
  // the page by now (it is shown in the same turn as the last answer). A page
  // still busy (its list loading after a reload) skips the focus, so the focus
  // is given again until a look-up starts.
  const lookedUp = (driver, before) =>
    until(
      async () => {
        const { started, settled } = await lookups(driver);
        if (started === before) {
          await driver.executeScript(() => window.dispatchEvent(new Event('focus')));
          return false;
        }
        return settled === started;
      },
      { message: 'the clipboard look-up to end' },
    );
  // The focus started no look-up (the page decides that as it takes the focus).
  const lookedNot = async (driver, before) => assert.equal((await lookups(driver)).started, before, 'no clipboard look-up');

  before(async () => {
    requireServer();
    app = await openApp();
    const created = await createThroughBridge(app.driver, { draft: { name: 'Saved', uri: serverUri } });
    assert.equal(created.ok, true);
    await app.driver.navigate().refresh();
    await card(app.driver, 'Saved');
  });
  after(async () => {
    await releaseClipboard();
    await app?.close();
  });

  it('offers each new string once, never a saved one, and nothing after Cancel', async () => {
    const { driver } = app;
    await seed(`  ${serverUri}\n`);
    await lookedUp(driver, await focusWindow(driver));
    assert.equal((await dialogs(driver)).length, 0, 'a saved string is not offered');

    const fresh = `mongodb://clipboard.example.net:27019/inventory`;
    await seed(fresh);
    await focusWindow(driver);
    const offer = await until(() => dialogs(driver).then((found) => found[0]), { message: 'the offer' });
    assert.equal(await offer.getAttribute('aria-label'), 'Connection found on clipboard');
    await lookedNot(driver, await focusWindow(driver));
    assert.equal((await dialogs(driver)).length, 1, 'one offer per text');
    await screenshot(driver, 'clipboard-offer-dark');
    await press(await button(offer, 'Cancel'));
    await until(async () => (await dialogs(driver)).length === 0);
    await lookedUp(driver, await focusWindow(driver));
    assert.equal((await dialogs(driver)).length, 0, 'a dismissed text is not offered again');
  });

  it('reads nothing while the form is open, and imports an unreadable string in connection-string mode', async () => {
    const { driver } = app;
    await press(await button(driver, 'Add'));
    await seed('mongodb://while-open.example.net/');
    await lookedNot(driver, await focusWindow(driver));
    assert.equal((await dialogs(driver)).length, 0, 'no offer while the form is open');
    await press(await button(driver, 'Cancel'));

    await seed('mongodb://%2Ftmp%2Fmongodb-27017.sock/?directConnection=true');
    await focusWindow(driver);
    const offer = await until(() => dialogs(driver).then((found) => found[0]), { message: 'the offer' });
    await press(await button(offer, 'Add clipboard connection'));
    await until(async () => (await dialogs(driver)).length === 0);
    const name = await driver.findElement(By.css('[aria-label="Connection name"]'));
    assert.equal(await name.getAttribute('value'), 'Imported connection');
    assert.equal(await focusedLabel(driver), 'Connection name');
    assert.equal(await driver.findElement(By.css('[role="tab"][aria-selected="true"]')).getText(), 'Connection string');
    assert.equal(
      await driver.findElement(By.css('.connection-secret-input > input')).getAttribute('value'),
      'mongodb://%2Ftmp%2Fmongodb-27017.sock/?directConnection=true',
    );
    await findByText(driver, '.connection-form .connection-status', 'Review the connection details, then Add connection to save.');
    await press(await button(driver, 'Cancel'));
  });
});

describe('write protection in the window', () => {
  let app;
  before(async () => {
    requireServer();
    app = await openApp();
  });
  after(async () => {
    await app?.close();
  });

  it('creates a protected connection, allows writes for a minute and ends the allowance', async () => {
    const { driver } = app;
    await press(await button(driver, 'Add'));
    await driver
      .switchTo()
      .activeElement()
      .then((input) => input.sendKeys('Guarded'));
    await retype(await driver.findElement(By.css('.connection-secret-input > input')), serverUri);
    const protect = await driver.findElement(By.xpath('//label[contains(., "Protect this connection against writes")]/input'));
    await protect.sendKeys(Key.SPACE);
    await press(await button(driver, 'Add connection'));
    await waitCardText(driver, 'Guarded', '.protection-chip', 'Write protected');
    assert.equal(
      await (await card(driver, 'Guarded')).findElement(By.css('.write-protection')).getAttribute('data-state'),
      'protected',
    );

    await press(await (await card(driver, 'Guarded')).findElement(By.css('.protection-chip')));
    const dialog = await until(() => dialogs(driver).then((found) => found[0]), { message: 'the dialog' });
    assert.equal(await dialog.getAttribute('aria-label'), 'Write protection');
    const duration = await dialog.findElement(By.css('[aria-label="Duration"]'));
    await duration.sendKeys(Key.HOME);
    const asked = Date.now();
    await press(await button(dialog, 'Allow writes for 1 minute'));
    await findByText(dialog, '.write-protection-allowance strong', 'Entire connection');
    await screenshot(driver, 'protection-dialog-dark');
    await press(await button(dialog, 'Close'));
    // The chip counts down from the minute; how far it has come depends on how
    // long the steps above took, so its reading is held to the clock, not to a
    // fixed range, and must then move on.
    const first = await remainingOnChip(driver, 'Guarded');
    const elapsed = Math.floor((Date.now() - asked) / 1000);
    assert.ok(first <= 60 && first >= 60 - elapsed, `${first} s remaining after ${elapsed} s of a minute`);
    await until(async () => (await remainingOnChip(driver, 'Guarded')) < first, { message: 'the countdown to move on' });
    assert.equal(await (await card(driver, 'Guarded')).findElement(By.css('.write-protection')).getAttribute('data-state'), 'allowed');
    await press(await button(await card(driver, 'Guarded'), 'Protect all now'));
    await waitCardText(driver, 'Guarded', '.protection-chip', 'Write protected');
  });

  it('reads "Some databases protected" for database-only rules', async () => {
    const { driver } = app;
    await press(await (await card(driver, 'Guarded')).findElement(By.css('.protection-chip')));
    const dialog = await until(() => dialogs(driver).then((found) => found[0]), { message: 'the dialog' });
    const all = await dialog.findElement(By.xpath('.//label[contains(., "Protect all databases on this connection")]/input'));
    await until(() => all.isSelected());
    await all.sendKeys(Key.SPACE);
    const rules = await dialog.findElement(By.css('[aria-label="Protected databases"]'));
    await typeLines(rules, ['orders', '', '/^prod_/', '/x']);
    await press(await button(dialog, 'Save protection settings'));
    await findByText(
      dialog,
      '.connection-error',
      `Error: Database rule on line 4: enclose a non-empty regex in /…/. Put flags inside the expression, for example /(?i)^production$/.`,
    );
    await retype(rules, 'sales');
    await typeLines(rules, ['', '/^prod_/']);
    await press(await button(dialog, 'Save protection settings'));
    await until(async () => (await dialog.findElements(By.css('.connection-error'))).length === 0);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await waitCardText(driver, 'Guarded', '.protection-chip', 'Some databases protected');
  });
});

describe('the application menu', () => {
  it('opens the write-protection dialog on the first saved connection', async () => {
    requireServer();
    const app = await openApp();
    try {
      const { driver } = app;
      await createThroughBridge(driver, { draft: { name: 'Zulu', uri: serverUri } });
      const first = await createThroughBridge(driver, { draft: { name: 'Alpha', uri: serverUri } });
      await driver.navigate().refresh();
      await card(driver, 'Alpha');
      await press(await driver.findElement(By.css('.app-menu-toggle')), Key.ARROW_DOWN);
      const menu = await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]));
      await press(await findByText(menu, '[role="menuitem"]', 'Write protection'));
      const dialog = await until(() => dialogs(driver).then((found) => found[0]), { message: 'the dialog' });
      const chosen = await dialog.findElement(By.css('[aria-label="Connection"]'));
      await until(async () => (await chosen.getAttribute('value')) === first.value.id, { message: 'Alpha chosen' });
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await until(async () => (await dialogs(driver)).length === 0);
      assert.equal(await focusedLabel(driver), 'Application menu', 'focus returns to the menu button');
    } finally {
      await app.close();
    }
  });
});

describe('unreadable protection rules', () => {
  it('show "Protection unavailable" and the back end text in the dialog', async () => {
    requireServer();
    const home = makeHome();
    const data = path.join(home, 'data', 'app.velnor.desktop');
    mkdirSync(data, { recursive: true });
    writeFileSync(path.join(data, 'write-protection.json'), 'not json');
    const app = await openApp({ home });
    try {
      const { driver } = app;
      const created = await createThroughBridge(driver, { draft: { name: 'Blocked', uri: serverUri } });
      assert.equal(created.ok, true);
      await driver.navigate().refresh();
      await waitCardText(driver, 'Blocked', '.protection-chip', 'Protection unavailable');
      await press(await (await card(driver, 'Blocked')).findElement(By.css('.protection-chip')));
      const dialog = await until(() => dialogs(driver).then((found) => found[0]), { message: 'the dialog' });
      await findByText(
        dialog,
        '.connection-error',
        `The write protection file ${path.join(data, 'write-protection.json')} cannot be read. ` +
          'Writes are blocked until you replace it: save new settings in Write protection and confirm the replacement.',
      );
      await screenshot(driver, 'protection-unavailable-dark');
    } finally {
      await app.close();
      removeHome(home);
    }
  });
});

describe('the connections screen in the light theme', () => {
  it('renders the form, the cards and the dialog readably', async () => {
    requireServer();
    const app = await openApp();
    try {
      const { driver } = app;
      await createThroughBridge(driver, {
        draft: { name: 'Analytics', uri: serverUri },
        appearance: { color: '#a371db' },
        protect: true,
      });
      await createThroughBridge(driver, { draft: { name: 'Staging', uri: `${serverUri}staging` } });
      await driver.navigate().refresh();
      await card(driver, 'Analytics');
      await useTheme(driver, 'light');
      await screenshot(driver, 'cards-light');
      await press(await button(driver, 'Add'));
      await press(await button(driver, 'Manual'));
      await screenshot(driver, 'form-manual-light');
      await press(await button(driver, 'Cancel'));
      await press(await (await card(driver, 'Analytics')).findElement(By.css('.protection-chip')));
      await until(() => dialogs(driver).then((found) => found[0]));
      await screenshot(driver, 'protection-dialog-light');
    } finally {
      await app.close();
    }
  });
});
