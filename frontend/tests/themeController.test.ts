import { createRoot, createSignal } from 'solid-js';
import { afterEach, describe, expect, it } from 'vitest';
import { createClient } from '../src/app/bridge';
import { defaultUserSettings, type UserSettings } from '../src/app/settings/UserSettings';
import { createThemeController, type ThemeControllerOptions, type ThemeFiles } from '../src/app/theme/ThemeController';
import { colorRoles, themePalette, themeVariable } from '../src/app/theme/themePalette';

const root = document.documentElement;
afterEach(() => root.removeAttribute('style'));

function setup(initial: Partial<UserSettings> = {}, options: ThemeControllerOptions = { native: false, client: createClient() }) {
  return createRoot((dispose) => {
    const [settings, setSettings] = createSignal<UserSettings>({ ...defaultUserSettings, ...initial });
    const controller = createThemeController(settings, options);
    return { controller, setSettings, dispose };
  });
}
const variable = (name: string) => root.style.getPropertyValue(name);

describe('built-in palettes', () => {
  it('define every colour role and every displayed value colour', () => {
    expect(themePalette.map((theme) => [theme.id, theme.name, theme.scheme])).toEqual([
      ['default', 'Default', 'dark'],
      ['light', 'Light', 'light'],
      ['tokyo-night', 'Tokyo Night', 'dark'],
      ['gruvbox-dark', 'Gruvbox Dark', 'dark'],
      ['catppuccin-mocha', 'Catppuccin Mocha', 'dark'],
    ]);
    for (const theme of themePalette) {
      expect(Object.keys(theme.colors)).toEqual([...colorRoles]);
      expect(Object.values(theme.colors).every((color) => /^#[0-9a-f]{6}([0-9a-f]{2})?$/.test(color))).toBe(true);
      expect(Object.keys(theme.valueColors)).toHaveLength(19);
      expect(Object.values(theme.valueColors).every((color) => /^#[0-9a-f]{6}$/.test(color))).toBe(true);
    }
    expect(themePalette[0].colors.background).toBe('#17191e');
    expect(themePalette[0].valueColors.string).toBe('#ffb1ad');
    expect(themeVariable('accentSurfaceHover')).toBe('--theme-accent-surface-hover');
  });
});

describe('ThemeController', () => {
  it('applies the selected scheme, follows the settings and restores the root at the end', () => {
    root.style.setProperty('--theme-background', 'tomato');
    const { controller, setSettings, dispose } = setup();
    expect(controller.selected().id).toBe('default');
    expect(variable('--theme-scheme')).toBe('dark');
    expect(variable('--theme-background')).toBe('#17191e');
    expect(variable('--theme-editor-panel')).toBe(themePalette[0].colors.editorPanel);
    expect(variable('--bson-value-color-legacyUuid')).toBe('#f2cc8f');
    expect(variable('--bson-value-color-csUuid')).toBe('');
    expect(variable('--theme-select-arrow')).toMatch(/^url\(".*select-arrow.*\.svg"\)$/);
    expect(variable('--theme-select-arrow')).not.toContain('data:');

    setSettings({ ...defaultUserSettings, theme: 'light', valueColors: { string: '#123456' } });
    expect(variable('--theme-scheme')).toBe('light');
    expect(variable('--theme-background')).toBe(themePalette[1].colors.background);
    expect(variable('--bson-value-color-string')).toBe('#123456');
    expect(variable('--bson-value-color-date')).toBe(themePalette[1].valueColors.date);
    expect(controller.missing()).toBe(false);

    setSettings({ ...defaultUserSettings, theme: 'custom:gone' });
    expect(controller.missing()).toBe(true);
    expect(controller.selected().id).toBe('default');

    dispose();
    expect(variable('--theme-background')).toBe('tomato');
    expect(variable('--theme-scheme')).toBe('');
    expect(variable('--bson-value-color-string')).toBe('');
  });

  it('lists the folder inside the desktop program, using only the latest answer', async () => {
    const answers: Array<(value: ThemeFiles) => void> = [];
    const calls: string[] = [];
    const { controller, dispose } = setup(
      { theme: 'custom:mine' },
      {
        native: true,
        client: createClient((command) => {
          calls.push(command);
          return new Promise((resolve) => answers.push(resolve));
        }),
      },
    );
    expect(calls).toEqual(['list_themes']);
    expect(controller.loading()).toBe(true);
    expect(controller.missing()).toBe(false);
    controller.reload();
    answers[1]({
      directory: '/home/u/.config/app.velnor.desktop/themes',
      files: [],
      errors: ['bad.json: could not read UTF-8 theme file.'],
    });
    answers[0]({ directory: '/stale', files: [], errors: ['stale'] });
    await Promise.resolve();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(controller.directory()).toBe('/home/u/.config/app.velnor.desktop/themes');
    expect(controller.errors()).toEqual(['bad.json: could not read UTF-8 theme file.']);
    expect(controller.loading()).toBe(false);
    expect(controller.missing()).toBe(true);
    dispose();
  });

  it('reports a folder that cannot be listed or opened', async () => {
    const { controller, dispose } = setup(
      {},
      { native: true, client: createClient(() => Promise.reject(new Error('Could not create the themes folder.'))) },
    );
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(controller.errors()).toEqual(['Could not read the themes folder. Check its permissions and reload themes.']);
    expect(controller.themes()).toHaveLength(5);
    controller.openFolder();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(controller.errors()).toEqual([
      'Could not read the themes folder. Check its permissions and reload themes.',
      'Could not open the themes folder in your file manager.',
    ]);
    dispose();
  });

  it('lists nothing from the back end outside the desktop program', () => {
    const calls: string[] = [];
    const { controller, dispose } = setup({}, { native: false, client: createClient(async (command) => (calls.push(command), null)) });
    controller.reload();
    expect(calls).toEqual([]);
    expect(controller.loading()).toBe(false);
    dispose();
  });

  it('applies a custom theme from the folder, and the built-in default once its file is gone', async () => {
    const sea = JSON.stringify({ version: 1, id: 'sea', name: 'Sea', scheme: 'light', colors: { background: '#fafafa' } });
    let files: ThemeFiles['files'] = [
      { name: 'sea.json', content: sea },
      { name: 'sea2.json', content: sea },
    ];
    const { controller, setSettings, dispose } = setup(
      { theme: 'custom:sea', valueColors: { date: '#0a0b0c' } },
      {
        native: true,
        client: createClient(async (command) => (command === 'list_themes' ? { directory: '/t', files, errors: [] } : null)),
      },
    );
    // Until the first answer the built-in default is applied and nothing is missing.
    expect(controller.missing()).toBe(false);
    expect(variable('--theme-background')).toBe('#17191e');
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(controller.selected().id).toBe('custom:sea');
    expect(
      controller
        .themes()
        .map((t) => t.id)
        .slice(5),
    ).toEqual(['custom:sea']);
    expect(controller.errors()).toEqual(['sea2.json: Duplicate theme id sea.']);
    expect(variable('--theme-scheme')).toBe('light');
    expect(variable('--theme-background')).toBe('#fafafa');
    expect(variable('--theme-text')).toBe(themePalette[1].colors.text);
    // The user's value colour wins over the theme's.
    expect(variable('--bson-value-color-date')).toBe('#0a0b0c');
    expect(variable('--bson-value-color-string')).toBe(themePalette[1].valueColors.string);

    files = [];
    controller.reload();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(controller.missing()).toBe(true);
    expect(controller.selected().id).toBe('default');
    expect(variable('--theme-background')).toBe('#17191e');
    setSettings({ ...defaultUserSettings });
    expect(controller.missing()).toBe(false);
    dispose();
  });
});
