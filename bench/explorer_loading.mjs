// The explorer over 10 databases of 1,000 collections each on FerretDB:
// the time from "Refresh explorer" until every collection count shows, beside
// the same list_databases, list_collections and list_view_names calls made
// directly from the page with 4 in flight (the floor); and a search keystroke
// until it is painted, beside re-filtering a plain list of the same 10,000
// names in the same page. Medians of alternating runs, measured in one run.
// Run in the test environment:
//   dbus-run-session -- bash scripts/test-env.sh node bench/explorer_loading.mjs
import { By, Key, launch, until } from '../e2e/lib/app.mjs';

const DATABASES = 10;
const COLLECTIONS = Number(process.env.BENCH_COLLECTIONS ?? 1000);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 7);
const uri = process.env.VELNOR_TEST_MONGODB_URI;
if (!uri) throw new Error('VELNOR_TEST_MONGODB_URI is not set: run through scripts/test-env.sh');

const app = await launch();
const { driver } = app;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
try {
  await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
  await driver.manage().setTimeouts({ script: 1800000 });
  const call = (cmd, args) =>
    driver.executeAsyncScript(
      (cmd, args, done) =>
        window.webkit.messageHandlers.velnor
          .postMessage(JSON.stringify({ cmd, args }))
          .then((reply) => done(JSON.parse(reply))),
      cmd,
      args,
    );
  const created = await call('create_connection', { draft: { name: 'Bench', uri } });
  const id = created.value.id;
  await call('connect_connection', { id });
  // The collections, 16 creations in flight.
  const failures = await driver.executeAsyncScript(
    (id, databases, collections, done) => {
      const post = (cmd, args) =>
        window.webkit.messageHandlers.velnor.postMessage(JSON.stringify({ cmd, args })).then((reply) => JSON.parse(reply));
      const jobs = [];
      for (let d = 0; d < databases; d++)
        for (let c = 0; c < collections; c++)
          jobs.push([`bench${d}`, `c${String(c).padStart(4, '0')}`]);
      let failed = 0;
      const worker = async () => {
        for (let job = jobs.shift(); job; job = jobs.shift()) {
          const reply = await post('create_collection', { id, database: job[0], collection: job[1] });
          if (!reply.ok) failed++;
        }
      };
      Promise.all(Array.from({ length: 16 }, worker)).then(() => done(failed));
    },
    id,
    DATABASES,
    COLLECTIONS,
  );
  if (failures > 0) throw new Error(`${failures} collections could not be created`);
  console.error('collections created');

  // Show the connection's workspace (the explorer loads on its own).
  await driver.executeScript((id) => window.__velnorWorkspace.connected(id), id);
  await driver.navigate().refresh();
  await until(() => driver.findElements(By.css('button[aria-label="Refresh explorer"]:enabled')).then((found) => found.length > 0), {
    timeout: 30000,
    message: 'the explorer, connected',
  });

  const direct = () =>
    driver.executeAsyncScript((id, done) => {
      const post = (cmd, args) =>
        window.webkit.messageHandlers.velnor.postMessage(JSON.stringify({ cmd, args })).then((reply) => JSON.parse(reply));
      const start = performance.now();
      (async () => {
        const names = (await post('list_databases', { id })).value;
        const queue = [...names];
        const worker = async () => {
          for (let database = queue.shift(); database !== undefined; database = queue.shift())
            await Promise.allSettled([post('list_collections', { id, database }), post('list_view_names', { id, database })]);
        };
        await Promise.all(Array.from({ length: 4 }, worker));
        done(performance.now() - start);
      })();
    }, id);
  const explorer = () =>
    driver.executeAsyncScript((databases, done) => {
      const refresh = document.querySelector('button[aria-label="Refresh explorer"]');
      const start = performance.now();
      refresh.click();
      const check = () => {
        const counts = [...document.querySelectorAll('.explorer-database .explorer-count')].map((count) => count.textContent);
        if (counts.length >= databases && counts.every((count) => count !== '-')) done(performance.now() - start);
        else if (performance.now() - start > 60000)
          done({ error: document.querySelector('.explorer')?.textContent.slice(0, 400) ?? 'no explorer' });
        else requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
    }, DATABASES);

  console.error('explorer shown');
  await direct();
  const first = await explorer();
  console.error('first load measured');
  if (typeof first !== 'number') throw new Error(`the explorer did not fill in: ${first.error}`);
  const loads = { direct: [], explorer: [] };
  for (let round = 0; round < ROUNDS; round++) {
    loads.direct.push(await direct());
    loads.explorer.push(await explorer());
  }

  // A keystroke that shows c0900 to c0999 of each database.
  const search = await driver.findElement(By.css('[aria-label="Search databases / collections"]'));
  await search.sendKeys('c09');
  const matching = Array.from({ length: COLLECTIONS }, (_, c) => `c${String(c).padStart(4, '0')}`).filter((name) =>
    name.includes('c09'),
  ).length;
  await until(async () => (await driver.findElements(By.css('.explorer-collection'))).length === DATABASES * matching, {
    timeout: 30000,
    message: 'the search result',
  });
  const keystroke = (which) =>
    driver.executeAsyncScript(
      (which, done) => {
        const painted = (start) => requestAnimationFrame(() => setTimeout(() => done(performance.now() - start)));
        if (which === 'explorer') {
          const input = document.querySelector('[aria-label="Search databases / collections"]');
          const next = input.value === 'c09' ? 'c099' : 'c09';
          const start = performance.now();
          input.value = next;
          input.dispatchEvent(new InputEvent('input', { bubbles: true, data: next.slice(-1) }));
          painted(start);
          return;
        }
        let list = document.getElementById('bench-plain-list');
        if (!list) {
          list = document.createElement('ul');
          list.id = 'bench-plain-list';
          list.style.cssText = 'position:fixed;left:0;top:0;height:300px;overflow:auto;z-index:1;background:inherit';
          for (let d = 0; d < 10; d++)
            for (const name of window.__benchNames) {
              const item = document.createElement('li');
              item.textContent = `bench${d}.${name}`;
              list.append(item);
            }
          document.body.append(list);
          list.dataset.search = 'c099';
        }
        const text = list.dataset.search === 'c09' ? 'c099' : 'c09';
        list.dataset.search = text;
        const start = performance.now();
        for (const item of list.children) item.hidden = !item.textContent.includes(text);
        painted(start);
      },
      which,
    );
  await driver.executeScript(
    (count) => (window.__benchNames = Array.from({ length: count }, (_, c) => `c${String(c).padStart(4, '0')}`)),
    COLLECTIONS,
  );
  console.error('loads measured');
  const keys = { explorer: [], plain: [] };
  await keystroke('plain');
  await keystroke('explorer');
  for (let round = 0; round < ROUNDS * 2; round++) {
    keys.plain.push(await keystroke('plain'));
    keys.explorer.push(await keystroke('explorer'));
  }
  await search.sendKeys(Key.ESCAPE);

  const ms = (value) => `${value.toFixed(1)} ms`;
  const load = { direct: median(loads.direct), explorer: median(loads.explorer) };
  const key = { plain: median(keys.plain), explorer: median(keys.explorer) };
  console.log(`${DATABASES} databases × ${COLLECTIONS} collections, medians of ${ROUNDS} alternating runs`);
  console.log(
    `every count shown: explorer ${ms(load.explorer)}, direct calls (4 in flight) ${ms(load.direct)}, ` +
      `ratio ${(load.explorer / load.direct).toFixed(2)}  target <= 1.3`,
  );
  console.log(
    `search keystroke to paint: explorer ${ms(key.explorer)}, plain list of ${DATABASES * COLLECTIONS} names ${ms(key.plain)}, ` +
      `ratio ${(key.explorer / key.plain).toFixed(2)}  target <= 2`,
  );
} finally {
  await app.close();
}
