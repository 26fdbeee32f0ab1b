// What a query tab shows about what it read, in the real window against the
// real FerretDB server: an export opened right after an insert proposes every
// field of the loaded documents and writes them; a query the server stops at
// its time limit says so, and a page the server ends before the count says
// it should is never "No documents match."; a page that ends short because
// another client deleted documents since they were counted is counted again
// and not blamed on the server. The loopback proxy stands in for
// the server only where FerretDB cannot be made to answer so on demand: it
// holds the find and answers it with MongoDB's time-limit error, or with an
// empty last batch.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { isDeepStrictEqual } from 'node:util';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { bridgeCall, launch, until, untilFrame } from '../lib/app.mjs';
import { mongoProxy } from '../lib/mongoProxy.mjs';
import { screenshot } from '../lib/frame.mjs';
import { otherClient } from '../lib/otherClient.mjs';
import { centre, realPointer } from '../lib/pointer.mjs';
import { DATABASE, chord, dialogNamed, keys, openWorkspace, runQuery, typeSource } from '../lib/workspaceUi.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const ORDERS = 'read_outcome_orders';
const SHRINKING = 'read_outcome_shrinking';

const FIELDS = ['_id', 'orderNo', 'status', 'total', 'customer', 'email', 'city', 'items', 'placed', 'paid', 'notes', 'channel'];
const order = (n, status) =>
  `{_id: ${n}, orderNo: ${1000 + n}, status: "${status}", total: ${n * 7.5}, customer: "c${n}", email: "c${n}@example.com", ` +
  `city: "Oslo", items: [${n}], placed: ISODate("2024-01-0${n}T00:00:00Z"), paid: true, notes: "n${n}", channel: "web"}`;

const TIME_LIMIT_TEXT =
  "The query reached the server's 5-second time limit before its documents were read. Narrow the filter, or sort by an indexed field.";

const EMPTY_TEXT = 'The last executed query returned no documents.';

const queryError = (driver) => driver.executeScript(() => document.querySelector('.query-tab .query-error')?.textContent ?? '');
const position = (driver) => driver.executeScript(() => document.querySelector('.query-tab .result-position')?.textContent ?? '');
const pagerButton = (driver, label) =>
  driver.findElement(By.xpath(`//nav[@aria-label='Pages']//button[normalize-space()='${label}']`));
const tabTexts = (driver) =>
  driver.executeScript(() =>
    [...document.querySelectorAll('.query-tab .query-notice, .query-tab .query-empty')].map((p) => p.textContent),
  );
const noDialog = (driver) =>
  until(() => driver.findElements(By.css('[role="dialog"][aria-modal="true"]')).then((found) => found.length === 0), {
    message: 'the dialog to close',
  });

/**
 * Gives the active query tab its filter (and sort) as the filter editor
 * hands typed text to the model; the editor's own typing is tested with the
 * filter editor.
 */
async function setQuery(driver, changes) {
  await driver.executeScript((changes) => {
    const model = window.__velnorWorkspace;
    const record = model.workspace(model.drafts.active);
    const group = record.groups[record.activeGroup];
    const tab = group.tabs.find((candidate) => candidate.id === group.active);
    model.edit(record.id, tab, changes);
  }, changes);
}

async function connect(driver, name, uri) {
  const id = (
    await bridgeCall(driver, 'create_connection', {
      draft: { name, uri },
      appearance: {},
    })
  ).id;
  await bridgeCall(driver, 'connect_connection', { id });
  return id;
}

describe('what a query tab shows of what it read', () => {
  let app;
  let id;
  let dir;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    dir = mkdtempSync(path.join(tmpdir(), 'velnor-read-outcomes-'));
    app = await launch();
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    id = await connect(driver, 'Read FerretDB', serverUri);
    await bridgeCall(driver, 'drop_collection', {
      id,
      database: DATABASE,
      collection: ORDERS,
    }).catch(() => {});
    for (let n = 1; n <= 4; n++)
      await bridgeCall(driver, 'insert_document', {
        id,
        database: DATABASE,
        collection: ORDERS,
        source: order(n, n === 4 ? 'open' : 'shipped'),
      });
    await driver.navigate().refresh();
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    await untilFrame(driver);
  });
  after(async () => {
    if (app && id)
      await bridgeCall(app.driver, 'drop_collection', {
        id,
        database: DATABASE,
        collection: ORDERS,
      }).catch(() => {});
    await app?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('exports every field of the loaded documents after an insert', async () => {
    const { driver } = app;
    const file = path.join(dir, 'orders.csv');
    await openWorkspace(driver, id, ORDERS);
    await setQuery(driver, { filter: '{"status": "shipped"}' });
    await runQuery(driver);
    await until(async () => (await position(driver)) === '1–3 of 3', {
      message: 'the three shipped orders',
    });

    await driver.findElement(By.css('.query-tab [aria-label="Insert document…"]')).sendKeys(Key.ENTER);
    await dialogNamed(driver, 'Insert document');
    await typeSource(driver, '{orderNo: 777777, status: "x"}');
    await chord(driver, [Key.CONTROL], Key.ENTER);
    await noDialog(driver);
    // The insert stops the tab's session; the loaded page stays.
    await until(async () => (await driver.findElements(By.css('.query-tab [data-row-index="2"]'))).length > 0, {
      message: 'the loaded rows',
    });

    await driver.findElement(By.css('.query-tab button[aria-label="Export query results…"]')).sendKeys(Key.ENTER);
    await dialogNamed(driver, 'Export query results');
    const format = await driver.findElement(By.css('#transfer-format'));
    await format.sendKeys(Key.ARROW_DOWN, Key.ARROW_DOWN);
    await until(() => driver.executeScript(() => document.querySelector('#transfer-format')?.value === 'csv'), {
      message: 'CSV chosen',
    });
    const columns = await until(() => driver.findElements(By.css('#transfer-columns')).then((found) => found[0]), {
      message: 'the column list',
    });
    assert.deepEqual((await columns.getAttribute('value')).split('\n'), FIELDS);
    assert.equal((await driver.findElements(By.css('.transfer-omitted'))).length, 0, 'nothing left out');

    // A list that leaves fields out says so before the export starts.
    await driver.executeScript((element) => element.focus(), columns);
    await chord(driver, [Key.CONTROL], Key.END);
    await keys(driver, Key.BACK_SPACE.repeat('\nchannel'.length));
    const omitted = await until(() => driver.findElements(By.css('.transfer-omitted')).then((found) => found[0]), {
      message: 'the omitted-fields notice',
    });
    assert.equal(await omitted.getText(), 'The list leaves out 1 field of the loaded documents, which will not be exported: channel.');
    await screenshot(driver, 'export-omitted-columns');
    await keys(driver, Key.ENTER, 'channel');
    await until(async () => (await driver.findElements(By.css('.transfer-omitted'))).length === 0, { message: 'the notice to go' });

    await driver.findElement(By.css('#transfer-path')).sendKeys(file);
    await driver.findElement(By.xpath("//button[normalize-space()='Start export']")).sendKeys(Key.ENTER);
    await noDialog(driver);
    await until(
      () => driver.executeScript(() => window.__velnorWorkspace.jobs.list.some((entry) => entry.done && entry.kind === 'transfer')),
      { message: 'the export to end', timeout: 20000 },
    );
    const lines = readFileSync(file, 'utf8').trim().split(/\r?\n/);
    assert.equal(lines[0], FIELDS.join(','));
    assert.equal(lines.length, 4, 'the header and the three shipped orders');
  });

  it('counts again when another client deleted documents since the count, and pages to the real end', async () => {
    const { driver } = app;
    const collection = `db.getSiblingDB('${DATABASE}').${SHRINKING}`;
    await otherClient(
      serverUri,
      `${collection}.drop(); ${collection}.insertMany(Array.from({ length: 300 }, (_, i) => ({ _id: i + 1, label: 'd' + (i + 1) })))`,
    );
    try {
      await openWorkspace(driver, id, SHRINKING);
      await setQuery(driver, { sort: '{_id: 1}' });
      await runQuery(driver);
      await until(async () => (await position(driver)) === '1–25 of 300', { message: 'the first page with its count' });
      const pointer = await realPointer(app.pid());
      const press = async (label) => {
        const button = await pagerButton(driver, label);
        assert.equal(await button.isEnabled(), true, `${label} is enabled`);
        await pointer.click(await centre(driver, button));
      };
      const lastId = (driver) =>
        driver.executeScript(() => {
          const rows = document.querySelectorAll('.query-tab [data-row-index]');
          return rows.length === 0 ? null : (rows[rows.length - 1].textContent ?? '');
        });
      // Each round: documents the other client deletes meanwhile, the buttons
      // pressed, then the range, the notice and whether Next still leads on.
      const rounds = [
        {
          name: 'five deleted, the last page ends five short',
          deleted: '{ _id: { $lte: 5 } }',
          pressed: ['Last »'],
          range: '276–295 of 295',
          notice:
            'This page ended after 20 of the 25 documents that the count of 300 expected: the collection may have changed since it was counted. Counted again, 295 match the filter.',
          last: 'd300',
        },
        {
          name: 'thirty more deleted, the last page by the old count is past the end',
          deleted: '{ _id: { $lte: 35 } }',
          pressed: ['« First', 'Last »'],
          range: 'No more documents.',
          notice:
            'This page ended after 0 of the 20 documents that the count of 295 expected: the collection may have changed since it was counted. Counted again, 265 match the filter.',
          last: null,
        },
        {
          name: 'Last leads back to the real last page',
          pressed: ['Last »'],
          range: '251–265 of 265',
          notice: undefined,
          last: 'd300',
        },
      ];
      for (const round of rounds) {
        if (round.deleted) await otherClient(serverUri, `${collection}.deleteMany(${round.deleted})`);
        for (const label of round.pressed) {
          const before = await driver.executeScript(() => window.__velnorWorkspace.token);
          await press(label);
          await until(() => driver.executeScript((before) => window.__velnorWorkspace.token > before, before), {
            message: `${label} to run (${round.name})`,
          });
          // The pager stands only over a page that has arrived: until then
          // there is no position, and then it reads "Loading…" while the page fills.
          await until(
            async () => {
              const text = await position(driver);
              return text !== '' && !text.startsWith('Loading');
            },
            { message: `the page (${round.name})` },
          );
        }
        // The page and what the tab says of it, once the count made after
        // the page (when one is made) has landed.
        const wanted = {
          range: round.range,
          texts: round.notice === undefined ? [] : [round.notice].concat(round.last === null ? [EMPTY_TEXT] : []),
        };
        let seen;
        await until(async () => {
          seen = { range: await position(driver), texts: await tabTexts(driver) };
          return isDeepStrictEqual(seen, wanted);
        }).catch(() => {});
        assert.deepEqual(seen, wanted, round.name);
        assert.ok(!(await tabTexts(driver)).some((text) => text.includes('time limit')), round.name);
        if (round.last !== null) assert.match(await lastId(driver), new RegExp(`\\b${round.last}\\b`), round.name);
        // Nothing behind the end: Next leads nowhere.
        assert.equal(await (await pagerButton(driver, 'Next ›')).isEnabled(), false, round.name);
        await screenshot(driver, `query-shrunk-${rounds.indexOf(round) + 1}`);
      }
    } finally {
      await otherClient(serverUri, `${collection}.drop()`).catch(() => {});
    }
  });

  it('says when the server stopped a query at its time limit, and never calls a cut page empty', async () => {
    const { driver } = app;
    const target = new URL(serverUri);
    const proxy = await mongoProxy({
      host: target.hostname,
      port: Number(target.port),
    });
    try {
      const proxied = await connect(driver, 'Proxied FerretDB', proxy.uri);
      await openWorkspace(driver, proxied, ORDERS);
      await setQuery(driver, { filter: '{status: "shipped"}', sort: '{total: -1}' });

      // The find is held until the test answers it as MongoDB does when its
      // time limit runs out.
      proxy.answer('find', 'hold');
      const held = proxy.held();
      await driver.findElement(By.css('.query-tab .query-run')).sendKeys(Key.ENTER);
      await until(() => proxy.held() > held, { message: 'the held find' });
      proxy.release({
        ok: 0,
        errmsg: 'operation exceeded time limit',
        code: 50,
        codeName: 'MaxTimeMSExpired',
      });
      await until(async () => (await queryError(driver)) !== '', {
        message: 'the failure',
      });
      assert.equal(await queryError(driver), TIME_LIMIT_TEXT);
      assert.ok(!(await tabTexts(driver)).includes('The last executed query returned no documents.'));
      await screenshot(driver, 'query-time-limit');

      // The server ends the page at once, with nothing, while the count finds
      // three: the page is not "No documents match.", and Next pages on.
      proxy.answer('find', 'hold');
      const again = proxy.held();
      await driver.findElement(By.css('.query-tab .query-run')).sendKeys(Key.ENTER);
      await until(() => proxy.held() > again, {
        message: 'the second held find',
      });
      proxy.answer('find', undefined);
      proxy.release({
        cursor: { firstBatch: [], id: 0n, ns: `${DATABASE}.${ORDERS}` },
        ok: 1,
      });
      await until(async () => (await position(driver)) === '0 of 3', {
        message: 'the cut page with its count',
      });
      assert.deepEqual(await tabTexts(driver), [
        'The server ended this page after 0 of 3 documents, although 3 match the filter: it may have stopped the query at its 5-second time limit. Next continues after the last document shown; narrow the filter or sort by an indexed field to read whole pages.',
      ]);
      await screenshot(driver, 'query-cut-page');
      const next = await driver.findElement(By.xpath("//nav[@aria-label='Pages']//button[normalize-space()='Next ›']"));
      assert.equal(await next.isEnabled(), true);
      await next.sendKeys(Key.ENTER);
      await until(async () => (await position(driver)) === '1–3 of 3', {
        message: 'the page read again',
      });
      assert.deepEqual(await tabTexts(driver), []);
    } finally {
      proxy.answer('find', undefined);
      proxy.close();
    }
  });

  it('says why the count beside a page failed, instead of "many"', async () => {
    const { driver } = app;
    const target = new URL(serverUri);
    const proxy = await mongoProxy({ host: target.hostname, port: Number(target.port) });
    try {
      const proxied = await connect(driver, 'Proxied count', proxy.uri);
      await openWorkspace(driver, proxied, ORDERS);
      await setQuery(driver, { filter: '{status: "shipped"}', sort: '{total: -1}' });
      // A count with a filter is an aggregation; the server refuses it.
      proxy.answer('aggregate', { ok: 0, errmsg: 'not authorized to count', code: 13, codeName: 'Unauthorized' });
      await driver.findElement(By.css('.query-tab .query-run')).sendKeys(Key.ENTER);
      await until(async () => (await tabTexts(driver)).length > 0, { message: 'the count failure' });
      assert.deepEqual(await tabTexts(driver), ['could not count MongoDB documents: not authorized to count (code 13 Unauthorized)']);
      assert.equal(await position(driver), '1–3');
      await screenshot(driver, 'query-count-failed');
    } finally {
      proxy.answer('aggregate', undefined);
      proxy.close();
    }
  });
});
