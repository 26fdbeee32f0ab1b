// Keys of a tab list of two tabs: Left and Right toggle, Home asks for the
// first tab, End for the second.

/** The tab the key asks for, or undefined for any other key. */
export function twoTabTarget<T>(key: string, current: T, first: T, second: T): T | undefined {
  switch (key) {
    case 'ArrowLeft':
    case 'ArrowRight':
      return current === first ? second : first;
    case 'Home':
      return first;
    case 'End':
      return second;
    default:
      return undefined;
  }
}
