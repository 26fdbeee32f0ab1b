// The user's display and behaviour preferences: one versioned record kept in
// local storage, validated on load and on every change. Stored text that cannot
// be read is never overwritten except by an explicit reset.
import { createSignal, type Accessor } from 'solid-js';
import { toastPositions, type ToastPosition } from '../kit/toastOptions';
import { isBsonTypeName, type BsonTypeName } from '../values/bsonTypes';
import { effectiveFilterMode, filterModeNames, jsonFormats, type FilterMode, type JsonFormat } from '../values/displayOptions';
import { legacyUuidRepresentations, type LegacyUuidRepresentation } from '../values/legacyUuid';
import { isValidSummaryTemplate } from '../values/valueSummary';
import { resultBudgetChoices, type ResultBudgetMib } from '../workspace/queryDefaults';

export const USER_SETTINGS_KEY = 'quorbel.user-settings.v1';

export { defaultToastDurationSeconds, defaultToastPosition, toastPositions, type ToastPosition } from '../kit/toastOptions';

export type RowDensity = 'comfortable' | 'compact';

export interface UserSettings {
  version: 1;
  uiFontSize: number;
  resultFontSize: number;
  rowDensity: RowDensity;
  showBsonTypes: boolean;
  theme?: string;
  mongoshPath?: string;
  valueQuotes?: 'always' | 'never' | 'auto';
  valueColors?: Partial<Record<BsonTypeName, string>>;
  dateFormat?: 'iso' | 'utc' | 'local';
  showRelativeTime?: boolean;
  propertyOrder?: 'natural' | 'alphabetical';
  objectSummaryTemplate?: string;
  explorerWidth?: number;
  explorerNameDisplay?: 'wrap' | 'truncate';
  syncExplorer?: boolean;
  explorerSingleClick?: 'select' | 'existing' | 'open';
  explorerDoubleClick?: 'reuse' | 'new';
  immediatePropertySave?: boolean;
  toastDurationSeconds?: number;
  toastPosition?: ToastPosition;
  checkForUpdates?: boolean;
  resultBudgetMib?: ResultBudgetMib;
  enabledFilterModes?: FilterMode[];
  defaultFilterMode?: FilterMode;
  jsonFormat?: JsonFormat;
  legacyUuidRepresentation?: LegacyUuidRepresentation;
  truncateStrings?: boolean;
}

export const defaultUserSettings: Readonly<UserSettings> = Object.freeze({
  version: 1,
  uiFontSize: 14,
  resultFontSize: 12,
  rowDensity: 'comfortable',
  showBsonTypes: true,
});

export const STORAGE_UNAVAILABLE_TEXT =
  'Display settings storage is unavailable. Changes apply only this session. Reset display defaults retries storage.';
export const STORED_INVALID_TEXT =
  'Saved display settings are invalid or unsupported. Saved data is untouched. Changes apply only this session until you choose Reset display defaults.';
export const WRITE_FAILED_TEXT =
  'Could not save display settings. Changes apply only this session; storage may be unavailable or full.';

type Check = (value: unknown) => boolean;

const oneOf =
  (...allowed: readonly unknown[]): Check =>
  (value) =>
    allowed.includes(value);
const isBoolean: Check = (value) => typeof value === 'boolean';
const integerIn =
  (low: number, high: number): Check =>
  (value) =>
    typeof value === 'number' && Number.isInteger(value) && value >= low && value <= high;

const themePattern = /^(custom:)?[a-z0-9][a-z0-9-]{0,63}$/;
const colorPattern = /^#[0-9a-fA-F]{6}$/;

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const requiredChecks: Record<string, Check> = {
  version: (value) => value === 1,
  uiFontSize: integerIn(12, 18),
  resultFontSize: integerIn(11, 18),
  rowDensity: oneOf('compact', 'comfortable'),
  showBsonTypes: isBoolean,
};

const optionalChecks: Record<string, Check> = {
  theme: (value) => typeof value === 'string' && themePattern.test(value),
  mongoshPath: (value) => typeof value === 'string' && value.length <= 4096 && !value.includes('\u0000'),
  valueQuotes: oneOf('always', 'never', 'auto'),
  valueColors: (value) =>
    isPlainObject(value) &&
    Object.entries(value).every(([type, color]) => isBsonTypeName(type) && typeof color === 'string' && colorPattern.test(color)),
  dateFormat: oneOf('iso', 'utc', 'local'),
  showRelativeTime: isBoolean,
  propertyOrder: oneOf('natural', 'alphabetical'),
  objectSummaryTemplate: isValidSummaryTemplate,
  explorerWidth: integerIn(200, 600),
  explorerNameDisplay: oneOf('wrap', 'truncate'),
  syncExplorer: isBoolean,
  explorerSingleClick: oneOf('select', 'existing', 'open'),
  explorerDoubleClick: oneOf('reuse', 'new'),
  immediatePropertySave: isBoolean,
  toastDurationSeconds: integerIn(1, 60),
  toastPosition: oneOf(...toastPositions),
  checkForUpdates: isBoolean,
  resultBudgetMib: oneOf(...resultBudgetChoices),
  enabledFilterModes: (value) =>
    Array.isArray(value) &&
    value.length > 0 &&
    new Set(value).size === value.length &&
    value.every((mode) => (filterModeNames as readonly unknown[]).includes(mode)),
  defaultFilterMode: oneOf(...filterModeNames),
  jsonFormat: oneOf(...jsonFormats),
  legacyUuidRepresentation: oneOf(...legacyUuidRepresentations),
  truncateStrings: isBoolean,
};

const memberChecks: Record<string, Check> = { ...requiredChecks, ...optionalChecks };

export function isValidUserSettings(value: unknown): value is UserSettings {
  if (!isPlainObject(value)) return false;
  if (!Object.keys(requiredChecks).every((name) => Object.hasOwn(value, name))) return false;
  return Object.entries(value).every(([name, member]) => Object.hasOwn(memberChecks, name) && memberChecks[name](member));
}

/** Brings a valid record to its canonical form; the argument is left as it is. */
export function normalizeUserSettings(record: UserSettings): UserSettings {
  const next: UserSettings = { ...record };
  if (record.valueColors) {
    const colors: Partial<Record<BsonTypeName, string>> = { ...record.valueColors };
    // Older records coloured legacy UUIDs under the C# name.
    if (colors.csUuid !== undefined) {
      if (colors.legacyUuid === undefined) colors.legacyUuid = colors.csUuid;
      delete colors.csUuid;
    }
    next.valueColors = colors;
  }
  if (next.defaultFilterMode !== undefined) {
    next.defaultFilterMode = effectiveFilterMode(next.defaultFilterMode, next.enabledFilterModes);
  }
  if (next.enabledFilterModes) next.enabledFilterModes = [...next.enabledFilterModes];
  if (next.valueColors) {
    const entries = Object.entries(next.valueColors);
    if (entries.length === 0) {
      delete next.valueColors;
    } else {
      next.valueColors = Object.fromEntries(entries.map(([type, color]) => [type, (color as string).toLowerCase()]));
    }
  }
  return next;
}

export interface UserSettingsStore {
  settings: Accessor<UserSettings>;
  error: Accessor<string>;
  writesSuspended: Accessor<boolean>;
  update(record: UserSettings): void;
  setValueColor(type: BsonTypeName, color?: string): void;
  reset(): void;
}

/**
 * Reads the stored record once. `storage` is absent when the page cannot reach
 * local storage at all.
 */
export function createUserSettingsStore(storage?: Storage | null): UserSettingsStore {
  const [settings, setSettings] = createSignal<UserSettings>({ ...defaultUserSettings });
  const [error, setError] = createSignal('');
  const [writesSuspended, setWritesSuspended] = createSignal(false);

  let stored: string | null = null;
  let readable = storage != null;
  if (storage) {
    try {
      stored = storage.getItem(USER_SETTINGS_KEY);
    } catch {
      readable = false;
    }
  }
  if (!readable) {
    setWritesSuspended(true);
    setError(STORAGE_UNAVAILABLE_TEXT);
  } else if (stored !== null) {
    let parsed: unknown;
    let parses = true;
    try {
      parsed = JSON.parse(stored);
    } catch {
      parses = false;
    }
    if (parses && isValidUserSettings(parsed)) {
      setSettings(normalizeUserSettings(parsed));
    } else {
      setWritesSuspended(true);
      setError(STORED_INVALID_TEXT);
    }
  }

  function apply(record: UserSettings, isReset: boolean): void {
    if (!isValidUserSettings(record)) return;
    const next = normalizeUserSettings(record);
    setSettings(() => next);
    if (writesSuspended() && !isReset) return;
    try {
      if (!storage) throw new Error('no storage');
      storage.setItem(USER_SETTINGS_KEY, JSON.stringify(next));
      setWritesSuspended(false);
      setError('');
    } catch {
      setError(WRITE_FAILED_TEXT);
    }
  }

  return {
    settings,
    error,
    writesSuspended,
    update(record) {
      apply(record, false);
    },
    setValueColor(type, color) {
      const current = settings();
      const colors: Record<string, unknown> = { ...(current.valueColors ?? {}) };
      if (color === undefined) delete colors[type];
      else colors[type] = color;
      apply({ ...current, valueColors: colors as UserSettings['valueColors'] }, false);
    },
    reset() {
      const current = settings();
      const fresh: UserSettings = { ...defaultUserSettings };
      if (current.mongoshPath !== undefined) fresh.mongoshPath = current.mongoshPath;
      if (current.immediatePropertySave !== undefined) {
        fresh.immediatePropertySave = current.immediatePropertySave;
      }
      apply(fresh, true);
    },
  };
}
