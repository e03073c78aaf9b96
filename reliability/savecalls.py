#!/usr/bin/env python3
"""The system calls of one save, found in an strace -f -y log of an editor run.

  savecalls.py LOG DIR FROM_LINE     lists "syscall ordinal text" for each call from line
                                     FROM_LINE on that touches DIR/kursy.dat, a temporary
                                     file DIR/.kursy.dat.*, or DIR itself (its fsync); the
                                     ordinal counts that syscall over the whole log, as
                                     strace's inject=SYSCALL:when=N counts it.
  savecalls.py injected LOG          the line strace marked (INJECTED), or the call the
                                     tracee was killed at, if any.
"""
import re
import sys

LINE = re.compile(r"^(?:\[pid\s+)?(\d+)\]?\s+([a-z_0-9]+)\((.*)$")


def calls(path):
    with open(path, errors="replace") as f:
        for n, line in enumerate(f, 1):
            m = LINE.match(line.rstrip("\n"))
            if m and "resumed>" not in line:
                yield n, m.group(2), line.rstrip("\n")


def main():
    if sys.argv[1] == "injected":
        # An injected error is marked (INJECTED); a call replaced by a signal is the last
        # one before the tracee was killed.
        last = None
        for _, _, text in calls(sys.argv[2]):
            if "(INJECTED" in text:
                print(text)
                return 0
            last = text
        with open(sys.argv[2], errors="replace") as f:
            if "+++ killed by SIGKILL +++" in f.read() and last and last.endswith("= ?"):
                print(last)
                return 0
        return 1
    log, d, start = sys.argv[1], sys.argv[2].rstrip("/"), int(sys.argv[3])
    count = {}
    names = (d + "/kursy.dat", d + "/.kursy.dat.", '"kursy.dat"', '".kursy.dat.')
    for n, name, text in calls(log):
        count[name] = count.get(name, 0) + 1
        if n < start:
            continue
        touches = any(x in text for x in names) or ("<" + d + ">") in text
        if touches:
            print(name, count[name], text[:160])
    return 0


if __name__ == "__main__":
    sys.exit(main())
