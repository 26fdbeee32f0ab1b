// Typing into an editor of the page in samples of many keys: the page's clock
// counts whole milliseconds, so a single key (a millisecond or two) cannot be
// timed; a sample of many keys typed one after another is, and its time over
// its keys is the cost of one key to within a few percent.
//
// Each key is typed through the browser's own editing path (the text is
// inserted at the selection as a key press inserts it, firing the input events
// the editor and the page listen to), then the page runs what that key left
// queued (its microtasks and a task posted after it), and then style and
// layout are brought up to date, as the frame that shows the key would. Keys
// alternate between inserting "x" and deleting it, so the text is the same
// before and after every sample of an even number of keys.

/**
 * Types `count` keys into the focused editable element in the page of
 * `driver` and returns { perKey: milliseconds per key, typed: input events
 * seen, writes: workspace writes made while a key was handled }.
 */
export function typeSample(driver, count) {
  return driver.executeAsyncScript(async (count, done) => {
    const target = document.activeElement;
    const nextTask = () =>
      new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(null);
      });
    let typed = 0;
    const seen = () => typed++;
    document.addEventListener('input', seen, true);
    // A write of the stored workspace made while a key's events are handled.
    let inKey = false;
    let writes = 0;
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function counted(key, value) {
      if (inKey && key === 'quorbel.workspace.v1') writes++;
      return setItem.call(this, key, value);
    };
    const start = performance.now();
    for (let i = 0; i < count; i++) {
      inKey = true;
      if (i % 2 === 0) document.execCommand('insertText', false, 'x');
      else document.execCommand('delete');
      inKey = false;
      await nextTask();
      void document.body.offsetHeight;
    }
    await new Promise((resolve) => setTimeout(resolve, 0));
    void document.body.offsetHeight;
    const took = performance.now() - start;
    Storage.prototype.setItem = setItem;
    document.removeEventListener('input', seen, true);
    done({
      perKey: took / count,
      typed,
      writes,
      focused: document.activeElement === target,
    });
  }, count);
}

export const sorted = (values) => [...values].sort((a, b) => a - b);
export const median = (values) => sorted(values)[Math.floor(values.length / 2)];
export const p95 = (values) => sorted(values)[Math.min(values.length - 1, Math.ceil(values.length * 0.95) - 1)];
