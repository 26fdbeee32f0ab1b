// How the runner hands a statement to the shell, against a stub of the
// shell's listener (the real shell runs in the back end's tests): through the
// listener's own evaluation with the code run in the loop's context, or
// through the shell's loop where a statement may load a module or the shell
// has no such entry.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, it } from 'node:test';
import vm from 'node:vm';
import runner from '../runner.js';

const { shellEvaluation } = runner;
// What the shell's global object offers its code to load Node.js's own modules.
const require = createRequire(import.meta.url);

/** A listener whose rewrite marks the code, and which records the way each statement took. */
function stubShell({ loop = true, entry = true } = {}) {
  const taken = [];
  const context = vm.createContext({});
  const listener = {
    _runtimeState: { repl: loop ? { context } : null },
    loadExternalCode: async (code, filename) => {
      taken.push(['loop', code, filename]);
      return 'from the loop';
    },
  };
  if (entry)
    listener.eval = async (run, code, given, filename) => {
      taken.push(['eval', code, filename]);
      assert.equal(given, context);
      // The shell's rewrite, then the rewritten code run by the runner's function.
      return run(`(${code})`, given, filename);
    };
  return { taken, context, global: { require }, listener };
}

describe('a statement handed to the shell', () => {
  it("runs through the listener's evaluation, in the loop's context", async () => {
    const shell = stubShell();
    const evaluate = shellEvaluation(shell.global, shell.listener);
    assert.equal(await evaluate('x = 40 + 2'), 42);
    assert.equal(shell.context.x, 42);
    assert.equal(await evaluate('x + 1'), 43);
    await assert.rejects(evaluate('null.y'), { name: 'TypeError' });
    assert.deepEqual(shell.taken, [
      ['eval', 'x = 40 + 2', 'REPL'],
      ['eval', 'x + 1', 'REPL'],
      ['eval', 'null.y', 'REPL'],
    ]);
  });

  it('goes through the loop where it may load a module or compile code', async () => {
    const shell = stubShell();
    const evaluate = shellEvaluation(shell.global, shell.listener);
    for (const code of ["import('node:os')", "eval('1')", "new Function('return 1')()", "print('important')"])
      assert.equal(await evaluate(code), 'from the loop');
    assert.equal(await evaluate('1 + 1'), 2);
    assert.deepEqual(
      shell.taken.map(([way]) => way),
      ['loop', 'loop', 'loop', 'loop', 'eval'],
    );
  });

  it('goes through the loop in a shell without the loop or without the entry', async () => {
    for (const shape of [{ loop: false }, { entry: false }]) {
      const shell = stubShell(shape);
      assert.equal(await shellEvaluation(shell.global, shell.listener)('1 + 1'), 'from the loop');
      assert.deepEqual(shell.taken, [['loop', '1 + 1', 'REPL']]);
    }
    const shell = stubShell();
    assert.equal(await shellEvaluation({}, shell.listener)('1 + 1'), 'from the loop');
  });
});
