// Round trips of the command bridge from the page: a short (sync) and a task
// (async) command, one after another and 32 in flight (per-call medians and
// p99 over blocks of 64 calls), beside an empty
// postMessage round trip (the floor) measured in the same run.
// Run in the test environment:
//   dbus-run-session -- bash scripts/test-env.sh node bench/bridge_roundtrip.mjs
import { launch, until } from '../e2e/lib/app.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 64 * 200);
const app = await launch();
try {
  await until(() => app.driver.executeScript(() => document.readyState === 'complete'));
  await app.driver.manage().setTimeouts({ script: 600000 });
  const measure = (name, mode) =>
    app.driver.executeAsyncScript(
      (name, mode, rounds, done) => {
        const handlers = window.webkit.messageHandlers;
        const messages = {
          floor: [handlers.velnorEcho, '{"cmd":"echo","args":{}}'],
          sync: [handlers.velnor, '{"cmd":"application_info","args":{}}'],
          async: [handlers.velnor, '{"cmd":"parse_aggregation","args":{"source":"[]"}}'],
        };
        const [handler, message] = messages[name];
        const call = () => handler.postMessage(message);
        const stats = (times) => {
          times.sort((a, b) => a - b);
          return { median: times[Math.floor(times.length / 2)], p99: times[Math.floor(times.length * 0.99)] };
        };
        (async () => {
          // The page's clock is coarse (1 ms): time blocks of 64 calls and
          // report the per-call time of each block.
          const times = [];
          for (let block = 0; block < rounds / 64; block++) {
            const t = performance.now();
            if (mode === 'sequential') {
              for (let i = 0; i < 64; i++) await call();
            } else {
              await Promise.all(Array.from({ length: 32 }, call));
              await Promise.all(Array.from({ length: 32 }, call));
            }
            times.push((performance.now() - t) / 64);
          }
          done(stats(times));
        })().catch((e) => done({ error: String(e) }));
      },
      name,
      mode,
      ROUNDS,
    );
  const result = {};
  for (const name of ['floor', 'sync', 'async']) {
    await measure(name, 'sequential'); // warm-up
    result[name] = { sequential: await measure(name, 'sequential'), inFlight: await measure(name, 'inFlight') };
  }
  const ms = (v) => `${(v * 1000).toFixed(0)} µs`;
  for (const mode of ['sequential', 'inFlight']) {
    const floor = result.floor[mode];
    console.log(`${mode === 'inFlight' ? '32 in flight (per call)' : 'one after another'}: floor median ${ms(floor.median)}, p99 ${ms(floor.p99)}`);
    for (const name of ['sync', 'async']) {
      const r = result[name][mode];
      console.log(
        `  ${name}: median ${ms(r.median)} (ratio ${(r.median / floor.median).toFixed(2)}), ` +
          `p99 ${ms(r.p99)} (ratio ${(r.p99 / floor.p99).toFixed(2)})  target <= 1.25`,
      );
    }
  }
} finally {
  await app.close();
}
