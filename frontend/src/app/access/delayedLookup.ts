// The suggestion reads of the access editors: one read 200 ms after what it
// depends on last changed; a newer change or unmounting cancels the pending
// read and drops a late answer.
import { createEffect, on, onCleanup } from 'solid-js';

export const LOOKUP_DELAY_MS = 200;

/**
 * Watches `watch`; on every change `start` resets what the caller shows and
 * answers the read to run after the delay (or nothing). `settle` receives the
 * read's value, or undefined when it failed, unless superseded.
 */
export function delayedLookup<K, T>(
  watch: () => K,
  start: (key: K) => (() => Promise<T>) | undefined,
  settle: (value: T | undefined) => void,
): void {
  let lookups = 0;
  onCleanup(() => lookups++);
  createEffect(
    on(watch, (key) => {
      const mine = ++lookups;
      const read = start(key);
      if (!read) return;
      const timer = setTimeout(() => {
        read().then(
          (value) => {
            if (mine === lookups) settle(value);
          },
          () => {
            if (mine === lookups) settle(undefined);
          },
        );
      }, LOOKUP_DELAY_MS);
      onCleanup(() => clearTimeout(timer));
    }),
  );
}
