// Typed text and a quick Escape in the real window against the real FerretDB
// server, with the X keyboard as a person's hardware gives it: a few letters
// typed into a dialog's source editor and Escape pressed in one key action,
// so that Escape arrives a few milliseconds after the last letter, while the
// editor still holds the letters back for its typing pause. The dialog must
// ask before it throws them away, every time, and keep every letter when the
// user keeps editing. One table over the insert dialog, the document editor
// and the view dialog, whose three questions have one look: the same box,
// narrower than the dialog each is asked over.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { bridgeCall, launch, until } from '../lib/app.mjs';
import { explorerRow, openMenuOn, reloadConnections } from '../lib/explorerUi.mjs';
import { focusWindow, typeThenPress } from '../lib/keyboard.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';
import { chooseMenuEntry, keys, openWorkspace, rowMenu, runQuery } from '../lib/workspaceUi.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const DATABASE = 'quick_escape';
const COLLECTION = 'notes';
const TRIES = 20;
const TYPED = 'abc';

const CASES = [
  {
    name: 'Insert document',
    open: (driver) => driver.findElement(By.css('.query-tab [aria-label="Insert document…"]')).sendKeys(Key.ENTER),
    dialog: 'Insert document',
    question: 'Discard new document?',
    discard: 'Discard changes',
  },
  {
    name: 'the document editor',
    open: (driver) => rowMenu(driver, 'Edit document'),
    dialog: 'Edit document',
    question: 'Discard editor text?',
    discard: 'Discard editor text',
  },
  {
    // FerretDB holds no views, but the dialog opens and takes a pipeline.
    name: 'the view dialog',
    open: async (driver) => {
      await openMenuOn(driver, await explorerRow(driver, DATABASE, 1));
      await chooseMenuEntry(driver, 'Create view…');
    },
    dialog: 'Create view',
    question: 'Discard view changes?',
    discard: 'Discard changes',
  },
];

/** The titles of the dialogs on screen (a dialog hidden behind its question is not). */
const shownDialogs = (driver) =>
  driver.executeScript(() =>
    [...document.querySelectorAll('[role="dialog"][aria-modal="true"]')]
      .filter((dialog) => dialog.offsetParent !== null)
      .map((dialog) => dialog.getAttribute('aria-label')),
  );

const untilShown = (driver, title) =>
  until(async () => (await shownDialogs(driver)).includes(title), { message: `the dialog ${title}` });

/** Focuses the source editor of the dialog `title`, as a click into it would. */
async function focusEditor(driver, title) {
  const focused = () =>
    driver.executeScript((title) => {
      const editor = document.querySelector(`[role="dialog"][aria-label="${title}"] .cm-content`);
      editor?.focus();
      return editor !== null && document.activeElement === editor;
    }, title);
  await until(focused, { message: `the editor of ${title}` });
}

const editorText = (driver, title) =>
  driver.executeScript(
    (title) =>
      [...document.querySelectorAll(`[role="dialog"][aria-label="${title}"] .cm-line`)].map((line) => line.textContent).join('\n'),
    title,
  );

/** Presses the button `label` of the dialog on screen by keyboard. */
async function pressButton(driver, label) {
  const button = await until(
    () =>
      driver.executeScript(
        (label) =>
          [...document.querySelectorAll('[role="dialog"] button')].find(
            (candidate) => candidate.offsetParent !== null && candidate.textContent.trim() === label,
          ) ?? null,
        label,
      ),
    { message: `the button ${label}` },
  );
  await button.sendKeys(Key.ENTER);
}

async function screenshot(driver, name) {
  if (!screenshotsWanted) return;
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-quick-escape-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

describe('typed text and Escape in one key action', () => {
  let app;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    app = await launch();
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    const { id } = await bridgeCall(driver, 'create_connection', { draft: { name: 'Quick Escape', uri: serverUri }, appearance: {} });
    await bridgeCall(driver, 'connect_connection', { id });
    await bridgeCall(driver, 'drop_database', { id, database: DATABASE, confirmation: DATABASE }).catch(() => {});
    await bridgeCall(driver, 'insert_document', { id, database: DATABASE, collection: COLLECTION, source: '{_id: 1, note: "kept"}' });
    await reloadConnections(driver);
    await openWorkspace(driver, id, COLLECTION, DATABASE);
    await runQuery(driver);
  });
  after(async () => {
    await app?.close();
  });

  for (const entry of CASES) {
    it(`asks before ${entry.name} drops the letters, ${TRIES} of ${TRIES}`, async () => {
      const { driver } = app;
      const closedSilently = [];
      for (let attempt = 1; attempt <= TRIES; attempt++) {
        await entry.open(driver);
        await untilShown(driver, entry.dialog);
        await focusEditor(driver, entry.dialog);
        const before = await editorText(driver, entry.dialog);
        focusWindow();
        typeThenPress(TYPED, ['Escape']);
        // Either the question stands, or the dialog went without asking.
        const shown = await until(
          async () => {
            const titles = await shownDialogs(driver);
            return titles.includes(entry.question) || !titles.includes(entry.dialog) ? titles : undefined;
          },
          { message: `the question or ${entry.dialog} gone` },
        );
        if (!shown.includes(entry.question)) {
          closedSilently.push(attempt);
          continue;
        }
        if (attempt === 1) await screenshot(driver, entry.dialog.toLowerCase().replace(/ /g, '-'));
        // Keep editing: the dialog is back with every letter in it.
        await pressButton(driver, 'Keep editing');
        await untilShown(driver, entry.dialog);
        const kept = await editorText(driver, entry.dialog);
        assert.equal(kept.replace(TYPED, ''), before, `try ${attempt}: the editor holds ${JSON.stringify(kept)}`);
        // Then leave for good, through the question again.
        await focusEditor(driver, entry.dialog);
        await keys(driver, Key.ESCAPE);
        await untilShown(driver, entry.question);
        await pressButton(driver, entry.discard);
        await until(async () => (await shownDialogs(driver)).length === 0, { message: 'no dialog' });
      }
      assert.deepEqual(
        closedSilently,
        [],
        `${entry.dialog} closed without asking on ${closedSilently.length} of ${TRIES} tries (${closedSilently.join(', ')})`,
      );
    });
  }
  it('asks the three questions in one box, narrower than the dialog each is asked over', async () => {
    const { driver } = app;
    const width = (title) =>
      driver.executeScript(
        (title) => document.querySelector(`[role="dialog"][aria-label="${title}"]`).getBoundingClientRect().width,
        title,
      );
    const seen = [];
    for (const entry of CASES) {
      await entry.open(driver);
      await untilShown(driver, entry.dialog);
      await focusEditor(driver, entry.dialog);
      const dialog = await width(entry.dialog);
      focusWindow();
      typeThenPress(TYPED, ['Escape']);
      await untilShown(driver, entry.question);
      await screenshot(driver, `question-${entry.dialog.toLowerCase().replace(/ /g, '-')}`);
      seen.push({ question: entry.question, width: await width(entry.question), dialog });
      await pressButton(driver, entry.discard);
      await until(async () => (await shownDialogs(driver)).length === 0, { message: 'no dialog' });
    }
    const detail = JSON.stringify(seen);
    assert.equal(new Set(seen.map((shown) => shown.width)).size, 1, `one width for every question: ${detail}`);
    for (const shown of seen) assert.ok(shown.width < shown.dialog, `${shown.question} is narrower than its dialog: ${detail}`);
  });
});
