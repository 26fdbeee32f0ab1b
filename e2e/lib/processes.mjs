// The program's own children and its web process, found in the process table
// (procfs.mjs, whose readers are passed on here).
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { until } from './app.mjs';
import { processRuns, processStat, processTable } from './procfs.mjs';

export { processRuns, processStat } from './procfs.mjs';

/** Live descendants of `root` that are not the web engine's own helpers. */
export function programChildren(root) {
  const parents = new Map([...processTable()].filter(([, s]) => s.state !== 'Z'));
  const out = [];
  for (const [pid, s] of parents) {
    if (s.name.startsWith('WebKit')) continue;
    for (let up = s.parent; up > 1; up = parents.get(up)?.parent ?? 0) {
      if (up === Number(root)) {
        out.push({ pid, name: s.name, cpuSeconds: s.cpuSeconds });
        break;
      }
    }
  }
  return out;
}

/**
 * The web process of the running program `app`, and its death: `webProcess`
 * finds it; `killPage` kills it and returns how many assets `served()` had
 * listed before (the page loaded again is the next one served).
 */
export function pageKiller(app, served) {
  const webProcess = () =>
    readdirSync('/proc').find((entry) => {
      const s = /^\d+$/.test(entry) && processStat(entry);
      return s && s.parent === Number(app.pid()) && s.name === 'WebKitWebProces' && s.state !== 'Z';
    });
  const killPage = async () => {
    const web = webProcess();
    assert.ok(web, "the program's web process");
    const before = served().length;
    process.kill(Number(web), 'SIGKILL');
    await until(() => !processRuns(Number(web)), { message: 'the web process to end' });
    return before;
  };
  return { webProcess, killPage };
}
