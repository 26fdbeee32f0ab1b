// The interface kit in the real window: the settings dialog (a modal dialog)
// under the keyboard and the pointer, the application menu placed inside the
// window, settings kept across a restart, and the light and dark schemes.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { after, describe, it } from 'node:test';
import { inflateSync } from 'node:zlib';
import { By, Key, Origin } from 'selenium-webdriver';
import { launch, makeHome, programForSuite, removeHome, until, untilFrame } from '../lib/app.mjs';
import { screenshotsWanted, shotPath } from '../lib/screenshots.mjs';

const dark = { background: '#17191e', surface: '#1d2026', panel: '#22262d', text: '#e8eaed' };
const light = { background: '#f6f7f9', surface: '#ffffff', panel: '#ffffff', text: '#1f2328' };

/** What has focus, named by id, accessible name or text. */
function focused(driver) {
  return driver.executeScript(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return 'body';
    return element.id || element.getAttribute('aria-label') || element.textContent.trim();
  });
}

async function openAppMenu(driver) {
  // A fresh launch answers WebDriver before the page has rendered its frame.
  const toggle = await until(() => driver.findElements(By.css('.app-menu-toggle')).then((found) => found[0]), {
    message: 'the application menu button',
  });
  await toggle.click();
  return until(() => driver.findElements(By.css('[role="menu"]')).then((found) => found[0]), {
    message: 'the application menu',
  });
}

async function openSettings(driver) {
  const menu = await openAppMenu(driver);
  const entries = await menu.findElements(By.css('[role="menuitem"]'));
  for (const entry of entries) {
    if ((await entry.getText()) === 'Settings') {
      await entry.click();
      break;
    }
  }
  return until(() => driver.findElements(By.css('[role="dialog"]')).then((found) => found[0]), {
    message: 'the settings dialog',
  });
}

async function dialogCount(driver) {
  return (await driver.findElements(By.css('[role="dialog"]'))).length;
}

async function chooseTheme(driver, id, scheme) {
  await driver.findElement(By.css(`#appearance-theme option[value="${id}"]`)).click();
  await until(
    async () => (await driver.executeScript(() => document.documentElement.style.getPropertyValue('--theme-scheme'))) === scheme,
    { message: `the ${scheme} scheme` },
  );
  assert.equal(await dialogCount(driver), 1, 'the dialog stays open');
}

async function closeDialog(driver) {
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await until(async () => (await dialogCount(driver)) === 0, { message: 'the dialog to close' });
}

/** Computed colours of the page, as "#rrggbb". */
function computedScheme(driver) {
  return driver.executeScript(() => {
    const hex = (color) => {
      const [r, g, b] = color.match(/\d+/g).map(Number);
      return `#${[r, g, b].map((part) => part.toString(16).padStart(2, '0')).join('')}`;
    };
    const root = getComputedStyle(document.documentElement);
    return {
      scheme: root.getPropertyValue('--theme-scheme').trim(),
      colorScheme: root.colorScheme,
      variable: root.getPropertyValue('--theme-background').trim(),
      background: hex(root.backgroundColor),
      text: hex(root.color),
      surface: hex(getComputedStyle(document.querySelector('.workspace-header')).backgroundColor),
      wordmark: hex(getComputedStyle(document.querySelector('.brand-wordmark')).color),
    };
  });
}

/** Decodes an 8-bit RGB or RGBA, non-interlaced PNG (what WebDriver screenshots are). */
function decodePng(buffer) {
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString('ascii', offset + 4, offset + 8);
    const body = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8, 'bit depth');
      assert.equal(body[12], 0, 'interlace');
      channels = { 2: 3, 6: 4 }[body[9]];
      assert.ok(channels, `colour type ${body[9]}`);
    } else if (type === 'IDAT') {
      data.push(body);
    }
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const value = raw[y * (stride + 1) + 1 + x];
      const left = x >= channels ? pixels[y * stride + x - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const corner = y > 0 && x >= channels ? pixels[(y - 1) * stride + x - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = left;
      else if (filter === 2) predicted = up;
      else if (filter === 3) predicted = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - corner;
        const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - corner)];
        predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
      }
      pixels[y * stride + x] = (value + predicted) & 0xff;
    }
  }
  return {
    width,
    height,
    at(x, y) {
      const i = y * stride + x * channels;
      return `#${[pixels[i], pixels[i + 1], pixels[i + 2]].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
    },
  };
}

/** Takes a screenshot of the window, decodes it, and keeps it for a person to look at when screenshots are wanted. */
async function screenshot(driver, name) {
  // The capture shows the last painted frame: let the latest changes reach the screen first.
  await driver.executeAsyncScript((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  const png = Buffer.from(await driver.takeScreenshot(), 'base64');
  if (screenshotsWanted) writeFileSync(shotPath(`velnor-kit-${name}.png`), png);
  return decodePng(png);
}

describe('the interface kit in the window', () => {
  const program = programForSuite();

  it('keeps Tab and Shift+Tab inside a dialog, ignores the backdrop, closes on Escape and returns focus', async () => {
    const { driver } = program.current();
    await openSettings(driver);
    assert.equal(await focused(driver), 'settings-tab-appearance');
    const backward = [];
    for (let i = 0; i < 2; i++) {
      await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
      backward.push(await focused(driver));
    }
    assert.deepEqual(backward, ['Reset display defaults', 'Close']);
    const forward = [];
    for (let i = 0; i < 3; i++) {
      await driver.actions().sendKeys(Key.TAB).perform();
      forward.push(await focused(driver));
    }
    assert.deepEqual(forward, ['Reset display defaults', 'settings-tab-appearance', 'appearance-theme']);

    // A press on the backdrop, beside the box, neither closes the dialog nor moves focus.
    await driver.actions().move({ x: 12, y: 12, origin: Origin.VIEWPORT }).click().perform();
    assert.equal(await dialogCount(driver), 1);
    assert.equal(await focused(driver), 'appearance-theme');

    await closeDialog(driver);
    assert.equal(await focused(driver), 'Application menu');

    // Closing from the dialog's own button gives focus back the same way.
    await openSettings(driver);
    await driver.findElement(By.xpath('//div[@role="dialog"]//button[text()="Close"]')).click();
    await until(async () => (await dialogCount(driver)) === 0, { message: 'the dialog to close' });
    assert.equal(await focused(driver), 'Application menu');
  });

  it('keeps a menu opened at the bottom-right corner inside the window, also when the window shrinks', async () => {
    const { driver } = program.current();
    // The only menu of the frame so far is the application menu, which opens
    // below its button: the button is moved into the bottom-right corner.
    assert.equal(await dialogCount(driver), 0);
    await driver.executeScript(() => {
      const button = document.querySelector('.app-menu-toggle');
      Object.assign(button.style, { position: 'fixed', right: '2px', bottom: '2px', zIndex: '100' });
    });
    await openAppMenu(driver);
    const placed = () =>
      driver.executeScript(() => {
        const box = document.querySelector('[role="menu"]').getBoundingClientRect();
        return { left: box.left, top: box.top, right: box.right, bottom: box.bottom, width: innerWidth, height: innerHeight };
      });
    const first = await placed();
    assert.ok(first.left >= 8 && first.top >= 8, JSON.stringify(first));
    assert.equal(first.right, first.width - 8);
    assert.equal(first.bottom, first.height - 8);
    // The menu takes focus on its first enabled entry.
    assert.equal(await focused(driver), 'New workspace');

    await driver.manage().window().setRect({ width: 800, height: 600 });
    const second = await until(
      async () => {
        const now = await placed();
        return now.width === 800 && now.right <= 800 - 8 ? now : null;
      },
      { message: 'the menu to follow the smaller window' },
    );
    assert.ok(second.left >= 8 && second.top >= 8, JSON.stringify(second));
    assert.equal(second.right, 800 - 8);
    assert.equal(second.bottom, second.height - 8);
    await screenshot(driver, 'menu-corner');

    await driver.actions().sendKeys(Key.ESCAPE).perform();
    assert.equal((await driver.findElements(By.css('[role="menu"]'))).length, 0);
    assert.equal(await focused(driver), 'Application menu');
    await driver.executeScript(() => document.querySelector('.app-menu-toggle').removeAttribute('style'));
  });

  it('applies the dark and the light scheme to the page and the screen', async () => {
    const { driver } = program.current();
    await driver.manage().window().setRect({ width: 1200, height: 780 });
    await until(() => driver.executeScript(() => innerWidth === 1200 && innerHeight === 780), {
      message: 'the window at its first size',
    });
    const shown = await computedScheme(driver);
    assert.deepEqual(shown, {
      scheme: 'dark',
      colorScheme: 'dark',
      variable: dark.background,
      background: dark.background,
      text: dark.text,
      surface: dark.surface,
      wordmark: '#ffffff',
    });
    let shot = await screenshot(driver, 'dark');
    // Header, main area and status bar in the palette's colours.
    assert.equal(shot.at(600, 8), dark.surface);
    assert.equal(shot.at(600, shot.height / 2), dark.background);

    await openSettings(driver);
    await chooseTheme(driver, 'light', 'light');
    shot = await screenshot(driver, 'light-dialog');
    // The box is the panel colour; the backdrop darkens the page around it.
    assert.equal(shot.at(shot.width / 2, shot.height / 2 - 40), light.panel);
    assert.notEqual(shot.at(12, shot.height / 2), light.background);
    await closeDialog(driver);

    assert.deepEqual(await computedScheme(driver), {
      scheme: 'light',
      colorScheme: 'light',
      variable: light.background,
      background: light.background,
      text: light.text,
      surface: light.surface,
      wordmark: '#0b0d10',
    });
    shot = await screenshot(driver, 'light');
    assert.equal(shot.at(600, 8), light.surface);
    assert.equal(shot.at(600, shot.height / 2), light.background);

    await openSettings(driver);
    await chooseTheme(driver, 'default', 'dark');
    await screenshot(driver, 'dark-dialog');
    await closeDialog(driver);
    assert.equal((await computedScheme(driver)).background, dark.background);
  });
});

describe('settings across a restart', () => {
  const home = makeHome();
  after(() => removeHome(home));

  it('comes back with the theme chosen before the program ended', async () => {
    const first = await launch({ home });
    try {
      await untilFrame(first.driver);
      await openSettings(first.driver);
      await chooseTheme(first.driver, 'light', 'light');
      await closeDialog(first.driver);
    } finally {
      await first.close();
    }

    const second = await launch({ home });
    try {
      const { driver } = second;
      await untilFrame(driver);
      const scheme = await until(() => driver.executeScript(() => document.documentElement.style.getPropertyValue('--theme-scheme')), {
        message: 'the theme',
      });
      assert.equal(scheme, 'light');
      assert.equal((await computedScheme(driver)).background, light.background);
      await openSettings(driver);
      assert.equal(await driver.findElement(By.id('appearance-theme')).getAttribute('value'), 'light');
      await closeDialog(driver);
    } finally {
      await second.close();
    }
  });
});
