// jsdom lays nothing out: it has no ResizeObserver, no scrollIntoView and no
// client rectangles for text ranges, which the grid, the trees and CodeMirror
// all reach for. Every test file starts with inert stand-ins; the window tests
// exercise the real ones.
Range.prototype.getClientRects ??= () =>
  ({ length: 0, item: () => null, [Symbol.iterator]: [][Symbol.iterator] }) as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();
Element.prototype.scrollIntoView ??= function scrollIntoView() {};
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;
