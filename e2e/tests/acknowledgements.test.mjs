// "Third-party software" in the real window: opened from the release-notes
// dialog of the status bar's version item, its notices module is fetched only
// when a view asks for it, and only once; every text shows as plain text. And
// the generated notices themselves: the front end's production packages and
// the Debian packages of every library the built program loads (ldd), texts
// keyed by digest, components in root-locale order, and the copy the install
// rule puts next to the program.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, readdirSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { binary, launch, until } from '../lib/app.mjs';
import { focusedLabel, screenshot } from '../lib/frame.mjs';
import { dialogNamed, keys } from '../lib/workspaceUi.mjs';
import { debianLicence } from '../../scripts/notices.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const dist = path.join(root, 'frontend/dist');
const moduleFile = readdirSync(path.join(dist, 'assets')).find((file) => /^_virtual_velnor-notices-.*\.js$/.test(file));
const sha256 = (data) => createHash('sha256').update(data).digest('hex');

// The program, started for automation, notes every embedded file it serves
// (VELNOR_ASSET_LOG): the page's own resource timing does not cover the
// program's address scheme.
const assetLog = path.join(mkdtempSync(path.join(tmpdir(), 'velnor-acknowledgements-')), 'assets.log');
/** How often the page has fetched the notices module. */
const fetches = () =>
  (existsSync(assetLog) ? readFileSync(assetLog, 'utf8') : '').split('\n').filter((key) => key === '/assets/' + moduleFile).length;

/** Focuses a button of the open dialog by its text and presses Enter, as a keyboard user would. */
async function press(driver, label) {
  const button = await until(
    () => driver.findElements(By.xpath(`//div[@role="dialog"]//button[normalize-space()="${label}"]`)).then((found) => found[0]),
    { message: `the button ${label}` },
  );
  await driver.executeScript((element) => element.focus(), button);
  await keys(driver, Key.ENTER);
}

const article = (driver) =>
  until(() => driver.findElements(By.css('article.third-party-text')).then((found) => found[0]), {
    message: 'the notices text',
    timeout: 60000,
  });

describe('third-party software in the window', () => {
  let app;
  before(async () => {
    app = await launch({ env: { VELNOR_ASSET_LOG: assetLog } });
    await until(() => app.driver.findElements(By.css('.update-status > .status-bar-item')).then((found) => found.length > 0));
  });
  after(async () => {
    await app?.close();
    rmSync(path.dirname(assetLog), { recursive: true, force: true });
  });

  it('fetches the notices only for a view, once, and shows their texts as plain text', async () => {
    const { driver } = app;
    const notices = JSON.parse(readFileSync(path.join(root, 'build/third-party/notices.json'), 'utf8'));
    assert.ok(moduleFile, 'the front-end build holds the notices module');
    // The page itself was served and noted.
    assert.match(readFileSync(assetLog, 'utf8'), /^\/index\.html$/m);
    assert.equal(fetches(), 0);

    await driver.findElement(By.css('.update-status > .status-bar-item')).click();
    await dialogNamed(driver, 'What’s new in Velnor');
    await press(driver, 'Third-party software');
    const dialog = await dialogNamed(driver, 'Third-party software');
    assert.equal(await focusedLabel(driver), 'View full third-party notices');
    // The release notes step aside while it shows.
    assert.equal(
      await driver.findElements(By.css('[role="dialog"][aria-label="What’s new in Velnor"]')).then((f) => f[0].isDisplayed()),
      false,
    );
    await screenshot(driver, 'acknowledgements-overview');
    assert.equal(fetches(), 0);

    await press(driver, 'View full third-party notices');
    let text = await article(driver);
    // Several megabytes of text to lay out: a loaded machine may take a while.
    await until(async () => (await focusedLabel(driver)) === 'Full third-party notices', {
      message: 'the focus on the notices',
      timeout: 60000,
    });
    assert.equal(fetches(), 1);
    // Every shared text once, as text: no element inside any of them, and each
    // equal to the stored text (so "<year>" and "<name at host>" stay visible).
    const shown = await driver.executeScript(
      (element) => ({
        headings: element.querySelectorAll('section.third-party-notice > h4').length,
        texts: [...element.querySelectorAll('section.third-party-notice > pre')].map((pre) => [
          pre.childElementCount,
          pre.textContent,
        ]),
        scope: element.querySelectorAll(':scope > p')[1].textContent,
      }),
      text,
    );
    const named = new Set(notices.components.flatMap((component) => component.notices.map((notice) => notice.text)));
    assert.equal(shown.headings, named.size);
    assert.equal(shown.scope, notices.scope);
    assert.ok(shown.texts.every(([children]) => children === 0));
    const markup = shown.texts.map(([, value]) => value).filter((value) => /<[a-z][^>]*>/.test(value));
    assert.ok(markup.length > 0, 'some real notice holds text that looks like markup');
    const stored = new Set(Object.values(notices.texts));
    assert.ok(shown.texts.every(([, value]) => stored.has(value)));
    await screenshot(driver, 'acknowledgements-full-notices');

    // Back, then the other view: no second fetch, and focus where it was left.
    await press(driver, 'Back to acknowledgements');
    await until(async () => (await focusedLabel(driver)) === 'View full third-party notices', { message: 'the focus back' });
    await press(driver, 'Covered source');
    text = await article(driver);
    assert.equal(await text.getAttribute('aria-label'), 'Covered source');
    assert.equal(await text.findElement(By.css('h3')).getText(), 'Covered source');
    await screenshot(driver, 'acknowledgements-covered-source');
    await press(driver, 'Back to acknowledgements');
    await until(async () => (await focusedLabel(driver)) === 'Covered source', { message: 'the focus back on Covered source' });

    // Escape closes the whole dialog; the release notes come back with the focus on their button.
    await keys(driver, Key.ESCAPE);
    await until(async () => !(await dialog.isDisplayed().catch(() => false)), { message: 'the dialog to close' });
    await until(async () => (await focusedLabel(driver)) === 'Third-party software', { message: 'the focus on the button' });

    // Opened again: the page keeps the module, nothing is fetched again.
    await press(driver, 'Third-party software');
    await press(driver, 'View full third-party notices');
    await article(driver);
    assert.equal(fetches(), 1);
    await keys(driver, Key.ESCAPE);
  });
});

describe('the generated notices', () => {
  let notices;
  before(async () => {
    ({ notices } = await import(pathToFileURL(path.join(dist, 'assets', moduleFile)).href));
  });

  it('list every production package of the front end and of the shell runner', () => {
    const expected = ['frontend', 'backend/shell-runner']
      .flatMap((folder) => Object.entries(JSON.parse(readFileSync(path.join(root, folder, 'package-lock.json'), 'utf8')).packages))
      .filter(([where, entry]) => where !== '' && !entry.dev && !entry.devOptional)
      .map(([where, entry]) => `npm:${entry.name ?? where.split('node_modules/').pop()}@${entry.version}`)
      .sort();
    assert.ok(expected.some((id) => id.startsWith('npm:acorn@')));
    const listed = notices.components
      .filter((component) => component.kind === 'npm')
      .map((component) => component.id)
      .sort();
    assert.ok(expected.length > 0);
    assert.deepEqual(listed, expected);
  });

  it('list the Debian package of every library the built program loads, and no other', () => {
    const libraries = execFileSync('ldd', [binary], { encoding: 'utf8' })
      .split('\n')
      .map((line) => /=>\s*(\/\S+)/.exec(line)?.[1] ?? /^\s*(\/\S+)\s+\(/.exec(line)?.[1])
      .filter(Boolean)
      .map((library) => realpathSync(library));
    assert.ok(libraries.some((library) => library.includes('libmongoc')));
    // One question for all: dpkg may know a file under /lib or under /usr/lib.
    const names = libraries.flatMap((library) => [library, library.startsWith('/usr/') ? library.slice(4) : '/usr' + library]);
    let answer = '';
    try {
      answer = execFileSync('dpkg-query', ['-S', ...names], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    } catch (error) {
      answer = String(error.stdout ?? ''); // some of the two spellings are unknown
    }
    const owner = new Map();
    for (const line of answer.split('\n')) {
      const match = /^([^:,\s]+)[^ ]*: (\/.*)$/.exec(line);
      if (match) owner.set(match[2], match[1]);
    }
    const owners = new Set();
    for (const library of libraries) {
      const found = owner.get(library) ?? owner.get(library.startsWith('/usr/') ? library.slice(4) : '/usr' + library);
      assert.ok(found, `a package holds ${library}`);
      owners.add(found);
    }
    const listed = notices.components.filter((component) => component.kind === 'Debian');
    assert.deepEqual(listed.map((component) => component.name).sort(), [...owners].sort());
    for (const component of listed) {
      const version = execFileSync('dpkg-query', ['-W', '-f', '${Version}', component.name], { encoding: 'utf8' });
      assert.equal(component.id, `deb:${component.name}@${version}`);
      const copyright = readFileSync(`/usr/share/doc/${component.name}/copyright`, 'utf8');
      assert.equal(notices.texts[component.notices[0].text], copyright);
    }
  });

  it('key texts by their digest, name each one, sort the components and record the inputs', () => {
    const keys = Object.keys(notices.texts);
    assert.deepEqual(keys, [...keys].sort());
    for (const [key, text] of Object.entries(notices.texts)) assert.equal(sha256(Buffer.from(text, 'utf8')), key);
    const named = new Set(notices.components.flatMap((c) => [...c.notices, ...(c.sourceFiles ?? [])].map((file) => file.text)));
    assert.deepEqual([...named].sort(), keys);
    const ids = notices.components.map((component) => component.id);
    const collator = new Intl.Collator('und');
    for (let i = 1; i < ids.length; i++) assert.ok(collator.compare(ids[i - 1], ids[i]) <= 0, `${ids[i - 1]} before ${ids[i]}`);
    assert.equal(new Set(ids).size, ids.length);
    assert.deepEqual(
      notices.components.filter((component) => component.kind === 'Theme').map((component) => component.name),
      ['Catppuccin', 'Gruvbox', 'Tokyo Night'],
    );
    for (const [input, digest] of Object.entries(notices.inputs))
      assert.equal(sha256(readFileSync(path.join(root, input))), digest, input);
    assert.ok('frontend/package-lock.json' in notices.inputs && 'frontend/src/app/theme/themePalette.ts' in notices.inputs);
  });

  it('take a Debian package\u2019s licence from its copyright file', () => {
    const dep5 = (...paragraphs) =>
      ['Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/', ...paragraphs].join('\n\n');
    const cases = [
      [
        'the licence of "Files: *", wherever it stands',
        dep5('Files: src/x.c\nLicense: ISC', 'Files: *\nCopyright: 2020 A\nLicense: Apache-2.0\n Text.'),
        'Apache-2.0',
      ],
      [
        'every licence named, once each, without "Files: *"',
        dep5('Files: a/*\nLicense: MIT', 'Files: b/*\nLicense: BSD-3-clause', 'Files: c/*\nLicense: MIT'),
        'MIT AND BSD-3-clause',
      ],
      [
        'a stand-alone licence paragraph is not a file\u2019s',
        dep5('Files: *\nLicense: LGPL-2+', 'License: LGPL-2+\n The text.'),
        'LGPL-2+',
      ],
      ['a free-form file', 'This package was debianized by someone.\n\nCopyright: 1999 B', 'see the copyright file'],
    ];
    for (const [name, text, licence] of cases) assert.equal(debianLicence(text), licence, name);
  });

  it('are installed with the program as third-party/notices.json', () => {
    const prefix = mkdtempSync(path.join(tmpdir(), 'velnor-acknowledgements-install-'));
    try {
      execFileSync('cmake', ['--install', path.join(root, 'build'), '--prefix', prefix], { stdio: 'ignore' });
      const installed = path.join(prefix, 'share/velnor/third-party/notices.json');
      assert.ok(existsSync(path.join(prefix, 'bin/velnor')));
      assert.deepEqual(JSON.parse(readFileSync(installed, 'utf8')), notices);
    } finally {
      rmSync(prefix, { recursive: true, force: true });
    }
  });
});
