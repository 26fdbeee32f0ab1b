// The theme layer: lists the themes, selects the one the settings name and
// writes its colours as custom properties on the document's root element for
// as long as it lives, putting the root's earlier inline values back at the end.
import { createRenderEffect, createSignal, getOwner, onCleanup, type Accessor } from 'solid-js';
import { insideDesktop, type CommandClient } from '../bridge';
import { pickerBsonTypes, type BsonTypeName } from '../values/bsonTypes';
import { mergeThemeFiles } from './customThemes';
import selectArrowUrl from './select-arrow.svg?url';
import type { ThemeFiles, ThemeList, ThemeRecord } from './themeFiles';
import { colorRoles, defaultTheme, themePalette, themeVariable } from './themePalette';

export const THEMES_FOLDER_ERROR = 'Could not read the themes folder. Check its permissions and reload themes.';
export const THEMES_OPEN_ERROR = 'Could not open the themes folder in your file manager.';

export type { ThemeFile, ThemeFiles, ThemeList, ThemeRecord } from './themeFiles';

export interface ThemeController {
  themes: Accessor<readonly ThemeRecord[]>;
  selected: Accessor<ThemeRecord>;
  missing: Accessor<boolean>;
  errors: Accessor<readonly string[]>;
  directory: Accessor<string>;
  loading: Accessor<boolean>;
  native: boolean;
  reload(): void;
  openFolder(): void;
  dispose(): void;
}

export interface ThemeControllerOptions {
  /** Whether the page runs inside the desktop program; detected when absent. */
  native?: boolean;
  /** The command client the themes are listed and the folder opened through (the frame's). */
  client: CommandClient;
  /** Turns the themes folder's files into the theme list; `mergeThemeFiles` when absent. */
  merge?: (answer: ThemeFiles) => ThemeList;
  root?: HTMLElement;
}

/**
 * The select arrow is an embedded image used as a mask and painted with the
 * theme's text colour: the page's security policy admits no data images.
 */
export const selectArrowImage = `url("${selectArrowUrl}")`;

/** What the theme layer reads of the user settings. */
export interface ThemeSettings {
  theme?: string;
  valueColors?: Partial<Record<BsonTypeName, string>>;
}

/** Creates the controller; it also ends with the reactive owner it was created under. */
export function createThemeController(settings: Accessor<ThemeSettings>, options: ThemeControllerOptions): ThemeController {
  const native = options.native ?? insideDesktop();
  const client = options.client;
  const merge = options.merge ?? mergeThemeFiles;
  const root = options.root ?? document.documentElement;

  const [themes, setThemes] = createSignal<readonly ThemeRecord[]>([...themePalette]);
  const [errors, setErrors] = createSignal<readonly string[]>([]);
  const [directory, setDirectory] = createSignal('');
  const [loading, setLoading] = createSignal(false);
  const [loaded, setLoaded] = createSignal(!native);
  let latest = 0;
  let disposed = false;

  const wanted = () => settings().theme ?? 'default';
  const selected = () => themes().find((theme) => theme.id === wanted()) ?? defaultTheme;
  const missing = () => loaded() && !themes().some((theme) => theme.id === wanted());

  const previous = new Map<string, { value: string; priority: string }>();
  const write = (property: string, value: string) => {
    if (disposed) return;
    if (!previous.has(property)) {
      previous.set(property, {
        value: root.style.getPropertyValue(property),
        priority: root.style.getPropertyPriority(property),
      });
    }
    root.style.setProperty(property, value);
  };

  createRenderEffect(() => {
    const theme = selected();
    const custom = settings().valueColors ?? {};
    for (const role of colorRoles) write(themeVariable(role), theme.colors[role]);
    for (const type of pickerBsonTypes) {
      write(`--bson-value-color-${type}`, custom[type] ?? theme.valueColors[type]);
    }
    write('--theme-scheme', theme.scheme);
    write('--theme-select-arrow', selectArrowImage);
  });

  const reload = () => {
    if (!native || disposed) return;
    const request = ++latest;
    setLoading(true);
    const current = () => request === latest && !disposed;
    client
      .call('list_themes')
      .then((answer) => {
        if (!current()) return;
        const list = merge(answer);
        setDirectory(answer.directory);
        setThemes(list.themes);
        setErrors(list.errors);
      })
      .catch(() => {
        if (!current()) return;
        setThemes([...themePalette]);
        setErrors([THEMES_FOLDER_ERROR]);
      })
      .finally(() => {
        if (!current()) return;
        setLoading(false);
        setLoaded(true);
      });
  };

  const openFolder = () => {
    client.call('open_themes_folder').catch(() => {
      if (!disposed) setErrors((list) => [...list, THEMES_OPEN_ERROR]);
    });
  };

  const dispose = () => {
    if (disposed) return;
    disposed = true;
    for (const [property, { value, priority }] of previous) {
      if (value === '') root.style.removeProperty(property);
      else root.style.setProperty(property, value, priority);
    }
    previous.clear();
  };

  if (getOwner()) onCleanup(dispose);
  reload();

  return { themes, selected, missing, errors, directory, loading, native, reload, openFolder, dispose };
}
