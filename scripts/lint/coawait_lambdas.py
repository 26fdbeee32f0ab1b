#!/usr/bin/env python3
"""Finds lambdas written inside a `co_await` expression.

GCC 12 destroys a lambda (with its captures) twice when it is a temporary of a
`co_await` expression; such a lambda must be bound to a named local first and
the local awaited. This check reads C++ sources (comments and literals removed),
takes each `co_await` expression to the end of its full expression, however
many lines it spans, and reports every lambda introducer inside it.

Usage: coawait_lambdas.py [--self-test] PATH...   (directories are searched
for .cpp/.hpp/.h/.cc files). Exit status 1 when a lambda is found.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx", ".hpp", ".hh", ".h", ".ipp")


def blank_out(text):
    """Replaces comments and string/character literals by spaces, keeping
    newlines, so that offsets and line numbers stay as they were."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\\s]{0,16})\(', text[i:])
            if not m:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            blank(i + 1, end)
            i = end
        elif c in "\"'":
            # A digit separator (1'000) is not a character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum() \
                    and re.match(r"[0-9a-fA-FxXbB.']*$", _number_before(text, i)):
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, min(j, n))
            i = j + 1
        else:
            i += 1
    return "".join(out)


def _number_before(text, i):
    j = i
    while j > 0 and (text[j - 1].isalnum() or text[j - 1] in "'."):
        j -= 1
    word = text[j:i]
    return word if word[:1].isdigit() else "x"


CLOSE = {")": "(", "]": "[", "}": "{"}


def expression_end(code, start):
    """The end of the full expression that begins at `start`: a `;` or `,`
    outside brackets, or a closing bracket opened before `start`."""
    depth = 0
    i = start
    while i < len(code):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return i
            depth -= 1
        elif c in ";," and depth == 0:
            return i
        i += 1
    return i


LAMBDA_AFTER = re.compile(r"\s*(\(|\{|<|mutable\b|constexpr\b|noexcept\b|->)")


def lambda_starts(code, start, end):
    """Offsets of lambda introducers `[...]` in code[start:end]."""
    found = []
    i = start
    while i < end:
        if code[i] != "[" or code.startswith("[[", i):
            i += 1
            continue
        # A subscript follows an operand; a lambda starts an operand.
        k = i - 1
        while k >= 0 and code[k].isspace():
            k -= 1
        prev = code[k] if k >= 0 else ""
        if prev.isalnum() or prev in "_)]":
            word = re.search(r"[A-Za-z_]\w*$", code[: k + 1])
            if not (word and word.group(0) in ("co_await", "return", "co_return", "co_yield")):
                i += 1
                continue
        # Find the matching `]` and what follows it.
        depth, j = 0, i
        while j < end:
            if code[j] == "[":
                depth += 1
            elif code[j] == "]":
                depth -= 1
                if depth == 0:
                    break
            j += 1
        if j < end and LAMBDA_AFTER.match(code, j + 1):
            found.append(i)
        i += 1
    return found


def check_text(text):
    """(line, column) of each lambda inside a `co_await` expression."""
    code = blank_out(text)
    findings = []
    for m in re.finditer(r"\bco_await\b", code):
        end = expression_end(code, m.end())
        for offset in lambda_starts(code, m.end(), end):
            line = code.count("\n", 0, offset) + 1
            column = offset - (code.rfind("\n", 0, offset) + 1) + 1
            if (line, column) not in findings:
                findings.append((line, column))
    return findings


def sources(paths):
    for path in paths:
        if os.path.isdir(path):
            for dirpath, _, names in os.walk(path):
                for name in sorted(names):
                    if name.endswith(SOURCE_SUFFIXES):
                        yield os.path.join(dirpath, name)
        else:
            yield path


def self_test():
    """Each fixture marks the lines that hold a lambda inside `co_await` with
    `// expect`; the check must report exactly those lines."""
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "coawait_fixtures")
    failed = 0
    names = sorted(os.listdir(here))
    for name in names:
        with open(os.path.join(here, name), encoding="utf-8") as f:
            text = f.read()
        expected = [i + 1 for i, line in enumerate(text.split("\n")) if line.rstrip().endswith("// expect")]
        got = sorted({line for line, _ in check_text(text)})
        if got != expected:
            print(f"self-test {name}: expected lines {expected}, found {got}")
            failed += 1
    print(f"coawait lint self-test: {len(names) - failed} passed, {failed} failed")
    return failed == 0


def main(argv):
    args = argv[1:]
    if args and args[0] == "--self-test":
        if not self_test():
            return 1
        args = args[1:]
    count = 0
    for path in sources(args):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line, column in check_text(f.read()):
                print(f"{path}:{line}:{column}: lambda inside a co_await expression: "
                      "bind it to a named local and await that (GCC 12 destroys it twice)")
                count += 1
    return 1 if count else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
