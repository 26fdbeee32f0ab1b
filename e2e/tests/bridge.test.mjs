import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { binary, launch, until } from '../lib/app.mjs';

const closeWindowTool = path.join(path.dirname(binary), 'close_window');

// Calls the bridge from the page exactly as the front end does, and reports
// either the answer envelope or the rejection text.
const rawCall = (driver, cmd, args = {}) =>
  driver.executeAsyncScript(
    (cmd, args, done) => {
      window.webkit.messageHandlers.velnor.postMessage(JSON.stringify({ cmd, args })).then(
        (reply) => done({ reply }),
        (error) => done({ rejected: String(error.message ?? error) }),
      );
    },
    cmd,
    args,
  );

describe('the command bridge in the real window', () => {
  let app;
  before(async () => {
    app = await launch();
    await until(() => app.driver.executeScript(() => document.readyState === 'complete'));
  });
  after(async () => {
    await app?.close();
  });

  it('answers application_info with its members in order', async () => {
    assert.deepEqual(await rawCall(app.driver, 'application_info', { any: 1 }), {
      reply: '{"ok":true,"value":{"name":"Velnor","platform":"linux","version":"0.7.0","startWarnings":[]}}',
    });
  });

  it('refuses unknown commands and shell operations outside the grant', async () => {
    assert.deepEqual(await rawCall(app.driver, 'Application_info'), {
      reply: '{"ok":false,"error":"Command Application_info not found"}',
    });
    for (const key of [
      'plugin:window|close',
      'plugin:window|set_title',
      'plugin:window|set_size',
      'plugin:window|minimize',
      'plugin:window|start_dragging',
      'plugin:webview|set_webview_zoom',
      'plugin:clipboard-manager|read_text',
      'plugin:dialog|open',
      'plugin:opener|open_url',
      'plugin:updater|check',
    ]) {
      assert.deepEqual(await rawCall(app.driver, key), {
        reply: JSON.stringify({ ok: false, error: `Command ${key} not allowed by ACL` }),
      });
    }
  });

  it('serves the granted shell operations this window has, and says so for the others', async () => {
    const { driver } = app;
    const value = async (key, args = {}) => {
      const { reply } = await rawCall(driver, key, args);
      const answer = JSON.parse(reply);
      assert.equal(answer.ok, true, `${key}: ${answer.error}`);
      return answer.value;
    };
    assert.equal(await value('plugin:app|name'), 'Velnor');
    assert.equal(await value('plugin:app|version'), '0.7.0');
    assert.equal(await value('plugin:app|identifier'), 'app.velnor.desktop');
    assert.deepEqual(await value('plugin:window|get_all_windows'), ['main']);
    assert.equal(await value('plugin:window|title', { label: 'main' }), 'Velnor');
    const inner = await value('plugin:window|inner_size', { label: 'main' });
    const view = await value('plugin:webview|webview_size', { label: 'main' });
    const viewport = await driver.executeScript(() => [window.innerWidth, window.innerHeight, window.devicePixelRatio]);
    // The view fills the window, and the page sees it at the view's scale.
    assert.deepEqual(view, inner);
    assert.deepEqual([inner.width, inner.height], [viewport[0] * viewport[2], viewport[1] * viewport[2]]);
    assert.deepEqual(await value('plugin:webview|webview_position', { label: 'main' }), { x: 0, y: 0 });
    const main = { label: 'main' };
    for (const state of ['is_fullscreen', 'is_minimized']) assert.equal(await value(`plugin:window|${state}`, main), false, state);
    for (const state of ['is_visible', 'is_enabled', 'is_resizable', 'is_closable', 'is_decorated'])
      assert.equal(await value(`plugin:window|${state}`, main), true, state);

    // Maximising is asked of the window manager; the test display runs none,
    // so the state stays as it was, but the call is served.
    assert.equal(await value('plugin:window|is_maximized', main), false);
    assert.equal(await value('plugin:window|internal_toggle_maximize', { label: 'main' }), null);

    // The page's own events come back to its listeners.
    const delivered = await driver.executeAsyncScript((done) => {
      const call = (cmd, args) =>
        window.webkit.messageHandlers.velnor.postMessage(JSON.stringify({ cmd, args })).then((r) => JSON.parse(r));
      const previous = window.__velnorEvent;
      window.__velnorEvent = (handler, payload) => {
        if (handler !== 91) return previous?.(handler, payload);
        window.__velnorEvent = previous;
        done(JSON.parse(payload));
      };
      call('plugin:event|listen', { event: 'bridge-test', target: { kind: 'Any' }, handler: 91 }).then(() =>
        call('plugin:event|emit', { event: 'bridge-test', payload: { n: 1 } }),
      );
    });
    assert.equal(delivered.event, 'bridge-test');
    assert.deepEqual(delivered.payload, { n: 1 });

    // Granted, but nothing here does it: a clear answer, not a hang.
    for (const key of ['plugin:menu|new', 'plugin:tray|new', 'plugin:path|join', 'plugin:window|current_monitor']) {
      assert.deepEqual(await rawCall(driver, key, main), {
        reply: JSON.stringify({ ok: false, error: `Command ${key} is not available in this program` }),
      });
    }
    assert.deepEqual(await rawCall(driver, 'plugin:window|inner_size', { label: 'other' }), {
      reply: JSON.stringify({ ok: false, error: 'window not found' }),
    });
  });

  it("refuses a window operation whose label is not exactly its window's", async () => {
    const { driver } = app;
    const labels = [
      ['no label', {}],
      ['null', { label: null }],
      ['empty', { label: '' }],
      ['a number', { label: 0 }],
      ['a list', { label: ['main'] }],
      ['an object', { label: { label: 'main' } }],
      ['another case', { label: 'Main' }],
      ['padded', { label: ' main' }],
    ];
    for (const key of ['plugin:window|destroy', 'plugin:window|inner_size', 'plugin:webview|webview_size']) {
      for (const [what, args] of labels) {
        assert.deepEqual(
          await rawCall(driver, key, args),
          { reply: JSON.stringify({ ok: false, error: 'window not found' }) },
          `${key} with ${what}`,
        );
      }
    }
    // The window is still there to answer: none of the refused calls destroyed it.
    assert.deepEqual(JSON.parse((await rawCall(driver, 'plugin:window|title', { label: 'main' })).reply), {
      ok: true,
      value: 'Velnor',
    });
    assert.equal((await driver.getAllWindowHandles()).length, 1);
  });

  it('resolves concurrent calls each with its own answer', async () => {
    const results = await app.driver.executeAsyncScript((done) => {
      const call = (cmd, args) =>
        window.webkit.messageHandlers.velnor.postMessage(JSON.stringify({ cmd, args })).then((r) => JSON.parse(r));
      const names = Array.from({ length: 32 }, (_, i) => (i % 2 ? 'application_info' : `missing_${i}`));
      Promise.all(names.map((n) => call(n, {}))).then((answers) => done({ names, answers }));
    });
    results.answers.forEach((answer, i) => {
      const name = results.names[i];
      if (name === 'application_info') assert.equal(answer.value.name, 'Velnor');
      else assert.equal(answer.error, `Command ${name} not found`);
    });
  });

  it('stays on its own origin', async () => {
    let requests = 0;
    const server = createServer((_, res) => {
      requests += 1;
      res.setHeader('content-type', 'text/html');
      res.end('<html><body>elsewhere</body></html>');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const elsewhere = `http://127.0.0.1:${server.address().port}/`;
    // After each attempt the page makes a bridge call. The program decides on
    // a navigation when the page's request for it arrives, and the page's
    // messages arrive in order: once the call is answered, the attempt has
    // been refused or let through, and a page let through would be gone with
    // its marker.
    const attemptThenCall = (attempt) =>
      app.driver.executeAsyncScript(
        (attempt, url, done) => {
          window.__sameDocument = true;
          if (attempt === 'location') {
            window.location.href = url;
          } else {
            const a = document.createElement('a');
            a.href = url;
            a.target = '_blank';
            document.body.appendChild(a);
            a.click();
            a.remove();
          }
          setTimeout(() => {
            window.webkit.messageHandlers.velnor
              .postMessage(JSON.stringify({ cmd: 'application_info', args: {} }))
              .then(() => done(window.__sameDocument === true));
          }, 0);
        },
        attempt,
        elsewhere,
      );
    try {
      for (const attempt of ['location', 'new window']) {
        assert.equal(await attemptThenCall(attempt), true, attempt);
        assert.equal(await app.driver.executeScript(() => window.__sameDocument === true), true, attempt);
      }
      assert.equal(await app.driver.getCurrentUrl(), 'velnor://app/index.html');
      assert.equal((await app.driver.getAllWindowHandles()).length, 1);
      assert.equal(requests, 0);
    } finally {
      server.close();
    }
  });

  it('lets the page decide on a close request of its window', async () => {
    const { driver } = app;
    const listened = await driver.executeAsyncScript((done) => {
      window.__closeRequests = [];
      window.__closeOnRequest = false;
      window.__velnorEvent = (handler, payload) => {
        window.__closeRequests.push({ handler, payload: JSON.parse(payload) });
        if (!window.__closeOnRequest) return;
        window.webkit.messageHandlers.velnor.postMessage(JSON.stringify({ cmd: 'plugin:window|destroy', args: { label: 'main' } }));
      };
      window.webkit.messageHandlers.velnor
        .postMessage(
          JSON.stringify({
            cmd: 'plugin:event|listen',
            args: { event: 'close-requested', target: { kind: 'Window', label: 'main' }, handler: 77 },
          }),
        )
        .then((r) => done(JSON.parse(r)));
    });
    assert.equal(listened.ok, true);
    assert.equal(typeof listened.value, 'number');
    execFileSync(closeWindowTool, [app.pid()]);
    // The page's own close guard listens too; this test's listener is the one with handler 77.
    const requests = await until(async () => {
      const found = await driver.executeScript(() => window.__closeRequests.filter((request) => request.handler === 77));
      return found.length > 0 && found;
    });
    assert.equal(requests[0].handler, 77);
    assert.equal(requests[0].payload.event, 'close-requested');
    // The page kept the window open.
    assert.equal(await driver.getTitle(), 'Velnor');
    // On the next request the page closes the window itself. It does so from
    // its event handler, outside any WebDriver script: a script that destroyed
    // the window could lose its own answer with it.
    await driver.executeScript(() => {
      window.__closeOnRequest = true;
    });
    execFileSync(closeWindowTool, [app.pid()]);
    await until(() => existsSync(app.exitStatusFile), { message: 'the program to exit' });
    assert.equal(readFileSync(app.exitStatusFile, 'utf8').trim(), '0');
  });
});
