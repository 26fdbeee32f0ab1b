// The runner against the MongoDB Shell's own rewriter (the pinned shell's
// package, installed by scripts/setup.sh) and a stand-in for the rest of the
// shell: its evaluation listener rewrites a text with that rewriter and runs
// it in a context of its own, as the shell evaluates a file; its commands and
// a cursor-like value are stubs, and `server()` waits for a later timer as a
// statement that waits for the server does (Node.js has no MongoDB Shell
// inside it; the real shells run the same kinds of scripts against a real
// server in the back end's table, backend/tests/shell_run_test.cpp). The
// stand-in's process hears what Node.js tells the test's own of promises left
// rejected and of throws nothing caught, while the script runs.
import assert from 'node:assert/strict';
import { EventEmitter } from 'node:events';
import { closeSync, fstatSync, mkdtempSync, openSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inspect } from 'node:util';
import { describe, it } from 'node:test';
import vm from 'node:vm';
import runner from '../runner.js';

const { start } = runner;
const require = createRequire(import.meta.url);
const AsyncWriter = require('../../../scripts/tools/node_modules/@mongosh/async-rewriter2').default;
// The parser as the build gives it to the bootstrap.
const parser = readFileSync(new URL('../node_modules/acorn/dist/acorn.js', import.meta.url), 'utf8');
const KEY = 'fedcba9876543210fedcba9876543210';
const mark = (kind, line) => `\u0002${KEY}#${kind}${line}\u0003`;
const SYNTHETIC = Symbol.for('@@mongosh.syntheticPromise');

/** A promise the shell's rewriter waits for, as it waits for a call of its own API. */
const synthetic = (promise) => Object.assign(promise, { [SYNTHETIC]: true });

function stubShell({ rewriter = true, argv = ['node', 'mongosh'] } = {}) {
  let printed = '';
  const rewrites = [];
  const shellProcess = Object.assign(new EventEmitter(), {
    exitCode: undefined,
    exits: 0,
    argv,
    exit() {
      this.exits++;
    },
    emitWarning: (warning) => shellProcess.emit('warning', warning),
  });
  // What the process prints once it has ended is not there to read.
  const write = (text) => {
    if (shellProcess.exits === 0) printed += text;
  };
  const command = (reply) => Object.assign((...words) => reply(...words), { isDirectShellCommand: true });
  const shellApi = {
    use: command((database) => `switched to db ${database}`),
    it: command(() => synthetic(new Promise((resolve) => setTimeout(() => resolve('the next batch'), 5)))),
    show: Object.assign(
      command((raw) => `shown: ${raw}`),
      { acceptsRawInput: true },
    ),
  };
  const asyncWriter = new AsyncWriter();
  const own = asyncWriter.process;
  asyncWriter.process = (text) => {
    rewrites.push(text);
    return own.call(asyncWriter, text);
  };
  const context = vm.createContext({
    print: (...values) => write(values.join(' ') + '\n'),
    process: shellProcess,
    setTimeout,
    // What waits for the server: a later timer.
    server: () => synthetic(new Promise((resolve) => setTimeout(resolve, 5))),
    // A value the shell shows as a cursor's first batch, read when shown.
    cursor: (read = () => undefined) => ({
      [Symbol.for('@@mongosh.shellApiType')]: 'Cursor',
      [Symbol.for('@@mongosh.asPrintable')]: () =>
        new Promise((resolve) =>
          setTimeout(() => {
            read();
            resolve('the first batch');
          }, 5),
        ),
    }),
  });
  // What the shell's evaluation runs once before the first rewritten text.
  vm.runInContext(asyncWriter.runtimeSupportCode(), context);
  const listener = {
    rawValueToShellResult: new WeakMap(),
    // The shell's evaluation of a text: its rewrite, the rewritten code run by `run`, its value awaited.
    async eval(run, text, given, filename) {
      assert.equal(given, context);
      const rewritten = listener._runtimeState.shellEvaluator.asyncWriter.process(text);
      return await run(rewritten, given, filename);
    },
    _runtimeState: {
      repl: {
        context,
        writer: (value) => {
          const result = listener.rawValueToShellResult.get(value);
          if (result && result.type) return `${result.type}: ${result.printable}`;
          // As the shell's writer puts an error: a carriage return, then its name.
          if (Object.prototype.toString.call(value) === '[object Error]') return `\r${value.name}: ${value.message}`;
          return typeof value === 'string' ? value : inspect(value);
        },
        output: { write },
      },
      ...(rewriter ? { shellEvaluator: { asyncWriter } } : {}),
    },
  };
  const state = { shellApi, evaluationListener: listener };
  const global = { [Symbol('@@mongosh.instanceState')]: state, process: shellProcess, require, setImmediate };
  return {
    async run(source) {
      // What Node.js tells of promises left rejected and of throws reaches
      // the stand-in's process alone while the script runs (the test
      // runner's own listeners would take each for a failure of the test).
      const taken = ['unhandledRejection', 'uncaughtException', 'rejectionHandled'].map((event) => {
        const listeners = process.rawListeners(event);
        process.removeAllListeners(event).on(event, (...args) => shellProcess.emit(event, ...args));
        return [event, listeners];
      });
      const running = start(global, { source, mark: KEY, parser });
      assert.equal(running[SYNTHETIC], true);
      await running;
      // What the script left behind has had its time.
      await new Promise((resolve) => setTimeout(resolve, 30));
      for (const [event, listeners] of taken) {
        process.removeAllListeners(event);
        for (const listener of listeners) process.on(event, listener);
      }
    },
    printed: () => printed,
    rewrites,
    context,
    global,
    shellProcess,
    asyncWriter,
    own,
  };
}

// Scripts, with what they print and the mark they leave; the file's reading
// (`mongosh --file` of the same text) is what each expects.
const rows = [
  {
    name: 'a rejection handled on the next line is handled',
    script: 'const p = Promise.reject(new Error("x"))\np.catch(() => print("handled"))\nserver()\nprint("after")',
    printed: 'handled\nafter\n',
    shown: 'Promise { <pending> }\n',
  },
  {
    name: 'Promise.allSettled, .then(ok, fail), a caught async function, a loop and a helper',
    script:
      'const ps = [Promise.reject(new Error("a")), Promise.resolve(1)]\nvoid Promise.allSettled(ps).then((r) => print(r.map((x) => x.status).join()))\n' +
      'const q = Promise.reject(new Error("b"))\nvoid q.then(() => print("ok"), (e) => print("fail", e.message))\n' +
      'async function af() { throw new Error("c") }\nconst ap = af()\nvoid ap.catch((e) => print("caught", e.message))\n' +
      'const many = [Promise.reject(new Error("d"))]\nfor (const m of many) m.catch((e) => print("loop", e.message))\n' +
      'const h = (p) => void p.catch((e) => print("helper", e.message))\nh(Promise.reject(new Error("e")))\nserver()\nprint("end")',
    printed: 'fail b\ncaught c\nloop d\nhelper e\nrejected,fulfilled\nend\n',
    shown: '[AsyncFunction: af]\n',
  },
  {
    name: 'a rejection still unhandled when the file would hear of it stops the script there',
    script: 'print(1)\nconst pr = Promise.reject(new Error("held"))\nserver()\nprint("after")',
    printed: '1\nUncaught Error: held\n',
    mark: mark('e', 3),
  },
  {
    name: 'a rejection left by the last statement stops it',
    script: 'print(1)\nvoid Promise.reject(new Error("last"))',
    printed: '1\nUncaught Error: last\n',
    mark: mark('e', 2),
  },
  {
    name: "a timer's throw stops the script at the statement that waits",
    script: 'void setTimeout(() => { throw new Error("tm") }, 0)\nserver()\nprint("after")',
    printed: 'Uncaught Error: tm\n',
    mark: mark('e', 2),
  },
  {
    name: "the script's own unhandledRejection handler has the rejection and the script goes on",
    script:
      'void process.on("unhandledRejection", (e) => print("handler", e.message))\nconst pr = Promise.reject(new Error("held"))\nserver()\nprint("after")',
    printed: 'handler held\nafter\n',
  },
  {
    name: "the script's own uncaughtException handler has a timer's throw and a rejection",
    script:
      'void process.on("uncaughtException", (e, origin) => print("handler", e.message, origin))\n' +
      'void setTimeout(() => { throw new Error("tm") }, 0)\nserver()\nconst pr = Promise.reject(new Error("held"))\nserver()\nprint("after")',
    printed: 'handler tm uncaughtException\nhandler held unhandledRejection\nafter\n',
  },
  {
    name: "a loop's var and what eval declares stay for later lines",
    script:
      'for (var i = 0; i < 3; i++) {}\nfor (var k in { a: 1, b: 2 }) {}\nfor (var v of [7, 8]) {}\nouter: for (var j = 0; j < 2; j++) { continue outer }\n' +
      'eval("var ev = 5")\neval("function ef() { return 6 }")\nprint(i, k, v, j, ev, ef())',
    printed: '3 b 8 2 5 6\n',
  },
  {
    name: 'no turn of the event loop and no wait for a value between statements',
    script:
      'let flag = "sync"\nPromise.resolve().then(() => { flag = "async" })\nprint(flag)\n' +
      'void setTimeout(() => print("timer"), 20)\nnew Promise((r) => setTimeout(r, 100))\nprint("end")',
    printed: 'sync\nend\n',
    shown: 'Promise { <pending> }\nPromise { <pending> }\n',
  },
  {
    name: 'each line shows its last value in place; a loop shows none',
    script: 'const x = 2; x\n1; "two"\nclass K {}\nfor (;;) break\nfunction f() {}\nprint(x)',
    printed: '2\n',
    shown: '2\ntwo\n[class K]\n[Function: f]\n',
  },
  {
    name: "the shell's commands on lines of their own are its calls in place",
    script: 'use D\nshow collections; // all\nit\nprint("after")',
    printed: 'after\n',
    shown: 'switched to db D\nshown: collections\nthe next batch\n',
  },
  {
    name: 'a rejection told while a cursor is read for its display waits for the script',
    script: 'const p = Promise.reject(new Error("x"))\ncursor()\np.catch(() => print("handled"))\nserver()\nprint("after")',
    printed: 'handled\nafter\n',
    shown: 'Cursor: the first batch\nPromise { <pending> }\n',
  },
  {
    name: 'a rejection told while a cursor is read, never handled, stops the script where the file would',
    script: 'print(1)\nconst p = Promise.reject(new Error("x"))\ncursor()\nprint(2)\nserver()\nprint("after")',
    printed: '1\n2\nUncaught Error: x\n',
    shown: 'Cursor: the first batch\n',
    mark: mark('e', 5),
  },
  {
    name: "a statement's own throw",
    script: 'print(1)\nthrow new Error("stop here")\nprint(2)',
    printed: '1\nUncaught Error: stop here\n',
    mark: mark('e', 2),
  },
  {
    name: 'a statement the shell refuses: nothing runs, its line is named',
    script: 'print(1)\nconst r = {\n  n: await server()\n}\nprint(r)',
    printed: "SyntaxError: 'await' is only allowed within async functions and at the top levels of modules. (3:5)\n",
    mark: mark('s', 2),
  },
  {
    name: 'a command sharing its line',
    script: 'print(1)\nuse D; print(2)',
    printed: 'SyntaxError: use takes its whole line: write what follows it on a line of its own. (2:7)\n',
    mark: mark('s', 2),
  },
  {
    name: 'the last statement unfinished',
    script: 'print(1)\r\nprint({\r\n  a: 2,\r\n\r\n',
    printed: 'SyntaxError: Unexpected token (5:0)\n',
    mark: mark('u', 2),
  },
  {
    name: 'a directive is a value, as in a file the shell rewrites',
    script: '"use strict"\nprint((function () { return typeof this })())',
    printed: 'object\n',
    shown: 'use strict\n',
  },
];

describe('the runner runs a script as one text, as the shell runs a file', () => {
  for (const row of rows) {
    it(row.name, async () => {
      const shell = stubShell();
      await shell.run(row.script);
      const printed = shell.printed();
      const wanted = row.printed ?? '';
      // What the script printed, in order; the values shown in place, in order, among it.
      const shown = row.shown ?? '';
      let rest = printed;
      for (const line of (wanted + shown).split(/(?<=\n)/)) {
        if (!line) continue;
        assert.ok(rest.includes(line), `${JSON.stringify(line)} in ${JSON.stringify(printed)}`);
      }
      const without = shown ? shown.split(/(?<=\n)/).reduce((text, line) => text.replace(line, ''), printed) : printed;
      if (!row.shown) rest = printed;
      assert.equal(without, wanted + (row.mark ?? ''), JSON.stringify(printed));
      assert.equal(shell.shellProcess.exitCode, row.mark ? 1 : undefined);
      assert.ok(shell.shellProcess.exits >= 1);
      // Rewritten once, whole: a statement alone only to name a refused one.
      if (!row.mark || row.mark.includes('#e')) assert.ok(shell.rewrites.length <= 1, shell.rewrites.join('\n---\n'));
      // The shell gets its rewriter back and the process its listeners.
      assert.equal(shell.asyncWriter.process === shell.own, false);
      for (const event of ['unhandledRejection', 'uncaughtException', 'rejectionHandled'])
        assert.equal(
          shell.shellProcess.rawListeners(event).filter((l) => ['onRejection', 'onException', 'onHandled'].includes(l.name)).length,
          0,
          event,
        );
    });
  }
});

describe("the runner's entry points are the script's text's alone", () => {
  it('stand on no property of the global object, and the key of the marks is nowhere the script reaches', async () => {
    const shell = stubShell();
    const before = new Set(Reflect.ownKeys(vm.runInContext('globalThis', shell.context)));
    await shell.run(
      'const seen = Reflect.ownKeys(globalThis).map(String)\n' +
        'print(JSON.stringify(seen.filter((k) => /velnor/i.test(k))))\n' +
        'print(JSON.stringify(Object.getOwnPropertySymbols(globalThis).map(String)))\n' +
        'print(JSON.stringify(process.argv))\n' +
        // What a stack trace gives of the frames below the script's.
        'const frames = []\n' +
        'void (Error.prepareStackTrace = (e, sites) => { for (const s of sites) frames.push(s.getFunction()); return "" })\n' +
        'function below() { return new Error().stack }\nbelow()\nserver()\nbelow()\nvoid (Error.prepareStackTrace = undefined)\n' +
        'print(frames.map((f) => { try { return Function.prototype.toString.call(f) } catch { return typeof f } }).join("|"))',
    );
    const printed = shell.printed();
    const added = Reflect.ownKeys(vm.runInContext('globalThis', shell.context)).filter((key) => !before.has(key));
    assert.deepEqual(added.map(String).sort(), ['below', 'frames', 'seen']);
    assert.ok(printed.startsWith('[]\n[]\n'), printed);
    assert.ok(!printed.includes(KEY), printed);
  });

  it("cannot be forged: a mark the script writes has no key, and another run's names reach nothing", async () => {
    const shell = stubShell();
    const name = (text) => /__velnor[0-9a-f]+Show/.exec(text)?.[0];
    // The names are the script's text's, drawn for each run: one found in
    // a run's text (here its rewrite, which no script reads) is no other's.
    await shell.run('print(1)\nprint(2)\nthrow new Error("three")');
    const used = name(shell.rewrites[0]);
    assert.ok(used);
    const again = stubShell();
    await again.run(
      `print(1)\ntry { ${used}(3) } catch (e) { print(e.name) }\nprint('\\u0002${KEY.replace(/./g, '0')}#e9\\u0003')\nthrow new Error("four")`,
    );
    // Another run draws other names: the one found is not defined there.
    assert.ok(again.printed().includes('ReferenceError'), again.printed());
    assert.ok(again.printed().endsWith(`Uncaught Error: four\n${mark('e', 4)}`), again.printed());
    assert.equal(again.printed().split(`\u0002${KEY}#`).length, 2);
  });

  it("closes the bootstrap's file before the script runs", async () => {
    const folder = mkdtempSync(join(tmpdir(), 'velnor-runner-'));
    const descriptor = openSync(join(folder, 'bootstrap.js'), 'w');
    const shell = stubShell({ argv: ['node', 'mongosh', '--file', `/dev/fd/${descriptor}`] });
    await shell.run('print(1)');
    assert.throws(() => fstatSync(descriptor), { code: 'EBADF' });
    assert.throws(() => closeSync(descriptor));
  });
});

describe('the runner and the shell it finds', () => {
  it("runs nothing where the shell has no rewriter to ask, and leaves the shell's own once done", async () => {
    const bare = stubShell({ rewriter: false });
    await bare.run('print(1)');
    assert.equal(bare.printed(), mark('x', 0));
    assert.equal(bare.shellProcess.exitCode, 1);
    for (const script of ['print(1)', 'throw 1', 'await 1']) {
      const shell = stubShell();
      const before = shell.asyncWriter.process;
      await shell.run(script);
      assert.equal(shell.asyncWriter.process, before, script);
    }
  });

  it('tells an uncaught error without the carriage return before its name', () => {
    assert.equal(runner.uncaughtText('\rError: x'), 'Uncaught Error: x\n');
    assert.equal(
      runner.uncaughtText('\rMongoServerError[DuplicateKey]: E11000\nCaused by: \n\rError: y'),
      'Uncaught MongoServerError[DuplicateKey]: E11000\nCaused by: \nError: y\n',
    );
    assert.equal(runner.uncaughtText('a reason'), 'Uncaught a reason\n');
  });
});
