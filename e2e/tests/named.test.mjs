// Named workspaces in the real window against the real FerretDB server: two
// saved connections to it, each narrowed differently, one shared search and
// editor area, kept across a restart and deleted without touching the
// connections' own tabs.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { launch, makeHome, removeHome, until } from '../lib/app.mjs';
import { bridgeCall, bridgeOk as ok, keys, menuEntry, screenshot as shoot, useTheme } from '../lib/frame.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;

// The rendered text with its line breaks, also for the part scrolled out of view.
const innerText = (driver, element) => driver.executeScript((target) => target.innerText, element);

/** Replaces what the input holds; keys sent with the chord would still carry Control. */
async function retype(element, value) {
  await element.sendKeys(Key.chord(Key.CONTROL, 'a'));
  await element.sendKeys(Key.BACK_SPACE);
  if (value) await element.sendKeys(value);
}

const screenshot = (driver, name) => shoot(driver, `named-${name}`);

/** The visible tree rows of each shown section, by member id. */
// Pairs in page order: an object's member order does not survive the trip.
const sections = (driver) =>
  driver.executeScript(() =>
    [...document.querySelectorAll('.named-explorer-section')]
      .filter((section) => !section.hidden)
      .map((section) => [
        section.dataset.member,
        [...section.querySelectorAll('.explorer-tree [role="treeitem"] .explorer-name')].map((name) => name.textContent),
      ]),
  );

const waitSections = (driver, expected, message) =>
  until(async () => JSON.stringify(await sections(driver)) === JSON.stringify(Object.entries(expected)), {
    message,
    timeout: 15000,
  }).catch(async (error) => {
    await screenshot(driver, 'failed');
    throw new Error(`${error.message}: ${JSON.stringify(await sections(driver))}`);
  });

describe('named workspaces', () => {
  const home = makeHome();
  let app;
  let production;
  let reporting;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    app = await launch({ home });
    const { driver } = app;
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    production = (
      await ok(driver, 'create_connection', { draft: { name: 'Production', uri: serverUri }, appearance: { color: '#2f9d72' } })
    ).id;
    reporting = (await ok(driver, 'create_connection', { draft: { name: 'Reporting', uri: serverUri } })).id;
    await ok(driver, 'connect_connection', { id: production });
    for (const [database, collection] of [
      ['named_sales_prod', 'orders'],
      ['named_sales_prod', 'users'],
      ['named_crm', 'contacts'],
      ['named_crm', 'leads'],
    ])
      await ok(driver, 'create_collection', { id: production, database, collection });
    await ok(driver, 'disconnect_connection', { id: production });
    await driver.navigate().refresh();
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
  });
  // The server is shared with the other window tests: its databases go at the end.
  const dropDatabases = async (driver) => {
    await bridgeCall(driver, 'connect_connection', { id: production });
    for (const database of ['named_sales_prod', 'named_crm'])
      await bridgeCall(driver, 'drop_database', { id: production, database, confirmation: database });
  };
  after(async () => {
    if (app && production) await dropDatabases(app.driver).catch(() => {});
    await app?.close();
    removeHome(home);
  });

  it('is made in its dialog by keyboard and shows only what each member admits', async () => {
    const { driver } = app;
    // A tab of the connection's own, which the named workspace must leave alone.
    await driver.executeScript((id) => window.__velnorWorkspace.tabs.open(id, 'named_crm', 'contacts'), production);
    await menuEntry(driver, 'New workspace');
    const dialog = await until(() => driver.findElements(By.css('[role="dialog"]')).then((found) => found[0]));
    assert.match(await dialog.getText(), /^New workspace/);
    assert.match(await dialog.getText(), /Add saved connections to populate this workspace\. You can also save an empty workspace\./);
    const save = () => dialog.findElement(By.xpath('.//button[text()="Save workspace"]'));
    assert.equal(await (await save()).isEnabled(), false, 'a blank name cannot be saved');
    await driver.findElement(By.css('#named-workspace-name')).sendKeys('Sales desk');
    // By keyboard: typing a name picks it, and the rest of the typed name (its
    // "r" would pick Reporting) does not pick again in the list that follows.
    const legends = () =>
      driver.findElements(By.css('fieldset > legend')).then((found) => Promise.all(found.map((legend) => legend.getText())));
    await driver.findElement(By.css('#named-workspace-add')).sendKeys('Production');
    await until(async () => (await legends()).length > 0, { message: 'the first member' });
    assert.deepEqual(await legends(), ['Production']);
    // The focus stays on the list, and the next candidate, now where the first
    // one was, is taken too.
    assert.equal(await driver.executeScript(() => document.activeElement?.id), 'named-workspace-add');
    await keys(driver, Key.ARROW_DOWN);
    await until(async () => (await legends()).length === 2, { message: 'the second member' });
    assert.deepEqual(await legends(), ['Production', 'Reporting']);
    // "Match regular expressions" by its first letter.
    await driver.findElement(By.css(`[id="named-${production}-mode"]`)).sendKeys('M');
    const databasePattern = await driver.findElement(By.css(`[id="named-${production}-databasePattern"]`));
    assert.equal(await databasePattern.getAttribute('placeholder'), '^production_');
    await databasePattern.sendKeys('(');
    await until(async () => (await dialog.getText()).includes('Invalid regular expression.'));
    assert.equal(await (await save()).isEnabled(), false, 'an invalid pattern cannot be saved');
    // A plain word matches in the middle of a name.
    await databasePattern.sendKeys(Key.BACK_SPACE, 'sales');
    await driver.findElement(By.css(`[id="named-${production}-collectionPattern"]`)).sendKeys('^orders$');
    // The other member by checkboxes, from the server's own listings.
    await driver.findElement(By.css(`[id="named-${reporting}-mode"]`)).sendKeys('C');
    const group = await driver.findElement(By.xpath(`//fieldset[.//select[@id="named-${reporting}-mode"]]`));
    await group.findElement(By.xpath('.//button[text()="Load / refresh namespaces"]')).sendKeys(Key.ENTER);
    const box = (name) => group.findElement(By.xpath(`.//label[starts-with(normalize-space(.), "${name}")]/input`));
    await until(() => group.findElements(By.xpath('.//label[normalize-space(.)="contacts"]')).then((found) => found.length > 0), {
      message: 'the listed namespaces',
      timeout: 15000,
    });
    await (await box('named_crm')).sendKeys(Key.SPACE);
    assert.match(await innerText(driver, group), /Saved selections \(1 databases\)\s+named_crm: All collections/);
    // Unchecking one collection of a whole database keeps the others.
    await group.findElement(By.xpath('.//label[normalize-space(.)="leads"]/input')).sendKeys(Key.SPACE);
    assert.match(await innerText(driver, group), /named_crm \(partial selection\)/);
    assert.match(await innerText(driver, group), /named_crm: contacts/);
    assert.equal(await (await box('named_crm')).getAttribute('indeterminate'), 'true');
    await screenshot(driver, 'dialog-dark');
    await (await save()).sendKeys(Key.ENTER);
    await until(async () => (await driver.findElements(By.css('[role="dialog"]'))).length === 0);

    // The selector shows the saved workspace, whose layout is the model's active one.
    const active = await driver.executeScript(() => window.__velnorWorkspace.drafts.active);
    assert.match(active, /^workspace:/);
    assert.equal(await driver.findElement(By.css('.workspace-selector')).getAttribute('value'), active);
    const explorer = await driver.findElement(By.css('.named-explorer'));
    assert.match(await explorer.getText(), /^EXPLORER/);
    await waitSections(driver, { [production]: ['named_sales_prod'], [reporting]: ['named_crm'] }, 'each member narrowed');
    await driver.findElement(By.css(`.named-explorer-section[data-member="${reporting}"] .explorer-tree [role="treeitem"]`)).click();
    await keys(driver, Key.ARROW_RIGHT);
    await waitSections(
      driver,
      { [production]: ['named_sales_prod'], [reporting]: ['named_crm', 'contacts'] },
      'the selected collection only',
    );
    await keys(driver, Key.ARROW_LEFT);
    // A new named workspace starts without tabs, though a member has its own.
    assert.equal((await driver.findElements(By.css('.named-editor .tab-strip [role="tab"]'))).length, 0);
    await screenshot(driver, 'explorer-dark');
  });

  it('shares one search, hides sections without a match and opens tabs on each member', async () => {
    const { driver } = app;
    const search = await driver.findElement(By.css('.named-explorer [aria-label="Search databases / collections"]'));
    await search.sendKeys('orders');
    await waitSections(driver, { [production]: ['named_sales_prod', 'orders'] }, 'the search narrowing to one member');
    await retype(search, 'contacts');
    await waitSections(driver, { [reporting]: ['named_crm', 'contacts'] }, 'the other member');
    await retype(search, 'nothing-here');
    await until(async () =>
      (await driver.findElement(By.css('.named-explorer')).getText()).includes(
        'No matching databases or collections in this workspace.',
      ),
    );

    for (const [member, text] of [
      [production, 'orders'],
      [reporting, 'contacts'],
    ]) {
      await retype(search, text);
      const row = await until(() =>
        driver.findElements(By.css(`.named-explorer-section[data-member="${member}"] .explorer-collection`)).then((found) => found[0]),
      );
      await row.click();
      await keys(driver, Key.ENTER);
    }
    await until(() => driver.findElements(By.css('.named-editor .tab-strip [role="tab"]')).then((found) => found.length === 2), {
      message: 'two tabs',
    });
    const titles = await Promise.all(
      (await driver.findElements(By.css('.named-editor .tab-strip [role="tab"]'))).map((tab) => tab.getAttribute('title')),
    );
    assert.deepEqual(titles, ['Production / named_sales_prod.orders', 'Reporting / named_crm.contacts']);
    // Each tab runs on its own member's connection.
    for (const [index, member] of [production, reporting].entries()) {
      const tab = (await driver.findElements(By.css('.named-editor .tab-strip [role="tab"]')))[index];
      await tab.click();
      const tabId = (await tab.getAttribute('id')).slice('tab-'.length);
      await driver
        .findElement(By.css(`#panel-${tabId}`))
        .findElement(By.xpath('.//button[text()="Run query"]'))
        .sendKeys(Key.ENTER);
      await until(
        () =>
          driver.executeScript(
            (member, tabId) => {
              const run = window.__velnorWorkspace.session(member).tabs.get(tabId);
              return run !== undefined && !run.loading;
            },
            member,
            tabId,
          ),
        { message: `the run of tab ${index + 1}` },
      );
    }
    await retype(search, '');
    // Every section is back; the databases of the opened tabs stay revealed.
    const opened = { [production]: ['named_sales_prod', 'orders'], [reporting]: ['named_crm', 'contacts'] };
    await waitSections(driver, opened, 'every section back');
  });

  it('opens a shell from the application menu on a member, inside the workspace', async () => {
    const { driver } = app;
    // A saved connection outside the workspace, which the dialog must not offer.
    const outsider = (await ok(driver, 'create_connection', { draft: { name: 'Outsider', uri: serverUri }, appearance: {} })).id;
    try {
      await driver.navigate().refresh();
      await until(() => driver.findElements(By.css('.named-editor')).then((found) => found.length > 0), {
        message: 'the named workspace',
      });
      const tabs = () => driver.findElements(By.css('.named-editor .tab-strip [role="tab"]')).then((found) => found.length);
      const before = await tabs();
      await menuEntry(driver, 'Shell');
      const dialog = await until(
        () => driver.findElements(By.css('[role="dialog"][aria-label="Open Shell"]')).then((found) => found[0]),
        {
          message: 'the open-shell dialog',
        },
      );
      const offered = await driver.executeScript(
        (dialog) =>
          [...dialog.querySelectorAll('.open-shell-connection option')].map((option) => [option.textContent, option.selected]),
        dialog,
      );
      // Only the members, the first one chosen.
      assert.deepEqual(offered, [
        ['Production', true],
        ['Reporting', false],
      ]);
      await dialog.findElement(By.xpath(".//button[normalize-space()='Open shell tab']")).sendKeys(Key.ENTER);
      // The shell tab opens among the workspace's tabs, and the workspace stays.
      await until(async () => (await tabs()) === before + 1, { message: 'the shell tab in the named workspace' });
      assert.equal((await driver.findElements(By.css('.named-editor'))).length, 1);
      await screenshot(driver, 'shell');
      // The later tests count the workspace's own tabs: the shell tab goes again.
      const closes = await driver.findElements(By.css('.named-editor .tab-strip .editor-tab-close'));
      await closes[closes.length - 1].click();
      await until(async () => (await tabs()) === before, { message: 'the shell tab closed' });
    } finally {
      await bridgeCall(driver, 'remove_connection', { id: outsider }).catch(() => {});
    }
  });

  it('keeps the divider within half the window by keys', async () => {
    const { driver } = app;
    const divider = await driver.findElement(By.css('.named-workspace-body [role="separator"][aria-label="Explorer width"]'));
    await divider.sendKeys(Key.HOME);
    assert.equal(await divider.getAttribute('aria-valuetext'), '200 pixels');
    await divider.sendKeys(Key.ARROW_RIGHT);
    assert.equal(await divider.getAttribute('aria-valuenow'), '210');
    await divider.sendKeys(Key.END);
    const half = await driver.executeScript(() => Math.floor(document.querySelector('.named-workspace-body').clientWidth / 2));
    assert.equal(await divider.getAttribute('aria-valuenow'), String(Math.min(600, half)));
    await divider.sendKeys(Key.HOME);
  });

  it('offers each member its connection actions, replica set status only while connected', async () => {
    const { driver } = app;
    const menuEntries = async (member) => {
      await driver
        .findElement(By.css(`.named-explorer-section[data-member="${member}"] .named-explorer-section-toggle`))
        .sendKeys(Key.chord(Key.SHIFT, Key.F10));
      const menu = await until(() =>
        driver.findElements(By.css('[role="menu"][aria-label="Connection actions"]')).then((found) => found[0]),
      );
      const entries = await driver.executeScript(
        (menu) => [...menu.querySelectorAll('[role="menuitem"]')].map((item) => [item.textContent.trim(), item.disabled]),
        menu,
      );
      await keys(driver, Key.ESCAPE);
      await until(async () => (await driver.findElements(By.css('[role="menu"]'))).length === 0);
      return entries;
    };
    const connectedEntries = [
      ['Write Protection', false],
      ['Open Shell', false],
      ['Replica set status…', false],
    ];
    assert.deepEqual(await menuEntries(reporting), connectedEntries);
    await ok(driver, 'disconnect_connection', { id: reporting });
    await driver.executeScript((id) => window.__velnorWorkspace.invalidate(id), reporting);
    assert.deepEqual(await menuEntries(reporting), [...connectedEntries.slice(0, 2), ['Replica set status…', true]]);
    assert.deepEqual(await menuEntries(production), connectedEntries);
  });

  it('survives a restart, then deleting it keeps the members own tabs', async () => {
    await app.close();
    app = await launch({ home });
    const { driver } = app;
    await until(() => driver.findElements(By.css('.named-explorer')).then((found) => found.length > 0), {
      message: 'the named workspace after a restart',
    });
    await waitSections(
      driver,
      { [production]: ['named_sales_prod', 'orders'], [reporting]: ['named_crm', 'contacts'] },
      'the members after a restart',
    );
    assert.equal((await driver.findElements(By.css('.named-editor .tab-strip [role="tab"]'))).length, 2);
    await useTheme(driver, 'light');
    await screenshot(driver, 'explorer-light');

    await driver.findElement(By.xpath('//button[text()="Edit workspace"]')).sendKeys(Key.ENTER);
    const dialog = await until(() => driver.findElements(By.css('[role="dialog"]')).then((found) => found[0]));
    assert.match(await dialog.getText(), /^Edit workspace/);
    await dialog.findElement(By.xpath('.//button[text()="Delete workspace"]')).sendKeys(Key.ENTER);
    const question = await until(() =>
      driver.findElements(By.xpath('//*[@role="dialog"][.//button[text()="Confirm delete workspace"]]')).then((found) => found[0]),
    );
    assert.match(
      await question.getText(),
      /Delete “Sales desk”\? This workspace's query tabs will close\. Saved connections, their direct query tabs, and unsaved document changes are retained\./,
    );
    await question.findElement(By.xpath('.//button[text()="Confirm delete workspace"]')).sendKeys(Key.ENTER);
    await until(() => driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
    const left = await driver.executeScript(
      (id) => ({
        own: window.__velnorWorkspace.workspace(id)?.groups.flatMap((group) => group.tabs).length,
        named: window.__velnorWorkspace.drafts.workspaces.filter((record) => record.id.startsWith('workspace:')).length,
        stored: JSON.parse(localStorage.getItem('quorbel.named-workspaces.v1')).workspaces.length,
      }),
      production,
    );
    assert.deepEqual(left, { own: 1, named: 0, stored: 0 });
    await useTheme(driver, 'default');
  });
});
