// What the window tests of the main frame and its features share: raw bridge
// calls, the keyboard, the application menu and screenshots.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { By, Key } from 'selenium-webdriver';
import { until } from './app.mjs';
import { chooseMenuEntry, keys, useTheme } from './workspaceUi.mjs';
import { screenshotsWanted, shotPath } from './screenshots.mjs';

export { keys, useTheme };

/** One command through the page's bridge; answers {ok, value} or {ok: false, error}. */
export function bridgeCall(driver, cmd, args = {}) {
  return driver.executeAsyncScript(
    (cmd, args, done) => {
      window.webkit.messageHandlers.velnor.postMessage(JSON.stringify({ cmd, args })).then((reply) => done(JSON.parse(reply)));
    },
    cmd,
    args,
  );
}

/** A command that must succeed; answers its value. */
export async function bridgeOk(driver, cmd, args) {
  const reply = await bridgeCall(driver, cmd, args);
  assert.equal(reply.ok, true, `${cmd}: ${JSON.stringify(reply.error)}`);
  return reply.value;
}

/** The focused element's label or text, or "body". */
export const focusedLabel = (driver) =>
  driver.executeScript(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return 'body';
    return element.getAttribute('aria-label') || element.textContent.trim();
  });

/** Saves the window as "velnor-{name}.png" once two frames have been drawn. */
export async function screenshot(driver, name) {
  if (!screenshotsWanted) return;
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

/** Opens the application menu by keyboard; answers each entry's label and whether it is enabled. */
export async function openAppMenu(driver) {
  await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
  const menu = await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]), {
    message: 'the application menu',
  });
  return driver.executeScript(
    (menu) => [...menu.querySelectorAll('[role="menuitem"]')].map((item) => [item.textContent.trim(), !item.disabled]),
    menu,
  );
}

/** Chooses an entry of the application menu by keyboard alone. */
export async function menuEntry(driver, label) {
  await openAppMenu(driver);
  await chooseMenuEntry(driver, label);
}

/** The paragraphs of the exit question, once it stands. */
export const exitQuestionTexts = (driver) =>
  until(
    () =>
      driver
        .executeScript(() => [...document.querySelectorAll('.exit-dialog p')].map((p) => p.textContent))
        .then((found) => (found.length ? found : null)),
    { message: 'the exit question' },
  );

/** The exit question's paragraph while a shell script runs. */
export const SHELL_RUNNING = 'A shell script is running. Stop it or wait for it to finish before exiting.';

/** The paragraphs of the exit question, once it stands, which must name a running shell script. */
export async function exitQuestionNamingShell(driver) {
  const texts = await exitQuestionTexts(driver);
  // The paragraph holds its "Stop shell scripts" button.
  assert.ok(
    texts.some((text) => text.startsWith(SHELL_RUNNING)),
    JSON.stringify(texts),
  );
  return texts;
}
