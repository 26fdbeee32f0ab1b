// User theme files and page error reports in the real window: a light theme
// file in the program's own themes folder, loaded with "Reload themes",
// chosen in the settings and applied to the page (computed styles, and a
// screenshot to look at); a broken file beside it listed as one error line;
// an error thrown by the page's own code leaves a "frontend-error" report
// with only filtered script locations.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { launch, makeHome, removeHome, until, untilFrame } from '../lib/app.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';

const paper = {
  version: 1,
  id: 'paper',
  name: 'Paper',
  scheme: 'light',
  colors: { background: '#fdf6e3', surface: '#eee8d5', panel: '#eee8d5', text: '#073642', accent: '#b58900' },
  valueColors: { string: '#2aa198' },
};

async function openSettings(driver) {
  await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
  const menu = await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]));
  for (const entry of await menu.findElements(By.css('[role="menuitem"]')))
    if ((await entry.getText()) === 'Settings') {
      await entry.sendKeys(Key.ENTER);
      break;
    }
  await until(() => driver.findElements(By.css('#appearance-theme')).then((found) => found[0]), {
    message: 'the theme list',
  });
}

const rootVariable = (driver, name) =>
  driver.executeScript((name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim(), name);

describe('user theme files and page error reports', () => {
  let home;
  let app;
  before(async () => {
    home = makeHome();
    app = await launch({ home });
    await untilFrame(app.driver);
  });
  after(async () => {
    await app?.close();
    removeHome(home);
  });

  it('loads a light theme file on "Reload themes" and applies it', async () => {
    const { driver } = app;
    const folder = path.join(home, 'config', 'app.velnor.desktop', 'themes');
    mkdirSync(folder, { recursive: true });
    writeFileSync(path.join(folder, 'paper.json'), JSON.stringify(paper));
    writeFileSync(path.join(folder, 'broken.json'), JSON.stringify({ ...paper, id: 'Broken' }));
    await openSettings(driver);
    const reload = await driver.findElement(By.xpath('//button[normalize-space()="Reload themes"]'));
    await reload.click();
    // The list the program loaded at start-up may arrive only now, with the
    // new files in it; the options are drawn again when this reload answers,
    // so its end is what the test waits for.
    await until(async () => (await reload.getText()) === 'Reload themes' && (await reload.isEnabled()), {
      message: 'the reload to end',
    });
    await until(() => driver.findElements(By.css('#appearance-theme option[value="custom:paper"]')).then((f) => f[0]), {
      message: 'the custom theme in the list',
    });
    const lines = await driver.executeScript(() =>
      [...document.querySelectorAll('[role="dialog"] .connection-error')].map((line) => line.textContent),
    );
    assert.deepEqual(lines, ['broken.json: Invalid theme metadata (expected version 1, id, name and dark/light scheme).']);
    assert.equal(await driver.findElement(By.css('.theme-directory code')).getText(), folder);

    await driver.findElement(By.css('#appearance-theme option[value="custom:paper"]')).click();
    await until(async () => (await rootVariable(driver, '--theme-background')) === '#fdf6e3', {
      message: 'the custom background',
    });
    assert.equal(await rootVariable(driver, '--theme-scheme'), 'light');
    assert.equal(await rootVariable(driver, '--theme-text'), '#073642');
    assert.equal(await rootVariable(driver, '--bson-value-color-string'), '#2aa198');
    // Colours the file leaves out come from the built-in light theme.
    assert.equal(await rootVariable(driver, '--theme-error'), '#cf222e');
    const painted = await driver.executeScript(() => ({
      background: getComputedStyle(document.documentElement).backgroundColor,
      color: getComputedStyle(document.documentElement).color,
      scheme: getComputedStyle(document.documentElement).colorScheme,
      arrow: getComputedStyle(document.documentElement).getPropertyValue('--theme-select-arrow'),
    }));
    assert.equal(painted.background, 'rgb(253, 246, 227)');
    assert.equal(painted.color, 'rgb(7, 54, 66)');
    assert.equal(painted.scheme, 'light');
    assert.doesNotMatch(painted.arrow, /data:/);
    if (screenshotsWanted) {
      await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
      writeFileSync(shotPath('velnor-custom-theme-settings.png'), Buffer.from(await driver.takeScreenshot(), 'base64'));
    }
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0);
    if (screenshotsWanted) {
      await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
      writeFileSync(shotPath('velnor-custom-theme.png'), Buffer.from(await driver.takeScreenshot(), 'base64'));
    }

    // The choice survives a reload of the page: the file is read again.
    await driver.navigate().refresh();
    await untilFrame(driver);
    await until(async () => (await rootVariable(driver, '--theme-background')) === '#fdf6e3', {
      message: 'the custom theme after a reload',
    });
  });

  it('reports an error thrown by the page with filtered script locations', async () => {
    const { driver } = app;
    const reports = path.join(app.dataDir, 'crash-reports');
    const frontend = () =>
      readdirSync(reports)
        .filter((name) => name.endsWith('.json'))
        .map((name) => JSON.parse(readFileSync(path.join(reports, name), 'utf8')))
        .filter((report) => report.kind === 'frontend-error');
    assert.equal(frontend().length, 0);
    // A method of the page's own code called without its object: a TypeError
    // thrown inside the bundled scripts, uncaught.
    await driver.executeScript(() => {
      setTimeout(window.__velnorWorkspace.tabs.setView, 0);
    });
    const [report] = await until(() => (frontend().length > 0 ? frontend() : null), { message: 'the report' });
    assert.equal(report.error_type, 'TypeError');
    assert.ok(report.locations.length >= 1 && report.locations.length <= 20, JSON.stringify(report.locations));
    for (const location of report.locations) assert.match(location, /^assets\/[A-Za-z0-9_-]+\.js:\d+:\d+$/);
    assert.equal(report.last_action, null);
  });
});
