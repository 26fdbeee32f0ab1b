// The workspace screen as the window tests drive it: a query tab opened and
// run, a document's tree line focused by keyboard, its inline editor typed in.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { By, Key } from 'selenium-webdriver';
import { until } from './app.mjs';
import { screenshotsWanted, shotPath } from './screenshots.mjs';

export const DATABASE = 'edittest';

/** Keys, at most this many to one WebDriver command. */
const KEYS_PER_COMMAND = 64;

/**
 * Presses the keys of `sequence` in turn. A long text goes in several
 * commands: WebKitWebDriver carries out one command's hundreds of key presses
 * as one step, which a loaded machine let run into a failure that broke the
 * session.
 */
export async function keys(driver, ...sequence) {
  const pressed = sequence.flatMap((item) => Array.from(String(item)));
  for (let start = 0; start < pressed.length; start += KEYS_PER_COMMAND) {
    await driver
      .actions()
      .sendKeys(pressed.slice(start, start + KEYS_PER_COMMAND).join(''))
      .perform();
  }
}
/** Presses `key` with the modifiers held. */
export async function chord(driver, modifiers, key) {
  let actions = driver.actions();
  for (const modifier of modifiers) actions = actions.keyDown(modifier);
  actions = actions.sendKeys(key);
  for (const modifier of [...modifiers].reverse()) actions = actions.keyUp(modifier);
  await actions.perform();
}

/** Replaces the text of the focused source editor by typing. */
export async function typeSource(driver, text) {
  await chord(driver, [Key.CONTROL], 'a');
  await keys(driver, Key.BACK_SPACE, text);
  // Auto-closed brackets or quotes left after the typed text go.
  await chord(driver, [Key.CONTROL, Key.SHIFT], Key.END);
  await keys(driver, Key.DELETE);
}

export async function screenshot(driver, name) {
  if (!screenshotsWanted) return;
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-edit-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

/** Shows the connection's workspace with a new query tab on the collection (of `database`, else the edit tests' own). */
export async function openWorkspace(driver, id, collection, database = DATABASE) {
  await driver.executeScript(
    (id, database, collection) => {
      const model = window.__velnorWorkspace;
      if (!model.session(id).connected) model.connected(id);
      model.tabs.open(id, database, collection, 'new');
    },
    id,
    database,
    collection,
  );
  if ((await driver.findElements(By.css('.connection-manager'))).length > 0) {
    await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
    const entry = await until(() =>
      driver.findElements(By.xpath("//*[@role='menuitem'][normalize-space()='Back to workspace']")).then((found) => found[0]),
    );
    await entry.sendKeys(Key.ENTER);
  }
  await until(() => driver.findElements(By.css('.query-tab .query-run')).then((found) => found.length > 0), {
    message: 'the query tab',
  });
}

/** Runs the active tab's query by keyboard and waits for its first row. */
export async function runQuery(driver) {
  await until(() => driver.executeScript(() => !document.querySelector('.query-tab .query-run')?.disabled), {
    message: 'the run button',
  });
  await driver.findElement(By.css('.query-tab .query-run')).sendKeys(Key.ENTER);
  await until(() => driver.findElements(By.css('.query-tab [data-row-index="0"]')).then((found) => found.length > 0), {
    message: 'the first row',
    timeout: 15000,
  });
}

/** Opens the first document's tree by keyboard and moves the focus to the line of `field`. */
export async function focusField(driver, field) {
  const row = await driver.findElement(By.css('.query-tab [data-row-index="0"]'));
  await row.sendKeys(Key.ARROW_RIGHT);
  await until(() => driver.findElements(By.css('.query-tab .result-tree-row [role="treeitem"]')).then((found) => found.length > 0));
  await row.sendKeys(Key.ARROW_RIGHT);
  for (let step = 0; step < 10; step++) {
    const name = await driver.executeScript(() => document.activeElement?.querySelector('.bson-tree-name')?.textContent);
    if (name === field) return;
    await keys(driver, Key.ARROW_DOWN);
  }
  const active = await driver.executeScript(() => document.activeElement?.outerHTML.slice(0, 300));
  await screenshot(driver, 'no-line');
  assert.fail(`no tree line for ${field}: ${active}`);
}

export const valueCell = (driver, field) =>
  driver.executeScript(
    (field) =>
      [...document.querySelectorAll('.query-tab .result-tree-row [role="treeitem"]')]
        .find((row) => row.querySelector('.bson-tree-name')?.textContent === field)
        ?.querySelector('.bson-value-cell'),
    field,
  );

export const notices = (driver) =>
  driver.executeScript(() => [...document.querySelectorAll('.query-tab .query-notice p')].map((p) => p.textContent));
export const editControls = (driver) =>
  driver.executeScript(() => document.querySelector('.query-tab .result-edit-controls')?.textContent ?? '');

/** Types into the open inline editor and presses Enter. */
export async function typeValue(driver, text) {
  const input = await until(() => driver.findElements(By.css('.bson-inline-input')).then((found) => found[0]), {
    message: 'the inline editor',
  }).catch(async (error) => {
    const state = await driver.executeScript(() => {
      const model = window.__velnorWorkspace;
      const record = model.workspace(model.drafts.active);
      const group = record.groups[record.activeGroup];
      const tab = group.tabs.find((candidate) => candidate.id === group.active);
      const run = model.tabs.queryRuntime(record.id, tab);
      return JSON.stringify({
        reason: model.documentEditReason(record.id, tab, run.result.documents[0]),
        editor: model.editor,
        active: document.activeElement?.outerHTML.slice(0, 200),
      });
    });
    await screenshot(driver, 'no-editor');
    throw new Error(`${error.message}: ${state}`);
  });
  // The editor opens with its text selected and focused: typing replaces it.
  void input;
  await keys(driver, text);
  await keys(driver, Key.ENTER);
}

/** Chooses a built-in theme in Settings, by keyboard. */
export async function useTheme(driver, theme) {
  await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
  // Found and focused in one step: the menu may still be redrawing its entries, and a held one goes stale.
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
  await until(() => driver.findElements(By.css('#appearance-theme')).then((found) => found[0]));
  await driver.findElement(By.css(`#appearance-theme option[value="${theme}"]`)).click();
  await keys(driver, Key.ESCAPE);
  await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0);
}

/** Replaces the focused shell script editor's text by typing. */
export async function typeScript(driver, text) {
  await chord(driver, [Key.CONTROL], 'a');
  await keys(driver, Key.BACK_SPACE, text);
  await until(
    () =>
      driver.executeScript(
        (text) =>
          [...document.querySelectorAll('.tab-panel .shell-script .cm-line')].map((line) => line.textContent).join('\n') === text,
        text,
      ),
    { message: 'the typed script' },
  );
}

/** Chooses `label` in the open menu by keyboard (the menu redraws with the model, so no element is held). */
export async function chooseMenuEntry(driver, label) {
  await until(
    () => driver.findElements(By.xpath(`//*[@role='menuitem'][normalize-space()='${label}']`)).then((found) => found.length > 0),
    { message: `the menu entry ${label}` },
  ).catch(async (error) => {
    const state = await driver.executeScript(() =>
      JSON.stringify({
        menus: [...document.querySelectorAll('[role="menu"]')].map((menu) => [
          menu.getAttribute('aria-label'),
          [...menu.querySelectorAll('[role="menuitem"]')].map((item) => item.textContent.trim()),
        ]),
        active: document.activeElement?.outerHTML.slice(0, 200),
      }),
    );
    throw new Error(`${error.message}: ${state}`);
  });
  // A key goes to whatever holds the focus when it arrives, a moment after it
  // was pressed: each look waits until the menu has the focus on an entry,
  // and after an arrow until the focus has left the entry it was on, so that
  // an Enter never follows an arrow that has not yet moved.
  const focusedEntry = () =>
    driver.executeScript(() => {
      const active = document.activeElement;
      return active?.getAttribute('role') === 'menuitem' ? (active.textContent?.trim() ?? '') : null;
    });
  let current = (
    await until(
      async () => {
        const entry = await focusedEntry();
        return entry === null ? undefined : { entry };
      },
      { message: `the focus on an entry of the menu (to choose ${label})` },
    )
  ).entry;
  for (let step = 0; step < 20; step++) {
    if (current === label) {
      await keys(driver, Key.ENTER);
      return;
    }
    const left = current;
    await keys(driver, Key.ARROW_DOWN);
    current = await until(
      async () => {
        const now = await focusedEntry();
        return now !== null && now !== left ? now : undefined;
      },
      { message: `the focus to move on from ${left} (to choose ${label})` },
    );
  }
  assert.fail(`the menu never reached ${label}`);
}

/** Opens the document menu of a row by keyboard and chooses `label`. */
export async function rowMenu(driver, label, index = 0) {
  const row = await driver.findElement(By.css(`.query-tab [data-row-index="${index}"]`));
  await row.sendKeys(Key.chord(Key.SHIFT, Key.F10));
  await chooseMenuEntry(driver, label);
}

/** The text of the open source editor. */
export const sourceText = (driver) =>
  driver.executeScript(() => [...document.querySelectorAll('[role="dialog"] .cm-line')].map((line) => line.textContent).join('\n'));

export const dialogNamed = (driver, title) =>
  until(() => driver.findElements(By.css(`[role="dialog"][aria-label="${title}"]`)).then((found) => found[0]), {
    message: `the dialog ${title}`,
  });

/** An XPath test that the element's text, its white space folded, is `text`. */
export const xpathText = (text) => `normalize-space()=${JSON.stringify(text)}`;

/** The shown, enabled button of the dialogs with this text or accessible name, once there is one. */
export const dialogButton = (driver, text) =>
  until(
    async () => {
      const found = await driver.findElements(
        By.xpath(`//*[@role='dialog']//button[${xpathText(text)} or @aria-label=${JSON.stringify(text)}]`),
      );
      for (const candidate of found) if ((await candidate.isDisplayed()) && (await candidate.isEnabled())) return candidate;
      return undefined;
    },
    { message: `the button ${text}` },
  );
