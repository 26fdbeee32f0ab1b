/**
 * A changed workspace waits a moment before it is written; a page that is
 * hidden, reloaded or closed writes it now, so nothing typed is lost.
 */
export function saveWhenHidden(flush: () => void, page: Window = window): () => void {
  const onHide = () => flush();
  const onVisibility = () => {
    if (page.document.visibilityState === 'hidden') flush();
  };
  page.addEventListener('pagehide', onHide);
  page.document.addEventListener('visibilitychange', onVisibility);
  return () => {
    page.removeEventListener('pagehide', onHide);
    page.document.removeEventListener('visibilitychange', onVisibility);
  };
}

/** How long a closing page waits for the web engine to take its storage writes. */
const HAND_OVER_LIMIT_MS = 10_000;

/**
 * Resolves once the web engine's storage service has taken every write this
 * page made to its local storage, or after a limit when it does not answer.
 * The writes travel to that service on their own, without an answer; a
 * request to the same service (the list of the page's indexed databases) is
 * answered only after it has taken what came before. A window that closes
 * ends its page at once, and a write still on its way would go with it.
 */
export function storageHandedOver(page: Window = window): Promise<void> {
  const databases = page.indexedDB?.databases?.bind(page.indexedDB);
  if (!databases) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, HAND_OVER_LIMIT_MS);
    const done = () => {
      clearTimeout(timer);
      resolve();
    };
    databases().then(done, done);
  });
}
