// Completion in a filter input against the floor of JSON.parse, in the real
// web view of the program: an explicit completion with the caret near the end
// of a 100,000-character filter of about 9,000 tokens (the longest text that
// is still completed), beside JSON.parse of strict JSON of the same length,
// interleaved in the same run. Prints p50 and p95 of both and the p95 ratio;
// the target is at most 5×.
// Run in the test environment:
//   dbus-run-session -- bash scripts/test-env.sh node bench/frontend_completion.mjs
// (--smoke: one round of one completion on a 10,000-character filter, for the
// CI smoke run; no target holds.)
import { By, launch, until } from '../e2e/lib/app.mjs';
import { installHarness, probe } from '../e2e/lib/harness.mjs';

const smoke = process.argv.includes('--smoke');
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? (smoke ? 1 : 41));
const REPEAT = Number(process.env.BENCH_REPEAT ?? (smoke ? 1 : 20));
const LENGTH = smoke ? 10_000 : 100_000;
const TARGET_RATIO = 5;

const catalogue = Array.from({ length: 300 }, (_, i) => ({
  path: i % 3 === 0 ? ['nested', `name_${i}`] : [`name_${i}`],
  types: [['string', 'int32', 'date'][i % 3]],
}));

/** Conditions of mixed shapes in one $and, up to the length, with the caret in a key of the last one. */
function filterText() {
  const words = 'the quick brown fox jumps over the lazy dog while the filter grows longer';
  const shapes = [
    (i) => `{ "description_field_${i}": "${words} and keeps on going until it reads like a whole long sentence ${i}" }`,
    (i) => `{ inventory_count_of_items_${i}: { $gte: ${i * 7}, $lt: ${i * 11} } }`,
    (i) => `{ created_at_timestamp_${i}: ISODate("2026-01-${String((i % 28) + 1).padStart(2, '0')}T00:00:00Z") }`,
    (i) => `{ "tags.label_${i}": { $in: ["${words}", 'gamma ${i} with a somewhat longer single-quoted text value'] } }`,
  ];
  const tail = ', { name_1| } ] }';
  let body = '{ $and: [';
  for (let i = 0; body.length + tail.length < LENGTH; i++) body += (i ? ', ' : ' ') + shapes[i % shapes.length](i);
  // Trim back to whole conditions within the length.
  while (body.length + tail.length > LENGTH) body = body.slice(0, body.lastIndexOf(', {'));
  const marked = body + tail;
  const caret = marked.indexOf('|');
  return { text: marked.slice(0, caret) + marked.slice(caret + 1), caret };
}

/** Strict JSON of the same length: an array of small objects, padded by one string. */
function strictJson(length) {
  const items = [];
  let text = '[]';
  for (let i = 0; ; i++) {
    const next = JSON.stringify([...items, { name: `item ${i}`, count: i, tags: ['a', 'b'], ok: i % 2 === 0 }]);
    if (next.length > length - 40) break;
    items.push({ name: `item ${i}`, count: i, tags: ['a', 'b'], ok: i % 2 === 0 });
    text = next;
  }
  const pad = length - text.length - JSON.stringify({ pad: '' }).length - 1;
  items.push({ pad: 'x'.repeat(Math.max(0, pad)) });
  return JSON.stringify(items);
}

const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))];

const { text, caret } = filterText();
const strict = strictJson(text.length);
const app = await launch();
try {
  const { driver } = app;
  await until(() => driver.findElements(By.css('.app-menu-toggle')).then((found) => found.length > 0), {
    message: 'the main frame',
  });
  await driver.manage().setTimeouts({ script: 300000 });
  await installHarness(driver);
  // A warm-up so that both run compiled code.
  await probe(driver, 'completionTimings', text, strict, caret, catalogue, smoke ? 1 : 5, REPEAT);
  const { times, options, tokens } = await probe(driver, 'completionTimings', text, strict, caret, catalogue, ROUNDS, REPEAT);
  if (options === 0) throw new Error(`the completion gave no options (${tokens} tokens)`);
  const row = (name, values) => `${name}: p50 ${percentile(values, 0.5).toFixed(3)} ms, p95 ${percentile(values, 0.95).toFixed(3)} ms`;
  console.log(
    `filter: ${text.length} characters, ${tokens} tokens, caret at ${caret}, ${options} options; strict JSON ${strict.length} characters`,
  );
  console.log(row('JSON.parse (floor)', times.parse));
  console.log(row('queryCompletions explicit', times.completion));
  const ratio = percentile(times.completion, 0.95) / percentile(times.parse, 0.95);
  const p50 = percentile(times.completion, 0.5) / percentile(times.parse, 0.5);
  console.log(`ratio p95 ${ratio.toFixed(2)}× (p50 ${p50.toFixed(2)}×; target p95 ≤ ${TARGET_RATIO}×)`);
  if (smoke) console.log('smoke run: no target holds');
  else {
    console.log(ratio <= TARGET_RATIO ? 'within target' : 'OVER TARGET');
    process.exitCode = ratio <= TARGET_RATIO ? 0 : 1;
  }
} finally {
  await app.close();
}
