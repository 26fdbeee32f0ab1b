// The keyboard as a user's hardware gives it: real X key events through
// xdotool on the test's display (DISPLAY), not keys WebDriver hands to the
// page. Text and the keys that follow it go in one xdotool run, so that a key
// pressed right after typing (Escape, Enter) arrives a few milliseconds after
// the last letter, as it does when a person presses it, instead of after a
// WebDriver round trip.
import { execFileSync } from 'node:child_process';
import { until } from './app.mjs';

/** Milliseconds between two key presses of one action: xdotool's own default, a quick typist's pace. */
export const KEY_DELAY_MS = 12;

// Characters whose X key name is not the character itself.
const KEY_NAMES = {
  ' ': 'space',
  '\n': 'Return',
  '\t': 'Tab',
  '!': 'exclam',
  '"': 'quotedbl',
  '#': 'numbersign',
  $: 'dollar',
  '%': 'percent',
  '&': 'ampersand',
  "'": 'apostrophe',
  '(': 'parenleft',
  ')': 'parenright',
  '*': 'asterisk',
  '+': 'plus',
  ',': 'comma',
  '-': 'minus',
  '.': 'period',
  '/': 'slash',
  ':': 'colon',
  ';': 'semicolon',
  '<': 'less',
  '=': 'equal',
  '>': 'greater',
  '?': 'question',
  '@': 'at',
  '[': 'bracketleft',
  '\\': 'backslash',
  ']': 'bracketright',
  '^': 'asciicircum',
  _: 'underscore',
  '`': 'grave',
  '{': 'braceleft',
  '|': 'bar',
  '}': 'braceright',
  '~': 'asciitilde',
};

/** The X key name that types `character`. */
export function keyName(character) {
  if (/^[A-Za-z0-9]$/.test(character)) return character;
  const named = KEY_NAMES[character];
  if (named) return named;
  // xdotool binds a spare key code to any other character's key name.
  return `U${character.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`;
}

/** The id of the program's visible main window ("Velnor"), looked for again while a helper window comes and goes. */
export function mainWindow() {
  for (let attempt = 0; attempt < 20; attempt++) {
    try {
      const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Velnor$'], { stdio: ['ignore', 'pipe', 'ignore'] })
        .toString()
        .split('\n')
        .filter(Boolean);
      if (ids.length > 0) return ids[ids.length - 1];
    } catch {
      // no match yet, or a window went away during the search
    }
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 100);
  }
  throw new Error('no visible window named "Velnor" on the display');
}

/** Gives the X keyboard focus to `window` (the main window unless given) and waits until the server has done so. */
export function focusWindow(window = mainWindow()) {
  execFileSync('xdotool', ['windowfocus', '--sync', window]);
  return window;
}

/**
 * Types `text` and then presses `keys` (X key names such as "Escape" or
 * "ctrl+Return") in ONE xdotool run, `delay` milliseconds between presses,
 * into the window that has the X keyboard focus (see `focusWindow`).
 */
export function typeThenPress(text, keys = [], { delay = KEY_DELAY_MS } = {}) {
  const presses = [...Array.from(text, keyName), ...keys];
  if (presses.length === 0) return;
  execFileSync('xdotool', ['key', '--delay', String(delay), ...presses], { stdio: ['ignore', 'ignore', 'pipe'] });
}

/** Presses `keys` (X key names) in one xdotool run. */
export function press(...keys) {
  typeThenPress('', keys);
}

/**
 * Presses Tab, each time once the focus has left the control before, until
 * `focused(driver)` (the focused control's name as the test reads it) is
 * `name`; answers the names passed on the way. With `leave` it presses at
 * least once, to go round from `name` back to it.
 */
export async function tabUntil(driver, focused, name, { leave = false, limit = 40 } = {}) {
  const passed = [];
  let now = await focused(driver);
  for (let step = 0; step < limit && (now !== name || (leave && step === 0)); step++) {
    passed.push(now);
    const before = await driver.executeScript(() => document.activeElement);
    press('Tab');
    await until(() => driver.executeScript((before) => document.activeElement !== before, before), {
      message: `the focus to leave ${now}`,
    });
    now = await focused(driver);
  }
  if (now !== name) throw new Error(`Tab did not reach ${name}: ${JSON.stringify(passed)}`);
  return passed;
}
