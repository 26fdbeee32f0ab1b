// The main frame in the real window, against the real FerretDB server and the
// real secret store: the workspace selector, the application menu, the
// window's tab shortcuts, and the failures the frame itself shows.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { launch, makeHome, removeHome, until } from '../lib/app.mjs';
import { showWorkspace } from '../lib/explorerUi.mjs';
import { bridgeOk, focusedLabel, keys, menuEntry, openAppMenu, screenshot, useTheme } from '../lib/frame.mjs';
import { centre, realPointer } from '../lib/pointer.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const NAMED_KEY = 'quorbel.named-workspaces.v1';
const SETTINGS_KEY = 'quorbel.user-settings.v1';
const SETTINGS_INVALID =
  'Saved display settings are invalid or unsupported. Saved data is untouched. Changes apply only this session until you choose Reset display defaults.';

const selectorOptions = (driver) =>
  driver.executeScript(() => [...document.querySelectorAll('.workspace-selector option')].map((option) => option.textContent));
const selectorValue = (driver) => driver.executeScript(() => document.querySelector('.workspace-selector').value);
// Right after a reload the page may not have made its stores yet: their
// fields read as undefined then, which no awaited state expects.
const state = (driver) =>
  driver.executeScript(() => ({
    active: window.__velnorWorkspace?.drafts.active,
    named: window.__velnorNamed?.data.active,
    manager: document.querySelector('.connection-manager') !== null,
    explorer: document.querySelector('.workspace-app > .workspace-body .explorer') !== null,
    namedExplorer: document.querySelector('.named-explorer') !== null,
  }));
const waitState = async (driver, expected, message) => {
  let last;
  await until(
    async () => {
      last = await state(driver);
      return Object.entries(expected).every(([key, value]) => last[key] === value);
    },
    { message },
  ).catch((error) => {
    throw new Error(`${error.message}: ${JSON.stringify(last)}`);
  });
};
const dialogs = async (driver) => (await driver.findElements(By.css('[role="dialog"]'))).length;
const escape = async (driver) => {
  await keys(driver, Key.ESCAPE);
  await until(async () => (await dialogs(driver)) === 0, {
    message: 'the dialog to close',
  });
};
/**
 * Opens Write protection and waits until it aims at `expected` (its connection
 * and namespace): the select shows its connection only once the saved
 * connections have loaded. Then closes it.
 */
async function expectProtectionTarget(driver, expected) {
  await menuEntry(driver, 'Write protection');
  let last;
  const read = async () => {
    const [select] = await driver.findElements(By.css('#write-protection-connection'));
    if (!select) return undefined;
    last = {
      id: await select.getAttribute('value'),
      namespace: await driver.executeScript(() => document.querySelector('.write-protection-target')?.textContent ?? ''),
    };
    return JSON.stringify(last) === JSON.stringify(expected);
  };
  await until(read, { message: "the write-protection dialog's target" }).catch(() => {});
  assert.deepEqual(last, expected);
  await escape(driver);
}
const openTabs = (driver) =>
  driver.executeScript(() => {
    const model = window.__velnorWorkspace;
    const record = model.workspace(model.drafts.active);
    return {
      group: record.activeGroup,
      groups: record.groups.map((group) => ({
        tabs: group.tabs.map((tab) => tab.collection),
        active: group.tabs.find((tab) => tab.id === group.active)?.collection,
      })),
    };
  });
/** Moves the selector's choice by keys, one at a time: each choice rebuilds the list, which keeps the focus. */
async function choose(driver, key, times = 1) {
  for (let step = 0; step < times; step++) {
    await until(() => driver.executeScript(() => document.activeElement?.classList.contains('workspace-selector') === true), {
      message: 'the focus on the selector',
    });
    await keys(driver, key);
  }
}
const focusSelector = (driver) => driver.executeScript(() => document.querySelector('.workspace-selector').focus());

/** Ctrl+Alt+key, from the page's body: the shortcut is the window's, not a focused control's. */
async function shortcut(driver, key) {
  await driver.executeScript(() => document.activeElement?.blur());
  await driver.actions().keyDown(Key.CONTROL).keyDown(Key.ALT).sendKeys(key).keyUp(Key.ALT).keyUp(Key.CONTROL).perform();
}
const activeTabFocused = () => document.activeElement === document.querySelector('.tab-strip [role="tab"][aria-selected="true"]');

const DESK = 'c0ffee00-0000-4000-8000-000000000001';

/**
 * Brings the window to the same start whatever ran before: no stored
 * workspace, named workspaces or settings, and the connections shown; with
 * `saved`, the connections Alpha (green) and Beta, and the named workspace
 * Desk of Beta alone (stored the way the store writes it), else none saved.
 * Answers the ids.
 */
async function setUp(driver, { saved = true } = {}) {
  for (const { id } of await bridgeOk(driver, 'list_connections')) await bridgeOk(driver, 'remove_connection', { id });
  const ids = { desk: DESK };
  let named = null;
  if (saved) {
    ids.alpha = (
      await bridgeOk(driver, 'create_connection', {
        draft: { name: 'Alpha', uri: serverUri },
        appearance: { color: '#2F9D72' },
      })
    ).id;
    ids.beta = (
      await bridgeOk(driver, 'create_connection', {
        draft: { name: 'Beta', uri: serverUri },
      })
    ).id;
    named = {
      version: 1,
      active: null,
      workspaces: [
        {
          id: DESK,
          name: 'Desk',
          connections: [
            {
              id: ids.beta,
              mode: 'all',
              selection: [],
              databasePattern: '',
              collectionPattern: '',
            },
          ],
          activeConnection: ids.beta,
        },
      ],
    };
  }
  // A workspace change still waiting is written first, so that the reload
  // finds only what is stored here.
  await driver.executeScript(
    (key, value) => {
      window.__velnorWorkspace?.flush();
      localStorage.clear();
      if (value) localStorage.setItem(key, JSON.stringify(value));
    },
    NAMED_KEY,
    named,
  );
  await driver.navigate().refresh();
  await waitState(driver, { active: null, named: null, manager: true }, 'the connections at start');
  const options = saved ? 4 : 1;
  await until(async () => (await selectorOptions(driver)).length === options, {
    message: 'the selector options',
  });
  return ids;
}

/** Shows Alpha's workspace, chosen in the selector. */
async function showAlpha(driver, alpha) {
  await focusSelector(driver);
  await choose(driver, Key.ARROW_DOWN);
  await waitState(driver, { active: alpha, named: null, manager: false, explorer: true }, 'the Alpha workspace');
}

describe('the main frame', () => {
  // Each case sets up what it needs, so any one of them runs alone.
  const home = makeHome();
  let app;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    app = await launch({ home });
    await until(() => app.driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
  });
  after(async () => {
    await app?.close();
    removeHome(home);
  });

  it('without saved connections offers no Shell, only the placeholder, and write protection for no connection', async () => {
    const { driver } = app;
    await setUp(driver, { saved: false });
    assert.deepEqual(await openAppMenu(driver), [
      ['New workspace', true],
      ['Shell', false],
      ['Manage connections', true],
      ['Settings', true],
      ['Write protection', true],
      ['Documentation', true],
      ['Issues & discussions', true],
    ]);
    // The menu opens on its first entry, 6 pixels below the button (sideways
    // it is kept inside the window).
    assert.equal(await focusedLabel(driver), 'New workspace');
    const gap = await driver.executeScript(() => {
      const button = document.querySelector('.app-menu-toggle').getBoundingClientRect();
      const menu = document.querySelector('[role="menu"]').getBoundingClientRect();
      return Math.round(menu.top - button.bottom);
    });
    assert.equal(gap, 6);
    await keys(driver, Key.ESCAPE);
    assert.deepEqual(await selectorOptions(driver), ['Choose a connection or workspace']);
    await expectProtectionTarget(driver, { id: '', namespace: '' });
  });

  it('lists connections, then workspaces, and switches between them by keyboard', async () => {
    const { driver } = app;
    const { alpha, beta, desk } = await setUp(driver);
    assert.deepEqual(await selectorOptions(driver), ['Choose a connection or workspace', '🔌 Alpha', '🔌 Beta', '▦ Desk']);
    assert.equal(await selectorValue(driver), '');
    await screenshot(driver, 'frame-manager-dark');

    await focusSelector(driver);
    await choose(driver, Key.ARROW_DOWN);
    await waitState(driver, { active: alpha, named: null, manager: false, explorer: true }, 'the Alpha workspace');
    assert.equal(await selectorValue(driver), alpha);
    assert.equal(
      await driver.findElement(By.css('.workspace-chooser .connection-color-dot')).getAttribute('title'),
      'Alpha connection colour',
    );
    // The focus stays on the selector: the next keys go on choosing.
    await choose(driver, Key.ARROW_DOWN);
    await waitState(driver, { active: beta, named: null, explorer: true }, 'the Beta workspace');
    await choose(driver, Key.ARROW_DOWN);
    await waitState(
      driver,
      {
        active: `workspace:${desk}`,
        named: desk,
        namedExplorer: true,
        manager: false,
      },
      'the named workspace',
    );
    assert.equal(await selectorValue(driver), `workspace:${desk}`);
    assert.equal((await driver.findElements(By.css('.workspace-chooser .connection-color-dot'))).length, 0);
    // Choosing a connection lets the named workspace go.
    await choose(driver, Key.ARROW_UP, 2);
    await waitState(driver, { active: alpha, named: null, namedExplorer: false, explorer: true }, 'Alpha again');
  });

  it('toggles between the connections and the workspace from the menu', async () => {
    const { driver } = app;
    const { alpha } = await setUp(driver);
    await showAlpha(driver, alpha);
    await menuEntry(driver, 'Manage connections');
    await waitState(driver, { manager: true, active: alpha }, 'the connections');
    await menuEntry(driver, 'Back to workspace');
    await waitState(driver, { manager: false, explorer: true }, 'the workspace again');
  });

  it('aims Write protection at the active tab, else the connection, else the first saved one', async () => {
    const { driver } = app;
    const { alpha, desk } = await setUp(driver);
    await showAlpha(driver, alpha);
    await expectProtectionTarget(driver, { id: alpha, namespace: '' });
    await driver.executeScript((id) => window.__velnorWorkspace.tabs.open(id, 'frame_db', 'items'), alpha);
    await expectProtectionTarget(driver, {
      id: alpha,
      namespace: 'Database: frame_db · Collection: items',
    });
    await focusSelector(driver);
    await choose(driver, Key.END);
    await waitState(driver, { named: desk, namedExplorer: true }, 'the named workspace');
    await expectProtectionTarget(driver, { id: alpha, namespace: '' });
    await focusSelector(driver);
    await choose(driver, Key.ARROW_UP, 2);
    await waitState(driver, { active: alpha, named: null, explorer: true }, 'Alpha again');
  });

  it('moves through tabs and groups with Ctrl+Alt, but not while settings or the connections are shown', async () => {
    const { driver } = app;
    const { alpha } = await setUp(driver);
    await showAlpha(driver, alpha);
    await driver.executeScript((id) => {
      const model = window.__velnorWorkspace;
      for (const collection of ['items', 'second', 'third']) model.tabs.open(id, 'frame_db', collection);
    }, alpha);
    await until(async () => (await openTabs(driver)).groups[0].active === 'third', { message: 'three tabs' });
    // After the last tab comes the first; the focus follows.
    await shortcut(driver, Key.ARROW_RIGHT);
    assert.equal((await openTabs(driver)).groups[0].active, 'items');
    assert.equal(await driver.executeScript(activeTabFocused), true);
    await shortcut(driver, Key.ARROW_LEFT);
    assert.equal((await openTabs(driver)).groups[0].active, 'third');

    for (const blocker of ['Settings', 'Manage connections']) {
      await menuEntry(driver, blocker);
      await until(async () => (await dialogs(driver)) === 1 || (await state(driver)).manager, { message: blocker });
      await shortcut(driver, Key.ARROW_RIGHT);
      await shortcut(driver, 'w');
      assert.deepEqual((await openTabs(driver)).groups[0], { tabs: ['items', 'second', 'third'], active: 'third' }, blocker);
      if (blocker === 'Settings') {
        // The shortcuts came from the page's body; Escape belongs to the dialog.
        await driver.executeScript(() => document.querySelector('[role="dialog"] select, [role="dialog"] button').focus());
        await escape(driver);
      } else await menuEntry(driver, 'Back to workspace');
    }

    await shortcut(driver, 'w');
    await until(async () => (await openTabs(driver)).groups[0].tabs.length === 2, { message: 'the tab closed' });
    assert.deepEqual((await openTabs(driver)).groups[0].tabs, ['items', 'second']);
    // A second group beside the first; Ctrl+Alt+ArrowDown alternates them.
    await driver.executeScript((id) => window.__velnorWorkspace.tabs.open(id, 'frame_db', 'items', 'side'), alpha);
    await until(async () => (await openTabs(driver)).groups.length === 2, {
      message: 'two groups',
    });
    const group = async () => (await openTabs(driver)).group;
    assert.equal(await group(), 1);
    await shortcut(driver, Key.ARROW_DOWN);
    assert.equal(await group(), 0);
    await shortcut(driver, Key.ARROW_DOWN);
    assert.equal(await group(), 1);
    await useTheme(driver, 'light');
    await openAppMenu(driver);
    await screenshot(driver, 'frame-menu-light');
    await keys(driver, Key.ESCAPE);
    await useTheme(driver, 'default');
    await openAppMenu(driver);
    await screenshot(driver, 'frame-menu-dark');
    await keys(driver, Key.ESCAPE);
  });

  it('keeps a query tab whole in a group beside another: every field wide enough to type in, no text over another', async () => {
    const { driver } = app;
    await setUp(driver);
    const NAME = 'Production analytics – EU replica set';
    const id = (await bridgeOk(driver, 'create_connection', { draft: { name: NAME, uri: serverUri } })).id;
    await driver.navigate().refresh();
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    await showWorkspace(driver, id);
    await driver.executeScript((id) => {
      const tabs = window.__velnorWorkspace.tabs;
      tabs.open(id, 'frame_db', 'items');
      tabs.open(id, 'frame_db', 'second', 'side');
    }, id);
    await until(async () => (await driver.findElements(By.css('.query-tab .query-run'))).length === 2, { message: 'two query tabs' });
    await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
    // Each tab's form, as drawn in the window's default size (1200 by 780).
    const layouts = await driver.executeScript(() =>
      [...document.querySelectorAll('.query-tab')].map((tab) => {
        const box = (element) => element.getBoundingClientRect();
        const shown = [...tab.querySelectorAll('.query-form label, .query-form input, .query-form textarea, .query-form button')]
          .filter((element) => box(element).width > 0 && getComputedStyle(element).visibility !== 'hidden')
          .filter((element) => !element.closest('.completion-field-hidden-label'));
        const overlaps = [];
        shown.forEach((one, i) =>
          shown.slice(i + 1).forEach((other) => {
            if (one.contains(other) || other.contains(one) || one.htmlFor === other.id || other.htmlFor === one.id) return;
            const [a, b] = [box(one), box(other)];
            if (a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1)
              overlaps.push(`${one.textContent || one.ariaLabel || one.id} / ${other.textContent || other.ariaLabel || other.id}`);
          }),
        );
        const target = tab.querySelector('.protection-target');
        return {
          width: Math.round(box(tab).width),
          pastTheEdge: tab.scrollWidth - tab.clientWidth,
          fields: [...tab.querySelectorAll('.query-server-options .completion-field-input')].map((field) =>
            Math.round(box(field).width),
          ),
          overlaps,
          target: { title: target.title, inside: box(target).right <= box(tab).right - 1 },
        };
      }),
    );
    for (const layout of layouts) {
      const message = JSON.stringify(layout);
      assert.ok(layout.width < 460, message);
      assert.equal(layout.pastTheEdge, 0, message);
      assert.equal(layout.fields.length, 2, message);
      for (const width of layout.fields) assert.ok(width >= 160, message);
      assert.deepEqual(layout.overlaps, [], message);
      assert.equal(layout.target.inside, true, message);
      assert.match(layout.target.title, new RegExp(`^${NAME} / frame_db\\.(items|second)$`));
    }
    await screenshot(driver, 'query-tabs-side-by-side');

    // The side tab's sort takes a click and what is typed, as a user gives them.
    const [, side] = await driver.findElements(By.css('.query-tab .query-server-options [data-kind="sort"] input'));
    const pointer = await realPointer(app.pid());
    await pointer.click(await centre(driver, side));
    await until(() => driver.executeScript((side) => document.activeElement === side, side), { message: 'the sort field focused' });
    await keys(driver, Key.END, Key.BACK_SPACE, Key.BACK_SPACE, '{ "name": -1 }');
    assert.equal(await side.getAttribute('value'), '{ "name": -1 }');

    // A condition of the visual filter, added by a click, has its every field inside the narrow tab.
    const inSide = (text) => By.xpath(`//*[@aria-label="Editor group 2"]//button[normalize-space()="${text}"]`);
    await pointer.click(await centre(driver, await driver.findElement(inSide('Visual'))));
    const add = await until(() => driver.findElements(inSide('+ Add condition')).then((found) => found[0]), {
      message: 'the visual filter',
    });
    await pointer.click(await centre(driver, add));
    const condition = await until(
      () =>
        driver.executeScript(() => {
          const tab = document.querySelector('[aria-label="Editor group 2"] .query-tab');
          const rule = tab.querySelector('.query-rule');
          if (!rule) return null;
          const right = tab.getBoundingClientRect().right;
          return {
            pastTheEdge: tab.scrollWidth - tab.clientWidth,
            outside: [...rule.parentElement.querySelectorAll('input, select, button')]
              .filter((control) => control.getBoundingClientRect().right > right + 0.5)
              .map((control) => control.getAttribute('aria-label') ?? control.textContent),
          };
        }),
      { message: 'the condition' },
    );
    assert.deepEqual(condition, { pastTheEdge: 0, outside: [] });

    // More tabs than the narrow strip holds: the newest, the active one, is shown whole, its close button included.
    await driver.executeScript((id) => {
      const tabs = window.__velnorWorkspace.tabs;
      for (const collection of ['third_collection', 'fourth_collection', 'fifth_collection'])
        tabs.open(id, 'frame_db', collection, 'new');
    }, id);
    const shownWhole = () =>
      driver.executeScript(() => {
        const strip = document.querySelector('.editor-group[aria-label="Editor group 2"] .tab-strip');
        const tab = strip.querySelector('.editor-tab.active');
        const [outer, inner] = [strip.getBoundingClientRect(), tab.getBoundingClientRect()];
        return {
          tab: tab.textContent,
          overflowing: strip.scrollWidth > strip.clientWidth,
          whole: inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5,
        };
      });
    await until(async () => (await shownWhole()).tab.startsWith('fifth_collection'), { message: 'the fifth tab active' });
    await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
    assert.deepEqual(await shownWhole(), { tab: 'fifth_collection#4×', overflowing: true, whole: true });
  });

  it('lets go of a stored named layout whose workspace is no longer active, and shows the connections', async () => {
    const { driver } = app;
    const { desk } = await setUp(driver);
    await focusSelector(driver);
    await choose(driver, Key.END);
    await waitState(driver, { named: desk }, 'the named workspace');
    await driver.executeScript((key) => {
      const stored = JSON.parse(localStorage.getItem(key));
      localStorage.setItem(key, JSON.stringify({ ...stored, active: null }));
    }, NAMED_KEY);
    await driver.navigate().refresh();
    await waitState(driver, { active: null, named: null, manager: true }, 'the connections at start');
    // The workspace is written a moment after it changes.
    await until(
      async () => (await driver.executeScript(() => JSON.parse(localStorage.getItem('quorbel.workspace.v1')).active)) === null,
      { message: 'no stored active workspace' },
    );
    assert.equal(await selectorValue(driver), '');
  });

  it('warns of unreadable settings in the frame, and only inside the settings dialog while it is open', async () => {
    const { driver } = app;
    await setUp(driver, { saved: false });
    await driver.executeScript((key) => localStorage.setItem(key, '{"version":2}'), SETTINGS_KEY);
    await driver.navigate().refresh();
    const frameWarnings = () =>
      driver.executeScript(() =>
        [...document.querySelectorAll('.workspace-app > .storage-warning[role="alert"]')].map((warning) => warning.textContent),
      );
    await until(async () => (await frameWarnings()).length === 1, {
      message: 'the frame warning',
    });
    assert.deepEqual(await frameWarnings(), [SETTINGS_INVALID]);
    await screenshot(driver, 'frame-warning-dark');
    await menuEntry(driver, 'Settings');
    await until(async () => (await dialogs(driver)) === 1, {
      message: 'the settings dialog',
    });
    assert.deepEqual(await frameWarnings(), []);
    const inside = await driver.executeScript(() =>
      [...document.querySelectorAll('[role="dialog"] [role="alert"]')].map((alert) => alert.textContent),
    );
    assert.ok(inside.includes(SETTINGS_INVALID), JSON.stringify(inside));
    await escape(driver);
    assert.deepEqual(await frameWarnings(), [SETTINGS_INVALID]);
    assert.equal(await driver.executeScript((key) => localStorage.getItem(key), SETTINGS_KEY), '{"version":2}');
    await driver.executeScript((key) => localStorage.removeItem(key), SETTINGS_KEY);
  });

  it('shows a saved-connections file it cannot read with Retry, and lists the connections once it is fixed', async () => {
    await setUp(app.driver);
    await app.close();
    const file = path.join(home, 'data', 'app.velnor.desktop', 'connections.json');
    const good = readFileSync(file, 'utf8');
    writeFileSync(file, '{"version": 1, "connections": [');
    app = await launch({ home });
    const { driver } = app;
    const failure = () => driver.findElements(By.css('.workspace-app > p.connection-error[role="alert"]')).then((found) => found[0]);
    const message = await until(failure, { message: 'the list failure' });
    assert.match(await message.getText(), /^Could not load saved connections: .+ Retry$/);
    assert.deepEqual(await selectorOptions(driver), ['Choose a connection or workspace', '▦ Desk']);
    assert.deepEqual((await openAppMenu(driver))[1], ['Shell', false]);
    await keys(driver, Key.ESCAPE);
    writeFileSync(file, good);
    await message.findElement(By.xpath('.//button[text()="Retry"]')).sendKeys(Key.ENTER);
    await until(async () => (await failure()) === undefined, {
      message: 'the failure to go',
    });
    assert.deepEqual(await selectorOptions(driver), ['Choose a connection or workspace', '🔌 Alpha', '🔌 Beta', '▦ Desk']);
  });
});
