#!/usr/bin/env python3
"""The intervals between the starts of consecutive frames on a recorded line.

Usage: frame_gaps.py TIMES_FILE FIRST_BYTE END_BYTE
TIMES_FILE holds the reads of pty_capture ("<microseconds> <bytes>" per read); the frames
are the 11-byte frames from byte FIRST_BYTE (0-based) to END_BYTE. Prints one interval a
line, in milliseconds."""
import sys

FRAME = 11


def main():
    times, first, end = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    chunks = []  # (time of the read, offset just after it)
    total = 0
    with open(times) as f:
        for line in f:
            us, n = line.split()
            total += int(n)
            chunks.append((int(us), total))

    def arrival(offset):
        for us, after in chunks:
            if offset < after:
                return us
        sys.exit(f"byte {offset} was never read")

    starts = [arrival(o) for o in range(first, end, FRAME)]
    for a, b in zip(starts, starts[1:]):
        print(f"{(b - a) / 1000:.1f}")


main()
