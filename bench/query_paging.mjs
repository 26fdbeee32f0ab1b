// The paging benchmark: what a user's paging through a collection costs the
// program, against the floor (a bare libmongoc cursor writing libbson's
// relaxed Extended JSON) and the peers a user would pick instead (the
// MongoDB Node.js driver with EJSON.stringify; mongosh printing the same
// documents as JSON), in one run on the FerretDB test server, with the ratios
// and the targets printed at the end. Run in the test environment:
//
//   dbus-run-session -- bash scripts/test-env.sh node bench/query_paging.mjs [--scale 0.01]
//
// `--scale` shrinks every data set for a quick check; the figures we report
// are those of the full sets (scale 1).
//
// Data sets: 1,000,000 small flat documents, 100,000 nested documents of
// about 4 KiB, and 200 documents of about 1 MiB. How they are read on
// FerretDB:
// - A large collection is read as consecutive sessions of 10,000 documents,
//   each from the collection's start: FerretDB skips by reading, so a deep
//   `skip` exceeds the server's 5 s limit. FerretDB stops reading at a find's
//   limit, so the collection holds the documents one session reads.
// - The 1 MiB set is read with 20 documents per batch (sessions of 20):
//   FerretDB does not cap a reply at 16 MiB, and the driver refuses the
//   100 MB reply that a batch of 100 would be.
// Every client reads the same sessions with the same find (empty filter,
// sort and projection, batches of 100, maxTimeMS 5000) in its own process.
// The clients of one data set run side by side, so that the server's pace
// does not multiply the run time; CPU time and peak RSS are each process's
// own. `--one-at-a-time` runs them one after another instead: each client's
// sleeps then show what it pays on a machine that is not busy with the
// others (where a woken thread often gets a core of its own at once).
//
// Measured per client: CPU seconds (user + system) per million documents
// over the reads, documents per second, time to the first batch, p50/p95
// batch latency (a reply of ours; 100 documents of the others) and the
// process's peak RSS. Ours is also run on a tenth of each set: its peak RSS
// must stay flat as the set grows tenfold.
//
// Second row, through the real window (WebDriver): documents delivered to
// page JavaScript, parsed, through the command bridge (the CPU of the
// program's process plus its web processes, read from /proc), against the
// Node.js driver handing the same documents to JavaScript in a Node process
// (its own CPU), on a tenth of each set (`--window-scale`).
//
// Third row, "Next to the next page": a user paging quickly through 10,000
// documents (times `--scale`, at least 1,000) in pages of 500, sorted by a
// field, with a filter that every document matches (the server counts them
// by reading them all) and with none (it counts from the collection's
// metadata): from the moment the query tab is asked for the next page
// (`goToPage`, what "Next ›" calls) to the moment that page stands in the
// window with its position, Next asked again at once. Each step's time is
// taken; the median of this build's is set against the median of the build
// in `--peer-build` (another build of the program, such as the one before a
// change of the pager), run in the same run in turn with this one, twice
// each (this, peer, this, peer), and printed as new / peer. Without a peer
// build only this build's times are printed. `--next-only` runs this row
// alone:
//
//   dbus-run-session -- bash scripts/test-env.sh node bench/query_paging.mjs --next-only \
//     --peer-build /work/wt/paging-base/build
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { largeDocument, nestedDocument, smallDocument, toolsRequire } from './bench_documents.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const require = toolsRequire;
const { MongoClient } = require('mongodb');

const { values: args } = parseArgs({
  options: {
    scale: { type: 'string', default: '1' },
    'window-scale': { type: 'string', default: '0.1' },
    build: { type: 'string', default: path.join(root, 'build') },
    only: { type: 'string' },
    'no-window': { type: 'boolean', default: false },
    'window-only': { type: 'boolean', default: false },
    'one-at-a-time': { type: 'boolean', default: false },
    'next-only': { type: 'boolean', default: false },
    'peer-build': { type: 'string' },
  },
});
const scale = Number(args.scale);
const windowScale = Number(args['window-scale']) * scale;
const uri = process.env.VELNOR_TEST_MONGODB_URI;
if (!uri) {
  console.error('VELNOR_TEST_MONGODB_URI is not set: run inside scripts/test-env.sh');
  process.exit(1);
}
const benchBinary = path.join(args.build, 'query_paging_bench');
const mongosh = path.join(root, 'scripts/tools/node_modules/.bin/mongosh');
const DB = 'velnor_paging_bench';

// ------------------------------------------------------------ data sets

const sets = [
  {
    name: 'small',
    label: 'small flat documents',
    total: 1_000_000,
    session: 10_000,
    make: smallDocument,
    chunk: 10_000,
  },
  {
    name: 'nested',
    label: 'nested documents of ~4 KiB',
    total: 100_000,
    session: 10_000,
    make: nestedDocument,
    chunk: 1_000,
  },
  {
    name: 'large',
    label: 'documents of ~1 MiB',
    total: 200,
    session: 20,
    make: largeDocument,
    chunk: 5,
  },
].filter((s) => !args.only || args.only.split(',').includes(s.name));

for (const set of sets) {
  set.documents = Math.max(set.session === 20 ? 20 : 100, Math.round(set.total * scale));
  set.tenth = Math.max(1, Math.round(set.documents / 10));
  set.session = Math.min(set.session, set.documents);
  set.windowDocuments = Math.max(Math.min(set.documents, set.session), Math.round(set.total * windowScale));
}

async function load(client) {
  const { calculateObjectSize } = require('bson');
  const db = client.db(DB);
  await db.dropDatabase();
  await Promise.all(
    sets.map(async (set) => {
      const coll = db.collection(set.name);
      for (let begin = 0; begin < set.session; begin += set.chunk) {
        const docs = [];
        for (let i = begin; i < Math.min(set.session, begin + set.chunk); i++) docs.push(set.make(i));
        await coll.insertMany(docs, { ordered: true });
      }
      set.bsonBytes = calculateObjectSize(set.make(1));
    }),
  );
}

// ------------------------------------------------------------- clients

// A client whose find the server stopped at its time limit (maxTimeMS 5000,
// as the program asks) is run once more, saying so: on a small machine busy
// with other work the test server can pass it, which measures nothing. The
// drivers pass on the server's words; the program says it in its own.
const TIME_LIMIT_PASSED = /exceeded time limit|reached the server's 5-second time limit/;
function run(command, argv, env = {}) {
  return runOnce(command, argv, env).catch((error) => {
    if (!TIME_LIMIT_PASSED.test(error.message)) throw error;
    console.log(`${path.basename(command)} ${argv.slice(0, 2).join(' ')}: the server's time limit passed; run again`);
    return runOnce(command, argv, env);
  });
}

function runOnce(command, argv, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, argv, {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => {
      if (out.length < 1 << 20) out += d;
    });
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) reject(new Error(`${path.basename(command)} ${argv.join(' ')} exited ${code}: ${err}`));
      else resolve(out);
    });
  });
}

async function inTurn(clients) {
  const results = [];
  for (const run of clients) results.push(await run());
  return results;
}

const lastJson = (out) => JSON.parse(out.trim().split('\n').pop());
const common = (set, documents) => [
  '--uri',
  uri,
  '--db',
  DB,
  '--coll',
  set.name,
  '--documents',
  String(documents),
  '--session',
  String(set.session),
];

const ours = async (set, documents) => lastJson(await run(benchBinary, ['--side', 'ours', ...common(set, documents)]));
const floor = async (set) => lastJson(await run(benchBinary, ['--side', 'floor', ...common(set, set.documents)]));
const node = async (set, side = 'node', documents = set.documents) =>
  lastJson(await run(process.execPath, [path.join(here, 'query_paging_peer.mjs'), '--side', side, ...common(set, documents)]));

let mongoshHome;
async function shell(set) {
  const result = path.join(mongoshHome, `${set.name}.json`);
  // Its documents go to a pipe that the benchmark drains and drops.
  await run(mongosh, ['--quiet', '--norc', uri, '--file', path.join(here, 'query_paging_mongosh.js')], {
    HOME: mongoshHome,
    PAGING_DB: DB,
    PAGING_COLL: set.name,
    PAGING_DOCUMENTS: String(set.documents),
    PAGING_SESSION: String(set.session),
    PAGING_RESULT: result,
  });
  return JSON.parse(readFileSync(result, 'utf8'));
}

// --------------------------------------------------------------- window

const clockTicks = 100;
function processTree(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const parent = Number(fields[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const walk = (p) => {
    for (const c of children.get(p) ?? []) {
      out.push(c);
      walk(c);
    }
  };
  walk(pid);
  return out;
}
function cpuOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / clockTicks;
  } catch {
    return 0;
  }
}
function snapshot(pid) {
  const web = processTree(pid);
  return {
    program: cpuOf(pid),
    web: web.reduce((sum, p) => sum + cpuOf(p), 0),
  };
}

// Pages through one set in the page, the way the front end's bridge client
// calls: the message as JSON text, the reply parsed.
async function pageInWindow(driver, id, set) {
  return driver.executeAsyncScript(
    (id, db, coll, total, session, done) => {
      const handler = window.webkit.messageHandlers.velnor;
      // The last replies' texts, kept to time the page's JSON.parse alone.
      window.__pagingKept = undefined; // a warm-up's replies are not kept through the run
      const kept = [];
      let keptBytes = 0;
      const invoke = async (cmd, args) => {
        const text = await handler.postMessage(JSON.stringify({ cmd, args }));
        const answer = JSON.parse(text);
        if (!answer.ok) throw new Error(JSON.stringify(answer.error));
        kept.push({ text, documents: answer.value.documents.length });
        keptBytes += text.length;
        while (kept.length > 1 && (kept.length > 40 || keptBytes > 64 << 20)) keptBytes -= kept.shift().text.length;
        return answer.value;
      };
      (async () => {
        let documents = 0;
        let replies = 0;
        const t0 = performance.now();
        while (documents < total) {
          const limit = Math.min(session, total - documents);
          let batch = await invoke('start_query', {
            id,
            database: db,
            collection: coll,
            filter: '{}',
            sort: '{}',
            projection: '{}',
            limit,
            skip: 0,
            fromEnd: false,
            budgetMib: 256,
            requestId: crypto.randomUUID(),
          });
          for (;;) {
            documents += batch.documents.length;
            replies++;
            if (!batch.hasMore) break;
            batch = await invoke('next_query_batch', {
              queryId: batch.queryId,
            });
          }
        }
        window.__pagingKept = kept;
        done({ documents, replies, wall: (performance.now() - t0) / 1000 });
      })().catch((e) => done({ error: String(e.message ?? e) }));
    },
    id,
    DB,
    set.name,
    set.windowDocuments,
    set.session,
  );
}

// Parsing the tagged replies is work no transport can spare the page: the
// last replies of a run, parsed again apart (after the CPU readings), repeated
// until well above the page clock's resolution.
async function parseAloneInWindow(driver) {
  return driver.executeScript(() => {
    const kept = window.__pagingKept ?? [];
    let documents = 0;
    const t0 = performance.now();
    do {
      for (const reply of kept) {
        JSON.parse(reply.text);
        documents += reply.documents;
      }
    } while (performance.now() - t0 < 500);
    window.__pagingKept = undefined;
    return (performance.now() - t0) / 1000 / documents;
  });
}

// Saves and connects the test server in the window's page, through the
// bridge as the page calls it; the connection's id.
async function connectInWindow(driver) {
  const id = await driver.executeAsyncScript((uri, done) => {
    const call = async (cmd, args) =>
      JSON.parse(await window.webkit.messageHandlers.velnor.postMessage(JSON.stringify({ cmd, args })));
    (async () => {
      const created = await call('create_connection', { draft: { name: 'bench', uri } });
      if (!created.ok) return done({ error: created.error });
      const connected = await call('connect_connection', { id: created.value.id });
      if (!connected.ok) return done({ error: connected.error });
      done(created.value.id);
    })();
  }, uri);
  if (typeof id !== 'string') throw new Error(`connecting in the window failed: ${JSON.stringify(id)}`);
  return id;
}

async function windowRows() {
  const { launch, until } = await import(path.join(root, 'e2e/lib/app.mjs'));
  const app = await launch();
  const rows = [];
  try {
    await until(() => app.driver.executeScript(() => document.readyState === 'complete'));
    await app.driver.manage().setTimeouts({ script: 3600_000 });
    const id = await connectInWindow(app.driver);
    const pid = Number(app.pid());
    for (const set of sets) {
      await pageInWindow(app.driver, id, {
        ...set,
        windowDocuments: Math.min(set.windowDocuments, set.session),
      }); // warm-up
      const before = snapshot(pid);
      const [page, peer] = await Promise.all([pageInWindow(app.driver, id, set), node(set, 'node-objects', set.windowDocuments)]);
      const after = snapshot(pid);
      if (page.error) throw new Error(`paging in the window failed: ${page.error}`);
      page.parseSeconds = await parseAloneInWindow(app.driver);
      rows.push({
        set,
        page,
        program: after.program - before.program,
        web: after.web - before.web,
        peer,
      });
    }
  } finally {
    await app.close();
  }
  return rows;
}

// ------------------------------------------------------- next to the next page

const NEXT_COLLECTION = 'next_pages';
const NEXT_PAGE = 500;
const nextDocuments = Math.max(1000, Math.round(10_000 * scale));
const nextQueries = [
  { name: 'with a filter', filter: '{f: 1}' },
  { name: 'with none', filter: '{}' },
];

async function loadNextPages(client) {
  const coll = client.db(DB).collection(NEXT_COLLECTION);
  await coll.drop().catch(() => {});
  const docs = Array.from({ length: nextDocuments }, (_, i) => ({
    f: 1,
    k: (i * 7919) % nextDocuments,
    label: `n${i}`,
  }));
  for (let begin = 0; begin < docs.length; begin += 5000) await coll.insertMany(docs.slice(begin, begin + 5000));
}

// In one window: each query is run, then paged by Next to its end as fast as
// the pages come; the time of every step, in milliseconds.
async function nextPagesInWindow(program) {
  const { launch, until } = await import(path.join(root, 'e2e/lib/app.mjs'));
  const { openWorkspace } = await import(path.join(root, 'e2e/lib/workspaceUi.mjs'));
  const app = await launch({ program });
  const times = {};
  try {
    const { driver } = app;
    await until(() => driver.executeScript(() => document.readyState === 'complete' && window.__velnorWorkspace !== undefined));
    await driver.manage().setTimeouts({ script: 600_000 });
    const id = await connectInWindow(driver);
    await openWorkspace(driver, id, NEXT_COLLECTION, DB);
    for (const query of nextQueries) {
      const result = await driver.executeAsyncScript(
        (key, filter, limit, done) => {
          const model = window.__velnorWorkspace;
          const record = model.workspace(model.drafts.active);
          const group = record.groups[record.activeGroup];
          const tab = group.tabs.find((candidate) => candidate.id === group.active);
          model.edit(record.id, tab, { filter, sort: '{k: 1}', limit });
          const current = () => model.tabs.queryRuntime(key, tab);
          // A page stands when its run has ended and the pager shows its place.
          const arrived = (before) => {
            const run = current();
            const text = document.querySelector('.query-tab .result-position')?.textContent ?? '';
            return (
              run !== undefined &&
              run !== before &&
              !run.loading &&
              run.result !== undefined &&
              text !== '' &&
              !text.startsWith('Loading')
            );
          };
          const settle = (before) =>
            new Promise((resolve) => {
              if (arrived(before)) return resolve();
              const watch = new MutationObserver(() => {
                if (!arrived(before)) return;
                watch.disconnect();
                resolve();
              });
              watch.observe(document.body, {
                childList: true,
                subtree: true,
                characterData: true,
              });
            });
          // The counts the page asked while it paged, from its log of bridge calls.
          const counts = () => (window.__velnorTrace?.() ?? []).filter((line) => / call \d+ \{"cmd":"count_query"/.test(line)).length;
          (async () => {
            const countsBefore = counts();
            const first = current();
            void model.run(key, tab.id);
            await settle(first);
            const steps = [];
            for (;;) {
              const before = current();
              const shown = before.result.documents.length;
              if (shown < limit || before.position.skip + shown >= before.total) break;
              const t0 = performance.now();
              void model.goToPage(key, tab.id, 'next');
              await settle(before);
              steps.push(performance.now() - t0);
              if (current().error) return done({ error: current().error });
            }
            done({
              steps,
              counts: counts() - countsBefore,
              end: current().position.skip + current().result.documents.length,
            });
          })().catch((error) => done({ error: String(error?.message ?? error) }));
        },
        id,
        query.filter,
        NEXT_PAGE,
      );
      if (result.error) throw new Error(`paging by Next failed (${query.name}): ${result.error}`);
      if (result.end !== nextDocuments) throw new Error(`paging by Next ended at ${result.end} of ${nextDocuments} (${query.name})`);
      times[query.name] = result;
    }
  } finally {
    await app.close();
  }
  return times;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

async function nextPages() {
  const client = new MongoClient(uri);
  await client.connect();
  await loadNextPages(client);
  await client.close();
  const builds = [{ name: 'this build', program: path.join(args.build, 'velnor') }];
  if (args['peer-build'])
    builds.push({
      name: 'peer build',
      program: path.join(args['peer-build'], 'velnor'),
    });
  const steps = new Map(builds.map((build) => [build.name, Object.fromEntries(nextQueries.map((q) => [q.name, []]))]));
  const counts = new Map(builds.map((build) => [build.name, Object.fromEntries(nextQueries.map((q) => [q.name, 0]))]));
  // In turn, twice each when there is a peer, so that a drift of the machine's load falls on both.
  for (let round = 0; round < (builds.length > 1 ? 2 : 1); round++)
    for (const build of builds) {
      const times = await nextPagesInWindow(build.program);
      for (const query of nextQueries) {
        steps.get(build.name)[query.name].push(...times[query.name].steps);
        counts.get(build.name)[query.name] += times[query.name].counts;
      }
    }
  console.log(
    `\nNext to the next page: ${nextDocuments.toLocaleString('en')} documents, pages of ${NEXT_PAGE}, sorted by k, ` +
      `each Next asked as soon as the page before stood (median ms over the steps)`,
  );
  for (const query of nextQueries) {
    const ours = steps.get('this build')[query.name];
    const asked = (build) => `${counts.get(build)[query.name]} counts asked`;
    const line = [
      `  ${query.name.padEnd(14)} this build ${median(ours).toFixed(1)} ms (${ours.length} steps, ${asked('this build')})`,
    ];
    const peer = steps.get('peer build')?.[query.name];
    if (peer)
      line.push(
        `peer build ${median(peer).toFixed(1)} ms (${peer.length} steps, ${asked('peer build')})`,
        `new / peer ${(median(ours) / median(peer)).toFixed(2)}`,
      );
    console.log(line.join(', '));
  }
  if (!args['peer-build']) console.log('  (no --peer-build: no ratio formed)');
}

// --------------------------------------------------------------- report

const perMillion = (r) => (r.cpu / r.documents) * 1e6;
const mib = (kib) => (kib / 1024).toFixed(0);
const ms = (s) => (s * 1000).toFixed(1);
const pad = (s, n) => String(s).padStart(n);
const targets = [];
const verdict = (ok) => (ok ? 'met' : 'MISSED');

function report(set, results, tenth) {
  console.log(
    `\n${set.documents.toLocaleString('en')} ${set.label} (${set.bsonBytes.toLocaleString('en')} bytes of BSON each; ` +
      `${Math.ceil(set.documents / set.session)} sessions of ${set.session.toLocaleString('en')})`,
  );
  console.log(`  client                CPU s/M docs      docs/s   first batch ms   p50 batch ms   p95 batch ms   peak RSS MiB`);
  for (const [name, r] of Object.entries(results)) {
    console.log(
      `  ${name.padEnd(20)} ${pad(perMillion(r).toFixed(2), 13)} ${pad(Math.round(r.documents / r.wall), 11)} ` +
        `${pad(ms(r.first), 16)} ${pad(ms(r.p50), 14)} ${pad(ms(r.p95), 14)} ${pad(mib(r.rssKib), 14)}`,
    );
  }
  const o = results.ours;
  const vsFloor = perMillion(o) / perMillion(results.floor);
  const vsNode = perMillion(o) / perMillion(results['node driver + EJSON']);
  const vsShell = perMillion(o) / perMillion(results['mongosh']);
  const rss = o.rssKib / tenth.rssKib;
  console.log(
    `  ratios of ours: CPU per document ${vsFloor.toFixed(2)}x the floor (target <= 1.50: ${verdict(vsFloor <= 1.5)}), ` +
      `${vsNode.toFixed(2)}x the Node.js driver (target < 1: ${verdict(vsNode < 1)}), ${vsShell.toFixed(2)}x mongosh`,
  );
  console.log(
    `                  documents/s ${(o.documents / o.wall / (results.floor.documents / results.floor.wall)).toFixed(2)}x the floor, ` +
      `${(o.documents / o.wall / (results['node driver + EJSON'].documents / results['node driver + EJSON'].wall)).toFixed(2)}x the Node.js driver`,
  );
  console.log(
    `                  peak RSS ${mib(tenth.rssKib)} MiB at ${tenth.documents.toLocaleString('en')} documents, ` +
      `${mib(o.rssKib)} MiB at ${o.documents.toLocaleString('en')}: ${rss.toFixed(2)}x (target flat, <= 1.25: ${verdict(rss <= 1.25)})`,
  );
  targets.push(vsFloor <= 1.5, vsNode < 1, rss <= 1.25);
  // Sleeps per answer: the process's voluntary context switches (getrusage,
  // over the reads only) / the answers it got (ours: next_query_batch answers;
  // the floor: batches of the cursor).
  const perAnswer = (r) => r.switches / r.batches;
  const floor = results.floor;
  if (o.switches !== undefined && floor.switches !== undefined) {
    console.log(
      `                  voluntary context switches per answer: ours ${o.switches} / ${o.batches} = ` +
        `${perAnswer(o).toFixed(2)}, the floor ${floor.switches} / ${floor.batches} = ${perAnswer(floor).toFixed(2)}` +
        (set.label.includes('small') ? ` (target <= 3: ${verdict(perAnswer(o) <= 3)})` : ''),
    );
    if (o.mainSwitches !== undefined) {
      // Ours: the main thread waits for every answer (as the window's does);
      // the rest is the program's threads. Beyond the floor: what ours pays
      // on top of the server's own waits, which the floor pays as well.
      const main = o.mainSwitches / o.batches;
      console.log(
        `                  of ours: the main thread ${main.toFixed(2)}, the other threads ${(perAnswer(o) - main).toFixed(2)}; ` +
          `beyond the floor ${perAnswer(o).toFixed(2)} - ${perAnswer(floor).toFixed(2)} = ${(perAnswer(o) - perAnswer(floor)).toFixed(2)}`,
      );
    }
    if (set.label.includes('small')) targets.push(perAnswer(o) <= 3);
  }
}

function reportWindow(rows) {
  console.log('\nThrough the real window: documents delivered to page JavaScript, parsed (CPU µs per document)');
  console.log(
    '  data set   documents     program   web processes   together   Node.js driver   together / Node   page JSON.parse alone / Node',
  );
  for (const row of rows) {
    const per = (s) => (s / row.page.documents) * 1e6;
    const nodePer = (row.peer.cpu / row.peer.documents) * 1e6;
    const together = per(row.program + row.web);
    const ratio = together / nodePer;
    console.log(
      `  ${row.set.name.padEnd(8)} ${pad(row.page.documents.toLocaleString('en'), 11)} ` +
        `${pad(per(row.program).toFixed(1), 9)} ${pad(per(row.web).toFixed(1), 15)} ${pad(together.toFixed(1), 10)} ` +
        `${pad(nodePer.toFixed(1), 16)} ${pad(ratio.toFixed(2), 17)} ${pad(((row.page.parseSeconds * 1e6) / nodePer).toFixed(2), 30)}` +
        `  (target < 1: ${verdict(ratio < 1)})`,
    );
    targets.push(ratio < 1);
  }
  console.log('  (the last column: the page parsing the tagged replies it was sent, nothing else, against the');
  console.log("   Node.js driver's whole read; at or above 1 the target cannot be met while replies are tagged JSON)");
}

// ----------------------------------------------------------------- main

mongoshHome = mkdtempSync(path.join(tmpdir(), 'velnor-paging-mongosh-'));
mkdirSync(path.join(mongoshHome, '.mongodb/mongosh'), { recursive: true });
writeFileSync(path.join(mongoshHome, '.mongodb/mongosh/config'), '{"enableTelemetry":false,"disableGreetingMessage":true}\n');
const started = Date.now();
try {
  if (args['next-only']) await nextPages();
  else await everyRow();
} finally {
  rmSync(mongoshHome, { recursive: true, force: true });
}

async function everyRow() {
  const client = new MongoClient(uri);
  await client.connect();
  const loadStart = Date.now();
  await load(client);
  await client.close();
  console.log(`Loaded the data sets in ${((Date.now() - loadStart) / 1000).toFixed(1)} s (scale ${scale}).`);

  for (const set of args['window-only'] ? [] : sets) {
    // A tenth of the set first, alone, for the peak RSS as the set grows.
    const tenth = await ours(set, set.tenth);
    const clients = [() => ours(set, set.documents), () => floor(set), () => node(set), () => shell(set)];
    const [o, f, n, m] = args['one-at-a-time'] ? await inTurn(clients) : await Promise.all(clients.map((run) => run()));
    for (const r of [o, f, n, m])
      if (r.documents !== set.documents) throw new Error(`${r.side} read ${r.documents} of ${set.documents} documents`);
    report(set, { ours: o, floor: f, 'node driver + EJSON': n, mongosh: m }, tenth);
  }
  if (!args['no-window']) {
    reportWindow(await windowRows());
    await nextPages();
  }
  console.log(
    `\n${targets.filter(Boolean).length} of ${targets.length} targets met; the run took ${((Date.now() - started) / 1000).toFixed(0)} s.`,
  );
}
