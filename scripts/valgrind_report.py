#!/usr/bin/env python3
"""Reads memcheck logs and reports what concerns the extension.

A finding counts when its stack passes through the extension (the module's shared object or a
lantaris:: function): every definite leak, every invalid read, write or free, and every use of
an uninitialised value, except one whose origin (--track-origins=yes) is the digit array of an
int made by the interpreter (_PyLong_New): for a value of zero it reads a digit it never wrote,
and the taint travels with the pointer to the integer 0 into whatever code uses it next, ours
included (see valgrind-python.supp). The interpreter's own findings are only counted in the
summary.

Usage: python scripts/valgrind_report.py LOG...
Exit status: 1 when a finding concerns the extension, else 0.
"""

from __future__ import annotations

import re
import sys

OURS = re.compile(r"lantaris::|output\.cpython-\d+[^ )]*\.so")
PREFIX = re.compile(r"^==\d+== ?")
HEADER = re.compile(
    r"^(Invalid (read|write|free)|Mismatched free|Conditional jump|Use of uninitialised value"
    r"|Syscall param|Source and destination overlap|Argument .* of function)"
    r"|bytes in [\d,]+ blocks are definitely lost")
LEAK_TOTAL = re.compile(r"definitely lost: ([\d,]+) bytes in ([\d,]+) blocks")
ERRORS = re.compile(r"ERROR SUMMARY: ([\d,]+) errors from ([\d,]+) contexts \(suppressed: ([\d,]+)")


def findings(lines):
    """Yields (header, stack lines) for every error and loss record of one log."""
    current = None
    for raw in lines:
        line = PREFIX.sub("", raw.rstrip("\n"))
        if HEADER.search(line):
            if current:
                yield current
            current = (line, [])
        elif current is not None:
            if line.strip() == "" or line.startswith("{"):
                yield current
                current = None
            else:
                current[1].append(line)
    if current:
        yield current


KNOWN_ORIGIN = re.compile(r"_PyLong_New\b")


def concerns_us(stack):
    """True for a finding of the extension; the origin part of the stack does not count."""
    for at, line in enumerate(stack):
        if "Uninitialised value was created" in line:
            if KNOWN_ORIGIN.search("\n".join(stack[at:])):
                return False
            stack = stack[:at]
            break
    return any(OURS.search(frame) for frame in stack)


def main(paths):
    ours = []
    leaked_bytes = leaked_blocks = errors = suppressed = 0
    for path in paths:
        with open(path, errors="replace") as log:
            lines = log.readlines()
        for line in lines:
            if match := LEAK_TOTAL.search(line):
                leaked_bytes += int(match[1].replace(",", ""))
                leaked_blocks += int(match[2].replace(",", ""))
            if match := ERRORS.search(line):
                errors += int(match[1].replace(",", ""))
                suppressed += int(match[3].replace(",", ""))
        for header, stack in findings(lines):
            if concerns_us(stack):
                ours.append((path, header, stack))

    for path, header, stack in ours:
        print(f"==== {header}  ({path})")
        print("\n".join(stack[:30]))
    print(f"valgrind: {len(paths)} log(s); definitely lost in all: {leaked_bytes} bytes in "
          f"{leaked_blocks} blocks; {errors} error(s) shown, {suppressed} suppressed; "
          f"{len(ours)} finding(s) in the extension")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
