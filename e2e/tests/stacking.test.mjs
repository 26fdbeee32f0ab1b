// The stacking layers of the style sheet in the real web view: a pop-up list
// anchored to a field lies beneath notifications and modal dialogs,
// notifications beneath dialogs and menus, the floating filter-condition
// editor with the dialogs, context menus above dialogs, and the
// hidden-characters tooltip above everything.
//
// The first part meets the layers as they are made: a real query filter's
// suggestion list, opened by typing, while a real notification and the
// write protection dialog show. The second places one element of each class the
// program uses, styled by the program's own sheet, over one point, for the
// pairs no flow brings together.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { bridgeCall, launch, until } from '../lib/app.mjs';
import { expandDatabase, explorerRow, openMenuOn, showWorkspace } from '../lib/explorerUi.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';
import { chooseMenuEntry, chord, keys, openWorkspace } from '../lib/workspaceUi.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const DATABASE = 'stackingtest';
const COPIED = `Copied ${DATABASE}.orders.`;

async function screenshot(driver, name) {
  if (!screenshotsWanted) return;
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-stacking-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

describe('a suggestion list under a notification and a dialog', () => {
  let app;
  let id;
  before(async () => {
    // Run through scripts/test-env.sh, which starts the server; without it this fails, never skips.
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    app = await launch();
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    id = (
      await bridgeCall(driver, 'create_connection', {
        draft: { name: 'Stacking FerretDB', uri: serverUri },
        appearance: {},
      })
    ).id;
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
      source: JSON.stringify({
        _id: 1,
        customer: 'Ada',
        total: 3,
        placed: { on: 'shelf' },
      }),
    });
    await driver.navigate().refresh();
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    await showWorkspace(driver, id);
    await openWorkspace(driver, id, 'orders', DATABASE);
  });
  after(async () => {
    if (app && id)
      await bridgeCall(app.driver, 'drop_database', {
        id,
        database: DATABASE,
        confirmation: DATABASE,
      }).catch(() => {});
    await app?.close();
  });

  it('draws the list beneath both, though it was opened after them', async () => {
    const { driver } = app;
    // In a window this small the list lies over the notifications' corner at the bottom left.
    await driver.manage().window().setRect({ width: 900, height: 600 });
    let size = '';
    await until(
      async () => (size = await driver.executeScript(() => [window.innerWidth, window.innerHeight].join('×'))) === '900×600',
      {
        message: 'the window to be 900×600',
      },
    ).catch((error) => {
      throw new Error(`${error.message}: ${size}`);
    });
    // Notifications at the bottom left, each standing for a minute: chosen in Settings.
    await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
    await chooseMenuEntry(driver, 'Settings');
    await driver.findElement(By.id('settings-tab-notifications')).click();
    await driver.findElement(By.css('#toast-position option[value="bottom-left"]')).click();
    await driver.executeScript(() => document.getElementById('toast-duration').focus());
    await keys(driver, Key.END, Key.ESCAPE);
    await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0, { message: 'Settings closed' });
    // The notification: the collection copied from the explorer's menu.
    await expandDatabase(driver, DATABASE);
    await openMenuOn(driver, await explorerRow(driver, 'orders', 2));
    await chooseMenuEntry(driver, 'Copy collection');
    await until(
      () =>
        driver.executeScript(
          (text) =>
            [...document.querySelectorAll('.toast')].find((item) => item.querySelector('strong')?.textContent === text) ?? null,
          COPIED,
        ),
      { message: 'the copy notification' },
    );
    // The dialog: the collection's write protection, from the same menu.
    await openMenuOn(driver, await explorerRow(driver, 'orders', 2));
    await chooseMenuEntry(driver, 'Write protection…');
    await until(() => driver.executeScript(() => Boolean(document.activeElement?.closest('[role="dialog"][aria-modal="true"]'))), {
      message: 'the write protection dialog with the focus',
    });
    // The list: the dialog took the focus and the filter lies under its backdrop, out of the pointer's
    // reach; the focus is put back in the filter (no flow of the program does that) and the list is
    // opened by typing, so it is the program's own, placed at the caret, and later in the document
    // than the dialog and the notification.
    await driver.executeScript(() => {
      const filter = document.querySelector('.query-tab .completion-field[data-kind="filter"] textarea');
      filter.focus();
      filter.select();
    });
    assert.equal(await driver.executeScript(() => document.activeElement?.closest('.completion-field')?.dataset.kind), 'filter');
    await keys(driver, '{', Key.ENTER, Key.ENTER, Key.ENTER, '  ');
    // Asked for again should a late resize of the window have closed it, as a resize must.
    await until(
      async () => {
        if ((await driver.findElements(By.css('.completion-popup [role="option"]'))).length > 0) return true;
        await chord(driver, [Key.CONTROL], Key.SPACE);
        return false;
      },
      { message: 'the suggestion list' },
    ).catch(async (error) => {
      await screenshot(driver, 'no-list');
      const state = await driver.executeScript(() =>
        JSON.stringify({
          active: document.activeElement?.outerHTML.slice(0, 160),
          filter: document.querySelector('.query-tab .completion-field[data-kind="filter"] textarea')?.value,
        }),
      );
      throw new Error(`${error.message}: ${state}`);
    });
    await screenshot(driver, 'completion-under-dialog');
    const seen = await driver.executeScript(() => {
      const popup = document.querySelector('.completion-popup');
      const toast = [...document.querySelectorAll('.toast')].find((item) =>
        item.querySelector('strong')?.textContent.startsWith('Copied'),
      );
      const backdrop = document.querySelector('.dialog-backdrop');
      const list = popup.getBoundingClientRect();
      const notice = toast.getBoundingClientRect();
      const overlap = {
        left: Math.max(list.left, notice.left),
        right: Math.min(list.right, notice.right),
        top: Math.max(list.top, notice.top),
        bottom: Math.min(list.bottom, notice.bottom),
      };
      const topAt = (x, y) => {
        const element = document.elementFromPoint(x, y);
        if (popup.contains(element)) return 'list';
        if (toast.contains(element)) return 'notification';
        if (backdrop.contains(element)) return 'dialog';
        return element?.className ?? null;
      };
      const follows = (a, b) => Boolean(a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_PRECEDING);
      return {
        laterInDocument: follows(popup, backdrop) && follows(popup, toast),
        overlaps: overlap.right - overlap.left >= 4 && overlap.bottom - overlap.top >= 4,
        underNotification: topAt((overlap.left + overlap.right) / 2, (overlap.top + overlap.bottom) / 2),
        // A point of the list away from the notification.
        underDialog: topAt((list.left + list.right) / 2, list.bottom - 4),
        geometry: JSON.stringify({ list, notice }),
      };
    });
    const { geometry, ...found } = seen;
    assert.deepEqual(
      found,
      {
        laterInDocument: true,
        overlaps: true,
        // Both lie beneath the open dialog: what shows there is the dialog's backdrop.
        underNotification: 'dialog',
        underDialog: 'dialog',
      },
      geometry,
    );
    await keys(driver, Key.ESCAPE);
  });
});

describe('stacking layers', () => {
  let app;
  before(async () => {
    app = await launch();
    await until(() => app.driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
  });
  after(async () => {
    await app?.close();
  });

  // [the lower layer, the upper layer]; later in the document the lower one comes last, so only its level keeps it under.
  const CASES = [
    ['completion-popup', 'toast-region'],
    ['completion-popup', 'dialog-backdrop'],
    ['stage-picker-popup', 'toast-region'],
    ['stage-picker-popup', 'dialog-backdrop'],
    ['status-bar', 'completion-popup'],
    ['completion-popup', 'filter-chip-editor'],
    ['dialog-backdrop', 'context-menu'],
    ['toast-region', 'context-menu'],
    ['toast-region', 'dialog-backdrop'],
    ['context-menu', 'database-field-list'],
    ['toast-region', 'bson-hidden-tooltip'],
  ];

  for (const [lower, upper] of CASES) {
    it(`draws .${lower} beneath .${upper}`, async () => {
      const top = await app.driver.executeScript(
        (lower, upper) => {
          const place = (name) => {
            const element = document.createElement('div');
            element.className = name;
            element.dataset.stackingTest = name;
            // Only where it sits and that the browser's hit test sees it are the test's (the notification
            // region lets the pointer through); its level comes from the sheet.
            Object.assign(element.style, {
              position: 'fixed',
              inset: 'auto',
              left: '200px',
              top: '200px',
              width: '100px',
              height: '100px',
              display: 'block',
              visibility: 'visible',
              transform: 'none',
              pointerEvents: 'auto',
            });
            return element;
          };
          const upperElement = place(upper);
          const lowerElement = place(lower);
          document.body.append(upperElement, lowerElement);
          const found = document.elementFromPoint(250, 250)?.closest('[data-stacking-test]')?.dataset.stackingTest ?? null;
          upperElement.remove();
          lowerElement.remove();
          return found;
        },
        lower,
        upper,
      );
      assert.equal(top, upper);
    });
  }
});
