import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { launch, until } from '../lib/app.mjs';

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../frontend/dist');
const assets = readdirSync(path.join(dist, 'assets'));
const bundle = '/assets/' + assets.find((f) => /^index-.*\.js$/.test(f));
const styles = '/assets/' + assets.find((f) => /^index-.*\.css$/.test(f));
const notices = '/assets/' + assets.find((f) => /^_virtual_velnor-notices-.*\.js$/.test(f));
const sha = (file) =>
  `'sha256-${createHash('sha256')
    .update(readFileSync(path.join(dist, file)))
    .digest('base64')}'`;
const expectedPolicy =
  `default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; ` + `script-src 'self' ${sha(notices)} ${sha(bundle)}`;

describe('the embedded front-end files, through the real web view', () => {
  let app;
  before(async () => {
    app = await launch();
    await until(() => app.driver.executeScript(() => document.readyState === 'complete'));
  });
  after(async () => {
    await app?.close();
  });

  // Fetches a path from the page and reports what the asset server answered.
  const request = (target) =>
    app.driver.executeAsyncScript((target, done) => {
      fetch(target)
        .then(async (r) =>
          done({
            status: r.status,
            type: r.headers.get('content-type'),
            policy: r.headers.get('content-security-policy'),
            body: await r.text(),
          }),
        )
        .catch((e) => done({ error: String(e) }));
    }, target);

  const page = readFileSync(path.join(dist, 'index.html'), 'utf8');
  const cases = [
    { path: '/', type: 'text/html', body: page, policy: true },
    { path: '/index', type: 'text/html', body: page, policy: true },
    { path: '/index%2Ehtml', type: 'text/html', body: page, policy: true },
    { path: '/Index.html', type: 'text/html', body: page, policy: true },
    { path: '/connections', type: 'text/html', body: page, policy: true },
    { path: `${styles}?x=1#top`, type: 'text/css', file: styles },
    { path: '/velnor.svg/', type: 'image/svg+xml', file: '/velnor.svg' },
    { path: bundle, type: 'text/javascript', file: bundle },
    { path: notices, type: 'text/javascript', file: notices },
  ];
  for (const c of cases) {
    it(`answers ${c.path}`, async () => {
      const answer = await request(c.path);
      assert.equal(answer.status, 200);
      assert.equal(answer.type, c.type);
      const body = c.body ?? readFileSync(path.join(dist, c.file), 'utf8');
      assert.equal(answer.body, body);
      assert.equal(answer.policy, c.policy ? expectedPolicy : null);
    });
  }

  it('loads the notices module only on demand, and once', async () => {
    // The page names only the bundle and the style sheet; the bundle reaches
    // the notices through a dynamic import alone.
    const bundleText = readFileSync(path.join(dist, bundle), 'utf8');
    const noticesName = path.basename(notices);
    assert.ok(!page.includes(noticesName));
    const quoted = '["\'`]\\./' + noticesName.replace(/[.]/g, '\\.') + '["\'`]';
    assert.match(bundleText, new RegExp('import\\(' + quoted + '\\)'));
    assert.doesNotMatch(bundleText, new RegExp('import[^(]*' + quoted));
    const same = await app.driver.executeAsyncScript((done) => {
      Promise.all([window.__velnorLoadNotices(), window.__velnorLoadNotices()]).then(
        ([a, b]) => done({ schema: a.schemaVersion, same: a === b }),
        (e) => done({ error: String(e) }),
      );
    });
    assert.deepEqual(same, { schema: 1, same: true });
  });

  it('refuses inline scripts and images from other origins', async () => {
    const result = await app.driver.executeAsyncScript((done) => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(script);
      const load = (src) =>
        new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve('loaded');
          img.onerror = () => resolve('blocked');
          img.src = src;
        });
      const pixel =
        'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
      // The inline script would have run as it was added; the reports of the
      // refusals arrive as events of their own, waited for here (a missing
      // one ends the wait after 5 s, and the assertions below name it).
      const reported = () =>
        violations.some((d) => d.startsWith('script-src')) &&
        violations.filter((d) => d.startsWith('img-src') || d.startsWith('default-src')).length >= 2;
      const until = Date.now() + 5000;
      Promise.all([load(pixel), load('http://127.0.0.1:9/x.png'), load('/velnor.svg')]).then((images) => {
        const finish = () =>
          reported() || Date.now() > until
            ? done({ inline: window.__inlineRan === true, images, violations })
            : setTimeout(finish, 10);
        finish();
      });
    });
    assert.equal(result.inline, false);
    assert.deepEqual(result.images, ['blocked', 'blocked', 'loaded']);
    assert.ok(result.violations.some((d) => d.startsWith('script-src')));
    assert.ok(result.violations.filter((d) => d.startsWith('img-src') || d.startsWith('default-src')).length >= 2);
  });
});
