// What the frame keeps on the document while it lives: the interface font
// size on the root element, where the notifications start below the header,
// and the sizes and value colours the settings give the frame; and the
// explorer's width, which the settings keep.
import { createRenderEffect, onCleanup, onMount, type JSX } from 'solid-js';
import type { UserSettings, UserSettingsStore } from '../settings/UserSettings';
import { pickerBsonTypes } from '../values/bsonTypes';
import type { ExplorerSizing } from '../workspace/explorerViews';

/** The explorer's width from the settings (280 when unset); a new width is stored, held to 200–600. */
export function explorerSizing(store: UserSettingsStore): ExplorerSizing {
  return {
    get width() {
      return store.settings().explorerWidth ?? 280;
    },
    resize: (width: number) => store.update({ ...store.settings(), explorerWidth: Math.round(Math.min(600, Math.max(200, width))) }),
  };
}

/** The frame's font sizes and the value colours chosen in the settings, as style properties. */
export function frameStyle(settings: UserSettings): JSX.CSSProperties {
  const style: Record<string, string> = {
    '--ui-font-size': `${settings.uiFontSize}px`,
    '--result-font-size': `${settings.resultFontSize}px`,
  };
  for (const type of pickerBsonTypes) {
    const color = settings.valueColors?.[type];
    if (color) style[`--bson-value-color-${type}`] = color;
  }
  return style;
}

/** Writes `--ui-font-size` on the root element and puts its earlier value back at the end. */
export function useRootFontSize(size: () => number): void {
  const root = document.documentElement;
  const earlier = root.style.getPropertyValue('--ui-font-size');
  const priority = root.style.getPropertyPriority('--ui-font-size');
  createRenderEffect(() => root.style.setProperty('--ui-font-size', `${size()}px`));
  onCleanup(() => {
    if (earlier === '') root.style.removeProperty('--ui-font-size');
    else root.style.setProperty('--ui-font-size', earlier, priority);
  });
}

/**
 * The notification region starts below the header, wherever the header's
 * lower edge is (it wraps on narrow windows and scrolls with the page), so
 * that no notice lies over the workspace selector or the menu button.
 */
export function keepToastsBelow(header: HTMLElement): void {
  const root = document.documentElement;
  const place = () => root.style.setProperty('--toast-top-inset', `${Math.max(0, header.getBoundingClientRect().bottom)}px`);
  const observer = new ResizeObserver(place);
  onMount(() => {
    observer.observe(header);
    place();
  });
  window.addEventListener('resize', place);
  document.addEventListener('scroll', place, true);
  onCleanup(() => {
    observer.disconnect();
    window.removeEventListener('resize', place);
    document.removeEventListener('scroll', place, true);
    root.style.removeProperty('--toast-top-inset');
  });
}
