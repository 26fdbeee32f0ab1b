// The JavaScript grammar as the source editor uses it: BSON source is one
// expression (the query language's one-value rule), a shell script a whole
// program. Objects, arrays, blocks and block comments fold; brackets indent.
import {
  LRLanguage,
  delimitedIndent,
  ensureSyntaxTree,
  foldEffect,
  foldInside,
  foldNodeProp,
  foldedRanges,
  indentNodeProp,
  syntaxTree,
} from '@codemirror/language';
import type { StateEffect } from '@codemirror/state';
import type { EditorView } from '@codemirror/view';
import { parser } from '@lezer/javascript';

const props = [
  indentNodeProp.add({
    'Block ClassBody SwitchBody ObjectExpression ObjectPattern': delimitedIndent({ closing: '}' }),
    'ArrayExpression ArrayPattern': delimitedIndent({ closing: ']' }),
    'ArgList ParamList': delimitedIndent({ closing: ')' }),
  }),
  foldNodeProp.add({
    'Block ClassBody SwitchBody ObjectExpression ArrayExpression': foldInside,
    BlockComment: (node) => ({ from: node.from + 2, to: node.to - 2 }),
  }),
];

const languageData = {
  commentTokens: { line: '//', block: { open: '/*', close: '*/' } },
  indentOnInput: /^\s*[}\])]$/,
};

export const bsonSourceLanguage = LRLanguage.define({
  name: 'bson-source',
  parser: parser.configure({ top: 'SingleExpression', props }),
  languageData,
});

export const shellScriptLanguage = LRLanguage.define({
  name: 'shell-script',
  parser: parser.configure({ top: 'Script', props }),
  languageData,
});

/** How long "Collapse all" lets the parser run to reach the end of a long text. */
export const COLLAPSE_PARSE_BUDGET_MS = 100;

// The parser keeps no partial tree when its time runs out, so it is driven to
// the end in steps; each step that completes is kept, and a later "Collapse
// all" goes on from there.
const PARSE_STEP = 32 * 1024;

function parseTowardsEnd(view: EditorView, budget: number): void {
  const deadline = Date.now() + budget;
  const end = view.state.doc.length;
  let reached = syntaxTree(view.state).length;
  while (reached < end) {
    const left = deadline - Date.now();
    if (left <= 0) break;
    const upto = Math.min(end, reached + PARSE_STEP);
    if (!ensureSyntaxTree(view.state, upto, left)) break;
    reached = upto;
  }
  // Moves the state's tree up to what was parsed.
  if (reached > syntaxTree(view.state).length) view.dispatch({});
}

/**
 * Folds every foldable region the parser knows, nested ones included, after
 * giving the parser a bounded time to reach the end of the text.
 */
export function collapseAll(view: EditorView): void {
  parseTowardsEnd(view, COLLAPSE_PARSE_BUDGET_MS);
  const { state } = view;
  const tree = syntaxTree(state);
  const folded = new Set<string>();
  foldedRanges(state).between(0, state.doc.length, (from, to) => {
    folded.add(`${from}:${to}`);
  });
  // A region that runs into the end of a partial tree is not closed yet.
  const frontier = tree.length < state.doc.length ? tree.length : Infinity;
  const effects: StateEffect<unknown>[] = [];
  tree.iterate({
    enter: (node) => {
      const fold = node.type.prop(foldNodeProp);
      if (!fold || node.to >= frontier) return;
      const range = fold(node.node, state);
      if (!range || range.to <= state.doc.lineAt(node.from).to || folded.has(`${range.from}:${range.to}`)) return;
      effects.push(foldEffect.of(range));
    },
  });
  if (effects.length > 0) view.dispatch({ effects });
}
