// Round trips of the command bridge from the page: a short (sync) and a task
// (async) command, one after another and 32 in flight (per-call medians and
// p99 over blocks of 512 calls one after another, 8,192 in flight), beside an empty
// postMessage round trip (the floor) measured in the same run, the three
// taking turns block by block.
// Then, for each kind, 16,384 calls in flight once more, with the program's
// threads read from /proc before and after: CPU and sleeps (voluntary context
// switches) per call of the main thread, of WebKit's message receiving thread
// and of all the others, which tells a busy main thread from time spent
// waiting for a thread to wake.
// Run in the test environment:
//   dbus-run-session -- bash scripts/test-env.sh node bench/bridge_roundtrip.mjs
import { readFileSync, readdirSync } from 'node:fs';
import os from 'node:os';
import { launch, until } from '../e2e/lib/app.mjs';

const loadAverage = () =>
  os
    .loadavg()
    .map((value) => value.toFixed(2))
    .join(', ');
const loadAtStart = loadAverage();

// The page's clock ticks in whole milliseconds: a block lasts a hundred or
// more of them (512 calls one after another, 8,192 with 32 in flight), so a
// tick moves a per-call time by under 1%.
const BLOCK = { sequential: 512, inFlight: 8192 };
const BLOCKS = Number(process.env.BENCH_BLOCKS ?? 40);
// Each kind's message handler (by name) and message, in the order the kinds take turns.
const KINDS = {
  floor: ['velnorEcho', '{"cmd":"echo","args":{}}'],
  sync: ['velnor', '{"cmd":"application_info","args":{}}'],
  async: ['velnor', '{"cmd":"parse_aggregation","args":{"source":"[]"}}'],
};
const app = await launch();
try {
  await until(() => app.driver.executeScript(() => document.readyState === 'complete'));
  await app.driver.manage().setTimeouts({ script: 600000 });
  // The three kinds take turns block by block (floor, sync, async, then
  // sync, async, floor, ...), so that a change in the machine's load while
  // the run lasts weighs on each kind alike instead of on whichever ran then.
  const measure = (mode, blocks) =>
    app.driver.executeAsyncScript(
      (kinds, mode, rounds, size, done) => {
        const handlers = window.webkit.messageHandlers;
        const messages = Object.fromEntries(
          Object.entries(kinds).map(([name, [handler, message]]) => [name, [handlers[handler], message]]),
        );
        const names = Object.keys(messages);
        const stats = (times) => {
          times.sort((a, b) => a - b);
          return { median: times[Math.floor(times.length / 2)], p99: times[Math.floor(times.length * 0.99)] };
        };
        (async () => {
          // The page's clock is coarse (1 ms): time blocks of calls and
          // report the per-call time of each block.
          const times = Object.fromEntries(names.map((name) => [name, []]));
          for (let block = 0; block < rounds / size; block++) {
            for (let turn = 0; turn < names.length; turn++) {
              const name = names[(block + turn) % names.length];
              const [handler, message] = messages[name];
              const call = () => handler.postMessage(message);
              const t = performance.now();
              if (mode === 'sequential') {
                for (let i = 0; i < size; i++) await call();
              } else {
                for (let i = 0; i < size; i += 32) await Promise.all(Array.from({ length: 32 }, call));
              }
              times[name].push((performance.now() - t) / size);
            }
          }
          done(Object.fromEntries(names.map((name) => [name, stats(times[name])])));
        })().catch((e) => done({ error: String(e) }));
      },
      KINDS,
      mode,
      blocks * BLOCK[mode],
      BLOCK[mode],
    );
  await measure('sequential', 4); // warm-up
  const byMode = { sequential: await measure('sequential', BLOCKS), inFlight: await measure('inFlight', BLOCKS) };
  for (const mode of Object.keys(byMode)) {
    if (byMode[mode].error) throw new Error(byMode[mode].error);
  }
  const result = {};
  for (const name of ['floor', 'sync', 'async']) {
    result[name] = { sequential: byMode.sequential[name], inFlight: byMode.inFlight[name] };
  }
  const ms = (v) => `${(v * 1000).toFixed(1)} µs`;
  console.log(
    `per call: median (and p99) over ${BLOCKS} blocks of ${BLOCK.sequential} calls one after another, ` +
      `${BLOCK.inFlight} in flight, each block's time / its calls; ` +
      'ratio = command median / floor median of the same mode, measured in this run, the kinds taking turns block by block',
  );
  for (const mode of ['sequential', 'inFlight']) {
    const floor = result.floor[mode];
    console.log(
      `${mode === 'inFlight' ? '32 in flight (per call)' : 'one after another'}: floor median ${ms(floor.median)}, p99 ${ms(floor.p99)}`,
    );
    for (const name of ['sync', 'async']) {
      const r = result[name][mode];
      console.log(
        `  ${name}: median ${ms(r.median)}, p99 ${ms(r.p99)} (p99 ratio ${(r.p99 / floor.p99).toFixed(2)}); ` +
          `ratio ${ms(r.median)} / ${ms(floor.median)} = ${(r.median / floor.median).toFixed(2)}  target <= 1.25`,
      );
    }
  }

  // Per thread: CPU time (ns, from schedstat) and voluntary context switches.
  const pid = app.pid();
  const threadTimes = () => {
    const times = new Map();
    for (const tid of readdirSync(`/proc/${pid}/task`)) {
      try {
        const task = `/proc/${pid}/task/${tid}`;
        const status = readFileSync(`${task}/status`, 'utf8');
        times.set(tid, {
          name: readFileSync(`${task}/comm`, 'utf8').trim(),
          cpu: Number(readFileSync(`${task}/schedstat`, 'utf8').split(' ')[0]),
          sleeps: Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]),
        });
      } catch {
        // the thread ended meanwhile
      }
    }
    return times;
  };
  const SAMPLED = 16384;
  console.log(
    `where the time goes, ${SAMPLED} calls 32 in flight per kind: CPU µs and sleeps per call ` +
      "of the program's main thread, of WebKit's message receiving thread (ReceiveQueue), and of its other threads together",
  );
  for (const name of ['floor', 'sync', 'async']) {
    const before = threadTimes();
    const timed = await app.driver.executeAsyncScript(
      (kind, calls, done) => {
        const [handlerName, message] = kind;
        const handler = window.webkit.messageHandlers[handlerName];
        (async () => {
          const t = performance.now();
          for (let i = 0; i < calls; i += 32) await Promise.all(Array.from({ length: 32 }, () => handler.postMessage(message)));
          done((performance.now() - t) / calls);
        })().catch((e) => done({ error: String(e) }));
      },
      KINDS[name],
      SAMPLED,
    );
    if (timed.error) throw new Error(timed.error);
    const after = threadTimes();
    const groups = { main: { cpu: 0, sleeps: 0 }, ReceiveQueue: { cpu: 0, sleeps: 0 }, others: { cpu: 0, sleeps: 0 } };
    for (const [tid, end] of after) {
      const start = before.get(tid) ?? { cpu: 0, sleeps: 0 };
      const group = groups[tid === pid ? 'main' : end.name === 'ReceiveQueue' ? 'ReceiveQueue' : 'others'];
      group.cpu += end.cpu - start.cpu;
      group.sleeps += end.sleeps - start.sleeps;
    }
    const per = (group) => `${(group.cpu / 1000 / SAMPLED).toFixed(1)} µs, ${(group.sleeps / SAMPLED).toFixed(3)} sleeps`;
    console.log(
      `  ${name}: ${ms(timed)} per call; main thread ${per(groups.main)}; ` +
        `ReceiveQueue ${per(groups.ReceiveQueue)}; others ${per(groups.others)}`,
    );
  }
  console.log(`load average (1, 5, 15 min) at the start ${loadAtStart}, at the end ${loadAverage()}`);
} finally {
  await app.close();
}
