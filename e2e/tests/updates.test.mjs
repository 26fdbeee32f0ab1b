// The status bar's version item and its "What’s new" dialog in the real
// window: opened and worked by keyboard, a manual check against the real back
// end, the notes that open by themselves once after an upgrade, and, mounted
// by the component harness over states a test sets, the download, ready and
// install looks that a check cannot reach here (no release service runs in
// the test environment).
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { programForSuite, until, untilFrame } from '../lib/app.mjs';
import { bridgeCall, focusedLabel, keys, screenshot } from '../lib/frame.mjs';
import { harnessCalls, mountComponent, setComponentProps, unmountComponent } from '../lib/harness.mjs';

const TITLE = 'What’s new in Velnor';
const SEEN_KEY = 'velnor.releaseNotes.seenVersion';

const item = (driver) => driver.findElement(By.css('.workspace-app .update-status > .status-bar-item'));
const releaseDialog = (driver) => driver.findElements(By.css(`[role="dialog"][aria-label="${TITLE}"]`));
const untilDialog = (driver, shown) =>
  until(async () => (await releaseDialog(driver)).length === (shown ? 1 : 0), {
    message: shown ? 'the release notes' : 'the release notes to close',
  });
/** Presses Tab until the focused control reads `label`. */
async function tabTo(driver, label) {
  for (let step = 0; step < 30; step++) {
    if ((await focusedLabel(driver)) === label) return;
    await keys(driver, Key.TAB);
  }
  assert.fail(`Tab never reached ${label}; focus is on ${await focusedLabel(driver)}`);
}
const dialogFacts = (driver) =>
  driver.executeScript((title) => {
    const box = document.querySelector(`[role="dialog"][aria-label="${title}"]`);
    return {
      intro: box.querySelector('.release-intro')?.textContent,
      sections: [...box.querySelectorAll('.release-section')].map((section) => ({
        version: section.querySelector('summary strong').textContent,
        open: section.open,
        badges: [...section.querySelectorAll('summary .release-badge')].map((badge) => badge.textContent),
      })),
      status: box.querySelector('.update-body [role="status"]')?.textContent ?? '',
      alerts: [...box.querySelectorAll('.update-body [role="alert"]')].map((alert) => alert.textContent),
      buttons: [...box.querySelectorAll('.dialog-actions button')].map((button) => [button.textContent, !button.disabled]),
    };
  }, TITLE);

describe('version item', () => {
  const program = programForSuite();

  it('opens the notes by keyboard, checks against the back end and gives focus back', async () => {
    const { driver } = program.current();
    const info = await bridgeCall(driver, 'application_info');
    assert.equal(info.ok, true);
    const version = info.value.version;
    await until(async () => (await item(driver).getText()) === `v${version}`, { message: 'the running version' });
    await screenshot(driver, 'version-item');

    await driver.executeScript((button) => button.focus(), await item(driver));
    await keys(driver, Key.ENTER);
    await untilDialog(driver, true);
    assert.equal(await item(driver).getAttribute('aria-expanded'), 'true');
    const opened = await dialogFacts(driver);
    assert.equal(opened.intro, `You’re running Velnor v${version}.`);
    assert.equal(opened.sections[0].version, `v${version}`);
    assert.deepEqual(opened.sections[0].badges, ['Installed']);
    assert.deepEqual(
      opened.sections.map((section) => section.open),
      opened.sections.map((_, index) => index === 0),
    );
    await screenshot(driver, 'release-notes');

    // The back end's own answer, asked directly, is what the dialog shows.
    const direct = await bridgeCall(driver, 'check_for_update');
    await tabTo(driver, 'Check for updates');
    await keys(driver, Key.ENTER);
    const checked = await until(
      async () => {
        const facts = await dialogFacts(driver);
        return facts.status !== 'Not checked yet.' && facts.status !== 'Checking for updates…' ? facts : undefined;
      },
      { message: 'the check to answer' },
    );
    if (direct.ok) assert.notEqual(checked.status, '');
    else assert.deepEqual(checked.alerts, [direct.error]);
    // Nothing is offered for download or install unless the back end said so.
    const offered = checked.buttons.map(([label]) => label);
    assert.equal(offered.includes('Install and restart'), false);
    assert.equal(offered.includes('Download update'), direct.ok && direct.value.status === 'available');
    await screenshot(driver, 'release-notes-checked');

    // A release's summary folds and unfolds from the keyboard.
    await driver.executeScript(
      (title) => document.querySelector(`[role="dialog"][aria-label="${title}"] .release-section summary`).focus(),
      TITLE,
    );
    await keys(driver, Key.ENTER);
    await until(async () => (await dialogFacts(driver)).sections[0].open === false, { message: 'the section to fold' });

    await keys(driver, Key.ESCAPE);
    await untilDialog(driver, false);
    assert.equal(await item(driver).getAttribute('aria-expanded'), 'false');
    assert.equal(await driver.executeScript(() => document.activeElement?.closest('.update-status') !== null), true);
  });

  it('shows the notes by itself once after an upgrade', async () => {
    const { driver } = program.current();
    const seen = () => driver.executeScript((key) => localStorage.getItem(key), SEEN_KEY);
    const version = (await bridgeCall(driver, 'application_info')).value.version;
    assert.equal(await seen(), version);
    assert.equal((await releaseDialog(driver)).length, 0);

    await driver.executeScript((key) => localStorage.setItem(key, '0.0.1'), SEEN_KEY);
    await driver.navigate().refresh();
    await untilFrame(driver);
    await untilDialog(driver, true);
    assert.equal(await seen(), version);
    assert.equal((await dialogFacts(driver)).sections[0].version, `v${version}`);
    await screenshot(driver, 'release-notes-upgrade');
    await keys(driver, Key.ESCAPE);
    await untilDialog(driver, false);

    await driver.navigate().refresh();
    await untilFrame(driver);
    await until(async () => (await item(driver).getText()) === `v${version}`, { message: 'the running version' });
    // The item weighs the version in the same update that shows it, and opens
    // the dialog there if it is to open: one turn of the page's task queue
    // later the dialog is on the page or never comes.
    await driver.executeAsyncScript((done) => setTimeout(done, 0));
    assert.equal((await releaseDialog(driver)).length, 0);
  });
});

describe('version item over set update states', () => {
  const program = programForSuite();
  const release = {
    status: 'available',
    version: '9.1.0',
    currentVersion: '0.7.0',
    notes: 'A preview of the next release.\n\n### New\n- Shell tabs with `mongosh`.\n### Fixed\n- Grid scrolling.',
    date: '2027-01-15T09:00:00Z',
  };
  const label = (driver) =>
    driver.executeScript(() => document.querySelector('.component-harness .update-status > .status-bar-item').textContent);

  it('shows download progress, the blocker note and the blocking install dialog', async () => {
    const { driver } = program.current();
    await mountComponent(
      driver,
      'VersionItemHost',
      {
        version: '0.7.0',
        state: { phase: 'downloading', available: release, progress: { downloaded: 3 * 1048576, total: 8 * 1048576 } },
      },
      ['onCheck', 'onDownload', 'onInstall'],
    );
    assert.equal(await label(driver), 'Downloading 38%');
    await driver.executeScript(() => document.querySelector('.component-harness .update-status > .status-bar-item').focus());
    await keys(driver, Key.ENTER);
    await untilDialog(driver, true);
    const downloading = await dialogFacts(driver);
    assert.equal(downloading.sections[0].version, 'v9.1.0');
    assert.deepEqual(downloading.sections[0].badges, ['Available']);
    assert.deepEqual(downloading.buttons, [
      ['Close', true],
      ['Check for updates', false],
      ['Download update', false],
    ]);
    await screenshot(driver, 'update-downloading');

    const blocker = 'Background jobs are running. Wait for them to finish or stop them.';
    await setComponentProps(driver, { state: { phase: 'ready', available: release }, blocker });
    const ready = await dialogFacts(driver);
    assert.deepEqual(ready.buttons.at(-1), ['Install and restart', false]);
    assert.equal(
      await driver.executeScript(() => document.querySelector('.update-body').textContent.includes('Installing restarts Velnor.')),
      true,
    );
    await screenshot(driver, 'update-ready-blocked');
    await setComponentProps(driver, { blocker: '' });
    await tabTo(driver, 'Install and restart');
    await keys(driver, Key.ENTER);
    assert.equal((await harnessCalls(driver, 'onInstall')).length, 1);

    await setComponentProps(driver, { state: { phase: 'installing', available: release } });
    const modal = await until(() => driver.findElements(By.css('dialog.update-install-dialog')).then((found) => found[0]), {
      message: 'the install dialog',
    });
    const facts = () =>
      driver.executeScript(
        (dialog) => ({ open: dialog.open, modal: dialog.matches(':modal'), focusInside: dialog.contains(document.activeElement) }),
        modal,
      );
    assert.deepEqual(await facts(), { open: true, modal: true, focusInside: true });
    await screenshot(driver, 'update-installing');
    // Escape neither closes it nor reaches the page's shortcuts.
    await driver.executeScript(() => {
      window.__updateKeys = 0;
      window.__escapeDispatched = false;
      // Set as the key is dispatched; a later script reads it only once that dispatch has ended.
      window.addEventListener('keydown', () => (window.__escapeDispatched = true), { capture: true });
      window.addEventListener('keydown', () => (window.__updateKeys += 1));
    });
    await keys(driver, Key.ESCAPE);
    await until(() => driver.executeScript(() => window.__escapeDispatched), { message: 'the Escape key dispatched' });
    assert.deepEqual(await facts(), { open: true, modal: true, focusInside: true });
    assert.equal(await driver.executeScript(() => window.__updateKeys), 0);
    assert.equal((await releaseDialog(driver)).length, 1);

    await setComponentProps(driver, {
      state: { phase: 'available', available: release, error: 'Could not install the update: disk full' },
    });
    await until(async () => (await driver.findElements(By.css('dialog.update-install-dialog'))).length === 0, {
      message: 'the install dialog to go',
    });
    assert.deepEqual((await dialogFacts(driver)).alerts, ['Could not install the update: disk full']);
    await unmountComponent(driver);
  });
});
