// The JSON view's formatter against the floor of JSON.stringify(page, null, 2)
// of the same tagged values, in the real web view of the program: a 4 MiB page
// of 100 documents of mixed types nesting 6 levels, formatted as canonical and
// as readable Extended JSON (median of interleaved rounds, each the mean of several runs). Prints the
// ratio of each format to the floor; the target is at most 4×.
// Run in the test environment:
//   dbus-run-session -- bash scripts/test-env.sh node bench/frontend_values.mjs
// (--smoke: one round of one run on a 256 KiB page of 10 documents, for the CI
// smoke run; no target holds.)
import { By, launch, until } from '../e2e/lib/app.mjs';
import { installHarness, probe } from '../e2e/lib/harness.mjs';

const smoke = process.argv.includes('--smoke');
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? (smoke ? 1 : 9));
const REPEAT = Number(process.env.BENCH_REPEAT ?? (smoke ? 1 : 5));
const DOCUMENTS = smoke ? 10 : 100;
const DEPTH = 6;
const TARGET_BYTES = (smoke ? 256 : 4096) * 1024;
const TARGET_RATIO = 4;

const UUID = '00112233-4455-6677-8899-aabbccddeeff';

/** One value of each kind in turn, so that every document mixes them all. */
function scalar(seed) {
  const kinds = [
    () => ({ type: 'string', value: `text value ${seed} with "quotes" and é` }),
    () => ({ type: 'int32', value: seed * 17 }),
    () => ({ type: 'long', value: String(BigInt(seed) * 9_007_199_254_740_993n) }),
    () => ({ type: 'double', value: seed % 3 === 0 ? seed : seed / 7 }),
    () => ({ type: 'decimal128', value: `${seed}.10` }),
    () => ({ type: 'boolean', value: seed % 2 === 0 }),
    () => ({ type: 'null' }),
    () => ({ type: 'objectId', value: (0x65a1b2c3 + seed).toString(16).padStart(8, '0') + '0123456789abcdef' }),
    () => ({ type: 'date', iso: new Date(1_700_000_000_000 + seed * 86_400_000).toISOString() }),
    () => ({ type: 'date', milliseconds: String(-1_000 * seed) }),
    () => ({ type: 'uuid', value: UUID }),
    () => ({ type: 'legacyUuid', base64: 'ABEiM0RVZneImaq7zN3u/w==' }),
    () => ({ type: 'binary', subtype: seed % 200, base64: 'AAECAwQFBgcICQ==' }),
    () => ({ type: 'timestamp', time: 1_700_000_000 + seed, increment: seed % 5 }),
    () => ({ type: 'regex', pattern: `^item-${seed}`, options: 'xmi' }),
    () => ({ type: 'md5', value: 'd41d8cd98f00b204e9800998ecf8427e' }),
  ];
  return kinds[seed % kinds.length]();
}

function nested(level, seed, width) {
  if (level === DEPTH) return scalar(seed);
  const children = Array.from({ length: width }, (_, index) => nested(level + 1, seed * 3 + index, width));
  if (level % 2 === 1) return { type: 'array', values: children };
  return {
    type: 'object',
    fields: children
      .map((value, index) => ({ name: `field${level}_${index}`, value }))
      .concat([{ name: 'plain', value: scalar(seed + 1) }]),
  };
}

function page(width) {
  return {
    type: 'array',
    values: Array.from({ length: DOCUMENTS }, (_, index) => ({
      type: 'object',
      fields: [
        { name: '_id', value: { type: 'objectId', value: (0x65000000 + index).toString(16) + '0000000000000000' } },
        { name: 'n', value: { type: 'int32', value: index } },
        { name: 'tree', value: nested(1, index, width) },
      ],
    })),
  };
}

/** The widest page whose JSON.stringify(…, null, 2) stays at 4 MiB, padded by string fields up to it. */
function fourMebibytePage() {
  let width = 1;
  while (JSON.stringify(page(width + 1), null, 2).length <= TARGET_BYTES) width++;
  const value = page(width);
  let size = JSON.stringify(value, null, 2).length;
  let index = 0;
  while (size < TARGET_BYTES) {
    const field = { name: `pad${index}`, value: { type: 'string', value: 'x'.repeat(200) } };
    value.values[index % DOCUMENTS].fields.push(field);
    size += JSON.stringify(field, null, 2).length + 40;
    index++;
  }
  return value;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const tagged = fourMebibytePage();
const app = await launch();
try {
  const { driver } = app;
  await until(() => driver.findElements(By.css('.app-menu-toggle')).then((found) => found.length > 0), {
    message: 'the main frame',
  });
  await driver.manage().setTimeouts({ script: 300000 });
  await installHarness(driver);
  // One warm-up pass so that every format runs compiled code.
  await probe(driver, 'formatTimings', tagged, 1);
  const { times, sizes } = await probe(driver, 'formatTimings', tagged, ROUNDS, REPEAT);
  const floor = median(times.stringify);
  console.log(`page: ${DOCUMENTS} documents, nesting ${DEPTH}, JSON.stringify text ${(sizes.stringify / 1048576).toFixed(2)} MiB`);
  console.log(`JSON.stringify(page, null, 2): ${floor.toFixed(1)} ms (floor)`);
  let within = true;
  for (const format of ['canonical', 'readable']) {
    const time = median(times[format]);
    const ratio = time / floor;
    within &&= ratio <= TARGET_RATIO;
    console.log(
      `formatExtendedJson ${format}: ${time.toFixed(1)} ms, ${(sizes[format] / 1048576).toFixed(2)} MiB, ` +
        `ratio ${ratio.toFixed(2)}× (target ≤ ${TARGET_RATIO}×)`,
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
