// The result grid in the real window against a plain HTML table of the same
// data (row number, `_id` and the grid's four field columns as text, styled
// like the grid's rows) drawn in the same page, in one run on FerretDB:
//
// - a page of 100 nested ~4 KiB documents: from the last batch's arrival in
//   the page to the second animation frame after the grid shows it, against
//   the table parsing the same reply and drawing its rows (target <= 2.5x);
// - a page of 10,000 such documents, the same measure (target <= 0.5x);
// - scrolling each end to end at a fixed speed: p95 frame time (target
//   <= 1.5x the table's) and the longest frame (target <= 100 ms);
// - the 10,000-document page through the query tab, from "Run query" to the
//   second frame after the page is shown, against the back end alone reading
//   the same page through its dispatcher (`query_paging_bench --side ours`,
//   as the paging benchmark runs it; target <= 2x). The tab asks for the
//   collection's count with every run, and FerretDB answers a count by reading
//   the whole collection (about the cost of reading every document): the back
//   end alone asks for the same count beside its reading (`--count yes`), and
//   every run waits until the previous run's count has been answered, so that
//   no run pays for an earlier one's.
//
// Medians of alternating runs (BENCH_ROUNDS; the large page BENCH_BIG_ROUNDS).
//
// The window draws without accelerated compositing (WebKit's
// WEBKIT_DISABLE_COMPOSITING_MODE=1 in the program's environment): under Xvfb
// there is no GPU, and compositing goes through Mesa's software GL
// (llvmpipe), which spends seconds of processor time after each page is shown
// and makes even the plain table's frames take ~170 ms; frame times would then
// tell the software rasteriser's cost, not the page's. Drawn by WebKit's own
// painter, both the grid and the table pay only for their own style, layout
// and paint, as they would on a desktop whose compositing runs on a GPU.
// BENCH_COMPOSITING=both measures a second program with compositing on as well,
// for reference (its rows are not held to the targets); =on measures only that.
//
// Run in the test environment after a build:
//   dbus-run-session -- bash scripts/test-env.sh node bench/result_grid.mjs
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { By, launch, until } from '../e2e/lib/app.mjs';
import { nestedDocument, toolsRequire } from './bench_documents.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 5);
const SCROLL_SPEED = Number(process.env.BENCH_SCROLL_SPEED ?? 18000); // pixels per second
const BIG = Number(process.env.BENCH_DOCUMENTS ?? 10000);
const SMALL = 100;
// The large page is read once, with the small page's runs as its warm-up: a
// second run of it in the same tab has stalled here, and FerretDB takes
// minutes over each.
const BIG_ROUNDS = Number(process.env.BENCH_BIG_ROUNDS ?? 1);
const DB = 'velnor_grid_bench';
const COLLECTION = 'nested';
const uri = process.env.VELNOR_TEST_MONGODB_URI;
if (!uri) throw new Error('VELNOR_TEST_MONGODB_URI is not set: run through scripts/test-env.sh');
const benchBinary = path.join(process.env.VELNOR_BUILD ?? path.join(root, 'build'), 'query_paging_bench');
const COMPOSITING = process.env.BENCH_COMPOSITING ?? 'off';
if (!['off', 'on', 'both'].includes(COMPOSITING)) throw new Error(`BENCH_COMPOSITING is off, on or both, not ${COMPOSITING}`);
const MODES = {
  off: {
    env: { WEBKIT_DISABLE_COMPOSITING_MODE: '1' },
    title: "compositing off (WEBKIT_DISABLE_COMPOSITING_MODE=1): the page drawn by WebKit's own painter, as the targets are held",
    held: true,
  },
  on: {
    env: {},
    title:
      'compositing on, for reference only: under Xvfb it draws through Mesa llvmpipe (software GL), ' +
      'whose cost decides the frame times of the table and the grid alike',
    held: false,
  },
};

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${value.toFixed(1)} ms`;

async function loadData() {
  const { MongoClient } = toolsRequire('mongodb');
  const client = new MongoClient(uri);
  await client.connect();
  try {
    const db = client.db(DB);
    await db.dropDatabase();
    for (let from = 0; from < BIG; from += 1000)
      await db.collection(COLLECTION).insertMany(Array.from({ length: 1000 }, (_, k) => nestedDocument(from + k)));
  } finally {
    await client.close();
  }
}

function backEndAlone() {
  const argv = [
    '--side',
    'ours',
    '--uri',
    uri,
    '--db',
    DB,
    '--coll',
    COLLECTION,
    '--documents',
    String(BIG),
    '--session',
    String(BIG),
    '--count',
    'yes',
  ];
  return new Promise((resolve, reject) => {
    const child = spawn(benchBinary, argv, { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (data) => (out += data));
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) return reject(new Error(`query_paging_bench exited ${code}`));
      const result = JSON.parse(out.trim().split('\n').pop());
      if (result.documents !== BIG) return reject(new Error(`query_paging_bench read ${result.documents} documents`));
      resolve(result.wall * 1000);
    });
  });
}

// In the page: every query reply passes through a wrapper that stamps the
// arrival of a run's last batch and keeps the run's reply texts for the table.
// Only the run the benchmark starts is followed (by its query ids): other
// parts of the page may start queries of their own meanwhile.
function instrument(driver) {
  return driver.executeScript(() => {
    const handler = window.webkit.messageHandlers.velnor;
    const original = handler.postMessage;
    const bench = (window.__gridBench = {
      // Held by the page: the web view hands out the handler's script object
      // afresh once nothing holds it and it has been collected, and the fresh
      // one lacks the wrapper below, so runs would go by unseen.
      handler,
      replies: [],
      last: 0,
      wrapped: 0,
      waiting: 0,
      page: 0,
      arrived: 0,
      armed: false,
      ids: new Set(),
      others: [],
    });
    handler.postMessage = function postMessage(message) {
      let query = false;
      if (/^\{"cmd":"start_query"/.test(message)) {
        if (bench.armed) {
          bench.armed = false;
          query = true;
          Object.assign(bench, { replies: [], waiting: 0, page: 0, ids: new Set() });
        } else bench.others.push(message.slice(0, 300));
      } else if (/^\{"cmd":"next_query_batch"/.test(message)) {
        query = bench.ids.has(JSON.parse(message).args.queryId);
        if (query) bench.page += performance.now() - bench.arrived;
      }
      const sent = performance.now();
      if (query) bench.wrapped++;
      return original.call(handler, message).then((reply) => {
        if (query) {
          const text = String(reply);
          bench.arrived = performance.now();
          bench.waiting += bench.arrived - sent;
          bench.replies.push(text);
          const id = JSON.parse(text).value?.queryId;
          if (id) bench.ids.add(id);
        }
        return reply;
      });
    };
  });
}

// One run of the tab's query: from the click on "Run query" and from the last
// batch's arrival, to the second frame after the grid shows `rows` documents.
function gridRun(driver, id, rows) {
  return driver.executeAsyncScript(
    (id, rows, done) => {
      const bench = window.__gridBench;
      bench.arrived = 0;
      bench.armed = true;
      // The shown tab's: another tab's parts may stay in the page, hidden.
      const shownOne = (selector) => [...document.querySelectorAll(selector)].find((element) => element.getClientRects().length > 0);
      const shown = () =>
        shownOne(`.result-grid-scroll[data-rows="${rows}"] [data-row-index]`) !== undefined &&
        shownOne('.query-run')?.textContent === 'Run query';
      // What keeps the run button from starting a run, as the tab decides it.
      const guards = () => {
        const model = window.__velnorWorkspace;
        return `connected ${model.session(id).connected}, blocked ${model.runBlocked(id)}, restoring ${model.restoring(id)}`;
      };
      const asked = performance.now();
      let clicked = 0;
      const check = () => {
        try {
          look();
        } catch (error) {
          done({ error: String(error.stack ?? error) });
        }
      };
      // As a user does: the click once the button can take it.
      const press = () => {
        const button = shownOne('.query-run');
        if (button?.disabled !== false) {
          if (performance.now() - asked > 30000)
            return done({ error: `the run button stayed disabled for 30 s: ${button?.textContent}; ${guards()}` });
          return requestAnimationFrame(press);
        }
        clicked = performance.now();
        button.click();
        requestAnimationFrame(check);
      };
      const look = () => {
        // The button takes the click by starting the run at once.
        if (bench.armed && performance.now() - clicked > 5000)
          return done({ error: `a click on an enabled "Run query" started no query: ${guards()}` });
        // Within the script timeout, so that a stalled run says where it stood.
        if (performance.now() - clicked > 540000)
          return done({
            error:
              `the page was not shown: ${document.querySelector('.result-position')?.textContent}, ` +
              `${document.querySelector('.result-grid-scroll')?.dataset.rows} rows, ` +
              `${document.querySelector('.query-tab [role="alert"], .query-tab [role="status"]')?.textContent}, ` +
              `button "${shownOne('.query-run')?.textContent}", ${bench.replies.length} replies, last arrived ${bench.arrived ? Math.round(performance.now() - bench.arrived) : '-'} ms ago`,
          });
        // Shown with the run over: the last reply has arrived.
        if (!bench.arrived || !shown()) return requestAnimationFrame(check);
        requestAnimationFrame(() => {
          const end = performance.now();
          done({
            arrival: end - bench.arrived,
            click: end - clicked,
            replies: bench.replies.length,
            waiting: bench.waiting,
            page: bench.page,
            others: bench.others.splice(0),
            disabled: clicked - asked,
          });
        });
      };
      requestAnimationFrame(press);
    },
    id,
    rows,
  );
}

// The same page as a plain table over the grid: the last reply parsed (the
// earlier ones before the clock starts, as the grid had them), every row drawn.
function tableRun(driver) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     try { (${drawTable})(done); } catch (error) { done({ error: String(error.stack ?? error) }); }`,
  );
}
function drawTable(done) {
  {
    const texts = window.__gridBench.replies;
    const earlier = texts.slice(0, -1).flatMap((text) => JSON.parse(text).value.documents);
    const grid = document.querySelector('.result-grid-scroll');
    const box = grid.getBoundingClientRect();
    const columns = [...grid.querySelectorAll('th[data-column]')].map((th) => th.dataset.column.slice('field:'.length));
    const host = document.createElement('div');
    host.style.cssText =
      `position:fixed;left:${box.left}px;top:${box.top}px;width:${box.width}px;height:${box.height}px;` +
      'overflow:auto;z-index:50;background:var(--surface, Canvas);font-size:var(--result-font-size, 12px)';
    document.body.append(host);
    const cellText = (value) => {
      if (value === undefined) return '(absent)';
      if (value.type === 'object') return `{${value.fields.length} fields}`;
      if (value.type === 'array') return `[${value.values.length} items]`;
      if ('value' in value) return String(value.value);
      return value.iso ?? value.milliseconds ?? value.type;
    };
    const start = performance.now();
    const documents = earlier.concat(JSON.parse(texts[texts.length - 1]).value.documents);
    const table = document.createElement('table');
    table.style.cssText = 'border-collapse:collapse;table-layout:fixed;width:max-content';
    const head = table.createTHead().insertRow();
    for (const name of ['#', '_id', ...columns]) {
      const th = document.createElement('th');
      th.textContent = name;
      th.style.cssText = 'position:sticky;top:0;width:200px;text-align:left;padding:6px 8px;background:var(--surface, Canvas)';
      head.append(th);
    }
    const body = table.createTBody();
    documents.forEach((document, index) => {
      const row = body.insertRow();
      const fields = new Map(document.fields.map((field) => [field.name, field.value]));
      for (const text of [String(index + 1), cellText(fields.get('_id')), ...columns.map((name) => cellText(fields.get(name)))]) {
        const cell = row.insertCell();
        cell.textContent = text;
        cell.style.cssText = 'height:35px;padding:0 8px;overflow:hidden;white-space:nowrap;text-overflow:ellipsis';
      }
    });
    host.append(table);
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        const time = performance.now() - start;
        window.__gridBenchTable = host;
        done({ time, rows: body.rows.length });
      }),
    );
  }
}

// The pager shows "…" for the total until the run's count is answered (or
// has failed).
const countAnswered = (driver) =>
  until(
    () =>
      driver.executeScript(() => {
        const text = document.querySelector('.result-position')?.textContent;
        return text !== undefined && !text.includes('…');
      }),
    { timeout: 120000, interval: 50, message: "the run's count" },
  );

const removeTable = (driver) => driver.executeScript(() => window.__gridBenchTable?.remove());

// Scrolls an element from top to bottom at a fixed speed, one step per frame;
// returns the frame times.
function scrollRun(driver, which, speed) {
  return driver.executeAsyncScript(
    (which, speed, done) => {
      const scroller = which === 'grid' ? document.querySelector('.result-grid-scroll') : window.__gridBenchTable;
      scroller.scrollTop = 0;
      const frames = [];
      requestAnimationFrame((first) => {
        let previous = first;
        const step = (now) => {
          frames.push(now - previous);
          previous = now;
          const end = scroller.scrollHeight - scroller.clientHeight;
          scroller.scrollTop = Math.min(end, ((now - first) / 1000) * speed);
          if (scroller.scrollTop >= end - 1) return done({ frames, height: scroller.scrollHeight });
          requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      });
    },
    which,
    speed,
  );
}

const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))];

async function measureMode(mode) {
  const app = await launch({ env: mode.env });
  const { driver } = app;
  try {
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    await driver.manage().setTimeouts({ script: 600000 });
    const call = (cmd, args) =>
      driver.executeAsyncScript(
        (cmd, args, done) =>
          window.webkit.messageHandlers.velnor.postMessage(JSON.stringify({ cmd, args })).then((reply) => done(JSON.parse(reply))),
        cmd,
        args,
      );
    const created = await call('create_connection', { draft: { name: 'Grid bench', uri } });
    const id = created.value.id;
    const connected = await call('connect_connection', { id });
    if (!connected.ok) throw new Error(`connecting failed: ${JSON.stringify(connected.error)}`);
    // The connection's workspace, shown as after a start.
    await driver.executeScript((id) => window.__velnorWorkspace.connected(id), id);
    await driver.navigate().refresh();
    await until(() => driver.findElements(By.css('button[aria-label="Refresh explorer"]:enabled')).then((found) => found.length > 0), {
      timeout: 30000,
      message: 'the workspace, connected',
    });
    // 10,000 documents of ~4 KiB exceed the default result budget: the largest
    // choice of Settings → Queries, as the paging benchmark reads them.
    await driver.executeScript(() => (window.__velnorWorkspace.resultBudgetMib = 256));
    await instrument(driver);
    const openTab = (limit) =>
      driver.executeScript(
        (id, database, collection, limit) => {
          const model = window.__velnorWorkspace;
          const tab = model.tabs.open(id, database, collection, 'focus');
          model.edit(id, model.tabs.tab(id, tab), { limit });
        },
        id,
        DB,
        COLLECTION,
        limit,
      );
    await openTab(SMALL);
    await until(() => driver.findElements(By.css('.query-run:enabled')).then((found) => found.length > 0), {
      message: 'the query tab',
    });

    const measurePage = async (rows, rounds, warmUp) => {
      const grid = [];
      const click = [];
      const table = [];
      const check = (result) => {
        if (result.error) throw new Error(result.error);
        return result;
      };
      if (warmUp) {
        const warm = check(await gridRun(driver, id, rows));
        await countAnswered(driver);
        for (const other of warm.others) console.error(`  another query meanwhile: ${other}`);
        if (warm.disabled > 100) console.error(`  the run button was disabled for ${ms(warm.disabled)} before the click`);
        console.error(
          `  warm-up: ${warm.replies} replies, ${ms(warm.waiting)} waiting for them, ${ms(warm.page)} in the page between them, ${ms(warm.click)} in all`,
        );
        const first = await tableRun(driver);
        if (first.error) throw new Error(first.error);
        if (first.rows !== rows) throw new Error(`the table drew ${first.rows} rows`);
        await removeTable(driver);
      }
      for (let round = 0; round < rounds; round++) {
        const run = check(await gridRun(driver, id, rows));
        await countAnswered(driver);
        for (const other of run.others) console.error(`  another query meanwhile: ${other}`);
        if (run.disabled > 100) console.error(`  the run button was disabled for ${ms(run.disabled)} before the click`);
        grid.push(run.arrival);
        click.push(run.click);
        const plain = await tableRun(driver);
        if (plain.error) throw new Error(plain.error);
        if (plain.rows !== rows) throw new Error(`the table drew ${plain.rows} rows`);
        console.error(
          `  run: ${run.replies} replies, ${ms(run.waiting)} waiting for them, ${ms(run.page)} in the page between them, ` +
            `${ms(run.click)} in all; last batch to the second frame ${ms(run.arrival)}, table ${ms(plain.time)}`,
        );
        table.push(plain.time);
        if (round < rounds - 1) await removeTable(driver);
      }
      const wrapped = await driver.executeScript(() => window.__gridBench.wrapped);
      if (wrapped === 0) throw new Error('the query replies were not seen');
      return { grid: median(grid), click: median(click), table: median(table) };
    };

    console.error('100 documents');
    const small = await measurePage(SMALL, ROUNDS * 2, true);
    await removeTable(driver);
    await openTab(BIG);
    await until(() => driver.findElements(By.css('.query-run:enabled')).then((found) => found.length > 0), {
      message: 'the query tab',
    });
    console.error('10,000 documents');
    const big = await measurePage(BIG, BIG_ROUNDS, false);
    console.error('scrolling');
    const tableScroll = await scrollRun(driver, 'table', SCROLL_SPEED);
    await removeTable(driver);
    const gridScroll = await scrollRun(driver, 'grid', SCROLL_SPEED);
    console.error('the back end alone');
    const alone = [];
    for (let round = 0; round < BIG_ROUNDS; round++) alone.push(await backEndAlone());
    const backEnd = median(alone);

    const verdict = (met) => (mode.held ? (met ? 'met' : 'MISSED') : `${met ? 'within' : 'over'} (reference only)`);
    const report = (label, ratio, target, met) =>
      console.log(`${label}, ratio ${ratio.toFixed(2)}  target ${target}: ${verdict(met)}`);
    const p95 = { grid: percentile(gridScroll.frames, 0.95), table: percentile(tableScroll.frames, 0.95) };
    const longest = Math.max(...gridScroll.frames);
    console.log(
      `Result grid against a plain table of the same data; medians of ${ROUNDS * 2} alternating runs of 100 documents, ${BIG_ROUNDS} of 10,000`,
    );
    console.log(`Measured with ${mode.title}`);
    report(
      `100 nested documents, last batch to the second frame: grid ${ms(small.grid)}, table ${ms(small.table)}`,
      small.grid / small.table,
      '<= 2.5',
      small.grid / small.table <= 2.5,
    );
    report(
      `10,000 nested documents, last batch to the second frame: grid ${ms(big.grid)}, table ${ms(big.table)}`,
      big.grid / big.table,
      '<= 0.5',
      big.grid / big.table <= 0.5,
    );
    report(
      `scrolling end to end at ${SCROLL_SPEED} px/s (${gridScroll.frames.length} and ${tableScroll.frames.length} frames): ` +
        `p95 frame grid ${ms(p95.grid)}, table ${ms(p95.table)}`,
      p95.grid / p95.table,
      '<= 1.5',
      p95.grid / p95.table <= 1.5,
    );
    console.log(
      `  longest grid frame ${ms(longest)} (the table's longest ${ms(Math.max(...tableScroll.frames))})  target <= 100 ms: ${verdict(longest <= 100)}`,
    );
    report(
      `10,000 documents through the query tab, "Run query" to the second frame: ${ms(big.click)}, ` +
        `back end alone (query_paging_bench --side ours) ${ms(backEnd)}`,
      big.click / backEnd,
      '<= 2',
      big.click / backEnd <= 2,
    );
  } finally {
    await app.close();
  }
}

console.error('loading the data');
await loadData();
for (const name of COMPOSITING === 'both' ? ['off', 'on'] : [COMPOSITING]) {
  console.error(`compositing ${name}`);
  await measureMode(MODES[name]);
}
