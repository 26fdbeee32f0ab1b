// The stacking layers of the style sheet in the real web view: a pop-up list
// anchored to a field lies beneath notifications and modal dialogs, the
// floating filter-condition editor with the dialogs, context menus above
// dialogs and below notifications, and the hidden-characters tooltip above
// everything. A completion list closes when a dialog takes the focus, so the
// layers are not met together in a real flow: the test places one element of
// each class the program uses, styled by the program's own sheet, over one
// point and asks the browser which is on top.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { By } from 'selenium-webdriver';
import { launch, until } from '../lib/app.mjs';

describe('stacking layers', () => {
  let app;
  before(async () => {
    app = await launch();
    await until(() => app.driver.findElements(By.css('.connection-manager')).then((found) => found.length > 0));
  });
  after(async () => {
    await app?.close();
  });

  // [the lower layer, the upper layer]; later in the document the lower one comes last, so only its level keeps it under.
  const CASES = [
    ['completion-popup', 'toast-region'],
    ['completion-popup', 'dialog-backdrop'],
    ['stage-picker-popup', 'toast-region'],
    ['stage-picker-popup', 'dialog-backdrop'],
    ['status-bar', 'completion-popup'],
    ['completion-popup', 'filter-chip-editor'],
    ['dialog-backdrop', 'context-menu'],
    ['context-menu', 'toast-region'],
    ['context-menu', 'database-field-list'],
    ['toast-region', 'bson-hidden-tooltip'],
  ];

  for (const [lower, upper] of CASES) {
    it(`draws .${lower} beneath .${upper}`, async () => {
      const top = await app.driver.executeScript(
        (lower, upper) => {
          const place = (name) => {
            const element = document.createElement('div');
            element.className = name;
            element.dataset.stackingTest = name;
            // Only where it sits and that the browser's hit test sees it are the test's (the notification
            // region lets the pointer through); its level comes from the sheet.
            Object.assign(element.style, {
              position: 'fixed',
              inset: 'auto',
              left: '200px',
              top: '200px',
              width: '100px',
              height: '100px',
              display: 'block',
              visibility: 'visible',
              transform: 'none',
              pointerEvents: 'auto',
            });
            return element;
          };
          const upperElement = place(upper);
          const lowerElement = place(lower);
          document.body.append(upperElement, lowerElement);
          const found = document.elementFromPoint(250, 250)?.closest('[data-stacking-test]')?.dataset.stackingTest ?? null;
          upperElement.remove();
          lowerElement.remove();
          return found;
        },
        lower,
        upper,
      );
      assert.equal(top, upper);
    });
  }
});
