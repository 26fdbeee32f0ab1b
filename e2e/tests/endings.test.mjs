// What an end of the program leaves behind, with the real program, the real
// mongosh and the real mongodump against the real FerretDB server, reached
// through a loopback proxy that holds back chosen commands so that each piece
// of work is still going when the end comes. The connection string carries a
// password (the server takes any with PLAIN): from the moment the children
// start until after the end, no file in the program's temporary folder (where
// the shell's private home is made) holds it, whether the program is killed
// outright or loses its display. An export cut short by SIGTERM, a destroyed
// window or the lost display leaves no hidden file in the chosen folder. A
// web process killed during an import leaves the import running and shown by
// the page that is loaded again, and a close then asks first; one killed
// while a shell script writes leaves the script writing, and its tab on the
// page loaded again follows it to its end: that tab only, whichever tab was
// shown, and a run whose tab was closed is told in a notice.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import {
  PROGRAM_END_MS,
  binary,
  bridgeCall,
  handOverStorage,
  launch,
  makeHome,
  removeHome,
  until,
  untilFrame,
  untilProgress,
} from '../lib/app.mjs';
import { startDisplay } from '../lib/display.mjs';
import { exitQuestionNamingShell, exitQuestionTexts, screenshot } from '../lib/frame.mjs';
import { realPointer, steadyCentre } from '../lib/pointer.mjs';
import { mongoProxy } from '../lib/mongoProxy.mjs';
import { otherClient } from '../lib/otherClient.mjs';
import { chooseMenuEntry, chord, keys, typeScript } from '../lib/workspaceUi.mjs';
import { pageKiller, programChildren, processRuns } from '../lib/processes.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const toolsDir = process.env.VELNOR_TEST_DATABASE_TOOLS;
const here = path.dirname(fileURLToPath(import.meta.url));
const mongosh = path.resolve(here, '../../scripts/tools/node_modules/.bin/mongosh');
const closeWindowTool = path.join(path.dirname(binary), 'close_window');
const DATABASE = 'endings';
const COLLECTION = 'rows';
const TRANSFER_RUNNING = 'A document import or export is running. Keep the app open; wait for it to finish or stop it before exiting.';
// The collection the shell run of 400 inserts writes, and that script, slowed so that the page's
// death and its return both come while it writes.
const WRITES = 'shellwrites';
const SCRIPT = `for (let i = 0; i < 400; i++) { db.${WRITES}.insertOne({ i }); sleep(40) }; print("written " + db.${WRITES}.countDocuments())`;

const databaseUri = serverUri && `${serverUri.replace(/\/?$/, '/')}${DATABASE}`;
const direct = (script) =>
  execFileSync(mongosh, [`${serverUri.replace(/\/?$/, '/')}${DATABASE}`, '--quiet', '--norc', '--eval', script], {
    encoding: 'utf8',
  }).trim();

/** Every regular file under `root` whose bytes hold `secret`. */
function filesHolding(root, secret) {
  const found = [];
  const walk = (dir) => {
    let entries;
    try {
      entries = readdirSync(dir, { withFileTypes: true });
    } catch {
      return;
    }
    for (const entry of entries) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.isFile()) {
        try {
          if (readFileSync(full).includes(secret)) found.push(full);
        } catch {
          // gone meanwhile
        }
      }
    }
  };
  walk(root);
  return found;
}

/**
 * Looks through `root` for files holding `secret` over and over until
 * stopped: every hit is kept. The first look is made before the work starts.
 */
function watchForSecret(root, secret) {
  const hits = new Set();
  let running = true;
  const looked = (async () => {
    while (running) {
      for (const file of filesHolding(root, secret)) hits.add(file);
      await new Promise((r) => setTimeout(r, 10));
    }
  })();
  return {
    async stop() {
      running = false;
      await looked;
      for (const file of filesHolding(root, secret)) hits.add(file);
      return [...hits];
    },
  };
}

/** What `pid` holds open as descriptor `fd`, or '' when it is not open. */
function descriptorTarget(pid, fd) {
  try {
    return readlinkSync(`/proc/${pid}/fd/${fd}`);
  } catch {
    return '';
  }
}

/** How many commands named `name` the proxy has seen. */
const seenCount = (proxy, name) => proxy.seen.filter((seen) => seen === name).length;

/** Whether `pid` was started with `argument`. */
function startedWith(pid, argument) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes(argument);
  } catch {
    return false;
  }
}

const hiddenFiles = (folder) => readdirSync(folder).filter((name) => name.startsWith('.tmp'));

describe('what an end leaves behind', () => {
  let proxy;
  let secretUri;
  let secret;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    assert.ok(toolsDir && existsSync(path.join(toolsDir, 'mongodump')), 'the Database Tools are not installed: run scripts/setup.sh');
    // More than one batch of the program's exports and the tools' reads, so
    // that each asks for more.
    direct(
      `db.dropDatabase(); db.${COLLECTION}.insertMany(Array.from({ length: 3000 }, (_, i) => ({ _id: i, pad: 'x'.repeat(50) })))`,
    );
    const target = new URL(serverUri);
    proxy = await mongoProxy({ host: target.hostname, port: Number(target.port) });
    // Reads past the first batch wait: exports and dumps stay at work.
    proxy.answer('getMore', 'hold');
    secret = `pw-${randomUUID()}`;
    const port = new URL(proxy.uri).port;
    secretUri = `mongodb://velnor:${secret}@127.0.0.1:${port}/?authMechanism=PLAIN&authSource=%24external`;
  });
  after(() => {
    proxy?.close();
    direct('db.dropDatabase()');
  });

  /** A private home with its own temporary folder and an export folder. */
  function setUp() {
    const home = makeHome();
    const tmp = path.join(home, 'tmp');
    const out = path.join(home, 'out');
    mkdirSync(tmp);
    mkdirSync(out);
    return { home, tmp, out };
  }

  async function connect(driver, name) {
    await untilFrame(driver);
    const { id } = await bridgeCall(driver, 'create_connection', { draft: { name, uri: secretUri }, appearance: {} });
    await bridgeCall(driver, 'connect_connection', { id });
    return id;
  }

  const transferRequest = (id, direction, file) => ({
    jobId: randomUUID(),
    id,
    database: DATABASE,
    collection: direction === 'export' ? COLLECTION : 'imported',
    direction,
    format: 'jsonLines',
    path: file,
    typedCsv: false,
    columns: [],
    filter: '{}',
    sort: '{}',
    projection: '{}',
    aggregation: null,
  });

  // Starts the endless shell script and a dump of the database, and waits
  // until both children run with their inherited configuration.
  async function startChildren(app, id, out) {
    const { driver } = app;
    const reads = seenCount(proxy, 'getMore');
    await bridgeCall(driver, 'start_shell', {
      request: {
        requestId: randomUUID(),
        id,
        database: DATABASE,
        member: null,
        script: 'while (true) { sleep(100); }',
        executable: mongosh,
      },
    });
    await bridgeCall(driver, 'start_backup', {
      request: {
        id,
        direction: 'export',
        format: 'archive',
        path: path.join(out, 'dump.archive'),
        database: DATABASE,
        collection: null,
        collections: [],
        destinationDatabase: null,
        destinationCollection: null,
        destination: null,
        drop: false,
        confirmation: '',
        gzip: false,
        executable: path.join(toolsDir, 'mongodump'),
      },
    });
    const kids = await until(
      () => {
        const found = programChildren(app.pid());
        const dump = found.find((kid) => kid.name === 'mongodump');
        // mongosh runs under node, which may rename itself.
        const shell = found.find((kid) => startedWith(kid.pid, '--nodb'));
        return dump && shell ? { dump, shell } : null;
      },
      { timeout: 20000, interval: 20, message: 'mongosh and mongodump to run' },
    );
    // Each reads its connection string from a memory file it inherited.
    for (const kid of [kids.dump, kids.shell]) {
      const inherited = await until(() => descriptorTarget(kid.pid, 9), { message: `${kid.name}'s inherited descriptor` });
      assert.match(inherited, /^\/memfd:/, `${kid.name} reads its secret from ${inherited}`);
    }
    // The dump is at work: it asked for more than the first batch.
    await until(() => seenCount(proxy, 'getMore') > reads, { timeout: 20000, message: 'mongodump to read' });
    return kids;
  }

  async function end(app) {
    const pid = Number(app.pid());
    if (pid > 0 && processRuns(pid)) process.kill(pid, 'SIGKILL');
    await app.close().catch(() => {});
  }

  it('keeps the password off the disk while mongosh and mongodump run and after the program is killed', async () => {
    const { home, tmp, out } = setUp();
    const watch = watchForSecret(tmp, secret);
    const app = await launch({ home, env: { TMPDIR: tmp } });
    try {
      const id = await connect(app.driver, 'endings killed');
      const kids = await startChildren(app, id, out);
      // The shell's private home is there, and holds no password.
      const homes = readdirSync(tmp).filter((name) => name.startsWith('velnor-shell-home-'));
      assert.equal(homes.length, 1, JSON.stringify(readdirSync(tmp)));
      process.kill(Number(app.pid()), 'SIGKILL');
      await until(() => !processRuns(kids.dump.pid) && !processRuns(kids.shell.pid), {
        timeout: 5000,
        message: 'the children to end with the program',
      });
      assert.deepEqual(await watch.stop(), [], 'files that held the password');
    } finally {
      await watch.stop();
      await end(app);
      removeHome(home);
    }
  });

  it('runs the exit walk when the display is lost during a dump and an export', async () => {
    const { home, tmp, out } = setUp();
    const { display, server } = await startDisplay();
    const watch = watchForSecret(tmp, secret);
    const app = await launch({ home, env: { TMPDIR: tmp, DISPLAY: display } });
    try {
      const id = await connect(app.driver, 'endings display');
      const kids = await startChildren(app, id, out);
      await bridgeCall(app.driver, 'start_document_transfer', {
        request: transferRequest(id, 'export', path.join(out, 'rows.jsonl')),
      });
      await until(() => hiddenFiles(out).length === 1, { timeout: 20000, message: "the export's hidden file" });
      const shellHome = readdirSync(tmp).find((name) => name.startsWith('velnor-shell-home-'));
      assert.ok(shellHome, 'the shell home');

      server.kill('SIGKILL');
      await until(() => existsSync(app.exitStatusFile), { timeout: PROGRAM_END_MS, message: 'the program to end with its display' });
      // Ended by the display's handler, not by a crash.
      assert.ok(Number(readFileSync(app.exitStatusFile, 'utf8')) < 128, readFileSync(app.exitStatusFile, 'utf8'));
      assert.equal(processRuns(kids.dump.pid) || processRuns(kids.shell.pid), false, 'children alive');
      // The walk ran: the shell home and the export's hidden file are gone.
      assert.deepEqual(hiddenFiles(out), []);
      assert.equal(existsSync(path.join(tmp, shellHome)), false, 'the shell home is left');
      assert.deepEqual(await watch.stop(), [], 'files that held the password');
    } finally {
      server.kill('SIGKILL');
      await watch.stop();
      await end(app);
      removeHome(home);
    }
  });

  for (const { way, act } of [
    { way: 'SIGTERM', act: (app) => process.kill(Number(app.pid()), 'SIGTERM') },
    {
      way: 'the window destroyed',
      act: (app) =>
        // What the exit question does once confirmed; the window goes while the script is answered.
        app.driver
          .executeScript(() => {
            window.webkit.messageHandlers.velnor
              .postMessage(JSON.stringify({ cmd: 'plugin:window|destroy', args: { label: 'main' } }))
              .catch(() => {});
          })
          .catch(() => {}),
    },
  ]) {
    it(`leaves no hidden file of an export in its folder after ${way}`, async () => {
      const { home, out } = setUp();
      const app = await launch({ home });
      try {
        const id = await connect(app.driver, `endings ${way}`);
        await bridgeCall(app.driver, 'start_document_transfer', {
          request: transferRequest(id, 'export', path.join(out, 'rows.jsonl')),
        });
        await until(() => hiddenFiles(out).length === 1 && lstatSync(path.join(out, hiddenFiles(out)[0])).size > 0, {
          timeout: 20000,
          message: "the export's hidden file to receive the first batch",
        });
        await act(app);
        await until(() => existsSync(app.exitStatusFile), { timeout: PROGRAM_END_MS, message: 'the program to exit' });
        assert.equal(readFileSync(app.exitStatusFile, 'utf8').trim(), '0');
        assert.deepEqual(readdirSync(out), []);
      } finally {
        await end(app);
        removeHome(home);
      }
    });
  }

  // WebKitWebDriver ends its session when the web process dies: the program
  // runs with its inspector open (launch's `reattachable`), and a new session
  // drives the page it loaded again.
  // A program in a fresh home whose import holds at its first write, with
  // the asset log that tells when its page is loaded again; `killPage` kills
  // its web process and returns how many assets had been served before.
  async function importHeldAtFirstWrite(name) {
    const { home, out } = setUp();
    const file = path.join(out, 'import.jsonl');
    writeFileSync(file, Array.from({ length: 10 }, (_, i) => JSON.stringify({ _id: i, n: i })).join('\n') + '\n');
    const assetLog = path.join(home, 'assets.log');
    const served = () => (existsSync(assetLog) ? readFileSync(assetLog, 'utf8').split('\n').filter(Boolean) : []);
    proxy.answer('insert', 'hold');
    const app = await launch({ home, env: { VELNOR_ASSET_LOG: assetLog }, reattachable: true });
    const held = { home, out, app, served, ...pageKiller(app, served) };
    try {
      held.id = await connect(app.driver, name);
      const writes = seenCount(proxy, 'insert');
      await bridgeCall(app.driver, 'start_document_transfer', { request: transferRequest(held.id, 'import', file) });
      await until(() => seenCount(proxy, 'insert') > writes, { timeout: 20000, message: "the import's first write" });
      held.page = served()[0];
      assert.ok(held.page, 'the asset log names the page');
      return held;
    } catch (error) {
      await endHeld(held);
      throw error;
    }
  }
  async function endHeld({ app, home }) {
    proxy.answer('insert', undefined);
    await end(app);
    removeHome(home);
  }

  it('keeps an import going when the web process dies, and the page loaded again lists it and asks before a close', async () => {
    // The import's first write waits.
    const held = await importHeldAtFirstWrite('endings import');
    const { app, served, page } = held;
    try {
      // The web process dies: the program goes on and loads its page again.
      const before = await held.killPage();
      await until(() => served().slice(before).includes(page), { timeout: 20000, message: 'the page to be loaded again' });
      assert.ok(processRuns(Number(app.pid())), 'the program ended with its web process');

      const driver = await app.reattach();
      await untilFrame(driver);
      // The page loaded again counts the running import it did not start.
      await until(async () => (await driver.findElement(By.css('.jobs-button')).getText()) === '1 running job', {
        message: 'the page loaded again to count the running import',
      });

      // A close asks first, naming the running import.
      execFileSync(closeWindowTool, [app.pid()]);
      const texts = await exitQuestionTexts(driver);
      assert.ok(texts.includes(TRANSFER_RUNNING), JSON.stringify(texts));
      await driver.findElement(By.xpath("//*[contains(@class,'exit-dialog')]//button[normalize-space()='Keep app open']")).click();
      await until(() => driver.findElements(By.css('.exit-dialog')).then((found) => found.length === 0), {
        message: 'the exit question to close',
      });
      assert.ok(processRuns(Number(app.pid())), 'the program still runs after "Keep app open"');

      // The jobs panel lists it.
      await driver.findElement(By.css('.jobs-button')).sendKeys(Key.ENTER);
      const rows = await until(
        async () => {
          const found = await driver.executeScript(() =>
            [...document.querySelectorAll('.jobs-popover .jobs-entry')].map((row) => ({
              title: row.querySelector('.jobs-entry-title')?.textContent,
              state: row.dataset.state,
            })),
          );
          return found.length > 0 ? found : null;
        },
        { message: 'the jobs panel to list the import' },
      );
      assert.deepEqual(rows, [{ title: `Import documents · endings import / ${DATABASE}.imported`, state: 'running' }]);
    } finally {
      await endHeld(held);
    }
  });

  // The close asks the back end what still runs, not the page's list: an
  // import beside an export that completed is named, and the exit button
  // stays disabled while it runs.
  it('names the running import in the exit question after the web process died beside an export that completed', async () => {
    const held = await importHeldAtFirstWrite('endings both');
    const { app, out, id, served, page, webProcess, killPage } = held;
    try {
      // An export small enough for one batch ends on its own.
      const exported = path.join(out, 'few.jsonl');
      await bridgeCall(app.driver, 'start_document_transfer', {
        request: {
          ...transferRequest(id, 'export', exported),
          filter: '{ "_id": { "$lt": 20 } }',
        },
      });
      await until(() => existsSync(exported), {
        timeout: 20000,
        message: 'the export to complete',
      });

      const firstReload = await killPage();
      await until(() => served().slice(firstReload).includes(page), {
        timeout: 20000,
        message: 'the page to be loaded again',
      });
      // Its new process dies too, within the pause before a page that keeps
      // losing its process is loaded again: the close comes while no page is
      // there to ask, and waits for the page instead of cutting the import.
      await until(() => webProcess() !== undefined, { message: 'the new web process' });
      const secondReload = await killPage();
      execFileSync(closeWindowTool, [app.pid()]);
      await new Promise((resolve) => setTimeout(resolve, 1000));
      assert.ok(processRuns(Number(app.pid())), 'the program still runs while its page is away');
      assert.ok(!served().slice(secondReload).includes(page), 'the page was still away when the close came');
      await until(() => served().slice(secondReload).includes(page), {
        timeout: 20000,
        message: 'the page to be loaded again after the pause',
      });
      const driver = await app.reattach();
      await untilFrame(driver);

      const texts = await exitQuestionTexts(driver);
      assert.ok(texts.includes(TRANSFER_RUNNING), JSON.stringify(texts));
      const exit = await driver.findElement(
        By.xpath("//*[contains(@class,'exit-dialog')]//button[normalize-space()='Discard edits and exit']"),
      );
      assert.equal(await exit.getAttribute('disabled'), 'true');
      assert.ok(processRuns(Number(app.pid())), 'the program still runs');
      const listed = await bridgeCall(driver, 'document_transfer_status', {});
      assert.deepEqual(
        listed.map((job) => [job.direction, job.status]),
        [
          ['import', 'running'],
          ['export', 'completed'],
        ],
      );
    } finally {
      await endHeld(held);
    }
  });

  // A run still being prepared when the web process dies (here: waiting for
  // the replica-set member list, whose server answer the proxy holds) starts
  // its shell after that, with no page to ask. A close while the page is away
  // waits for the page that comes back, which names the running script.
  it('names a shell run that goes on after the web process died in the exit question, also when the close came while the page was away', async () => {
    const { home } = setUp();
    const assetLog = path.join(home, 'assets.log');
    const served = () => (existsSync(assetLog) ? readFileSync(assetLog, 'utf8').split('\n').filter(Boolean) : []);
    const app = await launch({ home, env: { VELNOR_ASSET_LOG: assetLog }, reattachable: true });
    const { webProcess, killPage } = pageKiller(app, served);
    // The member the run targets: the server itself, which the shell reaches directly.
    const member = new URL(serverUri).host;
    const memberList = {
      ok: 1,
      helloOk: true,
      isWritablePrimary: true,
      setName: 'endings',
      hosts: [member],
      primary: member,
      me: member,
      maxBsonObjectSize: 16777216,
      maxMessageSizeBytes: 48000000,
      maxWriteBatchSize: 100000,
      localTime: new Date(),
      logicalSessionTimeoutMinutes: 30,
      connectionId: 1,
      minWireVersion: 0,
      maxWireVersion: 21,
      readOnly: false,
    };
    const releaseHello = () => {
      proxy.answer('hello', undefined);
      while (proxy.held() > 0) proxy.release(memberList);
    };
    try {
      const id = await connect(app.driver, 'endings shell');
      const page = served()[0];
      assert.ok(page, 'the asset log names the page');
      proxy.answer('hello', 'hold');
      const requestId = randomUUID();
      await bridgeCall(app.driver, 'start_shell', {
        request: { requestId, id, database: DATABASE, member, script: 'while (true) { sleep(100); }', executable: mongosh },
      });
      await until(() => proxy.held() > 0, { timeout: 20000, message: "the member list's question to be held" });
      assert.deepEqual(
        programChildren(app.pid()).filter((kid) => startedWith(kid.pid, '--nodb')),
        [],
        'mongosh started before its member was known',
      );

      // The page dies, comes back, and dies again within the pause before a
      // page that keeps losing its process is loaded again: the close comes
      // while no page is there to ask.
      const firstReload = await killPage();
      await until(() => served().slice(firstReload).includes(page), { timeout: 20000, message: 'the page to be loaded again' });
      await until(() => webProcess() !== undefined, { message: 'the new web process' });
      const secondReload = await killPage();
      execFileSync(closeWindowTool, [app.pid()]);
      await new Promise((resolve) => setTimeout(resolve, 1000));
      assert.ok(processRuns(Number(app.pid())), 'the program still runs while its page is away');
      assert.ok(!served().slice(secondReload).includes(page), 'the page was still away when the close came');

      // The member list comes: the run starts its shell, with no page.
      releaseHello();
      await until(() => programChildren(app.pid()).some((kid) => startedWith(kid.pid, '--nodb')), {
        timeout: 20000,
        message: 'mongosh to run',
      });
      await until(() => served().slice(secondReload).includes(page), {
        timeout: 20000,
        message: 'the page to be loaded again after the pause',
      });
      const driver = await app.reattach();
      await untilFrame(driver);
      await exitQuestionNamingShell(driver);
      assert.ok(processRuns(Number(app.pid())), 'the program still runs');
      const status = await bridgeCall(driver, 'shell_status', { requestId });
      assert.equal(status.status, 'running');
      assert.equal(status.processStarted, true);
      // The question stops it.
      await driver
        .findElement(By.xpath("//*[contains(@class,'exit-dialog')]//button[normalize-space()='Stop shell scripts']"))
        .sendKeys(Key.ENTER);
      await until(async () => (await bridgeCall(driver, 'shell_status', { requestId })).status === 'cancelled', {
        timeout: 10000,
        message: 'the run to be stopped',
      });
    } finally {
      releaseHello();
      await end(app);
      removeHome(home);
    }
  });
  /**
   * A program on a fresh home, whose page's web process `killPage` kills, and which finds "mongosh",
   * its default shell path, on the search path; `page` is the asset the page loads first.
   */
  async function shellProgram() {
    const { home } = setUp();
    const assetLog = path.join(home, 'assets.log');
    const served = () => (existsSync(assetLog) ? readFileSync(assetLog, 'utf8').split('\n').filter(Boolean) : []);
    const env = { VELNOR_ASSET_LOG: assetLog, PATH: `${path.dirname(mongosh)}:${process.env.PATH}` };
    const app = await launch({ home, env, reattachable: true });
    return { home, app, served, ...pageKiller(app, served) };
  }

  const written = async () => Number(await otherClient(databaseUri, `print(db.${WRITES}.countDocuments({}))`));

  /** Saves and connects `name`, and shows its workspace; answers its id and the first asset the page loaded. */
  async function showWorkspace(driver, served, name) {
    const id = await connect(driver, name);
    const page = served()[0];
    assert.ok(page, 'the asset log names the page');
    // The page learns of the connection, and shows its workspace.
    await driver.navigate().refresh();
    await untilFrame(driver);
    await driver.executeScript((id) => window.__velnorWorkspace.switch(id), id);
    await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
    await chooseMenuEntry(driver, 'Back to workspace');
    return { id, page };
  }

  /** Opens a shell tab on the database through the application menu's dialog, as a user does; answers the tab's id. */
  async function openShellTab(driver) {
    const before = await driver.findElements(By.css('.tab-panel .shell-tab')).then((found) => found.length);
    const known = await driver.executeScript(() => document.querySelector('.tab-panel')?.id ?? '');
    await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
    await chooseMenuEntry(driver, 'Shell');
    const database = await until(
      () => driver.findElements(By.css('[role="dialog"][aria-label="Open Shell"] .database-field input')).then((found) => found[0]),
      { message: 'the open-shell dialog' },
    );
    // Tab to the database field, as a user would.
    for (let step = 0; step < 10 && !(await driver.executeScript((field) => document.activeElement === field, database)); step++)
      await keys(driver, Key.TAB);
    await chord(driver, [Key.CONTROL], 'a');
    await keys(driver, DATABASE);
    await until(async () => (await database.getAttribute('value')) === DATABASE, { message: 'the database typed' });
    if ((await database.getAttribute('aria-expanded')) === 'true') await keys(driver, Key.ENTER);
    await keys(driver, Key.ENTER);
    const panel = await until(
      () =>
        driver.executeScript(
          (known) => {
            const shown = document.querySelector('.tab-panel');
            return shown?.querySelector('.shell-script .cm-content') && shown.id !== known ? shown.id : null;
          },
          before > 0 ? known : '',
        ),
      { message: 'the shell tab' },
    );
    await until(() => driver.executeScript(() => document.activeElement?.getAttribute('aria-label') === 'Shell script'), {
      message: 'the script editor focused',
    });
    return panel.replace(/^panel-/, '');
  }

  /** What the shown shell tab shows of a run, and its script. */
  const shown = (driver) =>
    driver.executeScript(() => {
      const tab = document.querySelector('.tab-panel .shell-tab');
      return {
        last: tab?.querySelector('.shell-last-run')?.textContent ?? '',
        message: tab?.querySelector('.shell-message')?.textContent ?? '',
        output: [...(tab?.querySelectorAll('.shell-output-text') ?? [])].map((pre) => pre.textContent).join('\n'),
        stop: [...(tab?.querySelectorAll('.query-run-row button') ?? [])].some((button) => button.textContent === 'Stop shell'),
      };
    });
  /** What the shown tab shows once `wanted` holds of it. */
  const shownOnce = (driver, wanted, timeout, message) =>
    until(
      async () => {
        const now = await shown(driver);
        return wanted(now) ? now : null;
      },
      { timeout, message },
    );
  const SHOWS_NOTHING = { last: '', message: '', output: '', stop: false };
  const lastRun = (name) => `Last run: ${name} / ${DATABASE} · Automatic routing`;
  const FINISHED = 'Shell finished. Review output for command results or errors.';

  /**
   * How far the program's shell run has come: the writes and counts it sent
   * through the proxy and its processes' processor time (before its first
   * write, mongosh is starting). A run that goes on moves it, however slowly
   * a loaded machine lets it; one that is stuck or gone does not.
   */
  const runProgress = (app) =>
    [
      seenCount(proxy, 'insert'),
      seenCount(proxy, 'aggregate'),
      programChildren(app.pid()).reduce((sum, kid) => sum + kid.cpuSeconds, 0),
    ].join(' ');
  /** Waits until the run has sent `count` more writes than `before`, for as long as it goes on. */
  const writesOnce = (app, before, count) =>
    untilProgress(
      () => seenCount(proxy, 'insert') >= before + count,
      () => runProgress(app),
      { message: 'the script to write' },
    );

  /** Waits for the shown tab's run to end, for as long as it goes on, and checks that it wrote all 400 and said so. */
  async function endsWithAll400(driver, app, name) {
    const ended = await untilProgress(
      async () => {
        const now = await shown(driver);
        return !now.stop ? now : null;
      },
      () => runProgress(app),
      { message: 'the run to end on its tab' },
    );
    assert.deepEqual(ended, { last: lastRun(name), message: FINISHED, output: 'written 400\n', stop: false });
    assert.equal(await written(), 400);
  }

  // A shell run belongs to the program, as a job does: a web process that
  // dies while a script writes 400 documents leaves it writing, the page
  // loaded again shows it running on its tab, names it in the exit question,
  // and follows it to its end and its output; another client finds all 400.
  it('keeps a shell run going when the web process dies, and its tab on the page loaded again follows it to its end', async () => {
    const { home, app, served, killPage } = await shellProgram();
    const NAME = 'endings job';
    await otherClient(databaseUri, `db.${WRITES}.drop()`);
    try {
      let driver = app.driver;
      const { page } = await showWorkspace(driver, served, NAME);
      await openShellTab(driver);
      await typeScript(driver, SCRIPT);
      const writes = seenCount(proxy, 'insert');
      await chord(driver, [Key.CONTROL], Key.ENTER);
      await until(() => driver.executeScript(() => document.querySelector('.tab-panel .shell-last-run')?.textContent), {
        message: 'the run to start',
      }).then((last) => assert.equal(last, lastRun(NAME)));
      // The script writes; then the page's web process dies.
      await writesOnce(app, writes, 5);
      const before = await killPage();
      await until(() => served().slice(before).includes(page), { timeout: 20000, message: 'the page to be loaded again' });
      driver = await app.reattach();
      await untilFrame(driver);

      // The tab shows the run going on, where it runs.
      const running = await shownOnce(driver, (now) => now.last !== '', 20000, 'the reloaded tab to show the run');
      assert.deepEqual(running, {
        last: lastRun(NAME),
        message: 'Running mongosh…',
        output: '',
        stop: true,
      });
      assert.ok((await written()) < 400, 'the run ended before the page came back');

      // Meanwhile a close asks first, naming the script.
      execFileSync(closeWindowTool, [app.pid()]);
      await exitQuestionNamingShell(driver);
      await driver
        .findElement(By.xpath("//*[contains(@class,'exit-dialog')]//button[normalize-space()='Keep app open']"))
        .sendKeys(Key.ENTER);
      await until(() => driver.findElements(By.css('.exit-dialog')).then((found) => found.length === 0), {
        message: 'the exit question to close',
      });

      // Followed to its end, with its output; every document was written.
      await endsWithAll400(driver, app, NAME);
    } finally {
      await end(app);
      removeHome(home);
      await otherClient(databaseUri, `db.${WRITES}.drop()`).catch(() => {});
    }
  });

  // A run belongs to the tab it was started from, not to its target: two
  // shell tabs on one database, the second runs the 400 inserts, and another
  // tab is the shown one when the web process dies. The page loaded again
  // shows the run on the second tab alone, under the script that ran, to its
  // end (or to its Stop, pressed there); the first tab, whose one insert never
  // ran, shows nothing of it. A run whose tab was closed before the death is
  // told in a notice, where it ran and its script's first line, and no tab
  // shows it.
  const FIRST_SCRIPT = `db.${WRITES}_first.insertOne({ from: "the first tab" })`;
  // Slower than SCRIPT: the run goes on while tabs are shown, the page dies and a new driver attaches.
  const SLOW_SCRIPT = SCRIPT.replace('sleep(40)', 'sleep(150)');
  const writtenFirst = async () => Number(await otherClient(databaseUri, `print(db.${WRITES}_first.countDocuments({}))`));
  for (const { shownTab, then } of [
    { shownTab: 'the first shell tab', then: 'followed to its end' },
    { shownTab: 'a query tab', then: 'stopped there' },
    { shownTab: 'the first shell tab', then: 'closed before the death' },
  ]) {
    it(`puts a run on the tab that started it after the web process dies, with ${shownTab} shown: ${then}`, async () => {
      const { home, app, served, killPage } = await shellProgram();
      const NAME = 'endings two tabs';
      await otherClient(databaseUri, `db.${WRITES}.drop(); db.${WRITES}_first.drop()`);
      try {
        let driver = app.driver;
        // A notice stays up long enough for a driver to attach to the page loaded again: the longest
        // time the settings offer, over the default settings.
        await driver.executeScript(() =>
          localStorage.setItem(
            'quorbel.user-settings.v1',
            JSON.stringify({
              version: 1,
              uiFontSize: 14,
              resultFontSize: 12,
              rowDensity: 'comfortable',
              showBsonTypes: true,
              toastDurationSeconds: 60,
            }),
          ),
        );
        const { id, page } = await showWorkspace(driver, served, NAME);
        const pointer = await realPointer(app.pid());
        const press = async (css) => {
          const element = await until(() => driver.findElements(By.css(css)).then((found) => found[0]), { message: css });
          await pointer.click(await steadyCentre(driver, element));
        };
        const first = await openShellTab(driver);
        await typeScript(driver, FIRST_SCRIPT);
        const second = await openShellTab(driver);
        await typeScript(driver, SLOW_SCRIPT);
        const writes = seenCount(proxy, 'insert');
        await chord(driver, [Key.CONTROL], Key.ENTER);
        await until(() => driver.executeScript(() => document.querySelector('.tab-panel .shell-last-run')?.textContent), {
          message: 'the run to start',
        });
        await writesOnce(app, writes, 5);
        /** Shows the tab `tabId` by a press on its title, and waits for its panel. */
        const showTab = async (tabId) => {
          await press(`[id="tab-${tabId}"]`);
          await until(() => driver.executeScript((tabId) => document.querySelector('.tab-panel')?.id === `panel-${tabId}`, tabId), {
            message: `the tab ${tabId} shown`,
          });
        };
        let shownId = first;
        if (then === 'closed before the death') {
          await press(`[id="tab-${second}"] ~ .editor-tab-close`);
          await until(() => driver.findElements(By.css(`[id="tab-${second}"]`)).then((found) => found.length === 0), {
            message: 'the running tab to close',
          });
          await showTab(first);
        } else if (shownTab === 'a query tab') {
          shownId = await driver.executeScript(
            (id, database) => window.__velnorWorkspace.tabs.open(id, database, 'rows', 'new'),
            id,
            DATABASE,
          );
          await until(() => driver.executeScript((tabId) => document.querySelector('.tab-panel')?.id === `panel-${tabId}`, shownId), {
            message: 'the query tab shown',
          });
        } else {
          await showTab(first);
        }
        // The page keeps its layout a moment after a change: the death comes once it holds the tab shown.
        await until(
          () =>
            driver.executeScript(
              (id, tabId) =>
                JSON.parse(localStorage.getItem('quorbel.workspace.v1') ?? '{}')
                  .workspaces?.find((record) => record.id === id)
                  ?.groups.some((group) => group.active === tabId),
              id,
              shownId,
            ),
          { message: 'the layout stored with the tab shown' },
        );
        // Stored by the page is not yet kept by the web engine: a page killed first loses it.
        await handOverStorage(driver);
        await screenshot(driver, `shell-tabs-${then.replace(/ /g, '-')}-before`);
        const before = await killPage();
        await until(() => served().slice(before).includes(page), { timeout: 20000, message: 'the page to be loaded again' });
        driver = await app.reattach();
        await untilFrame(driver);

        // The tab shown is the one shown before, and it shows nothing of the run.
        await until(() => driver.executeScript((tabId) => document.querySelector('.tab-panel')?.id === `panel-${tabId}`, shownId), {
          message: 'the page loaded again to show the tab shown before',
        });
        if (then === 'closed before the death') {
          // Told, where it ran and by its first line; the run was stopped with its tab.
          const notice = await until(
            () =>
              driver
                .executeScript(() =>
                  [...document.querySelectorAll('.toast-region .toast')].map((toast) => ({
                    message: toast.querySelector('strong')?.textContent ?? '',
                    detail: toast.querySelector('p')?.textContent ?? '',
                  })),
                )
                .then((found) => (found.length > 0 ? found : null)),
            { timeout: 20000, message: 'the notice of the run' },
          );
          await screenshot(driver, 'shell-tabs-closed-notice');
          assert.deepEqual(notice, [
            {
              message: 'A shell script from a closed tab was stopped.',
              // The script's one line, cut at 80 characters.
              detail: `${NAME} / ${DATABASE} · Automatic routing · ${SLOW_SCRIPT.slice(0, 80)}…`,
            },
          ]);
        }
        // Once the page has taken the run over (or told it), nothing of it is on the tab shown now.
        if (then !== 'closed before the death') {
          await until(() => driver.executeScript(() => window.__velnorWorkspace.shell.runs.size > 0), {
            timeout: 20000,
            message: 'the page loaded again to take the run over',
          });
          assert.ok((await written()) < 400, 'the run ended before the page came back');
        }
        assert.deepEqual(await shown(driver), SHOWS_NOTHING);

        const tabs = await driver.findElements(By.css('.tab-strip [role="tab"]')).then((found) => found.length);
        if (then === 'closed before the death') {
          assert.equal(await driver.findElements(By.css(`[id="tab-${second}"]`)).then((found) => found.length), 0);
          assert.equal(tabs, 1);
        } else {
          // The second tab shows the run, under its script, running.
          await showTab(second);
          const running = await shownOnce(driver, (now) => now.last !== '', 20000, 'the second tab to show the run');
          await screenshot(driver, `shell-tabs-${then.replace(/ /g, '-')}-second`);
          assert.deepEqual(running, {
            last: lastRun(NAME),
            message: running.stop ? 'Running mongosh…' : FINISHED,
            output: running.stop ? '' : 'written 400\n',
            stop: running.stop,
          });
          assert.equal(await driver.findElements(By.css('.tab-panel .shell-ran-script')).then((found) => found.length), 0);
          if (then === 'stopped there') {
            await press('.tab-panel .query-stop');
            const stopped = await shownOnce(driver, (now) => !now.stop, 20000, 'the run to stop on its tab');
            assert.deepEqual(stopped, {
              last: lastRun(NAME),
              message: 'Shell process stopped. Commands already sent to MongoDB may still have taken effect.',
              output: '',
              stop: false,
            });
            assert.ok((await written()) < 400, 'the stop ended the run');
          } else {
            await endsWithAll400(driver, app, NAME);
            // Text typed after the run is the user's: the run is then told under the script that ran.
            await press('.tab-panel .shell-script .cm-content');
            await chord(driver, [Key.CONTROL], Key.END);
            await keys(driver, ' // mine');
            const told = await until(
              () =>
                driver.executeScript(() => {
                  const ran = document.querySelector('.tab-panel .shell-ran-script')?.textContent;
                  const lines = [...document.querySelectorAll('.tab-panel .shell-script .cm-line')].map((line) => line.textContent);
                  return ran === undefined ? null : { ran, editor: lines.join('\n') };
                }),
              { message: 'the script that ran told beside the typed text' },
            );
            await screenshot(driver, 'shell-tabs-typed-after-the-run');
            assert.deepEqual(told, { ran: SLOW_SCRIPT, editor: `${SLOW_SCRIPT} // mine` });
          }
          // The first tab still shows nothing of it.
          await showTab(first);
          assert.deepEqual(await shown(driver), SHOWS_NOTHING);
        }
        // The first tab's script never ran.
        assert.equal(await writtenFirst(), 0);
      } finally {
        await end(app);
        removeHome(home);
        await otherClient(databaseUri, `db.${WRITES}.drop(); db.${WRITES}_first.drop()`).catch(() => {});
      }
    });
  }
});
