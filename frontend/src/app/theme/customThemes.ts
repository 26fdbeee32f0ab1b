// The user's theme files: each one is checked against the theme file format
// and laid over the built-in "default" (dark) or "light" theme; a file that
// fails becomes one error line and the others still load.
import { pickerBsonTypes, type PickerBsonType } from '../values/bsonTypes';
import { colorRoles, themePalette, type ColorRole } from './themePalette';
import type { ThemeFiles, ThemeList, ThemeRecord } from './themeFiles';

export const THEME_METADATA_ERROR = 'Invalid theme metadata (expected version 1, id, name and dark/light scheme).';
export const THEME_COLORS_ERROR = 'Unknown colour role or invalid colour; use #RRGGBB or #RRGGBBAA.';
export const THEME_VALUE_COLORS_ERROR = 'Invalid BSON value colours; use #RRGGBB.';
export const INVALID_THEME = 'Invalid theme.';
export const duplicateThemeId = (id: string) => `Duplicate theme id ${id}.`;

const MEMBERS = new Set(['version', 'id', 'name', 'scheme', 'colors', 'valueColors']);
const ROLES = new Set<string>(colorRoles);
const VALUE_TYPES = new Set<string>(pickerBsonTypes);
const ID = /^[a-z0-9][a-z0-9-]{0,63}$/;
const CONTROL = /[\u0000-\u001f\u007f]/;
const COLOR = /^#(?:[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/;
const OPAQUE_COLOR = /^#[0-9a-fA-F]{6}$/;

type JsonObject = Record<string, unknown>;
const isObject = (value: unknown): value is JsonObject => typeof value === 'object' && value !== null && !Array.isArray(value);

function validMetadata(file: unknown): file is JsonObject {
  if (!isObject(file)) return false;
  if (Object.keys(file).some((key) => !MEMBERS.has(key))) return false;
  const { version, id, name, scheme } = file;
  return (
    version === 1 &&
    typeof id === 'string' &&
    ID.test(id) &&
    typeof name === 'string' &&
    name.trim() !== '' &&
    [...name].length <= 80 &&
    !CONTROL.test(name) &&
    (scheme === 'dark' || scheme === 'light')
  );
}

function validColors(value: unknown, keys: Set<string>, color: RegExp): value is Record<string, string> {
  return (
    isObject(value) && Object.entries(value).every(([key, entry]) => keys.has(key) && typeof entry === 'string' && color.test(entry))
  );
}

/** The theme record of one file's text, or throws with the first failed check's text. */
export function parseCustomTheme(content: string): ThemeRecord {
  const file: unknown = JSON.parse(content);
  if (!validMetadata(file)) throw new Error(THEME_METADATA_ERROR);
  if (!validColors(file.colors, ROLES, COLOR)) throw new Error(THEME_COLORS_ERROR);
  const valueColors = 'valueColors' in file ? file.valueColors : {};
  if (!validColors(valueColors, VALUE_TYPES, OPAQUE_COLOR)) throw new Error(THEME_VALUE_COLORS_ERROR);
  const base = file.scheme === 'light' ? themePalette[1] : themePalette[0];
  return {
    id: `custom:${file.id as string}`,
    name: (file.name as string).trim(),
    scheme: base.scheme,
    colors: { ...base.colors, ...(file.colors as Partial<Record<ColorRole, string>>) },
    valueColors: { ...base.valueColors, ...(valueColors as Partial<Record<PickerBsonType, string>>) },
    custom: true,
  };
}

const byName = (a: { name: string }, b: { name: string }) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);

/** The built-in themes and the accepted files in name order; the first file of an id wins. */
export function mergeThemeFiles(answer: ThemeFiles): ThemeList {
  const themes: ThemeRecord[] = [...themePalette];
  const errors = [...answer.errors];
  for (const file of [...answer.files].sort(byName)) {
    try {
      const theme = parseCustomTheme(file.content);
      if (themes.some((known) => known.id === theme.id)) {
        throw new Error(duplicateThemeId(theme.id.slice('custom:'.length)));
      }
      themes.push(theme);
    } catch (error) {
      errors.push(`${file.name}: ${error instanceof Error ? error.message : INVALID_THEME}`);
    }
  }
  return { themes, errors };
}
