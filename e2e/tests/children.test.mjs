// Nothing the program starts outlives it: the real program runs the real
// mongosh (a script that never ends) and the real mongorestore (a large
// archive) against the real FerretDB server, and then its window is destroyed
// the way the exit question does it once confirmed, it receives SIGTERM, or
// it is killed outright (then the real mongodump runs too, exporting the
// large database). Each time, within 5 s no child of the program is alive
// (read from the process table), no private shell home is left (after a
// kill: once the next start has run), and the server shows the restore
// stopped. A web process that dies ends none of them: they are the
// program's, and the page loaded again finds them. A backup job that throws
// something that is no standard exception while mongodump runs ends failed,
// its tool with it, and no longer holds the window open.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import {
  PROGRAM_END_MS,
  binary,
  bridgeCall,
  launch,
  makeHome,
  removeHome,
  until,
  untilFrame,
  untilLoaded,
  untilProgress,
} from '../lib/app.mjs';
import { exitQuestionNamingShell } from '../lib/frame.mjs';
import { programChildren as children, processRuns, processStat } from '../lib/processes.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const toolsDir = process.env.VELNOR_TEST_DATABASE_TOOLS;
const here = path.dirname(fileURLToPath(import.meta.url));
const mongosh = path.resolve(here, '../../scripts/tools/node_modules/.bin/mongosh');
const SOURCE = 'children_src';
const TARGET = 'children_dst';
const DOCUMENTS = 300000;
const closeWindowTool = path.join(path.dirname(binary), 'close_window');
const STOPPED = 'Shell process stopped. Commands already sent to MongoDB may still have taken effect.';
const BACKUP_RUNNING = 'A backup or restore is running. Keep the app open; finish or stop the job before exiting.';
const STOPPED_UNEXPECTEDLY =
  'The Database Tools job stopped unexpectedly. Restore may be partially applied; exports may be incomplete.';

/** A `mongodump` export of the whole source database into an archive at `archive`. */
function dumpRequest(id, archive) {
  return {
    id,
    direction: 'export',
    format: 'archive',
    path: archive,
    database: SOURCE,
    collection: null,
    collections: [],
    destinationDatabase: null,
    destinationCollection: null,
    destination: null,
    drop: false,
    confirmation: '',
    gzip: false,
    executable: path.join(toolsDir, 'mongodump'),
  };
}

async function screenshot(driver, name) {
  if (!screenshotsWanted) return;
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-children-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

const stat = processStat;
const alive = processRuns;

/**
 * The private shell homes the program holds open (and locked) while a run
 * lasts, read from its descriptor table. The tools' configuration is no file
 * on disk: the memory files that hold it are listed apart.
 */
function privateFiles(program) {
  const homes = [];
  const memory = [];
  for (const fd of readdirSync(`/proc/${program}/fd`)) {
    let target;
    try {
      target = readlinkSync(`/proc/${program}/fd/${fd}`);
    } catch {
      continue;
    }
    if (/\/velnor-shell-home-[^/]+$/.test(target)) homes.push(target);
    if (/^\/memfd:velnor-tools/.test(target)) memory.push(target);
  }
  return { homes, memory };
}
const shell = (database, script) =>
  execFileSync(mongosh, [`${serverUri.replace(/\/?$/, '/')}${database}`, '--quiet', '--norc', '--eval', script], {
    encoding: 'utf8',
    env: { ...process.env, HOME: process.env.HOME },
  }).trim();

const count = (database) => Number(shell(database, 'print(db.big.countDocuments({}))'));

describe('children of the program', () => {
  let folder;
  let archive;
  before(() => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    assert.ok(
      toolsDir && existsSync(path.join(toolsDir, 'mongorestore')),
      'the Database Tools are not installed: run scripts/setup.sh',
    );
    folder = mkdtempSync(path.join(tmpdir(), 'velnor-children-'));
    archive = path.join(folder, 'big.archive');
    shell(SOURCE, 'db.dropDatabase()');
    shell(
      SOURCE,
      `for (let b = 0; b < ${DOCUMENTS / 10000}; b++) db.big.insertMany(Array.from({ length: 10000 }, (_, i) => ({ _id: b * 10000 + i, pad: 'x'.repeat(100) })))`,
    );
    execFileSync(path.join(toolsDir, 'mongodump'), [`--uri=${serverUri}`, `--db=${SOURCE}`, `--archive=${archive}`, '--quiet']);
  });
  after(() => {
    for (const suffix of ['sigterm', 'window', 'webprocess', 'killed']) shell(`${TARGET}_${suffix}`, 'db.dropDatabase()');
    shell(SOURCE, 'db.dropDatabase()');
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  // Starts the never-ending script and the restore (and, with `dump`, an
  // export of the large database), and waits until each runs and the
  // restore has written part of the data.
  async function startWork(app, suffix, { dump = false } = {}) {
    const { driver } = app;
    await untilLoaded(app);
    const { id } = await bridgeCall(driver, 'create_connection', {
      draft: { name: `children ${suffix}`, uri: serverUri },
      appearance: {},
    });
    await bridgeCall(driver, 'connect_connection', { id });
    await bridgeCall(driver, 'start_shell', {
      request: {
        requestId: crypto.randomUUID(),
        id,
        database: 'test',
        member: null,
        script: 'while (true) { sleep(100); }',
        executable: mongosh,
      },
    });
    const job = await bridgeCall(driver, 'start_backup', {
      request: {
        id,
        direction: 'import',
        format: 'archive',
        path: archive,
        database: SOURCE,
        collection: null,
        collections: [],
        destinationDatabase: `${TARGET}_${suffix}`,
        destinationCollection: null,
        destination: 'new',
        drop: false,
        confirmation: '',
        gzip: false,
        executable: path.join(toolsDir, 'mongorestore'),
      },
    });
    if (dump) {
      await bridgeCall(driver, 'start_backup', { request: dumpRequest(id, path.join(folder, `${suffix}.archive`)) });
    }
    const tools = dump ? ['mongorestore', 'mongodump'] : ['mongorestore'];
    // The program starts them as it goes on preparing them, however slowly a loaded machine lets it.
    const kids = await untilProgress(
      () => {
        const found = children(app.pid());
        // mongosh runs under node, which may rename itself.
        const running = tools.every((tool) => found.some((k) => k.name === tool));
        return running && found.length >= tools.length + 1 ? found : null;
      },
      app.progress,
      { interval: 20, message: `mongosh and ${tools.join(' and ')} to run` },
    );
    const files = await until(
      () => {
        const found = privateFiles(app.pid());
        return found.homes.length === 1 && found.memory.length === tools.length ? found.homes : null;
      },
      { interval: 20, message: "the shell home and each tool's configuration in memory" },
    );
    for (const file of files) assert.ok(existsSync(file), file);
    // The tools are still at work when the program is made to end.
    for (const tool of tools) {
      const kid = kids.find((k) => k.name === tool);
      assert.ok(alive(kid.pid), `${tool} ended before the test could act`);
    }
    return { kids, files, job };
  }

  // Ends the test's program whatever happened before: a test that failed
  // half-way leaves it running (its page dead or asking before it closes),
  // and closing its session would then wait for it and hide the failure.
  async function end(app) {
    const pid = Number(app.pid());
    if (pid > 0 && alive(pid)) process.kill(pid, 'SIGKILL');
    await app.close();
  }

  async function expectAllStopped({ kids, files }, suffix, { filesNow = true } = {}) {
    // A program that goes on (its web process died) removes a child's files
    // once it has reaped that child, a moment after the child is gone: both
    // must have happened within the 5 s.
    const living = () => kids.filter(({ pid }) => alive(pid)).map(({ name }) => name);
    const left = () => (filesNow ? files.filter((file) => existsSync(file)) : []);
    await until(() => living().length === 0 && left().length === 0, {
      timeout: 5000,
      interval: 50,
      message: `no child alive and no file left within 5 s (${kids.map((k) => k.name).join(', ')})`,
    }).catch((error) => {
      assert.deepEqual(living(), [], 'children alive after 5 s');
      assert.deepEqual(left(), [], 'files left after 5 s');
      throw error;
    });
    // The restore was cut short: mongorestore is gone, and it waits for the
    // server's answer to each batch of at most 1,000 documents (one insertion
    // worker), so what it had sent lands at most a batch later; the server
    // holds far fewer than all the documents.
    const restored = count(`${TARGET}_${suffix}`);
    assert.ok(restored + 1000 < DOCUMENTS, `the restore was not stopped (${restored} documents)`);
  }

  it('stops them when the window is destroyed after the exit question', async () => {
    const home = makeHome();
    const app = await launch({ home });
    try {
      const work = await startWork(app, 'window');
      // What the exit question does once confirmed.
      // The window goes while the script is answered: WebDriver may report its loss.
      await app.driver
        .executeScript(() => {
          window.webkit.messageHandlers.velnor
            .postMessage(JSON.stringify({ cmd: 'plugin:window|destroy', args: { label: 'main' } }))
            .catch(() => {});
        })
        .catch(() => {});
      await until(() => existsSync(app.exitStatusFile), { timeout: PROGRAM_END_MS, interval: 20, message: 'the program to exit' });
      await expectAllStopped(work, 'window');
    } finally {
      await end(app);
      removeHome(home);
    }
  });

  it('stops them on SIGTERM', async () => {
    const home = makeHome();
    const app = await launch({ home });
    try {
      const work = await startWork(app, 'sigterm');
      process.kill(Number(app.pid()), 'SIGTERM');
      await until(() => existsSync(app.exitStatusFile), { timeout: PROGRAM_END_MS, interval: 20, message: 'the program to exit' });
      assert.equal(readFileSync(app.exitStatusFile, 'utf8').trim(), '0');
      await expectAllStopped(work, 'sigterm');
    } finally {
      await end(app);
      removeHome(home);
    }
  });

  // The page is not the program: its children go on through its web process's death, and the page
  // loaded again finds the restore and the shell run still at work.
  it('keeps them going when the web process dies, and the page loaded again finds them', async () => {
    const home = makeHome();
    const assetLog = path.join(home, 'assets.log');
    const served = () => (existsSync(assetLog) ? readFileSync(assetLog, 'utf8').split('\n').filter(Boolean) : []);
    const app = await launch({ home, env: { VELNOR_ASSET_LOG: assetLog }, reattachable: true });
    try {
      const work = await startWork(app, 'webprocess');
      const page = served()[0];
      assert.ok(page, 'the asset log names the page');
      const before = served().length;
      const web = readdirSync('/proc').find((entry) => {
        const s = /^\d+$/.test(entry) && stat(entry);
        return s && s.parent === Number(app.pid()) && s.name === 'WebKitWebProces';
      });
      assert.ok(web, "the program's web process");
      process.kill(Number(web), 'SIGKILL');
      await until(() => served().slice(before).includes(page), { timeout: 20000, message: 'the page to be loaded again' });
      const driver = await app.reattach();
      await untilFrame(driver);
      // mongosh still runs its endless script; the restore runs, or ended on its own.
      const shellKid = work.kids.find((kid) => kid.name !== 'mongorestore');
      assert.ok(alive(shellKid.pid), 'mongosh was stopped');
      assert.equal((await bridgeCall(driver, 'shell_status')).status, 'running');
      const restore = (await bridgeCall(driver, 'backup_status')).find((job) => job.jobId === work.job.jobId);
      assert.ok(['running', 'completed'].includes(restore?.status), JSON.stringify(restore));
      assert.ok(alive(Number(app.pid())), 'the program itself goes on');
    } finally {
      await end(app);
      removeHome(home);
    }
  });

  it('leaves no child when killed outright while mongosh, mongodump and mongorestore run, and the next start removes the files', async () => {
    const home = makeHome();
    let app = await launch({ home });
    try {
      const work = await startWork(app, 'killed', { dump: true });
      process.kill(Number(app.pid()), 'SIGKILL');
      // The death signal: the kernel ends the children with the program.
      await expectAllStopped(work, 'killed', { filesNow: false });
      await app.close();
      app = await launch({ home });
      await untilLoaded(app);
      await until(() => work.files.every((file) => !existsSync(file)), {
        timeout: 5000,
        message: 'the next start to remove the files',
      });
    } finally {
      await end(app);
      removeHome(home);
    }
  });

  it('lets a reloaded page see the running shell run in the exit question and stop it', async () => {
    const home = makeHome();
    const app = await launch({ home });
    try {
      const { driver } = app;
      await untilFrame(driver);
      const { id } = await bridgeCall(driver, 'create_connection', {
        draft: { name: 'children reload', uri: serverUri },
        appearance: {},
      });
      await bridgeCall(driver, 'connect_connection', { id });
      const requestId = crypto.randomUUID();
      await bridgeCall(driver, 'start_shell', {
        request: { requestId, id, database: 'test', member: null, script: 'while (true) { sleep(100); }', executable: mongosh },
      });
      const shellPid = await until(() => children(app.pid())[0]?.pid, {
        timeout: 20000,
        message: 'mongosh to run',
      });
      await driver.navigate().refresh();
      await untilFrame(driver);
      // The new page never saw the run's id; closing the window asks first.
      execFileSync(closeWindowTool, [app.pid()]);
      await exitQuestionNamingShell(driver);
      await driver
        .findElement(By.xpath("//*[contains(@class,'exit-dialog')]//button[normalize-space()='Stop shell scripts']"))
        .click();
      await until(async () => (await bridgeCall(driver, 'shell_status'))?.status === 'cancelled', {
        timeout: 10000,
        message: 'the run to stop',
      });
      assert.equal((await bridgeCall(driver, 'shell_status')).message, STOPPED);
      assert.equal((await bridgeCall(driver, 'shell_status')).requestId, requestId);
      await until(() => !alive(shellPid), { timeout: 5000, message: 'mongosh to end' });
      // Nothing runs any more: the exit question lets the window close.
      await until(() => driver.findElement(By.css('.exit-dialog .danger-action')).isEnabled(), { message: 'exit to be allowed' });
      // The window goes as the click is answered: WebDriver may report its loss.
      await driver
        .findElement(By.css('.exit-dialog .danger-action'))
        .click()
        .catch(() => {});
      await until(() => existsSync(app.exitStatusFile), { timeout: PROGRAM_END_MS, message: 'the program to exit' });
    } finally {
      await end(app);
      removeHome(home);
    }
  });
  it('lists a job that threw something unexpected as failed, its tool ended, and the exit question no longer waits on it', async () => {
    // No real input makes a job throw what is no standard exception: under
    // automation only, the program makes each backup job throw such a value at
    // its next step once the file named here exists.
    const home = makeHome();
    const fault = path.join(folder, 'backup-fault');
    const app = await launch({ home, env: { VELNOR_AUTOMATION_BACKUP_FAULT: fault } });
    try {
      const { driver } = app;
      await untilFrame(driver);
      const { id } = await bridgeCall(driver, 'create_connection', {
        draft: { name: 'children fault', uri: serverUri },
        appearance: {},
      });
      // The page lists the connection it did not create once it is loaded again.
      await driver.navigate().refresh();
      await untilFrame(driver);
      await bridgeCall(driver, 'connect_connection', { id });
      // The export of the large database, started through the page's job
      // manager as the backup dialog starts it.
      const archivePath = path.join(folder, 'fault.archive');
      await driver.executeScript((request) => window.__velnorWorkspace.jobs.startBackup(request), dumpRequest(id, archivePath));
      const dump = await untilProgress(() => children(app.pid()).find((kid) => kid.name === 'mongodump'), app.progress, {
        interval: 20,
        message: 'mongodump to run',
      });

      // While the export runs, closing the window asks first and exit waits on it.
      execFileSync(closeWindowTool, [app.pid()]);
      const exitTexts = () => driver.executeScript(() => [...document.querySelectorAll('.exit-dialog p')].map((p) => p.textContent));
      const exitButton = () => driver.findElement(By.css('.exit-dialog .danger-action'));
      await until(async () => (await exitTexts()).includes(BACKUP_RUNNING), { message: 'the exit question to name the export' });
      assert.equal(await exitButton().isEnabled(), false, 'exit is allowed while the export runs');
      assert.ok(alive(dump.pid), 'mongodump ended before the job threw');

      writeFileSync(fault, '');
      // The job ends failed: the question no longer names it, exit is allowed, and its tool is gone.
      await until(() => exitButton().isEnabled(), { timeout: 10000, message: 'exit to be allowed once the job failed' });
      assert.equal((await exitTexts()).includes(BACKUP_RUNNING), false, JSON.stringify(await exitTexts()));
      await until(() => !alive(dump.pid), { timeout: 5000, message: 'mongodump to end with its job' });
      assert.deepEqual(privateFiles(app.pid()).memory, [], "the tool's configuration is left open");
      await screenshot(driver, 'exit-after-failed-job');

      // Kept open, the jobs panel lists the job as failed with its sentence.
      await driver.findElement(By.xpath("//*[contains(@class,'exit-dialog')]//button[normalize-space()='Keep app open']")).click();
      await until(() => driver.findElements(By.css('.exit-dialog')).then((found) => found.length === 0), {
        message: 'the exit question to close',
      });
      await driver.findElement(By.css('.jobs-button')).sendKeys(Key.ENTER);
      const rows = await until(
        () =>
          driver.executeScript(() =>
            [...document.querySelectorAll('.jobs-popover .jobs-entry')].map((row) => ({
              state: row.getAttribute('data-state'),
              title: row.querySelector('.jobs-entry-title')?.textContent,
              message: row.querySelector('.jobs-entry-message')?.textContent ?? '',
            })),
          ),
        { message: 'the jobs panel' },
      );
      assert.equal(rows.length, 1, JSON.stringify(rows));
      assert.equal(rows[0].state, 'failed', JSON.stringify(rows));
      assert.equal(rows[0].title, `Export · children fault / ${SOURCE}`);
      assert.equal(rows[0].message, STOPPED_UNEXPECTEDLY);
      assert.equal(await driver.findElement(By.css('.jobs-button')).getText(), '1 failed job');
      await screenshot(driver, 'jobs-panel-failed-job');
      await driver.findElement(By.css('.jobs-button')).sendKeys(Key.ESCAPE);
      await until(() => driver.findElements(By.css('.jobs-popover')).then((found) => found.length === 0), {
        message: 'the panel to close',
      });

      // Nothing holds the window any more: the next close request ends the program without a question.
      execFileSync(closeWindowTool, [app.pid()]);
      await until(() => existsSync(app.exitStatusFile), { timeout: PROGRAM_END_MS, message: 'the program to exit' });
      assert.equal(readFileSync(app.exitStatusFile, 'utf8').trim(), '0');
    } finally {
      await end(app);
      removeHome(home);
    }
  });
});
