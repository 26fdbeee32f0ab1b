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

Then a second start on the data folder of a running copy that does not
answer (stopped, as a copy busy past a start's patience is): how long from
the moment the start has asked that copy (its request waits in the copy's
queue) until the start's waiting window is on the screen, against the same
target, beside how long the copy itself took to show its window.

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
WAITING_TITLE = 'Velnor is waiting'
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


def end(program):
    """Asks `program` to end as the desktop does; kills it when it has not within 30 s."""
    program.terminate()
    try:
        program.wait(timeout=30)
    except subprocess.TimeoutExpired:
        program.kill()
        program.wait()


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
        end(program)
        if engine is not None:
            os.kill(engine, signal.SIGKILL)
            os.waitpid(engine, 0)


def windows_titled(pid, title):
    """Whether process `pid` shows a window titled `title`.

    --all: xdotool matches any one of its conditions by default, so without
    it a window of that title of any program on the display would do (the
    test suite's programs share this display in CI).
    """
    found = subprocess.run(['xdotool', 'search', '--all', '--onlyvisible', '--pid', str(pid), '--name', f'^{title}$'],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return found.returncode == 0 and found.stdout.strip() != ''


def listening_at(home, pid):
    """Where the copy of process `pid` listens for later starts, as it wrote into its lock file.

    A copy writes its process id and then, once it listens, where, each on a
    line of its own, all before its window shows.
    """
    lock = os.path.join(home, 'data', 'app.velnor.desktop', 'instance.lock')
    with open(lock) as f:
        lines = f.read().split('\n')
    if len(lines) < 3 or lines[0] != str(pid) or not lines[1]:
        raise RuntimeError(f'the lock file of the running copy (process {pid}) does not say where it listens: {lines!r}')
    return lines[1]


def queued_at(socket_path):
    """How many starts wait, unanswered, in the queue of the socket listening at `socket_path`."""
    with open('/proc/net/unix') as table:
        rows = [line.split() for line in list(table)[1:]]
    return sum(1 for f in rows if len(f) > 7 and f[7] == socket_path and f[5] == '02')


def until(check, what, limit=60):
    deadline = time.monotonic() + limit
    while not check():
        if time.monotonic() > deadline:
            raise RuntimeError(f'no {what} within {limit} s')
        time.sleep(0.005)


def unanswered_start(binary):
    """Seconds from a second start's asking a stopped copy to its waiting window; and the copy's own start."""
    home = tempfile.mkdtemp(prefix='velnor-bench-')
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, 'data'), MONGOC_DISABLE_SHM='1')
    started = time.monotonic()
    copy = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    second = None
    try:
        until(lambda: windows_titled(copy.pid, 'Velnor'), "window of the running copy")
        own = time.monotonic() - started
        socket_path = listening_at(home, copy.pid)
        os.kill(copy.pid, signal.SIGSTOP)
        second = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        until(lambda: queued_at(socket_path) > 0, 'request of the second start')
        asked = time.monotonic()
        until(lambda: windows_titled(second.pid, WAITING_TITLE), 'waiting window')
        return time.monotonic() - asked, own
    finally:
        os.kill(copy.pid, signal.SIGCONT)
        for process in (second, copy):
            if process is not None:
                end(process)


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

    waits, owns = [], []
    for _ in range(RUNS):
        wait, own = unanswered_start(binary)
        waits.append(wait)
        owns.append(own)
    waits.sort()
    owns.sort()
    print(f'waiting window of a start whose running copy does not answer, from its asking ({RUNS} starts): '
          f'median {waits[len(waits) // 2] * 1000:.0f} ms, slowest {waits[-1] * 1000:.0f} ms '
          f'(target <= {TARGET * 1000:.0f} ms); the copy\'s own window: median {owns[len(owns) // 2] * 1000:.0f} ms')
    verdict = 'met' if waits[-1] <= TARGET else 'MISSED'
    print(f'ratio: slowest waiting window / target {waits[-1] / TARGET:.2f} (target <= 1.00: {verdict})')


if __name__ == '__main__':
    main()
