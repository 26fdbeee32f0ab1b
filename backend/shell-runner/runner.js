// The runner a shell run's bootstrap carries. It runs the user's script as
// the shell it drives runs that script as a file, each statement's value
// shown as the shell shows a typed line's:
//   - the statements are found over the whole text by the parser this package
//     carries, and the shell's own evaluation grammar (its rewriter, then the
//     engine's compile) must take the script: a script the shell refuses runs
//     nothing and names the line where the statement at fault begins;
//   - the whole script reaches the shell as one text, rewritten once and run
//     once as the shell runs a file (its declarations made before anything
//     runs, a loop's `var` and what `eval` declares kept for later lines, no
//     turn of the event loop between two statements that the file does not
//     take). Into that text go only the runner's synchronous parts: at each
//     line that begins a statement, its line number, and in place of the
//     last value a line gives, that value handed to the display;
//   - a line the shell reads as its own command (use, show, it, exit…) stands
//     on a line of its own and becomes the shell's own call in place;
//   - an error the file leaves unhandled stops the script where the file
//     stops: a statement's own, a promise still rejected when the file would
//     next hear of it, a timer's throw. The script's own process handlers
//     hear what they hear in the file, and where they take an error the
//     script goes on.
// What the runner saw is told by a mark in the output (a key of the run's, a
// kind and a line): "u" the last statement unfinished, "s" a statement the
// grammar or the shell refuses, "x" a shell that cannot run a script whole
// (nothing ran in these three), "e" stopped at an uncaught error.
//
// The bootstrap puts this file in a function of its own and calls `start`
// with the shell's global object and one JSON object: the script, the run's
// nonce (of the document frames), the key of its marks and the parser's
// source. The shell waits for a promise it marks as its own; when the script
// has run, the runner ends the shell's process, as the end of a script file
// does, so that nothing the script left pending (a timer, a promise) writes
// after it.
//
// Nothing of the runner's stands on the global object: the script's text
// reaches the runner through bindings of the global scope's own (not
// properties of the global object) under names drawn for the run, and the
// key of the marks lives in this file's closures alone, never printed before
// the run's one mark: what the script can reach (the global object, the
// shell's objects, its own output, the bootstrap's file, which is closed
// before the script runs) holds no key to forge a mark with.
'use strict';

const SYNTHETIC_PROMISE = Symbol.for('@@mongosh.syntheticPromise');
const SHELL_API_TYPE = Symbol.for('@@mongosh.shellApiType');
const AS_PRINTABLE = Symbol.for('@@mongosh.asPrintable');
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
 * The shell's own evaluation of a whole script, as it evaluates a file: the
 * listener's `eval` (its rewrite, the rewritten code compiled and run in the
 * context, its result converted), with the code compiled as a script of its
 * own. What the interactive loop adds for a typed line is left out (its
 * domain, a SIGINT watchdog, a second parse for top-level await). A dynamic
 * `import()` goes to Node.js's own module loader, as the loop's does; the
 * notice Node.js gives once of that loader is not the script's to see.
 * Undefined where the shell has no such entry.
 */
function shellEvaluation(global, listener) {
  const repl = listener && listener._runtimeState && listener._runtimeState.repl;
  const vm = global.require ? global.require('vm') : undefined;
  if (!repl || !repl.context || typeof listener.eval !== 'function' || !vm || typeof vm.Script !== 'function') return undefined;
  const loader = vm.constants && vm.constants.USE_MAIN_CONTEXT_DEFAULT_LOADER;
  const compile = (code, filename) => new vm.Script(code, loader ? { filename, importModuleDynamically: loader } : { filename });
  const run = (code, context, filename) => compile(code, filename).runInContext(context, { breakOnSigint: true });
  return Object.assign((code) => listener.eval(run, code, repl.context, 'script.js'), {
    // Compiled, nothing run: what the engine says of the rewritten script.
    check: (code) => void compile(code, 'script.js'),
    // Node.js tells once that its loader is new, at its first import: that
    // first import is the runner's, before the script runs, told to no one.
    async prepare() {
      if (!loader) return;
      const warn = global.process.emitWarning;
      global.process.emitWarning = (warning, ...rest) => {
        const text = String((warning && warning.message) || warning);
        if (!text.includes('USE_MAIN_CONTEXT_DEFAULT_LOADER')) warn.call(global.process, warning, ...rest);
      };
      try {
        await compile('import("node:path")', 'runner.js').runInContext(repl.context);
      } catch {
        // A shell whose loader fails: the script's own import says so.
      } finally {
        global.process.emitWarning = warn;
      }
    },
    context: repl.context,
    vm,
  });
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
 * The script's statements, in order: statements that share a line go
 * together, as that line would typed, its last value shown. A line the shell
 * takes for one of its own commands (`isCommand`, by the rule it applies to a
 * typed line) is a statement of its own where a statement begins, to the end
 * of its line. Each keeps its `parts`: the statements of its line as the
 * script holds them (their node, text, line and column), for the shell's
 * check. The parser takes what any shell might (a top-level `await`
 * included): the shell's own check decides. `fault` is where the script stops
 * parsing (a `Fault`), the statements before it read.
 */
function readScript(source, acorn, isCommand) {
  const statements = [];
  const lineAt = lineCounter(source);
  const add = (begin, end, part) => {
    const last = statements[statements.length - 1];
    if (last && !last.command && !LINE_BREAK.test(source.slice(last.end, begin))) {
      last.end = end;
      last.parts.push(part);
    } else {
      statements.push({ begin, end, line: part.line, parts: [part] });
    }
  };
  const options = { ecmaVersion: 'latest', sourceType: 'script', allowAwaitOutsideFunction: true };
  const parse = new acorn.Parser(options, source);
  let begin = 0;
  const lineBreak = /[\r\n\u2028\u2029]/g;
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
          return { statements, fault: new Fault('s', line, text) };
        }
        statements.push({ begin, end: lineEnd, words: command.words, line, command: true, parts: [] });
        parse.pos = parse.lastTokEnd = lineEnd;
        parse.exprAllowed = true;
        parse.nextToken();
        continue;
      }
      const node = parse.parseStatement(null, true, Object.create(null));
      add(node.start, node.end, {
        node,
        text: source.slice(node.start, node.end),
        line: lineAt(node.start),
        column: node.start - lineStart,
      });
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
    return { statements, fault: new Fault(open ? 'u' : 's', lineOf(source, at), 'SyntaxError: ' + error.message) };
  }
  return { statements };
}

// The statements that give a typed line its value, the last of them in the line.
const GIVES_VALUE = new Set(['ExpressionStatement', 'ClassDeclaration', 'FunctionDeclaration']);

/**
 * The script as the one text the shell runs: the script itself, every
 * statement where it stands (on its line, so that the shell's own places of
 * a fault hold), with the runner's own put in at the top level only: where a
 * line of statements begins, its line number given to the binding
 * `names.line` (an assignment, which the shell's rewrite leaves as it is);
 * the value the line gives handed to `names.show` in place; and a command
 * replaced by `names.command(n)`, the shell's call, its value shown. A
 * statement of many (a
 * loop, a branch, a block, a try) is left as it stands: a file shows no value
 * of it. (A directive prologue is no more one in a file: the shell's rewrite
 * puts the script inside functions of its own.)
 */
function oneText(source, statements, names) {
  const out = [];
  let at = 0;
  const copy = (to) => {
    out.push(source.slice(at, to));
    at = to;
  };
  statements.forEach((statement, n) => {
    if (statement.command) {
      copy(statement.begin);
      out.push(`;${names.line} = ${statement.line};${names.show}(${names.command}(${n}));`);
      at = statement.end;
      return;
    }
    copy(statement.begin);
    out.push(`;${names.line} = ${statement.line};`);
    const shown = statement.parts.findLastIndex((part) => GIVES_VALUE.has(part.node.type));
    statement.parts.forEach(({ node }, index) => {
      if (index !== shown) return;
      if (node.type === 'ExpressionStatement') {
        copy(node.expression.start);
        out.push(`${names.show}((`);
        copy(node.expression.end);
        out.push('))');
        copy(node.end);
        if (source[node.end - 1] !== ';') out.push(';');
      } else {
        copy(node.end);
        out.push(`;${names.show}(${node.id.name});`);
      }
    });
  });
  copy(source.length);
  return out.join('');
}

/**
 * The shell's own verdict on a statement as the script holds it: its rewriter
 * (`rewrite`) and then the engine's compile (`compile`) of what the rewriter
 * gives, nothing run. Throws a `Fault` that names the statement's line, with
 * the place of the fault in the script where the rewriter gives one.
 */
function shellCheck(rewrite, compile) {
  return (text, line, column) => {
    try {
      compile(rewrite(text));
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

/**
 * An uncaught error as the shell writes it: its first line of an error's name
 * marked "Uncaught", without the carriage return the shell's writer puts
 * before an error's name (for a terminal's prompt).
 */
function uncaughtText(shown) {
  const lines = String(shown)
    .split(/(?<=\n)/)
    .map((line) => (line.startsWith('\r') ? line.slice(1) : line));
  const at = lines.findIndex((line) => /^\[?([A-Z][a-z0-9_]*)*Error/.test(line));
  if (at >= 0) lines[at] = 'Uncaught ' + lines[at];
  const text = at >= 0 ? lines.join('') : 'Uncaught' + (lines.length === 1 ? ' ' : ':\n') + lines.join('');
  return text.endsWith('\n') ? text : text + '\n';
}

/** Whether a value is a promise or anything else the shell would wait for before showing it. */
function thenable(value) {
  return ((typeof value === 'object' && value !== null) || typeof value === 'function') && typeof value.then === 'function';
}

/**
 * A value's shell result as the shell's own conversion gives it (its type
 * and what it prints as), made at once: undefined where that conversion
 * waits for the server (a cursor's first batch). A promise is shown as what
 * it is: the file does not wait for it.
 */
function shellResultNow(value) {
  if ((typeof value !== 'object' && typeof value !== 'function') || value === null)
    return { type: null, rawValue: value, printable: value };
  if (thenable(value)) return { type: null, rawValue: value, printable: value };
  const type = value[SHELL_API_TYPE] ?? null;
  if (typeof value[AS_PRINTABLE] !== 'function') return { type, rawValue: value, printable: value };
  const printable = value[AS_PRINTABLE]();
  if (thenable(printable)) return { type, rawValue: value, pending: printable };
  return { type, rawValue: value, printable };
}

/** The file descriptor the bootstrap came in through, from the shell's arguments: "/dev/fd/N". */
function bootstrapDescriptor(argv) {
  const at = argv.indexOf('--file');
  const path = at >= 0 ? String(argv[at + 1]) : '';
  const found = /^\/(?:dev|proc\/self)\/fd\/(\d+)$/.exec(path);
  return found ? Number(found[1]) : -1;
}

async function run(global, { source, mark: markKey, parser }) {
  const state = instanceState(global);
  const listener = state && state.evaluationListener;
  const runtime = listener && listener._runtimeState;
  const repl = runtime && runtime.repl;
  const output = (repl && repl.output) || (listener && listener.output) || global.process.stdout;
  const write = output.write.bind(output);
  const process = global.process;
  const mark = (kind, line) => {
    write('\u0002' + markKey + '#' + kind + line + '\u0003');
    process.exitCode = 1;
  };
  const rewriter = runtime && runtime.shellEvaluator && runtime.shellEvaluator.asyncWriter;
  const original = rewriter && typeof rewriter.process === 'function' ? rewriter.process : undefined;
  const evaluate = listener && shellEvaluation(global, listener);
  // Without the shell's own evaluation of a whole text and its grammar
  // nothing runs, never the lines one by one, nor lines the shell was not
  // asked about.
  if (!state || !state.shellApi || !evaluate || !original) return mark('x', 0);
  // The one rewrite of the script: the shell's evaluation takes the one made for its check.
  const rewritten = new Map();
  const rewrite = (text) => {
    if (!rewritten.has(text)) rewritten.set(text, original.call(rewriter, text));
    return rewritten.get(text);
  };
  const shellApi = state.shellApi;
  const commandWords = (text) => text.trim().replace(/;$/, '').split(/\s+/g);
  const isCommand = (text) => {
    const words = commandWords(text);
    const method = shellApi[words[0]];
    return !!(method && method.isDirectShellCommand) && !(words[1] ?? '').startsWith('(');
  };
  // The names the script's text reaches the runner by, drawn for the run:
  // bindings of the global scope, not properties of the global object.
  const drawn = '__velnor' + global.require('crypto').randomBytes(16).toString('hex');
  const names = { line: drawn + 'Line', show: drawn + 'Show', command: drawn + 'Command' };
  let statements;
  let text;
  try {
    const script = readScript(source, loadParser(parser), isCommand);
    statements = script.statements;
    text = oneText(source, statements, names);
    const check = shellCheck(rewrite, evaluate.check);
    try {
      check(text, 1, 0);
    } catch (whole) {
      if (!(whole instanceof Fault)) throw whole;
      // The first statement the shell refuses is the one told; one taken
      // alone but not in the script's text is told where the shell placed it.
      for (const statement of statements) for (const { text: part, line, column } of statement.parts) check(part, line, column);
      if (!script.fault) throw whole;
    }
    // The first fault in the script is the one told: a statement before the parse stopped, then where it stopped.
    if (script.fault) throw script.fault;
  } catch (error) {
    if (error instanceof Fault) {
      write(error.text + '\n');
      return mark(error.kind, error.line);
    }
    // The runner itself failed: nothing ran.
    write(String((error && error.stack) || error) + '\n');
    return mark('x', 0);
  }

  // Each command's call, made ready before anything runs: the words of its
  // line split as the shell splits a typed line's.
  for (const statement of statements) {
    if (!statement.command) continue;
    const [command, ...argv] = commandWords(statement.words);
    statement.call = { method: shellApi[command], raw: statement.words.trim().replace(/^\S+\s*/, ''), argv };
  }

  // The bootstrap's file holds the key of the marks: the script has no need of it.
  const descriptor = bootstrapDescriptor(process.argv);
  if (descriptor >= 0) {
    try {
      global.require('fs').closeSync(descriptor);
    } catch {
      // Already closed.
    }
  }

  const setImmediate = global.setImmediate || process.nextTick;
  const writer = (value) => (repl && typeof repl.writer === 'function' ? repl.writer(value) : listener.writer(value));
  // The bindings, and what reads the line the script's text last gave.
  const bindings = evaluate.vm.runInContext(
    `let ${names.line} = ${statements.length > 0 ? statements[0].line : 1}, ${names.show}, ${names.command};\n` +
      `({ line: () => ${names.line}, set(show, command) { ${names.show} = show; ${names.command} = command; } })`,
    evaluate.context,
  );
  let stopped = false;
  const stop = (thrown) => {
    if (stopped) return;
    stopped = true;
    const error =
      thrown && thrown.err !== undefined && thrown.constructor && thrown.constructor.name === 'Recoverable' ? thrown.err : thrown;
    let shown;
    try {
      shown = writer(error);
    } catch {
      shown = String(error);
    }
    write(uncaughtText(shown));
    mark('e', bindings.line());
    // At once: the statement still running goes no further.
    process.exit();
  };

  // What Node.js does with an error nothing handles, the runner does as the
  // file's process would: where the script listens for it itself, its own
  // handlers have it and the script goes on; otherwise the run stops there.
  const own = (event) =>
    process.rawListeners(event).filter((l) => l !== onRejection && l !== onException && l.name !== 'domainUncaughtExceptionClear');
  // Rejections Node.js tells while a cursor is read for its display are the
  // file's to tell later: held until the script's own next turn, dropped if
  // the script handles them meanwhile.
  let reading = 0;
  const held = new Map();
  let settling;
  function onRejection(reason, promise) {
    if (settling && reason === settling.reason) return settling.resolve();
    if (reading > 0) {
      held.set(promise, reason);
      return;
    }
    if (own('unhandledRejection').length > 0) return;
    const handlers = own('uncaughtException');
    if (handlers.length === 0) return stop(reason);
    for (const handler of handlers) handler.call(process, reason, 'unhandledRejection');
  }
  function onException(error) {
    if (own('uncaughtException').length === 0) stop(error);
  }
  const onHandled = (promise) => held.delete(promise);
  const judgeHeld = () => {
    for (const [promise, reason] of [...held]) {
      held.delete(promise);
      onRejection(reason, promise);
    }
  };

  const showNow = (result) => {
    if (stopped) return;
    if (result.rawValue !== null && (typeof result.rawValue === 'object' || typeof result.rawValue === 'function'))
      listener.rawValueToShellResult.set(result.rawValue, result);
    write(writer(result.rawValue) + '\n');
  };
  // A promise as it stands, without what Node.js's async hooks keep on it.
  // Plain string work: a pattern here would reset RegExp.$1 and its kin,
  // which the script's next statement may read.
  const inspect = global.require('util').inspect;
  const showPromise = (promise) => {
    const lines = inspect(promise)
      .split('\n')
      .filter((line) => !line.includes('async_id_symbol)]'));
    const last = lines.length - 2;
    if (last >= 1 && lines[last].endsWith(',')) lines[last] = lines[last].slice(0, -1);
    write((lines.length === 3 ? `${lines[0]} ${lines[1].trim()} ${lines[2]}` : lines.join('\n')) + '\n');
  };
  const shownError = (error) => {
    if (!stopped) write(writer(error) + '\n');
  };
  const synthetic = (promise) => Object.assign(promise, { [SYNTHETIC_PROMISE]: true });
  // The value a line gives, shown as the shell shows it. A cursor's first
  // batch is read as the shell reads it for a typed line (the same batch
  // `it` goes on from): the one display that waits, as the shell's own call
  // in the line's place.
  const show = (value) => {
    if (value === undefined || stopped) return undefined;
    if (thenable(value)) return showPromise(value);
    let result;
    try {
      result = shellResultNow(value);
    } catch (error) {
      return shownError(error);
    }
    if (!('pending' in result)) return showNow(result);
    reading++;
    return synthetic(
      Promise.resolve(result.pending)
        .then(
          (printable) => showNow({ type: result.type, rawValue: value, printable }),
          (error) => shownError(error),
        )
        .finally(() => {
          if (--reading === 0 && held.size > 0) setImmediate(judgeHeld);
        }),
    );
  };
  // A line the shell reads as its own command: the shell's call, as it makes it for a typed line.
  const command = (n) => {
    const { method, raw, argv } = statements[n].call;
    return method.acceptsRawInput ? method.call(shellApi, raw) : method.call(shellApi, ...argv);
  };
  bindings.set(show, command);

  await evaluate.prepare();
  process.on('unhandledRejection', onRejection);
  process.on('uncaughtException', onException);
  process.on('rejectionHandled', onHandled);
  rewriter.process = rewrite;
  try {
    try {
      await evaluate(text);
    } catch (thrown) {
      return stop(thrown);
    }
    // What the script left rejected is told once, as the file's end tells
    // it, before the process ends; nothing else runs meanwhile. Where the
    // script listens itself, nothing left can stop it.
    judgeHeld();
    if (!stopped && own('unhandledRejection').length === 0) {
      await new Promise((resolve) => {
        settling = { reason: {}, resolve };
        void Promise.reject(settling.reason);
      });
    }
  } finally {
    rewriter.process = original;
    bindings.set(undefined, undefined);
    process.removeListener('unhandledRejection', onRejection);
    process.removeListener('uncaughtException', onException);
    process.removeListener('rejectionHandled', onHandled);
  }
}

/**
 * Runs the script; the promise it gives is marked as the shell's own, so the
 * shell waits for it. The script runs outside the shell's interactive loop
 * (its domain), as a file's script does, and apart from the bootstrap's own
 * code. The output holds what the script printed and returned: no prompts.
 * When the script has run, or none of it could, the shell's process ends
 * with the run's exit code, as it ends after a script file: a timer or
 * promise the script left pending does nothing after its last statement.
 */
function start(global, input) {
  const process = global.process;
  while (process.domain) process.domain.exit();
  let done;
  const ended = new Promise((resolve) => {
    done = resolve;
  });
  const end = () => {
    done();
    process.exit();
  };
  setTimeout(() =>
    run(global, input).then(end, (error) => {
      // The runner itself failed.
      process.stderr.write(String((error && error.stack) || error) + '\n');
      process.exitCode = 1;
      end();
    }),
  );
  return Object.assign(ended, { [SYNTHETIC_PROMISE]: true });
}

module.exports = { start, shellEvaluation, oneText, readScript, loadParser, uncaughtText };
