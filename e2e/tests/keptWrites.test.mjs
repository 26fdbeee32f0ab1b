// A write the page did not see end, in the real window against the real
// FerretDB server behind the test proxy: a bulk update of every document of
// the collection, held by the proxy while the page's web process is killed.
// The program loads its page again; the user reads the rows again, which are
// editable on their old values while the update has not landed; when the
// proxy lets it land (answered as MongoDB 7.0 answers an update of 300
// documents: FerretDB refuses the scoped filter of a bulk write), the page
// lists it with its counts, naming the collection, and the rows read since
// ask for a rerun before any edit.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { ascendingIndex, bridgeCall, launch, makeHome, removeHome, until, untilFrame } from '../lib/app.mjs';
import { windowAt } from '../lib/dialogLayout.mjs';
import { proxyTo } from '../lib/mongoProxy.mjs';
import { otherClient } from '../lib/otherClient.mjs';
import { centre, realPointer } from '../lib/pointer.mjs';
import { pageKiller, processRuns } from '../lib/processes.mjs';
import {
  chooseMenuEntry,
  chord,
  dialogNamed,
  focusField,
  keys,
  openWorkspace,
  runQuery,
  screenshot,
  typeSource,
  typeValue,
  valueCell,
} from '../lib/workspaceUi.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const DATABASE = 'keptwrites';
const COLLECTION = 'orders';
const TRAY = 'Changes that ended while the page was reloading';
const TOLD = `Kept writes / ${DATABASE}.${COLLECTION}: Bulk update set status on 300 of 300 matched documents. Loaded results are stale; rerun the query to refresh.`;
const BULK_RERUN = 'Rerun the query after the bulk update for a fresh snapshot before editing.';

/** The page's reason the first row of the active tab cannot be edited now ("" when it can). */
const rowReason = (driver) =>
  driver.executeScript(() => {
    const model = window.__velnorWorkspace;
    const record = model.workspace(model.drafts.active);
    const group = record.groups[record.activeGroup];
    const tab = group.tabs.find((candidate) => candidate.id === group.active);
    const run = model.tabs.queryRuntime(record.id, tab);
    return run?.result ? model.documentEditReason(record.id, tab, run.result.documents[0]) : undefined;
  });

/** The texts of the tray of changes that ended while the page was away. */
const told = (driver) =>
  driver.executeScript((tray) => [...document.querySelectorAll(`section[aria-label="${tray}"] p`)].map((p) => p.textContent), TRAY);

/**
 * The program started with the log of the assets it serves (the page loaded
 * again is the next one listed), its connection "Kept writes" through `proxy`
 * saved and connected by the bridge; its web process found and killed by
 * `pageKiller`. Answers {app, home, served, webProcess, killPage, id}.
 */
async function keptApp(proxy) {
  const home = makeHome();
  const assetLog = path.join(home, 'assets.log');
  const served = () => (existsSync(assetLog) ? readFileSync(assetLog, 'utf8').split('\n').filter(Boolean) : []);
  const app = await launch({ home, env: { VELNOR_ASSET_LOG: assetLog }, reattachable: true });
  try {
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    const { id } = await bridgeCall(driver, 'create_connection', { draft: { name: 'Kept writes', uri: proxy.uri }, appearance: {} });
    await bridgeCall(driver, 'connect_connection', { id });
    return { app, home, served, ...pageKiller(app, served), id };
  } catch (error) {
    await app.close();
    removeHome(home);
    throw error;
  }
}

describe('a bulk update running when the web process dies', () => {
  let proxy;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    proxy = await proxyTo(serverUri);
  });
  after(() => proxy?.close());

  it('is told after the reload with its counts, and marks the rows read again before it landed', async () => {
    const { app, home, served, killPage, id } = await keptApp(proxy);
    try {
      let { driver } = app;
      await bridgeCall(driver, 'drop_collection', {
        id,
        database: DATABASE,
        collection: COLLECTION,
      }).catch(() => {});
      for (const n of [1, 2, 3])
        await bridgeCall(driver, 'insert_document', {
          id,
          database: DATABASE,
          collection: COLLECTION,
          source: `{_id: ${n}, status: "new"}`,
        });
      await openWorkspace(driver, id, COLLECTION, DATABASE);
      await runQuery(driver);

      // Edit value on status, the whole collection, counted as MongoDB counts
      // (FerretDB refuses the count's pipeline).
      const pointer = await realPointer(app.pid());
      await focusField(driver, 'status');
      await chord(driver, [Key.SHIFT], Key.F10);
      await chooseMenuEntry(driver, 'Edit value');
      const dialog = await dialogNamed(driver, 'Edit value');
      await typeSource(driver, '"shipped"');
      await pointer.click(await centre(driver, await dialog.findElement(By.xpath(".//label[.//input[@value='collection']]"))));
      await until(() => dialog.findElement(By.css('input[value="collection"]')).isSelected(), {
        message: 'the whole collection chosen',
      });
      proxy.answer('aggregate', {
        cursor: {
          firstBatch: [{ _id: 1, n: 300 }],
          id: 0n,
          ns: `${DATABASE}.${COLLECTION}`,
        },
        ok: 1,
      });
      await dialog.findElement(By.xpath(".//button[normalize-space()='Update documents…']")).sendKeys(Key.ENTER);
      const confirm = await dialogNamed(driver, 'Confirm bulk update');
      proxy.answer('aggregate', undefined);

      // Apply: the server works on it (the proxy holds its answer) while the page's web process dies.
      proxy.answer('update', 'hold');
      await confirm.findElement(By.xpath(".//button[normalize-space()='Update 300 documents']")).sendKeys(Key.ENTER);
      await until(() => proxy.held() === 1, {
        message: 'the bulk update to reach the server',
      });
      const page = served()[0];
      const before = await killPage();
      await until(() => served().slice(before).includes(page), {
        timeout: 30000,
        message: 'the page to be loaded again',
      });
      driver = await app.reattach();
      await untilFrame(driver);
      proxy.answer('update', undefined);

      // The user reads the rows again: the update has not landed, so they stand editable as read.
      await openWorkspace(driver, id, COLLECTION, DATABASE);
      await runQuery(driver);
      assert.equal(await rowReason(driver), '');
      assert.deepEqual(await told(driver), []);

      // The update lands: 300 matched, 300 changed.
      proxy.release({ n: 300, nModified: 300, ok: 1 });
      const texts = await until(() => told(driver).then((found) => (found.length > 0 ? found : null)), {
        timeout: 20000,
        message: 'the bulk update told on the page loaded again',
      });
      assert.deepEqual(texts, [TOLD]);
      assert.equal(await rowReason(driver), BULK_RERUN);
      await screenshot(driver, 'kept-bulk-update');

      // Told once: dismissed, it does not come back with the next page.
      const tray = await driver.findElement(By.css(`section[aria-label="${TRAY}"]`));
      await tray.findElement(By.xpath(".//button[normalize-space()='Dismiss']")).sendKeys(Key.ENTER);
      await until(() => told(driver).then((found) => found.length === 0), {
        message: 'the notice dismissed',
      });
      // Dismissed, it is confirmed: the program keeps it no longer.
      await until(
        () =>
          bridgeCall(driver, 'kept_outcomes', {
            channel: '__CHANNEL__:1',
          }).then((kept) => kept.outcomes.length === 0),
        {
          message: 'the outcome confirmed',
        },
      );
    } finally {
      proxy.answer('update', undefined);
      proxy.release({ n: 0, nModified: 0, ok: 1 });
      await app.close();
      removeHome(home);
    }
  });
});

// Every kind of change in flight when the web process dies, held by the proxy
// and let go at a chosen moment after the death: 0, 20, 100 and 500 ms, and
// once while the web process is stopped (the answer reaches a page that can
// no longer handle it), then killed. The eight changes are sent by the page
// itself, named by its page load as its own calls are, at once per death: a
// save, a delete and a bulk update answered as MongoDB 7.0 answers them
// (FerretDB refuses their filters), and an insert, a rename, a drop, a view
// change (FerretDB refuses views with 238: that refusal is the outcome) and
// an index create run by the server when let go. After the reload each is
// told once, as what it was, the renamed and dropped collections' tabs
// follow; a second death before Dismiss tells them again; once dismissed,
// never.
describe('changes whose answer comes as the web process dies', () => {
  // A database of this run's own (a run repeated on one server finds the last one's).
  const DB = `keptchanges${Date.now().toString(36)}`;
  const PLACE = `Kept writes / ${DB}.`;
  const object = (fields) => ({
    type: 'object',
    fields: Object.entries(fields).map(([name, value]) => ({ name, value })),
  });
  const int = (value) => ({ type: 'int32', value });
  const CHANGES = [
    {
      command: 'save_document',
      held: 'update',
      collection: 'c_save',
      args: () => ({
        original: object({ _id: int(1), v: int(1) }),
        replacement: object({ _id: int(1), v: int(2) }),
      }),
      reply: { n: 1, nModified: 1, ok: 1 },
      text: 'Document saved successfully.',
    },
    {
      command: 'delete_document',
      held: 'delete',
      collection: 'c_delete',
      args: () => ({ original: object({ _id: int(1) }) }),
      reply: { n: 1, ok: 1 },
      text: 'Document deleted successfully.',
    },
    {
      command: 'insert_document',
      held: 'insert',
      collection: 'c_insert',
      args: () => ({ source: '{n: 1}' }),
      text: 'Document inserted successfully.',
    },
    {
      command: 'bulk_update',
      held: 'update',
      collection: 'c_bulk',
      args: () => ({ filter: null, path: ['status'], value: { type: 'string', value: 'shipped' } }),
      reply: { n: 300, nModified: 300, ok: 1 },
      text: 'Bulk update set status on 300 of 300 matched documents. Loaded results are stale; rerun the query to refresh.',
    },
    {
      command: 'rename_collection',
      held: 'renameCollection',
      collection: 'c_rename',
      args: (round) => ({ newName: `c_renamed${round}` }),
      text: 'Rename collection: Namespace outcome: applied.',
    },
    {
      command: 'drop_collection',
      held: 'drop',
      collection: 'c_drop',
      args: (round) => ({ confirmation: `${DB}.c_drop${round}` }),
      text: 'Drop collection: Namespace outcome: applied.',
    },
    {
      command: 'change_view',
      held: 'create',
      collection: 'v_recent',
      text: 'MongoDB rejected the view change (code 238 NotImplemented): create: support for field "viewOn" with value orders is not implemented yet.',
    },
    {
      command: 'create_index',
      held: 'createIndexes',
      collection: 'c_index',
      args: () => ({ definition: ascendingIndex('a') }),
      text: 'Created index a_1.',
    },
  ];
  // The window's size while these deaths happen: the smallest the program allows, and a large one.
  const SIZES = { 100: [800, 600], 500: [1600, 1000] };
  const VIEW_DB = 'keptviews';
  // Each round works on collections of its own: FerretDB keeps a dropped
  // collection's index in its SQLite file and refuses it when a collection
  // of the same name is indexed again.
  const argsOf = (change, id, round) =>
    change.command === 'change_view'
      ? // In a database of its own: a view change claims its whole database, which the rename and the drop hold meanwhile.
        {
          request: {
            id,
            database: VIEW_DB,
            name: change.collection,
            action: 'create',
            source: 'orders',
            pipeline: '[]',
            collation: '',
          },
        }
      : { id, database: DB, collection: `${change.collection}${round}`, ...change.args(round) };

  /** Sends a change from the page as its own client does, named by its page load, without waiting for the answer. */
  const pageSend = (driver, cmd, args) =>
    driver.executeScript(
      (cmd, args) => {
        void window.webkit.messageHandlers.velnor
          .postMessage(JSON.stringify({ cmd, args, page: window.__velnorPageLoad }))
          .catch(() => {});
      },
      cmd,
      args,
    );
  const trayTexts = (driver) =>
    driver.executeScript((tray) => [...document.querySelectorAll(`section[aria-label="${tray}"] p`)].map((p) => p.textContent), TRAY);
  const tabCollections = (driver, id) =>
    driver.executeScript((id) => window.__velnorWorkspace.tabs.connectionTabs(id).map(({ tab }) => tab.collection), id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  let proxy;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    proxy = await proxyTo(serverUri);
  });
  after(() => proxy?.close());

  it('tells each once after the reload, again after a second death before Dismiss, and never once dismissed', async () => {
    const { app, home, served, webProcess, id } = await keptApp(proxy);
    let driver = app.driver;
    const letGo = () => {
      for (const change of CHANGES) {
        if (change.reply) proxy.release(change.reply, change.held);
        else proxy.forward(change.held);
      }
    };
    const unhold = () => {
      for (const change of CHANGES) proxy.answer(change.held, undefined);
    };
    // The web process dies (`way`: the moment the answers are let go after
    // it, or "stopped"); the page is loaded again and the session follows it.
    const death = async (way) => {
      const page = served()[0];
      const before = served().length;
      const web = Number(webProcess());
      assert.ok(web, "the program's web process");
      if (way === 'stopped') {
        process.kill(web, 'SIGSTOP');
        letGo();
        // The answers are sent to the stopped page within milliseconds of the server's.
        await sleep(1000);
        process.kill(web, 'SIGKILL');
      } else {
        process.kill(web, 'SIGKILL');
        if (way !== undefined) {
          await sleep(way);
          letGo();
        }
      }
      await until(() => !processRuns(web), {
        message: 'the web process to end',
      });
      await until(() => served().slice(before).includes(page), {
        timeout: 30000,
        message: 'the page to be loaded again',
      });
      driver = await app.reattach();
      await untilFrame(driver);
    };
    // The tray's lines once there are as many as `expected`; a failure says which were told.
    const told = async (expected) => {
      let last = [];
      try {
        return await until(
          async () => {
            last = await trayTexts(driver);
            return last.length >= expected.length ? last : null;
          },
          { timeout: 20000, message: 'the changes told on the page loaded again' },
        );
      } catch (error) {
        throw new Error(`${expected.length} changes, ${last.length} told: ${JSON.stringify(last)}\n${error.message}`);
      }
    };
    try {
      await openWorkspace(driver, id, 'c_save', DB);
      for (const [round, way] of [0, 20, 100, 500, 'stopped'].entries()) {
        // Each told once, naming its collection (a view its view), in the words its own screen uses; in the order the answers came.
        const expected = CHANGES.map((change) =>
          change.command === 'change_view'
            ? `Kept writes / ${VIEW_DB}.${change.collection}: ${change.text}`
            : `${PLACE}${change.collection}${round}: ${change.text}`,
        ).sort();
        // The collections as each change finds them, and tabs on the two whose name goes.
        for (const collection of ['c_save', 'c_delete', 'c_bulk', 'c_rename', 'c_drop', 'c_index'])
          await bridgeCall(driver, 'insert_document', {
            id,
            database: DB,
            collection: `${collection}${round}`,
            source: '{_id: 1, v: 1, a: 1}',
          });
        await driver.executeScript(
          (id, database, names) => {
            const model = window.__velnorWorkspace;
            for (const collection of names) model.tabs.open(id, database, collection, 'new');
            model.flush();
          },
          id,
          DB,
          [`c_rename${round}`, `c_drop${round}`],
        );
        if (way in SIZES) {
          await windowAt(driver, ...SIZES[way]);
          // Without a picture at the new size before the death, WebKitWebDriver's first one after the reload comes out black.
          await screenshot(driver, `kept-changes-${SIZES[way].join('x')}-before`);
        }
        for (const change of CHANGES) proxy.answer(change.held, 'hold');
        for (const [index, change] of CHANGES.entries()) {
          await pageSend(driver, change.command, argsOf(change, id, round));
          await until(() => proxy.held() === index + 1, {
            message: `the ${change.command} to reach the server`,
          });
        }
        await death(way);
        unhold();
        const texts = await told(CHANGES);
        await sleep(500);
        const again = await trayTexts(driver);
        assert.deepEqual(again, texts, `nothing told twice (${way})`);
        assert.deepEqual([...texts].sort(), expected, `the eight told as what they were (${way})`);
        if (way in SIZES) {
          // The user sees that something was told: the tray's heading is in the window, and nothing covers it.
          const [width, height] = SIZES[way];
          await screenshot(driver, `kept-changes-${width}x${height}`);
          const seen = await driver.executeScript((tray) => {
            const heading = document.querySelector(`section[aria-label="${tray}"] h3`);
            const { top, bottom, left, right } = heading.getBoundingClientRect();
            // Where its words begin: a passing notice may stand over its right-hand end.
            const hit = document.elementFromPoint(left + 12, (top + bottom) / 2);
            return { top: Math.round(top), bottom: Math.round(bottom), height: innerHeight, covered: !heading.contains(hit) };
          }, TRAY);
          assert.ok(
            seen.top >= 0 && seen.bottom <= seen.height && !seen.covered,
            `the tray in view at ${width}×${height}: ${JSON.stringify(seen)}`,
          );
        }
        const tabs = await tabCollections(driver, id);
        assert.ok(
          tabs.includes(`c_renamed${round}`) && !tabs.includes(`c_rename${round}`) && !tabs.includes(`c_drop${round}`),
          `tabs followed (${way}): ${tabs}`,
        );
        if (way === 0) {
          await screenshot(driver, 'kept-changes-told');
          // A second death before the user read them: told again, each once.
          await death();
          assert.deepEqual([...(await told(CHANGES))].sort(), expected, 'told again after a second death');
          await sleep(500);
          assert.deepEqual([...(await trayTexts(driver))].sort(), expected, 'told again once');
        }
        // Read and dismissed: the next death tells only the next round's.
        for (;;) {
          const buttons = await driver.findElements(By.xpath(`//section[@aria-label="${TRAY}"]//button[normalize-space()='Dismiss']`));
          if (buttons.length === 0) break;
          await buttons[0].sendKeys(Key.ENTER);
          await until(() =>
            driver
              .findElements(By.xpath(`//section[@aria-label="${TRAY}"]//button[normalize-space()='Dismiss']`))
              .then((left) => left.length < buttons.length),
          );
        }
      }
    } finally {
      unhold();
      while (proxy.held() > 0) proxy.release({ ok: 1 });
      await app.close();
      removeHome(home);
    }
  });

  // A value edited in a row and saved as a user does, whose answer is let go
  // as the page dies. FerretDB refuses the save's filter: while the proxy holds
  // the update, the test writes the value as MongoDB 7.0 would have, and the
  // proxy answers as it answers one matched document.
  it('tells a save made in the grid once, again after a second death, and never once dismissed; the rows read again show the saved value, editable', async () => {
    const COLL = 'c_usersave';
    const SAVED = `${PLACE}${COLL}: Document saved successfully.`;
    const { app, home, served, killPage, id } = await keptApp(proxy);
    let driver = app.driver;
    /** Kills the web process, runs `then` at once after its death, and follows the page loaded again. */
    const death = async (then = () => {}) => {
      const page = served()[0];
      const before = await killPage();
      then();
      await until(() => served().slice(before).includes(page), { timeout: 30000, message: 'the page to be loaded again' });
      driver = await app.reattach();
      await untilFrame(driver);
    };
    /** The tray's lines once it has some, and a moment later: each told once. */
    const toldOnce = async () => {
      await until(() => trayTexts(driver).then((found) => found.length > 0), {
        timeout: 20000,
        message: 'the save told on the page loaded again',
      });
      await sleep(500);
      return trayTexts(driver);
    };
    const storedValue = () => otherClient(serverUri, `print(db.getSiblingDB(${JSON.stringify(DB)}).${COLL}.findOne({_id: 1}).v)`);
    try {
      await bridgeCall(driver, 'insert_document', { id, database: DB, collection: COLL, source: '{_id: 1, v: 1}' });
      await openWorkspace(driver, id, COLL, DB);
      await runQuery(driver);

      // The user edits v in the row and saves it by Enter; the server works on it (the proxy holds its answer).
      proxy.answer('update', 'hold');
      await focusField(driver, 'v');
      await keys(driver, Key.ENTER);
      await typeValue(driver, '2');
      await until(() => proxy.held() === 1, { message: 'the save to reach the server' });
      proxy.answer('update', undefined);
      await otherClient(serverUri, `db.getSiblingDB(${JSON.stringify(DB)}).${COLL}.updateOne({_id: 1}, {$set: {v: NumberInt(2)}})`);

      // The page dies; the answer comes 0 ms after.
      await death(() => proxy.release({ n: 1, nModified: 1, ok: 1 }, 'update'));
      assert.deepEqual(await toldOnce(), [SAVED]);
      assert.equal(await storedValue(), '2');
      // Read again, the row shows the saved value and stands editable, as the live page leaves it after a save.
      await openWorkspace(driver, id, COLL, DB);
      await runQuery(driver);
      await focusField(driver, 'v');
      assert.equal((await (await valueCell(driver, 'v')).getText()).trim(), 'int32 2');
      assert.equal(await rowReason(driver), '');
      await screenshot(driver, 'kept-grid-save');

      // A second death before the user read it: told again, once.
      await death();
      assert.deepEqual(await toldOnce(), [SAVED]);
      const dismiss = await driver.findElement(By.xpath(`//section[@aria-label="${TRAY}"]//button[normalize-space()='Dismiss']`));
      await dismiss.sendKeys(Key.ENTER);
      await until(() => trayTexts(driver).then((found) => found.length === 0), { message: 'the notice dismissed' });

      // Dismissed: the next page loaded never tells it.
      await death();
      await openWorkspace(driver, id, COLL, DB);
      await runQuery(driver);
      await sleep(1000);
      assert.deepEqual(await trayTexts(driver), []);
      assert.equal((await bridgeCall(driver, 'kept_outcomes', { channel: '__CHANNEL__:1' })).outcomes.length, 0);
    } finally {
      proxy.answer('update', undefined);
      while (proxy.held() > 0) proxy.release({ ok: 1 });
      await app.close();
      removeHome(home);
    }
  });
});
