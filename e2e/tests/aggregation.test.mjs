// The aggregation tab in the real window against the real FerretDB server,
// by keyboard: opened from the explorer's menu, stages added with the picker
// and edited in their source, the full pipeline run with Ctrl+Enter, a
// preview through one stage, the comparison of a stage's input and output
// (whose finished side leaves no session behind), failures the server gives
// for an unknown stage and for $sample, both copies on the clipboard, and a
// run started by the first click right after typing in a stage's source.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { launch, pageLog, until } from '../lib/app.mjs';
import { clipboardText, ownClipboard } from '../lib/clipboard.mjs';
import { installHarness, probe } from '../lib/harness.mjs';
import { chooseMenuEntry, chord, keys, useTheme } from '../lib/workspaceUi.mjs';
import { tabToDatabaseRow } from '../lib/explorerUi.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const DATABASE = 'aggtest';
const COLLECTION = 'orders';
const RETAINED = 'Previous results retained. They belong to an earlier run, not this failed attempt.';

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

function insertMany(driver, id, count, make) {
  const sources = Array.from({ length: count }, (_, i) => JSON.stringify(make(i)));
  return driver.executeAsyncScript(
    async (id, database, collection, sources, done) => {
      const send = (source) =>
        window.webkit.messageHandlers.velnor.postMessage(
          JSON.stringify({ cmd: 'insert_document', args: { id, database, collection, source } }),
        );
      for (let from = 0; from < sources.length; from += 100) {
        const replies = await Promise.all(sources.slice(from, from + 100).map(send));
        const failed = replies.map((reply) => JSON.parse(reply)).find((reply) => !reply.ok);
        if (failed) return done(JSON.stringify(failed.error));
      }
      done(null);
    },
    id,
    DATABASE,
    COLLECTION,
    sources,
  );
}

const focused = (driver) =>
  driver.executeScript(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return 'body';
    return element.getAttribute('aria-label') || element.labels?.[0]?.textContent.trim() || element.textContent.trim();
  });
const statusLine = (driver) => driver.executeScript(() => document.querySelector('.aggregation-status')?.textContent ?? '');
const notice = (driver) =>
  driver.executeScript(() => {
    const element = document.querySelector('.aggregation-results, .aggregation-tab');
    const alert = element && document.querySelector('.aggregation-tab > .aggregation-error-notice');
    return alert ? [...alert.children].map((child) => child.textContent) : null;
  });

async function tabTo(driver, wanted, limit = 60, back = false) {
  let label = '';
  for (let step = 0; step < limit; step++) {
    label = await focused(driver);
    if (typeof wanted === 'string' ? label === wanted : wanted(label)) return label;
    await (back ? chord(driver, [Key.SHIFT], Key.TAB) : keys(driver, Key.TAB));
  }
  assert.fail(`Tab never reached ${wanted}; last ${label}`);
}

async function screenshot(driver, name, selector) {
  if (!screenshotsWanted) return;
  if (selector)
    await driver.executeScript((selector) => document.querySelector(selector)?.scrollIntoView({ block: 'start' }), selector);
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-aggregation-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

/** Adds a stage through the picker by keyboard and replaces its source by typing. */
async function addStage(driver, query, source) {
  const field = await driver.findElement(By.css('.stage-picker-field'));
  // The list closes on any scroll: bring the field into view and let that scroll end before opening it.
  await driver.executeScript((element) => element.scrollIntoView({ block: 'center' }), field);
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  await field.click();
  await field.sendKeys(query);
  await until(
    async () => {
      const active = await driver.executeScript(() => {
        const popup = document.querySelector('.stage-picker-popup');
        return popup ? (popup.querySelector('[aria-selected="true"]')?.textContent ?? '') : null;
      });
      // A list closed by a late scroll opens again, first match active, on ArrowDown.
      if (active === null) await field.sendKeys(Key.ARROW_DOWN);
      return active?.includes(query);
    },
    { message: `${query} active in the picker` },
  );
  await field.sendKeys(Key.ENTER);
  const count = await driver.executeScript(() => document.querySelectorAll('.pipeline-outline-row').length);
  await until(
    async () =>
      (
        await driver.executeScript(() => document.querySelector('.pipeline-outline-row[aria-pressed="true"]')?.textContent ?? '')
      ).includes(query),
    { message: `${query} selected` },
  );
  const editor = await driver.findElement(By.css('.aggregation-stage-editor .cm-content'));
  await editor.click();
  await chord(driver, [Key.CONTROL], 'a');
  await keys(driver, Key.BACK_SPACE, source);
  // The keys reach the page after the action returns: the stage's text is
  // whole before anything reads its validity.
  await until(
    async () =>
      (await driver.executeScript(() => document.querySelector('.aggregation-stage-editor .cm-content')?.textContent)) === source,
    { message: `the whole ${query} source typed` },
  );
  await until(
    async () =>
      (
        await driver.executeScript(() => document.querySelector('.pipeline-outline-row[aria-pressed="true"]')?.textContent ?? '')
      ).includes(source.slice(0, 12)),
    { message: `the ${query} source in the outline` },
  );
  return count;
}

const selectStage = (driver, position) =>
  driver.executeScript((position) => document.querySelectorAll('.pipeline-outline-row')[position - 1].click(), position);

const runEnabled = (driver, name) =>
  until(
    () =>
      driver.executeScript(
        (name) => [...document.querySelectorAll('.aggregation-tab button')].some((b) => b.textContent === name && !b.disabled),
        name,
      ),
    { message: `${name} enabled`, timeout: 10000 },
  );

async function pressButton(driver, name) {
  await runEnabled(driver, name);
  // Found and focused in one step: the tab redraws its buttons as the run moves on.
  const found = await driver.executeScript((name) => {
    const button = [...document.querySelectorAll('.aggregation-tab button')].find((b) => b.textContent === name && !b.disabled);
    button?.focus();
    return document.activeElement === button;
  }, name);
  if (!found) assert.fail(`no button ${name}${await pageLog()}`);
  await keys(driver, Key.ENTER);
}

/**
 * Tabs from the Source button into the pipeline's editor, as a keyboard user does. A click would aim at the middle
 * of the editor's content as far as the window shows it: with a long pipeline that content runs far below the
 * editor's own scrolled box, and the middle point falls outside the box, onto whatever lies below it.
 */
async function focusSource(driver) {
  const found = await driver.executeScript(() => {
    const button = [...document.querySelectorAll('.aggregation-toolbar button')].find((b) => b.textContent === 'Source');
    button?.focus();
    return document.activeElement === button;
  });
  assert.ok(found, 'no Source button');
  await tabTo(driver, 'Pipeline source', 12);
}

/** Opens a result column's menu by keyboard and chooses one of its shortcuts. */
async function openShortcut(driver, column, label) {
  const header = await driver.findElement(By.css(`.aggregation-results th[data-column="field:${column}"]`));
  // Focusing scrolls the header into view; the menu closes on a scroll, so let that scroll end first.
  await driver.executeScript((element) => element.focus(), header);
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  await chord(driver, [Key.SHIFT], Key.F10);
  await until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]), { message: 'the column menu' });
  // The menu takes the focus once drawn; a key sent before would scroll the page and close it.
  await until(() => driver.executeScript(() => document.activeElement?.getAttribute('role') === 'menuitem'), {
    message: 'the menu to take the focus',
  });
  await chooseMenuEntry(driver, label);
  await until(() => driver.findElements(By.css('[role="dialog"]')).then((found) => found[0]), { message: 'the shortcut dialog' });
}

describe('the aggregation tab', () => {
  let app;
  let id;
  before(async () => {
    requireServer();
    app = await launch();
    const { driver } = app;
    await driver.manage().setTimeouts({ script: 120000 });
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    id = (await ok(driver, 'create_connection', { draft: { name: 'Aggregation FerretDB', uri: serverUri }, appearance: {} })).id;
    await ok(driver, 'connect_connection', { id });
    await ok(driver, 'drop_collection', { id, database: DATABASE, collection: COLLECTION }).catch(() => {});
    const failed = await insertMany(driver, id, 300, (i) => ({
      _id: i,
      status: i % 2 === 0 ? 'active' : 'closed',
      n: i,
      items: [i, i + 1],
    }));
    assert.equal(failed, null);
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

  it('builds, runs, previews, compares and reads failures, by keyboard', async () => {
    const { driver } = app;
    try {
      // The explorer's menu opens the tab.
      const search = await until(() =>
        driver.findElements(By.css('[aria-label="Search databases / collections"]')).then((found) => found[0]),
      );
      await search.sendKeys(COLLECTION);
      await until(async () =>
        driver.executeScript(
          (name) => [...document.querySelectorAll('.explorer-tree .explorer-name')].some((item) => item.textContent === name),
          COLLECTION,
        ),
      );
      await tabToDatabaseRow(driver, DATABASE);
      await keys(driver, Key.ARROW_RIGHT);
      for (let step = 0; step < 4 && (await focused(driver)) !== COLLECTION; step++) await keys(driver, Key.ARROW_DOWN);
      assert.equal(await focused(driver), COLLECTION);
      await chord(driver, [Key.SHIFT], Key.F10);
      await chooseMenuEntry(driver, 'Open aggregation');
      await until(() => driver.findElements(By.css('.aggregation-tab')).then((found) => found.length > 0), { message: 'the tab' });
      assert.equal(
        await driver.executeScript(() => document.querySelector('.aggregation-heading').textContent),
        `${DATABASE}.${COLLECTION} · Aggregation`,
      );

      // Three stages from the picker, each edited in its source.
      await addStage(driver, '$match', '{ $match: { status: "active" } }');
      await addStage(driver, '$project', '{ $project: { n: 1, status: 1 } }');
      await addStage(driver, '$sort', '{ $sort: { n: -1 } }');
      assert.equal(await driver.executeScript(() => document.querySelectorAll('.pipeline-outline-row').length), 3);

      // Ctrl+Enter in the stage editor runs the full pipeline; the grid takes every row and pages by keys.
      await runEnabled(driver, 'Run pipeline');
      await driver.findElement(By.css('.aggregation-stage-editor .cm-content')).click();
      await chord(driver, [Key.CONTROL], Key.ENTER);
      await until(async () => (await statusLine(driver)) === 'Full pipeline · 100 documents loaded', {
        message: 'the full run',
        timeout: 15000,
      });
      const firstRow = await driver.findElement(By.css('.result-row[data-row-index="0"]'));
      await driver.executeScript((row) => row.focus(), firstRow);
      await keys(driver, Key.END);
      assert.equal(await driver.executeScript(() => document.activeElement.getAttribute('data-row-index')), '99');
      await keys(driver, Key.PAGE_UP);
      assert.ok(Number(await driver.executeScript(() => document.activeElement.getAttribute('data-row-index'))) < 99);
      const cells = await driver.executeScript(() =>
        [...document.querySelectorAll('.result-row[data-row-index="0"] .result-cell .bson-value')].map((value) => value.textContent),
      );
      assert.deepEqual(cells.slice(0, 3), ['298', 'active', '298']);
      await screenshot(driver, 'full-dark', '.aggregation-results');

      // Preview through stage 2.
      await selectStage(driver, 2);
      await pressButton(driver, 'Preview through this stage');
      await until(async () => (await statusLine(driver)) === 'Preview · first 2 enabled stages · 100 documents loaded', {
        message: 'the preview',
        timeout: 15000,
      });

      // Comparing the first stage reads the collection's own documents on the input side.
      const limit = await driver.findElement(By.css('.aggregation-tab input[type="number"]'));
      await driver.executeScript((field) => {
        field.focus();
        field.select();
      }, limit);
      await keys(driver, '200');
      assert.equal(await limit.getAttribute('value'), '200');
      await selectStage(driver, 1);
      await pressButton(driver, 'Compare stage input/output');
      const panes = () =>
        driver.executeScript(() =>
          [...document.querySelectorAll('.aggregation-pane')].map((pane) => ({
            id: pane.dataset.requestId,
            detail: pane.querySelector('.aggregation-pane-detail').textContent,
            status: pane.querySelector('.aggregation-pane-status').textContent,
            statuses: [...pane.querySelectorAll('.result-row')].map(
              (row) => row.querySelectorAll('.result-cell')[1]?.querySelector('.bson-value')?.textContent,
            ),
          })),
        );
      await until(async () => (await panes()).every((pane) => !pane.status.endsWith('Loading…')), {
        message: 'both sides',
        timeout: 20000,
      });
      const [input, output] = await panes();
      assert.equal(input.detail, 'Before the first enabled stage · collection/view documents');
      assert.equal(input.status, '200 documents loaded · Output limit reached');
      // The input side reads the collection itself: documents the $match drops are there.
      assert.ok(input.statuses.includes('closed') && input.statuses.includes('active'), JSON.stringify(input.statuses));
      assert.ok(output.statuses.length > 0 && output.statuses.every((status) => status === 'active'));
      assert.equal(output.detail, 'After 1 enabled stage · including the selected stage');
      assert.equal(output.status, '150 documents loaded · Read completed');
      const expired = await command(driver, 'next_query_batch', { queryId: input.id });
      assert.equal(expired.ok, false);
      assert.equal(expired.error, 'query cancelled or expired');
      await screenshot(driver, 'comparison-dark', '.aggregation-comparison');
      // Another stage selected: the comparison stays on screen, marked as stale.
      await selectStage(driver, 2);
      await until(
        () => driver.executeScript(() => document.querySelector('.aggregation-comparison [role="status"]')?.textContent ?? ''),
        { message: 'the stale notice' },
      ).then((text) => assert.match(text, /^Stage selection, pipeline, limits or connection\/run state changed\./));
      assert.equal((await panes())[0].status, '200 documents loaded · Output limit reached');
      await pressButton(driver, 'Clear comparison');
      assert.equal(await focused(driver), 'Compare stage input/output');

      // A full run, then a preview through an unknown stage: the notice, FerretDB's code, the earlier results kept.
      await pressButton(driver, 'Run pipeline');
      await until(async () => (await statusLine(driver)) === 'Full pipeline · 150 documents loaded', { timeout: 15000 });
      await addStage(driver, '$bogusStage', '{ $bogusStage: {} }');
      await pressButton(driver, 'Preview through this stage');
      await until(async () => (await notice(driver)) !== null, { message: 'the error notice', timeout: 15000 });
      const unknown = await notice(driver);
      assert.equal(unknown[1], 'Preview · first 4 enabled stages · starting execution');
      assert.match(unknown[2], /^MongoDB code \d+/);
      assert.ok(unknown.includes(RETAINED), JSON.stringify(unknown));
      assert.equal(await statusLine(driver), 'Full pipeline · 150 documents loaded');
      await screenshot(driver, 'failure-dark', '.aggregation-tab > .aggregation-error-notice');

      // $sample, which FerretDB lacks, fails for real and is shown the same way.
      await pressButton(driver, 'Remove stage');
      await addStage(driver, '$sample', '{ $sample: { size: 2 } }');
      await pressButton(driver, 'Run pipeline');
      await until(async () => (await notice(driver))?.[1] === 'Full pipeline · starting execution', {
        message: 'the $sample failure',
        timeout: 15000,
      });
      const mention = unknown.find((line) => line.startsWith('Server mentions $bogusStage.'));
      assert.equal(mention, 'Server mentions $bogusStage. Matching enabled stage positions in this executed prefix: 4.');
      const sample = await notice(driver);
      assert.match(sample[2], /^MongoDB code \d+/);
      assert.ok(
        sample.some((line) => line.startsWith('Server mentions $sample.')),
        JSON.stringify(sample),
      );

      // Both copies reach the clipboard.
      await pressButton(driver, 'Copy pipeline');
      await until(() => clipboardText()?.includes('$sample'), { message: 'the copied pipeline' });
      const pipeline = clipboardText();
      await pressButton(driver, 'Copy aggregate command');
      await until(() => clipboardText()?.startsWith('db.getSiblingDB('), { message: 'the copied command' });
      assert.equal(clipboardText(), `db.getSiblingDB("${DATABASE}").getCollection("${COLLECTION}").aggregate(${pipeline})`);

      // A column's shortcut adds a stage by keyboard, after the last one (the results are no preview).
      await openShortcut(driver, 'n', 'Sort descending…');
      assert.equal(await driver.executeScript(() => document.activeElement.tagName), 'SELECT');
      await screenshot(driver, 'shortcut-dark');
      await tabTo(driver, 'Add stage');
      await keys(driver, Key.ENTER);
      await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0, { message: 'the dialog to close' });
      const rows = await driver.executeScript(() =>
        [...document.querySelectorAll('.pipeline-outline-row')].map((row) => [row.getAttribute('aria-pressed'), row.textContent]),
      );
      assert.equal(rows.length, 5);
      assert.equal(rows[4][0], 'true');
      assert.match(rows[4][1], /\$sort[\s\S]*"n": -1/);

      // 10,000 stages do not parse: every run control stays disabled, the error shows, the text stays editable.
      await pressButton(driver, 'Copy pipeline');
      await until(() => clipboardText()?.includes('"n": -1'), { message: "the drafts' pipeline" });
      const drafted = clipboardText();
      await pressButton(driver, 'Source');
      await until(() => driver.findElements(By.css('.aggregation-source .cm-content')).then((found) => found.length > 0), {
        message: 'the source editor',
      });
      await ownClipboard(`[${Array.from({ length: 10000 }, (_, i) => `{ $skip: ${i} }`).join(',\n')}]`);
      await focusSource(driver);
      await chord(driver, [Key.CONTROL], 'a');
      await chord(driver, [Key.CONTROL], 'v');
      const parseAlert = () =>
        driver.executeScript(() => [...document.querySelectorAll('.aggregation-tab > .query-error')].map((line) => line.textContent));
      await until(async () => (await parseAlert()).includes('pipeline cannot contain more than 1000 stages'), {
        message: 'the parse error',
        timeout: 15000,
      });
      const disabled = () =>
        driver.executeScript(() =>
          ['Run pipeline', 'Save as view…', 'Compare stage input/output'].map(
            (name) => [...document.querySelectorAll('.aggregation-tab button')].find((b) => b.textContent === name)?.disabled,
          ),
        );
      assert.deepEqual(await disabled(), [true, true, true]);
      await chord(driver, [Key.CONTROL], Key.END);
      await keys(driver, Key.BACK_SPACE, ']');
      await chord(driver, [Key.CONTROL], Key.HOME);
      await keys(driver, Key.DELETE, '[');
      await until(async () => (await parseAlert()).includes('pipeline cannot contain more than 1000 stages'), { timeout: 15000 });
      // The edited text's own check answers with the same error: the buttons are disabled again (a press in
      // between would have waited for that answer).
      await until(async () => JSON.stringify(await disabled()) === '[true,true,true]', {
        message: 'the run buttons disabled',
        timeout: 15000,
      });
      await pressButton(driver, 'Stages');
      await until(
        async () =>
          !(await driver.executeScript(
            () => [...document.querySelectorAll('.aggregation-toolbar button')].find((b) => b.textContent === 'Stages').disabled,
          )),
        { timeout: 15000 },
      );
      assert.equal(
        await driver.executeScript(() => document.querySelector('.aggregation-toolbar [aria-pressed="true"]').textContent),
        'Source',
      );
      // The drafts' own text back: Stages then switches without parsing and keeps the five drafts.
      await ownClipboard(drafted);
      await focusSource(driver);
      await chord(driver, [Key.CONTROL], 'a');
      await chord(driver, [Key.CONTROL], 'v');
      await until(async () => (await parseAlert()).length === 0, { message: 'the parse error to go', timeout: 15000 });

      await useTheme(driver, 'light');
      await until(() => driver.findElements(By.css('.aggregation-tab')).then((found) => found.length > 0));
      await screenshot(driver, 'failure-light', '.aggregation-tab > .aggregation-error-notice');
      await pressButton(driver, 'Stages');
      await until(() => driver.findElements(By.css('.pipeline-outline-row')).then((found) => found.length === 5));
      await openShortcut(driver, 'status', 'Group by this property…');
      await screenshot(driver, 'shortcut-light');
      await keys(driver, Key.ESCAPE);
      await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0);
    } catch (error) {
      await screenshot(driver, 'failed');
      throw error;
    }
  });

  it('runs the stage each result-cell shortcut builds, through the real bridge', async () => {
    const { driver } = app;
    const collection = 'shortcuts';
    await ok(driver, 'drop_collection', { id, database: DATABASE, collection }).catch(() => {});
    const rows = [
      { _id: 1, status: 'a', n: 1, price: '$price', tags: ['x', 'y'], nested: { v: 1 } },
      { _id: 2, status: 'b', n: 2, price: 'p', tags: [], nested: { v: 2 } },
      { _id: 3, status: 'a', n: 3, price: '$price', tags: ['z'], nested: { v: 3 } },
    ];
    for (const row of rows) await ok(driver, 'insert_document', { id, database: DATABASE, collection, source: JSON.stringify(row) });
    const text = (value) => ({ type: 'string', value });
    const cases = [
      [
        ['filter', ['price'], text('$price'), {}],
        [1, 3],
      ],
      [['exclude', ['status'], text('a'), {}], [2]],
      [
        ['group', ['status'], null, { groupBy: 'status', summaries: [{ name: 'count', operator: 'count', field: '' }] }],
        [
          { _id: 'a', count: 2 },
          { _id: 'b', count: 1 },
        ],
      ],
      [
        ['summarize', ['n'], null, { groupBy: '', summaries: [{ name: 'total', operator: '$sum', field: 'n' }] }],
        [{ _id: null, total: 6 }],
      ],
      [
        [
          'summarize',
          ['n'],
          null,
          { groupBy: 'status', summaries: ['$avg', '$min', '$max'].map((operator, i) => ({ name: `s${i}`, operator, field: 'n' })) },
        ],
        'lacking',
      ],
      [['unwind', ['tags'], null, { preserveEmpty: false }], 'lacking'],
      [['unwind', ['tags'], null, { preserveEmpty: true }], 'lacking'],
      [
        ['sortDesc', ['nested', 'v'], null, {}],
        [3, 2, 1],
      ],
      [
        ['sortAsc', ['n'], null, {}],
        [1, 2, 3],
      ],
      [
        ['project', ['nested', 'v'], null, { keep: ['nested.v', 'nested', 'status'] }],
        [
          { nested: { v: 1 }, status: 'a' },
          { nested: { v: 2 }, status: 'b' },
          { nested: { v: 3 }, status: 'a' },
        ],
      ],
    ];
    await installHarness(driver);
    const built = await probe(
      driver,
      'shortcutStages',
      cases.map(([input]) => input),
    );
    const plain = (value) => {
      switch (value.type) {
        case 'object':
          return Object.fromEntries(value.fields.map((field) => [field.name, plain(field.value)]));
        case 'array':
          return value.values.map(plain);
        case 'null':
          return null;
        case 'long':
        case 'decimal128':
          return Number(value.value);
        default:
          return value.value;
      }
    };
    for (const [index, [input, expected]] of cases.entries()) {
      const label = `${input[0]} ${input[1].join('.')}`;
      assert.ok(built[index].source, `${label}: ${JSON.stringify(built[index])}`);
      const pipeline = `[${built[index].source}]`;
      await ok(driver, 'parse_aggregation', { source: pipeline });
      if (expected === 'lacking' || ['filter', 'exclude'].includes(input[0])) {
        // FerretDB implements neither the $eq and $ne expressions inside $match's $expr, the
        // $min and $max accumulators, nor $unwind's document form: only the parse is checked,
        // and the refusal must be that one.
        const refused = await command(driver, 'start_aggregation', {
          id,
          database: DATABASE,
          collection,
          pipeline,
          through: null,
          limit: 100,
          budgetMib: 16,
          requestId: crypto.randomUUID(),
        });
        assert.equal(refused.error?.codeName, 'NotImplemented', `${label}: ${JSON.stringify(refused)}`);
        continue;
      }
      const batch = await ok(driver, 'start_aggregation', {
        id,
        database: DATABASE,
        collection,
        pipeline,
        through: null,
        limit: 100,
        budgetMib: 16,
        requestId: crypto.randomUUID(),
      });
      let documents = batch.documents.map(plain);
      // Grouping and projection leave the order to the server; everything else keeps the stage's own order.
      if (['group', 'summarize'].includes(input[0])) documents.sort((a, b) => String(a._id).localeCompare(String(b._id)));
      if (input[0] === 'project') documents.sort((a, b) => a.nested.v - b.nested.v);
      const shown = documents.map((document) => (typeof expected[0] === 'number' ? document._id : document));
      if (['filter', 'exclude'].includes(input[0])) shown.sort((a, b) => a - b);
      assert.deepEqual(shown, expected, label);
    }
  });

  it('starts a run on the first click right after typing in a stage source, 20 times in a row', async () => {
    const { driver } = app;
    await driver.executeScript(
      (id, database, collection) => {
        const model = window.__velnorWorkspace;
        model.tabs.openAggregation(model.drafts.active, id, database, collection);
        // Counts the runs the tab asks for: each press that is not lost is one.
        window.__pipelineRuns = 0;
        const run = model.runAggregation;
        model.runAggregation = function (...args) {
          window.__pipelineRuns += 1;
          return run.apply(this, args);
        };
      },
      id,
      DATABASE,
      COLLECTION,
    );
    await until(() => driver.findElements(By.css('.aggregation-tab .stage-picker-field')).then((found) => found.length > 0), {
      message: 'the new aggregation tab',
    });
    await addStage(driver, '$match', '{ $match: { n: { $gte: 0 } } }');
    await runEnabled(driver, 'Run pipeline');
    const runButton = await driver.findElement(
      By.xpath("//div[contains(@class,'aggregation-tab')]//button[normalize-space()='Run pipeline']"),
    );
    const loading = () =>
      driver.executeScript(() => [...document.querySelectorAll('.aggregation-tab button')].some((b) => b.textContent === 'Stop'));
    for (let round = 1; round <= 20; round++) {
      // A space typed at the end of the stage's source, then the button at once, as a user does.
      await driver.findElement(By.css('.aggregation-stage-editor .cm-content')).click();
      await keys(driver, Key.END, ' ');
      await driver.actions().move({ origin: runButton }).click().perform();
      await until(async () => (await driver.executeScript(() => window.__pipelineRuns)) === round && !(await loading()), {
        message: `run ${round} to end`,
        timeout: 15000,
      });
      assert.match(await statusLine(driver), /^Full pipeline · 100 documents loaded/);
    }
    assert.equal(await driver.executeScript(() => window.__pipelineRuns), 20);
  });

  it('keeps the stage editor wide enough to work in, in a group beside another', async () => {
    const { driver } = app;
    const side = '.editor-group[aria-label="Editor group 2"]';
    await driver.executeScript(
      (id, database, collection) => {
        const model = window.__velnorWorkspace;
        model.tabs.open(model.drafts.active, database, collection, 'side', undefined, id);
        model.tabs.openAggregation(model.drafts.active, id, database, collection);
      },
      id,
      DATABASE,
      COLLECTION,
    );
    const picker = await until(
      () => driver.findElements(By.css(`${side} .aggregation-tab .stage-picker-field`)).then((found) => found[0]),
      { message: 'the aggregation tab in the second group' },
    );
    await picker.click();
    await picker.sendKeys('$match');
    await until(
      async () =>
        (
          await driver.executeScript(() => document.querySelector('.stage-picker-popup [aria-selected="true"]')?.textContent ?? '')
        ).includes('$match'),
      { message: '$match active in the picker' },
    );
    // The wheel turned over the other group scrolls its tab; the list stays
    // open under the field, and Enter still adds the stage.
    const otherGroup = '.editor-group[aria-label="Editor group 1"]';
    const scrolled = () =>
      driver.executeScript(
        (group) => [...document.querySelectorAll(`${group} *`)].reduce((sum, element) => sum + element.scrollTop, 0),
        otherGroup,
      );
    const before = await scrolled();
    const { x, y } = await driver.executeScript((group) => {
      const box = document.querySelector(`${group} .aggregation-tab`).getBoundingClientRect();
      return { x: Math.round(box.left + box.width / 2), y: Math.round((box.top + Math.min(box.bottom, window.innerHeight)) / 2) };
    }, otherGroup);
    await driver.actions().scroll(x, y, 0, 120).perform();
    await until(async () => (await scrolled()) > before, { message: 'the other group to scroll' });
    await picker.sendKeys(Key.ENTER);
    await until(() => driver.findElements(By.css(`${side} .aggregation-stage-editor .cm-content`)).then((found) => found[0]), {
      message: 'the stage editor',
    });
    const layout = await driver.executeScript((side) => {
      const tab = document.querySelector(`${side} .aggregation-tab`);
      const box = (element) => element.getBoundingClientRect();
      const inside = (element) => box(element).right <= box(tab).right + 0.5;
      const editor = tab.querySelector('.aggregation-stage-editor');
      return {
        width: Math.round(box(tab).width),
        pastTheEdge: tab.scrollWidth - tab.clientWidth,
        source: Math.round(box(editor.querySelector('.bson-source-editor')).width),
        controls: [...editor.querySelectorAll('.aggregation-stage-actions > *')]
          .filter((control) => !inside(control))
          .map((control) => control.textContent.trim()),
      };
    }, side);
    await screenshot(driver, 'side-group');
    const shown = JSON.stringify(layout);
    assert.ok(layout.width < 460, shown);
    assert.equal(layout.pastTheEdge, 0, shown);
    assert.ok(layout.source >= 300, shown);
    assert.deepEqual(layout.controls, [], shown);
  });
});
