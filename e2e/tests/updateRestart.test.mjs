// Installing an update in the real program, from the release-notes dialog,
// against an update service on loopback that signs with a key of the test's
// own (handed to the program through its automation-only settings). The
// program runs from a link of its own, with no package path: the package goes
// in place of the running executable and the program is started again as a
// new process, whose window comes back.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { copyFileSync, existsSync, linkSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By } from 'selenium-webdriver';
import { binary, launch, until } from '../lib/app.mjs';
import { processRuns } from '../lib/processes.mjs';

const TITLE = 'What’s new in Velnor';
const closeWindowTool = path.join(path.dirname(binary), 'close_window');

/** A minisign key pair: the public key as the program's setting, and signing as minisign's legacy "Ed" form. */
function minisignKey() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const id = randomBytes(8);
  const keyFile = `untrusted comment: test key\n${Buffer.concat([Buffer.from('Ed'), id, raw]).toString('base64')}\n`;
  return {
    setting: Buffer.from(keyFile).toString('base64'),
    sign(data) {
      const signature = sign(null, data, privateKey);
      const trusted = 'timestamp:0\tfile:velnor';
      const global = sign(null, Buffer.concat([signature, Buffer.from(trusted)]), privateKey);
      const file =
        'untrusted comment: test signature\n' +
        `${Buffer.concat([Buffer.from('Ed'), id, signature]).toString('base64')}\n` +
        `trusted comment: ${trusted}\n${global.toString('base64')}\n`;
      return Buffer.from(file).toString('base64');
    },
  };
}

/** Processes of the real executable whose environment holds `marker`. */
function programsWith(marker) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== binary) continue;
      if (readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0').includes(marker)) found.push(entry);
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

const findButton = (driver, label) =>
  until(
    async () => {
      const [found] = await driver.findElements(
        By.xpath(`//*[@role="dialog" and @aria-label="${TITLE}"]//button[normalize-space()="${label}" and not(@disabled)]`),
      );
      return found;
    },
    { message: `the button "${label}"`, timeout: 20000 },
  );
const clickButton = async (driver, label) => (await findButton(driver, label)).click();

describe('update installation without a package path', () => {
  const key = minisignKey();
  let folder;
  let running;
  let server;
  let app;
  let restarted;
  let package_;

  before(async () => {
    // The copy that runs and is replaced: a link beside the build (a copy
    // where linking is not possible), so the build itself is never touched.
    folder = mkdtempSync(path.join(path.dirname(binary), 'update-restart-'));
    running = path.join(folder, 'velnor');
    try {
      linkSync(binary, running);
    } catch {
      copyFileSync(binary, running);
    }
    // The release: a small launcher of the real program, so that what the
    // restart starts is visibly the installed package.
    package_ = Buffer.from(`#!/bin/sh\nexec '${binary}' "$@"\n`);
    server = createServer((req, res) => {
      if (req.url.startsWith('/v1/')) {
        res.setHeader('content-type', 'application/json');
        res.end(
          JSON.stringify({
            version: '99.0.0',
            notes: 'A test release.',
            pub_date: '2026-12-01T10:00:00Z',
            url: `http://127.0.0.1:${server.address().port}/velnor.AppImage`,
            signature: key.sign(package_),
          }),
        );
      } else if (req.url === '/velnor.AppImage') {
        res.setHeader('content-type', 'application/octet-stream');
        res.end(package_);
      } else {
        res.statusCode = 404;
        res.end();
      }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    app = await launch({
      program: running,
      env: {
        VELNOR_AUTOMATION_UPDATE_ENDPOINT: `http://127.0.0.1:${server.address().port}/v1/{{target}}/{{arch}}/{{current_version}}`,
        VELNOR_AUTOMATION_UPDATE_PUBKEY: key.setting,
      },
    });
  });

  after(async () => {
    for (const pid of restarted ?? []) {
      try {
        process.kill(Number(pid), 'SIGTERM');
      } catch {
        // already gone
      }
    }
    await app?.close();
    server?.close();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it('installs from the release notes and comes back as a new process of the installed executable', async () => {
    const { driver } = app;
    const oldPid = app.pid();
    const marker = `HOME=${path.join(app.home, 'home')}`;
    assert.deepEqual(programsWith(marker), [], 'the running copy runs from its own link, not from the build');

    await (
      await until(() => driver.findElements(By.css('.workspace-app .update-status > .status-bar-item')).then((f) => f[0]), {
        message: 'the version item',
      })
    ).click();
    await clickButton(driver, 'Check for updates');
    await clickButton(driver, 'Download update');
    // The program may be gone before a WebDriver click could be answered:
    // the page clicks a moment after the script has returned, and a session
    // that loses its window meanwhile is no failure.
    const install = await findButton(driver, 'Install and restart');
    try {
      await driver.executeScript((button) => void setTimeout(() => button.click(), 200), install);
    } catch {
      // the window went away with the old copy
    }

    // The old copy ends normally; the installed package starts the program again.
    await until(() => existsSync(app.exitStatusFile), { message: 'the old copy to end', timeout: 30000 });
    assert.equal(readFileSync(app.exitStatusFile, 'utf8').trim(), '0');
    assert.deepEqual(readFileSync(running), package_);
    restarted = await until(() => (programsWith(marker).length > 0 ? programsWith(marker) : undefined), {
      message: 'the restarted program',
      timeout: 30000,
    });
    assert.equal(restarted.length, 1);
    assert.notEqual(restarted[0], oldPid);
    // Its arguments are the old copy's.
    assert.deepEqual(readFileSync(`/proc/${restarted[0]}/cmdline`, 'utf8').split('\0').slice(1, -1), ['--automation']);

    // Its window comes back: asked to close as a window manager would, it
    // does. (Its start may wait for the old copy's web engine to end, and its
    // exit for its own, up to 10 s each on a starved machine.)
    await until(
      () => {
        try {
          execFileSync(closeWindowTool, [restarted[0]], { stdio: 'ignore' });
          return true;
        } catch {
          return false;
        }
      },
      { message: 'the restarted window', timeout: 60000 },
    );
    // Ended: no longer running. The old copy is gone, so whoever adopted the
    // restarted one collects it, when it gets round to it; until then it
    // stays in the process table.
    await until(() => !processRuns(restarted[0]), { message: 'the restarted program to close', timeout: 60000 });
  });
});
