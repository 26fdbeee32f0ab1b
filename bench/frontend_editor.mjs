// The source editor against the floor of a plain textarea, both holding the
// same 1 MiB document in the real web view of the program: mount to first
// paint (median of several mounts) and a keystroke at the end of the text to
// the next paint (p95 over real key presses sent through WebDriver). Also
// prints how long "Collapse all" takes on that document.
// Run in the test environment:
//   dbus-run-session -- bash scripts/test-env.sh node bench/frontend_editor.mjs
// (--smoke: one mount and a few keys on a 64 KiB document, for the CI smoke
// run; no target holds.)
import { By, Key, launch, until, untilFrame } from '../e2e/lib/app.mjs';
import { installHarness, mountComponent, probe, unmountComponent } from '../e2e/lib/harness.mjs';

const smoke = process.argv.includes('--smoke');
const MOUNTS = Number(process.env.BENCH_MOUNTS ?? (smoke ? 1 : 7));
const KEYS = Number(process.env.BENCH_KEYS ?? (smoke ? 4 : 80));
const TARGET_BYTES = (smoke ? 64 : 1024) * 1024;

/** A realistic document as the editors show it: nested objects and arrays, constructors, one field a line. */
function documentSource() {
  const lines = ['{', '  "_id": ObjectId("65a1b2c3d4e5f60718293a4b"),', '  "items": ['];
  let size = lines.join('\n').length;
  let index = 0;
  const items = [];
  while (size < TARGET_BYTES - 200) {
    const item = [
      '    {',
      `      "sku": "SKU-${String(index).padStart(6, '0')}",`,
      `      "title": "Item number ${index} with a description that reads like text",`,
      `      "price": Decimal128("${(index % 997) + 0.99}"),`,
      `      "count": Long("${index * 37}"),`,
      `      "added": ISODate("2024-0${(index % 9) + 1}-1${index % 10}T08:30:00Z"),`,
      '      "tags": [',
      `        "tag-${index % 13}",`,
      `        "group-${index % 7}"`,
      '      ],',
      '      "dimensions": {',
      `        "w": ${index % 50},`,
      `        "h": Double("${(index % 30) / 4}")`,
      '      }',
      '    }',
    ].join('\n');
    items.push(item);
    size += item.length + 2;
    index++;
  }
  return `${lines.join('\n')}\n${items.join(',\n')}\n  ]\n}`;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const p95 = (values) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * 0.95))];

const app = await launch();
try {
  const { driver } = app;
  await untilFrame(driver);
  await driver.manage().setTimeouts({ script: 120000 });
  await installHarness(driver);
  const text = documentSource();
  await driver.executeScript((source) => {
    window.__benchText = source;
    // Resolves after the next frame has been painted: a message posted from
    // an animation-frame callback is delivered once that frame is done.
    window.__afterPaint = () =>
      new Promise((resolve) =>
        requestAnimationFrame(() => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve(performance.now());
          channel.port2.postMessage(null);
        }),
      );
  }, text);

  const mountEditor = () =>
    driver.executeAsyncScript((done) => {
      const start = performance.now();
      window.__velnorHarness.mount('BsonSourceEditor', { initialSource: window.__benchText, onChange: () => {} });
      window.__afterPaint().then((end) => done(end - start));
    });
  const mountTextarea = () =>
    driver.executeAsyncScript((done) => {
      const start = performance.now();
      const host = document.createElement('div');
      host.className = 'bench-textarea';
      Object.assign(host.style, { position: 'fixed', inset: '88px 96px', zIndex: '100', display: 'grid' });
      const area = document.createElement('textarea');
      area.spellcheck = false;
      area.value = window.__benchText;
      host.appendChild(area);
      document.body.appendChild(host);
      area.focus();
      window.__afterPaint().then((end) => done(end - start));
    });
  const removeTextarea = () => driver.executeScript(() => document.querySelector('.bench-textarea')?.remove());

  const mounts = { editor: [], textarea: [] };
  for (let round = 0; round <= MOUNTS; round++) {
    const editor = await mountEditor();
    await unmountComponent(driver);
    const textarea = await mountTextarea();
    await removeTextarea();
    // The first round warms both up.
    if (round > 0) {
      mounts.editor.push(editor);
      mounts.textarea.push(textarea);
    }
  }

  // Real key presses at the end of the text; each is timed in the page from
  // its keydown to the next painted frame.
  const armKeyTimer = () =>
    driver.executeScript(() => {
      window.__keyTimes = [];
      window.__keyListener = () => {
        const start = performance.now();
        window.__afterPaint().then((end) => window.__keyTimes.push(end - start));
      };
      document.addEventListener('keydown', window.__keyListener, true);
    });
  const collectKeyTimes = async () => {
    await until(() => driver.executeScript((n) => window.__keyTimes.length >= n, KEYS), { message: 'the key timings' });
    return driver.executeScript(() => {
      document.removeEventListener('keydown', window.__keyListener, true);
      return window.__keyTimes;
    });
  };
  const typeKeys = async () => {
    for (let i = 0; i < KEYS; i++) {
      await driver
        .actions()
        .sendKeys(i % 2 ? Key.BACK_SPACE : 'x')
        .perform();
      await driver.executeAsyncScript((done) => window.__afterPaint().then(() => done()));
    }
  };

  await mountEditor();
  await probe(driver, 'placeCursor', text.length);
  await armKeyTimer();
  await typeKeys();
  const editorKeys = await collectKeyTimes();
  const collapse = await driver.executeAsyncScript((done) => {
    const button = Array.from(document.querySelectorAll('.component-harness button')).find((b) => b.textContent === 'Collapse all');
    const start = performance.now();
    button.click();
    window.__afterPaint().then((end) => done(end - start));
  });
  const folded = (await probe(driver, 'sourceEditor')).folded.length;
  await unmountComponent(driver);

  await mountTextarea();
  await driver.executeScript(() => {
    const area = document.querySelector('.bench-textarea textarea');
    area.setSelectionRange(area.value.length, area.value.length);
  });
  await armKeyTimer();
  await typeKeys();
  const textareaKeys = await collectKeyTimes();
  await removeTextarea();

  const ms = (value) => `${value.toFixed(1)} ms`;
  const mountRatio = median(mounts.editor) / median(mounts.textarea);
  const keyRatio = p95(editorKeys) / p95(textareaKeys);
  console.log(`document: ${(text.length / 1024).toFixed(0)} KiB, ${text.split('\n').length} lines`);
  console.log(
    `mount to first paint (median of ${MOUNTS}): editor ${ms(median(mounts.editor))}, textarea ${ms(median(mounts.textarea))}, ` +
      `ratio ${mountRatio.toFixed(2)}  target <= 2.0`,
  );
  console.log(
    `keystroke at the end to next paint (p95 of ${KEYS}): editor ${ms(p95(editorKeys))}, textarea ${ms(p95(textareaKeys))}, ` +
      `ratio ${keyRatio.toFixed(2)}  target <= 1.5`,
  );
  console.log(`Collapse all to next paint: ${ms(collapse)} (${folded} regions folded)`);
} finally {
  await app.close();
}
