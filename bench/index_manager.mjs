// The index manager in the real window against a plain table of the same
// rows, in one run on FerretDB: a collection with 64 indexes, and
//
// - the manager: from the dialog registry's opening (what "Manage indexes…"
//   calls) to the second animation frame after the dialog shows all 64 rows;
// - the plain table: from the same moment, the same list_indexes call through
//   the page's command client, then a fixed box with a plain HTML table of the
//   same six columns (name, keys, properties, size, used and three buttons per
//   row), to the second animation frame after it is shown.
//
// Both sides pay for the same command; the ratio manager / table is what the
// dialog's own work (its store, the row texts, the kit's modal frame with its
// backdrop and shadow) costs on top of drawing the rows at all. The second
// figure starts the clocks when the list_indexes answer reaches the page.
// Medians of alternating runs (BENCH_ROUNDS, default 15), after one warm-up
// of each.
//
// The window draws without accelerated compositing, as bench/result_grid.mjs
// explains: under Xvfb compositing goes through a software rasteriser whose
// cost would swamp both sides.
//
// Run in the test environment after a build:
//   dbus-run-session -- bash scripts/test-env.sh node bench/index_manager.mjs
import { By, launch, until } from '../e2e/lib/app.mjs';
import { toolsRequire } from './bench_documents.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 15);
const INDEXES = 64;
const DB = 'velnor_index_manager_bench';
const COLLECTION = 'indexed';
const uri = process.env.VELNOR_TEST_MONGODB_URI;
if (!uri) throw new Error('VELNOR_TEST_MONGODB_URI is not set: run through scripts/test-env.sh');

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => `${value.toFixed(1)} ms`;

async function withServer(body) {
  const { MongoClient } = toolsRequire('mongodb');
  const client = new MongoClient(uri);
  await client.connect();
  try {
    return await body(client.db(DB));
  } finally {
    await client.close();
  }
}

// 63 indexes beside _id_: single and compound keys, ascending and descending,
// some unique, so that the rows carry keys and badges of several lengths.
async function loadData(db) {
  await db.dropDatabase();
  const collection = db.collection(COLLECTION);
  await collection.insertMany(Array.from({ length: 200 }, (_, k) => ({ _id: k, n: k, group: k % 7, tag: `t${k % 13}` })));
  const specs = [];
  for (let i = 0; i < INDEXES - 1; i++) {
    const key =
      i % 3 === 0 ? { [`field${i}`]: 1 } : i % 3 === 1 ? { [`field${i}`]: -1, group: 1 } : { [`nested.f${i}`]: 1, tag: -1, n: 1 };
    specs.push({ key, name: `index_${String(i).padStart(2, '0')}`, ...(i % 5 === 0 ? { unique: true, sparse: true } : {}) });
  }
  await db.command({ createIndexes: COLLECTION, indexes: specs });
}

// The manager's listing is stamped as its answer reaches the page, at the
// same place as the table's: once the command client has read the reply.
function instrument(driver) {
  return driver.executeScript(() => {
    const api = window.__velnorIndexApi;
    const list = api.list;
    window.__indexBench = { arrived: 0 };
    api.list = (target) =>
      list(target).then((indexes) => {
        window.__indexBench.arrived = performance.now();
        return indexes;
      });
  });
}

// Opens the manager through the model's request and waits for every row.
function managerRun(driver, target) {
  return driver.executeAsyncScript(
    (target, count, done) => {
      const model = window.__velnorWorkspace;
      const start = performance.now();
      void model.dialogs.open('indexes', target);
      const look = () => {
        if (document.querySelectorAll('.index-list-table tbody tr').length < count) return requestAnimationFrame(look);
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            const end = performance.now();
            const time = end - start;
            const drawn = window.__indexBench.arrived > start ? end - window.__indexBench.arrived : NaN;
            const rows = document.querySelectorAll('.index-list-table tbody tr').length;
            model.dialogs.close('indexes');
            done({ time, drawn, rows });
          }),
        );
      };
      look();
    },
    target,
    INDEXES,
  );
}

// The same command, its rows as a plain table in a fixed box.
function tableRun(driver, target) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     try { (${drawTable})(arguments[0], done); } catch (error) { done({ error: String(error.stack ?? error) }); }`,
    target,
  );
}
function drawTable(target, done) {
  const start = performance.now();
  window.__velnorClient.call('list_indexes', target).then(
    (list) => {
      window.__indexBench.arrived = performance.now();
      const field = (spec, name) => spec.fields.find((entry) => entry.name === name)?.value;
      const host = document.createElement('div');
      host.style.cssText =
        'position:fixed;inset:5%;z-index:200;overflow:auto;padding:24px;background:var(--theme-panel, Canvas);font-size:var(--ui-font-size, 14px)';
      const table = document.createElement('table');
      table.style.cssText = 'width:100%;border-collapse:collapse';
      const head = table.createTHead().insertRow();
      for (const name of ['Name', 'Keys', 'Properties', 'Size', 'Used', 'Actions']) {
        const th = document.createElement('th');
        th.textContent = name;
        th.style.cssText = 'text-align:left;padding:6px 10px';
        head.append(th);
      }
      const body = table.createTBody();
      for (const index of list) {
        const row = body.insertRow();
        const key = field(index.spec, 'key');
        const keys = key.fields.map((entry) => `${entry.name}: ${entry.value.value}`).join(', ');
        const badges = ['unique', 'sparse', 'hidden'].filter((name) => field(index.spec, name)?.value === true).join(' ');
        const size = index.size === null ? '—' : `${(index.size / 1024).toFixed(1)} KB`;
        const used = index.accesses === null ? '—' : `${index.accesses} times`;
        for (const text of [index.name, keys, badges, size, used]) {
          const cell = row.insertCell();
          cell.textContent = text;
          cell.style.cssText = 'padding:6px 10px;border-bottom:1px solid var(--theme-border, #2e333c);vertical-align:top';
        }
        const actions = row.insertCell();
        for (const label of ['Edit', 'Hide', 'Drop']) {
          const button = document.createElement('button');
          button.type = 'button';
          button.textContent = label;
          actions.append(button);
        }
      }
      host.append(table);
      document.body.append(host);
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          const end = performance.now();
          const time = end - start;
          const drawn = end - window.__indexBench.arrived;
          const rows = body.rows.length;
          host.remove();
          done({ time, drawn, rows });
        }),
      );
    },
    (error) => done({ error: String(error?.message ?? error) }),
  );
}

console.error('loading the data');
await withServer(loadData);
const app = await launch({ env: { WEBKIT_DISABLE_COMPOSITING_MODE: '1' } });
const { driver } = app;
try {
  await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
  await driver.manage().setTimeouts({ script: 120000 });
  const call = (cmd, args) =>
    driver.executeAsyncScript(
      (cmd, args, done) =>
        window.__velnorClient.call(cmd, args).then(
          (value) => done({ value }),
          (error) => done({ error: String(error) }),
        ),
      cmd,
      args,
    );
  const created = await call('create_connection', { draft: { name: 'Index bench', uri } });
  const id = created.value.id;
  const connected = await call('connect_connection', { id });
  if (connected.error) throw new Error(`connecting failed: ${connected.error}`);
  await driver.executeScript((id) => window.__velnorWorkspace.connected(id), id);
  const target = { id, database: DB, collection: COLLECTION };
  await instrument(driver);
  const check = (result) => {
    if (result.error) throw new Error(result.error);
    if (result.rows !== INDEXES) throw new Error(`${result.rows} rows drawn, not ${INDEXES}`);
    if (!(result.drawn >= 0)) throw new Error('the listing answer was not stamped');
    return result;
  };
  check(await managerRun(driver, target));
  check(await tableRun(driver, target));
  const manager = [];
  const table = [];
  for (let round = 0; round < ROUNDS; round++) {
    manager.push(check(await managerRun(driver, target)));
    table.push(check(await tableRun(driver, target)));
    console.error(
      `  run: manager ${ms(manager.at(-1).time)} (${ms(manager.at(-1).drawn)} after the answer), ` +
        `table ${ms(table.at(-1).time)} (${ms(table.at(-1).drawn)} after the answer)`,
    );
  }
  const whole = { manager: median(manager.map((run) => run.time)), table: median(table.map((run) => run.time)) };
  const drawn = { manager: median(manager.map((run) => run.drawn)), table: median(table.map((run) => run.drawn)) };
  const ratio = whole.manager / whole.table;
  console.log(`Index manager against a plain table of the same ${INDEXES} indexes; medians of ${ROUNDS} alternating runs`);
  console.log('Measured with compositing off (WEBKIT_DISABLE_COMPOSITING_MODE=1), as bench/result_grid.mjs');
  console.log(
    `request to the second frame after all rows are shown (list_indexes included on both sides): ` +
      `manager ${ms(whole.manager)}, table ${ms(whole.table)}, ratio ${ratio.toFixed(2)}`,
  );
  console.log(
    `  of which from the list_indexes answer to the second frame: manager ${ms(drawn.manager)}, table ${ms(drawn.table)}, ` +
      `ratio ${(drawn.manager / drawn.table).toFixed(2)}`,
  );
} finally {
  await app.close();
  await withServer((db) => db.dropDatabase());
}
