// The runner a shell run's bootstrap carries. It runs the user's script as
// the shell it drives would run that script as a file, but statement by
// statement, each value shown as the shell shows it:
//   - the statements are found over the whole text by the parser this package
//     carries, and each must then be accepted by the shell's own evaluation
//     grammar (its rewriter, then the engine's compile): a script with any
//     statement the shell refuses runs nothing and names the line where that
//     statement begins;
//   - the declarations a script file makes before anything runs are made
//     first: every name of a top-level `var`, `let`, `const` and `class`, and
//     of a `var` outside functions, as undefined, and the functions declared
//     outside functions, the last declaration of a name winning;
//   - a run of one-line statements reaches the shell as one text, rewritten
//     and compiled once as a file is, each statement's value shown in place;
//     a statement of many (a loop, a branch, a block) is handed alone, its
//     value the one the shell works out;
//   - the shell's commands (use, show, it, exit…) stand on lines of their own;
//   - an uncaught error stops the script there, as it stops a script file:
//     a statement's own, and one the script did not await (a promise left
//     rejected, a timer's throw), which would otherwise reach the shell's
//     interactive loop, and the loop prints it and goes on.
// What the runner saw is told by a mark in the output (the nonce, a kind and a
// line): "u" the last statement unfinished, "s" a statement the grammar or the
// shell refuses, "x" a shell that cannot run a script whole (nothing ran in
// these three), "e" stopped at an uncaught error.
//
// The bootstrap puts this file in a function of its own and calls `start`
// with the shell's global object and one JSON object: the script, the run's
// nonce and the parser's source. The shell waits for a promise it marks as
// its own; when the script has run, the runner ends the shell's process, as
// the end of a script file does, so that nothing the script left pending (a
// timer, a promise) writes after it.
'use strict';

const SYNTHETIC_PROMISE = Symbol.for('@@mongosh.syntheticPromise');
const LINE_BREAK = /[\r\n\u2028\u2029]/;

/** The shell's instance state, where this shell keeps it. */
function instanceState(global) {
  const key = Object.getOwnPropertySymbols(global).find((s) => String(s) === 'Symbol(@@mongosh.instanceState)');
  try {
    return key !== undefined ? global[key] : global.db._instanceState;
  } catch {
    return undefined;
  }
}

/**
 * The shell's own evaluation of one statement: its rewrite, the rewritten
 * code run in the shell's context, and its result converted (the listener's
 * `eval`), as the shell evaluates a file when it has no interactive loop. What
 * the loop adds for a typed line is left out: its domain binding, a SIGINT
 * watchdog thread started and joined for every line, a second parse of the
 * rewritten code for top-level await, the prompt cleared and put back. For a
 * statement of a script it changes nothing, and it cost more than the
 * statement's own evaluation. A statement that may load a module (an
 * `import()`, or code it compiles itself) goes through the loop, whose module
 * loader resolves it; so does every statement of a shell without that entry.
 * `evaluate.direct` says whether a text takes the listener's evaluation.
 */
function shellEvaluation(global, listener) {
  const loop = (code) => listener.loadExternalCode(code, 'REPL');
  const repl = listener._runtimeState && listener._runtimeState.repl;
  const vm = typeof global.require === 'function' ? global.require('vm') : undefined;
  if (!repl || !repl.context || typeof listener.eval !== 'function' || !vm || typeof vm.Script !== 'function')
    return Object.assign(loop, { direct: () => false });
  const compiled = (code, context, filename) => new vm.Script(code, { filename }).runInContext(context);
  // Plain text tests: a pattern would reset RegExp.$1 and its kin, which the statements read.
  const loads = (code) => ['import', 'eval', 'Function'].some((word) => code.includes(word));
  const evaluate = (code) => (loads(code) ? loop(code) : listener.eval(compiled, code, repl.context, 'REPL'));
  return Object.assign(evaluate, { direct: (code) => !loads(code) });
}

/** A value as the shell's evaluation gives it for a typed line whose value it is: converted, for the display. */
function shellResult(listener) {
  const repl = listener._runtimeState.repl;
  return (value) => listener.eval(async () => value, '', repl.context, 'REPL');
}

/** Line breaks as an editor counts them: "\r\n", "\n" or "\r". */
function lineOf(source, at) {
  return lineCounter(source)(at);
}

/** The line of each place asked for, the places in order: one pass over the script for them all. */
function lineCounter(source) {
  let line = 1;
  let counted = 0;
  return (at) => {
    if (at < counted) {
      line = 1;
      counted = 0;
    }
    for (; counted < at; counted++) {
      const c = source.charCodeAt(counted);
      if (c === 10 || (c === 13 && source.charCodeAt(counted + 1) !== 10)) line++;
    }
    return line;
  };
}

/** Where the line holding `at` begins. */
function lineStartOf(source, at) {
  return Math.max(source.lastIndexOf('\n', at - 1), source.lastIndexOf('\r', at - 1)) + 1;
}

/** The parser's exports, from its source (a UMD module). */
function loadParser(parserSource) {
  const acorn = {};
  new Function('exports', 'module', parserSource)(acorn, { exports: acorn });
  return acorn;
}

/** Why none of the script runs: the mark's kind, the line where the statement at fault begins, and what to print. */
class Fault {
  constructor(kind, line, text) {
    this.kind = kind;
    this.line = line;
    this.text = text;
  }
}

/** The names a binding pattern declares. */
function patternNames(pattern, names) {
  if (!pattern) return;
  switch (pattern.type) {
    case 'Identifier':
      names.push(pattern.name);
      break;
    case 'ObjectPattern':
      for (const property of pattern.properties)
        patternNames(property.type === 'RestElement' ? property.argument : property.value, names);
      break;
    case 'ArrayPattern':
      for (const element of pattern.elements) patternNames(element, names);
      break;
    case 'RestElement':
      patternNames(pattern.argument, names);
      break;
    case 'AssignmentPattern':
      patternNames(pattern.left, names);
      break;
  }
}

/**
 * What a statement declares before anything runs, as the shell declares it
 * for a script file: at the top level every variable and class; inside blocks
 * (outside functions) every `var` and every function.
 */
function declarations(node, topLevel, names, functions) {
  if (!node) return;
  switch (node.type) {
    case 'VariableDeclaration':
      if (topLevel || node.kind === 'var') for (const declarator of node.declarations) patternNames(declarator.id, names);
      return;
    case 'FunctionDeclaration':
      functions.push(node);
      return;
    case 'ClassDeclaration':
      if (topLevel) names.push(node.id.name);
      return;
    case 'BlockStatement':
    case 'StaticBlock':
      for (const statement of node.body) declarations(statement, false, names, functions);
      return;
    case 'IfStatement':
      declarations(node.consequent, false, names, functions);
      declarations(node.alternate, false, names, functions);
      return;
    case 'ForStatement':
      declarations(node.init, false, names, functions);
      declarations(node.body, false, names, functions);
      return;
    case 'ForInStatement':
    case 'ForOfStatement':
      declarations(node.left, false, names, functions);
      declarations(node.body, false, names, functions);
      return;
    case 'WhileStatement':
    case 'DoWhileStatement':
    case 'LabeledStatement':
    case 'WithStatement':
      declarations(node.body, false, names, functions);
      return;
    case 'TryStatement':
      declarations(node.block, false, names, functions);
      declarations(node.handler && node.handler.body, false, names, functions);
      declarations(node.finalizer, false, names, functions);
      return;
    case 'SwitchStatement':
      for (const clause of node.cases) for (const statement of clause.consequent) declarations(statement, false, names, functions);
      return;
  }
}

/**
 * A shell command where a statement begins at the start of a line: the
 * command's words, and where another statement begins on its line (-1 when
 * none does). The command takes the line up to a semicolon or a comment;
 * after the semicolon only comments may follow, since the shell would take
 * another statement there for the command's words.
 */
function commandOf(text) {
  const stop = text.search(/;|\/\/|\/\*/);
  const words = (stop < 0 ? text : text.slice(0, stop)).trim();
  let at = stop < 0 ? text.length : stop + (text[stop] === ';' ? 1 : 0);
  for (;;) {
    while (at < text.length && /\s/.test(text[at])) at++;
    if (at === text.length || text.startsWith('//', at)) return { words, other: -1 };
    const close = text.startsWith('/*', at) ? text.indexOf('*/', at + 2) : -1;
    if (close < 0) return { words, other: at };
    at = close + 2;
  }
}

/**
 * The script's statements, in order, as the text each hands to the shell:
 * statements that share a line go together, as that line would typed, its
 * last value shown; a function declaration is declared before anything runs
 * and in its place hands over its name. A line the shell takes for one of its
 * own commands (`isCommand`, by the rule it applies to a typed line) is a
 * statement of its own where a statement begins. Each keeps its `parts`: the
 * statements of its line as the script holds them (their node, text, line
 * and column), for the shell's check. `declarations` is what runs first. The
 * parser takes what any shell might (a top-level `await` included): the
 * shell's own check decides. `fault` is where the script stops parsing (a
 * `Fault`), the statements before it read.
 */
function readScript(source, acorn, isCommand) {
  const statements = [];
  const names = [];
  const functions = [];
  const lineAt = lineCounter(source);
  const add = (begin, end, text, part) => {
    const last = statements[statements.length - 1];
    if (last && !last.command && !LINE_BREAK.test(source.slice(last.end, begin))) {
      last.text += source.slice(last.end, begin) + text;
      last.end = end;
      last.parts.push(part);
    } else {
      statements.push({ begin, end, text, line: part.line, parts: [part] });
    }
  };
  const options = { ecmaVersion: 'latest', sourceType: 'script', allowAwaitOutsideFunction: true };
  const parse = new acorn.Parser(options, source);
  let begin = 0;
  const lineBreak = /[\r\n\u2028\u2029]/g;
  const read = () => ({ statements, declarations: declarationsText(source, names, functions) });
  try {
    parse.nextToken();
    while (parse.type !== acorn.tokTypes.eof) {
      begin = parse.start;
      const lineStart = lineStartOf(source, begin);
      lineBreak.lastIndex = begin;
      const lineEnd = lineBreak.exec(source) ? lineBreak.lastIndex - 1 : source.length;
      // A command stands on a line of its own where a statement begins; the parse goes on after that line.
      if (/^\s*$/.test(source.slice(lineStart, begin)) && isCommand(source.slice(begin, lineEnd))) {
        const command = commandOf(source.slice(begin, lineEnd));
        const line = lineAt(begin);
        if (command.other >= 0) {
          const word = command.words.split(/\s+/)[0];
          const column = begin + command.other - lineStart;
          const text = `SyntaxError: ${word} takes its whole line: write what follows it on a line of its own. (${line}:${column})`;
          return { ...read(), fault: new Fault('s', line, text) };
        }
        statements.push({ begin, end: lineEnd, text: command.words, line, command: true, parts: [] });
        parse.pos = parse.lastTokEnd = lineEnd;
        parse.exprAllowed = true;
        parse.nextToken();
        continue;
      }
      const node = parse.parseStatement(null, true, Object.create(null));
      const text = source.slice(node.start, node.end);
      declarations(node, true, names, functions);
      // Declared already: in its place the declaration's value, as the shell shows it.
      const part = { node, text, line: lineAt(node.start), column: node.start - lineStart };
      add(node.start, node.end, node.type === 'FunctionDeclaration' ? node.id.name + ';' : text, part);
    }
  } catch (error) {
    if (!(error instanceof SyntaxError) || typeof error.pos !== 'number') throw error;
    // The input ran out inside the statement: the last one, left unfinished.
    const open = error.pos >= source.length || /^Unterminated (template|comment)/.test(error.message);
    // The parser reads a token ahead: when that token, on a later line, is at
    // fault and the statement before it is whole, the fault begins there.
    let at = begin;
    if (error.pos > parse.lastTokEnd && parse.lastTokEnd > begin && LINE_BREAK.test(source.slice(parse.lastTokEnd, error.pos))) {
      try {
        acorn.parse(source.slice(begin, parse.lastTokEnd), options);
        at = error.pos;
      } catch {
        // The statement before it is at fault too: it begins the fault.
      }
    }
    return { ...read(), fault: new Fault(open ? 'u' : 's', lineOf(source, at), 'SyntaxError: ' + error.message) };
  }
  return read();
}

/** What runs first: the names declared, then the functions in their order, so that the last declaration of a name wins. */
function declarationsText(source, names, functions) {
  const declared = [...new Set(names)];
  const first = declared.length > 0 ? ['var ' + declared.join(', ') + ';'] : [];
  return [...first, ...functions.map((node) => source.slice(node.start, node.end))].join('\n');
}

// Statements the shell may take one after another in one text: no command,
// and none of many statements (a loop, a branch, a block, a try), whose value
// the shell works out itself.
const IN_ONE_TEXT = new Set([
  'ExpressionStatement',
  'VariableDeclaration',
  'ClassDeclaration',
  'FunctionDeclaration',
  'EmptyStatement',
]);
// The statements that give a typed line its value, the last of them in the line.
const GIVES_VALUE = new Set(['ExpressionStatement', 'ClassDeclaration', 'FunctionDeclaration']);

/**
 * Statements in one text, so that the shell rewrites and compiles them once,
 * as it does a script file: each begins by telling `api.step` its line, and
 * hands the value its line gives as typed to `api.show` in place; the shell
 * awaits both, as it awaits its own calls.
 */
function oneText(statements, api) {
  return statements
    .map(({ line, parts }) => {
      const shown = parts.findLastIndex((part) => GIVES_VALUE.has(part.node.type));
      const texts = parts.map(({ node, text }, at) => {
        const show = (value) => (at === shown ? `${api}.show(${value});` : '');
        if (node.type === 'FunctionDeclaration') return show(node.id.name);
        if (node.type === 'ClassDeclaration') return text + '\n' + show(node.id.name);
        if (node.type === 'ExpressionStatement' && at === shown)
          return show('(' + text.slice(node.expression.start - node.start, node.expression.end - node.start) + ')');
        return text.endsWith(';') ? text : text + ';';
      });
      return `${api}.step(${line});\n${texts.join('\n')}`;
    })
    .join('\n');
}

/**
 * What the runner hands to the shell, in order: each statement alone, but a
 * run of statements that may share a text (`inOne`) as one text.
 */
function plan(statements, inOne, api) {
  const steps = [];
  for (let at = 0; at < statements.length;) {
    let end = at;
    while (end < statements.length && inOne(statements[end])) end++;
    if (end - at > 1) {
      const run = statements.slice(at, end);
      steps.push({ text: oneText(run, api), line: run[0].line, quiet: true, statements: run });
      at = end;
    } else {
      steps.push(statements[at]);
      at++;
    }
  }
  return steps;
}

/**
 * The shell's own verdict on a statement as the script holds it: its rewriter
 * (`rewrite`) and then the engine's compile of what the rewriter gives,
 * nothing run. Throws a `Fault` that names the statement's line, with the
 * place of the fault in the script where the rewriter gives one.
 */
function shellCheck(rewrite) {
  return (text, line, column) => {
    try {
      new Function(rewrite(text));
    } catch (error) {
      const loc = error && error.loc;
      const at =
        loc && typeof loc.line === 'number'
          ? `${line + loc.line - 1}:${loc.line === 1 ? column + loc.column : loc.column}`
          : `${line}:${column}`;
      const reason = String((error && error.message) || error)
        .split('\n')[0]
        .replace(/\s*\(\d+:\d+\)$/, '');
      throw new Fault('s', line, `${(error && error.name) || 'SyntaxError'}: ${reason} (${at})`);
    }
  };
}

/** An uncaught error as the shell writes it: its first line of an error's name marked "Uncaught". */
function uncaughtText(shown) {
  const lines = String(shown).split(/(?<=\n)/);
  const at = lines.findIndex((line) => /^\[?([A-Z][a-z0-9_]*)*Error/.test(line));
  if (at >= 0) lines[at] = 'Uncaught ' + lines[at];
  const text = at >= 0 ? lines.join('') : 'Uncaught' + (lines.length === 1 ? ' ' : ':\n') + lines.join('');
  return text.endsWith('\n') ? text : text + '\n';
}

/**
 * The steps, each accepted by the shell's `check` before any runs: every
 * statement as the script holds it, and a text of many as a whole. Where the
 * shell refuses a text of many that it takes statement by statement, those
 * statements are handed one by one. Throws the `Fault` of the first statement
 * the shell refuses.
 */
function checked(steps, check) {
  const each = (statement) => {
    for (const { text, line, column } of statement.parts) check(text, line, column);
  };
  return steps.flatMap((step) => {
    if (!step.statements) {
      each(step);
      return [step];
    }
    try {
      check(step.text, step.line, 0);
      return [step];
    } catch (error) {
      if (!(error instanceof Fault)) throw error;
      step.statements.forEach(each);
      return step.statements;
    }
  });
}

async function run(global, { source, nonce, parser }) {
  const state = instanceState(global);
  const listener = state && state.evaluationListener;
  const runtime = listener && listener._runtimeState;
  const repl = runtime && runtime.repl;
  const output = (repl && repl.output) || (listener && listener.output) || global.process.stdout;
  const mark = (kind, line) => {
    output.write('\u0002' + nonce + '#' + kind + line + '\u0003');
    global.process.exitCode = 1;
  };
  const rewriter = runtime && runtime.shellEvaluator && runtime.shellEvaluator.asyncWriter;
  const original = rewriter && typeof rewriter.process === 'function' ? rewriter.process : undefined;
  // Without the shell's own evaluation and its grammar nothing runs, never
  // the lines one by one, nor lines the shell was not asked about.
  if (!state || !state.shellApi || !listener || typeof listener.loadExternalCode !== 'function' || !original) return mark('x', 0);
  // Each text is rewritten once: the shell's evaluation takes the rewrite made for the statement's check.
  const rewritten = new Map();
  const rewrite = (text) => {
    if (!rewritten.has(text)) rewritten.set(text, original.call(rewriter, text));
    return rewritten.get(text);
  };
  const isCommand = (text) => {
    const words = text.trim().replace(/;$/, '').split(/\s+/g);
    const method = state.shellApi[words[0]];
    return !!(method && method.isDirectShellCommand) && !(words[1] ?? '').startsWith('(');
  };
  const evaluate = shellEvaluation(global, listener);
  const show = (value) => (repl && typeof repl.writer === 'function' ? repl.writer(value) : listener.writer(value));
  // What the statements in one text call, under a name no script holds.
  const api = '__velnorRun' + nonce;
  const inOne = (statement) =>
    !statement.command && statement.parts.every((part) => IN_ONE_TEXT.has(part.node.type)) && evaluate.direct(statement.text);
  let planned;
  try {
    const script = readScript(source, loadParser(parser), isCommand);
    planned = checked(plan(script.statements, inOne, api), shellCheck(rewrite));
    // The first fault in the script is the one told: a statement before the parse stopped, then where it stopped.
    if (script.fault) throw script.fault;
    if (script.declarations) planned.unshift({ text: script.declarations, line: 1, quiet: true });
  } catch (error) {
    if (error instanceof Fault) {
      output.write(error.text + '\n');
      return mark(error.kind, error.line);
    }
    // The runner itself failed: nothing ran.
    output.write(String((error && error.stack) || error) + '\n');
    return mark('x', 0);
  }
  const steps = planned;
  // An uncaught error, the statement's own or one it left behind, stops the
  // script there, as it stops a script file, written as the shell writes it.
  let running = 1;
  let stopped = false;
  // Node.js tells the promises left rejected in the order they were
  // rejected, once the code running gives way, before any timer runs: one the
  // runner rejects when a statement ends is told after every one the
  // statement left, and the next statement runs when it is.
  let settling;
  const settled = () =>
    new Promise((resolve) => {
      settling = { reason: {}, resolve };
      void Promise.reject(settling.reason);
    });
  const result = evaluate.direct('') ? shellResult(listener) : undefined;
  const synthetic = (promise) => Object.assign(promise, { [SYNTHETIC_PROMISE]: true });
  global[api] = {
    // What the statement before left behind is told at its line.
    step: (line) =>
      synthetic(
        settled().then(() => {
          running = line;
        }),
      ),
    show: (value) =>
      synthetic(
        (async () => {
          const shown = value === undefined ? undefined : await result(value);
          if (shown !== undefined && !stopped) output.write(show(shown) + '\n');
        })(),
      ),
  };
  const stop = (thrown) => {
    if (stopped) return;
    stopped = true;
    const error =
      thrown && thrown.err !== undefined && thrown.constructor && thrown.constructor.name === 'Recoverable' ? thrown.err : thrown;
    output.write(uncaughtText(show(error)));
    mark('e', running);
    // At once: the statement still running goes no further.
    global.process.exit();
  };
  const caught = (thrown) => {
    if (settling && thrown === settling.reason) return settling.resolve();
    stop(thrown);
  };
  // The interactive loop's domain hears a timer's throw and a promise left
  // rejected by the code it runs, and refuses a listener of the process for
  // the first. Its own listener would print the error and go on: while the
  // script runs, the runner alone listens there.
  const domain = repl && repl._domain && typeof repl._domain.rawListeners === 'function' ? repl._domain : undefined;
  const loops = domain ? domain.rawListeners('error') : [];
  if (domain) domain.removeAllListeners('error');
  const listening = [[global.process, 'unhandledRejection'], domain ? [domain, 'error'] : [global.process, 'uncaughtException']];
  for (const [emitter, event] of listening) emitter.prependListener(event, caught);
  rewriter.process = rewrite;
  try {
    for (const { text, line, quiet } of steps) {
      if (stopped) return;
      running = line;
      try {
        const value = await evaluate(text);
        if (value !== undefined && !quiet && !stopped) output.write(show(value) + '\n');
      } catch (thrown) {
        return stop(thrown);
      }
      await settled();
    }
  } finally {
    rewriter.process = original;
    for (const [emitter, event] of listening) emitter.removeListener(event, caught);
    for (const listener of loops) domain.on('error', listener);
    delete global[api];
  }
}

/**
 * Runs the script; the promise it gives is marked as the shell's own, so the
 * shell waits for it. The output holds what the script printed and returned:
 * no prompts. When the script has run, or none of it could, the shell's
 * process ends with the run's exit code, as it ends after a script file: a
 * timer or promise the script left pending does nothing after its last
 * statement.
 */
function start(global, input) {
  const running = run(global, input).then(
    () => global.process.exit(),
    (error) => {
      // The runner itself failed.
      global.process.stderr.write(String((error && error.stack) || error) + '\n');
      global.process.exitCode = 1;
      global.process.exit();
    },
  );
  return Object.assign(running, { [SYNTHETIC_PROMISE]: true });
}

module.exports = { start, shellEvaluation };
