// The document tree against the same rows built as plain DOM (createElement,
// textContent, the same classes) in the real web view of the program: a 1 MiB
// document of 2,000 top-level fields of every type plus an array of 5,000
// small objects, mounted with the root expanded, then the array expanded.
// Times run to the paint that shows the rows (median of interleaved rounds).
// Prints the ratio of each step to its plain-DOM floor; the targets are at
// most 3× for both.
// Run in the test environment:
//   dbus-run-session -- bash scripts/test-env.sh node bench/frontend_tree.mjs
// (--smoke: one round on a 128 KiB document of 200 fields and 500 elements, for
// the CI smoke run; no target holds.)
import { By, launch, until } from '../e2e/lib/app.mjs';
import { installHarness, probe } from '../e2e/lib/harness.mjs';

const smoke = process.argv.includes('--smoke');
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? (smoke ? 1 : 7));
const TOP_LEVEL = smoke ? 200 : 2000;
const ELEMENTS = smoke ? 500 : 5000;
const TARGET_BYTES = (smoke ? 128 : 1024) * 1024;
const TARGET_RATIO = 3;
const ARRAY = 'items';

/** One value of each kind in turn, so that the top level mixes them all. */
function scalar(seed, text) {
  const kinds = [
    () => ({ type: 'string', value: `${text} ${seed}` }),
    () => ({ type: 'string', value: `tab\there ${seed}` }),
    () => ({ type: 'int32', value: seed * 17 }),
    () => ({ type: 'long', value: String(BigInt(seed) * 9_007_199_254_740_993n) }),
    () => ({ type: 'double', value: seed / 7 }),
    () => ({ type: 'decimal128', value: `${seed}.10` }),
    () => ({ type: 'boolean', value: seed % 2 === 0 }),
    () => ({ type: 'null' }),
    () => ({ type: 'objectId', value: (0x65a1b2c3 + seed).toString(16).padStart(8, '0') + '0123456789abcdef' }),
    () => ({ type: 'date', iso: new Date(1_700_000_000_000 + seed * 86_400_000).toISOString() }),
    () => ({ type: 'date', milliseconds: String(-62_167_219_200_001 - seed) }),
    () => ({ type: 'uuid', value: '00112233-4455-6677-8899-aabbccddeeff' }),
    () => ({ type: 'legacyUuid', base64: 'MyIRAFVEd2aImaq7zN3u/w==' }),
    () => ({ type: 'csUuid', value: '00112233-4455-6677-8899-aabbccddeeff' }),
    () => ({ type: 'md5', value: 'd41d8cd98f00b204e9800998ecf8427e' }),
    () => ({ type: 'binary', subtype: seed % 200, base64: 'AAECAwQFBgcICQ==' }),
    () => ({ type: 'timestamp', time: 1_700_000_000 + seed, increment: seed % 5 }),
    () => ({ type: 'regex', pattern: `^item-${seed}`, options: 'i' }),
    () => ({ type: 'minKey' }),
    () => ({ type: 'maxKey' }),
    () => ({ type: 'object', fields: [{ name: 'a', value: { type: 'int32', value: seed } }] }),
    () => ({ type: 'array', values: [{ type: 'int32', value: seed }] }),
  ];
  return kinds[seed % kinds.length]();
}

function document(text) {
  const fields = Array.from({ length: TOP_LEVEL }, (_, index) => ({ name: `field${index}`, value: scalar(index, text) }));
  const items = Array.from({ length: ELEMENTS }, (_, index) => ({
    type: 'object',
    fields: [
      { name: 'sku', value: { type: 'string', value: `SKU-${index}` } },
      { name: 'qty', value: { type: 'int32', value: index % 50 } },
    ],
  }));
  fields.splice(TOP_LEVEL / 2, 0, { name: ARRAY, value: { type: 'array', values: items } });
  return { type: 'object', fields };
}

/** The document padded through its string values until its tagged JSON is 1 MiB. */
function mebibyteDocument() {
  const size = (length) => JSON.stringify(document('x'.repeat(length))).length;
  // The size grows by the same step with every character added to the strings.
  const base = size(0);
  const step = size(1) - base;
  let length = Math.floor((TARGET_BYTES - base) / step);
  while (size(length + 1) <= TARGET_BYTES) length++;
  while (size(length) > TARGET_BYTES) length--;
  return document('x'.repeat(length));
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const tagged = mebibyteDocument();
const app = await launch();
try {
  const { driver } = app;
  await until(() => driver.findElements(By.css('.app-menu-toggle')).then((found) => found.length > 0), {
    message: 'the main frame',
  });
  await driver.manage().setTimeouts({ script: 600000 });
  await installHarness(driver);
  // One warm-up round so that both sides run compiled code.
  await probe(driver, 'treeTimings', tagged, ARRAY, 1);
  const { times, counts } = await probe(driver, 'treeTimings', tagged, ARRAY, ROUNDS);
  console.log(
    `document: ${TOP_LEVEL} top-level fields and an array of ${ELEMENTS} objects, ` +
      `${(JSON.stringify(tagged).length / 1048576).toFixed(2)} MiB of tagged JSON; ` +
      `rows ${counts.treeMount} → ${counts.treeExpand} (plain ${counts.plainMount} → ${counts.plainExpand})`,
  );
  let within = counts.treeMount === counts.plainMount && counts.treeExpand === counts.plainExpand;
  if (!within) console.log('ROW COUNTS DIFFER');
  for (const [step, tree, plain] of [
    ['mount to first paint', 'treeMount', 'plainMount'],
    ['expanding the array', 'treeExpand', 'plainExpand'],
  ]) {
    const time = median(times[tree]);
    const floor = median(times[plain]);
    const ratio = time / floor;
    within &&= ratio <= TARGET_RATIO;
    console.log(
      `${step}: tree ${time.toFixed(1)} ms, plain DOM ${floor.toFixed(1)} ms, ratio ${ratio.toFixed(2)}× (target ≤ ${TARGET_RATIO}×)`,
    );
  }
  if (smoke) console.log('smoke run: no target holds');
  else {
    console.log(within ? 'within target' : 'OVER TARGET');
    process.exitCode = within ? 0 : 1;
  }
} finally {
  await app.close();
}
