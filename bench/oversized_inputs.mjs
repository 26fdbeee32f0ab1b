// How long the program takes to refuse an input over its bounds, through the
// real bridge of the real window, against the same command with a small input
// (the floor) measured in the same run, the two taking turns. The target is a
// refusal within 1 s whatever the input; the ratio says what the size of the
// input still costs.
// Inputs: a connection string of 100,000 hosts (validated, tested, saved), a
// message of 100 MB, and the patterns of a 1,001st connection beyond the
// total across connections (10 patterns on each of 1,000 connections).
// Run in the test environment:
//   dbus-run-session -- bash scripts/test-env.sh node bench/oversized_inputs.mjs [--rounds N]
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { bridgeCall, launch, makeHome, removeHome, until } from '../e2e/lib/app.mjs';

const roundsArg = process.argv.indexOf('--rounds');
const ROUNDS = roundsArg > 0 ? Number(process.argv[roundsArg + 1]) : 5;
const uuid = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
const withHosts = (count) => `mongodb://${Array.from({ length: count }, (_, n) => `h${n % 10}`).join(',')}/`;

const home = makeHome();
const data = path.join(home, 'data', 'app.velnor.desktop');
mkdirSync(data, { recursive: true });
const protections = {};
for (let n = 1; n <= 1000; n++) {
  protections[uuid(n)] = {
    connection: false,
    databases: [],
    databasePatterns: Array.from({ length: 10 }, (_, k) => `^t${n}_${k}_`),
  };
}
writeFileSync(
  path.join(data, 'connections.json'),
  JSON.stringify({
    version: 2,
    connections: Array.from({ length: 1001 }, (_, n) => ({
      id: uuid(n + 1),
      name: `Tenant ${n + 1}`,
      uriInfo: { database: null, hosts: ['h0:27017'], usesTls: false },
    })),
    pendingCleanup: [],
  }),
);
writeFileSync(path.join(data, 'write-protection.json'), JSON.stringify({ version: 2, protections }));

// Each case: a command (or a raw message size) with its oversized and its small input.
const huge = withHosts(100000);
const patterns = (n) => Array.from({ length: 10 }, (_, k) => `^t${n}_${k}_`);
const cases = [
  ['validate a string of 100,000 hosts', 'validate_connection_uri', { uri: huge }, { uri: 'mongodb://h0:99999/' }],
  ['test a string of 100,000 hosts', 'test_connection_draft', { uri: huge }, { uri: 'mongodb://h0:99999/' }],
  [
    'save a string of 100,000 hosts',
    'create_connection',
    { draft: { name: 'Huge', uri: huge } },
    { draft: { name: 'Small', uri: 'mongodb://h0:99999/' } },
  ],
  [
    "the 1,001st connection's patterns",
    'set_write_protection',
    {
      id: uuid(1001),
      protection: {
        connection: false,
        databases: [],
        databasePatterns: patterns(1001),
      },
    },
    // The same command refused just the same, by the per-entry rule of a name.
    {
      id: uuid(1001),
      protection: {
        connection: false,
        databases: ['a.b'],
        databasePatterns: [],
      },
    },
  ],
  ["a message of 100 MB through the page's command client", 'client', 100 * 1024 * 1024, 100],
  ['a raw message of 100 MB, past the client', undefined, 100 * 1024 * 1024, 100],
];

// One timed call from the page: a command, a raw message of a given size, or
// (cmd "client") a validation of a string of a given size through the page's
// own command client, as a screen sends it; the text is built before the
// clock starts.
const timed = (driver, cmd, args) =>
  driver.executeAsyncScript(
    (cmd, args, done) => {
      if (cmd === 'client') {
        const uri = 'a'.repeat(Math.max(0, args - 51));
        const t = performance.now();
        window.__velnorClient.call('validate_connection_uri', { uri }).then(
          (value) => done({ ms: performance.now() - t, reply: { ok: true, value } }),
          (error) =>
            done({
              ms: performance.now() - t,
              reply: { ok: false, error: error.message },
            }),
        );
        return;
      }
      const text =
        cmd === null
          ? `{"cmd":"validate_connection_uri","args":{"uri":"${'a'.repeat(Math.max(0, args - 51))}"}}`
          : JSON.stringify({ cmd, args });
      const t = performance.now();
      window.webkit.messageHandlers.velnor.postMessage(text).then(
        (reply) => done({ ms: performance.now() - t, reply: JSON.parse(reply) }),
        (error) => done({ ms: performance.now() - t, error: String(error) }),
      );
    },
    cmd ?? null,
    args,
  );

// The program's resident memory now and at its peak since the last reset, in MiB.
const statusMiB = (pid, field) =>
  Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const resetPeak = (pid) => writeFileSync(`/proc/${pid}/clear_refs`, '5');

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const app = await launch({ home });
try {
  await app.driver.manage().setTimeouts({ script: 600000 });
  await until(() => app.driver.executeScript(() => document.readyState === 'complete'));
  // The rules are read once, at the first status.
  await until(() => bridgeCall(app.driver, 'write_protection_status', {}).then(() => true), { message: 'the rules' });
  console.log(`oversized inputs: median of ${ROUNDS} rounds, each against the same command with a small input`);
  for (const [what, cmd, big, small] of cases) {
    const times = { big: [], small: [] };
    let answer;
    let peak = 0;
    for (let round = 0; round < ROUNDS; round++) {
      // Turns alternate, so that a change in the machine's load weighs on both alike.
      for (const kind of round % 2 ? ['small', 'big'] : ['big', 'small']) {
        const before = statusMiB(app.pid(), 'VmRSS');
        resetPeak(app.pid());
        const result = await timed(app.driver, cmd, kind === 'big' ? big : small);
        if (kind === 'big') {
          answer = result.reply?.error ?? result.error;
          peak = Math.max(peak, statusMiB(app.pid(), 'VmHWM') - before);
        }
        if (result.reply?.ok !== false) throw new Error(`${what}: ${kind} input was not refused: ${JSON.stringify(result)}`);
        times[kind].push(result.ms);
      }
    }
    const [b, s] = [median(times.big), median(times.small)];
    console.log(
      `  ${what}: ${b.toFixed(1)} ms (floor ${s.toFixed(2)} ms, ratio ${(b / s).toFixed(1)}), ` +
        `target under 1000 ms: ${b < 1000 ? 'met' : 'MISSED'}; the program's peak growth ${peak.toFixed(1)} MiB ` +
        // A raw message is carried across by WebKit, which holds copies of it
        // before the program's handler can refuse it: no target applies there.
        (cmd === undefined ? '(WebKit carrying the message)' : `(target under 50: ${peak < 50 ? 'met' : 'MISSED'})`) +
        `; answer "${answer}"`,
    );
  }
} finally {
  await app.close();
  removeHome(home);
}
