#!/usr/bin/env python3
"""What failed, in short, for the end of a test run: a run's output is long
and only its end may be kept (a CI log shows its last lines), so the failed
test cases are repeated there with the end of what each printed.

Usage: failures.py [--ctest BUILD_DIR]... [--tap LOG]...
  --ctest: the cases in BUILD_DIR/Testing/Temporary/LastTestsFailed.log,
           each with the last lines of its output from LastTest.log.
  --tap:   every 'not ok' of a node test runner's TAP output, with its
           error and the first lines of its stack.
"""
import argparse
import os
import re
import sys

CASE_LINES = 30   # lines of output kept per failed ctest case
MAX_CASES = 5     # failed cases shown per build folder
TAP_LINES = 12    # lines kept of a 'not ok' block


def ctest_failures(build_dir):
    temporary = os.path.join(build_dir, "Testing", "Temporary")
    failed_log = os.path.join(temporary, "LastTestsFailed.log")
    try:
        with open(failed_log, encoding="utf-8", errors="replace") as f:
            names = [line.strip().split(":", 1)[1] for line in f if ":" in line]
    except OSError:
        return
    if not names:
        return
    outputs = {}
    try:
        with open(os.path.join(temporary, "LastTest.log"),
                  encoding="utf-8", errors="replace") as f:
            text = f.read()
        # One block per case: '"NAME" start time: ...', 'Output:', a rule,
        # the output, '<end of output>'.
        for match in re.finditer(
                r'^"(?P<name>[^"\n]+)" start time:[^\n]*\nOutput:\n-+\n'
                r'(?P<out>.*?)<end of output>', text, re.S | re.M):
            outputs[match.group("name")] = match.group("out")
    except OSError:
        pass
    print(f"failed in {build_dir}: {', '.join(names)}")
    for name in names[:MAX_CASES]:
        # Without Google Test's frame ('Note: ... filter', rules, blanks).
        lines = [line for line in outputs.get(name, "").splitlines()
                 if line.strip() and not line.startswith(
                     ("Note: Google Test filter", "[==========]", "[----------]"))]
        print(f"--- {name} (last {min(len(lines), CASE_LINES)} of {len(lines)} lines)")
        for line in lines[-CASE_LINES:]:
            print(f"  {line}")
    if len(names) > MAX_CASES:
        print(f"--- and {len(names) - MAX_CASES} more")


def tap_failures(log):
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return
    for i, line in enumerate(lines):
        if not re.match(r"^\s*not ok \d+ ", line):
            continue
        block = [line]
        for follow in lines[i + 1:]:
            if follow.strip() == "...":
                break
            block.append(follow)
        # A suite whose cases failed says only that; its cases are shown.
        if any("failureType: 'subtestsFailed'" in b for b in block):
            continue
        for kept in block[:TAP_LINES]:
            print(kept)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ctest", action="append", default=[])
    parser.add_argument("--tap", action="append", default=[])
    args = parser.parse_args()
    for build_dir in args.ctest:
        ctest_failures(build_dir)
    for log in args.tap:
        tap_failures(log)
    return 0


if __name__ == "__main__":
    sys.exit(main())
