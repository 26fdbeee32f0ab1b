// Notifications in the real window against the real FerretDB server: a failed
// export's notice drawn in the failure colours while the jobs button counts
// the failed job, the notice region clear of the header's and the status
// bar's controls in every position setting, and the application menu opened
// by a click while the pointer rests on a notice.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { bridgeCall, launch, until } from '../lib/app.mjs';
import { screenshot } from '../lib/frame.mjs';
import { keys, openWorkspace, runQuery } from '../lib/workspaceUi.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const DATABASE = 'noticetest';
const COLLECTION = 'items';
const POSITIONS = ['top-right', 'top-center', 'top-left', 'bottom-right', 'bottom-center', 'bottom-left'];

const dialogs = (driver) => driver.findElements(By.css('[role="dialog"]')).then((found) => found.length);

/** Opens Settings from the application menu, shows the Notifications panel, runs `change` and closes the dialog. */
async function inNotificationSettings(driver, change) {
  await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
  await until(
    () =>
      driver.executeScript(() => {
        const entry = [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].find(
          (item) => item.textContent.trim() === 'Settings',
        );
        entry?.focus();
        return entry !== undefined && document.activeElement === entry;
      }),
    { message: 'the Settings entry' },
  );
  await keys(driver, Key.ENTER);
  await until(() => driver.findElements(By.id('settings-tab-notifications')).then((found) => found[0]), {
    message: 'the settings dialog',
  });
  // By keyboard, as a user without a pointer does.
  await driver.executeScript(() => document.getElementById('settings-tab-notifications').focus());
  await keys(driver, Key.ENTER);
  await until(() => driver.findElements(By.id('toast-position')).then((found) => found.length > 0), {
    message: 'the notifications panel',
  });
  await change();
  await keys(driver, Key.ESCAPE);
  await until(async () => (await dialogs(driver)) === 0, { message: 'the settings dialog to close' });
}

/** The notice's box and every header and status-bar control it overlaps. */
const overlaps = (driver) =>
  driver.executeScript(() => {
    const toast = document.querySelector('.toast-region .toast').getBoundingClientRect();
    const controls = [...document.querySelectorAll('.workspace-header button, .workspace-header select, .status-bar button')];
    const hit = controls.filter((control) => {
      const box = control.getBoundingClientRect();
      return box.width > 0 && box.left < toast.right && toast.left < box.right && box.top < toast.bottom && toast.top < box.bottom;
    });
    return {
      position: document.querySelector('.toast-region').dataset.position,
      hit: hit.map((control) => control.getAttribute('aria-label') || control.textContent.trim()),
    };
  });

describe('notifications', () => {
  let app;
  let id;
  let dir;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    dir = mkdtempSync(path.join(tmpdir(), 'velnor-notices-'));
    app = await launch();
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    id = (await bridgeCall(driver, 'create_connection', { draft: { name: 'Notice FerretDB', uri: serverUri }, appearance: {} })).id;
    await bridgeCall(driver, 'connect_connection', { id });
    await bridgeCall(driver, 'drop_database', { id, database: DATABASE, confirmation: DATABASE }).catch(() => {});
    await bridgeCall(driver, 'insert_document', { id, database: DATABASE, collection: COLLECTION, source: '{_id: 1, name: "pen"}' });
    await driver.navigate().refresh();
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    await openWorkspace(driver, id, COLLECTION, DATABASE);
    await runQuery(driver);
  });
  after(async () => {
    await bridgeCall(app.driver, 'drop_database', { id, database: DATABASE, confirmation: DATABASE }).catch(() => {});
    await app?.close();
    rmSync(dir, { recursive: true, force: true });
  });

  it("draws a failed export's notice in the failure colours and counts the failed job", async () => {
    const { driver } = app;
    // The longest vanish timeout, so that the notice stays for the checks below.
    await inNotificationSettings(driver, async () => {
      await driver.executeScript(() => document.getElementById('toast-duration').focus());
      await keys(driver, Key.END);
    });
    await driver.findElement(By.css('.query-tab button[aria-label="Export query results…"]')).sendKeys(Key.ENTER);
    await until(() => driver.findElements(By.css('[role="dialog"][aria-label="Export query results"]')).then((found) => found[0]), {
      message: 'the export dialog',
    });
    // A folder that does not exist: the export cannot write its file.
    await driver.findElement(By.css('#transfer-path')).sendKeys(path.join(dir, 'missing', 'items.json'));
    await driver.findElement(By.xpath("//button[normalize-space()='Start export']")).sendKeys(Key.ENTER);
    const notice = await until(
      () =>
        driver.executeScript(() => {
          const toast = document.querySelector('.toast-region .toast');
          if (!toast) return undefined;
          const strong = toast.querySelector('strong');
          // The theme's error and accent text colours, as the page resolves them.
          const probe = (colour) => {
            const span = document.body.appendChild(document.createElement('span'));
            span.style.color = colour;
            const resolved = getComputedStyle(span).color;
            span.remove();
            return resolved;
          };
          return {
            message: strong.textContent,
            failure: toast.classList.contains('toast-failure'),
            colour: getComputedStyle(strong).color,
            error: probe('var(--theme-error, #ff7b72)'),
            accent: probe('var(--accent-text)'),
          };
        }),
      { message: 'the failed export notice', timeout: 20000 },
    );
    assert.equal(notice.message, 'Export failed.');
    assert.equal(notice.failure, true);
    assert.equal(notice.colour, notice.error);
    assert.notEqual(notice.colour, notice.accent);
    assert.equal(await driver.findElement(By.css('.jobs-button')).getText(), '1 failed job');
    await screenshot(driver, 'notice-failed');
  });

  it('keeps the notice clear of the header and status bar controls in every position', async () => {
    const { driver } = app;
    for (const position of POSITIONS) {
      await inNotificationSettings(driver, async () => {
        const select = await driver.findElement(By.id('toast-position'));
        await driver.executeScript((element) => element.scrollIntoView({ block: 'center' }), select);
        await driver.findElement(By.css(`#toast-position option[value="${position}"]`)).click();
      });
      assert.deepEqual(await overlaps(driver), { position, hit: [] });
      if (position === 'top-right' || position === 'bottom-center') await screenshot(driver, `notice-${position}`);
    }
    await inNotificationSettings(driver, () => driver.findElement(By.css('#toast-position option[value="top-right"]')).click());
  });

  it('opens the application menu with a click while the pointer rests on a notice', async () => {
    const { driver } = app;
    const toast = await driver.findElement(By.css('.toast-region .toast'));
    await driver.actions().move({ origin: toast }).perform();
    const button = await driver.findElement(By.css('.app-menu-toggle'));
    await driver.actions().move({ origin: button }).click().perform();
    await until(() => driver.findElements(By.css('[role="menu"][aria-label="Application menu"]')).then((found) => found.length > 0), {
      message: 'the application menu',
    });
    await keys(driver, Key.ESCAPE);
  });
});
