// Drives the real executable in a real window: WebKitWebDriver starts the
// program (through a wrapper that isolates its home and data directories) with
// its automation flag, and the tests talk WebDriver to it.
import { spawn } from 'node:child_process';
import {
  appendFileSync,
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { Builder, By } from 'selenium-webdriver';
import { listenerOf, processStat, treeCpuSeconds } from './procfs.mjs';

// For scripts outside this package (benchmarks), which cannot resolve it themselves.
export { By, Key } from 'selenium-webdriver';

const here = path.dirname(fileURLToPath(import.meta.url));
export const binary = path.resolve(process.env.VELNOR_BINARY ?? path.resolve(here, '../../build/velnor'));

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Makes an empty private home (home, data, config and cache directories) for `launch`. */
export function makeHome() {
  const home = mkdtempSync(path.join(tmpdir(), 'velnor-e2e-'));
  for (const dir of ['home', 'data', 'config', 'cache']) mkdirSync(path.join(home, dir));
  return home;
}

/** Whether process `pid` itself listens on loopback TCP `port` (not merely someone else). */
function listensOn(pid, port) {
  let inodes;
  try {
    inodes = new Set(
      readdirSync(`/proc/${pid}/fd`)
        .map((fd) => {
          try {
            return readlinkSync(`/proc/${pid}/fd/${fd}`);
          } catch {
            return '';
          }
        })
        .filter((link) => link.startsWith('socket:['))
        .map((link) => link.slice(8, -1)),
    );
  } catch {
    return false;
  }
  const table = ['/proc/net/tcp', '/proc/net/tcp6'].flatMap((file) => {
    try {
      return readFileSync(file, 'utf8').split('\n').slice(1);
    } catch {
      return [];
    }
  });
  return table.some((line) => {
    const f = line.trim().split(/\s+/);
    return f.length > 9 && f[3] === '0A' && parseInt(f[1].split(':').pop(), 16) === port && inodes.has(f[9]);
  });
}

// Answers once the driver on `port` is ours and ready; false when it exited
// first (another program took the port between the probe and its bind).
async function waitForDriver(port, child) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) return false;
    if (listensOn(child.pid, port)) {
      try {
        const res = await fetch(`http://127.0.0.1:${port}/status`);
        if (res.ok) return true;
      } catch {
        // not answering yet
      }
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  child.kill();
  throw new Error('WebKitWebDriver did not start');
}

// What the program itself may wait for as it ends (backend/src/app/lib.cpp):
// its children's grace after they were asked to end (kStopGrace, 1.5 s) and
// its web engine's end (kWebEngineEndLimit, 10 s). A test that waits for an
// end allows these and its usual wait on top.
export const PROGRAM_END_MS = 1500 + 10000 + 10000;

// What the wrapper prints once the program has ended: everything the program
// printed before it has then been read.
const ENDED_MARK = 'velnor-wrapper: the program ended';

/**
 * Passes what the driver and the program print to standard error on to the
 * test's, and keeps the GLib criticals among it (a program that prints one
 * has broken a rule of GTK or WebKit, which goes on as if nothing happened).
 */
function watchErrors(stream) {
  const seen = { criticals: [], ended: false };
  let partial = '';
  const take = (line) => {
    if (line === ENDED_MARK) {
      seen.ended = true;
      return;
    }
    if (/-CRITICAL \*\*/.test(line)) seen.criticals.push(line);
    process.stderr.write(`${line}\n`);
  };
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    const lines = (partial + chunk).split('\n');
    partial = lines.pop();
    for (const line of lines) take(line);
  });
  stream.on('end', () => {
    if (partial) take(partial);
    partial = '';
  });
  return seen;
}

/** Starts WebKitWebDriver on a free port, on another one when the probed port was taken before it could bind. */
async function startDriver(extra = []) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    // The program inherits the driver's standard error.
    const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1', ...extra], {
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    const errors = watchErrors(driverProcess.stderr);
    if (await waitForDriver(port, driverProcess)) return { port, driverProcess, errors };
    if (attempt === 5) throw new Error(`WebKitWebDriver exited with ${driverProcess.exitCode} on five ports`);
  }
}

/**
 * Settles like `promise`, or fails with a message naming `what` once `ms`
 * have passed without an answer.
 */
export function withTimeout(promise, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${Math.round(ms / 1000)} s waiting for ${what}`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// WebDriver answers a command only once the program has carried it out, and
// the client waits for that answer without a limit: a program that stops
// answering would hold the test until someone kills it. Each command is given
// a minute; a script, the session's script time-out on top (WebKitWebDriver
// ends a script that outlasts it itself).
const sessionStartLimit = 90000;
const commandLimit = 60000;
function boundCommands(driver) {
  const executor = driver.getExecutor();
  const execute = executor.execute.bind(executor);
  let scriptTimeout = 30000;
  executor.execute = async (command) => {
    const name = command.getName();
    const script = name === 'executeScript' || name === 'executeAsyncScript';
    const limit = commandLimit + (script ? scriptTimeout : 0);
    const value = await withTimeout(execute(command), limit, `an answer to the WebDriver command ${name}`);
    if (name === 'setTimeout' && typeof command.getParameter('script') === 'number') {
      scriptTimeout = command.getParameter('script');
    }
    return value;
  };
}

// The page keeps a log of its bridge calls and answers, the input it got and
// its workspace reads and writes while it runs under automation
// (frontend/src/app/diagnostics/automationTrace.ts). A wait that times out
// prints the logs of the running programs' pages, and of the two programs
// closed last (a restart's earlier run), so that a rare failure shows its
// order of events.
const running = new Set();
const closedLogs = [];
const LOG_LINES = 300;

async function readPageLog(driver) {
  try {
    return await withTimeout(
      driver.executeScript(() => (window.__velnorTrace ? window.__velnorTrace() : null)),
      5000,
      "the page's log",
    );
  } catch (error) {
    return [`(the page's log could not be read: ${error.message})`];
  }
}

/** The logs of the running programs' pages and of the two closed last, as text for a failure message. */
export async function pageLog() {
  const parts = [...closedLogs];
  for (const app of running)
    parts.push({
      title: `page log of the running program ${app.home}`,
      lines: await readPageLog(app.driver),
    });
  return parts
    .map(({ title, lines }) => {
      if (!lines) return `\n--- ${title}: none (not under automation?)`;
      const shown = lines.slice(-LOG_LINES);
      const left = lines.length - shown.length;
      return `\n--- ${title}${left > 0 ? ` (the last ${shown.length} of ${lines.length} lines)` : ''}\n${shown.join('\n')}`;
    })
    .join('');
}

/** The test server's process (scripts/test-env.sh starts it), when there is one. */
function testServer() {
  const uri = process.env.VELNOR_TEST_MONGODB_URI;
  return uri ? listenerOf(Number(new URL(uri).port)) : undefined;
}

/**
 * Starts the program under WebDriver (`program`, the built executable unless
 * a test runs a copy of its own). `env` adds variables for the program;
 * `home` runs it in a private home of the caller's (see `makeHome()`), which
 * outlives the program so that a later launch finds its data again. The returned object holds the
 * driver, the program's private home and a `close()` that ends the session
 * and the driver, and removes the home unless it was given.
 *
 * `reattachable` starts the program here instead of through the driver, with
 * its web engine's remote inspector on a port of the loopback, and the driver
 * attached to that: WebKitWebDriver ends its session when the web process
 * dies, and `reattach()` then opens a new one on the same running program
 * (the page it loaded again), returning its driver.
 */
export async function launch({ env = {}, home: given, program = binary, reattachable = false } = {}) {
  const home = given ?? makeHome();
  const inspectorPort = reattachable ? await freePort() : undefined;
  if (inspectorPort) env = { ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}` };
  for (const file of ['pid', 'exit-status', 'exit-status.part']) rmSync(path.join(home, file), { force: true });
  const wrapper = path.join(home, 'velnor-wrapper.sh');
  const exports = {
    HOME: path.join(home, 'home'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    ...env,
  };
  const lines = ['#!/bin/sh'];
  for (const [k, v] of Object.entries(exports)) lines.push(`export ${k}='${String(v).replace(/'/g, "'\\''")}'`);
  lines.push(
    `"${program}" "$@" &`,
    `echo $! > '${path.join(home, 'pid')}'`,
    'wait $!',
    'status=$?',
    // A program killed by a signal (a crash) says so in the test's output;
    // the test itself sees only its WebDriver session gone.
    'if [ $status -gt 128 ]; then echo "velnor: ended by signal $((status - 128))" >&2; fi',
    `echo '${ENDED_MARK}' >&2`,
    // Written whole, then renamed: a test that sees the file reads the status.
    `echo $status > '${path.join(home, 'exit-status.part')}'`,
    `mv '${path.join(home, 'exit-status.part')}' '${path.join(home, 'exit-status')}'`,
  );
  writeFileSync(wrapper, lines.join('\n') + '\n');
  chmodSync(wrapper, 0o755);

  let started;
  let errors;
  let programProcess;
  if (inspectorPort) {
    // The program is ours to start; the driver attaches once the inspector listens.
    programProcess = spawn(wrapper, ['--automation'], {
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    errors = watchErrors(programProcess.stderr);
    const pidFile = path.join(home, 'pid');
    try {
      await until(() => existsSync(pidFile) && listensOn(Number(readFileSync(pidFile, 'utf8').trim()), inspectorPort), {
        timeout: 30000,
        message: "the program's inspector to listen",
      });
    } catch (error) {
      programProcess.kill();
      throw error;
    }
    started = await startDriver([`--target=127.0.0.1:${inspectorPort}`, '--replace-on-new-session']);
  } else {
    started = await startDriver();
    errors = started.errors;
  }
  const { port, driverProcess } = started;
  const capabilities = {
    browserName: 'Velnor',
    'webkitgtk:browserOptions': inspectorPort ? {} : { binary: wrapper, args: ['--automation'] },
  };
  const session = async () => {
    const made = await withTimeout(
      new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(capabilities).build(),
      sessionStartLimit,
      inspectorPort ? 'WebKitWebDriver to attach to the program' : 'WebKitWebDriver to start the program',
    );
    boundCommands(made);
    return made;
  };
  let driver;
  try {
    driver = await session();
  } catch (error) {
    driverProcess.kill();
    programProcess?.kill();
    throw error;
  }
  const app = {
    get driver() {
      return driver;
    },
    async reattach() {
      if (!inspectorPort) throw new Error('launch({ reattachable: true }) to open another session');
      // The driver may not have seen the old session end yet.
      try {
        await driver.quit();
      } catch {
        // ended with the web process
      }
      driver = await session();
      return driver;
    },
    home,
    // What the program's environment adds: another start on the same home uses it.
    env: exports,
    dataDir: path.join(home, 'data', 'app.velnor.desktop'),
    exitStatusFile: path.join(home, 'exit-status'),
    pid: () => readFileSync(path.join(home, 'pid'), 'utf8').trim(),
    /**
     * How far the program is with its work (see untilProgress): the processor
     * time it, its processes and the test server it talks to have used.
     */
    progress: () => {
      const program = existsSync(path.join(home, 'pid')) ? treeCpuSeconds(readFileSync(path.join(home, 'pid'), 'utf8').trim()) : 0;
      const server = testServer();
      return Math.round((program + (server ? (processStat(server)?.cpuSeconds ?? 0) : 0)) * 100) / 100;
    },
    async close() {
      try {
        // Ending the session destroys the view without hiding its page, so the
        // workspace's pending write (a user's close request writes it) is made
        // here, as the page's own close does.
        await handOverStorage(driver);
      } catch {
        // the window may already be gone
      }
      // Read after the workspace's last write, which it names.
      running.delete(app);
      closedLogs.push({
        title: `page log of the program closed at ${new Date().toISOString()} (${home})`,
        lines: await readPageLog(driver),
      });
      if (closedLogs.length > 2) closedLogs.shift();
      try {
        await driver.quit();
      } catch {
        // the window may already be gone
      }
      driverProcess.kill();
      // A program the driver only attached to is not ended by the session's
      // end: it is asked to end as the desktop would.
      if (programProcess && !existsSync(path.join(home, 'exit-status')) && existsSync(path.join(home, 'pid'))) {
        try {
          process.kill(Number(readFileSync(path.join(home, 'pid'), 'utf8').trim()), 'SIGTERM');
        } catch {
          // it ended meanwhile
        }
      }
      // The program must not outlive its test: one left behind holds the test
      // runner's output open, and the runner then waits for it without end.
      // A session that broke (a failed test) may leave it running.
      const ended = () => existsSync(path.join(home, 'exit-status'));
      let outlived;
      try {
        await until(ended, { timeout: PROGRAM_END_MS, message: 'the program to end' });
      } catch (error) {
        outlived = error;
        const pid = existsSync(path.join(home, 'pid')) ? Number(readFileSync(path.join(home, 'pid'), 'utf8').trim()) : 0;
        if (pid > 0) {
          try {
            process.kill(pid, 'SIGKILL');
          } catch {
            // it ended meanwhile
          }
          await until(ended, { message: 'the killed program to end' });
        }
      }
      if (!outlived)
        await until(() => errors.ended, {
          message: 'the end of what the program printed',
        });
      if (given === undefined) {
        try {
          // The program's web processes may still be writing caches as they end.
          rmSync(home, {
            recursive: true,
            force: true,
            maxRetries: 10,
            retryDelay: 100,
          });
        } catch {
          // a leftover temporary directory is harmless
        }
      } else if (outlived) {
        // A program that outlives its session in a home of the caller's (its
        // page asks before closing, or is dead) would hold the home for the
        // next launch: the close fails.
        throw outlived;
      }
      if (errors.criticals.length > 0)
        throw new Error(`the program printed ${errors.criticals.length} GLib criticals:\n${errors.criticals.join('\n')}`);
    },
  };
  running.add(app);
  return app;
}

/**
 * Makes the page's pending workspace write and waits until what the page
 * stored has reached the web engine's storage service (its network process),
 * which outlives the page: a page killed after this loses nothing it stored.
 * The page's storage writes travel to that process in order with its other
 * requests, so the answer to one of those (a listing of its databases) comes
 * back only after they have arrived.
 */
export function handOverStorage(driver) {
  return driver.executeAsyncScript((done) => {
    window.__velnorWorkspace?.flush();
    const databases = window.indexedDB?.databases?.();
    if (databases)
      databases.then(
        () => done(),
        () => done(),
      );
    else done();
  });
}

/**
 * Removes a home made by `makeHome()`. The program's web processes may still be
 * writing caches as they end, so a directory that will not go is left behind:
 * a leftover temporary directory is harmless.
 */
export function removeHome(home) {
  try {
    rmSync(home, {
      recursive: true,
      force: true,
      maxRetries: 10,
      retryDelay: 100,
    });
  } catch {
    // left for the system's temporary-file clean-up
  }
}

/**
 * Waits until the main frame is on the page (after a start or a reload), for
 * as long as the program that `driver` drives is at work on it: a start on a
 * loaded machine takes the time it is given.
 */
export function untilFrame(driver) {
  return untilProgress(
    () => driver.findElements(By.css('.app-menu-toggle')).then((found) => found.length > 0),
    programProgress(driver),
    { message: 'the main frame' },
  );
}

/** The progress reader (see untilProgress) of the running program that `driver` drives; one that never moves for another. */
export function programProgress(driver) {
  const app = [...running].find((candidate) => candidate.driver === driver);
  return app ? app.progress : () => 0;
}

/** Waits until `app`'s page has loaded (after a start or a reload), for as long as the program is at work on it. */
export function untilLoaded(app) {
  return untilProgress(() => app.driver.executeScript(() => document.readyState === 'complete'), app.progress, {
    message: 'the page to load',
  });
}

/**
 * Starts the program before the calling suite's tests, with its main frame on
 * the page, and ends it after them. Returns the running program's `launch`
 * object through `current()`.
 */
export function programForSuite(options) {
  let app;
  before(async () => {
    app = await launch(options);
    await untilFrame(app.driver);
  });
  after(async () => {
    await app?.close();
  });
  return {
    current() {
      return app;
    },
  };
}

/**
 * The page replaced an element between finding it and reading it: the next
 * look finds the new one. WebKitWebDriver reports it as a stale element, or,
 * when the element went away while a search was handing back what it found,
 * as an unknown error that it "Could not parse element info".
 */
function replacedWhileLooking(error) {
  if (error?.name === 'StaleElementReferenceError') return true;
  return error?.name === 'WebDriverError' && /^Could not parse element info/.test(error.message ?? '');
}

// Looks at `fn` every `interval` ms until it returns a truthy value, which
// it answers, or until `deadline` has passed (undefined). A look still running
// when the deadline has passed by another `slack` ms fails.
async function poll(fn, deadline, slack, interval, message) {
  while (Date.now() < deadline) {
    let last;
    try {
      last = await withTimeout(Promise.resolve().then(fn), deadline - Date.now() + slack, `${message} (a look at it did not answer)`);
    } catch (error) {
      if (!replacedWhileLooking(error)) throw error;
      last = undefined;
    }
    if (last) return last;
    await new Promise((r) => setTimeout(r, interval));
  }
  return undefined;
}

/**
 * Waits until `fn` returns a truthy value. A look that is still running when
 * the deadline has passed by another `timeout` fails the wait too: a look
 * that never answers (a stuck child process, a program that stopped
 * answering) must not hold the test.
 */
export async function until(fn, { timeout = 10000, interval = 100, message = 'condition' } = {}) {
  const began = Date.now();
  const last = await poll(fn, began + timeout, timeout, interval, message);
  logWait(began, timeout, message, last);
  if (last) return last;
  throw new Error(`timed out waiting for ${message}${await pageLog()}`);
}

// With VELNOR_WAIT_LOG set to a file, every wait adds a line to it: the ms
// it took, its limit and what it waited for. Waits that took a large part of
// their limit on a loaded machine are the ones a busier machine will fail.
function logWait(began, limit, message, met) {
  if (!process.env.VELNOR_WAIT_LOG) return;
  const file = process.argv.find((arg) => arg.endsWith('.test.mjs')) ?? '';
  // An unnamed wait is named by the line that waits.
  if (message === 'condition')
    message =
      (new Error().stack ?? '')
        .split('\n')
        .find((line) => /\/(tests|lib)\/(?!app\.mjs)/.test(line))
        ?.trim() ?? message;
  appendFileSync(
    process.env.VELNOR_WAIT_LOG,
    `${Date.now() - began} ${limit} ${met ? 'met' : 'FAILED'} ${path.basename(file)} ${message.split('\n')[0]}\n`,
  );
}

/**
 * Waits until `fn` returns a truthy value for as long as the work it waits
 * for goes on: `progress()` reads how far that work has come (a count of
 * documents written, say), and the wait fails only once that has not moved
 * for `stall` ms. Work of many small steps (a script writing one document at
 * a time) takes as long as a loaded machine makes it take; a step that does
 * not come is a fault.
 */
export async function untilProgress(fn, progress, { stall = 10000, interval = 100, message = 'condition' } = {}) {
  const began = Date.now();
  let seen = await progress();
  for (;;) {
    const last = await poll(fn, Date.now() + stall, stall, interval, message);
    if (last) {
      logWait(began, stall, `${message} (progress)`, last);
      return last;
    }
    const now = await progress();
    if (now === seen) logWait(began, stall, `${message} (progress)`, false);
    if (now === seen)
      throw new Error(
        `timed out waiting for ${message}: no progress past ${JSON.stringify(seen)} in ${stall / 1000} s${await pageLog()}`,
      );
    seen = now;
  }
}

/** Calls a command through the page's bridge; resolves with its value or fails with its error text. */
export async function bridgeCall(driver, cmd, args = {}) {
  const reply = await driver.executeAsyncScript(
    (cmd, args, done) => {
      window.webkit.messageHandlers.velnor.postMessage(JSON.stringify({ cmd, args })).then(
        (text) => done(JSON.parse(text)),
        (error) => done({ ok: false, error: String(error.message ?? error) }),
      );
    },
    cmd,
    args,
  );
  if (!reply.ok) throw new Error(`${cmd}: ${typeof reply.error === 'string' ? reply.error : JSON.stringify(reply.error)}`);
  return reply.value;
}

/**
 * Starts the program and, once its connection manager shows, saves a
 * connection named `name` to `uri` through the bridge and connects it.
 * Answers {app, id}.
 */
export async function connectedApp(uri, name) {
  const app = await launch();
  const { driver } = app;
  await untilProgress(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0), app.progress, {
    message: 'the connection manager',
  });
  const id = (await bridgeCall(driver, 'create_connection', { draft: { name, uri }, appearance: {} })).id;
  await bridgeCall(driver, 'connect_connection', { id });
  return { app, id };
}

/** The index editor's definition of a plain ascending index on `field`, as create_index takes it. */
export const ascendingIndex = (field) => ({
  name: '',
  keys: [{ field, kind: 'asc' }],
  unique: false,
  sparse: false,
  hidden: false,
  background: false,
  partialFilter: '',
  collation: '',
  options: '',
});

/** The element's visible text, trimmed. */
export const trimmedText = (element) => element.getText().then((value) => value.trim());

/** The first element under `root` matching `selector` whose text is `wanted`, once there is one. */
export function findByText(root, selector, wanted) {
  return until(
    async () => {
      try {
        for (const element of await root.findElements(By.css(selector))) {
          if ((await trimmedText(element)) === wanted) return element;
        }
      } catch (error) {
        // Lists redrawn meanwhile replace their elements; the next look finds the new ones.
        if (error.name !== 'StaleElementReferenceError') throw error;
      }
      return undefined;
    },
    { message: `${selector} reading ${JSON.stringify(wanted)}` },
  );
}
