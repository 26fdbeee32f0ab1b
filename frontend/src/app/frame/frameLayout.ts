// What the frame keeps on the document while it lives: the interface font
// size on the root element, and where the notifications start below the
// header.
import { createRenderEffect, onCleanup, onMount } from 'solid-js';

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
