// Writing filters in the real web view with the real bridge: completion in a
// query input driven by the keyboard, and the filter editor switching modes
// and taking dragged conditions through the back end's parse_document_edit.
// Both are mounted by the component harness until the query tab hosts them.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { beforeEach, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { programForSuite, until } from '../lib/app.mjs';
import { harnessCalls, mountComponent, probe, unmountComponent } from '../lib/harness.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';

const catalogue = [
  { path: ['_id'], types: ['objectId'] },
  { path: ['address'], types: ['object'] },
  { path: ['address', 'city'], types: ['string'] },
  { path: ['age'], types: ['int32'] },
  { path: ['name'], types: ['string'] },
  { path: ['status'], types: ['date'] },
  { path: ['stock'], types: ['long'] },
];

/** Keeps a screenshot in /tmp for a person to look at, once the latest changes are painted. */
async function screenshot(driver, name) {
  if (!screenshotsWanted) return;
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-filters-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

async function chord(driver, modifier, key) {
  await driver.actions().keyDown(modifier).sendKeys(key).keyUp(modifier).perform();
}

const inputState = (driver) => probe(driver, 'queryInput');

/** The text with the caret (and selection end) marked by | and ^. */
function marked({ text, anchor, head }) {
  if (anchor === head) return text.slice(0, anchor) + '|' + text.slice(anchor);
  return text.slice(0, anchor) + '|' + text.slice(anchor, head) + '^' + text.slice(head);
}

async function untilOptions(driver, predicate, message) {
  return until(
    async () => {
      const state = await inputState(driver);
      return predicate(state) ? state : null;
    },
    { message },
  );
}

const harnessElement = (driver, css) => driver.findElement(By.css(`.component-harness ${css}`));

async function tab(driver, name) {
  return driver.findElement(By.xpath(`//div[@class="component-harness"]//button[@role="tab"][text()="${name}"]`));
}

async function propertyValues(driver) {
  return driver.executeScript(() =>
    Array.from(document.querySelectorAll('.component-harness input[aria-label="Property"]'), (input) => input.value),
  );
}

const alertText = (driver) =>
  driver.executeScript(() => document.querySelector('.component-harness .query-builder-error')?.textContent ?? null);

/**
 * Drops on the n-th group with a real DataTransfer: dragenter, dragover and
 * drop. The data is the payload given, or what the tree's row with that label
 * puts on a drag of its value (`{ row }`).
 */
function dropOnGroup(driver, data, index = 0) {
  return driver.executeScript(
    (payload, n) => {
      const group = document.querySelectorAll('.component-harness .query-group')[n];
      const transfer = new DataTransfer();
      if (typeof payload === 'string') transfer.setData('application/x-velnor-query-condition', payload);
      else {
        const row = Array.from(document.querySelectorAll('[data-bson-row]')).find(
          (candidate) => candidate.querySelector('.bson-tree-name').textContent === payload.row,
        );
        row
          .querySelector('.bson-value')
          .dispatchEvent(new DragEvent('dragstart', { bubbles: true, cancelable: true, dataTransfer: transfer }));
      }
      const over = new DragEvent('dragover', { dataTransfer: transfer, bubbles: true, cancelable: true });
      group.dispatchEvent(new DragEvent('dragenter', { dataTransfer: transfer, bubbles: true, cancelable: true }));
      group.dispatchEvent(over);
      const highlighted = group.classList.contains('drop-target');
      group.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
      // (A page-made DataTransfer keeps its drop effect "none": only a real drag session takes one.)
      return { accepted: over.defaultPrevented, highlighted, after: group.classList.contains('drop-target') };
    },
    data,
    index,
  );
}

describe('query input completion in the web view', () => {
  const program = programForSuite();
  beforeEach(async () => {
    await unmountComponent(program.current().driver);
  });

  it('offers, moves through and applies options from the keyboard', async () => {
    const { driver } = program.current();
    await mountComponent(driver, 'QueryInputHost', { kind: 'filter', value: '', catalogue }, ['onChange', 'onRun']);
    await until(() => driver.executeScript(() => document.activeElement?.classList.contains('cm-content')), {
      message: 'the input to take focus',
    });

    // Ctrl+Space in the empty filter: _id and the clause operators, wrapped in braces.
    await chord(driver, Key.CONTROL, Key.SPACE);
    let state = await untilOptions(driver, (s) => s.options.length > 0, 'the completion list');
    assert.deepEqual(state.options.slice(0, 3), ['_id', 'address', 'address.city']);
    assert.ok(state.options.includes('$and'));
    await driver.actions().sendKeys(Key.ENTER).perform();
    state = await inputState(driver);
    assert.equal(marked(state), '{_id: |}');
    assert.deepEqual(state.options, []);

    // Typing opens the list by itself; the arrows move; Enter applies the constructor with the caret inside.
    await driver
      .actions()
      .sendKeys(...Array(5).fill(Key.BACK_SPACE))
      .perform();
    await driver.actions().sendKeys('status: ').perform();
    assert.equal(marked(await inputState(driver)), '{status: |}');
    await chord(driver, Key.CONTROL, Key.SPACE);
    state = await untilOptions(driver, (s) => s.options.length > 0, 'the value list');
    assert.deepEqual(state.options.slice(0, 3), ['ISODate', 'Date', 'true']);
    await screenshot(driver, 'completion-values');
    await driver.actions().sendKeys(Key.ARROW_DOWN).perform();
    assert.equal((await inputState(driver)).selected, 1);
    await driver.actions().sendKeys(Key.ARROW_UP, Key.ENTER).perform();
    assert.equal(marked(await inputState(driver)), '{status: ISODate("|")}');

    // A typed prefix narrows the list; Escape closes it and keeps the text.
    await probe(driver, 'placeQueryCaret', '{status: ISODate("")'.length);
    await driver.actions().sendKeys(', na').perform();
    state = await untilOptions(driver, (s) => s.options.length > 0, 'the key list');
    assert.deepEqual(state.options, ['name']);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    state = await inputState(driver);
    assert.deepEqual(state.options, []);
    assert.equal(marked(state), '{status: ISODate(""), na|}');

    // Tab applies too; Ctrl+Enter runs and leaves the text alone.
    await chord(driver, Key.CONTROL, Key.SPACE);
    await untilOptions(driver, (s) => s.options.length === 1, 'the key list again');
    await driver.actions().sendKeys(Key.TAB).perform();
    assert.equal(marked(await inputState(driver)), '{status: ISODate(""), name: |}');
    await chord(driver, Key.CONTROL, Key.ENTER);
    assert.equal((await harnessCalls(driver, 'onRun')).length, 1);
    assert.equal((await inputState(driver)).text, '{status: ISODate(""), name: }');
    const changes = await harnessCalls(driver, 'onChange');
    assert.equal(changes.at(-1)[0], '{status: ISODate(""), name: }');
  });

  it('stays quiet inside strings, comments and constructor arguments, and completes field references', async () => {
    const { driver } = program.current();
    await mountComponent(driver, 'QueryInputHost', { kind: 'filter', value: '', catalogue }, ['onChange']);
    await until(() => driver.executeScript(() => document.activeElement?.classList.contains('cm-content')), {
      message: 'the input to take focus',
    });
    for (const text of ["{name: 'Jo", '{a: 1} // na', '{ a: ObjectId(']) {
      await probe(driver, 'setQueryText', text);
      await chord(driver, Key.CONTROL, Key.SPACE);
      assert.deepEqual((await inputState(driver)).options, [], text);
    }
    await probe(driver, 'setQueryText', "{$expr: {$eq: ['");
    await driver.actions().sendKeys('$a').perform();
    const state = await untilOptions(driver, (s) => s.options.length > 0, 'the references');
    assert.deepEqual(state.options, ['$address', '$address.city', '$age']);
    await driver.actions().sendKeys(Key.ARROW_DOWN, Key.ARROW_DOWN, Key.ENTER).perform();
    assert.equal(marked(await inputState(driver)), "{$expr: {$eq: ['$age'|");
  });
});

describe('the filter editor in the web view', () => {
  const program = programForSuite();
  beforeEach(async () => {
    await unmountComponent(program.current().driver);
  });

  const mountBuilder = (driver, text, extra = {}, host = 'QueryBuilderHost') =>
    mountComponent(
      driver,
      host,
      {
        stateKey: `tab-${Math.random()}`,
        text,
        catalogue,
        enabledModes: ['source', 'visual', 'chips'],
        defaultMode: 'source',
        ...extra,
      },
      ['onChange', 'onValid', 'onRun', 'actions'],
    );

  it('switches Source, Visual and Chips through the back end and writes tree edits back as text', async () => {
    const { driver } = program.current();
    const text = '{ "age": { $gte: 18 }, "name": "Ann" }';
    await mountBuilder(driver, text);
    assert.equal((await probe(driver, 'queryInput')).text, text);

    await (await tab(driver, 'Visual')).click();
    await until(async () => (await propertyValues(driver)).length === 2, { message: 'two rules' });
    assert.deepEqual(await propertyValues(driver), ['age', 'name']);
    const operators = await driver.executeScript(() =>
      Array.from(document.querySelectorAll('.component-harness select[aria-label="Operator"]'), (select) => select.value),
    );
    assert.deepEqual(operators, ['$gte', '$eq']);
    await screenshot(driver, 'visual');

    await (await tab(driver, 'Chips')).click();
    const chips = await driver.executeScript(() =>
      Array.from(document.querySelectorAll('.component-harness .query-chip-text'), (chip) => chip.textContent),
    );
    assert.deepEqual(chips, ['age ≥ 18', 'name = "Ann"']);
    await screenshot(driver, 'chips');

    // Back in Visual, an edit is written back at once and checked by the back end after a pause.
    await (await tab(driver, 'Visual')).click();
    const value = (await driver.findElements(By.css('.component-harness input[aria-label="Value"]')))[1];
    await value.clear();
    await value.sendKeys('Bo');
    const written = '{ $and: [{ "age": { $gte: 18 } }, { "name": { $eq: "Bo" } }] }';
    await until(async () => (await harnessCalls(driver, 'onChange')).at(-1)?.[0] === written, { message: 'the new text' });
    await until(async () => (await harnessCalls(driver, 'onValid')).at(-1)?.[0] === true, { message: 'the checked text' });

    await (await tab(driver, 'Source')).click();
    assert.equal((await probe(driver, 'queryInput')).text, written);
  });

  it('keeps the text and Source mode when the back end refuses it', async () => {
    const { driver } = program.current();
    await mountBuilder(driver, '{ a: ');
    await (await tab(driver, 'Visual')).click();
    await until(async () => (await alertText(driver)) !== null, { message: 'the refusal' });
    assert.equal(await alertText(driver), 'Could not open Visual mode: invalid BSON document edit');
    assert.equal(await (await tab(driver, 'Source')).getAttribute('aria-selected'), 'true');
    assert.equal((await probe(driver, 'queryInput')).text, '{ a: ');
  });

  it('appends a value dragged from the document tree as a prefilled rule and reports a value the back end refuses', async () => {
    const { driver } = program.current();
    const document = {
      type: 'object',
      fields: [
        { name: 'age', value: { type: 'int32', value: 40 } },
        { name: 'since', value: { type: 'date', iso: '2026-01-02T00:00:00.000Z' } },
      ],
    };
    await mountBuilder(driver, '{ "age": { $gte: 18 } }', { defaultMode: 'visual', document }, 'FilterWithTreeHost');
    await until(async () => (await propertyValues(driver)).length === 1, { message: 'the opened rule' });

    const dropped = await dropOnGroup(driver, { row: 'since' });
    assert.deepEqual(dropped, { accepted: true, highlighted: true, after: false });
    await until(async () => (await propertyValues(driver)).length === 2, { message: 'the dropped rule' });
    const types = await driver.executeScript(() =>
      Array.from(document.querySelectorAll('.component-harness select[aria-label="Value type"]'), (select) => select.value),
    );
    assert.deepEqual(types, ['int32', 'date']);
    assert.equal(
      (await harnessCalls(driver, 'onChange')).at(-1)[0],
      '{ $and: [{ "age": { $gte: 18 } }, { "since": { $eq: ISODate("2026-01-02T00:00:00Z") } }] }',
    );
    await screenshot(driver, 'dropped');

    await dropOnGroup(driver, JSON.stringify({ field: 'x', source: 'Nope(' }));
    await until(async () => (await alertText(driver)) !== null, { message: 'the refused drop' });
    assert.equal(await alertText(driver), 'Could not add the dragged value: invalid BSON document edit');
    // Data that is not a condition is ignored.
    await dropOnGroup(driver, JSON.stringify({ field: 'f'.repeat(513) }));
    await dropOnGroup(driver, '["x"]');
    assert.equal((await propertyValues(driver)).length, 2);
  });

  it('adds conditions from elsewhere as chips, wrapping an $or root, and runs on Ctrl+Enter', async () => {
    const { driver } = program.current();
    await mountBuilder(driver, '{ $or: [{ a: 1 }, { b: 2 }] }');
    await driver.executeScript(() => window.__velnorHarness.calls.actions[0][0].add(['name'], { type: 'string', value: 'Ann' }, true));
    const written = '{ $and: [{ $or: [{ "a": { $eq: 1 } }, { "b": { $eq: 2 } }] }, { "name": { $ne: "Ann" } }] }';
    await until(async () => (await harnessCalls(driver, 'onChange')).at(-1)?.[0] === written, { message: 'the added rule' });
    assert.equal(await (await tab(driver, 'Chips')).getAttribute('aria-selected'), 'true');

    // Without a value the chip dialog opens for the property, below the builder.
    await driver.executeScript(() => window.__velnorHarness.calls.actions[0][0].add(['age']));
    const dialog = await until(() => driver.findElements(By.css('.filter-chip-editor')).then((found) => found[0]), {
      message: 'the chip dialog',
    });
    const place = await driver.executeScript(() => {
      const box = document.querySelector('.filter-chip-editor').getBoundingClientRect();
      return { left: box.left, top: box.top, right: window.innerWidth - box.right, bottom: window.innerHeight - box.bottom };
    });
    assert.ok(place.left >= 8 && place.top >= 8 && place.right >= 8 && place.bottom >= 8, JSON.stringify(place));
    const value = await dialog.findElement(By.css('input[aria-label="Value"]'));
    await value.sendKeys('42');
    await screenshot(driver, 'chip-dialog');
    await value.sendKeys(Key.ENTER);
    await until(async () => (await driver.findElements(By.css('.filter-chip-editor'))).length === 0, {
      message: 'the dialog to close',
    });
    assert.match((await harnessCalls(driver, 'onChange')).at(-1)[0], /\{ "age": \{ \$eq: 42 \} \}\] \}$/);

    const chip = await harnessElement(driver, '.query-chip-text');
    await chip.click();
    await driver.findElement(By.css('.filter-chip-editor'));
    // Placed 6 px below the chip it edits, its left edge at the chip's.
    const offsets = await driver.executeScript(() => {
      const anchor = document.querySelector('.component-harness .query-chip-text').getBoundingClientRect();
      const box = document.querySelector('.filter-chip-editor').getBoundingClientRect();
      return [Math.round(box.top - anchor.bottom), Math.round(box.left - anchor.left)];
    });
    assert.deepEqual(offsets, [6, 0]);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await chord(driver, Key.CONTROL, Key.ENTER);
    assert.equal((await harnessCalls(driver, 'onRun')).length, 1);
  });
});
