// The process table as the tests read it: a process's name, state, parent and
// processor time from /proc, whether it still runs (a zombie no longer does),
// and the program's own children.
import { execFileSync } from 'node:child_process';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { until } from './app.mjs';

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

export function processStat(pid) {
  try {
    const line = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = line.lastIndexOf(')');
    const fields = line.slice(close + 2).split(' ');
    return {
      name: line.slice(line.indexOf('(') + 1, close),
      state: fields[0],
      parent: Number(fields[1]),
      // User and system time, in seconds.
      cpuSeconds: (Number(fields[11]) + Number(fields[12])) / ticksPerSecond,
    };
  } catch {
    return null;
  }
}

export function processRuns(pid) {
  const stat = processStat(pid);
  return stat !== null && stat.state !== 'Z' && stat.state !== 'X';
}

/** Live descendants of `root` that are not the web engine's own helpers. */
export function programChildren(root) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const s = processStat(entry);
    if (s && s.state !== 'Z') parents.set(Number(entry), s);
  }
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
