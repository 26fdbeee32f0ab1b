// The first clicks of a user in the real window, against the real FerretDB
// server, under a window manager as on a desktop, with the real pointer (X
// input on the display, resting where it last went): connecting, expanding a
// database and double-clicking one of its collections opens the collection,
// at once after connecting and after the pointer rested on the database row
// (the row's hover text then stands just below it, over the collection), 20
// times of 20; a right-click then opens its menu, and nothing takes the window's
// focus meanwhile. Also: a notification that stands where the application
// menu opens does not take the click meant for the entry under it; and the
// query tab at 1400×900 leaves the grid room for 15 rows, its one-line filter
// one line high until the user types more lines.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { bridgeCall, launch, until } from '../lib/app.mjs';
import { screenshot } from '../lib/frame.mjs';
import { expandDatabase, explorerRow, openMenuOn, reloadConnections, showWorkspace } from '../lib/explorerUi.mjs';
import { centre, realPointer } from '../lib/pointer.mjs';
import { startWindowManager, watchActiveWindow } from '../lib/windowManager.mjs';
import { chooseMenuEntry, chord, keys, openWorkspace, runQuery } from '../lib/workspaceUi.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const DATABASE = 'first_clicks_test';
const CONNECTION = 'First clicks FerretDB';
const TRIES = 20;

/**
 * Keeps in the page what the pointer did to it: each press, release, click and
 * double-click with the explorer row it reached, where and when
 * (`window.__pointerLog`), and where the pointer last moved
 * (`window.__pointerAt`).
 */
const watchPointer = (driver) =>
  driver.executeScript(() => {
    if (window.__pointerLog) return;
    window.__pointerLog = [];
    // Each row element is numbered the first time it is seen: a number that
    // changes between two presses tells of a row built again under the pointer.
    let rows = 0;
    const row = (event) => {
      const item = event.target.closest?.('[role="treeitem"]');
      if (!item) return `(${event.target.className || event.target.nodeName})`;
      item.dataset.seen ??= String(++rows);
      return `${item.querySelector('.explorer-name')?.textContent} #${item.dataset.seen}`;
    };
    for (const kind of ['mousedown', 'mouseup', 'click', 'dblclick'])
      document.addEventListener(
        kind,
        (event) =>
          window.__pointerLog.push(
            `${kind} ${event.detail} ${row(event)} at ${event.clientX},${event.clientY} ${Math.round(event.timeStamp)} ms`,
          ),
        true,
      );
    document.addEventListener('mousemove', (event) => (window.__pointerAt = `${event.clientX},${event.clientY}`), true);
  });

/**
 * What reached the page of a double-click just made: the pointer is moved on
 * to `away` and the page waits to see it there. The X server hands the
 * program its input in order and the web engine keeps the order of mouse
 * events, so once the page has that move, every press of the double-click
 * that reached the window has reached the page.
 */
async function afterDoubleClick(driver, pointer, away) {
  await pointer.move(away, { steps: 1 });
  await until(() => driver.executeScript((at) => window.__pointerAt === at, `${away.x},${away.y}`), {
    message: 'the page to see the pointer moved on',
  });
  return driver.executeScript(() => window.__pointerLog.splice(0));
}

/** Whether what afterDoubleClick read holds a double-click on the collection orders. */
const opened = (seen) => seen.some((line) => line.startsWith('dblclick 2 orders '));

// The desktop's double-click time: GTK's own, which nothing on the test
// display changes. A second press later than this after the first is a click
// of its own.
const DOUBLE_CLICK_MS = 400;

/**
 * How far apart the last two presses in `seen` (what afterDoubleClick read)
 * are, in the X server's clock: the toolkit stamps each event with the time
 * the server gave it, and the page's events carry that stamp. Undefined with
 * fewer than two.
 */
function pressGap(seen) {
  const times = seen.filter((line) => line.startsWith('mousedown ')).map((line) => Number(/ (\d+) ms$/.exec(line)[1]));
  return times.length < 2 ? undefined : times.at(-1) - times.at(-2);
}

/**
 * Whether a double-click that did not reach the page as one was the
 * machine's doing: the presses go to the X server at once, each with the
 * delay it is to wait before handling it (e2e/tools/x_presses.cpp), but a
 * server left without the processor on a loaded machine handles the second
 * one late, and stamps it so: past the double-click time, the toolkit rightly
 * sees two clicks. Such a try says nothing of the program; it is told
 * (`t.diagnostic`) and made again, up to `limit` times in all.
 */
function stretchedByServer(t, seen, stretched, { limit, what }) {
  const gap = pressGap(seen);
  if (gap === undefined || gap <= DOUBLE_CLICK_MS) return false;
  stretched.push(gap);
  t.diagnostic(`${what}: the X server stamped the two presses ${gap} ms apart (over ${DOUBLE_CLICK_MS} ms); made again`);
  assert.ok(
    stretched.length <= limit,
    `the X server stamped the presses of ${stretched.length} double-clicks over ${DOUBLE_CLICK_MS} ms apart (${stretched.join(', ')} ms): too loaded to judge a double-click`,
  );
  return true;
}

/**
 * Waits, the pointer resting, till the toolkit shows a hover text (one
 * standing over `over`, when given); the hand stirs now and then meanwhile,
 * and each stir starts the toolkit's wait for the hover text afresh.
 */
const hoverText = (pointer, { over, message }) =>
  until(
    async () => {
      const shown = over ? await pointer.hoverTextOver(over) : (await pointer.hoverTexts())[0];
      if (shown) return true;
      await pointer.stir();
      return false;
    },
    { message, interval: 800 },
  );

/** The query tab of a collection shown and selected. */
const tabShown = (driver, collection) =>
  driver.executeScript(
    (collection) =>
      document.querySelector('.query-tab') !== null &&
      document.querySelector('[role="tab"][aria-selected="true"]')?.textContent.startsWith(collection),
    collection,
  );

describe('first clicks', () => {
  let app;
  let id;
  let pointer;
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
    pointer = await realPointer(app.pid());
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

  it('connects, opens a collection with a double-click as soon as the explorer shows it, and nothing takes the focus', async (t) => {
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
    const activeWindow = await watchActiveWindow();
    await pointer.click(await centre(driver, card));
    const database = await explorerRow(driver, DATABASE, 1);
    await pointer.click(await centre(driver, database));
    const orders = await explorerRow(driver, 'orders', 2);
    // What the pointer does from here on reaches the page's log.
    await watchPointer(driver);
    const stretched = [];
    for (;;) {
      await pointer.doubleClick(await centre(driver, orders));
      const seen = await afterDoubleClick(driver, pointer, { x: 1300, y: 450 });
      if (opened(seen) || !stretchedByServer(t, seen, stretched, { limit: 5, what: 'the double-click on orders' })) break;
    }
    await until(() => tabShown(driver, 'orders'), { message: 'the query tab of orders' }).catch(async (error) => {
      await screenshot(driver, 'first-clicks-no-tab');
      throw new Error(`${error.message}; focus changes: ${JSON.stringify(await driver.executeScript(() => window.__focusLog))}`);
    });
    // A right-click on the collection opens its menu.
    await pointer.click(await centre(driver, orders), { button: 3 });
    await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found.length > 0), {
      message: "the collection's menu",
      timeout: 5000,
    });
    await keys(driver, Key.ESCAPE);
    // Whatever could take the focus away is a window that connecting or
    // listing made appear (a secret-store prompt, a window of the web engine
    // or of a child process): it is asked for before the answer it belongs to
    // reaches the page. So once the connect has answered (the session is
    // connected), the databases and their counts and the collections of the
    // open database have arrived, the window manager has handled every
    // request sent to it before a round trip through it (a window mapped
    // meanwhile has been given the focus or not by then), and the watch of
    // the active window has read every change made until then. A focus change
    // of the page itself comes through the program's connection to the X
    // server before the pointer's move that follows: once the page has that
    // move, it has had any blur.
    await until(
      () =>
        driver.executeScript(
          (id, name) => {
            const counts = [...document.querySelectorAll('[role="treeitem"][aria-level="1"] .explorer-count')];
            return (
              window.__velnorWorkspace.session(id).connected &&
              counts.length > 0 &&
              counts.every((count) => !/^Loading/.test(count.getAttribute('aria-label'))) &&
              document.querySelector('.explorer-child-status[role="status"]') === null &&
              [...document.querySelectorAll('[role="treeitem"][aria-level="2"] .explorer-name')].some(
                (row) => row.textContent === name,
              )
            );
          },
          id,
          'orders',
        ),
      { message: 'the connect and the listings delivered to the page' },
    );
    await activeWindow.settled();
    activeWindow.stop();
    await afterDoubleClick(driver, pointer, { x: 1300, y: 450 });
    // Nothing took the window's focus while the explorer filled in, the tab opened and after.
    assert.deepEqual(await driver.executeScript(() => window.__focusLog), []);
    const windows = activeWindow.changes();
    assert.equal(new Set(windows.map((line) => line.replace(/ at \d+ ms$/, ''))).size, 1, JSON.stringify(windows));
    assert.match(windows[0], /window id #/);
  });

  // A user expands a database with a click and double-clicks one of its
  // collections. Resting, the pointer first comes to the database row and
  // stays till the row's hover text shows (a user reads a name before
  // clicking it), clicks, and rests there 1 s or 0.3 s: the hover text then
  // stands just below the row, over the collection, when the pointer moves
  // down to it and double-clicks at once. Not resting, it clicks the
  // database and double-clicks the collection as soon as it is listed.
  for (const [when, rest] of [
    ['after the pointer rested 1 s on its database', 1000],
    ['after the pointer rested 0.3 s on its database', 300],
    ['at once, the pointer never resting', 0],
  ])
    it(`opens a collection with a double-click ${when}, ${TRIES} times of ${TRIES}`, async (t) => {
      const { driver } = app;
      // Connected and shown (by the case above, or here when run alone).
      if ((await driver.findElements(By.css('[role="tree"]'))).length === 0) {
        await bridgeCall(driver, 'connect_connection', { id });
        await showWorkspace(driver, id);
      }
      await watchPointer(driver);
      const failed = [];
      const stretched = [];
      let judged = 0;
      for (let attempt = 1; judged < TRIES; attempt++) {
        // From a closed database and no tab open.
        const open = await driver.findElements(By.css('button[aria-label^="Close orders tab"]'));
        if (open.length > 0) {
          await pointer.click(await centre(driver, open[0]));
          await until(async () => (await driver.findElements(By.css('.query-tab'))).length === 0, { message: 'the tab closed' });
        }
        const database = await explorerRow(driver, DATABASE, 1);
        if ((await database.getAttribute('aria-expanded')) === 'true') {
          await driver.executeScript((item) => item.focus(), database);
          await keys(driver, Key.ARROW_LEFT);
          await until(async () => (await database.getAttribute('aria-expanded')) === 'false', { message: `${DATABASE} closed` });
        }
        await driver.executeScript(() => window.__pointerLog.splice(0));
        const row = await centre(driver, database);
        if (rest > 0) {
          await pointer.move(row);
          await hoverText(pointer, { message: `the hover text of ${DATABASE} (try ${attempt})` });
        }
        await pointer.click(row);
        const orders = await centre(driver, await explorerRow(driver, 'orders', 2));
        if (rest > 0) {
          await pointer.rest(rest);
          // The fixture: the row's hover text stands over the collection (on a
          // loaded machine the toolkit may show it after the rest: the
          // pointer then rests a little longer).
          await hoverText(pointer, { over: orders, message: `the hover text over orders (try ${attempt})` });
        }
        await pointer.doubleClick(orders);
        const seen = await afterDoubleClick(driver, pointer, { x: 1300, y: 450 });
        if (opened(seen)) {
          judged++;
          await until(() => tabShown(driver, 'orders'), { message: `the query tab of orders (try ${attempt})` });
        } else if (!stretchedByServer(t, seen, stretched, { limit: TRIES, what: `try ${attempt}` })) {
          judged++;
          if (failed.length === 0) await screenshot(driver, 'first-clicks-double-click-lost');
          failed.push({ attempt, page: seen, hoverTexts: await pointer.hoverTexts() });
        }
      }
      assert.deepEqual(failed, [], `opened ${TRIES - failed.length} of ${TRIES}`);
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
    await pointer.click(await centre(driver, await driver.findElement(By.css('.app-menu-toggle'))));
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
    await pointer.click(point);
    await until(() => driver.findElements(By.css('[role="dialog"][aria-label="Open Shell"]')).then((found) => found[0]), {
      message: 'the Open Shell dialog',
    });
    await keys(driver, Key.ESCAPE);
  });
});
