// The workspace model in the real window: the frame makes it at start over
// the web view's own local storage, a stored workspace that does not read is
// left exactly as it was however the workspace changes, and Remember "false"
// removes the stored workspace at the next start.
import assert from 'node:assert/strict';
import { after, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { launch, makeHome, removeHome, until, untilFrame } from '../lib/app.mjs';

const WORKSPACE_KEY = 'quorbel.workspace.v1';
const REMEMBER_KEY = 'quorbel.workspace.remember';

// Hand-edited: a tab with page size 0, laid out as no program would write it.
const CORRUPTED =
  '{ "version": 2,\n\t"active": "c1",\n\t"workspaces": [ { "id": "c1", "groups": [ { "tabs": [ { "id": "t", ' +
  '"database": "shop", "collection": "orders", "filter": "{ näme: 1 }", "limit": 0 } ], "active": "t" } ], ' +
  '"activeGroup": 0, "ratio": 50, "search": "", "database": "", "collection": "" } ] }\n';

const NOT_LOADED =
  'Workspace storage not loaded: Error: Invalid tab. Saved data is untouched. Disable Remember to explicitly clear it.';

const read = (driver, key) => driver.executeScript((name) => localStorage.getItem(name), key);
const write = (driver, key, value) => driver.executeScript((name, text) => localStorage.setItem(name, text), key, value);
const warnings = (driver) =>
  driver.executeScript(() => [...document.querySelectorAll('.storage-warning')].map((element) => element.textContent));

/** Runs the program once in `home`, with its frame on the page. */
async function inProgram(home, body) {
  const program = await launch({ home });
  try {
    await untilFrame(program.driver);
    await body(program.driver);
  } finally {
    await program.close();
  }
}

async function openWorkspaceSettings(driver) {
  await driver.findElement(By.css('.app-menu-toggle')).click();
  const menu = await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]), {
    message: 'the application menu',
  });
  for (const entry of await menu.findElements(By.css('[role="menuitem"]')))
    if ((await entry.getText()) === 'Settings') {
      await entry.click();
      break;
    }
  await until(() => driver.findElements(By.id('settings-tab-workspace')).then((found) => found[0]), {
    message: 'the settings dialog',
  });
  await driver.findElement(By.id('settings-tab-workspace')).click();
  return driver.findElement(By.xpath('//label[@class="settings-checkbox"][span[text()="Remember workspace state"]]/input'));
}

describe('the workspace model in the window', () => {
  const home = makeHome();
  after(() => removeHome(home));

  it('leaves a hand-corrupted stored workspace untouched until Remember is switched off', async () => {
    await inProgram(home, async (driver) => {
      assert.deepEqual(await warnings(driver), []);
      await write(driver, WORKSPACE_KEY, CORRUPTED);
    });

    await inProgram(home, async (driver) => {
      await until(async () => (await warnings(driver)).length > 0, { message: 'the storage warning' });
      assert.deepEqual(await warnings(driver), [NOT_LOADED]);
      // The one model of the frame, empty and blocked; changing its workspace writes nothing.
      const state = await driver.executeScript(() => {
        const model = window.__velnorWorkspace;
        model.switch('c1');
        model.tabs.open('c1', 'shop', 'orders');
        model.saveScroll('c1', model.drafts.workspaces[0].groups[0].active, 'editor', { top: 3, left: 0 });
        model.flushScroll();
        return { blocked: model.blocked, tabs: model.drafts.workspaces[0].groups[0].tabs.length };
      });
      assert.deepEqual(state, { blocked: true, tabs: 1 });
      assert.equal(await read(driver, WORKSPACE_KEY), CORRUPTED);
    });

    await inProgram(home, async (driver) => {
      assert.equal(await read(driver, WORKSPACE_KEY), CORRUPTED);
      const remember = await openWorkspaceSettings(driver);
      assert.equal(await remember.isSelected(), true);
      assert.equal(await driver.findElement(By.css('[role="dialog"] [role="alert"]')).getText(), NOT_LOADED);
      await remember.click();
      await until(async () => (await read(driver, WORKSPACE_KEY)) === null, { message: 'the stored workspace to go' });
      assert.equal(await read(driver, REMEMBER_KEY), 'false');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      assert.deepEqual(await warnings(driver), []);
      // Not remembering: a stored workspace found at the next start is removed.
      await write(driver, WORKSPACE_KEY, CORRUPTED);
    });

    await inProgram(home, async (driver) => {
      assert.equal(await read(driver, REMEMBER_KEY), 'false');
      assert.equal(await read(driver, WORKSPACE_KEY), null);
      assert.deepEqual(await warnings(driver), []);
      // Switching Remember on saves the current workspace at once.
      const remember = await openWorkspaceSettings(driver);
      await driver.executeScript(() => window.__velnorWorkspace.switch('c1'));
      assert.equal(await read(driver, WORKSPACE_KEY), null);
      await remember.click();
      const saved = JSON.parse(await until(() => read(driver, WORKSPACE_KEY), { message: 'the saved workspace' }));
      assert.equal(saved.version, 2);
      assert.equal(saved.active, 'c1');
    });
  });
});
