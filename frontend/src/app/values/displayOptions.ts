// Choices of how values and filters are shown, shared by the settings and the
// editors that honour them.

export const filterModes = [
  { mode: 'source', label: 'Source' },
  { mode: 'visual', label: 'Visual' },
  { mode: 'chips', label: 'Chips' },
] as const;

export type FilterMode = (typeof filterModes)[number]['mode'];

export const filterModeNames: readonly FilterMode[] = filterModes.map((entry) => entry.mode);

/** The preferred mode when it is enabled, else the first enabled mode, else "source". */
export function effectiveFilterMode(preferred?: FilterMode, enabled?: readonly FilterMode[]): FilterMode {
  const wanted = preferred ?? 'source';
  const modes = enabled ?? filterModeNames;
  if (modes.includes(wanted)) return wanted;
  return modes[0] ?? 'source';
}

export const jsonFormats = ['readable', 'canonical', 'constructors'] as const;

export type JsonFormat = (typeof jsonFormats)[number];
