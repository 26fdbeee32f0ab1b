#!/usr/bin/env python3
"""The collection copy benchmark: a copy job of mode "new" against the piped
Database Tools a user would run instead,

    mongodump --archive -d D -c C | mongorestore --archive --nsFrom D.C --nsTo D2.C2

in one run, on 1,000,000 small and 100,000 nested documents, within the test
server and across two FerretDB servers (the second one is started here).
Both tools' CPU seconds and peak RSS are summed (each process's own, read by
wait4). Printed per row: documents per second, client CPU seconds per million
documents and peak RSS, then the ratios ours / tools and the targets (wall
time and CPU at most 1.0x the tools; our RSS flat across set sizes, compared
with a tenth of each set). Run in the test environment:

    dbus-run-session -- bash scripts/test-env.sh python3 bench/collection_copy.py [--scale 0.01]

`--scale` shrinks every set for a quick check; reported figures are scale 1.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tool(name):
    """The Database Tools where scripts/test-env.sh points them (the ones
    scripts/setup.sh built), then a Go workspace's bin, then PATH."""
    candidates = [os.environ.get("VELNOR_TEST_DATABASE_TOOLS", "")]
    for gopath in (os.environ.get("GOPATH", ""), os.path.expanduser("~/go")):
        if gopath:
            candidates.append(os.path.join(gopath, "bin"))
    for directory in candidates:
        path = os.path.join(directory, name)
        if directory and os.access(path, os.X_OK):
            return path
    found = shutil.which(name)
    if not found:
        sys.exit(f"{name} not found (set VELNOR_TEST_DATABASE_TOOLS or run in scripts/test-env.sh)")
    return found


def measured_popen_all(commands):
    """Runs the commands as one pipeline, each process reaped by wait4 so that
    its own rusage is read; answers wall seconds, CPU seconds and peak RSS
    (KiB), both summed over the processes, and the last one's output."""
    start = time.monotonic()
    procs = []
    previous = None
    for i, command in enumerate(commands):
        proc = subprocess.Popen(command, stdin=previous.stdout if previous else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if previous:
            previous.stdout.close()
        procs.append(proc)
        previous = proc
    out = procs[-1].stdout.read()
    cpu = 0.0
    rss = 0
    for proc in procs:
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            sys.exit(f"{' '.join(proc.args)} exited with {proc.returncode}")
        cpu += usage.ru_utime + usage.ru_stime
        rss += usage.ru_maxrss
    return time.monotonic() - start, cpu, rss, out.decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = parser.parse_args()
    uri = os.environ.get("VELNOR_TEST_MONGODB_URI")
    if not uri:
        sys.exit("VELNOR_TEST_MONGODB_URI is not set: run inside scripts/test-env.sh")
    bench = os.path.join(args.build, "collection_copy_bench")
    dump, restore = tool("mongodump"), tool("mongorestore")

    # The second server, for the copies across two.
    state = tempfile.mkdtemp(prefix="velnor-copy-bench-")
    port = free_port()
    ferret = subprocess.Popen(
        [os.environ.get("VELNOR_TEST_FERRETDB") or tool("ferretdb"), "--handler=sqlite",
         f"--sqlite-url=file:{state}/", f"--listen-addr=127.0.0.1:{port}", "--debug-addr=-",
         "--telemetry=disable", "--log-level=error", f"--state-dir={state}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    second = f"mongodb://127.0.0.1:{port}/"
    for _ in range(200):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                break
        time.sleep(0.05)

    rows = []
    header_printed = False

    def report(row):
        # Each row as soon as it is measured: a run cut short still shows
        # every size it finished.
        nonlocal header_printed
        if not header_printed:
            print(f"{'set':<34}{'side':<7}{'docs/s':>12}{'CPU s/M docs':>14}{'peak RSS MiB':>14}")
            header_printed = True
        for side in ("ours", "tools"):
            m = row[side]
            print(f"{row['tag']:<34}{side:<7}{row['n'] / m['wall']:>12.0f}"
                  f"{m['cpu'] / row['n'] * 1e6:>14.2f}{m['rss'] / 1024:>14.1f}", flush=True)
        if row["fraction"] == 1.0:
            o, t = row["ours"], row["tools"]
            tenth = next(r for r in rows if r["fraction"] == 0.1 and r["shape"] == row["shape"]
                         and r["where"] == row["where"])
            print(f"  ours / tools: wall {o['wall'] / t['wall']:.2f}x  CPU {o['cpu'] / t['cpu']:.2f}x"
                  f"  RSS {o['rss'] / t['rss']:.2f}x; our RSS full / tenth "
                  f"{o['rss'] / tenth['ours']['rss']:.2f}x", flush=True)

    try:
        # Nested first: its RSS across sizes is the figure a cut-short run
        # most needs.
        for shape, full in (("nested", 100_000), ("small", 1_000_000)):
            for fraction in (0.1, 1.0):
                n = max(1, int(full * args.scale * fraction))
                subprocess.run([bench, "--mode", "seed", "--uri", uri, "--database", "copybench",
                                "--collection", shape, "--documents", str(n), "--shape", shape],
                               check=True)
                for where, target in (("within one", uri), ("across two", second)):
                    tag = f"{shape} x{n} {where}"
                    # Each side writes a fresh collection.
                    for side in ("ours", "tools"):
                        subprocess.run([bench, "--mode", "seed", "--uri", target, "--database",
                                        "copybench2", "--collection", f"{shape}_{side}",
                                        "--documents", "0", "--shape", shape], check=True)
                    wall, cpu, rss, out = measured_popen_all([[
                        bench, "--mode", "copy", "--source", uri, "--target", target,
                        "--database", "copybench", "--collection", shape,
                        "--to-database", "copybench2", "--to-collection", f"{shape}_ours"]])
                    ours = json.loads(out.strip().splitlines()[-1])
                    if ours["documents"] != n:
                        sys.exit(f"{tag}: copied {ours['documents']} of {n}")
                    t_wall, t_cpu, t_rss, _ = measured_popen_all([
                        [dump, f"--uri={uri}", "--archive", "-d", "copybench", "-c", shape, "--quiet"],
                        [restore, f"--uri={target}", "--archive", "--nsFrom", f"copybench.{shape}",
                         "--nsTo", f"copybench2.{shape}_tools", "--quiet"]])
                    rows.append({"tag": tag, "n": n, "fraction": fraction, "shape": shape,
                                 "where": where, "ours": {"wall": ours["wall"], "cpu": cpu,
                                                          "rss": rss},
                                 "tools": {"wall": t_wall, "cpu": t_cpu, "rss": t_rss}})
                    report(rows[-1])
    finally:
        ferret.terminate()
        ferret.wait()
        shutil.rmtree(state, ignore_errors=True)

    print()
    print("ratios ours / tools (target: wall and CPU <= 1.0)")
    for row in rows:
        if row["fraction"] != 1.0:
            continue
        o, t = row["ours"], row["tools"]
        print(f"  {row['tag']:<34} wall {o['wall'] / t['wall']:.2f}x  CPU {o['cpu'] / t['cpu']:.2f}x"
              f"  RSS {o['rss'] / t['rss']:.2f}x")
    print("our peak RSS, full set / tenth (target: flat, about 1.0)")
    for row in rows:
        if row["fraction"] != 1.0:
            continue
        tenth = next(r for r in rows if r["fraction"] == 0.1 and r["shape"] == row["shape"]
                     and r["where"] == row["where"])
        print(f"  {row['tag']:<34} {row['ours']['rss'] / tenth['ours']['rss']:.2f}x")


if __name__ == "__main__":
    main()
