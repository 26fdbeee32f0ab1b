// Inputs over their bounds, through the real bridge of the real window: a
// connection string of 100,000 hosts for every command that takes one (and
// a saved one of 1,001 hosts, as an earlier version could keep), a message of
// 100 MB, and
// the patterns of a 1,001st connection beyond the total across connections.
// Each is refused with its text and leaves the program's memory (its RSS,
// read from /proc) within 50 MiB of where it was once the refusal is
// answered. The time each refusal takes is measured in
// bench/oversized_inputs.mjs.
// Then a write-protection file of the earlier version (more than 1,000
// entries) in the write-protection dialog: named, blocking, and replaced only
// once the user confirms.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { findByText, launch, makeHome, removeHome, trimmedText, until } from '../lib/app.mjs';
import { ownClipboard } from '../lib/clipboard.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';

const uuid = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
/** "mongodb://" and `count` short host names. */
const withHosts = (count, rest = '/') => `mongodb://${Array.from({ length: count }, (_, n) => `h${n % 10}`).join(',')}${rest}`;
/** A figure of /proc/PID/status in MiB: VmRSS now, VmHWM the peak since the last reset. */
const statusMiB = (pid, field) =>
  Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
const rssMiB = (pid) => statusMiB(pid, 'VmRSS');
/** Starts the peak over from what the process holds now. */
const resetPeak = (pid) => writeFileSync(`/proc/${pid}/clear_refs`, '5');

/** Saved connections as "connections.json" holds them (their secrets apart). */
function connectionsFile(entries) {
  return JSON.stringify({
    version: 2,
    connections: entries.map(([id, name]) => ({
      id,
      name,
      uriInfo: { database: null, hosts: ['h0:27017'], usesTls: false },
    })),
    pendingCleanup: [],
  });
}

/** A private home whose data directory holds `files` (name → content). */
function homeWith(files) {
  const home = makeHome();
  const data = path.join(home, 'data', 'app.velnor.desktop');
  mkdirSync(data, { recursive: true });
  for (const [name, content] of Object.entries(files)) writeFileSync(path.join(data, name), content);
  return { home, data };
}

/** Keeps `secret` in the secret store as the saved string of connection `id`. */
function storeSecret(id, secret) {
  execFileSync('secret-tool', ['store', '--label=velnor test', 'service', 'app.velnor.desktop.connections', 'account', id], {
    input: secret,
  });
}

/** Posts `message` (or, given a number, a message of that many bytes) and reports the reply envelope. */
const post = (driver, message) =>
  driver.executeAsyncScript((message, done) => {
    const text =
      typeof message === 'number' ? `{"cmd":"validate_connection_uri","args":{"uri":"${'a'.repeat(message - 51)}"}}` : message;
    window.webkit.messageHandlers.velnor.postMessage(text).then(
      (reply) => done(JSON.parse(reply)),
      (error) => done({ rejected: String(error.message ?? error) }),
    );
  }, message);

/**
 * Calls a command through the page's own command client, as a screen does,
 * and reports the reply as an envelope. Given a number for `uri`, the page
 * builds a string of that many characters itself.
 */
const viaClient = (driver, cmd, args) =>
  driver.executeAsyncScript(
    (cmd, args, done) => {
      const built = typeof args.uri === 'number' ? { ...args, uri: 'a'.repeat(args.uri) } : args;
      window.__velnorClient.call(cmd, built).then(
        (value) => done({ ok: true, value }),
        (error) => done({ ok: false, error: error.message }),
      );
    },
    cmd,
    args,
  );

/** Calls a command through the page's bridge and reports the reply envelope. */
const call = (driver, cmd, args = {}) => post(driver, JSON.stringify({ cmd, args }));

describe('inputs over their bounds', () => {
  const rules = 10;
  let app;
  let made;
  before(async () => {
    // 1,001 saved connections, the first 1,000 with ten patterns each: the
    // rules are at their total across connections.
    const saved = Array.from({ length: 1001 }, (_, n) => [uuid(n + 1), `Tenant ${n + 1}`]);
    saved.push([uuid(2001), 'Old hosts']);
    const protections = {};
    for (let n = 1; n <= 1000; n++) {
      protections[uuid(n)] = {
        connection: false,
        databases: [],
        databasePatterns: Array.from({ length: rules }, (_, k) => `^t${n}_${k}_`),
      };
    }
    made = homeWith({
      'connections.json': connectionsFile(saved),
      'write-protection.json': JSON.stringify({ version: 2, protections }),
    });
    // A string an earlier version saved without bounds.
    storeSecret(uuid(2001), withHosts(1001));
    app = await launch({ home: made.home });
    await app.driver.manage().setTimeouts({ script: 120000 });
    await until(() => app.driver.executeScript(() => document.readyState === 'complete'));
    // The rules are read once, at the first status.
    await until(async () => (await call(app.driver, 'write_protection_status', {})).ok, { message: 'the rules' });
  });
  after(async () => {
    await app?.close();
    for (const id of [uuid(2001)]) {
      try {
        execFileSync('secret-tool', ['clear', 'service', 'app.velnor.desktop.connections', 'account', id]);
      } catch {
        // already gone
      }
    }
    if (made) removeHome(made.home);
  });

  it('refuses each with its text, the memory staying within 50 MiB', async () => {
    const { driver } = app;
    const tooLong = 'Connection string exceeds 64 KiB.';
    const tooMany = 'Connection string lists more than 1,000 hosts.';
    const huge = withHosts(100000);
    const patterns = Array.from({ length: rules }, (_, k) => `^t1001_${k}_`);
    const cases = [
      ['save', 'create_connection', { draft: { name: 'Huge', uri: huge } }, tooLong],
      ['save, 1,001 hosts', 'create_connection', { draft: { name: 'Many', uri: withHosts(1001) } }, tooMany],
      ['edit', 'update_connection', { id: uuid(1), draft: { name: 'Tenant 1', uri: huge } }, tooLong],
      ['validate', 'validate_connection_uri', { uri: huge }, tooLong],
      ['test', 'test_connection_draft', { uri: huge }, tooLong],
      ['test, 1,001 hosts', 'test_connection_draft', { uri: withHosts(1001) }, tooMany],
      ['connect a saved string of 1,001 hosts', 'connect_connection', { id: uuid(2001) }, tooMany],
      [
        "the 1,001st connection's patterns",
        'set_write_protection',
        {
          id: uuid(1001),
          protection: {
            connection: false,
            databases: [],
            databasePatterns: patterns,
          },
        },
        'Write protection can list at most 10,000 databases and patterns, 1 MiB in all, across all connections.',
      ],
      ['a message of 100 MB', 'validate_connection_uri', { uri: 100 * 1024 * 1024 }, 'Command message exceeds the 32 MiB limit.'],
    ];
    // Each command once with a small input first, so that what a first use
    // allocates for good is not counted against the oversized one.
    await viaClient(driver, 'validate_connection_uri', {
      uri: 'mongodb://h0/',
    });
    await viaClient(driver, 'test_connection_draft', {
      uri: 'mongodb://127.0.0.1:9/?serverSelectionTimeoutMS=100',
    });
    const pid = app.pid();
    for (const [what, cmd, args, expected] of cases) {
      const before = rssMiB(pid);
      resetPeak(pid);
      const reply = await viaClient(driver, cmd, args);
      const peak = statusMiB(pid, 'VmHWM') - before;
      assert.deepEqual(reply, { ok: false, error: expected }, what);
      assert.ok(peak < 50, `${what}: the program grew by ${peak.toFixed(1)} MiB at most`);
    }
    // A message that does not come through the page's client is refused by
    // the program itself, its text read for its length inside the script
    // engine. WebKit holds such a message while it hands it over, before any
    // handler of the program runs (a 100 MB one about three times over, for
    // under a second): what the program still holds once the refusal is
    // answered and that delivery has ended is what counts here.
    {
      const before = rssMiB(pid);
      assert.deepEqual(await post(driver, 100 * 1024 * 1024), {
        ok: false,
        error: 'Command message exceeds the 32 MiB limit.',
      });
      let grown;
      try {
        await until(() => (grown = rssMiB(pid) - before) < 50, {
          timeout: 10000,
          message: 'memory to settle',
        });
      } catch {
        // the assertion below says by how much
      }
      assert.ok(grown < 50, `a raw message of 100 MB: the program still holds ${grown.toFixed(1)} MiB more`);
    }
    // Nothing was saved, and the rules stand as they were.
    const listed = await call(driver, 'list_connections', {});
    assert.equal(listed.value.length, 1002);
    const status = await call(driver, 'write_protection_status', {});
    assert.equal(status.value.protections[uuid(1001)], undefined);
    // A message at the bound is read, and answered by its command.
    assert.deepEqual(await post(driver, 32 * 1024 * 1024), {
      ok: false,
      error: tooLong,
    });
  });

  it('does not offer a clipboard string over the bounds', async () => {
    const { driver } = app;
    await ownClipboard(withHosts(1001));
    assert.deepEqual(await call(driver, 'read_connection_clipboard', {}), {
      ok: true,
      value: null,
    });
    await ownClipboard(withHosts(1000));
    assert.deepEqual(await call(driver, 'read_connection_clipboard', {}), {
      ok: true,
      value: withHosts(1000),
    });
  });
});

// ------------------------------------------------------------ the dialog

const text = trimmedText;

async function chipOf(driver, name) {
  return until(
    () => driver.findElements(By.css(`.connection-card[aria-label="${name}"] .protection-chip`)).then((found) => found[0]),
    { message: `the chip of ${name}` },
  );
}

async function screenshot(driver, name) {
  if (!screenshotsWanted) return;
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-bounds-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

describe('a write-protection file of the earlier version', () => {
  let app;
  let made;
  const guarded = uuid(1);
  const other = uuid(2);
  // The earlier version saved up to any number of names on one connection.
  const old = JSON.stringify({
    version: 2,
    protections: {
      [guarded]: {
        connection: false,
        databases: Array.from({ length: 1001 }, (_, n) => `db${n}`),
        databasePatterns: [],
      },
      [other]: { connection: true, databases: [], databasePatterns: [] },
    },
  });
  before(async () => {
    made = homeWith({
      'connections.json': connectionsFile([
        [guarded, 'Guarded'],
        [other, 'Other'],
      ]),
      'write-protection.json': old,
    });
    app = await launch({ home: made.home });
    await until(() => app.driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0), {
      message: 'the connections screen',
    });
  });
  after(async () => {
    await app?.close();
    if (made) removeHome(made.home);
  });

  it('names the file, blocks writes, and is replaced once the user confirms', async () => {
    const { driver } = app;
    const file = path.join(made.data, 'write-protection.json');
    const refusal =
      `The write protection file ${file} holds more rules than Velnor can load (at most 1,000 databases ` +
      'and 1,000 patterns per connection, 10,000 in all). Writes are blocked until you replace it: save new settings in ' +
      'Write protection and confirm the replacement.';
    assert.deepEqual(await call(driver, 'write_protection_status', {}), {
      ok: false,
      error: refusal,
    });

    await (await chipOf(driver, 'Guarded')).sendKeys(Key.ENTER);
    const dialog = await until(() => driver.findElements(By.css('.write-protection-dialog')).then((found) => found[0]), {
      message: 'the dialog',
    });
    await findByText(dialog, '[role="alert"]', refusal);
    const rules = await dialog.findElement(By.css('[aria-label="Protected databases"]'));
    await rules.sendKeys('sales');
    await (await findByText(dialog, 'button', 'Save protection settings')).sendKeys(Key.ENTER);
    const confirm = await until(
      () => dialog.findElements(By.css('[aria-label="Replace the write protection file"]')).then((found) => found[0]),
      { message: 'the question' },
    );
    // The question may open below the dialog's fold: its safe answer takes the focus, which brings it into view.
    await until(() => driver.executeScript(() => document.activeElement?.textContent?.trim() === 'Keep the file'), {
      message: 'the safe answer to take the focus',
    });
    await screenshot(driver, 'replace-question');

    // Keeping the file changes nothing: writes stay blocked.
    await (await findByText(confirm, 'button', 'Keep the file')).sendKeys(Key.ENTER);
    await until(async () => (await dialog.findElements(By.css('[aria-label="Replace the write protection file"]'))).length === 0, {
      message: 'the question to go',
    });
    assert.equal(readFileSync(file, 'utf8'), old);
    assert.deepEqual(await call(driver, 'write_protection_status', {}), {
      ok: false,
      error: refusal,
    });

    await (await findByText(dialog, 'button', 'Save protection settings')).sendKeys(Key.ENTER);
    const asked = await until(
      () => dialog.findElements(By.css('[aria-label="Replace the write protection file"]')).then((found) => found[0]),
      { message: 'the question again' },
    );
    await (await findByText(asked, 'button', 'Replace file and save')).sendKeys(Key.ENTER);
    await until(async () => (await text(await chipOf(driver, 'Guarded'))) === 'Some databases protected', {
      message: 'the new rules on the chip',
    });
    await until(async () => (await text(await chipOf(driver, 'Other'))) === 'Writes enabled', {
      message: 'the other connection without rules',
    });
    assert.equal(await dialog.findElements(By.css('[role="alert"]')).then((found) => found.length), 0);
    await screenshot(driver, 'replaced');
    assert.equal(readFileSync(`${file}.unreadable`, 'utf8'), old);
    assert.deepEqual(JSON.parse(readFileSync(file, 'utf8')), {
      version: 2,
      protections: {
        [guarded]: {
          connection: false,
          databases: ['sales'],
          databasePatterns: [],
        },
      },
    });
    assert.ok(existsSync(file));
  });
});
