// The document tree in the real web view, mounted by the component harness as
// the result grid's detail shows it: keyboard movement, inline editing, the
// row menu, copying hidden characters as another program reads the
// clipboard, the condition a drag carries, and screenshots in both schemes.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { beforeEach, describe, it } from 'node:test';
import { Key } from 'selenium-webdriver';
import { programForSuite, until, untilFrame } from '../lib/app.mjs';
import { clipboardText } from '../lib/clipboard.mjs';
import { harnessCalls, mountComponent, unmountComponent } from '../lib/harness.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';

const UUID = '00112233-4455-6677-8899-aabbccddeeff';
const str = (value) => ({ type: 'string', value });
const int = (value) => ({ type: 'int32', value });
const doc = (fields) => ({ type: 'object', fields: Object.entries(fields).map(([name, value]) => ({ name, value })) });

/** One member of every kind the tree draws differently. */
const mixed = doc({
  _id: { type: 'objectId', value: '65a1b2c3d4e5f60718293a4b' },
  name: str('Blue widget'),
  ownerId: { type: 'objectId', value: '65a1b2c3d4e5f60718290001' },
  note: str('a\tb'),
  padded: str('  x'),
  empty: str(''),
  count: int(42),
  price: { type: 'decimal128', value: '19.99' },
  ratio: { type: 'double', value: 0.25 },
  big: { type: 'long', value: '9007199254740993' },
  active: { type: 'boolean', value: true },
  created: { type: 'date', iso: '2026-09-21T14:30:00.000Z' },
  ancient: { type: 'date', milliseconds: '-62167219200001' },
  uuid: { type: 'uuid', value: UUID },
  legacy: { type: 'legacyUuid', base64: 'MyIRAFVEd2aImaq7zN3u/w==' },
  digest: { type: 'md5', value: 'd41d8cd98f00b204e9800998ecf8427e' },
  blob: { type: 'binary', subtype: 0, base64: 'AAECAw==' },
  pattern: { type: 'regex', pattern: '^wid', options: 'i' },
  stamp: { type: 'timestamp', time: 1_700_000_000, increment: 1 },
  nothing: { type: 'null' },
  low: { type: 'minKey' },
  tags: { type: 'array', values: [str('red'), str('blue')] },
  dimensions: doc({ w: int(3), h: int(4) }),
  'a.b': int(1),
});

async function screenshot(driver, name) {
  if (!screenshotsWanted) return;
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-tree-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

/** What has the focus: a row by its name, an input by its label, else the element's text. */
function focused(driver) {
  return driver.executeScript(() => {
    const element = document.activeElement;
    if (!element) return 'none';
    if (element.matches('[data-bson-row]')) return `row ${element.querySelector('.bson-tree-name').textContent}`;
    if (element.getAttribute('aria-label')) return `${element.tagName.toLowerCase()} ${element.getAttribute('aria-label')}`;
    return `${element.tagName.toLowerCase()} ${element.textContent.trim()}`;
  });
}

const rowNames = (driver) =>
  driver.executeScript(() => Array.from(document.querySelectorAll('[data-bson-row] .bson-tree-name'), (name) => name.textContent));

async function press(driver, ...keys) {
  for (const key of keys) await driver.actions().sendKeys(key).perform();
}

async function focusRow(driver, name) {
  await driver.executeScript((label) => {
    const row = Array.from(document.querySelectorAll('[data-bson-row]')).find(
      (candidate) => candidate.querySelector('.bson-tree-name').textContent === label,
    );
    row.focus();
  }, name);
  await until(async () => (await focused(driver)) === `row ${name}`, { message: `row ${name} to take the focus` });
}

async function useScheme(driver, theme, scheme) {
  await driver.executeScript((scheme) => {
    const key = 'quorbel.user-settings.v1';
    const stored = JSON.parse(localStorage.getItem(key) ?? 'null') ?? {
      version: 1,
      uiFontSize: 14,
      resultFontSize: 12,
      rowDensity: 'comfortable',
      showBsonTypes: true,
    };
    localStorage.setItem(key, JSON.stringify({ ...stored, theme: scheme }));
  }, theme);
  await driver.navigate().refresh();
  await untilFrame(driver);
  await until(
    async () => (await driver.executeScript(() => document.documentElement.style.getPropertyValue('--theme-scheme'))) === scheme,
    { message: `the ${scheme} scheme` },
  );
}

describe('the document tree in the web view', () => {
  const program = programForSuite();
  beforeEach(async () => {
    await unmountComponent(program.current().driver);
  });

  it('moves through the rows by keyboard and leaves to the element before the detail', async () => {
    const { driver } = program.current();
    await mountComponent(driver, 'BsonTreeHost', { document: mixed }, ['onFilter', 'onSubmit', 'onEditValue']);
    await driver.executeScript(() => document.querySelector('.tree-host-before').focus());
    await press(driver, Key.TAB);
    assert.equal(await focused(driver), 'row _id');
    await focusRow(driver, 'tags');
    await press(driver, Key.ARROW_RIGHT);
    assert.deepEqual((await rowNames(driver)).slice(21, 25), ['tags', '[0]', '[1]', 'dimensions']);
    assert.equal(await focused(driver), 'row tags');
    await press(driver, Key.ARROW_RIGHT);
    assert.equal(await focused(driver), 'row [0]');
    await press(driver, Key.ARROW_DOWN);
    assert.equal(await focused(driver), 'row [1]');
    await press(driver, Key.ARROW_DOWN);
    assert.equal(await focused(driver), 'row dimensions');
    await press(driver, Key.ARROW_UP, Key.ARROW_LEFT);
    assert.equal(await focused(driver), 'row tags');
    await press(driver, Key.ARROW_LEFT);
    assert.ok(!(await rowNames(driver)).includes('[0]'), 'the array collapsed');
    assert.equal(await focused(driver), 'row tags');
    await press(driver, Key.ARROW_LEFT);
    assert.equal(await focused(driver), 'button Results');
  });

  it('edits a value in place by keyboard and keeps the focus on its row', async () => {
    const { driver } = program.current();
    await mountComponent(driver, 'BsonTreeHost', { document: mixed }, ['onFilter', 'onSubmit', 'onEditValue']);
    await focusRow(driver, 'count');
    await press(driver, Key.ENTER);
    assert.equal(await focused(driver), 'input Edit count');
    await driver.actions().sendKeys('3.5').perform();
    await press(driver, Key.ENTER);
    const alert = await driver.executeScript(() => document.querySelector('.bson-inline-editor [role="alert"]')?.textContent);
    assert.equal(alert, 'Enter a whole number between -2147483648 and 2147483647.');
    await press(driver, Key.BACK_SPACE, Key.BACK_SPACE, Key.BACK_SPACE);
    await driver.actions().sendKeys('43').perform();
    await press(driver, Key.ENTER);
    await until(async () => (await harnessCalls(driver, 'onSubmit')).length === 1, { message: 'the submit' });
    assert.deepEqual(await harnessCalls(driver, 'onSubmit'), [[[6], { type: 'int32', value: 43 }]]);
    await until(async () => (await focused(driver)) === 'row count', { message: 'the focus back on the row' });
    const shown = await driver.executeScript(() => {
      const row = document.activeElement;
      return [row.querySelector('.bson-value').textContent, row.querySelector('.bson-tree-changed')?.getAttribute('aria-label')];
    });
    assert.deepEqual(shown, ['43', 'Unsaved change to count']);
    await focusRow(driver, 'name');
    await press(driver, Key.ENTER, Key.ESCAPE);
    assert.equal(await focused(driver), 'row name');
    assert.equal((await harnessCalls(driver, 'onSubmit')).length, 1);
  });

  it('copies a selection across a tab marker as the tab character', async () => {
    const { driver } = program.current();
    await mountComponent(driver, 'BsonTreeHost', { document: mixed }, ['onFilter', 'onSubmit', 'onEditValue']);
    const selected = await driver.executeScript(() => {
      const row = Array.from(document.querySelectorAll('[data-bson-row]')).find(
        (candidate) => candidate.querySelector('.bson-tree-name').textContent === 'note',
      );
      const literal = row.querySelector('.bson-literal');
      const selection = document.getSelection();
      const range = document.createRange();
      range.selectNodeContents(literal);
      selection.removeAllRanges();
      selection.addRange(range);
      row.focus();
      return selection.toString();
    });
    assert.equal(selected, 'a⇥b');
    await driver.actions().keyDown(Key.CONTROL).sendKeys('c').keyUp(Key.CONTROL).perform();
    await until(() => clipboardText() === 'a\tb', { message: 'the tab character on the clipboard' });
    // A selection inside one marker copies its character.
    await driver.executeScript(() => {
      const marker = document.querySelector('[data-hidden-char]');
      const range = document.createRange();
      range.setStart(marker.firstChild, 0);
      range.setEnd(marker.firstChild, 1);
      document.getSelection().removeAllRanges();
      document.getSelection().addRange(range);
    });
    await driver.actions().keyDown(Key.CONTROL).sendKeys('c').keyUp(Key.CONTROL).perform();
    await until(() => clipboardText() === '\t', { message: 'the marked character alone' });
  });

  it('copies a value and offers conditions from the row menu, by keyboard', async () => {
    const { driver } = program.current();
    await mountComponent(driver, 'BsonTreeHost', { document: mixed }, ['onFilter', 'onSubmit', 'onEditValue']);
    await focusRow(driver, 'big');
    await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.F10).keyUp(Key.SHIFT).perform();
    const items = await until(() =>
      driver.executeScript(() => {
        const menu = document.querySelector('[role="menu"]');
        return (
          menu && [
            menu.getAttribute('aria-label'),
            ...Array.from(menu.querySelectorAll('[role="menuitem"]'), (item) => item.textContent),
          ]
        );
      }),
    );
    assert.deepEqual(items, [
      'Field "big"',
      'Edit value',
      'Pin big',
      'Copy property name',
      'Copy property value',
      'Filter by this value',
      'Exclude this value',
      'Add condition for this property…',
    ]);
    await press(driver, Key.ARROW_DOWN, Key.ARROW_DOWN, Key.ARROW_DOWN, Key.ENTER);
    await until(() => clipboardText() === '9007199254740993', { message: 'the value on the clipboard' });
    assert.equal(await focused(driver), 'row big');
    await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.F10).keyUp(Key.SHIFT).perform();
    await until(() => driver.executeScript(() => !!document.querySelector('[role="menu"]')));
    await press(driver, Key.ARROW_DOWN, Key.ARROW_DOWN, Key.ARROW_DOWN, Key.ARROW_DOWN, Key.ARROW_DOWN, Key.ENTER);
    assert.deepEqual(await harnessCalls(driver, 'onFilter'), [[['big'], { type: 'long', value: '9007199254740993' }, true]]);
  });

  it('starts a drag with the exact condition, and none from a name a query cannot use', async () => {
    const { driver } = program.current();
    await mountComponent(driver, 'BsonTreeHost', { document: mixed }, ['onFilter', 'onSubmit', 'onEditValue']);
    const drags = await driver.executeScript(() => {
      const row = (label) =>
        Array.from(document.querySelectorAll('[data-bson-row]')).find(
          (candidate) => candidate.querySelector('.bson-tree-name').textContent === label,
        );
      const drag = (element) => {
        const transfer = new DataTransfer();
        const event = new DragEvent('dragstart', { bubbles: true, cancelable: true, dataTransfer: transfer });
        element.dispatchEvent(event);
        // The allowed effects are kept only for a drag the platform started itself.
        return [event.defaultPrevented, transfer.getData('application/x-velnor-query-condition')];
      };
      return [
        drag(row('created').querySelector('.bson-value')),
        drag(row('created').querySelector('.bson-tree-name')),
        drag(row('a.b').querySelector('.bson-value')),
      ];
    });
    assert.deepEqual(drags, [
      [false, '{"field":"created","source":"ISODate(\\"2026-09-21T14:30:00.000Z\\")"}'],
      [false, '{"field":"created"}'],
      [true, ''],
    ]);
  });

  it('draws a mixed document readably in the dark and the light scheme', async () => {
    const { driver } = program.current();
    for (const scheme of ['dark', 'light']) {
      if (scheme === 'light') await useScheme(driver, 'light', 'light');
      await mountComponent(driver, 'BsonTreeHost', { document: mixed, references: { ownerId: 'Alice Smith' } }, [
        'onFilter',
        'onSubmit',
        'onEditValue',
        'onPreview',
      ]);
      await until(() => driver.executeScript(() => document.querySelector('.bson-reference')?.textContent), {
        message: 'the reference display',
      });
      await focusRow(driver, 'tags');
      await press(driver, Key.ARROW_RIGHT);
      await driver.executeScript(() => {
        const indicator = document.querySelector('.bson-hidden-indicator');
        indicator.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
        indicator.dispatchEvent(new MouseEvent('mouseenter'));
      });
      await until(() => driver.executeScript(() => !!document.querySelector('[role="tooltip"]')), { message: 'the tooltip' });
      await screenshot(driver, `mixed-${scheme}`);
      await focusRow(driver, 'created');
      await press(driver, Key.ENTER);
      await screenshot(driver, `editing-${scheme}`);
      await press(driver, Key.ESCAPE);
    }
    await useScheme(driver, 'default', 'dark');
  });
});
