import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  USER_SETTINGS_KEY,
  createUserSettingsStore,
  defaultUserSettings,
  isValidUserSettings,
  normalizeUserSettings,
  type UserSettings,
} from '../src/app/settings/UserSettings';

const base = { version: 1, uiFontSize: 14, resultFontSize: 12, rowDensity: 'comfortable', showBsonTypes: true };

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe('stored record', () => {
  it('starts from the defaults and writes nothing until the first change', () => {
    const store = createUserSettingsStore(localStorage);
    expect(store.settings()).toEqual(defaultUserSettings);
    expect(localStorage.getItem(USER_SETTINGS_KEY)).toBeNull();

    store.update({ ...store.settings(), uiFontSize: 16 });
    expect(JSON.parse(localStorage.getItem(USER_SETTINGS_KEY)!)).toEqual({ ...base, uiFontSize: 16 });
    expect(localStorage.getItem(USER_SETTINGS_KEY)).not.toMatch(/\s/);
    expect(store.error()).toBe('');
  });

  it.each([
    ['an unknown member', JSON.stringify({ ...base, colour: 'red' })],
    ['version 2', JSON.stringify({ ...base, version: 2 })],
    ['a fractional font size', JSON.stringify({ ...base, uiFontSize: 14.5 })],
    ['a font size above the range', JSON.stringify({ ...base, uiFontSize: 19 })],
    ['a missing required member', JSON.stringify({ version: 1, uiFontSize: 14, resultFontSize: 12, rowDensity: 'compact' })],
    ['empty filter modes', JSON.stringify({ ...base, enabledFilterModes: [] })],
    ['repeated filter modes', JSON.stringify({ ...base, enabledFilterModes: ['source', 'source'] })],
    ['a budget written as text', JSON.stringify({ ...base, resultBudgetMib: '128' })],
    ['a three-digit colour', JSON.stringify({ ...base, valueColors: { string: '#fff' } })],
    [
      'an own __proto__ member',
      '{"version":1,"uiFontSize":14,"resultFontSize":12,"rowDensity":"compact","showBsonTypes":true,"__proto__":{}}',
    ],
    ['null', 'null'],
    ['a list', '[1,2]'],
    ['text that is not JSON', '{"version":1,'],
  ])('keeps unreadable stored data (%s) byte for byte until a reset', (_, text) => {
    localStorage.setItem(USER_SETTINGS_KEY, text);
    const store = createUserSettingsStore(localStorage);
    expect(store.settings()).toEqual(defaultUserSettings);
    expect(store.error()).toBe(
      'Saved display settings are invalid or unsupported. Saved data is untouched. Changes apply only this session until you choose Reset display defaults.',
    );
    expect(store.writesSuspended()).toBe(true);

    store.update({ ...store.settings(), rowDensity: 'compact' });
    store.setValueColor('string', '#123456');
    expect(store.settings().rowDensity).toBe('compact');
    expect(store.settings().valueColors).toEqual({ string: '#123456' });
    expect(localStorage.getItem(USER_SETTINGS_KEY)).toBe(text);
    expect(store.error()).toBe(
      'Saved display settings are invalid or unsupported. Saved data is untouched. Changes apply only this session until you choose Reset display defaults.',
    );

    // A restart finds the same text and still runs on defaults.
    expect(createUserSettingsStore(localStorage).settings()).toEqual(defaultUserSettings);

    store.reset();
    expect(localStorage.getItem(USER_SETTINGS_KEY)).toBe(JSON.stringify(defaultUserSettings));
    expect(store.error()).toBe('');
    expect(store.writesSuspended()).toBe(false);
  });

  it('loads a valid record normalised but leaves the stored text alone', () => {
    const text = JSON.stringify({
      ...base,
      valueColors: { csUuid: '#ABCDEF', string: '#A0B0C0' },
      defaultFilterMode: 'source',
      enabledFilterModes: ['visual', 'chips'],
    });
    localStorage.setItem(USER_SETTINGS_KEY, text);
    const store = createUserSettingsStore(localStorage);
    expect(store.settings().valueColors).toEqual({ legacyUuid: '#abcdef', string: '#a0b0c0' });
    expect(store.settings().defaultFilterMode).toBe('visual');
    expect(store.error()).toBe('');
    expect(localStorage.getItem(USER_SETTINGS_KEY)).toBe(text);

    store.update({ ...store.settings(), showBsonTypes: false });
    expect(JSON.parse(localStorage.getItem(USER_SETTINGS_KEY)!).valueColors).toEqual({
      legacyUuid: '#abcdef',
      string: '#a0b0c0',
    });
  });

  it('reports unreachable storage and retries it only on reset', () => {
    const store = createUserSettingsStore(undefined);
    expect(store.error()).toBe(
      'Display settings storage is unavailable. Changes apply only this session. Reset display defaults retries storage.',
    );
    store.update({ ...store.settings(), uiFontSize: 13 });
    expect(store.settings().uiFontSize).toBe(13);
    expect(store.error()).toBe(
      'Display settings storage is unavailable. Changes apply only this session. Reset display defaults retries storage.',
    );
    store.reset();
    expect(store.error()).toBe(
      'Could not save display settings. Changes apply only this session; storage may be unavailable or full.',
    );
    expect(store.writesSuspended()).toBe(true);

    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    const refused = createUserSettingsStore(localStorage);
    expect(refused.error()).toBe(
      'Display settings storage is unavailable. Changes apply only this session. Reset display defaults retries storage.',
    );
    expect(refused.writesSuspended()).toBe(true);
  });

  it('reports a failed write and clears the report after the next successful one', () => {
    const store = createUserSettingsStore(localStorage);
    const write = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    store.update({ ...store.settings(), uiFontSize: 17 });
    expect(store.settings().uiFontSize).toBe(17);
    expect(store.error()).toBe(
      'Could not save display settings. Changes apply only this session; storage may be unavailable or full.',
    );
    expect(store.writesSuspended()).toBe(false);

    write.mockRestore();
    store.update({ ...store.settings(), uiFontSize: 18 });
    expect(store.error()).toBe('');
    expect(JSON.parse(localStorage.getItem(USER_SETTINGS_KEY)!).uiFontSize).toBe(18);
  });
});

describe('changes', () => {
  it.each<[string, Partial<Record<keyof UserSettings, unknown>>]>([
    ['explorer width 150', { explorerWidth: 150 }],
    ['toast duration 0', { toastDurationSeconds: 0 }],
    ['a shell path of 4097 code units', { mongoshPath: 'x'.repeat(4097) }],
    ['a shell path with NUL', { mongoshPath: '/usr/bin/mongosh\u0000' }],
    ['an upper-case theme', { theme: 'Light' }],
    ['a theme starting with a hyphen', { theme: '-dark' }],
    ['an unknown value type colour', { valueColors: { text: '#ffffff' } }],
    ['a summary template with a control character', { objectSummaryTemplate: 'a\u0007b' }],
  ])('ignores an update with %s', (_, change) => {
    const store = createUserSettingsStore(localStorage);
    store.update({ ...store.settings(), ...change } as UserSettings);
    expect(store.settings()).toEqual(defaultUserSettings);
    expect(store.error()).toBe('');
    expect(localStorage.getItem(USER_SETTINGS_KEY)).toBeNull();
  });

  it('accepts the edges of every range', () => {
    expect(
      isValidUserSettings({
        ...base,
        uiFontSize: 12,
        resultFontSize: 18,
        theme: 'custom:a'.padEnd(71, 'z'),
        mongoshPath: 'x'.repeat(4096),
        explorerWidth: 600,
        toastDurationSeconds: 60,
        resultBudgetMib: 32,
        objectSummaryTemplate: 'tab\there\r\n',
        valueColors: { csUuid: '#00ff00' },
      }),
    ).toBe(true);
    expect(isValidUserSettings({ ...base, theme: 'custom:a'.padEnd(72, 'z') })).toBe(false);
  });

  it('sets and clears value colours, dropping an emptied colour map', () => {
    const store = createUserSettingsStore(localStorage);
    store.setValueColor('date', '#FF00AA');
    expect(store.settings().valueColors).toEqual({ date: '#ff00aa' });
    store.setValueColor('date', 'red');
    expect(store.settings().valueColors).toEqual({ date: '#ff00aa' });
    store.setValueColor('date');
    expect(store.settings().valueColors).toBeUndefined();
    expect(JSON.parse(localStorage.getItem(USER_SETTINGS_KEY)!)).toEqual(base);
  });

  it('keeps the shell path and property-save choice through a reset', () => {
    const store = createUserSettingsStore(localStorage);
    store.update({
      ...store.settings(),
      theme: 'light',
      mongoshPath: '/opt/mongosh',
      immediatePropertySave: false,
      explorerWidth: 320,
      toastPosition: 'bottom-left',
      valueColors: { string: '#010203' },
    });
    store.reset();
    expect(store.settings()).toEqual({ ...base, mongoshPath: '/opt/mongosh', immediatePropertySave: false });
    expect(JSON.parse(localStorage.getItem(USER_SETTINGS_KEY)!)).toEqual(store.settings());
  });

  it('normalises colours: the legacy name wins over the C# one, and an empty map disappears', () => {
    const record = { ...base, valueColors: { csUuid: '#111111', legacyUuid: '#222222' } } as UserSettings;
    expect(normalizeUserSettings(record).valueColors).toEqual({ legacyUuid: '#222222' });
    expect(record.valueColors).toEqual({ csUuid: '#111111', legacyUuid: '#222222' });
    expect('valueColors' in normalizeUserSettings({ ...base, valueColors: {} } as UserSettings)).toBe(false);
  });
});
