// A window manager on the test display, for the tests whose subject is the
// window's focus: without one, Xvfb gives the keyboard to whatever window the
// pointer is over and nothing can take the focus away. Openbox decorates,
// places and activates windows as a desktop's manager does (a newly mapped
// window takes the focus).
import { spawn, spawnSync } from 'node:child_process';

const holdsCheck = () =>
  /window id #/.test(spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' }).stdout ?? '');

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

/** Follows the display's active window (`_NET_ACTIVE_WINDOW`); `changes()` lists each value with its time. */
export function watchActiveWindow() {
  const spy = spawn('xprop', ['-root', '-spy', '_NET_ACTIVE_WINDOW'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const start = Date.now();
  const seen = [];
  let rest = '';
  spy.stdout.on('data', (data) => {
    const lines = (rest + data).split('\n');
    rest = lines.pop();
    for (const line of lines) seen.push(`${line.replace(/^.*?:\s*/, '')} at ${Date.now() - start} ms`);
  });
  return {
    changes: () => [...seen],
    stop: () => spy.kill(),
  };
}
