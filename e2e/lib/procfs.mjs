// The process table as the tests read it from /proc: a process's name,
// state, parent and processor time, whether it still runs (a zombie no
// longer does), and the processor time of a process and all it started.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';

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

/** Every process now in the table, by id. */
export function processTable() {
  const table = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const s = processStat(entry);
    if (s) table.set(Number(entry), s);
  }
  return table;
}

/**
 * The processor seconds `root` and every live process under it (the web
 * engine's processes, children) have used so far: while a program works,
 * however slowly a loaded machine lets it, this grows; a program that waits
 * on nothing it can do does not move it.
 */
export function treeCpuSeconds(root) {
  const table = processTable();
  let ticks = 0;
  for (const [pid, s] of table) {
    for (let up = pid; up > 1; up = table.get(up)?.parent ?? 0) {
      if (up === Number(root)) {
        ticks += Math.round(s.cpuSeconds * ticksPerSecond);
        break;
      }
    }
  }
  return ticks / ticksPerSecond;
}

const listeners = new Map();
/**
 * The process that listens on loopback TCP `port` (the test server), found
 * once by the socket's inode in its descriptor table; undefined when none does.
 */
export function listenerOf(port) {
  if (listeners.has(port)) return listeners.get(port);
  const inodes = new Set(
    ['/proc/net/tcp', '/proc/net/tcp6']
      .flatMap((file) => {
        try {
          return readFileSync(file, 'utf8').split('\n').slice(1);
        } catch {
          return [];
        }
      })
      .map((line) => line.trim().split(/\s+/))
      .filter((f) => f.length > 9 && f[3] === '0A' && parseInt(f[1].split(':').pop(), 16) === port)
      .map((f) => `socket:[${f[9]}]`),
  );
  let found;
  for (const entry of inodes.size > 0 ? readdirSync('/proc') : []) {
    if (!/^\d+$/.test(entry)) continue;
    let fds = [];
    try {
      fds = readdirSync(`/proc/${entry}/fd`);
    } catch {
      continue;
    }
    if (
      fds.some((fd) => {
        try {
          return inodes.has(readlinkSync(`/proc/${entry}/fd/${fd}`));
        } catch {
          return false;
        }
      })
    ) {
      found = Number(entry);
      break;
    }
  }
  if (found) listeners.set(port, found);
  return found;
}
