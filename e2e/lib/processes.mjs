// The process table as the tests read it: a process's name, state and parent
// from /proc, and whether it still runs (a zombie no longer does).
import { readFileSync } from 'node:fs';

export function processStat(pid) {
  try {
    const line = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = line.lastIndexOf(')');
    const [state, parent] = line.slice(close + 2).split(' ');
    return { name: line.slice(line.indexOf('(') + 1, close), state, parent: Number(parent) };
  } catch {
    return null;
  }
}

export function processRuns(pid) {
  const stat = processStat(pid);
  return stat !== null && stat.state !== 'Z' && stat.state !== 'X';
}
