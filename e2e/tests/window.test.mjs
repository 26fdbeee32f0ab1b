import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { execFileSync } from 'node:child_process';
import { launch, until } from '../lib/app.mjs';

describe('the main window', () => {
  let app;
  before(async () => {
    app = await launch();
  });
  after(async () => {
    await app?.close();
  });

  it('shows the front end from the embedded files', async () => {
    const { driver } = app;
    assert.equal(await driver.getTitle(), 'Velnor');
    assert.equal(await driver.getCurrentUrl(), 'velnor://app/index.html');
    const header = await until(() =>
      driver.executeScript(() => document.querySelector('.brand-mark')?.getAttribute('src') ?? null),
    );
    assert.equal(header, '/velnor.svg');
  });

  it('opens at 1200x780 and is never smaller than 800x600', async () => {
    const { driver } = app;
    const initial = await driver.manage().window().getRect();
    assert.equal(initial.width, 1200);
    assert.equal(initial.height, 780);
    await driver.manage().window().setRect({ width: 500, height: 400 });
    const shrunk = await until(async () => {
      const rect = await driver.manage().window().getRect();
      return rect.width !== 1200 ? rect : null;
    }, { message: 'the window to change size' });
    assert.deepEqual([shrunk.width, shrunk.height], [800, 600]);
    await driver.manage().window().setRect({ width: 1400, height: 900 });
    const grown = await until(async () => {
      const rect = await driver.manage().window().getRect();
      return rect.width === 1400 ? rect : null;
    }, { message: 'the window to grow' });
    assert.equal(grown.height, 900);
  });

  it('carries the native title "Velnor"', () => {
    const ids = execFileSync('xdotool', ['search', '--name', '^Velnor$']).toString().trim().split('\n');
    assert.ok(ids.length >= 1 && ids[0] !== '');
  });
});
