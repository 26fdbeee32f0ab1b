// The settings dialog in the real window: its own frame (inert page, focus
// guard, tab keys, Escape from any control, a backdrop that does nothing),
// every control stored the moment it changes, its error texts and Reset.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { afterEach, describe, it } from 'node:test';
import { By, Key, Origin } from 'selenium-webdriver';
import { programForSuite, until, untilFrame } from '../lib/app.mjs';
import { assertClear, dialogLayout, windowAt } from '../lib/dialogLayout.mjs';
import { steadyCentre } from '../lib/pointer.mjs';
import { focusWindow, press as pressKeys } from '../lib/keyboard.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';

const SETTINGS_KEY = 'quorbel.user-settings.v1';
const defaults = { version: 1, uiFontSize: 14, resultFontSize: 12, rowDensity: 'comfortable', showBsonTypes: true };

/** What has focus, named by id, accessible name or text. */
function focused(driver) {
  return driver.executeScript(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return 'body';
    return element.id || element.getAttribute('aria-label') || element.textContent.trim();
  });
}

const stored = (driver) => driver.executeScript((key) => JSON.parse(localStorage.getItem(key) ?? 'null'), SETTINGS_KEY);
const dialogCount = async (driver) => (await driver.findElements(By.css('[role="dialog"]'))).length;
const press = (driver, ...keys) =>
  driver
    .actions()
    .sendKeys(...keys)
    .perform();
const shiftTab = (driver) => driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();

/** Opens the dialog from the application menu by keyboard alone. */
async function openByKeyboard(driver) {
  await driver.executeScript(() => document.querySelector('.app-menu-toggle').focus());
  await press(driver, Key.ARROW_DOWN);
  // The menu opens on its first enabled entry; Settings follows the
  // connection entries (without saved connections "Shell" is skipped).
  await until(async () => (await focused(driver)) === 'New workspace', { message: 'the menu' });
  await press(driver, Key.ARROW_DOWN);
  await until(async () => (await focused(driver)) === 'Manage connections', { message: 'the menu on Manage connections' });
  await press(driver, Key.ARROW_DOWN);
  await until(async () => (await focused(driver)) === 'Settings', { message: 'the menu on its Settings entry' });
  await press(driver, Key.ENTER);
  await until(async () => (await dialogCount(driver)) === 1, { message: 'the settings dialog' });
}

async function closeByEscape(driver) {
  await press(driver, Key.ESCAPE);
  await until(async () => (await dialogCount(driver)) === 0, { message: 'the dialog to close' });
}

async function selectTab(driver, tab) {
  await driver.findElement(By.id(`settings-tab-${tab}`)).click();
  assert.equal(await focused(driver), `settings-tab-${tab}`);
}

async function screenshot(driver, name) {
  if (!screenshotsWanted) return;
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-settings-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

// WebKit's driver clicks and types only into what stands inside the scrolled
// content's view: a control just below it (under the dialog's footer) is
// brought to the middle first, as a user scrolls to it.
async function reveal(driver, element) {
  await driver.executeScript((target) => target.scrollIntoView({ block: 'center' }), element);
  return element;
}

function checkboxLabelled(driver, text) {
  return driver.findElement(By.xpath(`//label[@class="settings-checkbox"][span[text()="${text}"]]/input`));
}

describe('the settings dialog in the window', () => {
  const program = programForSuite();
  // A failed test leaves no dialog behind for the next one.
  afterEach(async () => {
    if ((await dialogCount(program.current().driver)) > 0) await closeByEscape(program.current().driver);
  });

  it('opens by keyboard on Appearance with the page inert and gives focus back on close', async () => {
    const { driver } = program.current();
    await openByKeyboard(driver);
    assert.equal(await focused(driver), 'settings-tab-appearance');
    const inert = () =>
      driver.executeScript(() =>
        Array.from(document.querySelector('main.workspace-app').children)
          .filter((child) => !child.classList.contains('dialog-backdrop'))
          .map((child) => child.hasAttribute('inert')),
      );
    const during = await inert();
    assert.ok(during.length >= 3 && during.every(Boolean), JSON.stringify(during));
    // The heading names the dialog, the paragraph under it describes it.
    const box = await driver.findElement(By.css('[role="dialog"]'));
    assert.equal(await box.getAttribute('aria-labelledby'), 'display-settings-heading');
    assert.equal(
      await driver.findElement(By.id('display-settings-help')).getText(),
      'Changes apply immediately and are saved on this device.',
    );

    // Keys: the arrows wrap, only the selected tab is in the Tab order.
    await press(driver, Key.ARROW_LEFT);
    assert.equal(await focused(driver), 'settings-tab-updates');
    assert.equal(await driver.findElement(By.id('settings-panel-updates')).isDisplayed(), true);
    await press(driver, Key.ARROW_RIGHT, Key.ARROW_RIGHT);
    assert.equal(await focused(driver), 'settings-tab-documents');
    await press(driver, Key.TAB);
    assert.equal(await focused(driver), 'truncate-strings');
    await press(driver, Key.SPACE);
    assert.equal((await stored(driver)).truncateStrings, false);
    await shiftTab(driver);
    assert.equal(await focused(driver), 'settings-tab-documents');
    // Shift+Tab from the first control wraps to the footer's last button, Tab wraps back.
    await shiftTab(driver);
    assert.equal(await focused(driver), 'Reset display defaults');
    await press(driver, Key.TAB);
    assert.equal(await focused(driver), 'settings-tab-documents');
    await press(driver, Key.END, Key.TAB, Key.SPACE);
    assert.equal((await stored(driver)).checkForUpdates, false);
    await shiftTab(driver);
    await press(driver, Key.HOME);
    assert.equal(await focused(driver), 'settings-tab-appearance');

    await closeByEscape(driver);
    assert.equal(await focused(driver), 'Application menu');
    assert.deepEqual(
      await inert(),
      during.map(() => false),
    );
  });

  // The content area scrolls between the fixed header and footer: a field
  // that Tab or Shift+Tab brings into view must come with its label, as in
  // every other dialog, and not stop at the area's edge with the label cut off.
  it('shows each field that Tab and Shift+Tab reach whole with its label, in a 1000×700 window', async () => {
    const { driver } = program.current();
    const { width, height } = await driver.manage().window().getRect();
    try {
      await windowAt(driver, 1000, 700);
      await openByKeyboard(driver);
      focusWindow();
      const reached = [];
      const cut = [];
      for (const [tab, arrows] of [
        ['appearance', 0],
        ['documents', 1],
      ]) {
        for (let step = 0; step < arrows; step++) pressKeys('Right');
        await until(async () => (await focused(driver)) === `settings-tab-${tab}`, { message: `the tab ${tab}` });
        // Round the dialog each way twice, from the tab back to it: Shift+Tab
        // comes to the panel's fields from below, Tab from above, each time
        // from where the round before left the content.
        for (const key of ['shift+Tab', 'shift+Tab', 'Tab', 'Tab']) {
          for (let step = 0; step < 40; step++) {
            const before = await driver.executeScript(() => document.activeElement);
            pressKeys(key);
            await until(() => driver.executeScript((before) => document.activeElement !== before, before), {
              message: `the focus to move on ${key}`,
            });
            if ((await focused(driver)) === `settings-tab-${tab}`) break;
            const layout = await dialogLayout(driver, {}, { scroller: '.settings-content' });
            if (!layout.focused?.inScroller) continue;
            const name = `${tab} ${key} ${layout.focused.name}`;
            reached.push(name);
            if (['Theme', 'Show BSON type badges'].includes(layout.focused.name)) {
              await screenshot(driver, `1000x700-${key === 'Tab' ? 'tab' : 'shift-tab'}-${layout.focused.name.replaceAll(' ', '-')}`);
            }
            assert.ok(layout.scrolls, `the ${tab} panel scrolls at 1000×700: ${JSON.stringify(layout)}`);
            try {
              assertClear(layout, name, layout.focused.control);
              if (layout.focused.label) assertClear(layout, `the label of ${name}`, layout.focused.label);
            } catch (error) {
              cut.push(error.message);
            }
          }
        }
      }
      for (const wanted of ['appearance shift+Tab Theme', 'appearance shift+Tab Show BSON type badges', 'documents Tab Date Format'])
        assert.ok(reached.includes(wanted), `${wanted} in ${JSON.stringify(reached)}`);
      assert.deepEqual(cut, [], 'every field whole in view with its label');
      await closeByEscape(driver);
    } finally {
      await driver.manage().window().setRect({ width, height });
    }
  });

  it('sends focus from a hidden panel back to the tab, closes on Escape from a select or a field, not on the backdrop', async () => {
    const { driver } = program.current();
    await openByKeyboard(driver);
    await driver.executeScript(() => document.getElementById('mongosh-path').focus());
    assert.equal(await focused(driver), 'settings-tab-appearance');

    await driver.actions().move({ x: 6, y: 6, origin: Origin.VIEWPORT }).click().perform();
    assert.equal(await dialogCount(driver), 1);
    assert.equal(await focused(driver), 'settings-tab-appearance');

    await press(driver, Key.TAB);
    assert.equal(await focused(driver), 'appearance-theme');
    await closeByEscape(driver);

    await openByKeyboard(driver);
    await selectTab(driver, 'tools');
    await driver.findElement(By.id('mongosh-path')).click();
    assert.equal(await focused(driver), 'mongosh-path');
    await closeByEscape(driver);
    assert.equal(await focused(driver), 'Application menu');
  });

  it('stores each control the moment it changes', async () => {
    const { driver } = program.current();
    await openByKeyboard(driver);
    await driver.findElement(By.css('.settings-reset')).click();
    assert.deepEqual(await stored(driver), defaults);
    const choose = (id, value) => async () => {
      await reveal(driver, await driver.findElement(By.id(id)));
      await driver.findElement(By.css(`#${id} option[value="${value}"]`)).click();
    };
    const keys =
      (id, ...sequence) =>
      async () => {
        // Focused without a click, which would move a slider to the pointer.
        await driver.executeScript((element) => element.focus(), await driver.findElement(By.id(id)));
        await press(driver, ...sequence);
      };
    const tick = (text) => async () => (await reveal(driver, await checkboxLabelled(driver, text))).click();
    const type = (id, text) => async () => {
      const field = await reveal(driver, await driver.findElement(By.id(id)));
      await field.clear();
      await field.sendKeys(text);
    };
    const rows = [
      ['appearance', keys('ui-font-size', Key.END), 'uiFontSize', 18],
      ['appearance', keys('result-font-size', Key.HOME), 'resultFontSize', 11],
      ['appearance', choose('row-density', 'compact'), 'rowDensity', 'compact'],
      ['appearance', tick('Show BSON type badges'), 'showBsonTypes', false],
      ['appearance', choose('appearance-theme', 'tokyo-night'), 'theme', 'tokyo-night'],
      ['documents', tick('Truncate string values to one line'), 'truncateStrings', false],
      ['documents', choose('legacy-uuid-representation', 'java'), 'legacyUuidRepresentation', 'java'],
      ['documents', tick('Immediate save for property edits by default'), 'immediatePropertySave', false],
      ['documents', choose('value-quotes', 'never'), 'valueQuotes', 'never'],
      ['documents', choose('property-order', 'alphabetical'), 'propertyOrder', 'alphabetical'],
      ['documents', type('object-summary-template', '{Name}'), 'objectSummaryTemplate', '{Name}'],
      ['documents', choose('date-format', 'local'), 'dateFormat', 'local'],
      ['documents', tick('Show relative time'), 'showRelativeTime', true],
      ['explorer', choose('explorer-single-click', 'open'), 'explorerSingleClick', 'open'],
      ['explorer', choose('explorer-double-click', 'new'), 'explorerDoubleClick', 'new'],
      ['explorer', tick('Follow active tab in Explorer'), 'syncExplorer', false],
      ['explorer', choose('explorer-name-display', 'truncate'), 'explorerNameDisplay', 'truncate'],
      ['colours', tick('Use custom colour'), 'valueColors', { string: '#9ece6a' }],
      ['queries', tick('Chips'), 'enabledFilterModes', ['source', 'visual']],
      ['queries', choose('default-filter-mode', 'visual'), 'defaultFilterMode', 'visual'],
      ['queries', choose('result-budget', '64'), 'resultBudgetMib', 64],
      ['notifications', keys('toast-duration', Key.ARROW_RIGHT, Key.ARROW_RIGHT), 'toastDurationSeconds', 7],
      ['notifications', choose('toast-position', 'bottom-left'), 'toastPosition', 'bottom-left'],
      ['tools', type('mongosh-path', '/opt/mongosh/bin/mongosh'), 'mongoshPath', '/opt/mongosh/bin/mongosh'],
      ['updates', tick('Check for updates automatically'), 'checkForUpdates', false],
    ];
    const expected = { ...defaults };
    for (const [tab, act, member, value] of rows) {
      await selectTab(driver, tab);
      await act().catch((error) => {
        throw new Error(`changing ${member}: ${error.name} ${error.message}`);
      });
      expected[member] = value;
      assert.deepEqual(await stored(driver), expected, `after changing ${member}`);
    }
    // What the controls show follows the stored record.
    await selectTab(driver, 'appearance');
    assert.equal(await driver.findElement(By.css('label[for="ui-font-size"] output')).getText(), '18 px');
    await selectTab(driver, 'notifications');
    assert.equal(await driver.findElement(By.css('label[for="toast-duration"] output')).getText(), '7 seconds');
    await screenshot(driver, 'changed-dark');

    // Reset keeps the mongosh path and the immediate-save default, and nothing else.
    await driver.findElement(By.css('.settings-reset')).click();
    assert.deepEqual(await stored(driver), {
      ...defaults,
      mongoshPath: '/opt/mongosh/bin/mongosh',
      immediatePropertySave: false,
    });
    await closeByEscape(driver);
  });

  it('refuses a three-digit colour, stores upper case in lower case, and refuses a 513-character template until Reset', async () => {
    const { driver } = program.current();
    await openByKeyboard(driver);
    await driver.findElement(By.css('.settings-reset')).click();
    await selectTab(driver, 'colours');
    await (await driver.findElement(By.css('input[aria-label="Use custom Date value colour"]'))).click();
    const field = await driver.findElement(By.id('value-colour-date'));
    // What the click enables: the field, brought into view and standing
    // still there.
    await until(() => field.isEnabled(), { message: 'the Date value colour field enabled' });
    await steadyCentre(driver, await reveal(driver, field));
    const before = (await stored(driver)).valueColors;
    assert.deepEqual(before, { date: '#83d6dd' });
    await field.clear();
    await field.sendKeys('#abc');
    assert.equal(await field.getAttribute('aria-invalid'), 'true');
    assert.equal(await driver.findElement(By.id('value-colour-date-error')).getText(), 'Enter a colour as #RRGGBB (six hex digits).');
    assert.deepEqual((await stored(driver)).valueColors, { date: '#83d6dd' });
    await field.sendKeys('DEF');
    assert.deepEqual((await stored(driver)).valueColors, { date: '#abcdef' });
    assert.equal((await driver.findElements(By.id('value-colour-date-error'))).length, 0);
    const preview = await driver.findElement(By.css('.value-colour-row:has(#value-colour-date) .hex-color-preview'));
    assert.equal(await preview.getAttribute('aria-label'), 'Date value colour: #abcdef');
    await screenshot(driver, 'colours-dark');

    await selectTab(driver, 'documents');
    const template = await driver.findElement(By.id('object-summary-template'));
    await template.clear();
    await template.sendKeys('{Name} ok');
    assert.equal((await stored(driver)).objectSummaryTemplate, '{Name} ok');
    await driver.executeScript((text) => {
      const area = document.getElementById('object-summary-template');
      area.value = text;
      area.dispatchEvent(new Event('input', { bubbles: true }));
    }, 'x'.repeat(512));
    await template.sendKeys('y');
    assert.equal((await template.getAttribute('value')).length, 513);
    assert.equal(
      await driver.findElement(By.id('object-summary-error')).getText(),
      'Use at most 512 characters and no control characters except tabs and line breaks. The last valid template remains applied.',
    );
    assert.equal((await stored(driver)).objectSummaryTemplate, 'x'.repeat(512));
    await screenshot(driver, 'template-error-dark');
    await driver.findElement(By.css('.settings-reset')).click();
    assert.equal(await template.getAttribute('value'), '{$fieldCount} fields {Name} {Title} {Description} ({_id})');
    assert.equal((await driver.findElements(By.id('object-summary-error'))).length, 0);
    assert.equal((await stored(driver)).objectSummaryTemplate, undefined);
    await closeByEscape(driver);
  });

  it('names a saved theme that no longer exists and shows Default, in the dark and the light scheme', async () => {
    const { driver } = program.current();
    await driver.executeScript((key, record) => localStorage.setItem(key, JSON.stringify(record)), SETTINGS_KEY, {
      ...defaults,
      theme: 'custom:gone',
    });
    await driver.navigate().refresh();
    await untilFrame(driver);
    await openByKeyboard(driver);
    const missing = await until(
      () => driver.findElements(By.xpath('//p[@role="status"][starts-with(text(), "The saved theme")]')).then((f) => f[0]),
      { message: 'the missing-theme text' },
    );
    assert.equal(
      await missing.getText(),
      'The saved theme “custom:gone” is unavailable. Default is active until it is restored or you choose another theme.',
    );
    assert.equal(await driver.findElement(By.id('appearance-theme')).getAttribute('value'), 'default');
    await screenshot(driver, 'missing-theme-dark');

    await driver.findElement(By.css('#appearance-theme option[value="light"]')).click();
    await until(async () => (await driver.findElements(By.xpath('//p[starts-with(text(), "The saved theme")]'))).length === 0, {
      message: 'the missing-theme text to go',
    });
    assert.equal((await stored(driver)).theme, 'light');
    await screenshot(driver, 'appearance-light');
    await selectTab(driver, 'colours');
    await screenshot(driver, 'colours-light');
    await selectTab(driver, 'documents');
    await screenshot(driver, 'documents-light');
    await closeByEscape(driver);
  });
});
