// Starting the program again on a data folder where it already runs, as a
// user does who clicks its launcher twice: the running copy's window comes
// forward and the new start ends, before it could open a second window on
// the same storage. A start made while the running copy is ending, or by an
// update installation that replaces it, waits for that copy to be gone
// instead of being handed to it. Under Openbox, so that raising and focus
// are a window manager's.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { binary, launch, makeHome, removeHome, until, untilFrame } from '../lib/app.mjs';
import { menuEntry, useTheme } from '../lib/frame.mjs';
import { focusWindow, press } from '../lib/keyboard.mjs';
import { processRuns, processStat } from '../lib/processes.mjs';
import { startWindowManager, windowManagerRoundTrip } from '../lib/windowManager.mjs';

const closeWindowTool = path.join(path.dirname(binary), 'close_window');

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

/** The X windows that process `pid` shows. */
function windowsOf(pid) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { stdio: ['ignore', 'pipe', 'ignore'] })
      .toString()
      .split('\n')
      .filter(Boolean)
      .map(Number);
  } catch {
    return [];
  }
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

  it('says that a copy runs when that copy cannot be reached, and ends without a window on the storage', async () => {
    assert.ok(app, 'the program runs');
    const channel = path.join(app.dataDir, 'instance.sock');
    assert.ok(existsSync(channel));
    // The channel made unusable: a plain file where the socket was.
    rmSync(channel);
    writeFileSync(channel, '');
    const second = startAgain(app);
    started.push(second);
    // Its message on the screen, dismissed with the Escape key.
    const [message] = await until(() => windowsOf(second.pid).length > 0 && windowsOf(second.pid), {
      timeout: 30000,
      message: 'the message of the second start',
    });
    const title = execFileSync('xdotool', ['getwindowname', String(message)], { encoding: 'utf8' }).trim();
    assert.equal(title, 'Velnor');
    assert.equal(networkProcessOf(second.pid), undefined, 'no web engine on the storage');
    focusWindow(String(message));
    press('Escape');
    const { code } = await until(() => second.status(), { message: 'the second start to end' });
    assert.equal(code, 1);
    assert.match(
      second.errors(),
      new RegExp(
        `(^|\\n)Velnor is already running \\(process ${app.pid()}\\) on this data folder, but it could not be reached \\(Connection refused\\)\\. Switch to its window, or close it before starting Velnor again\\.\\n`,
      ),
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
    await until(() => next.errors().includes('Velnor is waiting for the copy that is closing'), {
      message: 'the next start to wait',
      timeout: 20000,
    });
    assert.equal(next.status(), undefined, 'the next start waits rather than end');
    assert.deepEqual(windowsOf(next.pid), []);
    assert.equal(processRuns(Number(app.pid())), true);

    process.kill(ending, 'SIGCONT');
    process.kill(held, 'SIGCONT');
    await until(() => existsSync(app.exitStatusFile), { message: 'the first copy to end', timeout: 20000 });
    await app.close();
    app = undefined;
    await until(() => windowsOf(next.pid).length > 0, { message: "the next start's window", timeout: 30000 });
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
    const waiting = 'Velnor is waiting for the copy that is closing';
    await until(() => next.errors().includes(waiting) || windowsOf(next.pid).length > 0 || next.status() !== undefined, {
      message: 'the new start past the replaced copy’s usual wait',
      timeout: 40000,
    });
    assert.deepEqual(windowsOf(next.pid), [], 'no second window on the same storage');
    assert.equal(next.status(), undefined, 'the new start waits rather than end');
    assert.ok(next.errors().includes(waiting), next.errors());

    await app.close();
    app = undefined;
    await until(() => windowsOf(next.pid).length > 0, { message: "the new copy's window", timeout: 30000 });
    execFileSync(closeWindowTool, [String(next.pid)]);
    assert.deepEqual(await next.ended, { code: 0, signal: null });
  });
});
