#!/usr/bin/env python3
"""Does the board show what "kursy.dat" holds? For every named row 1..N, the last row frame
of that row on the line must be the frame of its texts in the file.

  board.py KURSY_DAT N LOG[:START[:END]]...

Each LOG:START:END is a stretch of a line's log that starts on a frame boundary (a line
that went away mid-frame leaves a partial frame; the stretch after it starts anew). Frames
are taken from the stretches in the order given. Prints "rows on the board as saved: K of N"
and the rows that differ; exit 1 when one does.
"""
import sys

from frames import row_frame


def main():
    rates = open(sys.argv[1], "rb").read()
    n = int(sys.argv[2])
    last = {}
    for capture in sys.argv[3:]:
        parts = capture.split(":")
        data = open(parts[0], "rb").read()
        start = int(parts[1]) if len(parts) > 1 and parts[1] else 0
        end = int(parts[2]) if len(parts) > 2 and parts[2] else len(data)
        data = data[start:end]
        for i in range(0, len(data) - len(data) % 11, 11):
            f = data[i:i + 11]
            if f[0] < 24:
                last[f[0] + 1] = f
    wrong = []
    for r in range(1, n + 1):
        off = 16 * (r - 1)
        buy = rates[off + 1:off + 1 + min(rates[off], 7)].decode("latin-1")
        sell = rates[off + 9:off + 9 + min(rates[off + 8], 7)].decode("latin-1")
        if last.get(r) != row_frame(r, buy, sell):
            wrong.append(r)
    print("rows on the board as saved: %d of %d%s" % (
        n - len(wrong), n, "; off the board: " + " ".join(map(str, wrong)) if wrong else ""))
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
