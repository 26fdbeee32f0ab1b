// The pointer as a user's hand drives it: real X input on the test's display
// (xdotool), where WebDriver's actions are events that WebKitWebDriver makes
// up inside the program and hands straight to the web view, past any window
// the X server would have given them to (a tooltip over the row, a menu of the
// web engine). The pointer stays where it last went, as a mouse does, and a
// press is held and let go as a finger does, timed by the X server itself
// (e2e/tools/x_presses.cpp), as a mouse times its own. Points are the page's own
// coordinates (getBoundingClientRect), turned into the screen's from where the
// real window stands at that moment.
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { binary, programProgress, until, untilProgress } from './app.mjs';
import { windowManagerRoundTrip, windowManagerRuns } from './windowManager.mjs';

const run = promisify(execFile);
const xdotool = async (...args) => (await run('xdotool', args.map(String))).stdout;
const pressTool = path.join(path.dirname(binary), 'x_presses');

// How long a finger holds a button, and the gap between the two presses of a
// double-click: well inside the desktop's double-click time (400 ms).
const HOLD_MS = 40;
const DOUBLE_GAP_MS = 90;
const seconds = (ms) => (ms / 1000).toFixed(3);

/** The centre of an element in the page's coordinates. */
export const centre = (driver, element) =>
  driver.executeScript((element) => {
    const box = element.getBoundingClientRect();
    return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
  }, element);

/**
 * The centre of `element` once it stands still and nothing covers it there:
 * a list that scrolls a row into view after a dialog closes moves its rows
 * under a pointer aimed from an earlier reading. A page that draws slowly on a
 * loaded machine is waited for while its program works.
 */
export const steadyCentre = (driver, element) =>
  untilProgress(
    () =>
      driver.executeAsyncScript((element, done) => {
        const read = () => {
          const box = element.getBoundingClientRect();
          return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
        };
        const first = read();
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            const next = read();
            const still = next.x === first.x && next.y === first.y;
            done(still && element.contains(document.elementFromPoint(next.x, next.y)) ? next : null);
          }),
        );
      }, element),
    programProgress(driver),
    { message: 'the element to stand still' },
  );

/** The top-level window of process `pid` that the user sees (the program's main window). */
async function programWindow(pid) {
  return until(
    async () => {
      // The web engine's own processes have windows too, under other ids.
      // --all: xdotool takes a window that meets any one condition by
      // default, and another program's window of that title would do.
      const found = await xdotool('search', '--all', '--onlyvisible', '--pid', pid, '--name', '^Velnor$').catch(() => '');
      return found.trim().split('\n').filter(Boolean)[0] ?? null;
    },
    { message: `the window of process ${pid}` },
  );
}

/** Where the inside of window `id` (the web view fills it) stands on the screen. */
async function origin(id) {
  const { stdout } = await run('xwininfo', ['-id', id]);
  const read = (label) => Number(new RegExp(`Absolute upper-left ${label}:\\s+(-?\\d+)`).exec(stdout)?.[1]);
  return { x: read('X'), y: read('Y') };
}

/** The tooltip windows shown on the screen now, each as {x, y, width, height}. */
async function tooltips() {
  const { stdout } = await run('xwininfo', ['-root', '-children']);
  const windows = [...stdout.matchAll(/^\s+(0x[0-9a-f]+)/gm)].map((found) => found[1]);
  const shown = await Promise.all(
    windows.map(async (id) => {
      try {
        const [info, type] = await Promise.all([run('xwininfo', ['-id', id]), run('xprop', ['-id', id, '_NET_WM_WINDOW_TYPE'])]);
        if (!/Map State: IsViewable/.test(info.stdout) || !/_NET_WM_WINDOW_TYPE_TOOLTIP/.test(type.stdout)) return null;
        const read = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info.stdout)?.[1]);
        return { x: read('Absolute upper-left X'), y: read('Absolute upper-left Y'), width: read('Width'), height: read('Height') };
      } catch {
        return null; // gone meanwhile
      }
    }),
  );
  return shown.filter(Boolean);
}

/**
 * The real pointer over the window of the program of process `pid`
 * (`app.pid()`), in the coordinates of its page: `move`, `click` (a button, a
 * count of presses), `doubleClick`, `stir`, `rest`, `location`, and the hover
 * texts shown (`hoverTexts`, `hoverTextOver`).
 */
export async function realPointer(pid) {
  const window = await programWindow(pid);
  const toScreen = async (point) => {
    const at = await origin(window);
    return { x: at.x + Math.round(point.x), y: at.y + Math.round(point.y) };
  };
  const where = async () => {
    const out = await xdotool('getmouselocation', '--shell');
    const read = (name) => Number(new RegExp(`^${name}=(-?\\d+)`, 'm').exec(out)?.[1]);
    return { x: read('X'), y: read('Y') };
  };
  // A hand's move. A quick one lands in one report of the mouse (28 px in the
  // 8 ms between two reports is an ordinary flick from one row to the next);
  // `steps` spreads a slower one over several, 8 ms apart.
  const move = async (point, { steps = 1 } = {}) => {
    const to = await toScreen(point);
    const from = steps > 1 ? await where() : to;
    const chain = [];
    for (let step = 1; step <= steps; step++) {
      const x = Math.round(from.x + ((to.x - from.x) * step) / steps);
      const y = Math.round(from.y + ((to.y - from.y) * step) / steps);
      chain.push('mousemove', x, y);
      if (step < steps) chain.push('sleep', seconds(8));
    }
    await xdotool(...chain);
  };
  // `count` presses of `button`, at `to` (screen coordinates) when given.
  // A window manager holds each press on a window (a passive grab, to give
  // the window the focus) until it has seen it, and the X server keeps the
  // input after it meanwhile; once it lets them go, the server hands them on
  // at wherever the pointer stands then. On a loaded machine the manager may
  // see a press only after the next move had already been sent, and the rest
  // of a click would land there (the release of a double-click on the next
  // spot). So the presses are done only once the manager has let each go: a
  // round trip through it per press, as it handles what it is sent in order.
  const presses = async (count, button, to) => {
    await run(pressTool, [button, count, HOLD_MS, DOUBLE_GAP_MS, ...(to ? [to.x, to.y] : [])].map(String));
    if (!windowManagerRuns()) return;
    for (let press = 0; press < count; press++) await windowManagerRoundTrip();
  };
  return {
    window,
    move,
    /** Moves to `point` (when given) and presses `count` times with `button` (1 left, 3 right). */
    async click(point, { count = 1, button = 1 } = {}) {
      await presses(count, button, point ? await toScreen(point) : undefined);
    },
    /**
     * Leaves the pointer resting where it is (on what it last clicked) for
     * `pause` ms, then moves it to `point` and double-clicks there at once, in
     * one run of input as a hand gives it.
     */
    async doubleClick(point, { pause = 0 } = {}) {
      if (pause > 0) await this.rest(pause);
      await presses(2, 1, await toScreen(point));
    },
    /** Stirs the pointer by a pixel and back, as a hand on the mouse does now and then. */
    async stir() {
      const at = await where();
      await xdotool('mousemove', at.x, at.y + 1, 'sleep', seconds(8), 'mousemove', at.x, at.y);
    },
    /**
     * Leaves the pointer where it is for `ms` milliseconds, as a hand resting
     * on the mouse, which is never quite still: it stirs as it comes to rest.
     */
    async rest(ms) {
      await this.stir();
      await new Promise((resolve) => setTimeout(resolve, ms));
    },
    /**
     * The hover texts the toolkit shows (each a window of its own, a
     * tooltip), each as {x, y, width, height} in the page's coordinates.
     */
    async hoverTexts() {
      const [at, tips] = await Promise.all([origin(window), tooltips()]);
      return tips.map((tip) => ({ ...tip, x: tip.x - at.x, y: tip.y - at.y }));
    },
    /** The hover text standing over `point` of the page, or null. */
    async hoverTextOver(point) {
      const tips = await this.hoverTexts();
      const { x, y } = point;
      return tips.find((box) => x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height) ?? null;
    },
  };
}
