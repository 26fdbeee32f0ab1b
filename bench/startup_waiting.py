#!/usr/bin/env python3
"""Start-up while an earlier run's web engine still holds the storage: how long
from the program's start until its window is on the screen and says what it
waits for. A stand-in process under the engine's process name holds a file
under the program's storage folder, as a killed run's engine does; the
program must show its window at once and start no engine of its own.

Prints the median and the slowest of the runs against the target (1 s) and
the ratio of the slowest to it, and
beside them the same for starts with nothing holding the storage, so that a
slow machine shows as such and not as a slow wait.

Run inside a display, e.g.:
  xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" python3 bench/startup_waiting.py build
(-noreset: an X server that resets once its last client has left refuses
the next one meanwhile, and this benchmark looks at the display often.)
BENCH_RUNS sets the number of starts (default 10).
"""
import ctypes
import os
import signal
import subprocess
import sys
import tempfile
import time

RUNS = int(os.environ.get('BENCH_RUNS', '10'))
TARGET = 1.0
WAITING = 'waiting for the web engine of an earlier run (process '
PR_SET_NAME = 15
PR_SET_PDEATHSIG = 1


def stand_in_engine(storage):
    """A child named as the engine's network process that holds a file under `storage`."""
    os.makedirs(storage, exist_ok=True)
    pid = os.fork()
    if pid == 0:
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
            libc.prctl(PR_SET_NAME, b'WebKitNetworkPr', 0, 0, 0)
            held = os.open(os.path.join(storage, 'held.sqlite3'), os.O_RDWR | os.O_CREAT, 0o600)
            os.write(held, b'')
            signal.pause()
        finally:
            os._exit(0)
    held = os.path.join(storage, 'held.sqlite3')
    deadline = time.monotonic() + 10
    while not os.path.exists(held):
        if time.monotonic() > deadline:
            raise RuntimeError('the stand-in engine did not start')
        time.sleep(0.01)
    return pid


def window_shown(pid):
    found = subprocess.run(['xdotool', 'search', '--onlyvisible', '--pid', str(pid)],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return found.returncode == 0 and found.stdout.strip() != ''


def one_start(binary, held):
    home = tempfile.mkdtemp(prefix='velnor-bench-')
    data = os.path.join(home, 'data')
    engine = stand_in_engine(os.path.join(data, 'velnor', 'localstorage')) if held else None
    output = os.path.join(home, 'output.txt')
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=data, MONGOC_DISABLE_SHM='1')
    with open(output, 'w') as out:
        start = time.monotonic()
        program = subprocess.Popen([binary], stdout=out, stderr=subprocess.STDOUT, env=env)
    try:
        deadline = start + 60
        while not window_shown(program.pid):
            if program.poll() is not None:
                raise RuntimeError(f'the program ended ({program.returncode}) before its window showed: {open(output).read()!r}')
            if time.monotonic() > deadline:
                raise RuntimeError('no window within 60 s')
            time.sleep(0.01)
        shown = time.monotonic() - start
        with open(output) as f:
            said = f.read()
        if held and WAITING + str(engine) not in said:
            raise RuntimeError(f'the window showed without saying what it waits for: {said!r}')
        return shown
    finally:
        program.terminate()
        try:
            program.wait(timeout=30)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()
        if engine is not None:
            os.kill(engine, signal.SIGKILL)
            os.waitpid(engine, 0)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build'
    binary = os.path.join(build, 'velnor')
    held, free = [], []
    # Alternately, so that a change in the machine's load meets both alike.
    for _ in range(RUNS):
        held.append(one_start(binary, True))
        free.append(one_start(binary, False))
    held.sort()
    free.sort()
    print(f'window shown while an earlier engine holds the storage ({RUNS} starts): '
          f'median {held[len(held) // 2] * 1000:.0f} ms, slowest {held[-1] * 1000:.0f} ms '
          f'(target <= {TARGET * 1000:.0f} ms)')
    print(f'window shown with nothing holding the storage ({RUNS} starts): '
          f'median {free[len(free) // 2] * 1000:.0f} ms, slowest {free[-1] * 1000:.0f} ms')
    verdict = 'met' if held[-1] <= TARGET else 'MISSED'
    print(f'ratios: slowest start while held / target {held[-1] / TARGET:.2f} (target <= 1.00: {verdict}); '
          f'median held / median free {held[len(held) // 2] / free[len(free) // 2]:.2f}')


if __name__ == '__main__':
    main()
