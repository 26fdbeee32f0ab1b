// The components the harness can mount, by name, and probes that read state a
// test cannot see through the page (each returns plain JSON). Add an entry for
// every component that a test drives on its own.
import { foldedRanges } from '@codemirror/language';
import { EditorView } from '@codemirror/view';
import type { Component } from 'solid-js';
import { BsonSourceEditor } from '../src/app/editor/BsonSourceEditor';
import type { BsonValue } from '../src/app/values/bsonValue';
import { formatExtendedJson } from '../src/app/values/extendedJson';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type HarnessComponent = Component<any>;

export const components: Record<string, HarnessComponent> = {
  BsonSourceEditor,
};

function sourceEditorView(index = 0): EditorView {
  const dom = document.querySelectorAll<HTMLElement>('.bson-source-content .cm-editor')[index];
  const view = dom && EditorView.findFromDOM(dom);
  if (!view) throw new Error('No source editor in the page.');
  return view;
}

export const probes: Record<string, (...args: never[]) => unknown> = {
  /** Text, selection and folded ranges of the n-th source editor. */
  sourceEditor(index = 0) {
    const { state } = sourceEditorView(index);
    const folded: [number, number][] = [];
    foldedRanges(state).between(0, state.doc.length, (from, to) => {
      folded.push([from, to]);
    });
    return { text: state.doc.toString(), anchor: state.selection.main.anchor, head: state.selection.main.head, folded };
  },
  /** Puts the cursor of the n-th source editor at a position. */
  placeCursor(position: number, index = 0) {
    const view = sourceEditorView(index);
    view.dispatch({ selection: { anchor: position } });
    return null;
  },
  /**
   * Milliseconds of each round of formatting one page, interleaved so that
   * the formats and JSON.stringify of the same tagged values share the
   * page's conditions; also the output sizes.
   */
  formatTimings(page: BsonValue, rounds = 5) {
    const times: Record<string, number[]> = { canonical: [], readable: [], stringify: [] };
    const sizes: Record<string, number> = {};
    const runs: [string, () => string][] = [
      ['canonical', () => formatExtendedJson(page, 'canonical')],
      ['readable', () => formatExtendedJson(page, 'readable')],
      ['stringify', () => JSON.stringify(page, null, 2)],
    ];
    for (let round = 0; round < rounds; round++) {
      for (const [name, run] of runs) {
        const start = performance.now();
        const text = run();
        times[name].push(performance.now() - start);
        sizes[name] = text.length;
      }
    }
    return { times, sizes };
  },
};
