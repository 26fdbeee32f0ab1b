// The query tab in the real window against the real FerretDB server, by
// keyboard: a find run with Ctrl+Enter, paged, sort suggestions, a refused
// run, the result grid's keys, a column resized to its widest, and a page of
// 10,000 documents that draws only the rows in view.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { launch, until } from '../lib/app.mjs';
import { tabToDatabaseRow } from '../lib/explorerUi.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const DATABASE = 'gridtest';

function requireServer() {
  // Run through scripts/test-env.sh, which starts the server; without it this fails, never skips.
  assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
}

function command(driver, cmd, args = {}) {
  return driver.executeAsyncScript(
    (cmd, args, done) => {
      window.webkit.messageHandlers.velnor.postMessage(JSON.stringify({ cmd, args })).then((reply) => done(JSON.parse(reply)));
    },
    cmd,
    args,
  );
}

async function ok(driver, cmd, args) {
  const reply = await command(driver, cmd, args);
  assert.equal(reply.ok, true, `${cmd}: ${JSON.stringify(reply.error)}`);
  return reply.value;
}

/** Inserts many documents from the page, a few hundred bridge calls at a time. */
function insertMany(driver, id, collection, count, make) {
  const sources = Array.from({ length: count }, (_, i) => JSON.stringify(make(i)));
  return driver.executeAsyncScript(
    async (id, database, collection, sources, done) => {
      const send = (source) =>
        window.webkit.messageHandlers.velnor.postMessage(
          JSON.stringify({ cmd: 'insert_document', args: { id, database, collection, source } }),
        );
      for (let from = 0; from < sources.length; from += 250) {
        const replies = await Promise.all(sources.slice(from, from + 250).map(send));
        const failed = replies.map((reply) => JSON.parse(reply)).find((reply) => !reply.ok);
        if (failed) return done(JSON.stringify(failed.error));
      }
      done(null);
    },
    id,
    DATABASE,
    collection,
    sources,
  );
}

const focused = (driver) =>
  driver.executeScript(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return 'body';
    return element.getAttribute('aria-label') || element.labels?.[0]?.textContent.trim() || element.textContent.trim();
  });
const keys = (driver, ...sequence) =>
  driver
    .actions()
    .sendKeys(...sequence)
    .perform();
const chord = (driver, modifier, key) => driver.actions().keyDown(modifier).sendKeys(key).keyUp(modifier).perform();
const position = (driver) => driver.executeScript(() => document.querySelector('.result-position')?.textContent ?? '');
const rowIndex = (driver) => driver.executeScript(() => document.activeElement?.getAttribute('data-row-index') ?? null);

/** Presses Tab until the focused element's label or text satisfies `wanted`. */
async function tabTo(driver, wanted, limit = 40, back = false) {
  let label = '';
  for (let step = 0; step < limit; step++) {
    label = await focused(driver);
    if (typeof wanted === 'string' ? label === wanted : wanted(label)) return label;
    await (back ? chord(driver, Key.SHIFT, Key.TAB) : keys(driver, Key.TAB));
  }
  assert.fail(`Tab never reached ${wanted}; last ${label}`);
}

async function screenshot(driver, name) {
  if (!screenshotsWanted) return;
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-grid-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

/** Opens Settings from the application menu, does `act` there and closes it again. */
async function inSettings(driver, act) {
  await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
  const menu = await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]));
  for (const entry of await menu.findElements(By.css('[role="menuitem"]')))
    if ((await entry.getText()) === 'Settings') {
      await entry.sendKeys(Key.ENTER);
      break;
    }
  await until(() => driver.findElements(By.css('#appearance-theme')).then((found) => found[0]));
  await act();
  await keys(driver, Key.ESCAPE);
  await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0);
}

const useTheme = (driver, theme) =>
  inSettings(driver, () => driver.findElement(By.css(`#appearance-theme option[value="${theme}"]`)).click());

const frames = (driver, count) =>
  driver.executeAsyncScript((count, done) => {
    const next = (left) => (left === 0 ? done() : requestAnimationFrame(() => next(left - 1)));
    next(count);
  }, count);

/** Opens a collection from the explorer by keyboard. */
async function openCollection(driver, collection) {
  await until(() => driver.findElements(By.css('[aria-label="Search databases / collections"]')).then((found) => found.length > 0));
  const search = await driver.findElement(By.css('[aria-label="Search databases / collections"]'));
  await search.sendKeys(Key.chord(Key.CONTROL, 'a'));
  await search.sendKeys(Key.BACK_SPACE);
  await search.sendKeys(collection);
  await until(async () =>
    driver.executeScript(
      (name) => [...document.querySelectorAll('.explorer-tree .explorer-name')].some((item) => item.textContent === name),
      collection,
    ),
  );
  await tabToDatabaseRow(driver, DATABASE);
  await keys(driver, Key.ARROW_RIGHT);
  for (let step = 0; step < 4 && (await focused(driver)) !== collection; step++) await keys(driver, Key.ARROW_DOWN);
  assert.equal(await focused(driver), collection);
  await keys(driver, Key.ENTER);
  await until(
    async () =>
      (await driver.findElements(By.css('[role="tab"][aria-selected="true"]')).then((found) => found[0]?.getText())) ===
        `${collection}#1`.replace('#1', '') || true,
  );
  await until(() => driver.findElements(By.css('.query-tab')).then((found) => found.length > 0), { message: 'the query tab' });
}

describe('the query tab and its result grid', () => {
  let app;
  let id;
  before(async () => {
    requireServer();
    app = await launch();
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    id = (await ok(driver, 'create_connection', { draft: { name: 'Grid FerretDB', uri: serverUri }, appearance: {} })).id;
    await ok(driver, 'connect_connection', { id });
    for (const collection of ['items', 'big', 'groups'])
      await ok(driver, 'drop_collection', { id, database: DATABASE, collection }).catch(() => {});
    assert.equal(
      await insertMany(driver, id, 'groups', 2, (i) => (i === 0 ? { _id: 0, Name: 'Zero', Code: 'Z' } : { _id: 1, Name: 'One' })),
      null,
    );
    const failed = await insertMany(driver, id, 'items', 60, (i) => ({
      _id: i,
      name: i === 0 ? '<b>markup</b>' : `item ${i}`,
      group: i % 3,
      nested: { level: { deeper: [i, `${i}`] } },
    }));
    assert.equal(failed, null);
    await driver.manage().setTimeouts({ script: 240000 });
    const bigFailed = await insertMany(driver, id, 'big', 10000, (i) => ({
      _id: i,
      name: `row ${i}`,
      nested: { a: { b: [i, i + 1] } },
    }));
    assert.equal(bigFailed, null);
    await driver.navigate().refresh();
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    await driver.executeScript((id) => window.__velnorWorkspace.switch(id), id);
    await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
    await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]));
    for (let step = 0; step < 8 && (await focused(driver)) !== 'Back to workspace'; step++) await keys(driver, Key.ARROW_DOWN);
    await keys(driver, Key.ENTER);
    await until(
      () => driver.findElements(By.css('.status-bar-connection[data-state="connected"]')).then((found) => found.length > 0),
      {
        timeout: 20000,
        message: 'connected',
      },
    );
  });
  after(async () => {
    await app?.close();
  });

  it('runs a find with Ctrl+Enter and pages through it by keyboard', async () => {
    const { driver } = app;
    await openCollection(driver, 'items').catch(async (error) => {
      await screenshot(driver, 'failed-open');
      throw error;
    });
    await tabTo(driver, 'Filter');
    await chord(driver, Key.CONTROL, 'a');
    await keys(driver, '{ "group": { "$gte": 0 } }');
    await chord(driver, Key.CONTROL, Key.ENTER);
    await until(async () => (await position(driver)) === '1–25 of 60', { message: 'the first page', timeout: 15000 }).catch(
      async (error) => {
        await screenshot(driver, 'failed');
        throw new Error(`${error.message}: ${await position(driver)}`);
      },
    );
    const seen = { bold: 0, text: false };
    const look = async () => {
      const page = await driver.executeScript(() => ({
        bold: document.querySelectorAll('.result-grid b').length,
        text: [...document.querySelectorAll('.result-cell')].some((cell) => cell.textContent.includes('<b>markup</b>')),
      }));
      seen.bold += page.bold;
      seen.text ||= page.text;
    };
    await look();
    await screenshot(driver, 'page-dark');
    await tabTo(driver, 'Next ›');
    await keys(driver, Key.ENTER);
    await until(async () => (await position(driver)) === '26–50 of 60', { message: 'the second page' });
    await look();
    await tabTo(driver, 'Last »');
    await keys(driver, Key.ENTER);
    await until(async () => (await position(driver)) === '51–60 of 60', { message: 'the last page' });
    await look();
    await tabTo(driver, '« First', 60);
    await keys(driver, Key.ENTER);
    await until(async () => (await position(driver)) === '1–25 of 60');
    // Markup in a value is text, on whichever page it came.
    assert.equal(seen.bold, 0);
    assert.ok(seen.text, 'the value with markup was shown as text');
  });

  it('offers fields and directions in the server sort, and shows a refused run without the rerun advice', async () => {
    const { driver } = app;
    await tabTo(driver, 'Server sort', 40, true);
    await chord(driver, Key.CONTROL, 'a');
    await keys(driver, '{ ');
    await chord(driver, Key.CONTROL, Key.SPACE);
    const options = await until(
      async () => {
        const labels = await driver.executeScript(() =>
          [...document.querySelectorAll('.query-completions [role="option"] .query-completion-label')].map(
            (option) => option.textContent,
          ),
        );
        return labels.length > 0 ? labels : undefined;
      },
      { message: 'sort suggestions' },
    );
    assert.ok(options.includes('group') && options.includes('name'), JSON.stringify(options));
    const list = await driver.executeScript(() => {
      const box = document.querySelector('.completion-popup').getBoundingClientRect();
      const field = document.querySelector('.completion-field[data-kind="sort"] input').getBoundingClientRect();
      return {
        label: document.querySelector('.query-completions').getAttribute('aria-label'),
        footer: document.querySelector('.completion-footer').textContent,
        inside: box.left >= 8 && box.right <= window.innerWidth - 8 && box.bottom <= window.innerHeight,
        atField: box.top >= field.bottom - 1 || box.bottom <= field.top + 1,
      };
    });
    assert.deepEqual(list, {
      label: 'Server sort suggestions',
      footer: 'Tab to accept · ↑↓ to choose · Esc to dismiss',
      inside: true,
      atField: true,
    });
    await screenshot(driver, 'sort-completion-dark');
    const sortText = () => driver.executeScript(() => document.querySelector('.completion-field[data-kind="sort"] input').value);
    const highlighted = () =>
      driver.executeScript(
        () => document.querySelector('.query-completions [aria-selected="true"] .query-completion-label').textContent,
      );
    const text = await highlighted();
    await keys(driver, Key.TAB);
    assert.equal(await sortText(), `{ ${text}: `);
    // After a field name, the directions.
    await chord(driver, Key.CONTROL, Key.SPACE);
    const directions = await until(
      async () => {
        const labels = await driver.executeScript(() =>
          [...document.querySelectorAll('.query-completions [role="option"] .query-completion-label')].map(
            (option) => option.textContent,
          ),
        );
        return labels.length > 0 ? labels : undefined;
      },
      { message: 'the directions' },
    );
    assert.deepEqual(directions, ['1', '-1']);
    await keys(driver, Key.ARROW_DOWN, Key.TAB);
    assert.equal(await sortText(), `{ ${text}: -1`);
    assert.equal(await focused(driver), 'Server sort');

    // A sort the session check refuses: its own text, and no rerun advice,
    // since the session was not lost.
    await chord(driver, Key.CONTROL, 'a');
    await keys(driver, '{ "group": "sideways" }');
    await chord(driver, Key.CONTROL, Key.ENTER);
    const alert = await until(() => driver.executeScript(() => document.querySelector('.query-error[role="alert"]')?.textContent), {
      message: 'the refusal',
      timeout: 15000,
    });
    assert.equal(alert, 'invalid query option value');
    await chord(driver, Key.CONTROL, 'a');
    await keys(driver, '{}');
    await chord(driver, Key.CONTROL, Key.ENTER);
    await until(async () => (await position(driver)) === '1–25 of 60', { message: 'the rerun' });
  });

  it('moves through the grid by keys, opens a row into its tree and its menu', async () => {
    const { driver } = app;
    // A table wider than the view, so that a sideways scroll would show.
    const wide = await driver.findElement(By.css('[aria-label="Resize nested"]'));
    await wide.sendKeys(Key.END);
    await until(async () => (await wide.getAttribute('aria-valuenow')) === '800');
    const sideways = () =>
      driver.executeScript(() => {
        const scroller = document.querySelector('.result-grid-scroll');
        return { left: scroller.scrollLeft, wider: scroller.scrollWidth > scroller.clientWidth };
      });
    // Giving the handle its keys scrolled it into view.
    await driver.executeScript(() => (document.querySelector('.result-grid-scroll').scrollLeft = 0));
    let index = await rowIndex(driver);
    for (let step = 0; step < 40 && index === null; step++) {
      await keys(driver, Key.TAB);
      index = await rowIndex(driver);
    }
    assert.equal(index, '0');
    assert.deepEqual(await sideways(), { left: 0, wider: true });
    await keys(driver, Key.ARROW_DOWN);
    assert.equal(await rowIndex(driver), '1');
    await keys(driver, Key.ARROW_UP);
    assert.equal(await rowIndex(driver), '0');
    await keys(driver, Key.ARROW_RIGHT);
    await until(() => driver.findElements(By.css('.result-tree-row [data-bson-row]')).then((found) => found.length > 0));
    await keys(driver, Key.ARROW_RIGHT);
    assert.ok(await driver.executeScript(() => document.activeElement.hasAttribute('data-bson-row')), 'ArrowRight enters the tree');
    // The row number and `_id` stay in view as focus enters the tree and moves down it.
    assert.deepEqual(await sideways(), { left: 0, wider: true });
    for (let step = 0; step < 3; step++) await keys(driver, Key.ARROW_DOWN);
    assert.deepEqual(await sideways(), { left: 0, wider: true });
    await keys(driver, Key.ARROW_UP, Key.ARROW_UP, Key.ARROW_UP);
    await screenshot(driver, 'tree-dark');
    await chord(driver, Key.SHIFT, Key.TAB);
    await driver.executeScript(() => document.querySelector('[data-row-index="0"]').focus());
    // Focusing the row may scroll the grid; a scroll closes a menu, so it settles first.
    await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
    await chord(driver, Key.SHIFT, Key.F10);
    const menu = await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]));
    assert.equal(await menu.getAttribute('aria-label'), 'Document actions');
    await keys(driver, Key.ESCAPE);
    await until(async () => (await driver.findElements(By.css('[role="menu"]'))).length === 0);
    assert.equal(await rowIndex(driver), '0', 'Escape gives the row its focus back');
    await wide.sendKeys(Key.HOME);
    await until(async () => (await wide.getAttribute('aria-valuenow')) === '80');
  });

  it('resizes a column to 800 by End, and End again reports nothing', async () => {
    const { driver } = app;
    const handle = await driver.findElement(By.css('[aria-label="Resize name"]'));
    const saves = () => driver.executeScript(() => window.__gridSaves);
    await driver.executeScript(() => {
      window.__gridSaves = 0;
      const original = Storage.prototype.setItem;
      Storage.prototype.setItem = function setItem(...args) {
        window.__gridSaves++;
        return original.apply(this, args);
      };
    });
    await handle.sendKeys(Key.END);
    await until(async () => (await handle.getAttribute('aria-valuenow')) === '800');
    await until(async () => (await saves()) > 0, { message: 'the width stored' });
    // What the next End reports to the workspace. Other changes may still be
    // written meanwhile (a run of an earlier case that ends late), so the
    // reports are counted rather than the storage writes.
    await driver.executeScript(() => {
      const model = window.__velnorWorkspace;
      const original = model.setColumnLayout;
      window.__layoutReports = 0;
      model.setColumnLayout = function setColumnLayout(...args) {
        window.__layoutReports++;
        return original.apply(this, args);
      };
    });
    await handle.sendKeys(Key.END);
    const reports = await driver.executeAsyncScript((done) => setTimeout(() => done(window.__layoutReports), 0));
    await driver.executeScript(() => delete window.__velnorWorkspace.setColumnLayout);
    assert.equal(reports, 0);
    assert.equal(await handle.getAttribute('aria-valuenow'), '800');
    await handle.sendKeys(Key.HOME);
    await until(async () => (await handle.getAttribute('aria-valuenow')) === '80');
  });

  it('describes related documents in the cells and previews them through the real server', async () => {
    const { driver } = app;
    await driver.executeScript(
      (id, database) =>
        window.__velnorWorkspace.relationStore.saveRelation(id, {
          id: 'grid-group',
          name: 'Group',
          sourceDatabase: database,
          sourceCollection: 'items',
          sourcePath: ['group'],
          targetDatabase: database,
          targetCollection: 'groups',
          targetField: ['_id'],
          displayTemplate: '{Name} ({Code})',
        }),
      id,
      DATABASE,
    );
    const groupCells = () =>
      driver.executeScript(() => {
        const column = [...document.querySelectorAll('.query-tab th[data-column]')].findIndex(
          (header) => header.dataset.column === 'field:group',
        );
        return [...document.querySelectorAll('.query-tab .result-row')].map((row) => {
          const cell = row.querySelectorAll('td')[column + 1];
          return [cell.querySelector('.bson-value')?.textContent, cell.querySelector('.bson-reference')?.textContent ?? null];
        });
      });
    // Group 0 shows its name and code, group 1 its name with the empty parentheses left out, and group 2,
    // which has no document, nothing.
    const expected = { 0: '[Zero (Z)]', 1: '[One]', 2: null };
    const cells = await until(
      async () => {
        const found = await groupCells();
        return found.every(([group, shown]) => expected[group] === shown) ? found : undefined;
      },
      { message: 'the relation displays', timeout: 15000 },
    ).catch(async (error) => {
      throw new Error(`${error.message}: ${JSON.stringify(await groupCells())}`);
    });
    assert.deepEqual(new Set(cells.map(([group]) => group)), new Set(['0', '1', '2']));
    await screenshot(driver, 'relations-dark');
    // The preview of a row of group 0: its one document.
    const preview = await driver.executeScript(() =>
      [...document.querySelectorAll('.query-tab .result-row [aria-label="Preview reference for group"]')].find(
        (button) => button.closest('td').querySelector('.bson-value').textContent === '0',
      ),
    );
    await driver.executeScript((button) => button.scrollIntoView({ block: 'center', inline: 'center' }), preview);
    await preview.click();
    await until(() => driver.findElements(By.xpath('//p[text()="1 referenced document shown."]')).then((found) => found[0]), {
      message: 'the preview',
      timeout: 15000,
    });
    await screenshot(driver, 'relation-preview-dark');
    await keys(driver, Key.ESCAPE);
    await until(async () => (await driver.findElements(By.css('.referenced-documents-dialog'))).length === 0, {
      message: 'the preview to close',
    });
  });

  it('reorders columns by dropping a heading on another, and drops a heading on the filter as a blank condition', async () => {
    const { driver } = app;
    const headings = () =>
      driver.executeScript(() => [...document.querySelectorAll('.query-tab th[data-column]')].map((header) => header.dataset.column));
    assert.deepEqual(await headings(), ['field:_id', 'field:name', 'field:group', 'field:nested']);
    /** Drags the heading with a page-made DataTransfer and drops it on `target` (a selector); returns what the drag carried. */
    const dragHeading = (field, target) =>
      driver.executeScript(
        (field, target) => {
          const transfer = new DataTransfer();
          const fire = (element, type) =>
            element.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
          fire(document.querySelector(`.query-tab th[data-column="field:${field}"]`), 'dragstart');
          const carried = Object.fromEntries(transfer.types.map((type) => [type, transfer.getData(type)]));
          const drop = document.querySelector(target);
          fire(drop, 'dragenter');
          fire(drop, 'dragover');
          fire(drop, 'drop');
          return carried;
        },
        field,
        target,
      );
    const carried = await dragHeading('name', '.query-tab th[data-column="field:nested"]');
    assert.deepEqual(carried, { 'text/plain': 'field:name', 'application/x-velnor-query-condition': '{"field":"name"}' });
    await until(async () => (await headings()).join() === 'field:_id,field:group,field:nested,field:name', {
      message: 'the new column order',
    });
    const stored = await driver.executeScript(
      (id, database) => window.__velnorWorkspace.columnSettings(id, database, 'items')?.order,
      id,
      DATABASE,
    );
    assert.deepEqual(stored.slice(0, 3), ['field:group', 'field:nested', 'field:name']);

    // The heading's menu by keyboard: it moves the column; a pinned column offers to unpin it.
    await driver.executeScript((id, database) => window.__velnorWorkspace.toggleColumn(id, database, 'items', 'group'), id, DATABASE);
    const heading = await until(() =>
      driver.findElements(By.css('.query-tab th[data-column="field:group"]')).then((found) => found[0]),
    );
    await until(() => driver.findElements(By.css('.query-tab [aria-label="Unpin group"]')).then((found) => found.length === 1), {
      message: 'the unpin button',
    });
    await driver.executeScript((element) => element.focus(), heading);
    await chord(driver, Key.SHIFT, Key.F10);
    const menu = await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]));
    assert.equal(await menu.getAttribute('aria-label'), 'Reorder column');
    await screenshot(driver, 'heading-menu-dark');
    await keys(driver, Key.ESCAPE);
    await driver.findElement(By.css('.query-tab [aria-label="Unpin group"]')).click();
    await until(() => driver.findElements(By.css('.query-tab [aria-label="Unpin group"]')).then((found) => found.length === 0), {
      message: 'the column unpinned',
    });

    // The filter in Visual mode takes the heading as a blank condition on its field.
    await driver.findElement(By.xpath('//div[contains(@class,"query-builder-modes")]/button[normalize-space()="Visual"]')).click();
    await until(() => driver.findElements(By.css('.query-tab .query-group')).then((found) => found.length > 0), {
      message: 'the visual filter',
    });
    const properties = () =>
      driver.executeScript(() => [...document.querySelectorAll('.query-tab [aria-label="Property"]')].map((input) => input.value));
    assert.deepEqual(await properties(), ['group']);
    await dragHeading('name', '.query-tab .query-group');
    await until(async () => (await properties()).join() === 'group,name', { message: 'the dropped condition' });
    await screenshot(driver, 'heading-dropped-dark');
    await driver.findElement(By.xpath('//div[contains(@class,"query-builder-modes")]/button[normalize-space()="Source"]')).click();
  });

  it('draws only the rows in view of a 10,000-document page and scrolls with the keys', async () => {
    const { driver } = app;
    await openCollection(driver, 'big').catch(async (error) => {
      await screenshot(driver, 'failed-big');
      throw error;
    });
    await tabTo(driver, 'Page size');
    await chord(driver, Key.CONTROL, 'a');
    // One past the largest page: the field says so and the run waits.
    await keys(driver, '10001');
    const refused = await driver.executeScript(() => ({
      alert: document.querySelector('.query-tab .query-limit-error')?.textContent,
      run: document.querySelector('.query-tab .query-run').disabled,
    }));
    await screenshot(driver, 'page-size-refused');
    assert.deepEqual(refused, { alert: 'Enter a whole number from 1 to 10,000.', run: true });
    await chord(driver, Key.CONTROL, 'a');
    await keys(driver, '10000');
    assert.equal(await driver.executeScript(() => document.querySelector('.query-tab .query-limit-error')), null);
    await chord(driver, Key.CONTROL, Key.ENTER);
    await until(async () => /^1–10,?000 of 10,?000$/.test(await position(driver)), { message: 'the big page', timeout: 60000 }).catch(
      async (error) => {
        await screenshot(driver, 'failed-big-page');
        throw new Error(`${error.message}: ${await position(driver)}`);
      },
    );
    const drawn = () =>
      driver.executeScript(() => {
        const scroller = document.querySelector('.result-grid-scroll');
        const row = scroller.querySelector('[data-row-index]');
        const visible = Math.ceil(scroller.clientHeight / row.getBoundingClientRect().height) + 1;
        return { drawn: scroller.querySelectorAll('[data-row-index]').length, visible };
      });
    const first = await drawn();
    assert.ok(first.drawn <= first.visible + 10, JSON.stringify(first));

    await driver.executeScript(() => document.querySelector('[data-row-index="0"]').focus());
    for (let step = 0; step < 40; step++) await keys(driver, Key.ARROW_DOWN);
    assert.equal(await rowIndex(driver), '40');
    const inView = await driver.executeScript(() => {
      const scroller = document.querySelector('.result-grid-scroll').getBoundingClientRect();
      const row = document.activeElement.getBoundingClientRect();
      return row.top >= scroller.top && row.bottom <= scroller.bottom + 1;
    });
    assert.ok(inView, 'the focused row is scrolled into view');
    await keys(driver, Key.END);
    assert.equal(await rowIndex(driver), '9999');
    const last = await drawn();
    assert.ok(last.drawn <= last.visible + 10, JSON.stringify(last));

    // Opening a row above the view keeps the rows in view still.
    await driver.executeScript(() => (document.querySelector('.result-grid-scroll').scrollTop = 36 * 5000));
    await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
    const before = await driver.executeScript(() => {
      const scroller = document.querySelector('.result-grid-scroll');
      const top = scroller.getBoundingClientRect().top + 40;
      const row = [...scroller.querySelectorAll('[data-row-index]')].find((candidate) => candidate.getBoundingClientRect().top >= top);
      const above = [...scroller.querySelectorAll('[data-row-index]')].find(
        (candidate) => candidate.getBoundingClientRect().bottom < scroller.getBoundingClientRect().top,
      );
      above.querySelector('.result-toggle').click();
      return { index: row.getAttribute('data-row-index'), top: row.getBoundingClientRect().top };
    });
    await driver.executeAsyncScript((done) =>
      requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(() => done()))),
    );
    const moved = await driver.executeScript(
      (index) => document.querySelector(`[data-row-index="${index}"]`).getBoundingClientRect().top,
      before.index,
    );
    assert.ok(Math.abs(moved - before.top) <= 1, `row ${before.index} moved from ${before.top} to ${moved}`);
    await screenshot(driver, 'big-dark');
    await useTheme(driver, 'light');
    await screenshot(driver, 'big-light');
  });

  it('keeps the first visible row through a font-size change', async () => {
    const { driver } = app;
    // Three documents opened and scrolled above the view: their trees change height with the font.
    await driver.executeScript(() => (document.querySelector('.result-grid-scroll').scrollTop = 36 * 3000));
    await frames(driver, 3);
    const opened = await driver.executeScript(() => {
      const scroller = document.querySelector('.result-grid-scroll');
      const top = scroller.getBoundingClientRect().top + 40;
      const rows = [...scroller.querySelectorAll('[data-row-index]')]
        .filter((row) => row.getBoundingClientRect().top >= top)
        .slice(0, 3);
      for (const row of rows) row.querySelector('.result-toggle').click();
      return rows.map((row) => row.getAttribute('data-row-index'));
    });
    await frames(driver, 3);
    await driver.executeScript((last) => {
      const scroller = document.querySelector('.result-grid-scroll');
      const body = document.querySelector(`[data-row-index="${last}"]`).parentElement;
      scroller.scrollTop += body.getBoundingClientRect().bottom - scroller.getBoundingClientRect().top + 36 * 2;
    }, opened[2]);
    await frames(driver, 3);
    const firstVisible = () =>
      driver.executeScript(() => {
        const scroller = document.querySelector('.result-grid-scroll');
        const top = scroller.getBoundingClientRect().top + scroller.querySelector('thead').getBoundingClientRect().height;
        const body = [...scroller.querySelectorAll('tbody.result-document')].find(
          (element) => element.getBoundingClientRect().bottom > top,
        );
        return {
          index: body.querySelector('[data-row-index]').getAttribute('data-row-index'),
          id: body.querySelector('.result-cell').textContent,
          font: getComputedStyle(body.querySelector('.result-cell')).fontSize,
        };
      });
    const before = await firstVisible();
    assert.ok(Number(before.index) > Number(opened[2]), JSON.stringify({ before, opened }));
    for (const [key, font] of [
      [Key.END, '18px'],
      [Key.HOME, '11px'],
    ]) {
      await inSettings(driver, async () => {
        // Focused without a click, which would move the slider to the pointer.
        await driver.executeScript(() => document.getElementById('result-font-size').focus());
        await keys(driver, key);
      });
      await frames(driver, 6);
      assert.deepEqual(await firstVisible(), { ...before, font });
    }
    await screenshot(driver, 'font-size');
  });

  it('records the view switches as the last action, the raw view only once recorded', async () => {
    const { driver } = app;
    const reports = path.join(app.dataDir, 'crash-reports');
    const lastAction = () => {
      const [session] = readdirSync(reports).filter((name) => name.endsWith('.session'));
      return JSON.parse(readFileSync(path.join(reports, session), 'utf8')).last_action;
    };
    const button = (text) =>
      driver.findElement(By.xpath(`//div[contains(@class,"result-view-switch")]/button[normalize-space()="${text}"]`));
    const pressed = async (text) => (await (await button(text)).getAttribute('aria-pressed')) === 'true';
    await (await button('JSON')).click();
    await until(() => pressed('JSON'), { message: 'the raw view' });
    // The switch waited for its report: the session file says so already.
    assert.equal(lastAction(), 'raw-typed-json');
    await (await button('Documents')).click();
    await until(() => pressed('Documents'), { message: 'the tree view' });
    await until(() => lastAction() === 'documents', { message: 'the tree view recorded' });
  });

  it('shows a JSON page in a group beside another with its help under the source, not over it', async () => {
    const { driver } = app;
    const side = '.editor-group[aria-label="Editor group 2"]';
    await driver.executeScript((id, database) => window.__velnorWorkspace.tabs.open(id, database, 'items', 'side'), id, DATABASE);
    const run = await until(() => driver.findElements(By.css(`${side} .query-run`)).then((found) => found[0]), {
      message: 'the tab beside',
    });
    await until(() => run.isEnabled(), { message: 'its run button' });
    await run.sendKeys(Key.ENTER);
    await until(() => driver.findElements(By.css(`${side} [data-row-index="0"]`)).then((found) => found.length > 0), {
      message: 'its first row',
      timeout: 15000,
    });
    await driver.findElement(By.xpath(`//*[@aria-label="Editor group 2"]//button[normalize-space()="JSON"]`)).click();
    const drawn = await until(
      () =>
        driver.executeScript((side) => {
          const field = document.querySelector(`${side} .json-result-view .bson-editor-field`);
          if (!field) return null;
          const source = field.querySelector('.bson-source-editor').getBoundingClientRect();
          const help = field.querySelector(':scope > .muted').getBoundingClientRect();
          return { width: Math.round(field.getBoundingClientRect().width), source: [source.top, source.bottom], help: help.top };
        }, side),
      { message: 'the JSON page' },
    );
    await screenshot(driver, 'json-side-by-side');
    assert.ok(drawn.width < 460, JSON.stringify(drawn));
    assert.ok(drawn.source[1] - drawn.source[0] >= 160, JSON.stringify(drawn));
    assert.ok(drawn.help >= drawn.source[1], `the help starts under the source: ${JSON.stringify(drawn)}`);
  });
});
