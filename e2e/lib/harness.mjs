// Mounts one front-end component in the running program's page: the
// test-only harness bundle (frontend/harness, built on demand and never
// embedded) is injected through WebDriver, whose scripts are not bound by the
// page's security policy, and its styles are added as a style element. The
// component then runs under the page's real style sheet and command bridge.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../frontend');
const output = path.join(frontend, 'dist-harness');

function newestSource(dir) {
  let newest = 0;
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    newest = Math.max(newest, entry.isDirectory() ? newestSource(full) : statSync(full).mtimeMs);
  }
  return newest;
}

let bundle;
/** The harness script and styles, rebuilt when a front-end source is newer than the last build. */
export function harnessBundle() {
  if (bundle) return bundle;
  const script = path.join(output, 'harness.js');
  const sources = Math.max(
    newestSource(path.join(frontend, 'src')),
    newestSource(path.join(frontend, 'harness')),
    statSync(path.join(frontend, 'vite.harness.config.ts')).mtimeMs,
  );
  if (!existsSync(script) || statSync(script).mtimeMs < sources) {
    execFileSync('npm', ['run', '--silent', 'build:harness'], { cwd: frontend, stdio: ['ignore', 'ignore', 'inherit'] });
  }
  const styles = path.join(output, 'harness.css');
  bundle = { script: readFileSync(script, 'utf8'), styles: existsSync(styles) ? readFileSync(styles, 'utf8') : '' };
  return bundle;
}

/** Installs the harness in the page once (again after a reload). */
export async function installHarness(driver) {
  const present = await driver.executeScript(() => Boolean(window.__velnorHarness));
  if (present) return;
  const { script, styles } = harnessBundle();
  await driver.executeScript(script);
  await driver.executeScript((css) => {
    const sheet = document.createElement('style');
    sheet.dataset.harness = '';
    sheet.textContent = css;
    document.head.appendChild(sheet);
  }, styles);
}

/**
 * Mounts `name` with `props`; each name in `callbacks` becomes a prop whose
 * calls are recorded (read them with `harnessCalls`).
 */
export async function mountComponent(driver, name, props = {}, callbacks = []) {
  await installHarness(driver);
  await driver.executeScript((n, p, c) => window.__velnorHarness.mount(n, p, c), name, props, callbacks);
}

export function setComponentProps(driver, props) {
  return driver.executeScript((p) => window.__velnorHarness.setProps(p), props);
}

/** The recorded calls of one callback prop; arguments that cannot cross WebDriver come back empty. */
export function harnessCalls(driver, callback) {
  return driver.executeScript((c) => window.__velnorHarness.calls[c] ?? [], callback);
}

export function unmountComponent(driver) {
  return driver.executeScript(() => window.__velnorHarness?.unmount());
}

/** Runs one of the harness's probes (frontend/harness/components.tsx) and returns its JSON answer. */
export function probe(driver, name, ...args) {
  return driver.executeScript((n, a) => window.__velnorHarness.probe(n, ...a), name, args);
}
