// The one display context of a window: every view of a value reads the user's
// display settings, a shared clock for relative times and the way to store a
// chosen JSON format from here, so that all views change together.
import { createContext, createEffect, createSignal, onCleanup, useContext, type Accessor, type JSX } from 'solid-js';
import type { FilterMode, JsonFormat } from './displayOptions';
import type { SummarySettings } from './valueSummary';

/** The display settings the value views read; the user settings carry them. */
export interface ValueViewSettings extends SummarySettings {
  objectSummaryTemplate?: string;
  truncateStrings?: boolean;
  propertyOrder?: 'natural' | 'alphabetical';
  jsonFormat?: JsonFormat;
  resultFontSize?: number;
  enabledFilterModes?: FilterMode[];
  defaultFilterMode?: FilterMode;
}

export interface ValueDisplayContextValue {
  /** Empty outside a provider. */
  settings: Accessor<ValueViewSettings>;
  /** Milliseconds since the Unix epoch; moves only while relative times are shown. */
  now: Accessor<number>;
  setJsonFormat?: (format: JsonFormat) => void;
}

/** How often relative times are brought up to date. */
export const RELATIVE_TIME_TICK_MS = 30_000;

const outside: ValueDisplayContextValue = { settings: () => ({}), now: () => 0 };

export const ValueDisplayContext = createContext<ValueDisplayContextValue>(outside);

export interface ValueDisplayProviderProps {
  settings: Accessor<ValueViewSettings>;
  onJsonFormatChange: (format: JsonFormat) => void;
  children?: JSX.Element;
}

export function ValueDisplayProvider(props: ValueDisplayProviderProps): JSX.Element {
  const [now, setNow] = createSignal(Date.now());
  createEffect(() => {
    if (!props.settings().showRelativeTime) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), RELATIVE_TIME_TICK_MS);
    onCleanup(() => clearInterval(timer));
  });
  const value: ValueDisplayContextValue = {
    settings: () => props.settings(),
    now,
    setJsonFormat: (format) => props.onJsonFormatChange(format),
  };
  return <ValueDisplayContext.Provider value={value}>{props.children}</ValueDisplayContext.Provider>;
}

export function useValueDisplay(): ValueDisplayContextValue {
  return useContext(ValueDisplayContext);
}
