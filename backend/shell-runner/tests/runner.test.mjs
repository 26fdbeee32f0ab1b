// The runner against a stand-in for the shell's evaluation (Node.js has no
// MongoDB Shell inside it; the real shell runs the same scripts in the back
// end's table, backend/tests/shell_run_test.cpp): for each script, the texts
// it hands to the shell, in order and once each, the mark it leaves and what
// it prints. The stand-in's rewriter refuses what the shell's refuses and
// the runner's parser takes (a top-level `await`, a labelled `continue`), and
// it is asked once per text, as the shell's evaluation asks its rewriter. The
// stand-in's process hears what Node.js tells its own of promises left
// rejected, and its loop's domain is where a timer's throw goes.
import assert from 'node:assert/strict';
import { EventEmitter } from 'node:events';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { describe, it } from 'node:test';
import * as acorn from 'acorn';
import runner from '../runner.js';

const { start } = runner;
// The parser as the build gives it to the bootstrap.
const parser = readFileSync(new URL('../node_modules/acorn/dist/acorn.js', import.meta.url), 'utf8');
const NONCE = '0123456789abcdef0123456789abcdef';
const mark = (kind, line) => `\u0002${NONCE}#${kind}${line}\u0003`;

/**
 * The shell's instance state with what the runner uses of it: the direct
 * commands, and an evaluation listener whose `loadExternalCode` records the
 * text, rewrites it (a command excepted), throws where `fails` says, and
 * leaves behind what `leaves` says: `['rejected', error]` a promise left
 * rejected, `['timer', error]` a timer that throws. A text that calls
 * `wait()` waits for a later timer, as a statement that waits for the server.
 */
function stubShell({
  fails = () => undefined,
  leaves = () => undefined,
  rewriter = true,
  evaluates = true,
  direct = false,
  refuses = () => false,
} = {}) {
  const handed = [];
  const rewrites = [];
  let printed = '';
  const command = Object.assign(() => {}, { isDirectShellCommand: true });
  const asyncWriter = {
    process(text) {
      rewrites.push(text);
      try {
        acorn.parse(text, { ecmaVersion: 'latest', sourceType: 'script' });
      } catch (error) {
        throw Object.assign(new SyntaxError(error.message), { loc: error.loc });
      }
      if (/\bcontinue\s+[A-Za-z_$]/.test(text) || refuses(text)) throw new SyntaxError('Illegal continue statement');
      return text;
    },
  };
  const shellApi = { use: command, show: command, it: command, exit: command, print: () => {} };
  // The loop's own listener prints what its domain hears and goes on.
  const domain = new EventEmitter().on('error', (error) => (printed += `the loop goes on after ${error}\n`));
  const loops = domain.rawListeners('error');
  const shellProcess = Object.assign(new EventEmitter(), {
    exitCode: undefined,
    exits: 0,
    exit() {
      this.exits++;
    },
  });
  const listener = {
    async loadExternalCode(text) {
      handed.push(text);
      const words = text.split(/\s+/);
      if (!shellApi[words[0]]?.isDirectShellCommand && rewriter) listener._runtimeState.shellEvaluator.asyncWriter.process(text);
      const [left, reason] = leaves(text) ?? [];
      if (left === 'rejected') void Promise.reject(reason);
      // The process has ended by the time a timer left behind would run, or not.
      if (left === 'timer') setTimeout(() => shellProcess.exits === 0 && domain.emit('error', reason));
      if (text.includes('wait()')) await new Promise((resolve) => setTimeout(resolve, 20));
      const error = fails(text);
      if (error) throw error;
      return undefined;
    },
    _runtimeState: {
      repl: {
        writer: (value) => (value instanceof Error ? `${value.name}: ${value.message}` : String(value)),
        output: { write: (text) => (printed += text) },
        _domain: domain,
      },
      ...(rewriter ? { shellEvaluator: { asyncWriter } } : {}),
    },
  };
  if (!evaluates) delete listener.loadExternalCode;
  const state = { shellApi, evaluationListener: listener };
  const global = { [Symbol('@@mongosh.instanceState')]: state, process: shellProcess };
  // The listener's own evaluation, which takes a text without the loop.
  if (direct) {
    listener.eval = (run, text) => listener.loadExternalCode(text);
    listener._runtimeState.repl.context = {};
    global.require = createRequire(import.meta.url);
  }
  // What Node.js tells of promises left rejected reaches the stand-in's
  // process alone while the script runs (the test runner's own listener
  // would take each for a failure of the test).
  const told = (reason, promise) => shellProcess.emit('unhandledRejection', reason, promise);
  return {
    run: (source) => {
      const runners = process.rawListeners('unhandledRejection');
      process.removeAllListeners('unhandledRejection').on('unhandledRejection', told);
      const running = start(global, { source, nonce: NONCE, parser });
      void running.finally(() => {
        process.removeAllListeners('unhandledRejection');
        for (const listener of runners) process.on('unhandledRejection', listener);
      });
      return running;
    },
    handed,
    rewrites,
    printed: () => printed,
    global,
    domain,
    loops,
  };
}

const throws = (text) => (text.includes('throw') ? new Error('stop here') : undefined);

// The back end's table of scripts ("C" a collection, "D" a database), with
// what the runner hands over and the mark it leaves.
const rows = [
  {
    name: 'quit() in a loop',
    script: "for (let i = 0; i < 5; i++) {\n  db.C.insertOne({ i })\n  if (i === 2) quit()\n}\nprint('after')",
    handed: ['for (let i = 0; i < 5; i++) {\n  db.C.insertOne({ i })\n  if (i === 2) quit()\n}', "print('after')"],
  },
  {
    name: 'a chain over three lines',
    script: 'db.C.insertMany([{ c: 3 }, { c: 1 }, { c: 2 }])\ndb.C.find({}, { _id: 0 })\n  .sort({ c: 1 })\n  .limit(2)',
    handed: ['db.C.insertMany([{ c: 3 }, { c: 1 }, { c: 2 }])', 'db.C.find({}, { _id: 0 })\n  .sort({ c: 1 })\n  .limit(2)'],
  },
  {
    name: 'an operator on the next line',
    script: 'const total = 1\n  + 2\ndb.C.insertOne({ total })',
    handed: ['var total;', 'const total = 1\n  + 2', 'db.C.insertOne({ total })'],
  },
  {
    name: 'else on its own line',
    script:
      "if (db.C.countDocuments({}) > 0) {\n  db.C.insertOne({ branch: 'if' })\n}\nelse {\n  db.C.insertOne({ branch: 'else' })\n}",
    handed: [
      "if (db.C.countDocuments({}) > 0) {\n  db.C.insertOne({ branch: 'if' })\n}\nelse {\n  db.C.insertOne({ branch: 'else' })\n}",
    ],
  },
  {
    name: 'use and show on lines of their own',
    script: 'use D\ndb.C.insertOne({ a: 1 })\nshow collections;\nuse shell_test // back\nprint(db.getName())',
    handed: ['use D', 'db.C.insertOne({ a: 1 })', 'show collections', 'use shell_test', 'print(db.getName())'],
  },
  {
    name: 'a syntax error on line 5 of 6',
    script:
      "db.C.insertOne({ a: 1 })\ndb.C.insertOne({ a: 2 })\nprint('three')\ndb.C.insertOne({ a: 4 })\ndb.C.insertOne({ a: 5 } })\ndb.C.insertOne({ a: 6 })",
    mark: mark('s', 5),
  },
  {
    name: 'a statement over lines with an error',
    script: "print('one')\nconst doc = {\n  a: 1\n  b: 2\n}\ndb.C.insertOne(doc)",
    mark: mark('s', 2),
  },
  { name: 'a quote left open where a statement begins', script: "db.C.insertOne({ a: 1 })\n'a quote\nprint(1)", mark: mark('s', 2) },
  { name: 'a comment left open after a whole statement', script: 'db.C.insertOne({ a: 1 })\n/* open\n', mark: mark('u', 2) },
  {
    name: 'the last statement unfinished',
    script: 'db.C.insertOne({ a: 1 })\r\ndb.C.insertOne({\r\n  a: 2,\r\n\r\n',
    mark: mark('u', 2),
  },
  { name: 'one line, a bracket missing', script: 'db.C.insertOne({ a: 99 }', mark: mark('u', 1) },
  {
    name: 'statements on one line, then one over lines',
    script: "db.C.insertOne({\n  a: 1,\n  b: [2,\n 3]\n}); print('x'); print('y')\nprint(\n  'done'\n)",
    handed: ["db.C.insertOne({\n  a: 1,\n  b: [2,\n 3]\n}); print('x'); print('y')", "print(\n  'done'\n)"],
  },
  { name: 'ends in a comment', script: 'db.C.insertOne({ a: 1 })\n/* done\n   here */\n// end', handed: ['db.C.insertOne({ a: 1 })'] },
  {
    name: 'a function called before its declaration',
    script: 'print(add({ a: 1 }).acknowledged)\nfunction add(doc) {\n  return db.C.insertOne(doc)\n}',
    handed: ['function add(doc) {\n  return db.C.insertOne(doc)\n}', 'print(add({ a: 1 }).acknowledged)', 'add;'],
  },
  {
    name: 'a function declared over lines, then called',
    script: 'function add(doc) {\n  return db.C.insertOne(doc)\n}\nadd({ a: 1 });add({ a: 2 })',
    handed: ['function add(doc) {\n  return db.C.insertOne(doc)\n}', 'add;', 'add({ a: 1 });add({ a: 2 })'],
  },
  {
    name: 'a bare await between two inserts',
    script: 'db.C.insertOne({ c: "p1" })\nawait Promise.reject(new Error("boom"))\ndb.C.insertOne({ c: "p2" })',
    mark: mark('s', 2),
    printed: 'SyntaxError: Unexpected token (2:6)\n',
  },
  {
    name: 'const r = await after an insert, the await on a later line',
    script: 'db.C.insertOne({ a: 1 })\nconst r = {\n  n: await db.C.countDocuments({})\n}\nprint(r)',
    mark: mark('s', 2),
    printed: 'SyntaxError: Unexpected token (3:11)\n',
  },
  {
    name: 'for await after an insert',
    script: 'db.C.insertOne({ a: 1 })\nfor await (const d of db.C.find()) print(d)',
    mark: mark('s', 2),
  },
  {
    name: 'the first refused statement is told, not a later fault',
    script: 'print(1)\n  await 1\nprint(2\n',
    mark: mark('s', 2),
    printed: 'SyntaxError: Unexpected token (2:8)\n',
  },
  {
    name: 'a var read above its declaration',
    script: 'print("later=" + later)\nvar later = 5\ndb.C.insertOne({ later })',
    handed: ['var later;', 'print("later=" + later)', 'var later = 5', 'db.C.insertOne({ later })'],
  },
  {
    name: 'declarations of every kind, once each',
    script:
      'let { a, b: [c, ...d] } = x, e = 1\nclass K {}\nfor (var i = 0; i < 1; i++) { var j; let k; function g() {} }\nvar j\nconst f = () => { var inner }',
    handed: [
      'var a, c, d, e, K, i, j, f;\nfunction g() {}',
      'let { a, b: [c, ...d] } = x, e = 1',
      'class K {}',
      'for (var i = 0; i < 1; i++) { var j; let k; function g() {} }',
      'var j',
      'const f = () => { var inner }',
    ],
  },
  {
    name: 'a function declared twice',
    script: 'function f() { return "first" }\nprint("f=" + f())\nfunction f() { return "second" }',
    handed: ['function f() { return "first" }\nfunction f() { return "second" }', 'f;', 'print("f=" + f())', 'f;'],
  },
  {
    name: 'use and a statement on one line',
    script: 'db.C.insertOne({ a: 1 })\nuse D; print("same line", db.getName())',
    mark: mark('s', 2),
    printed: 'SyntaxError: use takes its whole line: write what follows it on a line of its own. (2:7)\n',
  },
  { name: 'show and a statement after a comment', script: 'show dbs /* all */ ; print(1)', mark: mark('s', 1) },
  {
    name: 'an uncaught error',
    script: 'db.C.insertOne({ a: 1 })\nthrow new Error("stop here")\ndb.C.insertOne({ a: 2 })',
    fails: throws,
    handed: ['db.C.insertOne({ a: 1 })', 'throw new Error("stop here")'],
    mark: mark('e', 2),
    printed: 'Uncaught Error: stop here\n',
  },
  {
    name: 'a labelled continue the shell refuses',
    script: 'print(1)\nouter: for (const d of [1]) {\n  continue outer\n}',
    mark: mark('s', 2),
    printed: 'SyntaxError: Illegal continue statement (2:0)\n',
  },
  // What the script leaves behind and does not await stops it after the
  // statement that left it: the next is never handed over.
  {
    name: 'a promise left rejected between two inserts',
    script: 'db.C.insertOne({ c: 1 })\nconst pr = leave()\ndb.C.insertOne({ c: 2 })',
    leaves: (text) => (text.includes('leave()') ? ['rejected', new Error('held')] : undefined),
    handed: ['var pr;', 'db.C.insertOne({ c: 1 })', 'const pr = leave()'],
    mark: mark('e', 2),
    printed: 'Uncaught Error: held\n',
  },
  {
    name: 'a promise left rejected by the last statement',
    script: 'db.C.insertOne({ c: 1 })\nleave()',
    leaves: (text) => (text.includes('leave()') ? ['rejected', 'a reason'] : undefined),
    handed: ['db.C.insertOne({ c: 1 })', 'leave()'],
    mark: mark('e', 2),
    printed: 'Uncaught a reason\n',
  },
  {
    name: "a timer's throw while the next statement waits",
    script: 'db.C.insertOne({ c: 1 })\nleave()\nwait()\ndb.C.insertOne({ c: 2 })',
    leaves: (text) => (text.includes('leave()') ? ['timer', new Error('late')] : undefined),
    handed: ['db.C.insertOne({ c: 1 })', 'leave()', 'wait()'],
    mark: mark('e', 3),
    printed: 'Uncaught Error: late\n',
  },
  {
    name: 'a timer left pending by the last statement',
    script: 'db.C.insertOne({ c: 1 })\nleave()',
    leaves: (text) => (text.includes('leave()') ? ['timer', new Error('late')] : undefined),
    handed: ['db.C.insertOne({ c: 1 })', 'leave()'],
  },
];

describe('the runner hands each statement to the shell once, in order', () => {
  for (const row of rows) {
    it(row.name, async () => {
      const shell = stubShell({ fails: row.fails, leaves: row.leaves });
      await shell.run(row.script);
      // What the script left behind has had its time.
      if (row.leaves) await new Promise((resolve) => setTimeout(resolve, 30));
      assert.deepEqual(shell.handed, row.handed ?? []);
      const printed = shell.printed();
      if (row.mark) {
        assert.ok(printed.endsWith(row.mark), printed);
        assert.equal(shell.global.process.exitCode, 1);
      } else {
        assert.ok(!printed.includes('\u0002'), printed);
        assert.equal(shell.global.process.exitCode, undefined);
      }
      if (row.printed !== undefined) assert.equal(printed, row.printed + (row.mark ?? ''));
      // Each text the shell rewrote once: the check's rewrite is the one the evaluation takes.
      assert.equal(new Set(shell.rewrites).size, shell.rewrites.length, shell.rewrites.join('\n---\n'));
      // The shell's process ends once the script has run or stopped; the runner listens no more, the loop again.
      assert.ok(shell.global.process.exits >= 1);
      for (const event of ['unhandledRejection', 'uncaughtException'])
        assert.equal(shell.global.process.listenerCount(event), 0, event);
      assert.deepEqual(shell.domain.rawListeners('error'), shell.loops);
    });
  }
});

describe('statements that may share a text are handed to the shell as one', () => {
  const api = `__velnorRun${NONCE}`;
  const cases = [
    {
      name: 'each value shown in place, a statement of many alone',
      script: 'db.C.insertOne({ a: 1 })\nconst x = 2; x\nclass K {}\nfor (;;) break\nprint(x)\nprint(2)',
      handed: [
        'var x, K;',
        `${api}.step(1);\n${api}.show((db.C.insertOne({ a: 1 })));\n${api}.step(2);\nconst x = 2;\n${api}.show((x));\n` +
          `${api}.step(3);\nclass K {}\n${api}.show(K);`,
        'for (;;) break',
        `${api}.step(5);\n${api}.show((print(x)));\n${api}.step(6);\n${api}.show((print(2)));`,
      ],
    },
    {
      name: 'a statement the shell refuses among them',
      script: 'print(1)\nconst f = () => { outer: for (;;) { continue outer } }\nprint(2)',
      handed: [],
      printed: 'SyntaxError: Illegal continue statement (2:0)\n' + mark('s', 2),
    },
    {
      name: 'statements the shell takes one by one but not as one text',
      script: 'let a = 1\na = 2\nprint(a)',
      refuses: (text) => text.includes(`${api}.step`),
      handed: ['var a;', 'let a = 1', 'a = 2', 'print(a)'],
    },
    {
      name: 'a command, and a statement that loads code, alone',
      script: 'print(1)\nuse D\nprint(2)\neval("3")\nprint(4)',
      handed: ['print(1)', 'use D', 'print(2)', 'eval("3")', 'print(4)'],
    },
  ];
  for (const row of cases) {
    it(row.name, async () => {
      const shell = stubShell({ direct: true, refuses: row.refuses });
      await shell.run(row.script);
      assert.deepEqual(shell.handed, row.handed);
      if (row.printed !== undefined) assert.equal(shell.printed(), row.printed);
      assert.equal(new Set(shell.rewrites).size, shell.rewrites.length, shell.rewrites.join('\n---\n'));
    });
  }
});

describe('the runner and the shell it finds', () => {
  it('gives the shell a promise it waits for as its own', () => {
    const running = stubShell().run('print(1)');
    assert.equal(running[Symbol.for('@@mongosh.syntheticPromise')], true);
    return running;
  });

  it('runs nothing where the shell cannot evaluate a text or has no rewriter to ask', async () => {
    for (const shape of [{ evaluates: false }, { rewriter: false }]) {
      const shell = stubShell(shape);
      await shell.run('print(1)\nawait 1');
      assert.deepEqual(shell.handed, []);
      assert.equal(shell.printed(), mark('x', 0));
      assert.equal(shell.global.process.exitCode, 1);
      assert.equal(shell.global.process.exits, 1);
    }
  });

  it('leaves the shell its own rewriter once the script has run, or stopped', async () => {
    for (const fails of [undefined, throws]) {
      const shell = stubShell({ fails });
      const writer =
        shell.global[Object.getOwnPropertySymbols(shell.global)[0]].evaluationListener._runtimeState.shellEvaluator.asyncWriter;
      const own = writer.process;
      await shell.run('print(1)\nthrow 1');
      assert.equal(writer.process, own);
    }
  });
});
