// What a page registers with the back end ends with that page. The back end
// keeps pushing on a channel after the page that opened it reloaded; those
// pushes must reach nobody on the new page, not even its channel of the same
// sequence number. A close-request listener ends with its page too.
// The pushes come from "automation_push", a command the program offers only
// under its automation flag (a normal run answers it "not found").
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { binary, launch, until } from '../lib/app.mjs';

const closeWindowTool = path.join(path.dirname(binary), 'close_window');

const SEQUENCE = 2 ** 21;

// Opens a channel with the page's own client, recording its messages (and,
// with `spy`, every push the page receives), and returns the channel's id.
const openChannel = (driver, name) =>
  driver.executeScript((name) => {
    window[name] = [];
    const channel = window.__velnorClient.channel((message) => window[name].push(message));
    window.__pushes = [];
    const receive = window.__velnorPush;
    window.__velnorPush = (id, payload) => {
      window.__pushes.push(id);
      receive(id, payload);
    };
    window.__channels = { ...window.__channels, [name]: channel };
    return channel.id;
  }, name);

// Asks the back end to push `count` messages on the page's channel `name`.
const startPushes = (driver, name, count, intervalMs) =>
  driver.executeAsyncScript(
    (name, count, intervalMs, done) => {
      const args = { progress: window.__channels[name], count, intervalMs };
      window.webkit.messageHandlers.velnor.postMessage(JSON.stringify({ cmd: 'automation_push', args })).then(
        (reply) => done(JSON.parse(reply)),
        (error) => done({ rejected: String(error) }),
      );
    },
    name,
    count,
    intervalMs,
  );

const pageReady = (driver) =>
  until(() => driver.executeScript(() => document.readyState === 'complete' && Boolean(window.__velnorClient)), {
    message: 'the page and its client',
  });

describe('channels across a page reload', () => {
  let app;
  before(async () => {
    app = await launch();
    await pageReady(app.driver);
  });
  after(async () => {
    await app?.close();
  });

  it("drops the earlier page's pushes instead of delivering them to the new page's channel", async () => {
    const { driver } = app;
    const oldId = await openChannel(driver, '__old');
    // Far more pushes than the reload takes: they go on after it.
    assert.deepEqual(await startPushes(driver, '__old', 400, 25), { ok: true, value: null });
    await until(() => driver.executeScript(() => window.__old.length >= 2), { message: 'pushes on the first page' });
    assert.deepEqual((await driver.executeScript(() => window.__old)).slice(0, 2), [{ sequence: 1 }, { sequence: 2 }]);

    await driver.navigate().refresh();
    await pageReady(driver);
    const newId = await openChannel(driver, '__new');

    // The old channel's pushes keep arriving at the new page ...
    await until(() => driver.executeScript((oldId) => window.__pushes.filter((id) => id === oldId).length >= 5, oldId), {
      message: "the first page's pushes to reach the new page",
    });
    // ... and reach nobody there, though the new page's first channel has the
    // same place in its page's sequence (the case a bare counter gets wrong).
    assert.deepEqual(await driver.executeScript(() => window.__new), []);
    assert.equal(newId % SEQUENCE, oldId % SEQUENCE);
    assert.notEqual(newId, oldId);

    // The new page's own channel does receive its pushes.
    assert.deepEqual(await startPushes(driver, '__new', 1, 1), { ok: true, value: null });
    await until(() => driver.executeScript(() => window.__new.length === 1), { message: 'the push on the new channel' });
    assert.deepEqual(await driver.executeScript(() => window.__new), [{ sequence: 1 }]);
  });
});

describe('close-request listeners across a page reload', () => {
  let app;
  before(async () => {
    app = await launch();
    await pageReady(app.driver);
  });
  after(async () => {
    await app?.close();
  });

  it('end with the page that installed them: a close request then closes the window', async () => {
    const { driver } = app;
    const listened = await driver.executeAsyncScript((done) => {
      const args = { event: 'close-requested', target: { kind: 'Window', label: 'main' }, handler: 5 };
      window.webkit.messageHandlers.velnor
        .postMessage(JSON.stringify({ cmd: 'plugin:event|listen', args }))
        .then((reply) => done(JSON.parse(reply)));
    });
    assert.equal(listened.ok, true);
    await driver.navigate().refresh();
    await pageReady(driver);
    // Nobody on the new page listens: the window closes as if none ever had.
    execFileSync(closeWindowTool, [app.pid()]);
    await until(() => existsSync(app.exitStatusFile), { message: 'the program to exit' });
    assert.equal(readFileSync(app.exitStatusFile, 'utf8').trim(), '0');
  });
});
