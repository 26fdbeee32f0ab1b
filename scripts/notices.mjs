#!/usr/bin/env node
// Builds the licence notices of everything the program is made of, for the
// front end's notices module and for the installed third-party/notices.json:
//   - the production npm packages of the front end and of the shell runner
//     (backend/shell-runner, which the program carries to the MongoDB Shell),
//     as their package-lock.json files lock them, with the licence files of
//     the installed packages;
//   - the Debian packages of every shared library the executable loads (the
//     dynamic linker's view, ldd, of the program as linked), with their
//     copyright files and the common licence texts those files point to;
//   - the colour palettes the built-in themes adapt (third-party/themes.json).
// Identical texts are stored once, keyed by the SHA-256 of their UTF-8 bytes.
//
// Usage: node scripts/notices.mjs --binary <linked program> --out <notices.json>
// The output is rewritten only when an input changed (its digests, the
// linker's answer or the installed Debian packages), so a build that changed
// nothing here rebuilds nothing after it.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, renameSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const NOTICE_FILE = /^(licen[cs]e|copying|notice)([._-].*)?$/i;
const COMMON_LICENCE = /\/usr\/share\/common-licenses\/([A-Za-z0-9._+-]+)/g;

function argument(name) {
  const index = process.argv.indexOf(name);
  if (index < 0 || index + 1 >= process.argv.length) throw new Error(`notices: ${name} is required`);
  return process.argv[index + 1];
}

const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const readText = (file) => readFileSync(file).toString('utf8');
const run = (command, args) => execFileSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

/** Root-locale collation, code points breaking the ties it leaves. */
const collator = new Intl.Collator('und');
const byId = (a, b) => collator.compare(a.id, b.id) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

class TextStore {
  texts = new Map();
  add(text) {
    const key = sha256(Buffer.from(text, 'utf8'));
    this.texts.set(key, text);
    return key;
  }
  sorted() {
    return Object.fromEntries([...this.texts.keys()].sort().map((key) => [key, this.texts.get(key)]));
  }
}

// ---------------------------------------------------------------- npm packages

/** The production packages of the lock file that are installed. */
export function productionPackages(lock) {
  const found = [];
  for (const [where, entry] of Object.entries(lock.packages ?? {})) {
    if (where === '' || entry.dev || entry.devOptional || entry.link) continue;
    const name = entry.name ?? where.slice(where.lastIndexOf('node_modules/') + 'node_modules/'.length);
    found.push({ where, name, entry });
  }
  return found;
}

function npmComponents(store, folder) {
  const lock = JSON.parse(readText(path.join(folder, 'package-lock.json')));
  const components = [];
  for (const { where, name, entry } of productionPackages(lock)) {
    const dir = path.join(folder, where);
    // An optional package for another platform is locked but not installed.
    if (!existsSync(dir)) {
      if (entry.optional) continue;
      throw new Error(`notices: ${name} is locked but not installed; run scripts/setup.sh`);
    }
    const manifest = JSON.parse(readText(path.join(dir, 'package.json')));
    const files = readdirSync(dir)
      .filter((file) => NOTICE_FILE.test(file) && statSync(path.join(dir, file)).isFile())
      .sort();
    if (files.length === 0) throw new Error(`notices: ${name} ships no licence file`);
    const license = entry.license ?? manifest.license ?? 'UNKNOWN';
    components.push({
      id: `npm:${name}@${entry.version}`,
      name,
      version: entry.version,
      kind: 'npm',
      license: typeof license === 'string' ? license : license.type,
      source: entry.resolved ?? `https://www.npmjs.com/package/${name}/v/${entry.version}`,
      ...(entry.integrity ? { integrity: entry.integrity } : {}),
      notices: files.map((file) => ({ path: file, text: store.add(readText(path.join(dir, file))) })),
    });
  }
  return components;
}

// ---------------------------------------------------------------- back end

/** The shared libraries the dynamic linker loads for `binary`, as real paths. */
export function loadedLibraries(binary) {
  const libraries = new Set();
  for (const line of run('ldd', [binary]).split('\n')) {
    const match = /=>\s*(\/\S+)/.exec(line) ?? /^\s*(\/\S+)\s+\(/.exec(line);
    if (match) libraries.add(realpathSync(match[1]));
  }
  return [...libraries].sort();
}

/** The Debian package of each library ("libc6", without architecture). */
function owningPackages(libraries) {
  const candidates = new Map();
  for (const library of libraries) {
    // With the merged /usr, dpkg may know the file under /lib rather than /usr/lib.
    const names = [library];
    if (library.startsWith('/usr/')) names.push(library.slice(4));
    else names.push('/usr' + library);
    candidates.set(library, names);
  }
  let answer = '';
  try {
    answer = run('dpkg-query', ['-S', ...[...candidates.values()].flat()]);
  } catch (error) {
    // dpkg-query fails when some name is unknown; the others are still answered.
    answer = String(error.stdout ?? '');
  }
  const owner = new Map();
  for (const line of answer.split('\n')) {
    const match = /^([^:,\s]+)(?::[a-z0-9]+)?(?:, [^:]+)*: (\/.*)$/.exec(line);
    if (match) owner.set(match[2], match[1]);
  }
  const packages = new Map();
  for (const [library, names] of candidates) {
    const pkg = names.map((name) => owner.get(name)).find(Boolean);
    if (!pkg) throw new Error(`notices: no Debian package holds ${library}`);
    packages.set(pkg, [...(packages.get(pkg) ?? []), library]);
  }
  return packages;
}

/** The licence a Debian copyright file declares: the one of "Files: *", else every one named. */
export function debianLicence(copyright) {
  if (!/^Format:/m.test(copyright)) return 'see the copyright file';
  const paragraphs = copyright.split(/\n\s*\n/);
  const named = [];
  let main;
  for (const paragraph of paragraphs) {
    const files = /^Files:\s*(.*)$/m.exec(paragraph);
    const licence = /^License:\s*(.+)$/m.exec(paragraph);
    if (!files || !licence) continue;
    const value = licence[1].trim();
    if (files[1].trim() === '*' && main === undefined) main = value;
    if (!named.includes(value)) named.push(value);
  }
  return main ?? (named.length > 0 ? named.join(' AND ') : 'see the copyright file');
}

function backendComponents(store, binary) {
  const libraries = loadedLibraries(binary);
  const packages = owningPackages(libraries);
  const names = [...packages.keys()].sort();
  const fields = '${Package}\t${Version}\t${source:Package}\t${source:Version}\t${Homepage}\n';
  const details = new Map();
  for (const line of run('dpkg-query', ['-W', '-f', fields, ...names]).split('\n')) {
    const [pkg, version, sourcePackage, sourceVersion, homepage] = line.split('\t');
    if (pkg && !details.has(pkg)) details.set(pkg, { version, sourcePackage, sourceVersion, homepage });
  }
  const components = [];
  for (const pkg of names) {
    const info = details.get(pkg);
    if (!info) throw new Error(`notices: dpkg-query knows nothing of ${pkg}`);
    const file = `/usr/share/doc/${pkg}/copyright`;
    if (!existsSync(file)) throw new Error(`notices: ${pkg} has no ${file}`);
    const copyright = readText(realpathSync(file));
    const notices = [{ path: 'debian/copyright', text: store.add(copyright) }];
    // The full texts the copyright file refers to instead of repeating them.
    const referenced = [...new Set([...copyright.matchAll(COMMON_LICENCE)].map((match) => match[1].replace(/[.,;)]+$/, '')))];
    for (const name of referenced.sort()) {
      const licence = `/usr/share/common-licenses/${name}`;
      if (existsSync(licence) && statSync(licence).isFile())
        notices.push({ path: licence, text: store.add(readText(licence)) });
    }
    const sourceVersion = info.sourceVersion || info.version;
    components.push({
      id: `deb:${pkg}@${info.version}`,
      name: pkg,
      version: info.version,
      kind: 'Debian',
      license: debianLicence(copyright),
      source: `https://sources.debian.org/src/${info.sourcePackage || pkg}/${sourceVersion}/`,
      note: `Loaded by the program as ${packages.get(pkg).map((library) => path.basename(library)).join(', ')}.`,
      notices,
    });
  }
  return components;
}

// ---------------------------------------------------------------- curated

function themeComponents(store, curated) {
  const themes = JSON.parse(readText(path.join(root, curated)));
  return themes.map((theme) => ({
    id: `theme:${theme.id}`,
    name: theme.name,
    version: theme.version,
    kind: 'Theme',
    license: theme.license,
    source: theme.source,
    note: theme.note,
    notices: theme.notices.map((notice) => ({
      path: notice.path,
      text: store.add(readText(path.join(root, path.dirname(curated), notice.file))),
    })),
  }));
}

// ---------------------------------------------------------------- main

const INPUTS = [
  'frontend/package.json',
  'frontend/package-lock.json',
  'backend/shell-runner/package.json',
  'backend/shell-runner/package-lock.json',
  'CMakeLists.txt',
  'scripts/packages.txt',
  'frontend/src/app/theme/themePalette.ts',
  'third-party/themes.json',
  'third-party/licences/tokyo-night.txt',
  'third-party/licences/gruvbox.txt',
  'third-party/licences/catppuccin.txt',
  'scripts/notices.mjs',
];

const SCOPE =
  'These notices cover the Velnor build for 64-bit Linux (x86_64): the production npm packages of the front end ' +
  'and of the shell runner the program gives the MongoDB Shell, as locked in frontend/package-lock.json and ' +
  'backend/shell-runner/package-lock.json, the Debian packages of every shared library the program loads ' +
  '(as the dynamic linker resolves them for the built executable, the system\u2019s C library included), and ' +
  'the colour palettes the built-in themes adapt. Build tools, test-only packages, the desktop services the ' +
  'program talks to at run time and the MongoDB servers and tools it connects to or starts are not included. ' +
  'Every library is linked dynamically from the system\u2019s packages: its source is at the address given ' +
  'with it, and installing another build of that package replaces it.';

function main() {
  const binary = path.resolve(argument('--binary'));
  const out = path.resolve(argument('--out'));
  const inputs = Object.fromEntries(INPUTS.map((input) => [input, sha256(readFileSync(path.join(root, input)))]));

  // What decides the content beyond the inputs: the linker's answer and the
  // installed Debian packages.
  const libraries = loadedLibraries(binary);
  let dpkgStatus = '';
  try {
    dpkgStatus = String(statSync('/var/lib/dpkg/status').mtimeMs);
  } catch {
    // Not a Debian system: the next step fails with its own message.
  }
  const key = sha256(JSON.stringify({ inputs, libraries, dpkgStatus }));
  const stamp = out + '.key';
  if (existsSync(out) && existsSync(stamp) && readText(stamp) === key) return;

  const store = new TextStore();
  const components = [
    ...npmComponents(store, path.join(root, 'frontend')),
    ...npmComponents(store, path.join(root, 'backend/shell-runner')),
    ...backendComponents(store, binary),
    ...themeComponents(store, 'third-party/themes.json'),
  ].sort(byId);
  const notices = { schemaVersion: 1, scope: SCOPE, inputs, components, texts: store.sorted() };
  mkdirSync(path.dirname(out), { recursive: true });
  writeFileSync(out + '.tmp', JSON.stringify(notices, null, 1) + '\n');
  renameSync(out + '.tmp', out);
  writeFileSync(stamp, key);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    main();
  } catch (error) {
    console.error(error instanceof Error ? error.message : String(error));
    process.exit(1);
  }
}
