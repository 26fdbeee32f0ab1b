// The version item of the status bar and its "What’s new" dialog: labels and
// status texts by state, the release list, the once-after-an-upgrade opening,
// and the update flow driven from the dialog's buttons over the scripted bridge.
import { cleanup, fireEvent, render, screen } from '@solidjs/testing-library';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it } from 'vitest';
import { deliverPush } from '../src/app/bridge';
import { ClientContext } from '../src/app/clientContext';
import type { AvailableRelease, UpdateState } from '../src/app/updates/updaterClient';
import { createUpdaterClient } from '../src/app/updates/updaterClient';
import { parseChangelog } from '../src/app/updates/releaseNotes';
import {
  SEEN_VERSION_KEY,
  VersionItem,
  considerUpgrade,
  downloadLine,
  releaseList,
  statusLine,
  versionLabel,
} from '../src/app/updates/VersionItem';
import { scriptedBridge, settle } from './scriptedBridge';

afterEach(() => {
  cleanup();
  document.body.innerHTML = '';
});

const RELEASE: AvailableRelease = {
  status: 'available',
  version: '0.8.0',
  currentVersion: '0.7.0',
  notes: 'Shell tabs.\n\n### New\n- A shell tab.\n### Fixed\n- `$match` previews.',
  date: null,
};
const known = (phase: UpdateState['phase'], extra: Partial<UpdateState> = {}): UpdateState => ({
  phase,
  available: RELEASE,
  ...extra,
});

describe('texts by state', () => {
  const labels: Array<[string, UpdateState, string | undefined, string]> = [
    ['idle with a version', { phase: 'idle' }, '0.7.0', 'v0.7.0'],
    ['idle without a version', { phase: 'idle' }, undefined, 'Updates'],
    ['current', { phase: 'current', checkedAt: new Date() }, '0.7.0', 'v0.7.0'],
    ['a release', known('available'), '0.7.0', 'Update available: 0.8.0'],
    ['checking with a release known', known('checking'), '0.7.0', 'Update available: 0.8.0'],
    ['downloading without a length', known('downloading', { progress: { downloaded: 5, total: null } }), '0.7.0', 'Downloading…'],
    ['downloading with a zero length', known('downloading', { progress: { downloaded: 5, total: 0 } }), '0.7.0', 'Downloading…'],
    ['downloading', known('downloading', { progress: { downloaded: 333, total: 1000 } }), '0.7.0', 'Downloading 33%'],
    ['downloading beyond the length', known('downloading', { progress: { downloaded: 2000, total: 1000 } }), '', 'Downloading 100%'],
    ['ready', known('ready'), '0.7.0', 'Update ready: 0.8.0'],
    ['installing', known('installing'), '0.7.0', 'Installing update…'],
    ['installed', known('installed'), '0.7.0', 'Restart to use 0.8.0'],
  ];
  it.each(labels)('item label: %s', (_name, state, version, label) => {
    expect(versionLabel(state, version)).toBe(label);
  });

  const checkedAt = new Date(2026, 11, 14, 9, 5);
  const time = checkedAt.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  const released = new Date('2026-12-20T10:00:00Z').toLocaleDateString(undefined, {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
  });
  const lines: Array<[string, UpdateState, string]> = [
    ['idle', { phase: 'idle' }, 'Not checked yet.'],
    ['checking', { phase: 'checking' }, 'Checking for updates…'],
    [
      'unsupported',
      { phase: 'unsupported' },
      "This copy was not installed from a Velnor release package, so it can't update itself. Development builds are always in this state.",
    ],
    [
      'managed deb',
      { phase: 'managed', packageFormat: 'deb' },
      'This DEB installation is managed by your system package manager. Download a newer .deb package and install it with apt. Velnor does not install updates for this package type. No Velnor package repository is configured by the installer.',
    ],
    [
      'managed rpm',
      { phase: 'managed', packageFormat: 'rpm' },
      'This RPM installation is managed by your system package manager. Download a newer .rpm package and install it with dnf. Velnor does not install updates for this package type. No Velnor package repository is configured by the installer.',
    ],
    ['current', { phase: 'current', checkedAt }, `Velnor is up to date. Checked at ${time}.`],
    ['failed', { phase: 'failed', error: 'offline', checkedAt }, ''],
    ['available without a date', known('available'), 'Velnor 0.8.0 is available.'],
    [
      'downloading with a date',
      { phase: 'downloading', available: { ...RELEASE, date: '2026-12-20T10:00:00Z' } },
      `Velnor 0.8.0 is available, released ${released}.`,
    ],
    ['installing', known('installing'), 'Velnor 0.8.0 is available.'],
    ['ready', known('ready'), 'Velnor 0.8.0 is downloaded and verified. Install when you’re ready to restart.'],
    ['installed', known('installed'), 'Velnor 0.8.0 is installed. Close and reopen Velnor to use it.'],
  ];
  it.each(lines)('status line: %s', (_name, state, line) => {
    expect(statusLine(state)).toBe(line);
  });

  const downloads: Array<[string, { downloaded: number; total: number | null }, string]> = [
    ['no length', { downloaded: 10, total: null }, 'Downloading…'],
    ['part of the length', { downloaded: 3 * 1048576, total: 12.26 * 1048576 }, 'Downloading 3.0 MB of 12.3 MB'],
    ['every byte', { downloaded: 5 * 1048576, total: 5 * 1048576 }, 'Verifying the download…'],
  ];
  it.each(downloads)('download line: %s', (_name, progress, head) => {
    expect(downloadLine(known('downloading', { progress }))).toBe(
      `${head} You can keep working; downloading will not restart Velnor.`,
    );
  });
});

describe('release list', () => {
  const history = parseChangelog(
    [
      '## 0.9.0 — 2027-01-01',
      '- Later',
      '## 0.8.0 — 2026-12-20',
      '- Eight',
      '## 0.7.0 — 2026-12-01',
      '- Seven',
      '## 0.6.0 — 2026-09-15',
      '- Six',
    ].join('\n'),
  );
  const versions = (state: UpdateState, version: string | undefined, upgrade: boolean) =>
    releaseList(history, version, state, upgrade).map((notes) => `${notes.version}:${notes.changes[0]?.text ?? ''}`);
  const cases: Array<[string, UpdateState, string | undefined, boolean, string[]]> = [
    [
      'nothing known: up to the running version, newest first',
      { phase: 'idle' },
      '0.8.0',
      false,
      ['0.8.0:Eight', '0.7.0:Seven', '0.6.0:Six'],
    ],
    ['unknown version', { phase: 'idle' }, undefined, false, []],
    ['unknown version with a release', known('available'), undefined, false, ['0.8.0:A shell tab.']],
    ['a release leads with its own notes', known('available'), '0.7.0', false, ['0.8.0:A shell tab.', '0.7.0:Seven', '0.6.0:Six']],
    [
      'a release already in the history is not listed twice',
      known('ready'),
      '0.8.0',
      false,
      ['0.8.0:A shell tab.', '0.7.0:Seven', '0.6.0:Six'],
    ],
    ['after an upgrade the release is left out', known('available'), '0.7.0', true, ['0.7.0:Seven', '0.6.0:Six']],
  ];
  it.each(cases)('%s', (_name, state, version, upgrade, expected) => {
    expect(versions(state, version, upgrade)).toEqual(expected);
  });
});

/** A storage over a map; `broken` makes every access throw. */
function memoryStorage(entries: Record<string, string> = {}, broken = false): Storage & { data: Map<string, string> } {
  const data = new Map(Object.entries(entries));
  const guard = () => {
    if (broken) throw new Error('storage disabled');
  };
  return {
    data,
    get length() {
      return data.size;
    },
    clear: () => data.clear(),
    key: (index) => [...data.keys()][index] ?? null,
    getItem: (key) => (guard(), data.get(key) ?? null),
    setItem: (key, value) => (guard(), void data.set(key, value)),
    removeItem: (key) => void data.delete(key),
  };
}

describe('notes after an upgrade', () => {
  const history = parseChangelog('## 0.7.0 — 2026-12-01\n- Seven\n## 0.6.0 — 2026-09-15\n- Six');
  const cases: Array<[string, string | undefined, string | undefined, boolean, string | undefined]> = [
    ['first run: stored, not shown', '0.7.0', undefined, false, '0.7.0'],
    ['an upgrade with notes', '0.7.0', '0.6.0', true, '0.7.0'],
    ['an upgrade without notes in the history', '0.7.1', '0.7.0', false, '0.7.1'],
    ['the same version again', '0.7.0', '0.7.0', false, '0.7.0'],
    ['a downgrade keeps the newer seen version', '0.6.0', '0.7.0', false, '0.7.0'],
    ['an unreadable stored version counts as none', '0.7.0', 'latest', false, '0.7.0'],
    ['an unknown running version changes nothing', undefined, '0.6.0', false, '0.6.0'],
    ['a running version that is not three numbers', '0.7.0-dev', '0.6.0', false, '0.6.0'],
  ];
  it.each(cases)('%s', (_name, version, stored, opens, after) => {
    const storage = memoryStorage(stored === undefined ? {} : { [SEEN_VERSION_KEY]: stored });
    expect(considerUpgrade(version, storage, history)).toBe(opens);
    expect(storage.data.get(SEEN_VERSION_KEY)).toBe(after);
  });
  it('without a working storage it never opens', () => {
    expect(considerUpgrade('0.7.0', memoryStorage({ [SEEN_VERSION_KEY]: '0.6.0' }, true), history)).toBe(false);
    expect(considerUpgrade('0.7.0', undefined, history)).toBe(false);
  });
});

describe('the item and its dialog', () => {
  function mount(options: { version?: string; storage?: Storage } = {}) {
    const bridge = scriptedBridge();
    const [blocker, setBlocker] = createSignal('');
    const updates = createUpdaterClient({
      client: bridge.client,
      automatic: () => true,
      blocker,
      onAvailable: () => {},
    });
    render(() => (
      <ClientContext.Provider value={bridge.client}>
        <footer class="status-bar">
          <VersionItem
            updates={updates}
            version={'version' in options ? options.version : '0.7.0'}
            blocker={blocker}
            storage={options.storage}
          />
        </footer>
      </ClientContext.Provider>
    ));
    const item = () => document.querySelector<HTMLButtonElement>('.update-status > .status-bar-item')!;
    const dialog = () => document.querySelector<HTMLElement>(`[role="dialog"][aria-label="What’s new in Velnor"]`);
    const button = (name: string) => screen.queryByRole('button', { name }) as HTMLButtonElement | null;
    return { bridge, updates, setBlocker, item, dialog, button };
  }

  it('opens on a click, lists the releases and gives focus back on closing', async () => {
    const t = mount();
    expect(t.item().textContent).toBe('v0.7.0');
    expect(t.item().getAttribute('aria-expanded')).toBe('false');
    expect(t.item().hasAttribute('data-state')).toBe(false);
    fireEvent.click(t.item());
    await settle();
    expect(t.dialog()).not.toBeNull();
    expect(t.item().getAttribute('aria-expanded')).toBe('true');
    expect(t.dialog()!.querySelector('.release-intro')!.textContent).toBe('You’re running Velnor v0.7.0.');
    const sections = [...t.dialog()!.querySelectorAll<HTMLDetailsElement>('.release-section')];
    expect(sections.length).toBeGreaterThan(0);
    expect(sections.map((section) => section.open)).toEqual(sections.map((_, index) => index === 0));
    expect(sections[0].querySelector('summary')!.textContent).toContain('v0.7.0');
    expect(sections[0].querySelector('.release-badge.installed')?.textContent).toBe('Installed');
    // The heading stands between the newest release and the ones before it.
    const earlier = t.dialog()!.querySelector('.release-earlier');
    expect(earlier?.textContent).toBe(sections.length > 1 ? 'Earlier releases' : undefined);
    expect(t.dialog()!.querySelector('[role="status"]')?.textContent).toBe('Not checked yet.');
    expect(t.button('Download update')).toBeNull();
    expect(t.button('Install and restart')).toBeNull();
    fireEvent.keyDown(t.dialog()!, { key: 'Escape' });
    await settle();
    expect(t.dialog()).toBeNull();
    expect(document.activeElement).toBe(t.item());
  });

  it('without a version lists no history', async () => {
    const t = mount({ version: undefined });
    expect(t.item().textContent).toBe('Updates');
    fireEvent.click(t.item());
    await settle();
    expect(t.dialog()!.querySelector('.release-intro')!.textContent).toBe('Release highlights and improvements.');
    expect(t.dialog()!.querySelector('.release-empty')!.textContent).toBe('Release notes are not available for this build.');
  });

  it('checks, downloads, waits for the verified package and installs', async () => {
    const t = mount();
    fireEvent.click(t.item());
    await settle();
    fireEvent.click(t.button('Check for updates')!);
    await settle();
    expect(t.button('Check for updates')!.disabled).toBe(true);
    await t.bridge.answer('check_for_update', RELEASE);
    expect(t.item().textContent).toBe('Update available: 0.8.0');
    expect(t.item().getAttribute('data-state')).toBe('running');
    const first = t.dialog()!.querySelector('.release-section')!;
    expect(first.querySelector('summary')!.textContent).toContain('v0.8.0');
    expect(first.querySelector('.release-badge.available')?.textContent).toBe('Available');
    expect([...first.querySelectorAll('.release-changes .release-badge')].map((badge) => badge.getAttribute('data-category'))).toEqual(
      ['new', 'fix'],
    );
    expect(first.querySelector('.release-changes code')?.textContent).toBe('$match');

    fireEvent.click(t.button('Download update')!);
    await settle();
    const bar = () => t.dialog()!.querySelector<HTMLProgressElement>('progress.update-progress')!;
    expect(t.item().textContent).toBe('Downloading…');
    expect(bar().hasAttribute('value')).toBe(false);
    expect(t.button('Download update')!.disabled).toBe(true);
    const channel = Number(String(t.bridge.sent('download_update')[0].progress).split(':')[1]);
    deliverPush(channel, JSON.stringify({ downloaded: 524288, total: 1048576 }));
    expect(t.item().textContent).toBe('Downloading 50%');
    expect(bar().value).toBe(50);
    deliverPush(channel, JSON.stringify({ downloaded: 1048576, total: 1048576 }));
    expect(t.dialog()!.textContent).toContain('Verifying the download…');
    // Nothing to install until the back end reports the package verified.
    expect(t.button('Install and restart')).toBeNull();

    await t.bridge.answer('download_update', null);
    expect(t.item().textContent).toBe('Update ready: 0.8.0');
    expect(t.button('Download update')).toBeNull();
    expect(t.button('Check for updates')!.disabled).toBe(true);
    t.setBlocker('Background jobs are running. Wait for them to finish or stop them.');
    expect(t.button('Install and restart')!.disabled).toBe(true);
    expect(t.dialog()!.textContent).toContain(
      'Background jobs are running. Wait for them to finish or stop them. Installing restarts Velnor.',
    );
    t.setBlocker('');
    expect(t.button('Install and restart')!.disabled).toBe(false);
    expect(t.dialog()!.textContent).not.toContain('Installing restarts Velnor.');

    fireEvent.click(t.button('Install and restart')!);
    await settle();
    const installing = document.querySelector<HTMLDialogElement>('dialog.update-install-dialog')!;
    expect(installing.getAttribute('aria-label')).toBe('Installing update');
    expect(installing.querySelector('[role="status"]')!.textContent).toBe(
      'Velnor will restart when installation finishes. Please wait.',
    );
    expect(installing.querySelector('progress')!.hasAttribute('value')).toBe(false);
    expect(t.item().textContent).toBe('Installing update…');
    // Nothing dismisses it, and nothing closes the notes meanwhile.
    const escape = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    let reachedWindow = false;
    const listener = () => (reachedWindow = true);
    window.addEventListener('keydown', listener);
    installing.dispatchEvent(escape);
    window.removeEventListener('keydown', listener);
    expect(reachedWindow).toBe(false);
    const cancel = new Event('cancel', { cancelable: true });
    installing.dispatchEvent(cancel);
    expect(cancel.defaultPrevented).toBe(true);
    expect(t.button('Close')!.disabled).toBe(true);
    fireEvent.keyDown(t.dialog()!, { key: 'Escape' });
    await settle();
    expect(t.dialog()).not.toBeNull();

    await t.bridge.refuse('install_update', 'Could not install the update: disk full');
    expect(document.querySelector('dialog.update-install-dialog')).toBeNull();
    expect(t.dialog()!.querySelector('.connection-error')!.textContent).toBe('Could not install the update: disk full');
    expect(t.button('Download update')!.disabled).toBe(false);
    expect(t.button('Install and restart')).toBeNull();
  });

  it('a managed installation offers the download page and says when the browser failed', async () => {
    const t = mount();
    fireEvent.click(t.item());
    await settle();
    fireEvent.click(t.button('Check for updates')!);
    await t.bridge.answer('check_for_update', { status: 'managed', packageFormat: 'deb' });
    expect(t.button('Check for updates')).toBeNull();
    const alert = () => t.dialog()!.querySelector('.connection-error')?.textContent;
    fireEvent.click(t.button('Open downloads')!);
    await t.bridge.refuse('open_downloads', 'Could not open the download page.');
    expect(alert()).toBe('Could not open your browser. Visit https://velnor.app/download/ for packages.');
    fireEvent.click(t.button('Open downloads')!);
    await settle();
    expect(alert()).toBeUndefined();
    await t.bridge.answer('open_downloads', null);
    expect(alert()).toBeUndefined();
  });

  it('opens by itself once after an upgrade, without the available release', async () => {
    const storage = memoryStorage({ [SEEN_VERSION_KEY]: '0.6.0' });
    const t = mount({ storage });
    await settle();
    expect(t.dialog()).not.toBeNull();
    expect(storage.data.get(SEEN_VERSION_KEY)).toBe('0.7.0');
    const summaries = () => [...t.dialog()!.querySelectorAll('.release-section summary strong')].map((s) => s.textContent);
    void t.updates.check();
    await t.bridge.answer('check_for_update', RELEASE);
    expect(summaries()[0]).toBe('v0.7.0');
    expect(summaries()).not.toContain('v0.8.0');
    // A click leaves the upgrade view: the release leads again.
    fireEvent.keyDown(t.dialog()!, { key: 'Escape' });
    await settle();
    fireEvent.click(t.item());
    await settle();
    expect(summaries()[0]).toBe('v0.8.0');
    cleanup();
    const again = mount({ storage });
    await settle();
    expect(again.dialog()).toBeNull();
  });
});
