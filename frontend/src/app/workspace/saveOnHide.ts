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
