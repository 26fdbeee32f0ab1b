// The paste dialog's choices in the real window, at the two window sizes of
// the dialog tests, against the real FerretDB server: pasting onto a name
// that exists asks how to treat it, and a choice made by a press, an arrow
// key or Space keeps the focus on the radio chosen, so that the next key
// stays in the group and never reaches the collection's name.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { By } from 'selenium-webdriver';
import { bridgeCall, connectedApp, until } from '../lib/app.mjs';
import { windowAt } from '../lib/dialogLayout.mjs';
import { screenshot } from '../lib/frame.mjs';
import { focusWindow, press } from '../lib/keyboard.mjs';
import { realPointer, steadyCentre } from '../lib/pointer.mjs';
import { dialogNamed, openWorkspace } from '../lib/workspaceUi.mjs';

const serverUri = process.env.VELNOR_TEST_MONGODB_URI;
const SOURCE = 'pastedlg_source';
const TARGET = 'pastedlg_target';
const NAME = 'orders';
const MODE_QUESTION = 'Choose whether to append to or replace the existing collection.';

/** The dialog's state as a user reads it: the name, the choices shown and checked, and the focused control. */
const dialogState = (driver) =>
  driver.executeScript(() => {
    const box = document.querySelector('[role="dialog"][aria-label="Paste collection"]');
    const radios = [...(box?.querySelectorAll('input[type="radio"]') ?? [])];
    const labelOf = (element) => (element?.id ? box.querySelector(`label[for="${element.id}"]`)?.textContent : undefined);
    const active = document.activeElement;
    return {
      name: box?.querySelector('input[type="text"]')?.value,
      choices: radios.map((radio) => labelOf(radio)),
      checked: radios.filter((radio) => radio.checked).map((radio) => labelOf(radio)),
      focused:
        active?.type === 'radio' ? labelOf(active) : active === document.body ? 'body' : (active?.outerHTML.slice(0, 80) ?? 'none'),
    };
  });

/** The radio labelled `label` in the paste dialog. */
const radio = (driver, label) =>
  driver.findElement(
    By.xpath(
      `//*[@role='dialog'][@aria-label='Paste collection']//label[normalize-space()='${label}']/preceding-sibling::input[@type='radio']`,
    ),
  );

/** Waits until the dialog shows `wanted` (each key of it), then answers what it shows. */
async function settles(driver, wanted, what) {
  let seen;
  await until(async () => {
    seen = await dialogState(driver);
    return Object.entries(wanted).every(([key, value]) => JSON.stringify(seen[key]) === JSON.stringify(value));
  }).catch(() => {});
  for (const [key, value] of Object.entries(wanted)) assert.deepEqual(seen[key], value, `${what}: ${key} (${JSON.stringify(seen)})`);
  return seen;
}

describe('the paste dialog choices', () => {
  let app;
  let id;
  let pointer;
  before(async () => {
    assert.ok(serverUri, 'VELNOR_TEST_MONGODB_URI is not set: run the tests through scripts/test-env.sh');
    ({ app, id } = await connectedApp(serverUri, 'Paste FerretDB'));
    const { driver } = app;
    for (const database of [SOURCE, TARGET]) {
      await bridgeCall(driver, 'drop_database', { id, database }).catch(() => {});
      await bridgeCall(driver, 'insert_document', {
        id,
        database,
        collection: NAME,
        source: '{_id: 1}',
      });
    }
    await openWorkspace(driver, id, NAME, SOURCE);
    pointer = await realPointer(app.pid());
  });
  after(async () => {
    if (!app) return;
    for (const database of [SOURCE, TARGET]) await bridgeCall(app.driver, 'drop_database', { id, database }).catch(() => {});
    await app.close();
  });

  /** Opens the paste of the source onto the target, where the name exists, and waits for the question. */
  async function openPaste(driver) {
    await driver.executeScript(
      (source, target) => {
        const model = window.__velnorWorkspace;
        model.copyCollection(source);
        void model.dialogs.open('paste', { source, target });
      },
      { id, database: SOURCE, collection: NAME },
      { id, database: TARGET },
    );
    await dialogNamed(driver, 'Paste collection');
    await until(() => driver.executeScript((text) => document.querySelector('.paste-status')?.textContent === text, MODE_QUESTION), {
      message: 'the mode question',
    });
    focusWindow();
  }

  async function closePaste(driver) {
    press('Escape');
    await until(() => driver.findElements(By.css('[role="dialog"]')).then((found) => found.length === 0), {
      message: 'the paste dialog to close',
    });
  }

  /** Presses the radio labelled `label` with the real pointer, once it stands still in view. */
  async function pressRadio(driver, label) {
    const element = await radio(driver, label);
    // As a user scrolls it into view on a small window.
    await driver.executeScript((element) => element.scrollIntoView({ block: 'nearest' }), element);
    await pointer.click(await steadyCentre(driver, element));
  }

  /** Moves the focus onto the radio labelled `label` by Tab from the name field. */
  async function tabToRadio(driver, label) {
    for (let step = 0; step < 12 && (await dialogState(driver)).focused !== label; step++) press('Tab');
    assert.equal((await dialogState(driver)).focused, label, `Tab reaches ${label}`);
  }

  // Each way of choosing: how the choice is made, and the radio it leaves chosen and focused.
  const ways = [
    {
      name: 'a press on Append',
      choose: (driver) => pressRadio(driver, 'Append'),
      chosen: 'Append',
    },
    {
      name: 'a press on Replace',
      choose: (driver) => pressRadio(driver, 'Replace'),
      chosen: 'Replace',
    },
    {
      name: 'Space on Append',
      choose: async (driver) => {
        await tabToRadio(driver, 'Append');
        press('space');
      },
      chosen: 'Append',
    },
    {
      name: 'an arrow from Append to Replace',
      choose: async (driver) => {
        await tabToRadio(driver, 'Append');
        press('Down');
      },
      chosen: 'Replace',
    },
  ];
  const modes = ['Append', 'Replace'];
  const duplicates = ['Overwrite', 'Skip', 'New _id'];
  const shownWith = (chosen) => (chosen === 'Append' ? [...modes, ...duplicates] : modes);

  for (const [width, height] of [
    [800, 600],
    [1000, 700],
  ]) {
    for (const way of ways)
      it(`${way.name} at ${width}×${height} keeps the focus on the radio, and a Space after it leaves the name alone`, async () => {
        const { driver } = app;
        await windowAt(driver, width, height);
        await openPaste(driver);
        try {
          await way.choose(driver);
          const wanted = {
            name: NAME,
            choices: shownWith(way.chosen),
            checked: [way.chosen],
            focused: way.chosen,
          };
          await settles(driver, wanted, `${way.name}, chosen`);
          await screenshot(driver, `paste-${width}x${height}-${way.chosen.toLowerCase()}`);
          press('space');
          // Space on a checked radio changes nothing; wait for the page to have had the key.
          await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
          await settles(driver, wanted, `${way.name}, then Space`);
        } finally {
          await closePaste(driver);
        }
      });

    it(`chooses each rule for an existing _id by a press and by keys at ${width}×${height}`, async () => {
      const { driver } = app;
      await windowAt(driver, width, height);
      await openPaste(driver);
      try {
        await pressRadio(driver, 'Append');
        await settles(driver, { checked: ['Append'], focused: 'Append' }, 'Append');
        for (const rule of ['Skip', 'New _id', 'Overwrite']) {
          await pressRadio(driver, rule);
          await settles(driver, { name: NAME, checked: ['Append', rule], focused: rule }, `a press on ${rule}`);
        }
        await screenshot(driver, `paste-${width}x${height}-overwrite`);
        // From Overwrite by the arrow, then Space on the choice: the focus stays in the group.
        press('Down');
        await settles(driver, { checked: ['Append', 'Skip'], focused: 'Skip' }, 'the arrow to Skip');
        press('space');
        await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
        await settles(
          driver,
          {
            name: NAME,
            choices: shownWith('Append'),
            checked: ['Append', 'Skip'],
            focused: 'Skip',
          },
          'Space on Skip',
        );
        assert.equal(await driver.executeScript(() => document.querySelector('.paste-status')?.textContent), '');
      } finally {
        await closePaste(driver);
      }
    });
  }
});
