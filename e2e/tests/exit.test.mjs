import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, describe, it } from 'node:test';
import { binary, launch, makeHome, removeHome, until, untilLoaded, withTimeout } from '../lib/app.mjs';
import { processRuns, processStat } from '../lib/processes.mjs';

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
    await until(() => driver.executeScript(() => document.readyState === 'complete'));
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
    await until(() => app.driver.executeScript(() => document.readyState === 'complete'));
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
    await until(() => app.driver.executeScript(() => document.readyState === 'complete'));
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
    await until(() => app.driver.executeScript(() => document.readyState === 'complete'));
    assert.equal(running(held), false);
    assert.equal(await app.driver.executeScript(() => localStorage.getItem('velnor.exit-probe')), value);
    await app.close();
    app = undefined;
  });
});
