// Value views in the real web view, mounted alone by the component harness:
// the UTC date picker's keys and focus, two JSON result views that switch
// format together through the settings store, and the tab rename dialog.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { beforeEach, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { programForSuite, until } from '../lib/app.mjs';
import { harnessCalls, mountComponent, probe, setComponentProps, unmountComponent } from '../lib/harness.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';

/** Keeps a screenshot in /tmp for a person to look at, once the latest changes are painted. */
async function screenshot(driver, name) {
  if (!screenshotsWanted) return;
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-values-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

/** The focused element as "tag|aria-label or text". */
function focused(driver) {
  return driver.executeScript(() => {
    const element = document.activeElement;
    if (!element) return 'none';
    return `${element.tagName.toLowerCase()}|${element.getAttribute('aria-label') ?? element.textContent.trim()}`;
  });
}

const panelCount = (driver) => driver.findElements(By.css('.date-time-picker-panel')).then((found) => found.length);

describe('the date picker in the web view', () => {
  const program = programForSuite();
  beforeEach(async () => {
    await unmountComponent(program.current().driver);
  });

  async function openPicker(driver, text) {
    await mountComponent(driver, 'DateTimePickerHost', { text, version: 1 }, ['onChange', 'onOwnerKey', 'onSubmit']);
    await driver.findElement(By.css('.date-picker-toggle')).click();
    await until(async () => (await panelCount(driver)) === 1, { message: 'the picker panel' });
  }

  it('focuses the pressed day, keeps Enter and Escape from the owner and returns the focus to its toggle', async () => {
    const { driver } = program.current();
    await openPicker(driver, '2026-01-31T08:00:05.250Z');
    await until(async () => (await focused(driver)) === 'button|2026-01-31 (UTC)', { message: 'the pressed day to take focus' });
    assert.equal(await driver.findElement(By.css('.date-picker-toggle')).getAttribute('aria-expanded'), 'true');
    assert.equal(await driver.findElement(By.css('.date-picker-calendar')).getAttribute('aria-label'), 'January 2026');
    await screenshot(driver, 'picker-open');

    const dateInput = await driver.findElement(By.css('.date-picker-inputs input[type="date"]'));
    await driver.executeScript((input) => input.focus(), dateInput);
    await driver.actions().sendKeys(Key.ENTER).perform();
    assert.equal(await panelCount(driver), 1);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await until(async () => (await panelCount(driver)) === 0, { message: 'Escape to close the panel' });
    assert.equal(await focused(driver), 'button|Choose date and time');
    assert.deepEqual(await harnessCalls(driver, 'onOwnerKey'), []);
    assert.deepEqual(await harnessCalls(driver, 'onSubmit'), []);
    assert.deepEqual(await harnessCalls(driver, 'onChange'), []);
  });

  it('writes the chosen day with the time kept, and closes on a change of the owner text', async () => {
    const { driver } = program.current();
    await openPicker(driver, '2026-01-31T08:00:05.250Z');
    await driver.findElement(By.css('button[aria-label="Next month"]')).click();
    assert.equal(await driver.findElement(By.css('.date-picker-calendar')).getAttribute('aria-label'), 'February 2026');
    await driver.findElement(By.css('button[aria-label="2026-02-14 (UTC)"]')).click();
    await driver.findElement(By.xpath('//button[text()="Use date"]')).click();
    await until(async () => (await panelCount(driver)) === 0, { message: 'Use date to close the panel' });
    assert.deepEqual(await harnessCalls(driver, 'onChange'), [['2026-02-14T08:00:05.250Z']]);
    assert.equal(await focused(driver), 'button|Choose date and time');

    await driver.findElement(By.css('.date-picker-toggle')).click();
    await until(async () => (await panelCount(driver)) === 1, { message: 'the picker panel' });
    await setComponentProps(driver, { text: '2030-01-01T00:00:00Z', version: 2 });
    await until(async () => (await panelCount(driver)) === 0, { message: 'a version change to close the panel' });
    assert.equal((await harnessCalls(driver, 'onChange')).length, 1);
  });

  it('refuses to open on a date outside years 0001–9999', async () => {
    const { driver } = program.current();
    await mountComponent(driver, 'DateTimePickerHost', { text: '253402300800000', version: 1 }, ['onChange']);
    await driver.findElement(By.css('.date-picker-toggle')).click();
    const alert = await until(() => driver.findElements(By.css('.date-time-picker [role="alert"]')).then((found) => found[0]), {
      message: 'the picker alert',
    });
    assert.equal(
      await alert.getText(),
      'Could not open the date picker. Error: Use the text editor for dates outside years 0001–9999.',
    );
    assert.equal(await panelCount(driver), 0);
  });
});

describe('JSON result views in the web view', () => {
  const program = programForSuite();

  it('switch format together through the settings store', async () => {
    const { driver } = program.current();
    const documents = [
      { type: 'object', fields: [{ name: 'n', value: { type: 'int32', value: 5 } }] },
      { type: 'object', fields: [{ name: 'x', value: { type: 'double', value: 5 } }] },
    ];
    await mountComponent(driver, 'JsonResultViewsHost', { documents });
    const views = await until(
      async () => {
        const texts = await probe(driver, 'jsonViews');
        return texts.length === 2 ? texts : undefined;
      },
      { message: 'two JSON views' },
    );
    assert.ok(
      views.every((text) => text.includes('"n": 5') && text.includes('"x": Double("5")')),
      views[0],
    );
    assert.notEqual(await focused(driver), 'div|JSON results');

    const selects = await driver.findElements(By.css('select[aria-label="JSON format"]'));
    await selects[1].findElement(By.css('option[value="canonical"]')).click();
    const canonical =
      '[\n  {\n    "n": {\n      "$numberInt": "5"\n    }\n  },\n  {\n    "x": {\n      "$numberDouble": "5.0"\n    }\n  }\n]';
    await until(async () => (await probe(driver, 'jsonViews')).every((text) => text === canonical), {
      message: 'both views in canonical Extended JSON',
    });
    assert.equal(await selects[0].getAttribute('value'), 'canonical');
    await screenshot(driver, 'json-views');
    await unmountComponent(driver);
  });
});

describe('the tab rename dialog in the web view', () => {
  const program = programForSuite();
  beforeEach(async () => {
    await unmountComponent(program.current().driver);
  });

  const selection = (driver) =>
    driver.executeScript(() => {
      const field = document.activeElement;
      return field instanceof HTMLInputElement ? [field.value, field.selectionStart, field.selectionEnd] : null;
    });

  async function open(driver, title) {
    await mountComponent(driver, 'TabRenameDialogHost', { title }, ['onSave', 'onClose']);
    await driver.findElement(By.css('.rename-opener')).click();
    await until(async () => (await focused(driver)) === 'input|' || (await selection(driver)) !== null, {
      message: 'the field to take focus',
    });
  }

  it('focuses the field with its text selected, keeps Tab inside and saves the untrimmed text on Enter', async () => {
    const { driver } = program.current();
    await open(driver, 'Orders');
    assert.deepEqual(await selection(driver), ['Orders', 0, 6]);
    await screenshot(driver, 'rename-dialog');
    await driver.actions().sendKeys(Key.TAB).perform();
    assert.equal(await focused(driver), 'button|Cancel');
    await driver.actions().sendKeys(Key.TAB).perform();
    assert.equal(await focused(driver), 'button|Save name');
    await driver.actions().sendKeys(Key.TAB).perform();
    assert.deepEqual((await selection(driver))?.[0], 'Orders');
    await driver.executeScript(() => document.activeElement.select());
    await driver.actions().sendKeys(' late ', Key.ENTER).perform();
    await until(async () => (await harnessCalls(driver, 'onSave')).length === 1, { message: 'the save call' });
    assert.deepEqual(await harnessCalls(driver, 'onSave'), [[' late ']]);
    assert.equal(await focused(driver), 'button|Rename this tab');
  });

  it('changes nothing on Escape or Cancel', async () => {
    const { driver } = program.current();
    await open(driver, '');
    await driver.actions().sendKeys('typed', Key.ESCAPE).perform();
    await until(async () => (await harnessCalls(driver, 'onClose')).length === 1, { message: 'Escape to close' });
    assert.equal(await focused(driver), 'button|Rename this tab');
    await driver.findElement(By.css('.rename-opener')).click();
    await until(async () => (await selection(driver)) !== null, { message: 'the field again' });
    await driver.findElement(By.xpath('//div[@role="dialog"]//button[text()="Cancel"]')).click();
    await until(async () => (await harnessCalls(driver, 'onClose')).length === 2, { message: 'Cancel to close' });
    assert.deepEqual(await harnessCalls(driver, 'onSave'), []);
  });
});
