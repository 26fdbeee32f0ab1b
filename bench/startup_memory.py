#!/usr/bin/env python3
"""Start-up to first paint and idle memory of the program, against a bare
WebKitGTK window showing an empty page, measured in the same run under the
same virtual display. Prints ratios (program / bare window). The program
starts with two saved connections, so that its frame lists them and its
selector and menu are built as a user sees them.

Run inside a display, e.g.:
  xvfb-run -a -s "-screen 0 1600x1000x24" python3 bench/startup_memory.py build
"""
import os
import subprocess
import sys
import json
import tempfile
import time

RUNS = int(os.environ.get('BENCH_RUNS', '5'))
IDLE_SECONDS = float(os.environ.get('BENCH_IDLE_SECONDS', '60'))


def tree_rss_kib(root_pid):
    children = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    total, stack = 0, [root_pid]
    while stack:
        pid = stack.pop()
        stack.extend(children.get(pid, []))
        try:
            with open(f'/proc/{pid}/status') as f:
                for line in f:
                    if line.startswith('VmRSS:'):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def first_paint(command, env):
    start = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    for line in proc.stdout:
        if line.strip() == 'first-paint':
            return time.monotonic() - start, proc
    raise RuntimeError(f'{command[0]} ended before its first paint')


def seed_connections(data_home):
    """Two saved connections, as the connection store writes them (their secrets are never read here)."""
    folder = os.path.join(data_home, 'app.velnor.desktop')
    os.makedirs(folder, exist_ok=True)
    connections = [
        {'id': f'00000000-0000-4000-8000-00000000000{n}', 'name': name, 'color': None, 'credentialId': None,
         'uriInfo': {'database': None, 'hosts': ['127.0.0.1:27017'], 'usesTls': False}}
        for n, name in ((1, 'Production'), (2, 'Reporting'))
    ]
    with open(os.path.join(folder, 'connections.json'), 'w') as f:
        json.dump({'version': 2, 'connections': connections, 'pendingCleanup': []}, f)


def measure(command, memory):
    home = tempfile.mkdtemp(prefix='velnor-bench-')
    seed_connections(os.path.join(home, 'data'))
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, 'data'),
               VELNOR_BENCH_FIRST_PAINT='1')
    times = []
    rss = None
    for i in range(RUNS):
        elapsed, proc = first_paint(command, env)
        times.append(elapsed)
        if memory and i == RUNS - 1:
            time.sleep(IDLE_SECONDS)
            rss = tree_rss_kib(proc.pid)
        proc.terminate()
        proc.wait()
    times.sort()
    return times[len(times) // 2], rss


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build'
    bare_time, bare_rss = measure([os.path.join(build, 'bare_webkit_window')], True)
    app_time, app_rss = measure([os.path.join(build, 'velnor')], True)
    print(f'first paint (median of {RUNS}): program {app_time * 1000:.0f} ms, bare window '
          f'{bare_time * 1000:.0f} ms, ratio {app_time / bare_time:.2f} (target <= 1.30)')
    print(f'idle memory after {IDLE_SECONDS:.0f} s: program {app_rss / 1024:.0f} MiB, bare window '
          f'{bare_rss / 1024:.0f} MiB, ratio {app_rss / bare_rss:.2f} (target <= 1.30)')


if __name__ == '__main__':
    main()
