// The updater client's state machine over the three update commands, driven
// through the scripted bridge (the back end's updater needs a signed release
// service, which the back-end tests cover) with fake timers for the schedule.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deliverPush } from '../src/app/bridge';
import type { UpdateCheck } from '../src/app/commandTypes';
import { CHECK_INTERVAL_MS, FIRST_CHECK_DELAY_MS, createUpdaterClient, type UpdatePhase } from '../src/app/updates/updaterClient';
import { scriptedBridge, settle } from './scriptedBridge';

const RELEASE: UpdateCheck = {
  status: 'available',
  version: '0.8.0',
  currentVersion: '0.7.0',
  notes: '### Fixed\n- A fix.',
  date: '2026-12-20T10:00:00Z',
};
const NEWER: UpdateCheck = { ...RELEASE, version: '0.8.1' };

function setup() {
  const bridge = scriptedBridge();
  const options = { automatic: true, blocker: '' };
  const announced: string[] = [];
  const updates = createUpdaterClient({
    client: bridge.client,
    automatic: () => options.automatic,
    blocker: () => options.blocker,
    onAvailable: (version) => announced.push(version),
  });
  const count = (command: 'check_for_update' | 'download_update' | 'install_update') => bridge.sent(command).length;
  /** Pushes one progress message on the channel of the latest download call. */
  const push = (message: unknown) => {
    const channel = String(bridge.sent('download_update').at(-1)?.progress);
    expect(channel).toMatch(/^__CHANNEL__:\d+$/);
    return deliverPush(Number(channel.split(':')[1]), JSON.stringify(message));
  };
  /** Drives the client to `phase` through the commands. */
  const reach = async (phase: UpdatePhase) => {
    const checked = async (answer: UpdateCheck) => {
      void updates.check();
      await bridge.answer('check_for_update', answer);
    };
    switch (phase) {
      case 'checking':
        void updates.check();
        await settle();
        break;
      case 'available':
        await checked(RELEASE);
        break;
      case 'current':
        await checked({ status: 'current' });
        break;
      case 'unsupported':
        await checked({ status: 'unsupported' });
        break;
      case 'managed':
        await checked({ status: 'managed', packageFormat: 'deb' });
        break;
      case 'failed':
        void updates.check();
        await bridge.refuse('check_for_update', 'Could not check for updates: offline');
        break;
      case 'downloading':
        await reach('available');
        void updates.download();
        await settle();
        break;
      case 'ready':
        await reach('downloading');
        await bridge.answer('download_update', null);
        break;
      case 'installing':
        await reach('ready');
        void updates.install();
        await settle();
        break;
      case 'installed':
        await reach('installing');
        await bridge.answer('install_update', { restartRequired: true });
        break;
      case 'idle':
        break;
    }
    expect(updates.state().phase).toBe(phase);
  };
  return { bridge, options, announced, updates, count, push, reach };
}

describe('check', () => {
  type Outcome = { answer: UpdateCheck } | { failure: string };
  const cases: Array<[string, UpdatePhase, Outcome, Record<string, unknown>, string[]]> = [
    ['nothing newer', 'idle', { answer: { status: 'current' } }, { phase: 'current' }, []],
    ['not a release package', 'idle', { answer: { status: 'unsupported' } }, { phase: 'unsupported' }, []],
    [
      'a system package',
      'idle',
      { answer: { status: 'managed', packageFormat: 'rpm' } },
      { phase: 'managed', packageFormat: 'rpm' },
      [],
    ],
    ['a release', 'idle', { answer: RELEASE }, { phase: 'available', available: RELEASE }, ['0.8.0']],
    ['the same release again', 'available', { answer: RELEASE }, { phase: 'available', available: RELEASE }, ['0.8.0']],
    ['a newer release', 'available', { answer: NEWER }, { phase: 'available', available: NEWER }, ['0.8.0', '0.8.1']],
    ['current after a release drops it', 'available', { answer: { status: 'current' } }, { phase: 'current' }, ['0.8.0']],
    ['a failure with nothing known', 'idle', { failure: 'offline' }, { phase: 'failed', error: 'offline' }, []],
    [
      'a failure keeps the known release',
      'available',
      { failure: 'offline' },
      { phase: 'available', available: RELEASE, error: 'offline' },
      ['0.8.0'],
    ],
    ['a retry after a failure', 'failed', { answer: { status: 'current' } }, { phase: 'current' }, []],
  ];
  it.each(cases)('%s', async (_name, from, outcome, expected, announced) => {
    const t = setup();
    await t.reach(from);
    void t.updates.check();
    await settle();
    expect(t.updates.state()).toEqual(from === 'available' ? { phase: 'checking', available: RELEASE } : { phase: 'checking' });
    if ('answer' in outcome) await t.bridge.answer('check_for_update', outcome.answer);
    else await t.bridge.refuse('check_for_update', outcome.failure);
    const { checkedAt, ...rest } = t.updates.state();
    expect(rest).toEqual(expected);
    expect(checkedAt).toBeInstanceOf(Date);
    expect(t.announced).toEqual(announced);
  });

  const ignored: UpdatePhase[] = ['checking', 'downloading', 'ready', 'installing', 'installed', 'unsupported', 'managed'];
  it.each(ignored)('is not started in phase %s', async (phase) => {
    const t = setup();
    await t.reach(phase);
    const before = t.updates.state();
    const sent = t.count('check_for_update');
    void t.updates.check();
    await settle();
    expect(t.count('check_for_update')).toBe(sent);
    expect(t.updates.state()).toBe(before);
  });
});

describe('download', () => {
  it('follows the progress channel and is ready only once the back end answers', async () => {
    const t = setup();
    await t.reach('downloading');
    expect(t.updates.state().progress).toEqual({ downloaded: 0, total: null });
    // Messages replace each other; a length may be missing.
    const messages = [
      { downloaded: 1000, total: null },
      { downloaded: 4000, total: 8000 },
      { downloaded: 8000, total: 8000 },
    ];
    for (const message of messages) {
      expect(t.push(message)).toBe(true);
      expect(t.updates.state()).toEqual({ phase: 'downloading', available: RELEASE, progress: message });
    }
    // Every byte has arrived but the back end has not reported the signature
    // verified: installing is not possible yet.
    void t.updates.install();
    await settle();
    expect(t.count('install_update')).toBe(0);
    await t.bridge.answer('download_update', null);
    expect(t.updates.state()).toEqual({ phase: 'ready', available: RELEASE });
    // The channel is closed with the download.
    expect(t.push({ downloaded: 1, total: 1 })).toBe(false);
  });

  it.each([
    ['a failed request', 'Could not download the update: Download request failed with status: 404 Not Found'],
    ['a bad signature', 'Could not download the update: signature verification failed'],
  ])('after %s goes back to the release with the error', async (_name, failure) => {
    const t = setup();
    await t.reach('downloading');
    t.push({ downloaded: 10, total: 100 });
    await t.bridge.refuse('download_update', failure);
    expect(t.updates.state()).toEqual({ phase: 'available', available: RELEASE, error: failure });
    // A new attempt starts from nothing.
    void t.updates.download();
    await settle();
    expect(t.count('download_update')).toBe(2);
    expect(t.updates.state().progress).toEqual({ downloaded: 0, total: null });
  });

  it.each<UpdatePhase>(['idle', 'checking', 'current', 'failed', 'downloading', 'ready', 'installed'])(
    'is not started in phase %s',
    async (phase) => {
      const t = setup();
      await t.reach(phase);
      const sent = t.count('download_update');
      void t.updates.download();
      await settle();
      expect(t.count('download_update')).toBe(sent);
      expect(t.updates.state().phase).toBe(phase);
    },
  );
});

describe('install', () => {
  it('is refused while the blocker gives a reason, and runs once it does not', async () => {
    const t = setup();
    await t.reach('ready');
    t.options.blocker = 'Background jobs are running. Wait for them to finish or stop them.';
    await t.updates.install();
    expect(t.count('install_update')).toBe(0);
    expect(t.updates.state()).toEqual({ phase: 'ready', available: RELEASE, error: t.options.blocker });
    t.options.blocker = '';
    void t.updates.install();
    await settle();
    expect(t.count('install_update')).toBe(1);
    expect(t.updates.state()).toEqual({ phase: 'installing', available: RELEASE });
  });

  const answers: Array<[string, { answer: unknown } | { failure: string }, Record<string, unknown>]> = [
    ['a manual restart is needed', { answer: { restartRequired: true } }, { phase: 'installed', available: RELEASE }],
    ['the new copy took over', { answer: { restartRequired: false } }, { phase: 'installing', available: RELEASE }],
    [
      'a failed install',
      { failure: 'Could not install the update: read-only file system' },
      { phase: 'available', available: RELEASE, error: 'Could not install the update: read-only file system' },
    ],
  ];
  it.each(answers)('%s', async (_name, outcome, expected) => {
    const t = setup();
    await t.reach('installing');
    if ('answer' in outcome) await t.bridge.answer('install_update', outcome.answer);
    else await t.bridge.refuse('install_update', outcome.failure);
    expect(t.updates.state()).toEqual(expected);
  });

  it('after a failure needs a new download', async () => {
    const t = setup();
    await t.reach('installing');
    await t.bridge.refuse('install_update', 'Could not install the update: disk full');
    void t.updates.install();
    await settle();
    expect(t.count('install_update')).toBe(1);
    void t.updates.download();
    await settle();
    expect(t.count('download_update')).toBe(2);
  });

  it.each<UpdatePhase>(['idle', 'available', 'downloading', 'installing', 'installed'])(
    'is not started in phase %s',
    async (phase) => {
      const t = setup();
      await t.reach(phase);
      const sent = t.count('install_update');
      void t.updates.install();
      await settle();
      expect(t.count('install_update')).toBe(sent);
    },
  );
});

describe('schedule', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('checks 10 seconds after start and then every 6 hours', async () => {
    const t = setup();
    t.updates.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_DELAY_MS - 1);
    expect(t.count('check_for_update')).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.count('check_for_update')).toBe(1);
    await t.bridge.answer('check_for_update', { status: 'current' });
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS - 1);
    expect(t.count('check_for_update')).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.count('check_for_update')).toBe(2);
    await t.bridge.answer('check_for_update', { status: 'current' });
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(t.count('check_for_update')).toBe(3);
    t.updates.dispose();
    await vi.advanceTimersByTimeAsync(3 * CHECK_INTERVAL_MS);
    expect(t.count('check_for_update')).toBe(3);
  });

  it('reads the setting at each scheduled moment', async () => {
    const t = setup();
    t.options.automatic = false;
    t.updates.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_DELAY_MS);
    expect(t.count('check_for_update')).toBe(0);
    t.options.automatic = true;
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(t.count('check_for_update')).toBe(1);
  });

  it('does not start a second check while one is still running', async () => {
    const t = setup();
    t.updates.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_DELAY_MS);
    void t.updates.check();
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS);
    expect(t.count('check_for_update')).toBe(1);
    await t.bridge.answer('check_for_update', RELEASE);
    expect(t.updates.state().phase).toBe('available');
  });

  it('stops for good once a check says the copy cannot update itself', async () => {
    const t = setup();
    t.updates.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_DELAY_MS);
    await t.bridge.answer('check_for_update', { status: 'managed', packageFormat: 'deb' });
    await vi.advanceTimersByTimeAsync(4 * CHECK_INTERVAL_MS);
    expect(t.count('check_for_update')).toBe(1);
  });

  it('dispose before the first check leaves nothing scheduled', async () => {
    const t = setup();
    t.updates.start();
    t.updates.dispose();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_DELAY_MS + CHECK_INTERVAL_MS);
    expect(t.count('check_for_update')).toBe(0);
  });
});
