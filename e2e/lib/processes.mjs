// The process table as the tests read it: a process's name, state, parent and
// processor time from /proc, whether it still runs (a zombie no longer does),
// and the program's own children.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';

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
