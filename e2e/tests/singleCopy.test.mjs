// Starting the program again on a data folder where it already runs, as a
// user does who clicks its launcher twice: the running copy's window comes
// forward and the new start ends, before it could open a second window on
// the same storage. A start made while the running copy is ending, or by an
// update installation that replaces it, waits for that copy to be gone
// instead of being handed to it, and says so in a window of its own; so does
// a start made at once after the running copy crashed, was killed or lost its
// display, whose process may hold the data folder for a moment after its
// window is gone. Under Openbox, so that raising and focus are a window
// manager's.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { binary, launch, makeHome, removeHome, until, untilFrame } from '../lib/app.mjs';
import { menuEntry, useTheme } from '../lib/frame.mjs';
import { focusWindow, press } from '../lib/keyboard.mjs';
import { startDisplay } from '../lib/display.mjs';
import { processRuns, processStat } from '../lib/processes.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';
import { startWindowManager, windowManagerRoundTrip } from '../lib/windowManager.mjs';

const closeWindowTool = path.join(path.dirname(binary), 'close_window');
const windowShotTool = path.join(path.dirname(binary), 'window_shot');

// The title of the window a start shows while it waits for a copy that is
// ending, and the line it writes meanwhile.
const WAITING_TITLE = 'Velnor is waiting';
const WAITING = 'Velnor is waiting for the copy that is closing';

/** Starts the program once more, as a launcher would (no automation), on the home of `app`. */
function startAgain(app, env = {}) {
  const child = spawn(binary, [], { env: { ...process.env, ...app.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (data) => {
    errors += data;
    process.stderr.write(data);
  });
  const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let status;
  ended.then((value) => (status = value));
  return {
    pid: child.pid,
    errors: () => errors,
    status: () => status,
    ended,
    stop() {
      if (status === undefined) child.kill('SIGKILL');
      return ended;
    },
  };
}

/** The X windows that process `pid` shows (on `display`, the test's own unless given). */
function windowsOf(pid, display = process.env.DISPLAY) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], {
      stdio: ['ignore', 'pipe', 'ignore'],
      env: { ...process.env, DISPLAY: display },
    })
      .toString()
      .split('\n')
      .filter(Boolean)
      .map(Number);
  } catch {
    return [];
  }
}

/** The title of window `id`, or undefined once it is gone. */
function titleOf(id, display = process.env.DISPLAY) {
  try {
    return execFileSync('xdotool', ['getwindowname', String(id)], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
      env: { ...process.env, DISPLAY: display },
    }).trim();
  } catch {
    return undefined;
  }
}

/** The windows of process `pid` titled `title`. */
const windowsTitled = (pid, title, display) => windowsOf(pid, display).filter((id) => titleOf(id, display) === title);

/** A picture of window `id`, for a person to look at, when screenshots are wanted. */
function windowShot(id, name) {
  if (screenshotsWanted) execFileSync(windowShotTool, [String(id), shotPath(`velnor-singleCopy-${name}.png`)]);
}

/** The window the window manager has made active, as a number (0 for none). */
function activeWindow() {
  const text = execFileSync('xprop', ['-root', '_NET_ACTIVE_WINDOW'], { encoding: 'utf8' });
  const match = /# (0x[0-9a-f]+)/i.exec(text);
  return match ? Number(match[1]) : 0;
}

const windowState = (id) => execFileSync('xprop', ['-id', String(id), '_NET_WM_STATE'], { encoding: 'utf8' });

/** The web engine's network process that process `pid` started ("WebKitNetworkPr", as the system shortens it), or none. */
function networkProcessOf(pid) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = processStat(entry);
    if (stat && stat.parent === Number(pid) && stat.name === 'WebKitNetworkPr' && processRuns(entry)) return Number(entry);
  }
  return undefined;
}

/** The page's theme, as the style sheet applies it. */
const colorScheme = (driver) => driver.executeScript(() => getComputedStyle(document.documentElement).colorScheme);

/** The names the workspace selector offers. */
const workspaceNames = (driver) =>
  driver.executeScript(() =>
    [...document.querySelectorAll('.workspace-selector optgroup[label="Workspaces"] option')].map((option) =>
      option.textContent.replace(/^▦ /, '').trim(),
    ),
  );

/** Saves an empty named workspace through its dialog, by keyboard. */
async function newWorkspace(driver, name) {
  await menuEntry(driver, 'New workspace');
  const field = await until(() => driver.findElements(By.css('#named-workspace-name')).then((found) => found[0]), {
    message: 'the new-workspace dialog',
  });
  await field.sendKeys(name);
  const save = await driver.findElement(By.xpath('//*[@role="dialog"]//button[text()="Save workspace"]'));
  await save.sendKeys(Key.ENTER);
  await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0, { message: 'the dialog to close' });
  await until(async () => (await workspaceNames(driver)).includes(name), { message: `the workspace ${name} in the selector` });
}

/**
 * How many connections wait in the queue of the socket listening at `socketPath` (a stopped copy's unanswered
 * starts): the kernel lists each under the listener's path, still connecting (state 02) until it is taken in.
 */
function queuedAt(socketPath) {
  return readFileSync('/proc/net/unix', 'utf8')
    .split('\n')
    .map((line) => line.trim().split(/\s+/))
    .filter((fields) => fields[7] === socketPath && fields[5] === '02').length;
}

// How long a start waits for the running copy's answer before it gives up
// and says so (the program's own limit).
const ANSWER_LIMIT_MS = 10000;

/**
 * Waits until `start` has asked the copy listening at `socketPath`, then until it shows its waiting window, which
 * must come while the start still waits for the answer; the window. How long after the asking it came is told
 * (`t.diagnostic`): the second the program means it to take is a figure of bench/startup_waiting.py, on a
 * machine that is not running other work; here the test runs beside whatever load the machine carries.
 */
async function untilWaitingShown(t, start, socketPath, what) {
  await until(() => queuedAt(socketPath) > 0, { interval: 10, timeout: 30000, message: `${what}: the start to ask the copy` });
  const asked = performance.now();
  const [waiting] = await until(() => windowsTitled(start.pid, WAITING_TITLE).length > 0 && windowsTitled(start.pid, WAITING_TITLE), {
    interval: 20,
    timeout: 30000,
    message: `${what}: the waiting window`,
  });
  const after = performance.now() - asked;
  t.diagnostic(`${what}: the waiting window came ${Math.round(after)} ms after the start asked`);
  assert.ok(after < ANSWER_LIMIT_MS, `${what}: the waiting window came ${Math.round(after)} ms after the start asked, past its limit`);
  assert.deepEqual(windowsOf(start.pid), [waiting]);
  assert.equal(start.status(), undefined, `${what}: the start waits`);
  return waiting;
}

describe('a second start on the same data folder', () => {
  const home = makeHome();
  let stopManager;
  let app;
  const started = [];
  before(async () => {
    stopManager = await startWindowManager();
  });
  after(async () => {
    for (const start of started) await start.stop();
    await app?.close();
    await stopManager?.();
    removeHome(home);
  });

  it('brings the running window forward and ends; what the running copy stored before and after is all kept', async () => {
    app = await launch({ home });
    const { driver } = app;
    await untilFrame(driver);
    await useTheme(driver, 'light');
    await newWorkspace(driver, 'Before the second start');
    const [window] = await until(() => windowsOf(app.pid()).length > 0 && windowsOf(app.pid()), { message: 'the window' });

    // The window is put away, as a user does who then looks for the program
    // in the launcher.
    execFileSync('xdotool', ['windowminimize', '--sync', String(window)]);
    await windowManagerRoundTrip();
    assert.notEqual(activeWindow(), window);
    assert.match(windowState(window), /_NET_WM_STATE_HIDDEN/);

    const second = startAgain(app);
    started.push(second);
    const { code, signal } = await until(() => second.status(), { timeout: 30000, message: 'the second start to end' }).catch(
      (error) => {
        throw new Error(`${error.message}; its windows: ${JSON.stringify(windowsOf(second.pid))}`);
      },
    );
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
    await windowManagerRoundTrip();
    assert.equal(activeWindow(), window, 'the running window is the active one');
    assert.doesNotMatch(windowState(window), /_NET_WM_STATE_HIDDEN/);
    assert.equal(await driver.executeScript(() => document.hasFocus()), true);
    assert.equal(second.errors(), '');

    // The running copy goes on, and what it stores now is kept with the rest.
    await newWorkspace(driver, 'After the second start');
    await app.close();
    app = await launch({ home });
    await untilFrame(app.driver);
    assert.equal(await colorScheme(app.driver), 'light');
    const names = await workspaceNames(app.driver);
    assert.ok(names.includes('Before the second start'), JSON.stringify(names));
    assert.ok(names.includes('After the second start'), JSON.stringify(names));
  });

  it('shows the waiting window while the running copy does not answer, and ends as its answer says', async (t) => {
    assert.ok(app, 'the program runs');
    const channel = path.join(app.dataDir, 'instance.sock');
    const copy = Number(app.pid());
    const [window] = windowsOf(copy);
    execFileSync('xdotool', ['windowminimize', '--sync', String(window)]);
    await windowManagerRoundTrip();
    assert.notEqual(activeWindow(), window);
    // Stopped, as a copy busy past a start's patience is: it takes a start's
    // request into its queue and does not answer.
    process.kill(copy, 'SIGSTOP');
    try {
      // It answers while the start waits: its window comes forward, the
      // waiting window goes, and the start ends having said nothing.
      const second = startAgain(app);
      started.push(second);
      const waiting = await untilWaitingShown(t, second, channel, 'a start whose copy then answers');
      windowShot(waiting, 'waiting-for-an-answer');
      process.kill(copy, 'SIGCONT');
      const status = await until(() => second.status(), { timeout: 30000, message: 'the start to end once the copy answered' });
      assert.deepEqual(status, { code: 0, signal: null });
      await windowManagerRoundTrip();
      assert.equal(activeWindow(), window, 'the running window is the active one');
      assert.equal(second.errors(), '');

      // It never answers: once the start's limit has run out, its waiting
      // window gives way to a message that says so, which ends the start
      // when it is closed.
      process.kill(copy, 'SIGSTOP');
      const third = startAgain(app);
      started.push(third);
      await untilWaitingShown(t, third, channel, 'a start whose copy never answers');
      const [message] = await until(() => windowsTitled(third.pid, 'Velnor').length > 0 && windowsTitled(third.pid, 'Velnor'), {
        timeout: 60000,
        message: 'the message once the limit has run out',
      });
      assert.deepEqual(windowsTitled(third.pid, WAITING_TITLE), [], 'the waiting window closed');
      windowShot(message, 'did-not-answer');
      assert.equal(
        third.errors(),
        'Velnor is already running\n' +
          `A copy of Velnor (process ${copy}) runs on this data folder but could not be reached: it did not answer within 10 seconds. ` +
          'Switch to its window, or close it before starting Velnor again.\n',
      );
      assert.equal(networkProcessOf(third.pid), undefined, 'no web engine on the storage');
      focusWindow(String(message));
      press('Escape');
      assert.deepEqual(await third.ended, { code: 1, signal: null });
    } finally {
      process.kill(copy, 'SIGCONT');
    }
    await untilFrame(app.driver);
  });

  it('says that a copy runs when that copy cannot be reached, and ends without a window on the storage', async () => {
    assert.ok(app, 'the program runs');
    const channel = path.join(app.dataDir, 'instance.sock');
    assert.ok(existsSync(channel));
    // The channel made unusable: a plain file where the socket was.
    rmSync(channel);
    writeFileSync(channel, '');
    const second = startAgain(app);
    started.push(second);
    // It waits a moment for the copy to listen, in its waiting window; then
    // its message on the screen, the only window left, dismissed with the
    // Escape key.
    const [message] = await until(() => windowsTitled(second.pid, 'Velnor').length > 0 && windowsTitled(second.pid, 'Velnor'), {
      timeout: 30000,
      message: 'the message of the second start',
    });
    assert.deepEqual(windowsOf(second.pid), [message]);
    windowShot(message, 'cannot-be-reached');
    assert.equal(networkProcessOf(second.pid), undefined, 'no web engine on the storage');
    focusWindow(String(message));
    press('Escape');
    const { code } = await until(() => second.status(), { message: 'the second start to end' });
    assert.equal(code, 1);
    assert.equal(
      second.errors(),
      'Velnor is already running\n' +
        `A copy of Velnor (process ${app.pid()}) runs on this data folder but could not be reached: its channel for later starts cannot be opened. ` +
        `Switch to its window, or close it before starting Velnor again. (${channel}: Connection refused)\n`,
    );
    // The running copy is untouched.
    assert.equal(processRuns(Number(app.pid())), true);
    await untilFrame(app.driver);
  });
});

describe('a start while the running copy ends', () => {
  const home = makeHome();
  let app;
  let held;
  let ending;
  const started = [];
  after(async () => {
    for (const pid of [ending, held]) if (pid && processRuns(pid)) process.kill(pid, 'SIGCONT');
    for (const start of started) await start.stop();
    await app?.close();
    removeHome(home);
  });

  it('waits for that copy to be gone, then opens its own window', async () => {
    app = await launch({ home });
    await untilFrame(app.driver);
    // Asked to end, it stays in its end while its web engine has not saved;
    // held there, so that the next start finds it ending for as long as
    // this test looks.
    held = await until(() => networkProcessOf(app.pid()), { message: "the web engine's network process" });
    process.kill(held, 'SIGSTOP');
    ending = Number(app.pid());
    process.kill(ending, 'SIGTERM');
    await until(() => processStat(ending)?.name === 'velnor-exiting', { interval: 10, message: 'the first copy to be ending' });
    process.kill(ending, 'SIGSTOP');

    const next = startAgain(app);
    started.push(next);
    await until(() => next.errors().includes(WAITING), {
      message: 'the next start to wait',
      timeout: 20000,
    });
    // What it waits for, said on the screen in a window of its own, with no
    // web engine on the storage the ending copy still holds.
    const [waiting] = await until(() => windowsTitled(next.pid, WAITING_TITLE).length > 0 && windowsTitled(next.pid, WAITING_TITLE), {
      message: 'the waiting window',
    });
    windowShot(waiting, 'waiting');
    assert.deepEqual(windowsOf(next.pid), [waiting]);
    assert.equal(networkProcessOf(next.pid), undefined, 'no web engine on the storage');
    assert.equal(next.status(), undefined, 'the next start waits rather than end');
    assert.equal(processRuns(Number(app.pid())), true);

    // A start whose waiting window the user closes gives up, having opened
    // nothing; the other goes on waiting.
    const given = startAgain(app);
    started.push(given);
    await until(() => windowsTitled(given.pid, WAITING_TITLE).length > 0, { message: 'the waiting window of another start' });
    execFileSync(closeWindowTool, [String(given.pid)]);
    assert.deepEqual(await given.ended, { code: 1, signal: null });
    assert.deepEqual(windowsOf(next.pid), [waiting]);

    process.kill(ending, 'SIGCONT');
    process.kill(held, 'SIGCONT');
    await until(() => existsSync(app.exitStatusFile), { message: 'the first copy to end', timeout: 20000 });
    await app.close();
    app = undefined;
    await until(() => windowsTitled(next.pid, 'Velnor').length > 0, { message: "the next start's window", timeout: 30000 });
    assert.deepEqual(windowsTitled(next.pid, WAITING_TITLE), [], 'the waiting window closed');
    execFileSync(closeWindowTool, [String(next.pid)]);
    assert.deepEqual(await next.ended, { code: 0, signal: null });
  });

  it('started by an update installation, waits for the copy it replaces even past its usual wait', async () => {
    app = await launch({ home });
    await untilFrame(app.driver);
    const next = startAgain(app, { VELNOR_REPLACES_PID: app.pid() });
    started.push(next);
    // Its own wait for the replaced copy runs out after 15 s; the copy still
    // runs, and is not asked for its window. Whatever the new start does
    // then (wait, end, or open a window of its own on the same storage) is
    // seen.
    await until(() => next.errors().includes(WAITING) || windowsTitled(next.pid, 'Velnor').length > 0 || next.status() !== undefined, {
      message: 'the new start past the replaced copy’s usual wait',
      timeout: 40000,
    });
    assert.deepEqual(windowsTitled(next.pid, 'Velnor'), [], 'no second window on the same storage');
    assert.equal(networkProcessOf(next.pid), undefined, 'no web engine on the storage');
    assert.equal(next.status(), undefined, 'the new start waits rather than end');
    assert.ok(next.errors().includes(WAITING), next.errors());
    await until(() => windowsTitled(next.pid, WAITING_TITLE).length > 0, { message: 'the waiting window' });

    await app.close();
    app = undefined;
    await until(() => windowsTitled(next.pid, 'Velnor').length > 0, { message: "the new copy's window", timeout: 30000 });
    assert.deepEqual(windowsTitled(next.pid, WAITING_TITLE), [], 'the waiting window closed');
    execFileSync(closeWindowTool, [String(next.pid)]);
    assert.deepEqual(await next.ended, { code: 0, signal: null });
  });
});

describe('a start made at once after the running copy ended abruptly', () => {
  // The dying process holds the data folder for as long as the kernel takes
  // to end its last thread, after its window is gone. Each ending is met
  // twice over: by starts made right after the end was set off, without
  // waiting, as a user who starts again at once does; and by a start that
  // has asked the copy and waits for its answer when the end comes (the copy
  // held stopped until then), the moment a start used to take for a copy
  // that runs but cannot be reached.
  const REPEATS = 9;
  /** The environment of a copy on `home`, as a launcher starts it (no automation), on `display`. */
  const copyEnv = (home, display) => ({
    HOME: path.join(home, 'home'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    ...(display ? { DISPLAY: display } : {}),
  });
  const endings = [
    { name: 'killed (SIGKILL)', end: (copy) => process.kill(copy.pid, 'SIGKILL'), status: { code: null, signal: 'SIGKILL' } },
    // The crash hook writes its report, then the signal ends the process.
    { name: 'crashed (SIGSEGV)', end: (copy) => process.kill(copy.pid, 'SIGSEGV'), status: { code: null, signal: 'SIGSEGV' } },
    {
      name: 'lost its display',
      ownDisplay: true,
      end: (copy) => copy.screen.server.kill('SIGKILL'),
      status: { code: 1, signal: null },
    },
  ];
  const rounds = [...Array.from({ length: REPEATS }, () => ({ asking: false })), { asking: true }];
  const refused = /already running|could not be reached|still closing/;

  /** Whether a start has asked the copy on `home` and waits for its answer: its request waits in the stopped copy's queue. */
  const waitsForAnswer = (home) => queuedAt(path.join(home, 'data', 'app.velnor.desktop', 'instance.sock')) > 0;

  /** Starts a copy on `home` (on its own `screen` when given), kept in `left` for the clean-up. */
  function startCopy(home, screen, left) {
    const copy = startAgain({ env: copyEnv(home, screen?.display) });
    copy.screen = screen;
    left.push(copy);
    return copy;
  }

  /** Waits until `copy` shows its page's window; fails at once when it ends or refuses instead. */
  function untilOpen(copy, what) {
    return until(
      () => {
        const status = copy.status();
        if (status !== undefined || refused.test(copy.errors()))
          throw new Error(`${what}: the start ended (${JSON.stringify(status)}) or refused without a window: ${copy.errors()}`);
        return networkProcessOf(copy.pid) !== undefined && windowsTitled(copy.pid, 'Velnor', copy.screen?.display).length > 0;
      },
      { timeout: 60000, message: `${what}: the window of the start` },
    );
  }

  for (const ending of endings) {
    it(`opens its own window after a copy ${ending.name}`, async () => {
      const home = makeHome();
      const left = [];
      try {
        let copy = startCopy(home, ending.ownDisplay ? await startDisplay() : undefined, left);
        await untilOpen(copy, 'the first copy');
        for (const [index, { asking }] of rounds.entries()) {
          const what = `round ${index + 1}${asking ? ', ended while the next start asked it' : ''}`;
          const ended = copy;
          // The next display is made before the end, so that nothing stands
          // between the end and the next start.
          const screen = ending.ownDisplay ? await startDisplay() : undefined;
          let next;
          if (asking) {
            process.kill(ended.pid, 'SIGSTOP');
            next = startCopy(home, screen, left);
            await until(() => waitsForAnswer(home), { message: `${what}: the next start to wait for the answer` });
            ending.end(ended);
            process.kill(ended.pid, 'SIGCONT');
          } else {
            ending.end(ended);
            next = startCopy(home, screen, left);
          }
          await untilOpen(next, what);
          assert.doesNotMatch(next.errors(), refused, what);
          assert.deepEqual(await ended.ended, ending.status, `${what}: how the ended copy ended`);
          ended.screen?.server.kill();
          copy = next;
        }
        execFileSync(closeWindowTool, [String(copy.pid)], {
          env: { ...process.env, DISPLAY: copy.screen?.display ?? process.env.DISPLAY },
        });
        assert.deepEqual(await copy.ended, { code: 0, signal: null });
      } finally {
        for (const copy of left) {
          await copy.stop();
          copy.screen?.server.kill();
        }
        removeHome(home);
      }
    });
  }
});

/** The page's warnings of what the program's start could not do. */
const startWarnings = (driver) =>
  driver.executeScript(() =>
    [...document.querySelectorAll('.workspace-app > .start-warning[role="alert"]')].map((line) => line.textContent),
  );

describe('a copy whose data folder is too long a path for a socket, with its runtime folder missing', () => {
  // The environment of such a copy: the runtime folder is named but does not
  // exist, so the copy listens under its abstract name, which its lock file
  // gives.
  const home = makeHome();
  const dataHome = path.join(home, 'd'.repeat(100));
  const env = {
    XDG_DATA_HOME: dataHome,
    XDG_RUNTIME_DIR: path.join(home, 'no-runtime-folder'),
  };
  const lockFile = path.join(dataHome, 'app.velnor.desktop', 'instance.lock');
  /** Where the copy holding the data folder said it listens: the lock file's second line. */
  const channelInLock = () => readFileSync(lockFile, 'utf8').split('\n')[1];
  let app;
  let squatter;
  const started = [];
  after(async () => {
    squatter?.kill();
    for (const start of started) await start.stop();
    await app?.close();
    removeHome(home);
  });

  it('listens under its abstract name, where a later start finds it; its window warns of nothing', async () => {
    app = await launch({ home, env });
    await untilFrame(app.driver);
    assert.match(channelInLock(), /^@app\.velnor\.desktop-\d+-[0-9a-f]{16}$/);
    assert.deepEqual(await startWarnings(app.driver), []);
    const [window] = windowsOf(app.pid());
    for (const round of [1, 2]) {
      const later = startAgain(app);
      started.push(later);
      const status = await until(() => later.status(), {
        timeout: 30000,
        message: `later start ${round} to end`,
      });
      assert.deepEqual(status, { code: 0, signal: null }, later.errors());
      assert.equal(later.errors(), '');
      assert.deepEqual(windowsOf(later.pid), []);
    }
    assert.deepEqual(windowsOf(app.pid()), [window]);
    assert.deepEqual(await startWarnings(app.driver), []);
    await app.close();
    app = undefined;
  });

  it('says in its window that it cannot listen for later starts when its abstract name is taken', async () => {
    const name = channelInLock();
    // The web engine made the missing runtime folder meanwhile; it is
    // missing again at this start.
    rmSync(env.XDG_RUNTIME_DIR, { recursive: true, force: true });
    // The name held by someone else, as any process on the machine may (by
    // Python: Node binds an abstract name padded to the whole address).
    squatter = spawn(
      'python3',
      [
        '-c',
        'import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.bind("\\0"+sys.argv[1])\ns.listen()\nprint("held",flush=True)\nsys.stdin.read()',
        name.slice(1),
      ],
      { stdio: ['pipe', 'pipe', 'inherit'] },
    );
    await new Promise((resolve, reject) => {
      squatter.once('exit', (code) => reject(new Error(`the name could not be held (${code})`)));
      squatter.stdout.once('data', resolve);
    });
    app = await launch({ home, env });
    await untilFrame(app.driver);
    const said =
      'Velnor cannot listen for later starts on this data folder, so a later start cannot bring this window forward and will say so. ' +
      `(${name}: Address already in use)`;
    assert.deepEqual(await until(async () => (await startWarnings(app.driver)).length > 0 && startWarnings(app.driver)), [said]);
    assert.equal(channelInLock(), '', 'the lock file names no channel');
    const [window] = windowsOf(app.pid());
    windowShot(window, 'cannot-listen');
  });
});

describe('a copy whose lock file cannot be opened', () => {
  const home = makeHome();
  let app;
  after(async () => {
    await app?.close();
    removeHome(home);
  });

  it('says in its window that it cannot make sure it runs only once, and runs on', async () => {
    // A folder where the lock file would be.
    const lock = path.join(home, 'data', 'app.velnor.desktop', 'instance.lock');
    mkdirSync(lock, { recursive: true });
    app = await launch({ home });
    await untilFrame(app.driver);
    const said =
      'Velnor cannot make sure that it runs only once on this data folder: its lock file cannot be opened. ' +
      `Check that the folder can be written to, and do not start Velnor twice meanwhile. (${lock}: Is a directory)`;
    assert.deepEqual(await until(async () => (await startWarnings(app.driver)).length > 0 && startWarnings(app.driver)), [said]);
  });
});
