// Connection colours: a purely visual label that helps tell saved connections
// apart. The back end stores and validates them with the same rule.

export interface ConnectionColorPreset {
  name: string;
  value: string;
}

export const connectionColorPresets: readonly ConnectionColorPreset[] = [
  { name: 'Red', value: '#d95050' },
  { name: 'Amber', value: '#b78016' },
  { name: 'Green', value: '#2f9d72' },
  { name: 'Blue', value: '#478de6' },
  { name: 'Purple', value: '#a371db' },
  { name: 'Teal', value: '#2f969e' },
];

/** The colour the custom input shows while none is chosen (the Blue preset). */
export const defaultCustomColor = '#478de6';

/** "#" and six hexadecimal digits, lower-cased; anything else gives no colour. */
export function normalizeConnectionColor(value: unknown): string | undefined {
  return typeof value === 'string' && /^#[0-9a-f]{6}$/i.test(value) ? value.toLowerCase() : undefined;
}
