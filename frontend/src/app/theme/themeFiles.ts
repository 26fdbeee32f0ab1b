// The themes as the back end lists them: the theme files of the themes folder
// and the themes they made. Below the theme layer and the command types.
import type { ThemePalette } from './themePalette';

export interface ThemeRecord extends ThemePalette {
  custom?: true;
}

export interface ThemeFile {
  name: string;
  content: string;
}

export interface ThemeFiles {
  directory: string;
  files: ThemeFile[];
  errors: string[];
}

export interface ThemeList {
  themes: ThemeRecord[];
  errors: string[];
}
