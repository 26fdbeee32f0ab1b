import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, describe, it } from 'node:test';
import { binary, launch, makeHome, removeHome, until } from '../lib/app.mjs';

const closeWindowTool = path.join(path.dirname(binary), 'close_window');
const serverUri = process.env.VELNOR_TEST_MONGODB_URI;

const call = async (driver, cmd, args = {}) => {
  const result = await driver.executeAsyncScript(
    (cmd, args, done) => {
      window.webkit.messageHandlers.velnor
        .postMessage(JSON.stringify({ cmd, args }))
        .then((reply) => done({ reply }), (error) => done({ rejected: String(error.message ?? error) }));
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
  const server = net.createServer((client) => {
    const upstream = net.connect(target.port, target.host);
    sockets.add(client).add(upstream);
    client.on('data', (data) => {
      if (!stalled) upstream.write(data);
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

  it('exits promptly while a query batch waits on a server that never answers', async (t) => {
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
      window.webkit.messageHandlers.velnor.postMessage(
        JSON.stringify({
          cmd: 'start_query',
          args: {
            id, database: 'exit', collection: 'stalled', filter: '{}', sort: '{}', projection: '{}',
            limit: 10, skip: 0, fromEnd: false, budgetMib: 1, requestId: crypto.randomUUID(),
          },
        }),
      ).catch(() => {});
    }, saved.id);
    await new Promise((r) => setTimeout(r, 500));

    const began = Date.now();
    execFileSync(closeWindowTool, [app.pid()]);
    await until(() => existsSync(app.exitStatusFile), { timeout: 2000, interval: 20, message: 'the program to exit within 2 s' });
    assert.ok(Date.now() - began < 2000);
    assert.equal(readFileSync(app.exitStatusFile, 'utf8').trim(), '0');
    await app.close();

    // The next run opens the store: the saved connection is listed.
    app = await launch({ home });
    await until(() => app.driver.executeScript(() => document.readyState === 'complete'));
    const listed = await call(app.driver, 'list_connections');
    assert.deepEqual(listed.map((c) => c.id), [saved.id]);
    await call(app.driver, 'remove_connection', { id: saved.id });
  });
});
