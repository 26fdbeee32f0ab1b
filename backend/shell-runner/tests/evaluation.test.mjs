// How the runner has the shell evaluate the script's one text, against a
// stub of the shell's listener (the real shell runs in the back end's
// tests): through the listener's own evaluation, compiled as a script of its
// own and run in the loop's context, with Node.js's module loader for a
// dynamic import; nothing where the shell has no such entry.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, it } from 'node:test';
import vm from 'node:vm';
import runner from '../runner.js';

const { shellEvaluation } = runner;
// What the shell's global object offers its code to load Node.js's own modules.
const require = createRequire(import.meta.url);

/** A listener whose evaluation records each text and runs it with the runner's function. */
function stubShell({ loop = true, entry = true } = {}) {
  const taken = [];
  const context = vm.createContext({});
  const listener = { _runtimeState: { repl: loop ? { context } : null } };
  if (entry)
    listener.eval = async (run, code, given, filename) => {
      taken.push([code, filename]);
      assert.equal(given, context);
      return run(code, given, filename);
    };
  return { taken, context, global: { require }, listener };
}

describe("the script's one text handed to the shell", () => {
  it("runs through the listener's evaluation, in the loop's context", async () => {
    const shell = stubShell();
    const evaluate = shellEvaluation(shell.global, shell.listener);
    assert.equal(await evaluate('var seen = 41 + 1; seen'), 42);
    assert.equal(vm.runInContext('seen', shell.context), 42);
    assert.deepEqual(shell.taken, [['var seen = 41 + 1; seen', 'script.js']]);
    // The engine's verdict on a text, nothing run.
    assert.throws(() => evaluate.check('var = 1'), SyntaxError);
    evaluate.check('var never = 1');
    assert.equal(vm.runInContext('typeof never', shell.context), 'undefined');
  });

  it("imports a module through Node.js's loader, whose notice is not the script's", async () => {
    const heard = [];
    const hear = (warning) => heard.push(warning.message);
    process.on('warning', hear);
    try {
      const shell = stubShell();
      // The process Node.js tells its notices to.
      shell.global.process = process;
      const evaluate = shellEvaluation(shell.global, shell.listener);
      await evaluate.prepare();
      assert.equal(await evaluate('import("node:path").then((m) => typeof m.join)'), 'function');
      // Any other notice still reaches the process.
      process.emitWarning('the script says so');
      await new Promise((resolve) => setImmediate(resolve));
    } finally {
      process.off('warning', hear);
    }
    assert.deepEqual(heard, ['the script says so']);
  });

  it('is none in a shell without the loop or without the entry', () => {
    assert.equal(shellEvaluation(stubShell({ loop: false }).global, stubShell({ loop: false }).listener), undefined);
    const bare = stubShell({ entry: false });
    assert.equal(shellEvaluation(bare.global, bare.listener), undefined);
  });
});
