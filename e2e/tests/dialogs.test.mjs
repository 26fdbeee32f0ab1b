// The editing dialogs in the real window against the real FerretDB server,
// by keyboard: inserting and duplicating a document, a refused insert, the
// delete confirmation and its uncertain outcome, the value editor and the
// bulk confirmation; then the window's close guard, with nothing pending,
// with an unsaved draft, and with a save held on the wire.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { binary, bridgeCall, connectedApp, until } from '../lib/app.mjs';
import { windowAt } from '../lib/dialogLayout.mjs';
import { focusWindow, press } from '../lib/keyboard.mjs';
import { proxyTo } from '../lib/mongoProxy.mjs';
import { reloadConnections } from '../lib/explorerUi.mjs';
import {
  DATABASE,
  chooseMenuEntry,
  chord,
  dialogNamed,
  editControls,
  focusField,
  keys,
  openWorkspace,
  rowMenu,
  runQuery,
  screenshot,
  sourceText,
  typeSource,
  typeValue,
  useTheme,
} from '../lib/workspaceUi.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const closeWindowTool = path.join(path.dirname(binary), 'close_window');
const INSERT_ATTEMPTED = 'Document insert attempted. Rerun the query or pipeline to refresh results and totals.';
const DELETE_UNKNOWN =
  'Could not confirm document deletion. The delete may have succeeded. Loaded data retained; do not retry this snapshot. Rerun an unprojected query and check the server.';

const stopNotices = (driver) =>
  driver.executeScript(() => [...document.querySelectorAll('.query-tab p.query-notice')].map((p) => p.textContent));
const queryError = (driver) => driver.executeScript(() => document.querySelector('.query-tab .query-error')?.textContent ?? '');
const dialogs = (driver) =>
  driver.executeScript(() =>
    [...document.querySelectorAll('[role="dialog"]')].filter((d) => d.offsetParent !== null).map((d) => d.getAttribute('aria-label')),
  );
const noDialog = (driver) =>
  until(async () => (await dialogs(driver)).length === 0, { message: 'no dialog' }).catch(async (error) => {
    await screenshot(driver, 'failed-dialog');
    throw new Error(`${error.message}: ${JSON.stringify(await dialogs(driver))} ${await sourceText(driver)}`);
  });

function requireServer() {
  assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
}

describe('insert, duplicate and delete dialogs', () => {
  // Through the proxy, which passes everything on except where a test makes
  // it answer: FerretDB refuses the filter a bulk count sends.
  let app;
  let id;
  let proxy;
  before(async () => {
    requireServer();
    proxy = await proxyTo(serverUri);
    ({ app, id } = await connectedApp(proxy.uri, 'Dialogs FerretDB'));
    const { driver } = app;
    await bridgeCall(driver, 'drop_collection', { id, database: DATABASE, collection: 'people' }).catch(() => {});
    for (const source of ['{_id: 1, name: "Ada", age: 36}', '{_id: 2, name: "Grace", age: 45}'])
      await bridgeCall(driver, 'insert_document', { id, database: DATABASE, collection: 'people', source });
    // The page lists the connection saved through the bridge, as after saving it in the form.
    await reloadConnections(driver);
    await openWorkspace(driver, id, 'people');
    await runQuery(driver);
  });
  after(async () => {
    await app?.close();
    proxy?.close();
  });

  it('inserts a typed document, and keeps the text when the server refuses a duplicate _id', async () => {
    const { driver } = app;
    await driver.findElement(By.css('.query-tab [aria-label="Insert document…"]')).sendKeys(Key.ENTER);
    await dialogNamed(driver, 'Insert document');
    await typeSource(driver, '{_id: 10, name: "Linus"}');
    await screenshot(driver, 'insert-dark');
    await chord(driver, [Key.CONTROL], Key.ENTER);
    await noDialog(driver);
    assert.equal(await queryError(driver), INSERT_ATTEMPTED);
    // The insert's notice stands alone: the tab does not say it was stopped.
    assert.deepEqual(await stopNotices(driver), []);
    const stored = await bridgeCall(driver, 'query_documents', {
      id,
      database: DATABASE,
      collection: 'people',
      filter: '{_id: 10}',
      limit: 5,
    });
    assert.equal(stored.documents.length, 1);

    await driver.findElement(By.css('.query-tab [aria-label="Insert document…"]')).sendKeys(Key.ENTER);
    const dialog = await dialogNamed(driver, 'Insert document');
    await typeSource(driver, '{_id: 10}');
    await chord(driver, [Key.CONTROL], Key.ENTER);
    const refusal = await until(
      () => dialog.findElements(By.css('.connection-error[role="alert"]')).then((found) => found[0]?.getText()),
      { message: 'the refusal', timeout: 15000 },
    );
    assert.ok(refusal.length > 0);
    assert.equal(await sourceText(driver), '{_id: 10}');
    await keys(driver, Key.ESCAPE);
    await dialogNamed(driver, 'Discard new document?');
    await driver.findElement(By.xpath("//button[normalize-space()='Discard changes']")).sendKeys(Key.ENTER);
    await noDialog(driver);
  });

  it('inserts a typed document nested 128 levels deep, as an import stores it, and refuses one of 129 levels', async () => {
    const { driver } = app;
    // `levels` objects, the document itself the first, around the number 1.
    const nested = (idValue, levels) => `{_id: ${idValue}, a: ${'{a: '.repeat(levels - 1)}1${'}'.repeat(levels - 1)}}`;
    const depth = (value) => (value.type === 'object' ? 1 + Math.max(0, ...value.fields.map((field) => depth(field.value))) : 0);

    await driver.findElement(By.css('.query-tab [aria-label="Insert document…"]')).sendKeys(Key.ENTER);
    await dialogNamed(driver, 'Insert document');
    await typeSource(driver, nested(128, 128));
    await chord(driver, [Key.CONTROL], Key.ENTER);
    await noDialog(driver);
    assert.equal(await queryError(driver), INSERT_ATTEMPTED);
    const stored = await bridgeCall(driver, 'query_documents', {
      id,
      database: DATABASE,
      collection: 'people',
      filter: '{_id: 128}',
      limit: 5,
    });
    assert.equal(stored.documents.length, 1);
    assert.equal(depth(stored.documents[0]), 128);

    await driver.findElement(By.css('.query-tab [aria-label="Insert document…"]')).sendKeys(Key.ENTER);
    const dialog = await dialogNamed(driver, 'Insert document');
    await typeSource(driver, nested(129, 129));
    // The live parse refuses it a moment after the last key; from then on the
    // insert keys send nothing. (Keys pressed before that moment go to the
    // insert, which validates again: the back end's own tests hold that case.)
    const refusal = await until(
      () => dialog.findElements(By.css('.connection-error[role="status"]')).then((found) => found[0]?.getText()),
      { message: 'the refusal', timeout: 15000 },
    );
    assert.equal(refusal, 'invalid BSON document edit');
    await chord(driver, [Key.CONTROL], Key.ENTER);
    await screenshot(driver, 'insert-too-deep');
    assert.deepEqual(await dialogs(driver), ['Insert document']);
    assert.equal(await sourceText(driver), nested(129, 129));
    await keys(driver, Key.ESCAPE);
    await dialogNamed(driver, 'Discard new document?');
    await driver.findElement(By.xpath("//button[normalize-space()='Discard changes']")).sendKeys(Key.ENTER);
    await noDialog(driver);
    const refused = await bridgeCall(driver, 'query_documents', {
      id,
      database: DATABASE,
      collection: 'people',
      filter: '{_id: 129}',
      limit: 5,
    });
    assert.equal(refused.documents.length, 0);
  });

  it('names what to write for a shell-only constructor in the insert dialog, and sends nothing', async () => {
    const { driver } = app;
    await driver.findElement(By.css('.query-tab [aria-label="Insert document…"]')).sendKeys(Key.ENTER);
    const dialog = await dialogNamed(driver, 'Insert document');
    await typeSource(driver, '{_id: 130, a: NumberLong(2)}');
    // The text is checked as typing pauses: a slow machine may first show the
    // refusal of a part of it; the refusal of the whole text follows.
    const wanted = 'unsupported BSON constructor NumberLong; write Long("2")';
    let refusal;
    await until(
      async () => {
        refusal = await dialog.findElements(By.css('.connection-error[role="status"]')).then((found) => found[0]?.getText());
        return refusal === wanted;
      },
      { message: 'the refusal', timeout: 15000 },
    ).catch(() => assert.equal(refusal, wanted));
    await screenshot(driver, 'insert-number-long');
    await chord(driver, [Key.CONTROL], Key.ENTER);
    assert.deepEqual(await dialogs(driver), ['Insert document']);
    await keys(driver, Key.ESCAPE);
    await dialogNamed(driver, 'Discard new document?');
    await driver.findElement(By.xpath("//button[normalize-space()='Discard changes']")).sendKeys(Key.ENTER);
    await noDialog(driver);
    const sent = await bridgeCall(driver, 'query_documents', {
      id,
      database: DATABASE,
      collection: 'people',
      filter: '{_id: 130}',
      limit: 5,
    });
    assert.equal(sent.documents.length, 0);
  });

  it('duplicates a document without its _id', async () => {
    const { driver } = app;
    await runQuery(driver);
    await rowMenu(driver, 'Duplicate document…');
    await dialogNamed(driver, 'Duplicate document');
    const text = await sourceText(driver);
    assert.ok(!text.includes('_id'), text);
    assert.ok(text.includes('"name": "Ada"'), text);
    await keys(driver, Key.ESCAPE);
    await noDialog(driver);
  });

  it('sends nothing when the delete is cancelled, and shows an uncertain delete until it is acknowledged', async () => {
    const { driver } = app;
    await rowMenu(driver, 'Delete document');
    await dialogNamed(driver, 'Delete document?');
    await keys(driver, Key.ESCAPE);
    await noDialog(driver);
    assert.equal((await driver.findElements(By.css('[aria-label="Document deletion"]'))).length, 0);
    const kept = await bridgeCall(driver, 'query_documents', {
      id,
      database: DATABASE,
      collection: 'people',
      filter: '{_id: 1}',
      limit: 5,
    });
    assert.equal(kept.documents.length, 1);

    await rowMenu(driver, 'Delete document');
    await dialogNamed(driver, 'Delete document?');
    // The connection drops once the delete was sent: whether it ran is unknown.
    proxy.answer('delete', 'cut');
    await driver.findElement(By.xpath("//button[normalize-space()='Delete document']")).sendKeys(Key.ENTER);
    const section = await until(
      () => driver.executeScript(() => document.querySelector('[aria-label="Document deletion"] [role="alert"]')?.textContent),
      { message: 'the deletion outcome', timeout: 15000 },
    );
    proxy.answer('delete', undefined);
    assert.ok(section.includes(DELETE_UNKNOWN), section);
    await screenshot(driver, 'deletion');

    await runQuery(driver);
    await rowMenu(driver, 'Delete document', 1);
    await dialogNamed(driver, 'Delete document?');
    const tray = await driver.executeScript(() => document.querySelector('[aria-label="Previous deletion outcomes"]')?.textContent);
    assert.ok(tray.includes(': unknown. '), tray);
    await keys(driver, Key.ESCAPE);
    await noDialog(driver);
  });

  it('edits a value in the value editor and confirms a bulk update by its count', async () => {
    const { driver } = app;
    await runQuery(driver);
    // The tree line's own menu offers the value editor.
    await focusField(driver, 'age');
    await chord(driver, [Key.SHIFT], Key.F10);
    await chooseMenuEntry(driver, 'Edit value');
    const dialog = await dialogNamed(driver, 'Edit value');
    // The dialog that writes names its target by the saved connection's name.
    assert.equal(await dialog.findElement(By.css('.document-editor-target')).getText(), `Dialogs FerretDB / ${DATABASE}.people`);
    await typeSource(driver, '40');
    await screenshot(driver, 'value-editor-dark');
    await dialog.findElement(By.css('input[value="collection"]')).sendKeys(Key.SPACE);
    // The count as MongoDB 7.0 answers it: one group of three.
    proxy.answer('aggregate', { cursor: { firstBatch: [{ _id: 1, n: 3 }], id: 0n, ns: `${DATABASE}.people` }, ok: 1 });
    await dialog.findElement(By.xpath(".//button[normalize-space()='Update documents…']")).sendKeys(Key.ENTER);
    const confirm = await dialogNamed(driver, 'Confirm bulk update').catch(async (error) => {
      await screenshot(driver, 'failed-bulk');
      throw new Error(`${error.message}: ${await dialog.getText()}`);
    });
    const text = await confirm.findElement(By.css('.bulk-confirm')).getText();
    proxy.answer('aggregate', undefined);
    assert.ok(text.startsWith('Set age to 40 on 3 documents in edittest.people? This cannot be undone.'), text);
    await screenshot(driver, 'bulk-confirm-dark');
    await keys(driver, Key.ESCAPE);
    await dialogNamed(driver, 'Edit value');
    await keys(driver, Key.ESCAPE);
    await noDialog(driver);
    assert.equal((await editControls(driver)).includes('Unsaved'), false);
  });

  // The browser's Tab stops at a radio group's checked radio only: the
  // dialog's own wrap at either end must agree, or Shift+Tab from the scope
  // leaves the dialog for the page behind it and Tab's wrap lands on "This
  // document", where a space bar narrows the bulk update to one document.
  it('keeps Tab and Shift+Tab inside the value editor at 800×600 with the wider scope chosen, stopping at it', async () => {
    const { driver } = app;
    const { width, height } = await driver.manage().window().getRect();
    try {
      await windowAt(driver, 800, 600);
      await runQuery(driver);
      await focusField(driver, 'age');
      await chord(driver, [Key.SHIFT], Key.F10);
      await chooseMenuEntry(driver, 'Edit value');
      const dialog = await dialogNamed(driver, 'Edit value');
      /** Where the focus is: inside the dialog or not, and which control, a radio with its value and state. */
      const focus = () =>
        driver.executeScript(() => {
          const element = document.activeElement;
          const inside = element?.closest('[role="dialog"][aria-label="Edit value"]') !== null && element !== document.body;
          const name =
            element?.type === 'radio'
              ? `radio ${element.value}${element.checked ? ' (checked)' : ''}`
              : (element?.labels?.[0]?.textContent.trim() ?? element?.textContent.trim().slice(0, 40) ?? 'body');
          return `${inside ? '' : 'OUTSIDE '}${element?.tagName.toLowerCase()} ${name}`;
        });
      const checkedScope = () => driver.executeScript(() => document.querySelector('input[name="bulk-scope"]:checked')?.value);
      /** Presses `key` once the focus has come to rest, and answers where the focus went. */
      const step = async (key) => {
        const before = await driver.executeScript(() => document.activeElement);
        press(key);
        await until(() => driver.executeScript((before) => document.activeElement !== before, before), {
          message: `the focus to move on ${key} from ${await focus()}`,
        });
        return focus();
      };
      focusWindow();
      // Back from the value's editor to the scope, and the wider scope chosen by its arrow keys.
      let at = await focus();
      for (let count = 0; count < 5 && !at.includes('radio'); count++) at = await step('shift+Tab');
      assert.equal(at, 'input radio document (checked)');
      for (let count = 0; count < 3 && (await checkedScope()) !== 'collection'; count++) at = await step('Down');
      assert.equal(at, 'input radio collection (checked)');
      const scopeNote = await dialog.findElement(By.css('.document-editor-scope')).getText();
      assert.match(scopeNote, /^Sets age to this value on every document in the collection /u);

      const stop = 'input radio collection (checked)';
      // Shift+Tab from the first stop goes to the last inside, and Tab back to the scope.
      const last = await step('shift+Tab');
      await screenshot(driver, 'value-editor-800x600-shift-tab-from-scope');
      assert.match(last, /^button Update documents…$/u, `Shift+Tab from the scope stays in the dialog: ${last}`);
      assert.equal(await step('Tab'), stop);

      // Tab round the dialog twice: every stop inside, the scope's stop its checked radio.
      const round = [];
      for (let count = 0; count < 30 && round.filter((place) => place.includes('radio')).length < 2; count++)
        round.push(await step('Tab'));
      await screenshot(driver, 'value-editor-800x600-tab-wrap');
      assert.ok(
        round.every((place) => !place.startsWith('OUTSIDE')),
        `Tab stays in the dialog: ${JSON.stringify(round)}`,
      );
      const radios = round.filter((place) => place.includes('radio'));
      assert.ok(
        radios.every((place) => place === stop),
        `Tab stops only at the checked scope: ${JSON.stringify(round)}`,
      );
      assert.ok(radios.length >= 2, `Tab came round to the scope: ${JSON.stringify(round)}`);
      const cycle = round.indexOf(stop) + 1;
      assert.deepEqual(round.slice(cycle), round.slice(0, cycle), `the same stops each time round: ${JSON.stringify(round)}`);
      assert.equal(round[cycle - 2], last);

      // Shift+Tab all the way round from the scope, inside, the same stops the other way.
      const back = [];
      for (let count = 0; count < cycle; count++) back.push(await step('shift+Tab'));
      assert.deepEqual(
        back,
        [...round.slice(0, cycle - 1)].reverse().concat(stop),
        `Shift+Tab goes the same way back: ${JSON.stringify(back)}`,
      );
      await screenshot(driver, 'value-editor-800x600-shift-tab-wrap');

      // A space bar on the stop keeps the wider scope.
      assert.equal(await focus(), stop);
      press('space');
      await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
      assert.equal(await checkedScope(), 'collection');
      assert.equal(await focus(), stop);
      press('Escape');
      await noDialog(driver);
    } finally {
      await driver.manage().window().setRect({ width, height });
    }
  });

  it('shows the dialogs in the light theme too', async () => {
    const { driver } = app;
    await useTheme(driver, 'light');
    await runQuery(driver);
    await focusField(driver, 'name');
    await driver.findElement(By.css('.query-tab .result-immediate-save input')).sendKeys(Key.SPACE);
    await focusField(driver, 'name');
    await keys(driver, Key.ENTER);
    await typeValue(driver, 'Ada L.');
    await until(async () => (await editControls(driver)).includes('Unsaved changes'), { message: 'a draft' });
    await driver.executeScript(() => (document.querySelector('.unsaved-documents').open = true));
    await screenshot(driver, 'drafts-host-light');
    await chord(driver, [Key.SHIFT], Key.F10);
    await chooseMenuEntry(driver, 'Edit value');
    await dialogNamed(driver, 'Edit value');
    await screenshot(driver, 'value-editor-light');
    const dialog = await dialogNamed(driver, 'Edit value');
    await dialog.findElement(By.css('input[value="collection"]')).sendKeys(Key.SPACE);
    proxy.answer('aggregate', { cursor: { firstBatch: [], id: 0n, ns: `${DATABASE}.people` }, ok: 1 });
    await dialog.findElement(By.xpath(".//button[normalize-space()='Update documents…']")).sendKeys(Key.ENTER);
    const none = await dialogNamed(driver, 'Confirm bulk update');
    proxy.answer('aggregate', undefined);
    assert.equal(
      await none.findElement(By.css('.bulk-confirm')).getText(),
      'No documents in the collection have name. Nothing would be updated.',
    );
    await screenshot(driver, 'bulk-confirm-light');
    await keys(driver, Key.ESCAPE);
    await dialogNamed(driver, 'Edit value');
    await keys(driver, Key.ESCAPE);
    await noDialog(driver);
    await focusField(driver, 'age');
    await chord(driver, [Key.SHIFT], Key.F10);
    await chooseMenuEntry(driver, 'Rename property');
    const rename = await dialogNamed(driver, 'Rename property');
    assert.equal(await rename.findElement(By.css('.document-editor-target')).getText(), `Dialogs FerretDB / ${DATABASE}.people`);
    await keys(driver, 'years');
    await screenshot(driver, 'rename-light');
    await keys(driver, Key.ESCAPE);
    await noDialog(driver);
    await driver.findElement(By.xpath("//button[normalize-space()='Discard Changes']")).sendKeys(Key.ENTER);
    await driver.findElement(By.css('.query-tab [aria-label="Insert document…"]')).sendKeys(Key.ENTER);
    await dialogNamed(driver, 'Insert document');
    await screenshot(driver, 'insert-light');
    await keys(driver, Key.ESCAPE);
    await noDialog(driver);
    await useTheme(driver, 'default');
  });
});

describe('closing the window', () => {
  const exited = (app) =>
    until(() => existsSync(app.exitStatusFile), { timeout: 10000, interval: 50, message: 'the program to exit' }).then(() =>
      readFileSync(app.exitStatusFile, 'utf8').trim(),
    );

  it('exits at once when nothing is pending', async () => {
    requireServer();
    const { app } = await connectedApp(serverUri, 'Exit at once');
    try {
      execFileSync(closeWindowTool, [app.pid()]);
      assert.equal(await exited(app), '0');
    } finally {
      await app.close();
    }
  });

  it('asks with an unsaved draft, and exits on "Discard edits and exit"', async () => {
    requireServer();
    const { app, id } = await connectedApp(serverUri, 'Exit with draft');
    try {
      const { driver } = app;
      await bridgeCall(driver, 'drop_collection', { id, database: DATABASE, collection: 'exiting' }).catch(() => {});
      await bridgeCall(driver, 'insert_document', { id, database: DATABASE, collection: 'exiting', source: '{_id: 1, v: 1}' });
      await openWorkspace(driver, id, 'exiting');
      await runQuery(driver);
      await driver.findElement(By.css('.query-tab [data-row-index="0"]')).sendKeys(Key.ARROW_RIGHT);
      await driver.findElement(By.css('.query-tab .result-immediate-save input')).sendKeys(Key.SPACE);
      await focusField(driver, 'v');
      await keys(driver, Key.ENTER);
      await typeValue(driver, '2');
      await until(async () => (await editControls(driver)).includes('Unsaved changes'), { message: 'a draft' });
      execFileSync(closeWindowTool, [app.pid()]);
      const dialog = await dialogNamed(driver, 'Exit with unsaved document edits?');
      await screenshot(driver, 'exit-dark');
      assert.equal(existsSync(app.exitStatusFile), false);
      // The window goes with the key press, so WebDriver may lose it before it answers.
      await dialog
        .findElement(By.xpath(".//button[normalize-space()='Discard edits and exit']"))
        .sendKeys(Key.ENTER)
        .catch(() => {});
      assert.equal(await exited(app), '0');
    } finally {
      await app.close();
    }
  });

  it('keeps the exit button disabled while a save is held on the wire', async () => {
    requireServer();
    const proxy = await proxyTo(serverUri);
    const { app, id } = await connectedApp(proxy.uri, 'Exit while saving');
    try {
      const { driver } = app;
      await bridgeCall(driver, 'drop_collection', { id, database: DATABASE, collection: 'held' }).catch(() => {});
      await bridgeCall(driver, 'insert_document', { id, database: DATABASE, collection: 'held', source: '{_id: 1, v: 1}' });
      await openWorkspace(driver, id, 'held');
      await runQuery(driver);
      proxy.answer('update', 'hold');
      await focusField(driver, 'v');
      await keys(driver, Key.ENTER);
      await typeValue(driver, '3');
      await until(() => proxy.held() === 1, { message: 'the held save' });
      execFileSync(closeWindowTool, [app.pid()]);
      const dialog = await dialogNamed(driver, 'Exit with unsaved document edits?');
      const exit = await dialog.findElement(By.xpath(".//button[normalize-space()='Discard edits and exit']"));
      assert.equal(await exit.isEnabled(), false);
      assert.ok((await dialog.getText()).includes('A document save or insert is in progress. Wait for it to finish before exiting.'));
      // The program answers a command after the close request that brought
      // the dialog: it has handled the request, and is still running.
      await bridgeCall(driver, 'application_info');
      assert.equal(existsSync(app.exitStatusFile), false);
      proxy.release({ n: 1, nModified: 1, ok: 1 });
      await until(() => exit.isEnabled(), { message: 'the exit button', timeout: 15000 });
      await exit.sendKeys(Key.ENTER).catch(() => {});
      assert.equal(await exited(app), '0');
    } finally {
      await app.close();
      proxy.close();
    }
  });
});
