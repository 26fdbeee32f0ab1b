// The explorer as the window tests drive it: a connection's workspace shown,
// its rows found by name, expanded and given their menus by keyboard.
import { By, Key } from 'selenium-webdriver';
import { until } from './app.mjs';
import { chooseMenuEntry, keys } from './workspaceUi.mjs';

/** Marks the connection connected in the page and shows its workspace. */
export async function showWorkspace(driver, id) {
  await driver.executeScript((id) => {
    const workspace = window.__velnorWorkspace;
    if (!workspace.session(id).connected) workspace.connected(id);
    workspace.switch(id);
  }, id);
  if ((await driver.findElements(By.css('.connection-manager'))).length > 0) {
    await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
    await chooseMenuEntry(driver, 'Back to workspace');
  }
  await until(() => driver.findElements(By.css('[role="tree"]')).then((found) => found.length > 0), { message: 'the explorer' });
}

/** Reloads the page so that the frame lists the saved connections a test created through the bridge. */
export async function reloadConnections(driver) {
  await driver.navigate().refresh();
  await until(() => driver.findElements(By.css('.connection-manager, [role="tree"]')).then((found) => found.length > 0), {
    message: 'the page after reloading',
  });
}

/** The explorer row of a database (level 1) or collection (level 2) by its name, once listed. */
export const explorerRow = (driver, name, level) =>
  until(
    () =>
      driver.executeScript(
        (name, level) =>
          [...document.querySelectorAll(`[role="treeitem"][aria-level="${level}"]`)].find(
            (item) => item.querySelector('.explorer-name')?.textContent === name,
          ) ?? null,
        name,
        level,
      ),
    { message: `the explorer row ${name}`, timeout: 15000 },
  );

/** Focuses an element and opens its menu with Shift+F10, as a keyboard user does; answers the menu. */
export async function openMenuOn(driver, element) {
  await driver.executeScript((element) => element.focus(), element);
  await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.F10).keyUp(Key.SHIFT).perform();
  return until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]), { message: 'the menu' });
}

/** Expands a database row by keyboard. */
export async function expandDatabase(driver, database) {
  const item = await explorerRow(driver, database, 1);
  if ((await item.getAttribute('aria-expanded')) === 'true') return;
  await driver.executeScript((item) => item.focus(), item);
  await keys(driver, Key.ARROW_RIGHT);
  await until(async () => (await item.getAttribute('aria-expanded')) === 'true', { message: `${database} expanded` });
}

/**
 * Tabs into the explorer's tree and walks it by arrow keys to the row of
 * `database`, as a keyboard user does. Other databases on the shared test
 * server may hold a collection of the searched name too and be listed above
 * it, so the first row the Tab key reaches is not always this one.
 */
export async function tabToDatabaseRow(driver, database, limit = 40) {
  const at = () =>
    driver.executeScript(() => {
      const row = document.activeElement?.closest('[role="treeitem"]');
      if (!row) return null;
      return { level: row.getAttribute('aria-level'), name: row.querySelector('.explorer-name')?.textContent ?? '' };
    });
  let row = null;
  for (let step = 0; step < limit && !(row = await at()); step++) await keys(driver, Key.TAB);
  if (!row) throw new Error(`Tab never reached the explorer's tree on the way to ${database}`);
  await keys(driver, Key.HOME);
  for (let step = 0; step < limit; step++) {
    row = await at();
    if (row?.level === '1' && row.name === database) return;
    await keys(driver, Key.ARROW_DOWN);
  }
  throw new Error(`the explorer never showed the database ${database}; last ${JSON.stringify(row)}`);
}

/**
 * The listCollections reply of MongoDB 7.0 for a database holding one view,
 * "recent" on "orders", for a test proxy to answer with: FerretDB cannot hold
 * views.
 */
export const viewListing = (database, pipeline = []) => ({
  cursor: {
    id: 0n,
    ns: `${database}.$cmd.listCollections`,
    firstBatch: [{ name: 'recent', type: 'view', options: { viewOn: 'orders', pipeline } }],
  },
  ok: 1,
});
