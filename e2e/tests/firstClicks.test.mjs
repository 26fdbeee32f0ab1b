// The first clicks of a user in the real window, against the real FerretDB
// server, by the pointer, under a window manager as on a desktop: a
// notification that stands where the application menu opens does not take the
// click meant for the entry under it; a double-click on a collection as soon
// as the explorer shows it, right after connecting, opens it, and a
// right-click then opens its menu (nothing takes the window's focus away in
// the seconds after connecting); and the query tab at 1400×900 leaves the grid
// room for 15 rows, its one-line filter one line high until the user types
// more lines.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { bridgeCall, launch, until } from '../lib/app.mjs';
import { screenshot } from '../lib/frame.mjs';
import { expandDatabase, explorerRow, openMenuOn, reloadConnections, showWorkspace } from '../lib/explorerUi.mjs';
import { startWindowManager, watchActiveWindow } from '../lib/windowManager.mjs';
import { chooseMenuEntry, chord, keys, openWorkspace, runQuery } from '../lib/workspaceUi.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const DATABASE = 'first_clicks_test';
const CONNECTION = 'First clicks FerretDB';

/** The centre of an element in the window's coordinates. */
const centre = (driver, element) =>
  driver.executeScript((element) => {
    const box = element.getBoundingClientRect();
    return {
      x: Math.round(box.left + box.width / 2),
      y: Math.round(box.top + box.height / 2),
    };
  }, element);

/** Moves the pointer to a point of the window and clicks there (twice for a double-click). */
async function clickAt(driver, point, count = 1) {
  let actions = driver.actions().move({ origin: 'viewport', x: point.x, y: point.y });
  for (let click = 0; click < count; click++) actions = actions.press().release();
  await actions.perform();
}

describe('first clicks', () => {
  let app;
  let id;
  let stopWindowManager;
  before(async () => {
    // Run through scripts/test-env.sh, which starts the server; without it this fails, never skips.
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    stopWindowManager = await startWindowManager();
    app = await launch();
    const { driver } = app;
    await driver.manage().window().setRect({ width: 1400, height: 900 });
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    const created = await bridgeCall(driver, 'create_connection', {
      draft: { name: CONNECTION, uri: serverUri },
      appearance: {},
    });
    id = created.id;
    await bridgeCall(driver, 'connect_connection', { id });
    await bridgeCall(driver, 'drop_database', {
      id,
      database: DATABASE,
      confirmation: DATABASE,
    }).catch(() => {});
    await bridgeCall(driver, 'insert_document', {
      id,
      database: DATABASE,
      collection: 'orders',
      source: '{n: 1}',
    });
    for (let n = 1; n <= 30; n++)
      await bridgeCall(driver, 'insert_document', {
        id,
        database: DATABASE,
        collection: 'people',
        source: `{_id: ${n}, name: "P${n}"}`,
      });
    await bridgeCall(driver, 'disconnect_connection', { id });
    await reloadConnections(driver);
  });
  after(async () => {
    if (app && id)
      await bridgeCall(app.driver, 'drop_database', {
        id,
        database: DATABASE,
        confirmation: DATABASE,
      }).catch(() => {});
    await app?.close();
    // Later files on this display run without a manager, as they were written for.
    await stopWindowManager?.();
  });

  it('opens a collection with a double-click as soon as the explorer shows it after connecting', async () => {
    const { driver } = app;
    // Every loss and return of the window's focus from here on, with its time.
    await driver.executeScript(() => {
      const start = performance.now();
      window.__focusLog = [];
      for (const kind of ['blur', 'focus'])
        window.addEventListener(kind, (event) => {
          if (event.target === window) window.__focusLog.push(`${kind} at ${Math.round(performance.now() - start)} ms`);
        });
    });
    const card = await until(
      () =>
        driver.executeScript(
          (name) =>
            [...document.querySelectorAll('.connection-card')]
              .find((item) => item.textContent.includes(name))
              ?.querySelector('button.primary-action') ?? null,
          CONNECTION,
        ),
      { message: 'the Connect button' },
    );
    const activeWindow = watchActiveWindow();
    const connected = Date.now();
    await clickAt(driver, await centre(driver, card));
    const database = await explorerRow(driver, DATABASE, 1);
    await clickAt(driver, await centre(driver, database));
    const orders = await explorerRow(driver, 'orders', 2);
    await clickAt(driver, await centre(driver, orders), 2);
    await until(
      () =>
        driver.executeScript(
          () =>
            document.querySelector('.query-tab') !== null && document.querySelector('[role="tab"][aria-selected="true"]')?.textContent,
        ),
      { message: 'the query tab of orders', timeout: 5000 },
    ).catch(async (error) => {
      await screenshot(driver, 'first-clicks-no-tab');
      throw new Error(`${error.message}; focus changes: ${JSON.stringify(await driver.executeScript(() => window.__focusLog))}`);
    });
    // A right-click on the collection opens its menu.
    await driver
      .actions()
      .move({ origin: 'viewport', ...(await centre(driver, orders)) })
      .contextClick()
      .perform();
    await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found.length > 0), {
      message: "the collection's menu",
      timeout: 5000,
    });
    await keys(driver, Key.ESCAPE);
    // The focus was seen to go and come back about four seconds after connecting:
    // watched for six.
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, connected + 6000 - Date.now())));
    activeWindow.stop();
    // Nothing took the window's focus while the explorer filled in, the tab opened and after.
    assert.deepEqual(await driver.executeScript(() => window.__focusLog), []);
    const windows = activeWindow.changes();
    assert.equal(new Set(windows.map((line) => line.replace(/ at \d+ ms$/, ''))).size, 1, JSON.stringify(windows));
    assert.match(windows[0], /window id #/);
  });

  it('shows at least 15 rows of the grid at 1400×900, under a filter as high as its lines', async () => {
    const { driver } = app;
    await openWorkspace(driver, id, 'people', DATABASE);
    await runQuery(driver);
    const seen = () =>
      driver.executeScript(() => {
        const tab = document.querySelector('.query-tab');
        const scroller = tab.querySelector('.result-grid-scroll').getBoundingClientRect();
        const shown = [...tab.querySelectorAll('[data-row-index]')].filter((row) => {
          const box = row.getBoundingClientRect();
          return box.top >= scroller.top && box.bottom <= scroller.bottom + 0.5;
        });
        const filter = tab.querySelector('.completion-field[data-kind="filter"] textarea');
        return {
          size: `${window.innerWidth}×${window.innerHeight}`,
          rows: shown.length,
          filterRows: filter.getAttribute('rows'),
          filterHeight: filter.getBoundingClientRect().height,
        };
      });
    const first = await seen();
    await screenshot(driver, 'first-clicks-query-tab');
    assert.equal(first.size, '1400×900');
    assert.ok(first.rows >= 15, JSON.stringify(first));
    assert.equal(first.filterRows, '1');
    // Typed lines make it grow.
    await driver.executeScript(() => {
      const filter = document.querySelector('.query-tab .completion-field[data-kind="filter"] textarea');
      filter.focus();
      filter.select();
    });
    await keys(driver, '{', Key.ENTER, 'name: "P1"', Key.ENTER, '}');
    await chord(driver, [Key.CONTROL, Key.SHIFT], Key.END);
    await keys(driver, Key.DELETE);
    const typed = await seen();
    assert.equal(typed.filterRows, '3', JSON.stringify(typed));
    assert.ok(typed.filterHeight > first.filterHeight * 2, JSON.stringify([first, typed]));
  });

  it('gives a click on an entry of the application menu to the entry, not to a notification over it', async () => {
    const { driver } = app;
    // Notifications that stand for a minute, chosen in Settings.
    await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
    await chooseMenuEntry(driver, 'Settings');
    await driver.findElement(By.id('settings-tab-notifications')).click();
    await driver.executeScript(() => document.getElementById('toast-duration').focus());
    await keys(driver, Key.END, Key.ESCAPE);
    await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0, { message: 'Settings closed' });
    // The notification: the collection copied from the explorer's menu.
    await showWorkspace(driver, id);
    await expandDatabase(driver, DATABASE);
    await openMenuOn(driver, await explorerRow(driver, 'orders', 2));
    await chooseMenuEntry(driver, 'Copy collection');
    const notice = await until(
      () =>
        driver.executeScript(
          (text) =>
            [...document.querySelectorAll('.toast')].find((item) => item.querySelector('strong')?.textContent === text) ?? null,
          `Copied ${DATABASE}.orders.`,
        ),
      { message: 'the copy notification' },
    );
    // The menu opens by the pointer under the notification's corner.
    await clickAt(driver, await centre(driver, await driver.findElement(By.css('.app-menu-toggle'))));
    const shell = await until(
      () =>
        driver.findElements(By.xpath("//*[@role='menu']//*[@role='menuitem'][normalize-space()='Shell']")).then((found) => found[0]),
      { message: 'the Shell entry' },
    );
    const point = await centre(driver, shell);
    const seen = await driver.executeScript(
      (notice, shell, point) => {
        const box = notice.getBoundingClientRect();
        const top = document.elementFromPoint(point.x, point.y);
        return {
          // The fixture: the notification stands where the entry is.
          covers: point.x > box.left && point.x < box.right && point.y > box.top && point.y < box.bottom,
          topmost: shell.contains(top) ? 'the entry' : notice.contains(top) ? 'the notification' : (top?.className ?? null),
        };
      },
      notice,
      shell,
      point,
    );
    await screenshot(driver, 'first-clicks-menu-over-notification');
    assert.deepEqual(seen, { covers: true, topmost: 'the entry' });
    await clickAt(driver, point);
    await until(() => driver.findElements(By.css('[role="dialog"][aria-label="Open Shell"]')).then((found) => found[0]), {
      message: 'the Open Shell dialog',
    });
    await keys(driver, Key.ESCAPE);
  });
});
