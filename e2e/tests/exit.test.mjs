import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, afterEach, beforeEach, describe, it } from 'node:test';
import { By } from 'selenium-webdriver';
import { binary, bridgeCall, launch, makeHome, removeHome, until, untilFrame, untilLoaded, withTimeout } from '../lib/app.mjs';
import { exitQuestionNamingShell, screenshot } from '../lib/frame.mjs';
import { mongosh } from '../lib/otherClient.mjs';
import { realPointer, steadyCentre } from '../lib/pointer.mjs';
import { programChildren, processRuns, processStat } from '../lib/processes.mjs';

const closeWindowTool = path.join(path.dirname(binary), 'close_window');

// What the program itself may wait for at exit: the page's storage writes
// handed to the web engine (up to 10 s), then the engine's end (up to 10 s).
const OWN_WAITS_MS = 20000;
// The longer of the two: how long the program waits for its engine's end.
const ENGINE_WAIT_MS = 10000;
const serverUri = process.env.VELNOR_TEST_MONGODB_URI;

const call = async (driver, cmd, args = {}) => {
  const result = await driver.executeAsyncScript(
    (cmd, args, done) => {
      window.webkit.messageHandlers.velnor.postMessage(JSON.stringify({ cmd, args })).then(
        (reply) => done({ reply }),
        (error) => done({ rejected: String(error.message ?? error) }),
      );
    },
    cmd,
    args,
  );
  if (result.rejected !== undefined) throw new Error(`${cmd}: ${result.rejected}`);
  const envelope = JSON.parse(result.reply);
  if (!envelope.ok) throw new Error(`${cmd}: ${envelope.error}`);
  return envelope.value;
};

// A loopback proxy to the test server that, once stalled, holds back every
// byte the program sends: the server then never answers.
function stallingProxy(target) {
  const sockets = new Set();
  let stalled = false;
  // The collections named in the commands held back while stalled.
  const held = [];
  const server = net.createServer((client) => {
    const upstream = net.connect(target.port, target.host);
    sockets.add(client).add(upstream);
    client.on('data', (data) => {
      if (!stalled) upstream.write(data);
      else if (data.includes('find\0')) held.push(data.includes('stalled\0') ? 'stalled' : 'other');
    });
    upstream.on('data', (data) => client.write(data));
    for (const s of [client, upstream]) {
      s.on('error', () => {});
      s.on('close', () => {
        client.destroy();
        upstream.destroy();
      });
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({
        uri: `mongodb://127.0.0.1:${server.address().port}/`,
        stall: () => {
          stalled = true;
        },
        heldFinds: () => held,
        close: () => {
          for (const s of sockets) s.destroy();
          server.close();
        },
      }),
    );
  });
}

describe('closing the window', () => {
  const home = makeHome();
  let proxy;
  let app;
  after(async () => {
    await app?.close();
    proxy?.close();
    // The web processes may still be writing their caches as they end.
    removeHome(home);
  });

  it('exits while a query batch waits on a server that never answers', async (t) => {
    if (!serverUri) {
      if (process.env.CI === 'true') assert.fail('VELNOR_TEST_MONGODB_URI is not set');
      t.skip('VELNOR_TEST_MONGODB_URI is not set');
      return;
    }
    const target = new URL(serverUri);
    proxy = await stallingProxy({ host: target.hostname, port: Number(target.port) });
    app = await launch({ home });
    const { driver } = app;
    await untilLoaded(app);
    const saved = await call(driver, 'create_connection', { draft: { name: 'stalled', uri: proxy.uri } });
    assert.equal(await call(driver, 'connect_connection', { id: saved.id }), null);

    proxy.stall();
    // Sent and not awaited: the batch waits on the server until its limit.
    await driver.executeScript((id) => {
      window.webkit.messageHandlers.velnor
        .postMessage(
          JSON.stringify({
            cmd: 'start_query',
            args: {
              id,
              database: 'exit',
              collection: 'stalled',
              filter: '{}',
              sort: '{}',
              projection: '{}',
              limit: 10,
              skip: 0,
              fromEnd: false,
              budgetMib: 1,
              requestId: crypto.randomUUID(),
            },
          }),
        )
        .catch(() => {});
    }, saved.id);
    await until(() => proxy.heldFinds().includes('stalled'), { message: 'the query held at the server' });

    const began = performance.now();
    execFileSync(closeWindowTool, [app.pid()]);
    // Its own waits at exit (the page's storage handed over, then its web
    // engine's end) take up to 10 s each on a starved machine; a query read
    // waits for the server for 30 s and more.
    await until(() => existsSync(app.exitStatusFile), {
      timeout: OWN_WAITS_MS,
      interval: 20,
      message: `the program to exit within ${OWN_WAITS_MS} ms`,
    });
    t.diagnostic(`the program ended ${Math.round(performance.now() - began)} ms after the close request`);
    assert.equal(readFileSync(app.exitStatusFile, 'utf8').trim(), '0');
    await app.close();

    // The next run opens the store: the saved connection is listed.
    app = await launch({ home });
    await untilLoaded(app);
    const listed = await call(app.driver, 'list_connections');
    assert.deepEqual(
      listed.map((c) => c.id),
      [saved.id],
    );
    await call(app.driver, 'remove_connection', { id: saved.id });
  });
});

/** The program's running web engine helper of the given name ("WebKitNetworkPr", as the system shortens it). */
function engineChild(parent, name) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = engineStat(entry);
    if (stat && stat.parent === Number(parent) && stat.name === name) return Number(entry);
  }
  return null;
}

const engineStat = processStat;

/** Whether process `pid` shows a window (as the X server lists it), one titled `title` when given. */
function windowShown(pid, title) {
  try {
    // --all: a window of that process and of that title, not of either.
    const found = execFileSync(
      'xdotool',
      ['search', '--all', '--onlyvisible', '--pid', String(pid), ...(title ? ['--name', `^${title}$`] : [])],
      { stdio: ['ignore', 'pipe', 'ignore'] },
    );
    return found.toString().trim().length > 0;
  } catch {
    return false;
  }
}
const running = processRuns;

describe('closing the window right after the page stored a change', () => {
  const home = makeHome();
  let app;
  let held;
  // A start of the program made beside the test's own (not under automation).
  let next;
  after(async () => {
    if (held && running(held)) process.kill(held, 'SIGCONT');
    if (next && next.exitCode === null && next.signalCode === null) next.kill('SIGKILL');
    await app?.close();
    removeHome(home);
  });

  // A starved network process (a loaded machine) still holds the change when
  // the window closes: the window leaves the screen at once, as the user
  // asked, but the program must wait for that process to save and end, also
  // when that takes seconds, or the next run starts without the change.
  for (const stall of [500, 2500]) {
    it(`leaves the screen at once, ends only after the web engine has saved it (its network process stalled ${stall} ms), and the next run reads it back`, async (t) => {
      app = await launch({ home });
      await untilLoaded(app);
      held = await until(() => engineChild(app.pid(), 'WebKitNetworkPr'), { message: "the web engine's network process" });
      const value = `kept ${Date.now()}`;
      await app.driver.executeScript((v) => localStorage.setItem('velnor.exit-probe', v), value);
      const pid = app.pid();

      process.kill(held, 'SIGSTOP');
      const began = performance.now();
      let gone;
      try {
        execFileSync(closeWindowTool, [pid]);
        // The window goes while the engine is held, its page still handing
        // over (the program's window loop runs on until it has).
        await until(() => !windowShown(pid), {
          timeout: 30000,
          message: 'the window to leave the screen while the web engine is held',
        });
        gone = performance.now() - began;
        assert.equal(processStat(pid)?.name, 'velnor', 'the window stayed until the page had handed over to the held engine');
        // Held for `stall` ms from the close request in all.
        await new Promise((resolve) => setTimeout(resolve, stall - (performance.now() - began)));
        assert.equal(existsSync(app.exitStatusFile), false, 'the program ended while its engine was held');
      } finally {
        process.kill(held, 'SIGCONT');
      }
      const resumed = performance.now() - began;
      let engineEnded;
      await until(
        () => {
          if (engineEnded === undefined && !running(held)) engineEnded = performance.now() - began;
          return existsSync(app.exitStatusFile);
        },
        { timeout: OWN_WAITS_MS + 10000, interval: 10, message: 'the program to exit' },
      );
      const ended = performance.now() - began;
      t.diagnostic(
        `window gone ${Math.round(gone)} ms after the close request; engine resumed at ${Math.round(resumed)} ms, ` +
          `ended by ${Math.round(engineEnded ?? ended)} ms; program ended by ${Math.round(ended)} ms`,
      );
      assert.equal(running(held), false, "the program ended before its web engine's network process");
      // It ended because its engine did, not because its wait for it ran out.
      assert.ok(ended - resumed < ENGINE_WAIT_MS, `the program ended ${Math.round(ended - resumed)} ms after its engine resumed`);
      assert.equal(readFileSync(app.exitStatusFile, 'utf8').trim(), '0');
      await app.close();

      app = await launch({ home });
      await untilLoaded(app);
      assert.equal(await app.driver.executeScript(() => localStorage.getItem('velnor.exit-probe')), value);
      await app.close();
      app = undefined;
    });
  }

  // Its window gone, the copy is ending: a start made meanwhile (a user who
  // clicks the launcher again at once) must not be handed the window that is
  // about to go, which would leave the user with none.
  it('makes a start while it hands over wait for its end, and that start then opens its own window', async () => {
    app = await launch({ home });
    await untilLoaded(app);
    held = await until(() => engineChild(app.pid(), 'WebKitNetworkPr'), { message: "the web engine's network process" });
    const pid = app.pid();
    process.kill(held, 'SIGSTOP');
    let nextEnded;
    try {
      execFileSync(closeWindowTool, [pid]);
      await until(() => !windowShown(pid), { timeout: 30000, message: 'the window to leave the screen while the web engine is held' });
      next = spawn(binary, [], { env: { ...process.env, ...app.env }, stdio: 'ignore' });
      nextEnded = new Promise((resolve) => next.once('exit', (code, signal) => resolve({ code, signal })));
      await until(() => windowShown(next.pid, 'Velnor is waiting'), { timeout: 30000, message: "the next start's waiting window" });
      assert.equal(windowShown(pid), false, 'the closing window came back');
    } finally {
      process.kill(held, 'SIGCONT');
    }
    await until(() => existsSync(app.exitStatusFile), { timeout: OWN_WAITS_MS + 10000, message: 'the closing copy to end' });
    assert.equal(readFileSync(app.exitStatusFile, 'utf8').trim(), '0');
    await app.close();
    app = undefined;
    // Its own window, the waiting one gone (a close request goes to the one window it shows).
    await until(() => windowShown(next.pid, 'Velnor') && !windowShown(next.pid, 'Velnor is waiting'), {
      timeout: 60000,
      message: "the next start's own window",
    });
    execFileSync(closeWindowTool, [String(next.pid)]);
    assert.deepEqual(await withTimeout(nextEnded, OWN_WAITS_MS + 10000, 'the next start to end'), { code: 0, signal: null });
  });
});

describe('starting while the web engine of an ended run still saves the page storage', () => {
  const home = makeHome();
  let app;
  let held;
  after(async () => {
    if (held && running(held)) process.kill(held, 'SIGCONT');
    await app?.close();
    removeHome(home);
  });

  // A run that ended before its network process had saved (killed here; on
  // a loaded machine, one whose wait at exit ran out) leaves that process
  // writing to the storage. The next run must not start its own beside it:
  // it would read the storage without the last change, and the two would
  // overwrite each other's.
  it('waits for that process to end before its page reads the storage', async () => {
    app = await launch({ home });
    await untilLoaded(app);
    held = await until(() => engineChild(app.pid(), 'WebKitNetworkPr'), { message: "the web engine's network process" });
    const value = `kept ${Date.now()}`;
    await app.driver.executeScript((v) => localStorage.setItem('velnor.exit-probe', v), value);
    process.kill(held, 'SIGSTOP');
    process.kill(Number(app.pid()), 'SIGKILL');
    await until(() => existsSync(app.exitStatusFile), { message: 'the killed program to end' });
    await app.close();

    const pidFile = path.join(home, 'pid');
    const next = launch({ home });
    const pid = Number(await until(() => existsSync(pidFile) && readFileSync(pidFile, 'utf8').trim(), { message: 'the next run' }));
    // Its window is there at once, saying what it waits for, while it has
    // started no web engine of its own.
    await until(() => windowShown(pid), { timeout: 20000, message: "the next run's window" });
    assert.equal(engineChild(pid, 'WebKitNetworkPr'), null);
    assert.ok(running(held), 'the earlier engine still holds the storage');
    process.kill(held, 'SIGCONT');
    app = await next;
    await untilLoaded(app);
    assert.equal(running(held), false);
    assert.equal(await app.driver.executeScript(() => localStorage.getItem('velnor.exit-probe')), value);
    await app.close();
    app = undefined;
  });
});

/** The visible windows of process `pid`, as the X server lists them. */
function windowsOf(pid) {
  try {
    const found = execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    return found.toString().trim().split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

describe('a page whose web process dies while its window closes', () => {
  let home;
  let app;
  let held;
  let next;
  beforeEach(() => {
    home = makeHome();
  });
  // A case that failed leaves its program behind: it goes with its home.
  afterEach(async () => {
    if (held && running(held)) process.kill(held, 'SIGCONT');
    if (next && next.exitCode === null && next.signalCode === null) next.kill('SIGKILL');
    try {
      await app?.close();
    } catch {
      // a program that outlived its case was killed; the case has failed already
    }
    app = held = next = undefined;
    removeHome(home);
  });

  // Takes the window from the screen as a user's close does, with the web
  // engine's network process held, so that the page waits in its hand-over
  // of the storage; kills the page's web process there, then lets the engine
  // go. `meanwhile` runs while the window is hidden, before the kill.
  async function pageDiesWhileClosing(pid, meanwhile = async () => {}) {
    held = await until(() => engineChild(pid, 'WebKitNetworkPr'), { message: "the web engine's network process" });
    const page = await until(() => engineChild(pid, 'WebKitWebProces'), { message: "the page's web process" });
    process.kill(held, 'SIGSTOP');
    try {
      execFileSync(closeWindowTool, [pid]);
      await until(() => !windowShown(pid), { timeout: 30000, message: 'the window to leave the screen while the web engine is held' });
      await meanwhile();
      process.kill(page, 'SIGKILL');
      await until(() => !running(page), { message: 'the web process to end' });
    } finally {
      process.kill(held, 'SIGCONT');
    }
  }

  // Nothing is left for a page to do once the user's close has been decided
  // and the page has died in its hand-over: the close ends. Loaded again into
  // a window nobody sees, it would keep the program running, holding the data
  // folder, every later start waiting for it and then refused.
  it('ends the program, keeps what the page had stored, and the next start opens one window without waiting', async (t) => {
    app = await launch({ home });
    await untilLoaded(app);
    // Stored, and taken by the web engine before it is held (a request to the
    // same storage service is answered only after what came before). A write
    // the page makes while the engine is held, not yet taken when the page
    // dies, is kept in some runs and lost in others, whether the close ends
    // or the page is loaded again.
    const value = `kept ${Date.now()}`;
    await app.driver.executeAsyncScript((v, done) => {
      localStorage.setItem('velnor.exit-probe', v);
      indexedDB.databases().then(
        () => done(),
        () => done(),
      );
    }, value);
    const pid = app.pid();
    const { env } = app;
    const began = performance.now();
    await pageDiesWhileClosing(pid);
    let cameBack = false;
    await until(
      () => {
        if (windowShown(pid)) cameBack = true;
        return existsSync(app.exitStatusFile);
      },
      { timeout: OWN_WAITS_MS + 10000, interval: 20, message: 'the program to end once its closing page had died' },
    );
    t.diagnostic(`the program ended ${Math.round(performance.now() - began)} ms after the close request`);
    assert.equal(cameBack, false, 'the closed window came back');
    assert.equal(readFileSync(app.exitStatusFile, 'utf8').trim(), '0');
    assert.equal(running(held), false, "the program ended before its web engine's network process");
    await app.close();
    app = undefined;

    // A start from the launcher: no copy and no engine is left to wait for.
    let said = '';
    next = spawn(binary, [], { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
    next.stderr.on('data', (chunk) => (said += chunk));
    const nextEnded = new Promise((resolve) => next.once('exit', (code, signal) => resolve({ code, signal })));
    let waited = false;
    await until(
      () => {
        if (windowShown(next.pid, 'Velnor is waiting')) waited = true;
        return windowShown(next.pid, 'Velnor');
      },
      { timeout: 30000, interval: 20, message: "the next start's window" },
    );
    assert.equal(waited, false, `the next start waited: ${said}`);
    assert.doesNotMatch(said, /waiting/, 'the next start said it waits');
    assert.equal(windowsOf(next.pid).length, 1, 'the next start shows one window');
    execFileSync(closeWindowTool, [String(next.pid)]);
    assert.deepEqual(await withTimeout(nextEnded, OWN_WAITS_MS + 10000, 'the next start to end'), { code: 0, signal: null });

    app = await launch({ home });
    await untilLoaded(app);
    assert.equal(await app.driver.executeScript(() => localStorage.getItem('velnor.exit-probe')), value);
    await app.close();
    app = undefined;
  });

  // A job of the program's own that runs when the closing page dies would be
  // cut short by the close's end, unseen: the window comes back with the page
  // loaded again, which asks what the close would cut short.
  it('brings the window back with the close question when a job runs, and ends once the user has stopped it', async (t) => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    app = await launch({ home, reattachable: true });
    await untilFrame(app.driver);
    const { id } = await bridgeCall(app.driver, 'create_connection', {
      draft: { name: 'closing page', uri: serverUri },
      appearance: {},
    });
    await bridgeCall(app.driver, 'connect_connection', { id });
    const pid = app.pid();
    await pageDiesWhileClosing(pid, async () => {
      // No user reaches a hidden window: the run starts by a direct call,
      // a job the page had not seen when it decided to close.
      await bridgeCall(app.driver, 'start_shell', {
        request: {
          requestId: crypto.randomUUID(),
          id,
          database: 'test',
          member: null,
          script: 'while (true) { sleep(100); }',
          executable: mongosh,
        },
      });
      await until(() => programChildren(pid).length > 0, { timeout: 20000, message: 'mongosh to run' });
    });
    await until(() => windowShown(pid, 'Velnor'), { timeout: 30000, message: 'the window to come back' });
    const driver = await app.reattach();
    await untilFrame(driver);
    await exitQuestionNamingShell(driver);
    await screenshot(driver, 'closing-page-died-job-runs');
    const pointer = await realPointer(pid);
    const press = async (label) => {
      const button = await until(
        async () => {
          const [found] = await driver.findElements(
            By.xpath(`//*[contains(@class,'exit-dialog')]//button[normalize-space()='${label}']`),
          );
          return found && (await found.isEnabled()) ? found : null;
        },
        { timeout: 20000, message: `the button "${label}"` },
      );
      await pointer.click(await steadyCentre(driver, button));
    };
    await press('Stop shell scripts');
    await until(() => programChildren(pid).length === 0, { timeout: 20000, message: 'mongosh to end' });
    await press('Discard edits and exit');
    await until(() => existsSync(app.exitStatusFile), { timeout: OWN_WAITS_MS + 10000, message: 'the program to end' });
    assert.equal(readFileSync(app.exitStatusFile, 'utf8').trim(), '0');
    t.diagnostic('the window came back with the question, and the program ended once the run had stopped');
    await app.close();
    app = undefined;
  });
});
