// What a query tab shows about what it read, in the real window against the
// real FerretDB server: an export opened right after an insert proposes every
// field of the loaded documents and writes them; a query the server stops at
// its time limit says so, and a page the server ends before the count says
// it should is never "No documents match."; a page that ends short because
// another client deleted documents since they were counted is counted again
// and not blamed on the server, and "Last »" ends on the real last page
// whether documents went or came since the count; Next checks the edge of
// its page with the page before, says when another client's change before
// the reader's place made documents show again or be passed over (also when
// the count is unchanged), and asks no count while the edge holds. The loopback proxy stands
// in for the server only where FerretDB cannot be made to answer so on
// demand: it holds the find and answers it with MongoDB's time-limit error,
// or with an empty last batch.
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
const GROWING = 'read_outcome_growing';
const STEPPING = 'read_outcome_stepping';

const FIELDS = ['_id', 'orderNo', 'status', 'total', 'customer', 'email', 'city', 'items', 'placed', 'paid', 'notes', 'channel'];
const order = (n, status) =>
  `{_id: ${n}, orderNo: ${1000 + n}, status: "${status}", total: ${n * 7.5}, customer: "c${n}", email: "c${n}@example.com", ` +
  `city: "Oslo", items: [${n}], placed: ISODate("2024-01-0${n}T00:00:00Z"), paid: true, notes: "n${n}", channel: "web"}`;

const TIME_LIMIT_TEXT =
  "The query reached the server's 5-second time limit before its documents were read. Narrow the filter, or sort by an indexed field.";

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
 * Has another client make `name` anew with `count` documents, _id 1 to
 * `count` labelled "d1" on; answers its mongosh expression.
 */
async function numbered(name, count) {
  const collection = `db.getSiblingDB('${DATABASE}').${name}`;
  await otherClient(
    serverUri,
    `${collection}.drop(); ${collection}.insertMany(Array.from({ length: ${count} }, (_, i) => ({ _id: i + 1, label: 'd' + (i + 1) })))`,
  );
  return collection;
}

/** Presses a pager button with the real pointer and waits for the page it asked for to arrive. */
async function pressPager(driver, pointer, label, name) {
  const button = await pagerButton(driver, label);
  assert.equal(await button.isEnabled(), true, `${label} is enabled (${name})`);
  const before = await driver.executeScript(() => window.__velnorWorkspace.token);
  await pointer.click(await centre(driver, button));
  await until(() => driver.executeScript((before) => window.__velnorWorkspace.token > before, before), {
    message: `${label} to run (${name})`,
  });
  // The pager stands only over a page that has arrived: until then
  // there is no position, and then it reads "Loading…" while the page fills.
  await until(
    async () => {
      const text = await position(driver);
      return text !== '' && !text.startsWith('Loading');
    },
    { message: `the page (${name})` },
  );
}

/**
 * Waits for the page and what the tab says of it to settle on `range` and
 * `notice` (none when undefined; a list in the order shown), once the count made after the page (when
 * one is made) has landed and any page it led on to has arrived.
 */
async function settlesOn(driver, range, notice, name) {
  const wanted = { range, texts: notice === undefined ? [] : [notice].flat() };
  let seen;
  await until(async () => {
    seen = { range: await position(driver), texts: await tabTexts(driver) };
    return isDeepStrictEqual(seen, wanted);
  }).catch(() => {});
  assert.deepEqual(seen, wanted, name);
}

/** The text of the page's last row drawn, or null without rows. */
const lastRow = (driver) =>
  driver.executeScript(() => {
    const rows = document.querySelectorAll('.query-tab [data-row-index]');
    return rows.length === 0 ? null : (rows[rows.length - 1].textContent ?? '');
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
    const collection = await numbered(SHRINKING, 300);
    try {
      await openWorkspace(driver, id, SHRINKING);
      await setQuery(driver, { sort: '{_id: 1}' });
      await runQuery(driver);
      await until(async () => (await position(driver)) === '1–25 of 300', {
        message: 'the first page with its count',
      });
      const pointer = await realPointer(app.pid());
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
          name: 'thirty more deleted: one press of Last passes the old last page, now past the end, for the real one',
          deleted: '{ _id: { $lte: 35 } }',
          pressed: ['« First', 'Last »'],
          range: '251–265 of 265',
          notice:
            'Fewer documents match than the count of 295 said: the collection may have changed since it was counted. Counted again, 265 match the filter.',
          last: 'd300',
        },
        {
          name: 'nothing changed since: Last shows the last page and says nothing of the count',
          pressed: ['« First', 'Last »'],
          range: '251–265 of 265',
          notice: undefined,
          last: 'd300',
        },
      ];
      for (const round of rounds) {
        if (round.deleted) await otherClient(serverUri, `${collection}.deleteMany(${round.deleted})`);
        for (const label of round.pressed) await pressPager(driver, pointer, label, round.name);
        await settlesOn(driver, round.range, round.notice, round.name);
        assert.ok(!(await tabTexts(driver)).some((text) => text.includes('time limit')), round.name);
        assert.match(await lastRow(driver), new RegExp(`\\b${round.last}\\b`), round.name);
        // Nothing behind the end: Next leads nowhere.
        assert.equal(await (await pagerButton(driver, 'Next ›')).isEnabled(), false, round.name);
        await screenshot(driver, `query-shrunk-${rounds.indexOf(round) + 1}`);
      }
    } finally {
      await otherClient(serverUri, `${collection}.drop()`).catch(() => {});
    }
  });

  it('"Last »" reaches the documents another client added since the count, and says the collection grew', async () => {
    const { driver } = app;
    const collection = await numbered(GROWING, 3000);
    const number = (value) => driver.executeScript((value) => new Intl.NumberFormat().format(value), value);
    const [counted, grown, lastStart, countedLastStart] = await Promise.all([3000, 3005, 3001, 2981].map(number));
    const grew = `More documents match than the count of ${counted} said: the collection may have grown since it was counted. Counted again, ${grown} match the filter.`;
    const after = Array.from({ length: 5 }, (_, i) => `{ _id: ${3001 + i}, label: 'd${3001 + i}' }`);
    // Sorted by _id these stand before every counted document: the real last
    // five are not on the last page by the old count.
    const before = Array.from({ length: 5 }, (_, i) => `{ _id: ${-i}, label: 'b${i}' }`);
    // Each case: the page size, what the other client adds after the count,
    // then the page one press of Last ends on, what the tab says and its last row.
    const cases = [
      {
        name: 'five added after the last, pages of 20',
        size: 20,
        added: after,
        range: `${lastStart}–${grown} of ${grown}`,
        notice: grew,
        last: 'd3005',
      },
      {
        name: 'five added before the first, pages of 20',
        size: 20,
        added: before,
        range: `${lastStart}–${grown} of ${grown}`,
        notice: grew,
        last: 'd3000',
      },
      {
        name: 'five added before the first, pages of 100',
        size: 100,
        added: before,
        range: `${lastStart}–${grown} of ${grown}`,
        notice: grew,
        last: 'd3000',
      },
      {
        name: 'five added after the last, pages of 1,000',
        size: 1000,
        added: after,
        range: `${lastStart}–${grown} of ${grown}`,
        notice: grew,
        last: 'd3005',
      },
      {
        name: 'nothing added, pages of 20',
        size: 20,
        added: [],
        range: `${countedLastStart}–${counted} of ${counted}`,
        notice: undefined,
        last: 'd3000',
      },
    ];
    try {
      await openWorkspace(driver, id, GROWING);
      const pointer = await realPointer(app.pid());
      for (const { name, size, added, range, notice, last } of cases) {
        await otherClient(serverUri, `${collection}.deleteMany({ $or: [{ _id: { $lt: 1 } }, { _id: { $gt: 3000 } }] })`);
        await setQuery(driver, { sort: '{_id: 1}', limit: size });
        await runQuery(driver);
        const first = `1–${await number(size)} of ${counted}`;
        await until(async () => (await position(driver)) === first, {
          message: `the first page with its count (${name})`,
        });
        if (added.length > 0) await otherClient(serverUri, `${collection}.insertMany([${added.join(', ')}])`);
        await pressPager(driver, pointer, 'Last »', name);
        await settlesOn(driver, range, notice, name);
        assert.match(await lastRow(driver), new RegExp(`\\b${last}\\b`), name);
        // The end is the end: nothing leads on.
        for (const label of ['Next ›', 'Last »'])
          assert.equal(await (await pagerButton(driver, label)).isEnabled(), false, `${label}: ${name}`);
        await screenshot(driver, `query-grown-${cases.findIndex((entry) => entry.name === name) + 1}`);
      }

      // Next onto the last counted page finds the added documents as well,
      // says so, and leads on to them.
      const [second, third, thousand] = await Promise.all([1001, 2001, 1000].map(number));
      await otherClient(serverUri, `${collection}.deleteMany({ _id: { $gt: 3000 } })`);
      await setQuery(driver, { limit: 1000 });
      await runQuery(driver);
      await until(async () => (await position(driver)) === `1–${thousand} of ${counted}`, { message: 'the first page of 1,000' });
      await pressPager(driver, pointer, 'Next ›', 'the second page');
      await settlesOn(driver, `${second}–${await number(2000)} of ${counted}`, undefined, 'the second page');
      await otherClient(serverUri, `${collection}.insertMany([${after.join(', ')}])`);
      await pressPager(driver, pointer, 'Next ›', 'the last counted page');
      await settlesOn(driver, `${third}–${counted} of ${grown}`, grew, 'the last counted page');
      await pressPager(driver, pointer, 'Next ›', 'the added documents');
      await settlesOn(driver, `${lastStart}–${grown} of ${grown}`, undefined, 'the added documents');
      assert.match(await lastRow(driver), /\bd3005\b/);
      assert.equal(await (await pagerButton(driver, 'Next ›')).isEnabled(), false);
    } finally {
      await otherClient(serverUri, `${collection}.drop()`).catch(() => {});
    }
  });

  // Each case: the documents (40 that match, when a filter is given), what
  // another client changes while the second of four pages of 10 is read,
  // then each press of Next (or Previous) with the page it ends on (its place in the query
  // as the driver reads it, its range, what the tab says, and whether the
  // note about overlapping pages stands under the pager). A step whose edge
  // with the page before held asks no count.
  const stepping = `db.getSiblingDB('${DATABASE}').${STEPPING}`;
  const shrank = (counted, total) =>
    `Fewer documents match than the count of ${counted} said: the collection may have changed since it was counted. Counted again, ${total} match the filter.`;
  const grew = (counted, total) =>
    `More documents match than the count of ${counted} said: the collection may have grown since it was counted. Counted again, ${total} match the filter.`;
  const moved = 'The collection changed before this page while you paged: ';
  const readAgain = ' Rerun the query to read its pages afresh.';
  const repeated = (count) => `${moved}${count} of its documents were already on the page you came from.${readAgain}`;
  const passed = `${moved}documents between this page and the one you came from were passed over and show on neither.${readAgain}`;
  const ranked = `${stepping}.insertMany(Array.from({ length: 40 }, (_, i) => ({ _id: i + 1, rank: i + 1, label: 'd' + (i + 1) })))`;
  // 40 that match {f: 1}, sorted by k, among 10 that do not.
  const filtered =
    `${stepping}.insertMany(Array.from({ length: 40 }, (_, i) => ({ _id: i + 1, f: 1, k: i + 1, label: 'd' + (i + 1) }))); ` +
    `${stepping}.insertMany(Array.from({ length: 10 }, (_, i) => ({ _id: 100 + i, f: 0, k: 4 * i + 2, label: 'x' + i })))`;
  // The step after a told change: its edge holds, so it tells nothing and asks no count.
  const heldOnward = { skip: 30, range: '31–40 of 40', notice: undefined, sortNote: true, counts: 0 };
  const steppingCases = [
    {
      name: 'twenty-five deleted before the place: Next past the new end goes to the real last page',
      seed: ranked,
      change: `${stepping}.deleteMany({ rank: { $lte: 25 } })`,
      steps: [
        {
          skip: 10,
          range: '11–15 of 15',
          notice: shrank(40, 15),
          sortNote: false,
        },
      ],
    },
    {
      name: 'five added before the place: Next repeats five, and says why',
      seed: ranked,
      change: `${stepping}.insertMany(Array.from({ length: 5 }, (_, i) => ({ _id: 100 + i, rank: -i, label: 'b' + i })))`,
      steps: [
        {
          skip: 20,
          range: '21–30 of 45',
          notice: [repeated(5), grew(40, 45)],
          sortNote: false,
        },
        {
          skip: 30,
          range: '31–40 of 45',
          notice: undefined,
          sortNote: true,
          counts: 0,
        },
      ],
    },
    {
      name: 'five in before the place and five out after it, the count unchanged: Next repeats five, and says so',
      seed: filtered,
      filter: '{f: 1}',
      sort: '{k: 1}',
      change:
        `${stepping}.insertMany(Array.from({ length: 5 }, (_, i) => ({ _id: 200 + i, f: 1, k: -i, label: 'b' + i }))); ` +
        `${stepping}.deleteMany({ f: 1, k: { $gte: 36 } })`,
      steps: [
        {
          skip: 20,
          range: '21–30 of 40',
          notice: repeated(5),
          sortNote: false,
          counts: 1,
        },
        heldOnward,
      ],
    },
    {
      name: 'five out before the place and five in after it, the count unchanged: Next passes over five, and says so',
      seed: filtered,
      filter: '{f: 1}',
      sort: '{k: 1}',
      change:
        `${stepping}.deleteMany({ f: 1, k: { $lte: 5 } }); ` +
        `${stepping}.insertMany(Array.from({ length: 5 }, (_, i) => ({ _id: 200 + i, f: 1, k: 41 + i, label: 'a' + i })))`,
      steps: [
        {
          skip: 20,
          range: '21–30 of 40',
          notice: passed,
          sortNote: false,
          counts: 1,
        },
        heldOnward,
      ],
    },
    {
      name: 'five out before the place and five in after it, the count unchanged: Previous repeats five, and says so',
      seed: filtered,
      filter: '{f: 1}',
      sort: '{k: 1}',
      change:
        `${stepping}.deleteMany({ f: 1, k: { $lte: 5 } }); ` +
        `${stepping}.insertMany(Array.from({ length: 5 }, (_, i) => ({ _id: 200 + i, f: 1, k: 41 + i, label: 'a' + i })))`,
      steps: [
        { press: '‹ Previous', skip: 0, range: '1–10 of 40', notice: repeated(5), sortNote: false, counts: 1 },
        { skip: 10, range: '11–20 of 40', notice: undefined, sortNote: true, counts: 0 },
      ],
    },
    {
      name: 'nothing changed: Next tells nothing and asks no count',
      seed: filtered,
      filter: '{f: 1}',
      sort: '{k: 1}',
      change: undefined,
      steps: [
        {
          skip: 20,
          range: '21–30 of 40',
          notice: undefined,
          sortNote: true,
          counts: 0,
        },
        heldOnward,
      ],
    },
  ];
  for (const { name, seed, filter = '{}', sort = '{rank: 1}', change, steps } of steppingCases)
    it(`pages as the driver reads them under another client's change: ${name}`, async () => {
      const { driver } = app;
      const label = (text) => text.match(/\b[abdx]\d+\b/)?.[0];
      const shownLabels = () =>
        driver.executeScript(() => [...document.querySelectorAll('.query-tab [data-row-index]')].map((row) => row.textContent ?? ''));
      const readByDriver = async (skip) =>
        JSON.parse(
          await otherClient(
            serverUri,
            `print(JSON.stringify(${stepping}.find(${filter}).sort(${sort}).skip(${skip}).limit(10).toArray().map((d) => d.label)))`,
          ),
        );
      const sortNoteShown = () => driver.executeScript(() => document.querySelector('.query-tab .result-sort-note') !== null);
      // The counts the page asked, from its log of bridge calls: those after call `since`.
      const lastCall = () =>
        driver.executeScript(() =>
          Math.max(0, ...(window.__velnorTrace?.() ?? []).map((line) => Number(line.match(/ call (\d+) /)?.[1] ?? 0))),
        );
      const countsSince = (since) =>
        driver.executeScript(
          (since) =>
            (window.__velnorTrace?.() ?? []).filter((line) => {
              const call = line.match(/ call (\d+) \{"cmd":"count_query"/);
              return call !== null && Number(call[1]) > since;
            }).length,
          since,
        );
      const pointer = await realPointer(app.pid());
      try {
        await otherClient(serverUri, `${stepping}.drop(); ${seed}`);
        await openWorkspace(driver, id, STEPPING);
        await setQuery(driver, { filter, sort, limit: 10 });
        await runQuery(driver);
        await settlesOn(driver, '1–10 of 40', undefined, 'the first page');
        const beforeSecond = await lastCall();
        await pressPager(driver, pointer, 'Next ›', name);
        await settlesOn(driver, '11–20 of 40', undefined, 'the second page');
        assert.equal(await sortNoteShown(), true, 'the note stands while the pages follow on');
        // The counts asked are held against those wanted last, after what the pages showed.
        const counted = [{ page: 'the second page', asked: await countsSince(beforeSecond), wanted: 0 }];
        if (change) await otherClient(serverUri, change);
        for (const step of steps) {
          const since = await lastCall();
          await pressPager(driver, pointer, step.press ?? 'Next ›', name);
          await settlesOn(driver, step.range, step.notice, step.range);
          assert.deepEqual((await shownLabels()).map(label), await readByDriver(step.skip), `the rows of ${step.range}`);
          assert.equal(await sortNoteShown(), step.sortNote, `the note about overlapping pages on ${step.range}`);
          if (step.counts !== undefined) counted.push({ page: step.range, asked: await countsSince(since), wanted: step.counts });
          await screenshot(driver, `query-stepped-${steppingCases.findIndex((entry) => entry.name === name) + 1}-${step.skip}`);
        }
        assert.deepEqual(
          counted.map(({ page, asked }) => ({ page, asked })),
          counted.map(({ page, wanted }) => ({ page, asked: wanted })),
          'the counts each step asked',
        );
      } finally {
        await otherClient(serverUri, `${stepping}.drop()`).catch(() => {});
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
      await setQuery(driver, {
        filter: '{status: "shipped"}',
        sort: '{total: -1}',
      });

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
    const proxy = await mongoProxy({
      host: target.hostname,
      port: Number(target.port),
    });
    try {
      const proxied = await connect(driver, 'Proxied count', proxy.uri);
      await openWorkspace(driver, proxied, ORDERS);
      await setQuery(driver, {
        filter: '{status: "shipped"}',
        sort: '{total: -1}',
      });
      // A count with a filter is an aggregation; the server refuses it.
      proxy.answer('aggregate', {
        ok: 0,
        errmsg: 'not authorized to count',
        code: 13,
        codeName: 'Unauthorized',
      });
      await driver.findElement(By.css('.query-tab .query-run')).sendKeys(Key.ENTER);
      await until(async () => (await tabTexts(driver)).length > 0, {
        message: 'the count failure',
      });
      assert.deepEqual(await tabTexts(driver), ['could not count MongoDB documents: not authorized to count (code 13 Unauthorized)']);
      assert.equal(await position(driver), '1–3');
      await screenshot(driver, 'query-count-failed');
    } finally {
      proxy.answer('aggregate', undefined);
      proxy.close();
    }
  });
});
