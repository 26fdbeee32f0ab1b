// What the shell benchmarks share: the program in a real window with the
// pinned mongosh on its search path and a connection to the test server, the
// shell tab opened through the application menu, a run timed from Ctrl+Enter
// to the second animation frame after the tab shows its end, and the same
// mongosh run alone.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { By, Key, bridgeCall, launch, until } from '../e2e/lib/app.mjs';
import { reloadConnections, showWorkspace } from '../e2e/lib/explorerUi.mjs';
import { chooseMenuEntry, chord } from '../e2e/lib/workspaceUi.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const mongoshDir = path.join(root, 'scripts/tools/node_modules/.bin');
export const mongosh = path.join(mongoshDir, 'mongosh');

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
export const ms = (value) => `${value.toFixed(0)} ms`;

/**
 * The program with a connection named `name` to `uri`, connected, on that
 * connection's workspace. Answers {app, driver, id}; the caller closes `app`.
 */
export async function shellWindow({ name, uri }) {
  const app = await launch({ env: { PATH: `${mongoshDir}:${process.env.PATH}` } });
  try {
    const { driver } = app;
    await driver.manage().setTimeouts({ script: 600000 });
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    const { id } = await bridgeCall(driver, 'create_connection', { draft: { name, uri }, appearance: {} });
    await bridgeCall(driver, 'connect_connection', { id });
    await reloadConnections(driver);
    await showWorkspace(driver, id);
    await until(
      () => driver.findElements(By.css('.status-bar-connection[data-state="connected"]')).then((found) => found.length > 0),
      { timeout: 20000, message: 'connected' },
    );
    return { app, driver, id };
  } catch (error) {
    await app.close();
    throw error;
  }
}

/**
 * Opens a shell tab through the application menu's open-shell dialog, on the
 * dialog's own choice of database (the connection string's, else admin), and
 * waits until its script editor has the focus.
 */
export async function openShellTab(driver) {
  await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
  await chooseMenuEntry(driver, 'Shell');
  await until(() => driver.findElements(By.css('[role="dialog"][aria-label="Open Shell"]')).then((found) => found[0]), {
    message: 'the open-shell dialog',
  });
  const open = await driver.findElement(By.xpath("//*[@role='dialog']//button[normalize-space()='Open shell tab']"));
  await open.sendKeys(Key.ENTER);
  await until(() => driver.findElements(By.css('.tab-panel .shell-tab')).then((found) => found.length > 0), {
    message: 'the shell tab',
  });
  await until(
    () =>
      driver.executeScript(
        () => document.activeElement?.closest('.shell-script') !== null && document.activeElement !== document.body,
      ),
    { message: 'the script editor focused' },
  );
}

/** The whole text of the shell tab's script editor, lines out of view included. */
export const scriptText = (driver) =>
  driver.executeScript(() => {
    // The editor's own record of its content element (how its findFromDOM finds the view).
    const tile = document.querySelector('.tab-panel .shell-script .cm-content')?.cmTile;
    return tile?.root?.view?.state.doc.toString() ?? null;
  });

/**
 * Times one run of the tab's script: from the Ctrl+Enter the page receives to
 * the second animation frame after the tab shows what `end` names (every part
 * given must hold at once):
 * - `outputIncludes`: a text block of the output holds this text;
 * - `message`: the run's message reads exactly this;
 * - `count`: a documents block's count line begins with this.
 * The page stamps both ends, and the arrival of the reply that ends the run
 * (the first `shell_status` or `start_shell` answer that is no longer running,
 * before any of the page's own work with it). Answers {elapsed, answered,
 * page}: the whole, its part up to that reply, and the page's part after it.
 * Throws when the run ends with a message other than `end.message`.
 */
export async function tabRun(driver, end) {
  await driver.executeScript((end) => {
    const tab = document.querySelector('.tab-panel .shell-tab');
    const bench = (window.__shellBench = { started: 0, shown: 0, answered: 0 });
    const handler = window.webkit.messageHandlers.velnor;
    if (!handler.__benchOriginal) {
      handler.__benchOriginal = handler.postMessage;
      handler.postMessage = function postMessage(message) {
        const reply = handler.__benchOriginal.call(this, message);
        if (!/^\{"cmd":"(shell_status|start_shell)"/.test(message)) return reply;
        return reply.then((text) => {
          const current = window.__shellBench;
          if (current && current.answered === 0 && !text.includes('"status":"running"')) current.answered = performance.now();
          return text;
        });
      };
      // Held by the page: the web view hands out the handler's object afresh once nothing holds it.
      window.__shellBenchHandler = handler;
    }
    const onKey = (event) => {
      if (event.key === 'Enter' && event.ctrlKey && bench.started === 0) bench.started = performance.now();
    };
    window.addEventListener('keydown', onKey, true);
    const shows = () => {
      if (end.message !== undefined && tab.querySelector('.shell-message')?.textContent !== end.message) return false;
      if (
        end.outputIncludes !== undefined &&
        ![...tab.querySelectorAll('.shell-output-text')].some((pre) => pre.textContent.includes(end.outputIncludes))
      )
        return false;
      if (
        end.count !== undefined &&
        ![...tab.querySelectorAll('.shell-documents-count')].some((line) => line.textContent.startsWith(end.count))
      )
        return false;
      return true;
    };
    const observer = new MutationObserver(() => {
      if (bench.started === 0 || bench.seen || !shows()) return;
      bench.seen = true;
      observer.disconnect();
      window.removeEventListener('keydown', onKey, true);
      requestAnimationFrame(() => requestAnimationFrame(() => (bench.shown = performance.now())));
    });
    observer.observe(tab, { childList: true, subtree: true, characterData: true });
  }, end);
  await chord(driver, [Key.CONTROL], Key.ENTER);
  const result = await until(
    () =>
      driver.executeScript((expected) => {
        const bench = window.__shellBench;
        const message = document.querySelector('.tab-panel .shell-tab .shell-message')?.textContent ?? '';
        if (bench.shown > 0)
          return {
            elapsed: bench.shown - bench.started,
            answered: bench.answered - bench.started,
            page: bench.shown - bench.answered,
          };
        const ended = message !== '' && !/mongosh…|Waiting|Starting/.test(message);
        if (bench.started > 0 && ended && expected !== undefined && message !== expected) return { error: message };
        return null;
      }, end.message),
    { timeout: 300000, interval: 50, message: 'the end of the run in the tab' },
  );
  if (result.error) throw new Error(`the tab's run: ${result.error}`);
  return result;
}

/**
 * mongosh alone with `args`, as in a terminal: its wall time until it exited
 * and its whole output was read through a pipe. `check` (output tail, exit
 * code) says whether the run did what it should.
 */
export function mongoshAlone(args, check, env = {}) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const child = spawn(mongosh, args, { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...env } });
    let bytes = 0;
    let tail = '';
    child.stdout.on('data', (data) => {
      bytes += data.length;
      tail = (tail + data.toString('utf8')).slice(-200);
    });
    child.on('error', reject);
    child.on('close', (code) => {
      const elapsed = performance.now() - started;
      if (!check(tail, code)) return reject(new Error(`mongosh exited ${code} after ${bytes} bytes: ${tail}`));
      resolve(elapsed);
    });
  });
}
