// The runner a shell run's bootstrap carries. It runs the user's script as
// the program it is, not as lines typed one by one: the grammar (the parser
// this package carries, run as plain JavaScript) finds the script's top-level
// statements, all of them before any runs, so that a script with a syntax
// error anywhere runs nothing. Each statement then runs in turn through the
// shell's own evaluation, its value written as the shell writes it.
//
// The bootstrap puts this file in a function of its own and calls `start`
// with the shell's global object and one JSON object: the script, the run's
// nonce and the parser's source. The shell waits for a promise it marks as
// its own, so the script has run when the bootstrap ends.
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
 */
function shellEvaluation(global, listener) {
  const loop = (code) => listener.loadExternalCode(code, 'REPL');
  const repl = listener._runtimeState && listener._runtimeState.repl;
  const vm = typeof global.require === 'function' ? global.require('vm') : undefined;
  if (!repl || !repl.context || typeof listener.eval !== 'function' || !vm || typeof vm.Script !== 'function') return loop;
  const compiled = (code, context, filename) => new vm.Script(code, { filename }).runInContext(context);
  // Plain text tests: a pattern would reset RegExp.$1 and its kin, which the statements read.
  const loads = (code) => ['import', 'eval', 'Function'].some((word) => code.includes(word));
  return (code) => (loads(code) ? loop(code) : listener.eval(compiled, code, repl.context, 'REPL'));
}

/** The line of a place in the script, line breaks counted as an editor counts them: "\r\n", "\n" or "\r". */
function lineOf(source, at) {
  let line = 1;
  for (let i = 0; i < at; i++) {
    const c = source.charCodeAt(i);
    if (c === 10 || (c === 13 && source.charCodeAt(i + 1) !== 10)) line++;
  }
  return line;
}

/** The parser's exports, from its source (a UMD module). */
function loadParser(parserSource) {
  const acorn = {};
  new Function('exports', 'module', parserSource)(acorn, { exports: acorn });
  return acorn;
}

/**
 * The script's statements, as places in the source: statements that share a
 * line run as that line would typed, its last value shown. A line the shell
 * takes for one of its own commands (`isCommand`) is a statement of its own
 * where a statement begins. Function declarations are also listed in
 * `hoisted`, to be declared before anything runs.
 * Throws a `Fault` when the script does not parse.
 */
function readScript(source, acorn, isCommand) {
  const statements = [];
  const hoisted = [];
  const add = (begin, end) => {
    const last = statements[statements.length - 1];
    if (last && !LINE_BREAK.test(source.slice(last.end, begin))) last.end = end;
    else statements.push({ begin, end });
  };
  const options = { ecmaVersion: 'latest', sourceType: 'script', allowAwaitOutsideFunction: true };
  const parse = new acorn.Parser(options, source);
  let begin = 0;
  const lineBreak = /[\r\n\u2028\u2029]/g;
  try {
    parse.nextToken();
    while (parse.type !== acorn.tokTypes.eof) {
      begin = parse.start;
      const lineStart = Math.max(source.lastIndexOf('\n', begin - 1), source.lastIndexOf('\r', begin - 1)) + 1;
      lineBreak.lastIndex = begin;
      const lineEnd = lineBreak.exec(source) ? lineBreak.lastIndex - 1 : source.length;
      // A command stands on a line of its own where a statement begins; the parse goes on after that line.
      if (/^\s*$/.test(source.slice(lineStart, begin)) && isCommand(source.slice(begin, lineEnd))) {
        add(begin, lineEnd);
        parse.pos = parse.lastTokEnd = lineEnd;
        parse.exprAllowed = true;
        parse.nextToken();
        continue;
      }
      const node = parse.parseStatement(null, true, Object.create(null));
      add(node.start, node.end);
      if (node.type === 'FunctionDeclaration') hoisted.push({ begin: node.start, end: node.end });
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
    throw new Fault(open ? 'u' : 's', lineOf(source, at), 'SyntaxError: ' + error.message);
  }
  return { statements, hoisted };
}

/** Why none of the script runs: the mark's kind, the line where the statement at fault begins, and what to print. */
class Fault {
  constructor(kind, line, text) {
    this.kind = kind;
    this.line = line;
    this.text = text;
  }
}

/** An uncaught error as the shell writes it: its first line of an error's name marked "Uncaught". */
function uncaughtText(shown) {
  const lines = String(shown).split(/(?<=\n)/);
  const at = lines.findIndex((line) => /^\[?([A-Z][a-z0-9_]*)*Error/.test(line));
  if (at >= 0) lines[at] = 'Uncaught ' + lines[at];
  const text = at >= 0 ? lines.join('') : 'Uncaught' + (lines.length === 1 ? ' ' : ':\n') + lines.join('');
  return text.endsWith('\n') ? text : text + '\n';
}

async function run(global, { source, nonce, parser }) {
  const state = instanceState(global);
  const listener = state && state.evaluationListener;
  const repl = listener && listener._runtimeState && listener._runtimeState.repl;
  const output = (repl && repl.output) || (listener && listener.output) || global.process.stdout;
  // The exit then says why nothing ran: the kind and the line where the statement begins.
  const mark = (kind, line) => {
    output.write('\u0002' + nonce + '#' + kind + line + '\u0003');
    global.process.exitCode = 1;
  };
  // Without the shell's own evaluation nothing runs, never the lines one by one.
  if (!state || !state.shellApi || !listener || typeof listener.loadExternalCode !== 'function') return mark('x', 0);
  const acorn = loadParser(parser);
  // A line the shell takes for one of its own commands (use, show, it, exit…), by the rule it applies to a typed line.
  const isCommand = (text) => {
    const words = text.trim().replace(/;$/, '').split(/\s+/g);
    const method = state.shellApi[words[0]];
    return !!(method && method.isDirectShellCommand) && !(words[1] ?? '').startsWith('(');
  };
  let script;
  try {
    script = readScript(source, acorn, isCommand);
  } catch (fault) {
    if (!(fault instanceof Fault)) throw fault;
    output.write(fault.text + '\n');
    return mark(fault.kind, fault.line);
  }
  const evaluate = shellEvaluation(global, listener);
  const show = (value) => (repl && typeof repl.writer === 'function' ? repl.writer(value) : listener.writer(value));
  // Functions are declared first, as a script file declares them, then again in their place.
  const quiet = script.hoisted.map((statement) => ({ ...statement, quiet: true }));
  for (const { begin, end, quiet: hoisted } of [...quiet, ...script.statements]) {
    let value;
    try {
      value = await evaluate(source.slice(begin, end));
    } catch (thrown) {
      // An uncaught error stops the script there, as it stops a script file,
      // and is written as the shell writes it.
      const error =
        thrown && thrown.err !== undefined && thrown.constructor && thrown.constructor.name === 'Recoverable' ? thrown.err : thrown;
      output.write(uncaughtText(show(error)));
      global.process.exitCode = 1;
      return;
    }
    if (value !== undefined && !hoisted) output.write(show(value) + '\n');
  }
}

/**
 * Runs the script; the promise it gives is marked as the shell's own, so the
 * shell waits for it. The output holds what the script printed and returned:
 * no prompts. The shell works a set prompt out again after every statement,
 * by a run of its own, so the empty one is set only when the script has run.
 */
function start(global, input) {
  const running = run(global, input).finally(() => {
    global.prompt = '';
  });
  return Object.assign(running, { [SYNTHETIC_PROMISE]: true });
}

module.exports = { start, readScript, lineOf, Fault, shellEvaluation };
