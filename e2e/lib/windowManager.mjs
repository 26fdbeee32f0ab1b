// A window manager on the test display, for the tests whose subject is the
// window's focus: without one, Xvfb gives the keyboard to whatever window the
// pointer is over and nothing can take the focus away. Openbox decorates,
// places and activates windows as a desktop's manager does (a newly mapped
// window takes the focus).
import { execFile, spawn, spawnSync } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { binary, until } from './app.mjs';

const run = promisify(execFile);

// A manager that ended can leave its check property on the root behind,
// naming a window that is gone: only a window that still exists counts.
const holdsCheck = () => {
  const root = spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' }).stdout ?? '';
  const id = /window id # (0x[0-9a-f]+)/iu.exec(root)?.[1];
  return id !== undefined && spawnSync('xprop', ['-id', id, '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' }).status === 0;
};

/** Whether a window manager manages the display now. */
export const windowManagerRuns = holdsCheck;

/** Starts Openbox on the display; resolves a stop function that ends it and waits for its exit. */
export async function startWindowManager() {
  if (holdsCheck()) throw new Error('a window manager already runs on this display');
  const manager = spawn('openbox', ['--sm-disable'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  manager.stderr.on('data', (data) => (errors += data));
  const exited = new Promise((resolve) => manager.once('exit', resolve));
  // The manager's window is set on the root once it manages the display.
  const started = Date.now();
  while (!holdsCheck()) {
    if (manager.exitCode !== null || Date.now() - started > 10000) {
      manager.kill();
      throw new Error(`Openbox did not start: ${errors.trim() || 'no output'}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return async () => {
    if (manager.exitCode === null) manager.kill();
    await exited;
  };
}

/**
 * A round trip through the X server and the window manager (see
 * e2e/tools/wm_round_trip.cpp): resolves once the manager has handled
 * everything that was sent to it before the call.
 */
export async function windowManagerRoundTrip() {
  await run(path.join(path.dirname(binary), 'wm_round_trip'));
}

// A property of the root window that only the tests write: a change of it
// reaches a spy after every change the X server sent the spy before it.
const MARK = 'VELNOR_TEST_MARK';
const setMark = (value) => run('xprop', ['-root', '-f', MARK, '8s', '-set', MARK, value]);

/**
 * Follows the display's active window (`_NET_ACTIVE_WINDOW`): `changes()`
 * lists each value with its time; `settled()` resolves once the window
 * manager has handled every request sent to it so far and this watch has
 * read every change of the active window that it made until then.
 */
export async function watchActiveWindow() {
  await setMark('0');
  const spy = spawn('xprop', ['-root', '-spy', '_NET_ACTIVE_WINDOW', MARK], { stdio: ['ignore', 'pipe', 'ignore'] });
  const start = Date.now();
  const seen = [];
  const marks = new Set();
  let rest = '';
  spy.stdout.on('data', (data) => {
    const lines = (rest + data).split('\n');
    rest = lines.pop();
    for (const line of lines) {
      const mark = new RegExp(`^${MARK}\\(STRING\\) = "(.*)"$`).exec(line);
      if (mark) marks.add(mark[1]);
      else seen.push(`${line.replace(/^.*?:\s*/, '')} at ${Date.now() - start} ms`);
    }
  });
  // Watching from here on: the spy has printed the values it started with.
  await until(() => marks.has('0'), { message: 'the active-window watch to start' });
  let round = 0;
  return {
    changes: () => [...seen],
    async settled() {
      await windowManagerRoundTrip();
      const mark = `${process.pid}-${++round}`;
      await setMark(mark);
      await until(() => marks.has(mark), { message: 'the active-window watch to read its mark' });
    },
    stop: () => spy.kill(),
  };
}
