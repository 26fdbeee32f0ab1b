// The shell tab in the real window, with the real mongosh (the pinned one
// scripts/setup.sh installs) against the real FerretDB server, by keyboard:
// a shell opened from the explorer's database menu, a script typed and run
// with Ctrl+Enter, its output read back, an endless script stopped, a script
// whose last statement is left unfinished run from the tab's button, a chain
// of calls over lines run whole; and a second tab opened through the
// application menu's open-shell dialog.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { bridgeCall, launch, until } from '../lib/app.mjs';
import { chooseMenuEntry, chord, keys, runQuery, typeScript } from '../lib/workspaceUi.mjs';
import { centre, realPointer } from '../lib/pointer.mjs';
import { programChildren } from '../lib/processes.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const here = path.dirname(fileURLToPath(import.meta.url));
// The program finds "mongosh", its default shell path, on the search path.
const mongoshDir = path.resolve(here, '../../scripts/tools/node_modules/.bin');
const DATABASE = 'shelltest';
const NAME = 'Shell FerretDB';
const FINISHED = 'Shell finished. Review output for command results or errors.';
const STOPPED = 'Shell process stopped. Commands already sent to MongoDB may still have taken effect.';
const unfinished = (line) =>
  `The script ends inside an unfinished statement that begins on line ${line}; none of the script ran. ` +
  'Look for a missing closing bracket, parenthesis or quote.';

const focused = (driver) =>
  driver.executeScript(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return 'body';
    return element.getAttribute('aria-label') || element.labels?.[0]?.textContent.trim() || element.textContent.trim();
  });

async function tabTo(driver, wanted, limit = 40) {
  let label = '';
  for (let step = 0; step < limit; step++) {
    label = await focused(driver);
    if (typeof wanted === 'string' ? label === wanted : wanted(label)) return label;
    await keys(driver, Key.TAB);
  }
  assert.fail(`Tab never reached ${wanted}; last ${label}`);
}

/** What the active shell tab shows of its last run. */
const run = (driver) =>
  driver.executeScript(() => {
    const tab = document.querySelector('.tab-panel .shell-tab');
    const message = tab?.querySelector('.shell-message');
    return {
      last: tab?.querySelector('.shell-last-run')?.textContent ?? '',
      message: message?.textContent ?? '',
      role: message?.getAttribute('role') ?? '',
      output: [...(tab?.querySelectorAll('.shell-output-text') ?? [])].map((pre) => pre.textContent).join('\n'),
      buttons: [...(tab?.querySelectorAll('.query-run-row button') ?? [])].map((b) => [b.textContent, b.disabled]),
    };
  });

async function screenshot(driver, name) {
  if (!screenshotsWanted) return;
  // The run's part of the tab is below the script: bring it into view.
  await driver.executeScript(() => document.querySelector('.tab-panel .shell-run')?.scrollIntoView({ block: 'end' }));
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  writeFileSync(shotPath(`velnor-shell-${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

describe('the shell tab', () => {
  let app;
  let id;
  before(async () => {
    // Run through scripts/test-env.sh, which starts the server; without it this fails, never skips.
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    app = await launch({ env: { PATH: `${mongoshDir}:${process.env.PATH}` } });
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    id = (await bridgeCall(driver, 'create_connection', { draft: { name: NAME, uri: serverUri }, appearance: {} })).id;
    await bridgeCall(driver, 'connect_connection', { id });
    await bridgeCall(driver, 'drop_database', { id, database: DATABASE, confirmation: DATABASE }).catch(() => {});
    await bridgeCall(driver, 'insert_document', { id, database: DATABASE, collection: 'seed', source: '{ _id: 1 }' });
    await driver.navigate().refresh();
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    await driver.executeScript((id) => window.__velnorWorkspace.switch(id), id);
    await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
    await chooseMenuEntry(driver, 'Back to workspace');
    await until(
      () => driver.findElements(By.css('.status-bar-connection[data-state="connected"]')).then((found) => found.length > 0),
      {
        timeout: 20000,
        message: 'connected',
      },
    );
  });
  after(async () => {
    await app?.close();
  });

  it('runs a typed script with Ctrl+Enter, shows its output, and stops an endless one', async () => {
    const { driver } = app;
    // The explorer's database menu opens the shell on that database.
    const search = await until(() =>
      driver.findElements(By.css('[aria-label="Search databases / collections"]')).then((found) => found[0]),
    );
    await search.sendKeys(DATABASE);
    await tabTo(driver, (label) => label.startsWith(DATABASE));
    await chord(driver, [Key.SHIFT], Key.F10);
    await chooseMenuEntry(driver, 'Open Shell');
    await until(() => driver.findElements(By.css('.tab-panel .shell-tab')).then((found) => found.length > 0), {
      message: 'the shell tab',
    });
    assert.equal(await driver.executeScript(() => document.querySelector('.shell-heading').textContent), `Shell · ${NAME}`);
    assert.equal(await driver.executeScript(() => document.querySelector('.shell-target input').value), DATABASE);
    // A new tab takes the focus into its script, which starts with the two-line example.
    await until(async () => (await focused(driver)) === 'Shell script', { message: 'the script editor focused' });
    assert.equal(
      await driver.executeScript(() =>
        [...document.querySelectorAll('.shell-script .cm-line')].map((line) => line.textContent).join('\n'),
      ),
      '// Enter mongosh commands. Ctrl/Command+Enter runs the script.\ndb.runCommand({ hello: 1 })',
    );
    // The server list: FerretDB is no replica set, so automatic routing alone.
    await until(
      () =>
        driver.executeScript(() =>
          [...document.querySelectorAll('.shell-server option')].map((option) => option.textContent).join('|'),
        ),
      { message: 'the server list' },
    ).then((options) => assert.equal(options, 'Automatic routing'));

    await typeScript(driver, 'db.c.insertOne({a:1}); db.c.countDocuments()');
    await chord(driver, [Key.CONTROL], Key.ENTER);
    await until(async () => (await run(driver)).message === FINISHED, { message: 'the finished run', timeout: 60000 });
    const finished = await run(driver);
    assert.equal(finished.last, `Last run: ${NAME} / ${DATABASE} · Automatic routing`);
    assert.equal(finished.role, 'status');
    // The last expression's value, without the shell's prompts.
    assert.equal(finished.output, '1\n', JSON.stringify(finished));
    // The script really wrote: the back end counts the document.
    assert.deepEqual(await bridgeCall(driver, 'count_query', { id, database: DATABASE, collection: 'c', filter: '{}' }), { count: 1 });
    await screenshot(driver, 'finished');

    // A script that prints two lines: exactly those two lines, nothing of the shell's own.
    await chord(driver, [Key.CONTROL], 'a');
    await keys(driver, Key.BACK_SPACE, "print('first line')", Key.ENTER, "print('second line')");
    await until(
      () =>
        driver.executeScript(() =>
          [...document.querySelectorAll('.tab-panel .shell-script .cm-line')].map((line) => line.textContent.trim()).join('|'),
        ),
      { message: 'the two-line script' },
    ).then((text) => assert.equal(text, "print('first line')|print('second line')"));
    await chord(driver, [Key.CONTROL], Key.ENTER);
    await until(async () => (await run(driver)).output !== '1\n' && (await run(driver)).message === FINISHED, {
      message: 'the two-line run',
      timeout: 60000,
    });
    assert.equal((await run(driver)).output, 'first line\nsecond line\n');

    // A script that returns documents shows them in the grid, with the text a switch away.
    await typeScript(driver, 'db.c.find({}, { _id: 0 })');
    await chord(driver, [Key.CONTROL], Key.ENTER);
    await until(() => driver.executeScript(() => document.querySelector('.tab-panel .shell-documents-count')?.textContent), {
      message: 'the returned documents',
      timeout: 60000,
    }).then((count) => assert.equal(count, '1 document'));
    const cells = await driver.executeScript(() =>
      [...document.querySelectorAll('.tab-panel .shell-documents .result-row .result-cell')].map((cell) => cell.textContent.trim()),
    );
    // Typed as the server holds it, not as mongosh's text: no _id (projected away), a an int32.
    assert.deepEqual(cells, ['missing (absent)', 'int32 1']);
    await screenshot(driver, 'documents');

    // An endless script runs until Stop shell.
    await typeScript(driver, 'while(true){}');
    await chord(driver, [Key.CONTROL], Key.ENTER);
    await until(async () => (await run(driver)).buttons.some(([name]) => name === 'Stop shell'), { message: 'Stop shell' });
    const busy = await run(driver);
    assert.deepEqual(busy.buttons, [
      ['Run script', true],
      ['Stop shell', false],
    ]);
    assert.equal(
      await driver.executeScript(() => document.querySelector('.shell-script .cm-content').getAttribute('aria-readonly')),
      'true',
    );
    // Still running after the script has spun for another 1.5 s of processor
    // time (time it ran, however loaded the machine): only Stop ends it.
    const spent = () => programChildren(app.pid()).reduce((sum, child) => sum + child.cpuSeconds, 0);
    const spentAtStart = spent();
    await until(() => spent() >= spentAtStart + 1.5, { message: 'the endless script to spin for 1.5 s', timeout: 60000 });
    assert.notEqual((await run(driver)).message, STOPPED);
    await screenshot(driver, 'running');
    await tabTo(driver, 'Stop shell');
    await keys(driver, Key.ENTER);
    await until(async () => (await run(driver)).message === STOPPED, { message: 'the stopped run', timeout: 15000 });
    const stopped = await run(driver);
    assert.equal(stopped.role, 'status');
    assert.equal(stopped.output, '');
    assert.deepEqual(stopped.buttons, [['Run script', false]]);
    await screenshot(driver, 'stopped');
  });

  it('tells a script whose last statement is unfinished as an error naming that line', async () => {
    const { driver } = app;
    const pointer = await realPointer(app.pid());
    await pointer.click(await centre(driver, await driver.findElement(By.css('.tab-panel .shell-script .cm-content'))));
    await until(async () => (await focused(driver)) === 'Shell script', { message: 'the script editor focused' });
    await chord(driver, [Key.CONTROL], 'a');
    // The second line's closing parenthesis left out; Delete takes away the
    // one the editor adds as the opening one is typed.
    await keys(driver, Key.BACK_SPACE, 'db.cut.insertOne({a:1})', Key.ENTER, 'db.cut.insertOne({a:2}', Key.DELETE);
    const script = 'db.cut.insertOne({a:1})\ndb.cut.insertOne({a:2}';
    await until(
      () =>
        driver.executeScript(
          (script) =>
            [...document.querySelectorAll('.tab-panel .shell-script .cm-line')].map((line) => line.textContent).join('\n') === script,
          script,
        ),
      { message: 'the script with its last statement unfinished' },
    );
    const runButton = await driver.findElement(By.css('.tab-panel .shell-tab .query-run-row button'));
    assert.equal(await runButton.getText(), 'Run script');
    await pointer.click(await centre(driver, runButton));
    await until(async () => (await run(driver)).message === unfinished(2), { message: 'the unfinished script told', timeout: 60000 });
    const told = await run(driver);
    assert.equal(told.role, 'alert');
    assert.ok(!told.message.includes(FINISHED) && !told.output.includes(FINISHED), JSON.stringify(told));
    // The script is read whole before any of it runs: not even its complete first line ran.
    assert.deepEqual(await bridgeCall(driver, 'count_query', { id, database: DATABASE, collection: 'cut', filter: '{}' }), {
      count: 0,
    });
    await screenshot(driver, 'unfinished');
  });

  // Only a run whose mongosh process started may have changed data. A run
  // refused before that (a database name the back end refuses, write
  // protection on another database of the connection) leaves the rows another
  // tab loaded as they were, editable, with only its own refusal said; a
  // script that ran marks them.
  it('marks what other tabs loaded only when a script ran', async () => {
    const { driver } = app;
    await bridgeCall(driver, 'insert_document', { id, database: DATABASE, collection: 'grid', source: '{ _id: 1, n: 1 }' });
    // A query tab on the collection, its rows loaded; then back to the shell tab.
    const grid = await driver.executeScript(
      (id, database) => window.__velnorWorkspace.tabs.open(id, database, 'grid', 'new'),
      id,
      DATABASE,
    );
    await runQuery(driver);
    /** What the query tab holds: its error, its rows, and why its first row could not be edited ('' when it can). */
    const loaded = () =>
      driver.executeScript((tabId) => {
        const model = window.__velnorWorkspace;
        const record = model.workspace(model.drafts.active);
        const tab = record.groups.flatMap((group) => group.tabs).find((candidate) => candidate.id === tabId);
        const run = model.tabs.queryRuntime(record.id, tab);
        const documents = run?.result?.documents ?? [];
        return {
          error: run?.error ?? '',
          rows: documents.length,
          editReason: documents.length > 0 ? model.documentEditReason(record.id, tab, documents[0]) : 'no rows',
        };
      }, grid);
    const asLoaded = { error: '', rows: 1, editReason: '' };
    assert.deepEqual(await loaded(), asLoaded);
    await chord(driver, [Key.CONTROL, Key.ALT], Key.ARROW_LEFT);
    await until(() => driver.findElements(By.css('.tab-panel .shell-tab')).then((found) => found.length > 0), {
      message: 'the shell tab again',
    });

    const setDatabase = async (name) => {
      await tabTo(driver, 'Database');
      await chord(driver, [Key.CONTROL], 'a');
      await keys(driver, Key.BACK_SPACE, name, Key.ESCAPE);
      await until(() => driver.executeScript(() => document.querySelector('.tab-panel .shell-target input').value), {
        message: 'the database typed',
      }).then((value) => assert.equal(value, name));
    };
    const runTyped = async (script) => {
      await tabTo(driver, 'Shell script');
      await typeScript(driver, script);
      const before = (await run(driver)).message;
      await chord(driver, [Key.CONTROL], Key.ENTER);
      await until(
        async () => {
          const now = await run(driver);
          return now.message !== before && !now.buttons.some(([name]) => name === 'Stop shell') && now.message !== 'Starting mongosh…';
        },
        { message: 'the run to end', timeout: 60000 },
      );
      return run(driver);
    };
    const CHANGED = 'Shell commands may have changed database contents. Rerun for a fresh document snapshot.';
    // A run refused at its start says so as every change never sent does, with its reason.
    const NOT_SENT = 'Shell script not sent: nothing reached MongoDB.';
    const BLOCKED =
      'Shells and external restores are blocked while any part of this connection is write protected. Temporary allowances do not enable these tools.';
    for (const { why, prepare, script, message, role, after, marked } of [
      {
        why: 'a database name the back end refuses',
        prepare: () => setDatabase('bad/name'),
        script: 'db.grid.deleteMany({})',
        message: `${NOT_SENT} Invalid MongoDB database name.`,
        role: 'alert',
        after: () => setDatabase(DATABASE),
        marked: false,
      },
      {
        why: 'write protection on another database of the connection',
        prepare: () => bridgeCall(driver, 'set_write_protection', { id, protection: { connection: false, databases: ['elsewhere'] } }),
        script: 'db.grid.deleteMany({})',
        message: `${NOT_SENT} ${BLOCKED}`,
        role: 'alert',
        after: () => bridgeCall(driver, 'set_write_protection', { id, protection: { connection: false, databases: [] } }),
        marked: false,
      },
      {
        why: 'a script that ran',
        prepare: async () => {},
        script: 'db.grid.countDocuments()',
        message: FINISHED,
        role: 'status',
        after: async () => {},
        marked: true,
      },
    ]) {
      await prepare();
      try {
        const ended = await runTyped(script);
        assert.equal(ended.message, message, why);
        assert.equal(ended.role, role, why);
        assert.ok(!ended.message.includes('Commands already sent'), why);
        // Only a run that never started its shell says that nothing of it was sent.
        assert.equal(ended.message.includes('not sent'), !marked, why);
        await screenshot(driver, `refused-${why.split(' ').slice(-1)[0]}`);
      } finally {
        await after();
      }
      const now = await loaded();
      if (marked) {
        assert.equal(now.error, CHANGED, why);
        assert.notEqual(now.editReason, '', why);
      } else {
        assert.deepEqual(now, asLoaded, why);
      }
    }
    // Nothing the refused runs would have done reached the server.
    assert.deepEqual(await bridgeCall(driver, 'count_query', { id, database: DATABASE, collection: 'grid', filter: '{}' }), {
      count: 1,
    });
  });

  it('runs a chain of calls that goes on at the start of the next lines as one statement', async () => {
    const { driver } = app;
    for (const n of [3, 1, 2]) {
      await bridgeCall(driver, 'insert_document', { id, database: DATABASE, collection: 'chain', source: `{ n: ${n} }` });
    }
    const pointer = await realPointer(app.pid());
    await pointer.click(await centre(driver, await driver.findElement(By.css('.tab-panel .shell-script .cm-content'))));
    await until(async () => (await focused(driver)) === 'Shell script', { message: 'the script editor focused' });
    await chord(driver, [Key.CONTROL], 'a');
    // The editor keeps the indent of the line before: each line is typed without one.
    await keys(driver, Key.BACK_SPACE, 'db.chain.find({}, { _id: 0 })', Key.ENTER, '.sort({ n: 1 })', Key.ENTER, '.limit(2)');
    await until(
      () =>
        driver.executeScript(() =>
          [...document.querySelectorAll('.tab-panel .shell-script .cm-line')].map((line) => line.textContent.trim()).join('|'),
        ),
      { message: 'the three-line chain' },
    ).then((text) => assert.equal(text, 'db.chain.find({}, { _id: 0 })|.sort({ n: 1 })|.limit(2)'));
    await chord(driver, [Key.CONTROL], Key.ENTER);
    await until(() => driver.executeScript(() => document.querySelector('.tab-panel .shell-documents-count')?.textContent), {
      message: 'the sorted, limited documents',
      timeout: 60000,
    }).then((count) => assert.equal(count, '2 documents'));
    const told = await run(driver);
    assert.equal(told.message, FINISHED, JSON.stringify(told));
    assert.ok(!told.output.includes('REPL keyword'), JSON.stringify(told));
    const cells = await driver.executeScript(() =>
      [...document.querySelectorAll('.tab-panel .shell-documents .result-row .result-cell')].map((cell) => cell.textContent.trim()),
    );
    assert.deepEqual(
      cells.filter((cell) => cell.startsWith('int32')),
      ['int32 1', 'int32 2'],
    );
    await screenshot(driver, 'chain');
  });

  it('opens a shell tab from the application menu through the open-shell dialog', async () => {
    const { driver } = app;
    const before = await driver.executeScript(() => document.querySelectorAll('.editor-tab').length);
    await driver.findElement(By.css('.app-menu-toggle')).sendKeys(Key.ARROW_DOWN);
    await chooseMenuEntry(driver, 'Shell');
    const dialog = await until(
      () => driver.findElements(By.css('[role="dialog"][aria-label="Open Shell"]')).then((found) => found[0]),
      {
        message: 'the open-shell dialog',
      },
    );
    // It offers the active tab's connection, on that connection string's database (none: admin).
    assert.equal(await driver.executeScript(() => document.querySelector('.open-shell-connection select').value), id);
    const database = await dialog.findElement(By.css('.database-field input'));
    assert.equal(await database.getAttribute('value'), 'admin');
    await screenshot(driver, 'dialog');
    await tabTo(driver, 'Database');
    await chord(driver, [Key.CONTROL], 'a');
    await keys(driver, DATABASE);
    // Enter takes the highlighted name when the list of databases opened as the name was typed, then opens the tab.
    if ((await database.getAttribute('aria-expanded')) === 'true') await keys(driver, Key.ENTER);
    await keys(driver, Key.ENTER);
    await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0, { message: 'the dialog to close' });
    await until(async () => (await driver.executeScript(() => document.querySelectorAll('.editor-tab').length)) === before + 1, {
      message: 'the new tab',
    });
    assert.equal(await driver.executeScript(() => document.querySelector('.tab-panel .shell-target input').value), DATABASE);
    await until(async () => (await focused(driver)) === 'Shell script', { message: 'the new script focused' });
    await bridgeCall(driver, 'drop_database', { id, database: DATABASE, confirmation: DATABASE }).catch(() => {});
  });
});
