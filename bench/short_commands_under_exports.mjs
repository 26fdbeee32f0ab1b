// Short commands while eight exports of a large collection run: the answer
// times of validate_connection_uri, a secret read (get_connection_uri reads
// the saved connection's string from the secret store) and a clipboard read
// (read_connection_clipboard), measured in the page of the real program
// against the test environment's FerretDB, first with nothing else running,
// then with the eight exports running. Per command: the mean over ROUNDS
// calls made one after another, the 95th percentile and the slowest call;
// ratio = mean under the exports / mean alone, measured in this run.
// Run in the test environment:
//   dbus-run-session -- bash scripts/test-env.sh node bench/short_commands_under_exports.mjs
// BENCH_DOCUMENTS sets the collection's size (default 200,000 documents of
// about 300 bytes), BENCH_ROUNDS the calls per command (default 100).
// --smoke: 20,000 documents and 5 calls per command, for the CI smoke run;
// the exports may end before the second measurement, and no figure holds.
// Beside the times it prints how busy the processors it may run on were
// while each measurement ran (others' work included), which says whether a
// ratio above 1 can come from processor time alone.
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { bridgeCall, launch, until, untilFrame } from '../e2e/lib/app.mjs';
import { ownClipboard } from '../e2e/lib/clipboard.mjs';

const DATABASE = 'bench_short_commands';
const COLLECTION = 'large';
const EXPORTS = 8;
const smoke = process.argv.includes('--smoke');
const DOCUMENTS = Number(process.env.BENCH_DOCUMENTS ?? (smoke ? 20000 : 200000));
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? (smoke ? 5 : 100));
const uri = process.env.VELNOR_TEST_MONGODB_URI;
const tools = process.env.VELNOR_TEST_DATABASE_TOOLS;
if (!uri || !tools) throw new Error('run inside scripts/test-env.sh (no test server or Database Tools)');

const loadAverage = () =>
  os
    .loadavg()
    .map((value) => value.toFixed(2))
    .join(', ');
const loadAtStart = loadAverage();

// The processors this benchmark may run on (its affinity, e.g. from taskset),
// and how busy they were between two readings of /proc/stat: the share of
// their time not idle and not waiting on input or output, by anyone.
const allowedProcessors = (() => {
  const list = /Cpus_allowed_list:\s*(\S+)/.exec(readFileSync('/proc/self/status', 'utf8'))?.[1] ?? '';
  const out = [];
  for (const part of list.split(',')) {
    const [from, to = from] = part.split('-').map(Number);
    for (let n = from; n <= to; n++) out.push(n);
  }
  return out;
})();
const processorTimes = () => {
  const times = { busy: 0, total: 0 };
  for (const line of readFileSync('/proc/stat', 'utf8').split('\n')) {
    const match = /^cpu(\d+) (.*)$/.exec(line);
    if (!match || !allowedProcessors.includes(Number(match[1]))) continue;
    const fields = match[2].trim().split(/\s+/).map(Number);
    const total = fields.slice(0, 8).reduce((sum, value) => sum + value, 0);
    times.total += total;
    times.busy += total - fields[3] - fields[4];
  }
  return times;
};
const busyShare = (before, after) => `${((100 * (after.busy - before.busy)) / Math.max(1, after.total - before.total)).toFixed(0)}%`;
const dir = mkdtempSync(path.join(os.tmpdir(), 'velnor-bench-short-'));

// The collection, loaded by mongoimport from a JSON Lines file.
function seed() {
  const file = path.join(dir, 'seed.jsonl');
  const filler = 'x'.repeat(200);
  const lines = [];
  for (let i = 0; i < DOCUMENTS; i++)
    lines.push(JSON.stringify({ _id: i, n: i * 7, name: `document ${i}`, tags: ['a', 'b', String(i % 97)], filler }));
  writeFileSync(file, lines.join('\n') + '\n');
  execFileSync(
    path.join(tools, 'mongoimport'),
    ['--uri', uri, '--db', DATABASE, '--collection', COLLECTION, '--drop', '--numInsertionWorkers', '4', '--quiet', '--file', file],
    { stdio: ['ignore', 'ignore', 'inherit'] },
  );
  rmSync(file);
}

const seedStart = Date.now();
seed();
console.log(`seeded ${DOCUMENTS} documents in ${((Date.now() - seedStart) / 1000).toFixed(1)} s`);

const app = await launch();
const { driver } = app;
try {
  await untilFrame(driver);
  await driver.manage().setTimeouts({ script: 600000 });
  const id = (await bridgeCall(driver, 'create_connection', { draft: { name: 'Bench short commands', uri }, appearance: {} })).id;
  await bridgeCall(driver, 'connect_connection', { id });
  await ownClipboard('mongodb://127.0.0.1:27017/bench');

  // ROUNDS calls of each command, one after another, timed in the page.
  const measure = () =>
    driver.executeAsyncScript(
      (id, rounds, done) => {
        const call = (cmd, args) =>
          window.webkit.messageHandlers.velnor.postMessage(JSON.stringify({ cmd, args })).then((text) => {
            const reply = JSON.parse(text);
            if (!reply.ok) throw new Error(`${cmd}: ${JSON.stringify(reply.error)}`);
          });
        const commands = {
          validate_connection_uri: [
            'validate_connection_uri',
            { uri: 'mongodb://db1.example.com:27017,db2.example.com/app?replicaSet=rs0' },
          ],
          'secret read (get_connection_uri)': ['get_connection_uri', { id }],
          'clipboard read (read_connection_clipboard)': ['read_connection_clipboard', {}],
        };
        (async () => {
          const out = {};
          for (const [label, [cmd, args]] of Object.entries(commands)) {
            await call(cmd, args); // warm-up
            const times = [];
            const began = performance.now();
            for (let i = 0; i < rounds; i++) {
              const t = performance.now();
              await call(cmd, args);
              times.push(performance.now() - t);
            }
            const total = performance.now() - began;
            times.sort((a, b) => a - b);
            out[label] = {
              total,
              mean: total / rounds,
              median: times[Math.floor(times.length / 2)],
              p95: times[Math.min(times.length - 1, Math.floor(times.length * 0.95))],
              max: times[times.length - 1],
            };
          }
          done(out);
        })().catch((e) => done({ error: String(e) }));
      },
      id,
      ROUNDS,
    );

  const aloneTimes = processorTimes();
  const alone = await measure();
  if (alone.error) throw new Error(alone.error);
  const aloneBusy = busyShare(aloneTimes, processorTimes());

  const jobs = [];
  for (let i = 0; i < EXPORTS; i++) {
    const jobId = randomUUID();
    jobs.push(jobId);
    await bridgeCall(driver, 'start_document_transfer', {
      request: {
        jobId,
        id,
        database: DATABASE,
        collection: COLLECTION,
        direction: 'export',
        format: 'jsonLines',
        path: path.join(dir, `export-${i}.jsonl`),
        typedCsv: false,
        columns: [],
        filter: '{}',
        sort: '{}',
        projection: '{}',
        aggregation: null,
      },
    });
  }
  const statuses = async () => (await bridgeCall(driver, 'document_transfer_status', {})).filter((job) => jobs.includes(job.jobId));
  // A smoke run's small exports may already have ended.
  const started = smoke ? ['running', 'completed'] : ['running'];
  await until(async () => (await statuses()).every((job) => started.includes(job.status)), {
    timeout: 60000,
    message: 'the eight exports to run',
  });
  const busyTimes = processorTimes();
  const busy = await measure();
  if (busy.error) throw new Error(busy.error);
  const exportsBusy = busyShare(busyTimes, processorTimes());
  const after = await statuses();
  const stillRunning = after.filter((job) => job.status === 'running').length;
  const exported = after.reduce((sum, job) => sum + (job.documents ?? 0), 0);

  const ms = (v) => `${v.toFixed(2)} ms`;
  console.log(
    `${ROUNDS} calls per command, one after another, timed in the page, whose clock ticks in whole ` +
      `milliseconds: the mean is the time of all ${ROUNDS} calls / ${ROUNDS}; p95 and the slowest are ` +
      `single calls (to 1 ms). ratio = mean with ${EXPORTS} exports running / mean alone, in this run`,
  );
  for (const label of Object.keys(alone).sort()) {
    const a = alone[label];
    const b = busy[label];
    const line = (r) =>
      `mean ${ms(r.mean)} (${r.total.toFixed(0)} ms / ${ROUNDS}), p95 ${r.p95.toFixed(0)} ms, slowest ${r.max.toFixed(0)} ms`;
    console.log(`${label}:`);
    console.log(`  alone:                 ${line(a)}`);
    console.log(`  with ${EXPORTS} exports running: ${line(b)}`);
    console.log(`  ratio ${ms(b.mean)} / ${ms(a.mean)} = ${(b.mean / a.mean).toFixed(2)}`);
  }
  console.log(
    `exports still running when the measurement ended: ${stillRunning} of ${EXPORTS}` +
      (exported ? ` (${exported} documents exported by then)` : ''),
  );
  if (stillRunning < EXPORTS) console.log('  (fewer than eight ran throughout: raise BENCH_DOCUMENTS)');

  const ended = (job) => !['starting', 'running'].includes(job.status);
  for (const jobId of jobs)
    await bridgeCall(driver, 'cancel_document_transfer', { jobId }).catch(async (error) => {
      // An export that ended meanwhile has nothing to cancel.
      if (!(await statuses()).some((job) => job.jobId === jobId && ended(job))) throw error;
    });
  await until(async () => (await statuses()).every(ended), {
    timeout: 60000,
    message: 'the exports to end',
  });
  for (const jobId of jobs) await bridgeCall(driver, 'forget_document_transfer', { jobId });
  await bridgeCall(driver, 'drop_database', { id, database: DATABASE, confirmation: DATABASE }).catch(() => {});
  console.log(
    `processors ${allowedProcessors.join(',')} (this benchmark's affinity) busy while measuring: ` +
      `alone ${aloneBusy}, with ${EXPORTS} exports running ${exportsBusy}`,
  );
  console.log(`load average (1, 5, 15 min) at the start ${loadAtStart}, at the end ${loadAverage()}`);
} finally {
  await app.close();
  rmSync(dir, { recursive: true, force: true });
}
