// Building a pipeline stage by stage in the real web view with the real
// bridge: the catalogue's sources through the back end's parse_aggregation,
// the outline moved by keyboard and drag, the stage picker placed near the
// window's edges and driven by keyboard, and the visual form refusing what it
// cannot show. Mounted by the component harness until the aggregation tab
// hosts them.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { beforeEach, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { programForSuite, until, untilFrame } from '../lib/app.mjs';
import { harnessCalls, mountComponent, probe, unmountComponent } from '../lib/harness.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';

const stages = [
  { id: 'a', source: '{ $match: { status: "active" } }', enabled: true },
  { id: 'b', source: '{ $limit: 100 }', enabled: true },
  { id: 'c', source: '{ $lookup: { from: "orders", localField: "_id", foreignField: "customer", as: "orders" } }', enabled: false },
];

async function screenshot(driver, name) {
  if (!screenshotsWanted) return;
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-stages-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

async function useTheme(driver, theme, scheme) {
  await driver.executeScript((theme) => {
    const key = 'quorbel.user-settings.v1';
    const stored = JSON.parse(localStorage.getItem(key) ?? 'null') ?? {
      version: 1,
      uiFontSize: 14,
      resultFontSize: 12,
      rowDensity: 'comfortable',
      showBsonTypes: true,
    };
    localStorage.setItem(key, JSON.stringify({ ...stored, theme }));
  }, theme);
  await driver.navigate().refresh();
  await untilFrame(driver);
  await until(
    async () => (await driver.executeScript(() => document.documentElement.style.getPropertyValue('--theme-scheme'))) === scheme,
    { message: `the ${scheme} scheme` },
  );
}

const rowIds = (driver) =>
  driver.executeScript(() => Array.from(document.querySelectorAll('.pipeline-outline-row'), (row) => row.dataset.stageId));
const focusedStage = (driver) => driver.executeScript(() => document.activeElement?.dataset?.stageId ?? null);
const statusText = (driver) => driver.executeScript(() => document.querySelector('.pipeline-outline [role="status"]').textContent);
// Opens the picker list by a click on its field. A resize closes the list, as it must, and the display server can
// still deliver the resize that setRect asked for after the page already reports the new width; a list closed by
// it is opened again by the next click, placed for the window as it then is.
const openPicker = (driver) =>
  until(
    async () => {
      const state = await popupState(driver);
      if (state) return state;
      await driver.findElement(By.css('.stage-picker-field')).click();
      return null;
    },
    { message: 'the picker list to open' },
  );

const popupState = (driver) =>
  driver.executeScript(() => {
    const popup = document.querySelector('.stage-picker-popup');
    if (!popup) return null;
    const field = document.querySelector('.stage-picker-field').getBoundingClientRect();
    const box = popup.getBoundingClientRect();
    const active = popup.querySelector('[aria-selected="true"]');
    return {
      field: { left: field.left, top: field.top, bottom: field.bottom },
      box: { left: box.left, top: box.top, right: box.right, bottom: box.bottom, width: box.width, height: box.height },
      placement: popup.dataset.placement,
      active: active?.dataset.name ?? null,
      window: { width: window.innerWidth, height: window.innerHeight },
    };
  });

/** Drags row `from` onto row `to` with a page-made DataTransfer, at a fraction of the target's height. */
function dragRow(driver, from, to, fraction, type = 'application/x-velnor-pipeline-stage') {
  return driver.executeScript(
    (from, to, fraction, type) => {
      const row = (id) => document.querySelector(`.pipeline-outline-row[data-stage-id="${id}"]`);
      const source = row(from);
      const target = row(to);
      const transfer = new DataTransfer();
      const fire = (element, name, y) =>
        element.dispatchEvent(new DragEvent(name, { dataTransfer: transfer, bubbles: true, cancelable: true, clientY: y }));
      if (type === 'application/x-velnor-pipeline-stage') fire(source, 'dragstart', 0);
      else transfer.setData(type, '{"path":["status"]}');
      const box = target.getBoundingClientRect();
      // Event coordinates are whole pixels: round up so that the middle stays the middle.
      const y = Math.ceil(box.top + box.height * fraction);
      fire(target, 'dragenter', y);
      const accepted = !fire(target, 'dragover', y);
      const marker = target.dataset.drop ?? null;
      fire(target, 'drop', y);
      fire(source, 'dragend', y);
      return { accepted, marker };
    },
    from,
    to,
    fraction,
    type,
  );
}

describe('pipeline stages in the web view', () => {
  const program = programForSuite();
  beforeEach(async () => {
    await unmountComponent(program.current().driver);
  });

  it('has every catalogue source but the writing stages accepted by parse_aggregation', async () => {
    const { driver } = program.current();
    await mountComponent(driver, 'StageModeHost', { stages: [] });
    const results = await probe(driver, 'parseCatalogue');
    assert.equal(results.length, 49);
    for (const result of results) {
      if (result.name === '$out' || result.name === '$merge') {
        assert.deepEqual(result, {
          name: result.name,
          stages: 0,
          error: `${result.name} writes documents and is not supported in read-only aggregation tabs`,
        });
      } else {
        assert.deepEqual(result, { name: result.name, stages: 1, error: null });
      }
    }
  });

  it('moves stages by Alt+Arrow keys and by drag, and ignores foreign or stale drops', async () => {
    const { driver } = program.current();
    await mountComponent(driver, 'StageModeHost', { stages, version: '7.0.2' }, ['onReorder']);
    const first = await driver.findElement(By.css('.pipeline-outline-row[data-stage-id="a"]'));
    assert.equal(await first.getAttribute('aria-label'), '1. $match Filter documents { $match: { status: "active" } }');
    await first.click();
    await driver.actions().keyDown(Key.ALT).sendKeys(Key.ARROW_DOWN).keyUp(Key.ALT).perform();
    await until(async () => (await rowIds(driver)).join() === 'b,a,c', { message: 'the stage to move down' });
    assert.equal(await statusText(driver), 'Moved $match to position 2 of 3. Run pipeline to refresh results.');
    assert.equal(await focusedStage(driver), 'a');
    // Alt+Shift is not a move, and the first row does not move further up.
    await driver.actions().keyDown(Key.ALT).keyDown(Key.SHIFT).sendKeys(Key.ARROW_UP).keyUp(Key.SHIFT).keyUp(Key.ALT).perform();
    await driver.findElement(By.css('.pipeline-outline-row[data-stage-id="b"]')).click();
    await driver.actions().keyDown(Key.ALT).sendKeys(Key.ARROW_UP).keyUp(Key.ALT).perform();
    assert.deepEqual(await harnessCalls(driver, 'onReorder'), [[['b', 'a', 'c'], 'a']]);
    await screenshot(driver, 'outline-moved');

    // The lower half of the row above the dragged one changes nothing; the middle counts as lower.
    assert.deepEqual(await dragRow(driver, 'a', 'b', 0.5), { accepted: true, marker: 'after' });
    assert.deepEqual(await dragRow(driver, 'a', 'b', 0.9), { accepted: true, marker: 'after' });
    assert.equal((await harnessCalls(driver, 'onReorder')).length, 1);
    // A dragged query condition is not a stage.
    assert.deepEqual(await dragRow(driver, 'c', 'b', 0.2, 'application/x-velnor-query-condition'), {
      accepted: false,
      marker: null,
    });
    assert.deepEqual(await dragRow(driver, 'c', 'b', 0.2), { accepted: true, marker: 'before' });
    assert.deepEqual(await rowIds(driver), ['c', 'b', 'a']);
    assert.equal(await focusedStage(driver), 'c');
    assert.equal(await statusText(driver), 'Moved $lookup to position 1 of 3. Run pipeline to refresh results.');

    // A drop after the list changed under the drag is ignored.
    const stale = await driver.executeScript(() => {
      const row = (id) => document.querySelector(`.pipeline-outline-row[data-stage-id="${id}"]`);
      const transfer = new DataTransfer();
      const fire = (element, name) =>
        element.dispatchEvent(new DragEvent(name, { dataTransfer: transfer, bubbles: true, cancelable: true, clientY: 0 }));
      fire(row('a'), 'dragstart');
      row('b').focus();
      row('b').dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowUp', altKey: true, bubbles: true }));
      return new Promise((resolve) =>
        requestAnimationFrame(() => {
          const accepted = !fire(row('c'), 'dragover');
          fire(row('c'), 'drop');
          resolve(accepted);
        }),
      );
    });
    assert.equal(stale, false);
    assert.deepEqual(await rowIds(driver), ['b', 'c', 'a']);
  });

  it('places the picker inside an 800×600 window near each edge', async () => {
    const { driver } = program.current();
    const before = await driver.manage().window().getRect();
    await driver.manage().window().setRect({ width: 800, height: 600 });
    try {
      await until(async () => (await driver.executeScript(() => window.innerWidth)) === 800, {
        message: 'the window to be 800 wide',
      });
      const corners = [
        { left: 4, top: 80, width: 300 },
        { left: 560, top: 80, width: 230 },
        { left: 4, top: 520, width: 300 },
        { left: 560, top: 520, width: 230 },
      ];
      for (const at of corners) {
        await mountComponent(driver, 'StageModeHost', { stages, version: '7.0.2', pickerAt: at });
        const state = await openPicker(driver);
        const { box, field, window: size } = state;
        const label = JSON.stringify(at);
        assert.equal(Math.round(box.width), Math.min(460, size.width - 16), label);
        assert.ok(box.left >= 8 && box.right <= size.width - 8 + 0.5, label);
        assert.ok(box.top >= 8 && box.bottom <= size.height - 8 + 0.5, label);
        assert.ok(box.height <= 360.5, label);
        if (at.top < 300) {
          assert.equal(state.placement, 'below', label);
          assert.ok(Math.abs(box.top - (field.bottom + 4)) < 1, label);
        } else {
          assert.equal(state.placement, 'above', label);
          assert.ok(box.bottom <= field.top - 4 + 0.5, label);
        }
        if (at.left === 560 && at.top > 300) await screenshot(driver, 'picker-above-right');
        await unmountComponent(driver);
      }
      // A resize closes the list.
      await mountComponent(driver, 'StageModeHost', { stages });
      await openPicker(driver);
      await driver.manage().window().setRect({ width: 820, height: 600 });
      await until(async () => (await popupState(driver)) === null, { message: 'a resize to close the list' });
    } finally {
      await driver.manage().window().setRect({ width: before.width, height: before.height });
    }
  });

  it('adds a stage by keyboard: Enter adds, Escape closes only the list', async () => {
    const { driver } = program.current();
    await mountComponent(driver, 'StageModeHost', { stages, version: '5.0.0' }, ['onAdd']);
    const field = await driver.findElement(By.css('.stage-picker-field'));
    assert.equal(await driver.findElement(By.css('.stage-picker-version')).getText(), 'Suggestions for MongoDB 5.0.0');
    await field.click();
    await field.sendKeys('merge');
    await until(async () => (await popupState(driver))?.active === '$merge', { message: '$merge to be active' });
    await field.sendKeys(Key.ENTER);
    assert.deepEqual(await harnessCalls(driver, 'onAdd'), []);
    assert.notEqual(await popupState(driver), null);
    await field.sendKeys(...Array(5).fill(Key.BACK_SPACE), 'unwind');
    await until(async () => (await popupState(driver))?.active === '$unwind', { message: '$unwind to be active' });
    await field.sendKeys(Key.ARROW_UP);
    await until(async () => (await popupState(driver))?.active === 'custom', { message: 'the custom entry' });
    await field.sendKeys(Key.ARROW_DOWN);
    await until(async () => (await popupState(driver))?.active === '$unwind', { message: 'the move to wrap' });
    await field.sendKeys(Key.ENTER);
    await until(async () => (await harnessCalls(driver, 'onAdd')).length === 1, { message: 'the stage to be added' });
    assert.deepEqual(await harnessCalls(driver, 'onAdd'), [['{ $unwind: "$items" }']]);
    assert.equal(await popupState(driver), null);
    assert.equal(await field.getAttribute('value'), '');
    assert.equal(await driver.findElement(By.css('.pipeline-outline-count')).getText(), '4 stages · 3 enabled');

    // Escape closes the list and goes no further; the next Escape reaches the page.
    await driver.executeScript(() => {
      window.__stageEscapes = 0;
      window.addEventListener('keydown', (event) => {
        if (event.key === 'Escape') window.__stageEscapes++;
      });
    });
    await field.sendKeys('sort');
    await until(() => popupState(driver), { message: 'the list to open' });
    await field.sendKeys(Key.ESCAPE);
    await until(async () => (await popupState(driver)) === null, { message: 'Escape to close the list' });
    assert.equal(await field.getAttribute('value'), 'sort');
    assert.equal(await driver.executeScript(() => document.activeElement?.classList.contains('stage-picker-field')), true);
    assert.equal(await driver.executeScript(() => window.__stageEscapes), 0);
    await field.sendKeys(Key.ESCAPE);
    assert.equal(await driver.executeScript(() => window.__stageEscapes), 1);
  });

  it('opens the visual form through the back end and never rewrites what it refuses', async () => {
    const { driver } = program.current();
    await mountComponent(driver, 'StageModeHost', { stages, version: '7.0.2' }, ['onSource', 'onValid']);
    const modeButton = (name) =>
      driver.findElement(By.xpath(`//div[@aria-label="Stage editor mode"]/button[normalize-space()="${name}"]`));
    const alertTexts = () =>
      driver.executeScript(() =>
        Array.from(document.querySelectorAll('.visual-stage-editor [role="alert"]'), (element) => element.textContent),
      );

    // $lookup has no form; its source is left alone.
    await driver.findElement(By.css('.pipeline-outline-row[data-stage-id="c"]')).click();
    await (await modeButton('Visual form')).click();
    await until(async () => (await alertTexts()).length === 1, { message: 'the refusal' });
    assert.deepEqual(await alertTexts(), [
      'This stage does not have a visual form. Continue in Source. Your source has not been changed.',
    ]);
    assert.equal(await (await modeButton('Stage source')).getAttribute('aria-pressed'), 'true');

    // $limit: 0 is refused, 5 is written as a 64-bit count.
    await driver.findElement(By.css('.pipeline-outline-row[data-stage-id="b"]')).click();
    await (await modeButton('Visual form')).click();
    const count = await until(async () => (await driver.findElements(By.xpath('//label[span="Document count"]/input')))[0], {
      message: 'the form to open',
    });
    assert.equal(await count.getAttribute('value'), '100');
    await count.sendKeys(...Array(3).fill(Key.BACK_SPACE), '0');
    await until(async () => (await alertTexts()).includes('Limit must be between 1 and 9223372036854775807.'), {
      message: 'the limit message',
    });
    await screenshot(driver, 'form-limit-refused');
    await count.sendKeys(Key.BACK_SPACE, '5');
    await until(async () => (await alertTexts()).length === 0, { message: 'the message to clear' });
    const sources = await harnessCalls(driver, 'onSource');
    assert.deepEqual(sources.at(-1), ['b', '{ $limit: Long("5") }']);
    const valid = await harnessCalls(driver, 'onValid');
    assert.deepEqual(valid.at(-1), [true]);
    assert.ok(valid.some(([value]) => value === false));
    assert.equal(
      await driver.executeScript(() => document.querySelector('.pipeline-outline-row[data-stage-id="b"] code').textContent),
      '{ $limit: Long("5") }',
    );
  });

  it('draws the outline, picker and form in the light and dark schemes', async () => {
    const { driver } = program.current();
    for (const [theme, scheme] of [
      ['light', 'light'],
      ['default', 'dark'],
    ]) {
      await useTheme(driver, theme, scheme);
      await mountComponent(driver, 'StageModeHost', { stages, version: '7.0.2' });
      await driver.findElement(By.xpath('//button[normalize-space()="Visual form"]')).click();
      await until(async () => (await driver.findElements(By.css('.visual-stage-form'))).length === 1, {
        message: 'the $match form',
      });
      const field = await driver.findElement(By.css('.stage-picker-field'));
      await field.click();
      await field.sendKeys('search');
      await until(() => popupState(driver), { message: 'the picker list' });
      const colours = await driver.executeScript(() => {
        const style = (selector, property) => getComputedStyle(document.querySelector(selector))[property];
        return {
          row: style('.pipeline-outline-row', 'color'),
          rowBackground: style('.pipeline-outline-row', 'backgroundColor'),
          popup: style('.stage-picker-popup', 'backgroundColor'),
        };
      });
      assert.notEqual(colours.row, colours.rowBackground);
      assert.notEqual(colours.popup, 'rgba(0, 0, 0, 0)');
      await screenshot(driver, scheme);
      await unmountComponent(driver);
    }
  });
});
