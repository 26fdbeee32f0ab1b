import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { binary, launch, until } from '../lib/app.mjs';

const closeWindowTool = path.join(path.dirname(binary), 'close_window');

// Installs a close-request listener whose page handler keeps the window open.
const listenAndKeepOpen = (driver) =>
  driver.executeAsyncScript((done) => {
    window.__velnorEvent = () => {};
    window.webkit.messageHandlers.velnor
      .postMessage(
        JSON.stringify({
          cmd: 'plugin:event|listen',
          args: { event: 'close-requested', target: { kind: 'Window', label: 'main' }, handler: 77 },
        }),
      )
      .then((r) => done(JSON.parse(r)));
  });

// The processes started by `pid`, at any depth.
function descendants(pid) {
  const rows = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,args=']).toString().trim().split('\n');
  const children = new Map();
  for (const row of rows) {
    const [, child, parent, args] = row.match(/^\s*(\d+)\s+(\d+)\s+(.*)$/) ?? [];
    if (!child) continue;
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push({ pid: child, args });
  }
  const found = [];
  const walk = (p) => {
    for (const c of children.get(p) ?? []) {
      found.push(c);
      walk(c.pid);
    }
  };
  walk(String(pid));
  return found;
}

async function closesOnRequest(app) {
  execFileSync(closeWindowTool, [app.pid()]);
  await until(() => existsSync(app.exitStatusFile), { message: 'the program to exit' });
  assert.equal(readFileSync(app.exitStatusFile, 'utf8').trim(), '0');
}

describe('the main window', () => {
  let app;
  before(async () => {
    app = await launch();
  });
  after(async () => {
    await app?.close();
  });

  it('shows the front end from the embedded files', async () => {
    const { driver } = app;
    assert.equal(await driver.getTitle(), 'Velnor');
    assert.equal(await driver.getCurrentUrl(), 'velnor://app/index.html');
    const header = await until(() => driver.executeScript(() => document.querySelector('.brand-mark')?.getAttribute('src') ?? null));
    assert.equal(header, '/velnor.svg');
  });

  it('opens at 1200x780 and is never smaller than 800x600', async () => {
    const { driver } = app;
    const initial = await driver.manage().window().getRect();
    assert.equal(initial.width, 1200);
    assert.equal(initial.height, 780);
    await driver.manage().window().setRect({ width: 500, height: 400 });
    const shrunk = await until(
      async () => {
        const rect = await driver.manage().window().getRect();
        return rect.width !== 1200 ? rect : null;
      },
      { message: 'the window to change size' },
    );
    assert.deepEqual([shrunk.width, shrunk.height], [800, 600]);
    await driver.manage().window().setRect({ width: 1400, height: 900 });
    const grown = await until(
      async () => {
        const rect = await driver.manage().window().getRect();
        return rect.width === 1400 ? rect : null;
      },
      { message: 'the window to grow' },
    );
    assert.equal(grown.height, 900);
  });

  it('carries the native title "Velnor"', async () => {
    // xdotool reads every window's name: one that goes away meanwhile (a web
    // process's helper window) fails that search with BadWindow, so look again.
    const titled = () => {
      try {
        return execFileSync('xdotool', ['search', '--name', '^Velnor$'], { stdio: ['ignore', 'pipe', 'ignore'] })
          .toString()
          .trim()
          .split('\n')
          .some((id) => id !== '');
      } catch {
        return false;
      }
    };
    assert.equal(await until(titled, { message: 'a window named "Velnor"' }), true);
  });
});

describe('closing the main window', () => {
  let app;
  after(async () => {
    await app?.close();
  });

  it('closes on a close request after the page that listened was reloaded', async () => {
    app = await launch();
    const { driver } = app;
    assert.equal((await listenAndKeepOpen(driver)).ok, true);
    await driver.executeScript(() => {
      window.__oldPage = true;
    });
    await driver.navigate().refresh();
    await until(() => driver.executeScript(() => document.readyState === 'complete' && window.__oldPage === undefined));
    await closesOnRequest(app);
  });

  it('closes on a close request after the web process of the page that listened ended', async () => {
    await app?.close();
    app = await launch();
    const { driver } = app;
    assert.equal((await listenAndKeepOpen(driver)).ok, true);
    const web = descendants(app.pid()).filter((p) => p.args.includes('WebKitWebProcess'));
    assert.ok(web.length >= 1, 'the page has a web process');
    for (const p of web) process.kill(Number(p.pid), 'SIGKILL');
    // The program learns of the ended process a moment later; a request that
    // arrives before goes to the dead page, as a user's first click would.
    // Until then, ask again, as the user would.
    await until(
      () => {
        if (existsSync(app.exitStatusFile)) return true;
        try {
          execFileSync(closeWindowTool, [app.pid()]);
        } catch {
          // the window is already gone; the program is ending
        }
        return false;
      },
      { interval: 500, message: 'the program to exit' },
    );
    assert.equal(readFileSync(app.exitStatusFile, 'utf8').trim(), '0');
  });

  it('does nothing on a second destruction asked before the first ran', async () => {
    await app?.close();
    app = await launch();
    const { driver } = app;
    // Asked after the script has answered: a script that destroyed the window
    // could lose its own answer with it.
    await driver.executeScript(() => {
      setTimeout(() => {
        const destroy = JSON.stringify({ cmd: 'plugin:window|destroy', args: { label: 'main' } });
        window.webkit.messageHandlers.velnor.postMessage(destroy);
        window.webkit.messageHandlers.velnor.postMessage(destroy);
      }, 100);
    });
    await until(() => existsSync(app.exitStatusFile), { message: 'the program to exit' });
    assert.equal(readFileSync(app.exitStatusFile, 'utf8').trim(), '0');
  });
});
