// The schema analysis and collection statistics dialogs in the real window,
// opened from the explorer's collection menu, against the real FerretDB
// server. The connection goes through the test tree's loopback proxy, which
// passes everything on except where a test makes it answer or hold: FerretDB
// has no shards and drops the statistics pipeline, so the two-shard answer is
// a fixture of what MongoDB 7.0 returns for a sharded collection.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { bridgeCall, connectedApp, until } from '../lib/app.mjs';
import { proxyTo } from '../lib/mongoProxy.mjs';
import { expandDatabase, explorerRow, openMenuOn, reloadConnections, showWorkspace } from '../lib/explorerUi.mjs';
import { chooseMenuEntry, chord, dialogNamed, keys, screenshot } from '../lib/workspaceUi.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const DB = 'insights_e2e';
const SCHEMA_CHANGED = 'The connection target changed or disconnected. Close and reopen schema analysis on the intended connection.';
const COULD_NOT_READ = 'Could not read collection statistics. Check the connection, collection and permissions, then refresh.';

/** A whole number grouped as the page's locale groups it (the test display may run without grouping). */
const grouped = (driver, value) => driver.executeScript((value) => new Intl.NumberFormat().format(BigInt(value)), String(value));

const focused = (driver) =>
  driver.executeScript(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return 'body';
    return element.getAttribute('aria-label') || element.textContent.trim();
  });
const noDialog = (driver) =>
  until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0, { message: 'no dialog' });
const schemaRows = (driver) =>
  driver.executeScript(() =>
    [...document.querySelectorAll('.schema-table tbody tr')].map((row) =>
      [...row.children].map((cell) => cell.innerText.trim().replace(/\n/g, ' | ')),
    ),
  );
const shownPaths = async (driver) => (await schemaRows(driver)).map((row) => row[0].replace(/\s*Mixed types$/, ''));
/** Opens the collection's menu (a right click, or Shift+F10 on the focused row) and chooses a "Collection tools" entry. */
async function collectionTool(driver, collection, label, { mouse = false } = {}) {
  await expandDatabase(driver, DB);
  const item = await explorerRow(driver, collection, 2);
  if (mouse) await driver.actions().contextClick(item).perform();
  else await openMenuOn(driver, item);
  await chooseMenuEntry(driver, 'Collection tools›');
  await chooseMenuEntry(driver, label);
}

const twoShards = (ns) => ({
  cursor: {
    firstBatch: [
      {
        shard: 'shard-a',
        host: 'db-a.example:27018',
        localTime: new Date('2026-12-14T10:00:00.120Z'),
        count: 1200,
        storageStats: {
          size: 1048575,
          storageSize: 2097152,
          freeStorageSize: 4096,
          totalIndexSize: 1536,
          totalSize: 2098688,
          nindexes: 3,
          capped: false,
          indexSizes: { _id_: 1024, name_1: 512 },
        },
      },
      {
        shard: 'shard-b',
        host: 'db-b.example:27018',
        localTime: new Date('2026-12-14T10:00:01Z'),
        count: 800,
        storageStats: {
          size: 1,
          storageSize: 1048576,
          freeStorageSize: 0,
          totalIndexSize: 1023,
          totalSize: 1049599n,
          nindexes: 3,
          capped: false,
          indexSizes: { _id_: 1023, name_1: 0 },
        },
      },
    ],
    id: 0n,
    ns,
  },
  ok: 1,
});

describe('schema analysis and collection statistics', () => {
  let app;
  let id;
  let proxy;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    proxy = await proxyTo(serverUri);
    ({ app, id } = await connectedApp(proxy.uri, 'Insights FerretDB'));
    const { driver } = app;
    await bridgeCall(driver, 'drop_database', { id, database: DB, confirmation: DB }).catch(() => {});
    for (const source of [
      '{_id: 1, v: 1, name: "Ada", tags: [1, "x"], address: {city: "Oslo", zip: 123}}',
      '{_id: 2, v: "two", tags: [], address: {city: "Rome"}}',
      '{_id: 3, v: null, name: "Cy", tags: [2, 3, 4], address: null, point: "P5"}',
    ])
      await bridgeCall(driver, 'insert_document', { id, database: DB, collection: 'mixed', source });
    await reloadConnections(driver);
    await showWorkspace(driver, id);
  });
  after(async () => {
    if (app) await bridgeCall(app.driver, 'drop_database', { id, database: DB, confirmation: DB }).catch(() => {});
    await app?.close();
    proxy?.close();
  });

  it('analyses a collection from the explorer menu and filters the table by keyboard', async () => {
    const { driver } = app;
    await collectionTool(driver, 'mixed', 'Analyze schema…', { mouse: true });
    const dialog = await dialogNamed(driver, 'Analyze schema');
    const size = await dialog.findElement(By.css('input[type="number"]'));
    const analyze = await dialog.findElement(By.css('.schema-analysis-controls button'));
    assert.equal(await size.getAttribute('value'), '1000');
    assert.equal(await analyze.getText(), 'Analyze');
    await size.click();
    for (const [text, enabled] of [
      ['0', false],
      ['5001', false],
      ['3', true],
    ]) {
      await chord(driver, [Key.CONTROL], 'a');
      await keys(driver, text);
      assert.equal(await analyze.isEnabled(), enabled, text);
    }
    await chord(driver, [Key.CONTROL], 'a');
    await keys(driver, '1000', Key.ENTER);
    const summary = await until(() => dialog.findElements(By.css('.schema-sample-summary')).then((found) => found[0]), {
      message: 'the summary',
      timeout: 15000,
    });
    const thousand = await grouped(driver, 1000);
    assert.match(
      await summary.getText(),
      new RegExp(`^3 documents analyzed · requested ${thousand} · \\d+ B BSON · 9 observed paths · completed .+\\.$`),
    );
    assert.equal(await analyze.getText(), 'Analyze again');
    assert.ok(
      (await dialog.getText()).includes(
        'The read cursor ended before the requested sample size. This is not a transactional snapshot.',
      ),
    );
    assert.deepEqual(await schemaRows(driver), [
      ['$["_id"]', '3 / 3 (100.0%)', 'int32 3 / 3 (100.0%)', '0 / 3 (0.0%)', '0 / 3 (0.0%)', '—'],
      [
        '$["address"] Mixed types',
        '3 / 3 (100.0%)',
        'null 1 / 3 (33.3%) | object 2 / 3 (66.7%)',
        '0 / 3 (0.0%)',
        '1 / 3 (33.3%)',
        '—',
      ],
      ['$["address"]["city"]', '2 / 3 (66.7%)', 'string 2 / 2 (100.0%)', '0 / 2 (0.0%)', '0 / 2 (0.0%)', '—'],
      ['$["address"]["zip"]', '1 / 3 (33.3%)', 'int32 1 / 1 (100.0%)', '1 / 2 (50.0%)', '0 / 1 (0.0%)', '—'],
      ['$["name"]', '2 / 3 (66.7%)', 'string 2 / 2 (100.0%)', '1 / 3 (33.3%)', '0 / 2 (0.0%)', '—'],
      ['$["point"]', '1 / 3 (33.3%)', 'string 1 / 1 (100.0%)', '2 / 3 (66.7%)', '0 / 1 (0.0%)', '—'],
      [
        '$["tags"]',
        '3 / 3 (100.0%)',
        'array 3 / 3 (100.0%)',
        '0 / 3 (0.0%)',
        '0 / 3 (0.0%)',
        '0–3 elements | Average 1.67 | 3 arrays',
      ],
      ['$["tags"][] Mixed types', '2 / 3 (66.7%)', 'int32 4 / 5 (80.0%) | string 1 / 5 (20.0%)', '—', '0 / 5 (0.0%)', '—'],
      [
        '$["v"] Mixed types',
        '3 / 3 (100.0%)',
        'int32 1 / 3 (33.3%) | null 1 / 3 (33.3%) | string 1 / 3 (33.3%)',
        '0 / 3 (0.0%)',
        '1 / 3 (33.3%)',
        '—',
      ],
    ]);
    await screenshot(driver, 'schema-table-dark');

    // Tab from the sample size reaches the filter, then the mixed-only box.
    for (let step = 0; step < 6 && (await focused(driver)) !== 'Filter paths or BSON types'; step++) await keys(driver, Key.TAB);
    assert.equal(await focused(driver), 'Filter paths or BSON types');
    await keys(driver, 'INT');
    // int32 rows, and "point" whose path holds the letters.
    assert.deepEqual(await shownPaths(driver), ['$["_id"]', '$["address"]["zip"]', '$["point"]', '$["tags"][]', '$["v"]']);
    await chord(driver, [Key.CONTROL], 'a');
    await keys(driver, Key.BACK_SPACE, Key.TAB, Key.SPACE);
    assert.equal(
      await driver.executeScript(() => document.activeElement.closest('label')?.textContent),
      'Mixed BSON types only (including null)',
    );
    assert.deepEqual(await shownPaths(driver), ['$["address"]', '$["tags"][]', '$["v"]']);
    await keys(driver, Key.ESCAPE);
    await noDialog(driver);
    assert.equal(await focused(driver), 'mixed', 'focus returns to the explorer');
  });

  it('a disconnect during a run shows the changed-target alert at once and disables the controls', async () => {
    const { driver } = app;
    proxy.answer('find', 'hold');
    try {
      await collectionTool(driver, 'mixed', 'Analyze schema…');
      const dialog = await dialogNamed(driver, 'Analyze schema');
      const size = await dialog.findElement(By.css('input[type="number"]'));
      const analyze = await dialog.findElement(By.css('.schema-analysis-controls button'));
      await analyze.click();
      await until(() => proxy.held() === 1, { message: 'the held find' });
      assert.equal(await analyze.getText(), 'Analyzing…');
      assert.ok(
        (await dialog.getText()).includes(
          'Reading and analyzing a bounded sample… You can close this dialog while the read finishes.',
        ),
      );
      // What the connection manager does on Disconnect.
      await driver.executeAsyncScript((id, done) => {
        window.__velnorWorkspace.invalidate(id);
        window.webkit.messageHandlers.velnor.postMessage(JSON.stringify({ cmd: 'disconnect_connection', args: { id } })).then(
          () => done(),
          () => done(),
        );
      }, id);
      const alert = await dialog.findElement(By.css('[role="alert"]'));
      assert.equal(await alert.getText(), SCHEMA_CHANGED);
      assert.equal(await size.isEnabled(), false);
      assert.equal(await analyze.isEnabled(), false);
      assert.equal(await analyze.getText(), 'Analyze');
      proxy.answer('find', undefined);
      proxy.release({ ok: 0, errmsg: 'released', code: 1 });
      await bridgeCall(driver, 'connect_connection', { id });
      await driver.executeScript((id) => window.__velnorWorkspace.connected(id), id);
      // Reconnecting brings nothing back.
      assert.equal(await dialog.findElement(By.css('[role="alert"]')).getText(), SCHEMA_CHANGED);
      assert.equal(await analyze.isEnabled(), false);
      await keys(driver, Key.ESCAPE);
      await noDialog(driver);
    } finally {
      proxy.answer('find', undefined);
    }
  });

  it("shows FerretDB's statistics failure unchanged, then two shards through the proxy, Refresh and Escape", async () => {
    const { driver } = app;
    await collectionTool(driver, 'mixed', 'Collection statistics…');
    const dialog = await dialogNamed(driver, 'Collection statistics');
    const alert = await until(() => dialog.findElements(By.css('[role="alert"]')).then((found) => found[0]), {
      message: 'the failure',
      timeout: 15000,
    });
    assert.equal(await alert.getText(), COULD_NOT_READ);

    proxy.answer('aggregate', 'hold');
    try {
      const refresh = await dialog.findElement(By.css('.insights-refresh button'));
      await refresh.sendKeys(Key.ENTER);
      await until(() => proxy.held() === 1, { message: 'the held aggregate' });
      assert.equal(await refresh.getText(), 'Refreshing…');
      assert.equal(await refresh.isEnabled(), false);
      assert.equal((await dialog.findElements(By.css('[role="alert"]'))).length, 0);
      proxy.release(twoShards(`${DB}.mixed`));
      await until(() => dialog.findElements(By.css('.statistics-totals')).then((found) => found.length > 0), {
        message: 'the totals',
      });
    } finally {
      proxy.answer('aggregate', undefined);
    }
    const totals = await driver.executeScript(() =>
      [...document.querySelectorAll('.statistics-totals > div')].map((entry) => [
        entry.querySelector('dt').textContent,
        entry.querySelector('dd').textContent,
        entry.querySelector('dd').getAttribute('title'),
      ]),
    );
    const g = async (value) => grouped(driver, value);
    assert.deepEqual(totals, [
      ['Documents', await g(2000), await g(2000)],
      ['Logical data size', '1.0 MiB', `${await g(1048576)} bytes`],
      ['Allocated data storage', '3.0 MiB', `${await g(3145728)} bytes`],
      ['Reusable data storage', '4.0 KiB', `${await g(4096)} bytes`],
      ['Index storage', '2.5 KiB', `${await g(2559)} bytes`],
      ['Total allocated storage', '3.0 MiB', `${await g(3148287)} bytes`],
      ['Average document size', '524.3 B', null],
      ['Indexes', '3 per shard', null],
    ]);
    await screenshot(driver, 'statistics-two-shards-totals-dark');
    const summaries = await dialog.findElements(By.css('details.statistics-shard > summary'));
    assert.deepEqual(await Promise.all(summaries.map((summary) => summary.getText())), [
      'shard-a · db-a.example:27018',
      'shard-b · db-b.example:27018',
    ]);
    for (const summary of summaries) await summary.click();
    const sections = await dialog.findElements(By.css('details.statistics-shard'));
    assert.ok((await sections[0].getText()).includes('Server time: 2026-12-14T10:00:00.12Z · Capped: No · Indexes: 3'));
    assert.ok((await sections[1].getText()).includes('Server time: 2026-12-14T10:00:01Z · Capped: No · Indexes: 3'));
    const indexRows = await driver.executeScript(() =>
      [...document.querySelectorAll('table[aria-label="shard-b index sizes"] tbody tr')].map((row) => row.innerText.split('\t')),
    );
    assert.deepEqual(indexRows, [
      ['_id_', `${await g(1023)} B`, await g(1023)],
      ['name_1', '0 B', '0'],
    ]);
    assert.match(await dialog.findElement(By.css('.insights-refresh')).getText(), /^Refresh\s*Updated .+/);
    await screenshot(driver, 'statistics-two-shards-sections-dark');
    await keys(driver, Key.ESCAPE);
    await noDialog(driver);
    assert.equal(await focused(driver), 'mixed', 'focus returns to the explorer');
  });
});
