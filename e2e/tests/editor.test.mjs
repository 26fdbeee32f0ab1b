// The source editor in the real web view, mounted alone by the component
// harness: its keys, the owner's text against the undo history, folding, and
// the clipboard as another program reads it.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { beforeEach, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { programForSuite, until } from '../lib/app.mjs';
import { clipboardText, ownClipboard } from '../lib/clipboard.mjs';
import { harnessCalls, mountComponent, probe, setComponentProps, unmountComponent } from '../lib/harness.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';

const documentText = [
  '{',
  '  "_id": ObjectId("65a1b2c3d4e5f60718293a4b"),',
  '  "tags": [',
  '    "a",',
  '    "b"',
  '  ],',
  '  "nested": {',
  '    "when": ISODate("2024-01-01T00:00:00Z")',
  '  }',
  '}',
].join('\n');

const editorState = (driver) => probe(driver, 'sourceEditor');

/** Keeps a screenshot in /tmp for a person to look at, once the latest changes are painted. */
async function screenshot(driver, name) {
  if (!screenshotsWanted) return;
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-editor-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

async function chord(driver, modifier, key) {
  await driver.actions().keyDown(modifier).sendKeys(key).keyUp(modifier).perform();
}

function focusedClass(driver) {
  return driver.executeScript(() => {
    const element = document.activeElement;
    return element ? `${element.tagName.toLowerCase()}.${element.className}:${element.textContent.slice(0, 30)}` : 'none';
  });
}

async function button(driver, text) {
  return driver.findElement(By.xpath(`//div[@class="component-harness"]//button[text()="${text}"]`));
}

describe('the source editor in the web view', () => {
  const program = programForSuite();
  beforeEach(async () => {
    await unmountComponent(program.current().driver);
  });

  it('inserts a line on Ctrl+Enter without a run action, and only runs with one', async () => {
    const { driver } = program.current();
    for (const withRun of [false, true]) {
      await mountComponent(driver, 'BsonSourceEditor', { initialSource: '{}' }, withRun ? ['onChange', 'onRun'] : ['onChange']);
      await until(async () => (await focusedClass(driver)).startsWith('div.cm-content'), { message: 'the editor to take focus' });
      await chord(driver, Key.CONTROL, Key.ENTER);
      const { text } = await editorState(driver);
      if (withRun) {
        assert.equal(text, '{}');
        assert.equal((await harnessCalls(driver, 'onRun')).length, 1);
        assert.equal((await harnessCalls(driver, 'onChange')).length, 0);
      } else {
        assert.equal(text, '{}\n');
        // Typed text reaches the owner once typing pauses.
        await until(async () => (await harnessCalls(driver, 'onChange')).length > 0, { message: 'the typed text to reach the owner' });
        assert.deepEqual(await harnessCalls(driver, 'onChange'), [['{}\n']]);
      }
    }
  });

  it('moves the focus out on Tab and Shift+Tab instead of indenting', async () => {
    const { driver } = program.current();
    await mountComponent(driver, 'BsonSourceEditor', { initialSource: documentText }, ['onChange']);
    await until(async () => (await focusedClass(driver)).startsWith('div.cm-content'), { message: 'the editor to take focus' });
    await chord(driver, Key.SHIFT, Key.TAB);
    assert.equal(await focusedClass(driver), 'button.secondary-action:Expand all');
    await (await driver.findElement(By.css('.cm-content'))).click();
    await driver.actions().sendKeys(Key.TAB).perform();
    assert.ok(!(await focusedClass(driver)).startsWith('div.cm-content'));
    assert.equal((await editorState(driver)).text, documentText);
    assert.deepEqual(await harnessCalls(driver, 'onChange'), []);
  });

  it('keeps the cursor for an equal owner text and drops the history for a new one', async () => {
    const { driver } = program.current();
    await mountComponent(driver, 'BsonSourceEditor', { source: documentText }, ['onChange', 'control']);
    await probe(driver, 'placeCursor', 2);
    await driver.actions().sendKeys('x').perform();
    const typed = documentText.slice(0, 2) + 'x' + documentText.slice(2);
    assert.equal((await editorState(driver)).text, typed);
    await until(async () => (await harnessCalls(driver, 'onChange')).length > 0, { message: 'the typed text to reach the owner' });

    // The owner hands back the text the editor already has: nothing moves.
    await setComponentProps(driver, { source: typed });
    assert.deepEqual(await editorState(driver), { text: typed, anchor: 3, head: 3, folded: [] });

    // A new text replaces everything, starts at the top and cannot be undone.
    const replaced = `{\n${'  "k": 1,\n'.repeat(200)}  "last": 2\n}`;
    await driver.executeScript(() => {
      document.querySelector('.bson-source-content .cm-scroller').scrollTop = 400;
    });
    await setComponentProps(driver, { source: replaced });
    assert.deepEqual(await editorState(driver), { text: replaced, anchor: 0, head: 0, folded: [] });
    // Read after the editor's own measuring frame, which could scroll again.
    await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
    assert.equal(await driver.executeScript(() => document.querySelector('.bson-source-content .cm-scroller').scrollTop), 0);
    await chord(driver, Key.CONTROL, 'z');
    assert.equal((await editorState(driver)).text, replaced);

    // The owner's control sets text as an ordinary edit, which undo takes back.
    await driver.executeScript(() => window.__velnorHarness.calls.control[0][0].setSource('{ "set": true }'));
    assert.equal((await editorState(driver)).text, '{ "set": true }');
    await chord(driver, Key.CONTROL, 'z');
    assert.equal((await editorState(driver)).text, replaced);
    const changes = (await harnessCalls(driver, 'onChange')).map(([text]) => text);
    assert.deepEqual(changes, [typed, replaced, '{ "set": true }', replaced]);
  });

  it('collapses every object and array, expands them again, and copies the whole text for other programs', async () => {
    const { driver } = program.current();
    await mountComponent(driver, 'BsonSourceEditor', { initialSource: documentText, label: 'Document' }, ['onChange']);
    const content = await driver.findElement(By.css('.cm-content'));
    assert.equal(await content.getAttribute('aria-label'), 'Document');
    assert.equal(await content.getAttribute('aria-readonly'), 'false');

    await (await button(driver, 'Collapse all')).click();
    const { folded } = await editorState(driver);
    // The document, the tags array and the nested object.
    assert.equal(folded.length, 3);
    assert.equal((await driver.findElements(By.css('.cm-foldPlaceholder'))).length, 1);
    await (await button(driver, 'Expand all')).click();
    assert.deepEqual((await editorState(driver)).folded, []);
    await (await button(driver, 'Collapse all')).click();
    // Unfold the document by its gutter marker: the inner ones stay folded.
    // (The gutter's first element is an invisible spacer.)
    await driver.findElement(By.css('.cm-foldGutter .cm-activeLineGutter span[title]')).click();
    assert.equal((await editorState(driver)).folded.length, 2);
    await screenshot(driver, 'folded');

    // Another program owns the clipboard first (xclip keeps serving it until the copy takes over).
    await ownClipboard('before');
    await (await button(driver, 'Copy to clipboard')).click();
    const status = await until(() => driver.findElements(By.css('.bson-source-toolbar [role="status"]')).then((f) => f[0]), {
      message: 'the copy status',
    });
    assert.equal(await status.getText(), 'Copied');
    assert.equal(await until(() => clipboardText() === documentText, { message: 'the clipboard' }), true);
    await screenshot(driver, 'copied');

    // Typing clears the status.
    await content.click();
    await driver.actions().sendKeys(Key.END, ' ').perform();
    assert.equal((await driver.findElements(By.css('.bson-source-toolbar [role="status"]'))).length, 0);
  });

  it('collapses the objects at the end of a long document that the parser had not reached', async () => {
    const { driver } = program.current();
    const items = Array.from({ length: 4000 }, (_, i) => `  {\n    "n": ${i},\n    "list": [\n      "x"\n    ]\n  }`);
    const long = `[\n${items.join(',\n')}\n]`;
    await mountComponent(driver, 'BsonSourceEditor', { initialSource: long }, ['onChange']);
    // Only the first screen is parsed when the editor opens; each Collapse
    // all lets the parser run further (at most 100 ms, however busy the
    // machine) and folds what it reached.
    const counts = [];
    const folded = await until(
      async () => {
        await (await button(driver, 'Collapse all')).click();
        const state = await editorState(driver);
        counts.push(state.folded.length);
        return state.folded.length === 1 + 2 * items.length ? state.folded : null;
      },
      { timeout: 20000, message: 'every object and list to be folded' },
    ).catch((error) => {
      throw new Error(`${error.message}; folded after each press: ${counts.slice(0, 8)}…`);
    });
    assert.ok(
      counts.every((count, i) => i === 0 || count >= counts[i - 1]),
      `${counts}`,
    );
    const lastObject = long.lastIndexOf('{');
    assert.ok(
      folded.some(([from]) => from === lastObject + 1),
      'the last object is folded',
    );
  });

  it('switches read-only state and editability together', async () => {
    const { driver } = program.current();
    await mountComponent(driver, 'BsonSourceEditor', { initialSource: '{}', readOnly: true, script: true }, ['onChange']);
    const content = await driver.findElement(By.css('.cm-content'));
    assert.equal(await content.getAttribute('aria-readonly'), 'true');
    assert.equal(await content.getAttribute('contenteditable'), 'false');
    assert.equal(await content.getAttribute('aria-label'), 'Shell script');
    await setComponentProps(driver, { readOnly: false });
    assert.equal(await content.getAttribute('aria-readonly'), 'false');
    await content.click();
    await driver.actions().sendKeys(Key.END, ';').perform();
    assert.equal((await editorState(driver)).text, '{};');
  });
});
