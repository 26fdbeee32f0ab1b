// The explorer over 10 databases of 1,000 collections each on FerretDB:
// the time from "Refresh explorer" until every collection count shows, beside
// the same list_databases, list_collections and list_view_names calls made
// directly from the page with 4 in flight (the floor); and a search keystroke
// until it is painted, beside re-filtering a plain list of the same 10,000
// names in the same page. Medians of alternating runs, measured in one run.
//
// The keystrokes are measured one list at a time: the plain list covers the
// explorer's pane while it is measured and is taken out of the page while the
// explorer is, and each keystroke waits for a quiet page first, so that
// neither pays for the other's drawing. The program draws without WebKit's
// accelerated compositing (BENCH_COMPOSITING=on keeps it; =both adds the
// keystroke rows with it on as a reference): under Xvfb compositing draws
// through Mesa's software OpenGL, whose work after each frame swamps and
// scatters the frame times compared here.
// Run in the test environment:
//   dbus-run-session -- bash scripts/test-env.sh node bench/explorer_loading.mjs
import net from 'node:net';
import os from 'node:os';
import { By, Key, launch, until } from '../e2e/lib/app.mjs';

const DATABASES = 10;
const COLLECTIONS = Number(process.env.BENCH_COLLECTIONS ?? 1000);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 7);
// Keystrokes per list, half narrowing the search and half widening it again.
const KEYSTROKES = 2 * Math.ceil(Number(process.env.BENCH_KEYSTROKES ?? 40) / 2);
const DRAWING = process.env.BENCH_COMPOSITING ?? 'off';
if (!['off', 'on', 'both'].includes(DRAWING)) throw new Error('BENCH_COMPOSITING is off, on or both');
const compositing = DRAWING === 'on';
const REFERENCE = DRAWING === 'both';
const uri = process.env.VELNOR_TEST_MONGODB_URI;
if (!uri) throw new Error('VELNOR_TEST_MONGODB_URI is not set: run through scripts/test-env.sh');

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))];
const loadAverage = () =>
  os
    .loadavg()
    .map((value) => value.toFixed(2))
    .join(', ');
const loadAtStart = loadAverage();
const drawingLine = (on) =>
  on
    ? 'drawing: accelerated compositing on (under Xvfb through Mesa software OpenGL; frame times noisy)'
    : 'drawing: accelerated compositing off (WEBKIT_DISABLE_COMPOSITING_MODE=1 for the program): under Xvfb ' +
      "compositing draws through Mesa's software OpenGL, whose work after each frame swamps the frame times compared";

/** The program, started with a connection to the test server. */
async function start(on) {
  const app = await launch({ env: on ? {} : { WEBKIT_DISABLE_COMPOSITING_MODE: '1' } });
  const { driver } = app;
  try {
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    await driver.manage().setTimeouts({ script: 1800000 });
    const call = (cmd, args) =>
      driver.executeAsyncScript(
        (cmd, args, done) =>
          window.webkit.messageHandlers.velnor.postMessage(JSON.stringify({ cmd, args })).then((reply) => done(JSON.parse(reply))),
        cmd,
        args,
      );
    const created = await call('create_connection', { draft: { name: 'Bench', uri } });
    const id = created.value.id;
    const connected = await call('connect_connection', { id });
    if (!connected.ok) throw new Error(`connecting failed: ${JSON.stringify(connected.error)}`);
    return { app, driver, id };
  } catch (error) {
    await app.close();
    throw error;
  }
}

/** Shows the connection's workspace (the explorer loads on its own). */
async function showExplorer(driver, id) {
  await driver.executeScript((id) => window.__velnorWorkspace.connected(id), id);
  await driver.navigate().refresh();
  await until(() => driver.findElements(By.css('button[aria-label="Refresh explorer"]:enabled')).then((found) => found.length > 0), {
    timeout: 30000,
    message: 'the explorer, connected',
  });
}

const allCounts = (driver) =>
  driver.executeScript((databases) => {
    const counts = [...document.querySelectorAll('.explorer-database .explorer-count')].map((count) => count.textContent);
    return counts.length >= databases && counts.every((count) => count !== '-');
  }, DATABASES);

/**
 * Search keystrokes between "c09" (c0900 to c0999 of each database) and
 * "c099", in the explorer and in a plain list of the same names laid over the
 * explorer's pane, one list at a time, alternating which goes first.
 */
async function measureKeystrokes(driver) {
  const search = await driver.findElement(By.css('[aria-label="Search databases / collections"]'));
  await search.clear();
  await search.sendKeys('c09');
  const names = Array.from({ length: COLLECTIONS }, (_, c) => `c${String(c).padStart(4, '0')}`);
  const rows = (text) => DATABASES * names.filter((name) => name.includes(text)).length;
  // Only this benchmark's collections (c0000, c0001, …) count: the test
  // server may hold other databases, whose collection names can match too.
  const ownRows = () =>
    driver.executeScript(
      () =>
        [...document.querySelectorAll('.explorer-collection .explorer-name')].filter((name) => /^c\d{4}$/.test(name.textContent))
          .length,
    );
  await until(async () => (await ownRows()) === rows('c09'), {
    timeout: 30000,
    message: 'the search result',
  });
  await driver.executeScript(
    (databases, names) => {
      const pane = document.querySelector('.explorer');
      const box = pane.getBoundingClientRect();
      const style = getComputedStyle(pane);
      const sheet = document.createElement('style');
      sheet.textContent =
        '#bench-plain-list li { line-height: 28px; padding: 0 6px; white-space: nowrap; overflow: hidden; text-overflow: ellipsis }';
      document.head.append(sheet);
      const list = document.createElement('ul');
      list.id = 'bench-plain-list';
      list.style.cssText =
        `position:fixed;left:${box.left}px;top:${box.top}px;width:${box.width}px;height:${box.height}px;` +
        `margin:0;padding:0;list-style:none;overflow:auto;z-index:10;display:none;` +
        `background:${style.backgroundColor};color:${style.color};font:${style.font}`;
      for (let d = 0; d < databases; d++)
        for (const name of names) {
          const item = document.createElement('li');
          item.textContent = `bench${d}.${name}`;
          item.hidden = !item.textContent.includes('c09');
          list.append(item);
        }
      list.dataset.search = 'c09';
      document.body.append(list);
    },
    DATABASES,
    names,
  );
  // Shows the list to be measured, alone, and waits until three frames in a row come quickly.
  const settle = (which) =>
    driver.executeAsyncScript((which, done) => {
      document.getElementById('bench-plain-list').style.display = which === 'plain' ? 'block' : 'none';
      const begin = performance.now();
      let last = begin;
      let calm = 0;
      const frame = () => {
        const now = performance.now();
        calm = now - last < 25 ? calm + 1 : 0;
        last = now;
        if (calm >= 3 || now - begin > 3000) setTimeout(() => done(now - begin), 0);
        else requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    }, which);
  // One keystroke, from the input to the task after the next frame's drawing; then what it drew, counted.
  const keystroke = (which) =>
    driver.executeAsyncScript((which, done) => {
      let text;
      let start;
      let count;
      if (which === 'explorer') {
        const input = document.querySelector('[aria-label="Search databases / collections"]');
        text = input.value === 'c09' ? 'c099' : 'c09';
        start = performance.now();
        input.value = text;
        input.dispatchEvent(new InputEvent('input', { bubbles: true, data: text.slice(-1) }));
        count = () =>
          [...document.querySelectorAll('.explorer-collection .explorer-name')].filter((name) => /^c\d{4}$/.test(name.textContent))
            .length;
      } else {
        const list = document.getElementById('bench-plain-list');
        text = list.dataset.search === 'c09' ? 'c099' : 'c09';
        list.dataset.search = text;
        start = performance.now();
        for (const item of list.children) item.hidden = !item.textContent.includes(text);
        count = () => list.querySelectorAll('li:not([hidden])').length;
      }
      // Parts: the script (Solid updates the page before the event returns),
      // then style and layout (asked for at once: the frame would do them
      // anyway), and the frame's drawing.
      const script = performance.now() - start;
      void document.body.offsetHeight;
      const layout = performance.now() - start - script;
      requestAnimationFrame(() =>
        setTimeout(() => {
          const time = performance.now() - start;
          done({ text, time, script, layout, drawing: time - script - layout, rows: count() });
        }),
      );
    }, which);

  const parts = () => ({ narrower: [], wider: [] });
  const side = () => ({ ...parts(), script: parts(), layout: parts(), drawing: parts() });
  const key = { explorer: side(), plain: side() };
  let slowSettles = 0;
  for (const which of ['plain', 'explorer', 'plain', 'explorer']) {
    // Warm-up: both directions of each.
    await settle(which);
    await keystroke(which);
  }
  for (let round = 0; round < KEYSTROKES; round++) {
    for (const which of round % 2 === 0 ? ['plain', 'explorer'] : ['explorer', 'plain']) {
      if ((await settle(which)) > 3000) slowSettles++;
      const result = await keystroke(which);
      if (result.rows !== rows(result.text))
        throw new Error(`the ${which} list showed ${result.rows} names for "${result.text}", not ${rows(result.text)}`);
      const direction = result.text === 'c099' ? 'narrower' : 'wider';
      key[which][direction].push(result.time);
      for (const part of ['script', 'layout', 'drawing']) key[which][part][direction].push(result[part]);
    }
  }
  if (slowSettles > 0) console.error(`${slowSettles} keystrokes started without three quick frames in a row (3 s wait)`);
  await driver.executeScript(() => document.getElementById('bench-plain-list').remove());
  await search.sendKeys(Key.ESCAPE);
  return key;
}

// The collections are made straight on the server, one create command after
// another on one connection, before the program starts: through the program's
// create_collection (16 in flight) they took more than five minutes, while the
// server makes one in a few milliseconds. A collection that already exists
// (a second run on the same server) is kept as it is.
const createdIn = await createCollections(uri, DATABASES, COLLECTIONS);
console.error(`collections ready in ${(createdIn / 1000).toFixed(1)} s`);

const { app, driver, id } = await start(compositing);
try {
  await showExplorer(driver, id);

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
  const key = await measureKeystrokes(driver);

  const ms = (value) => `${value.toFixed(1)} ms`;
  const load = { direct: median(loads.direct), explorer: median(loads.explorer) };
  console.log(drawingLine(compositing));
  console.log(`${DATABASES} databases × ${COLLECTIONS} collections, medians of ${ROUNDS} alternating runs`);
  console.log(
    `every count shown: explorer ${ms(load.explorer)}, direct calls (4 in flight) ${ms(load.direct)}, ` +
      `ratio ${(load.explorer / load.direct).toFixed(2)}  target <= 1.3`,
  );
  printKeystrokes(key, '');
} finally {
  await app.close();
}

// The same keystrokes with WebKit's accelerated compositing on, for reference.
if (REFERENCE) {
  const reference = await start(true);
  try {
    await showExplorer(reference.driver, reference.id);
    await until(() => allCounts(reference.driver), { timeout: 60000, message: 'every count' });
    const key = await measureKeystrokes(reference.driver);
    console.log(`reference, ${drawingLine(true)}`);
    printKeystrokes(key, 'reference, compositing on: ');
  } finally {
    await reference.app.close();
  }
}
console.log(`load average (1, 5, 15 min) at the start ${loadAtStart}, at the end ${loadAverage()}`);

function printKeystrokes(key, prefix) {
  const ms = (value) => `${value.toFixed(1)} ms`;
  // Each direction's median, averaged: the two directions take different
  // times, and one median over both lands in either cluster.
  const typical = (side) => (median(side.narrower) + median(side.wider)) / 2;
  const both = (side) => [...side.narrower, ...side.wider];
  const direction = (side, which) =>
    `median ${ms(median(side[which]))}, p95 ${ms(percentile(side[which], 0.95))} (script ${ms(median(side.script[which]))}, ` +
    `style and layout ${ms(median(side.layout[which]))}, drawing ${ms(median(side.drawing[which]))})`;
  const line = (name, side) =>
    `  ${name}: ${ms(typical(side))}; to "c099" ${direction(side, 'narrower')}; back to "c09" ${direction(side, 'wider')}; ` +
    `p95 of all ${ms(percentile(both(side), 0.95))}`;
  console.log(
    `${prefix}search keystroke to paint, ${KEYSTROKES} keystrokes each (${KEYSTROKES / 2} per direction), alternating, ` +
      `the other list out of sight; each hides or shows 900 of the ${DATABASES * COLLECTIONS} names (medians of the parts):`,
  );
  console.log(line('explorer', key.explorer));
  console.log(line(`plain list of ${DATABASES * COLLECTIONS} names`, key.plain));
  const explorer = both(key.explorer);
  const plain = both(key.plain);
  console.log(
    `${prefix}search keystroke ratio ${(typical(key.explorer) / typical(key.plain)).toFixed(2)} (medians per direction, averaged; ` +
      `p95s ${(percentile(explorer, 0.95) / percentile(plain, 0.95)).toFixed(2)})  target <= 2`,
  );
}

// A minimal client of the server's wire protocol (OP_MSG with one body
// section), enough to send `create` commands and read their `ok` and `code`.
function bsonDocument(fields) {
  const parts = [];
  for (const [name, value] of Object.entries(fields)) {
    const key = Buffer.from(`${name}\0`);
    const text = Buffer.from(`${value}\0`);
    const length = Buffer.alloc(4);
    length.writeInt32LE(text.length);
    parts.push(Buffer.from([0x02]), key, length, text);
  }
  const body = Buffer.concat(parts);
  const size = Buffer.alloc(4);
  size.writeInt32LE(body.length + 5);
  return Buffer.concat([size, body, Buffer.from([0])]);
}

// The top-level `ok` (a double or an int) and `code` (an int) of a reply.
function replyStatus(document) {
  const status = { ok: 0, code: 0 };
  let at = 4;
  while (at < document.length - 1) {
    const type = document[at];
    const end = document.indexOf(0, at + 1);
    const name = document.toString('utf8', at + 1, end);
    at = end + 1;
    let size;
    if (type === 0x01) {
      if (name === 'ok') status.ok = document.readDoubleLE(at);
      size = 8;
    } else if (type === 0x10) {
      if (name === 'ok') status.ok = document.readInt32LE(at);
      if (name === 'code') status.code = document.readInt32LE(at);
      size = 4;
    } else if (type === 0x12 || type === 0x09) size = 8;
    else if (type === 0x02) size = 4 + document.readInt32LE(at);
    else if (type === 0x03 || type === 0x04) size = document.readInt32LE(at);
    else if (type === 0x08) size = 1;
    else if (type === 0x0a) size = 0;
    else break;
    at += size;
  }
  return status;
}

async function createCollections(serverUri, databases, collections) {
  const { hostname, port } = new URL(serverUri);
  const socket = net.connect(Number(port || 27017), hostname);
  await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
  let pending = Buffer.alloc(0);
  let waiting = null;
  let failed = null;
  socket.on('error', (error) => {
    failed = error;
    if (waiting) waiting.reject(error);
  });
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    if (pending.length >= 4 && pending.length >= pending.readInt32LE(0) && waiting) {
      const length = pending.readInt32LE(0);
      const message = pending.subarray(0, length);
      pending = pending.subarray(length);
      const { resolve } = waiting;
      waiting = null;
      // Header (16 bytes), flag bits (4), section kind (1), then the document.
      resolve(message.subarray(21));
    }
  });
  const command = (fields) =>
    new Promise((resolve, reject) => {
      if (failed) return reject(failed);
      waiting = { resolve, reject };
      const document = bsonDocument(fields);
      const header = Buffer.alloc(21);
      header.writeInt32LE(21 + document.length, 0);
      header.writeInt32LE(1, 4);
      header.writeInt32LE(0, 8);
      header.writeInt32LE(2013, 12);
      header.writeUInt32LE(0, 16);
      header[20] = 0;
      socket.write(Buffer.concat([header, document]));
    });
  const started = performance.now();
  let failures = 0;
  try {
    for (let d = 0; d < databases; d++)
      for (let c = 0; c < collections; c++) {
        const status = replyStatus(await command({ create: `c${String(c).padStart(4, '0')}`, $db: `bench${d}` }));
        // 48: the collection exists already.
        if (status.ok !== 1 && status.code !== 48) failures++;
      }
  } finally {
    socket.destroy();
  }
  if (failures > 0) throw new Error(`${failures} collections could not be created`);
  return performance.now() - started;
}
