#!/usr/bin/env python3
"""The states "kursy.dat" passes through while the campaigns change it.

  rates.py init FILE               a plausible 384-byte table (no marks set)
  rates.py check FILE BEFORE OPS   is FILE one of the states of OPS applied to BEFORE?
  rates.py same FILE OTHER         byte-identical and 384 bytes?

OPS is what the campaign typed in the editor from its start (cursor on column 1, screen
row 1): "T" is Space (switch the mark) then Down, "S" is Space alone, "E<text>;" is
Enter, the text, Enter, then Down. BEFORE may be "none" (no file: the editor starts from seven blanks per text).
check prints "state K of N" and exits 0, or prints why the file is none of them, exit 1.
"""
import os
import sys

SIZE = 384


def init_table():
    t = bytearray()
    for r in range(1, 25):
        for text in ("%3d.%02d " % (r, r), "%3d.50 " % (r + 1)):
            t += bytes([7]) + text.encode()
    return bytes(t)


def parse_ops(ops):
    out, i = [], 0
    while i < len(ops):
        if ops[i] in "TS":
            out.append((ops[i], None))
            i += 1
        elif ops[i] == "E":
            j = ops.index(";", i)
            out.append(("E", ops[i + 1:j]))
            i = j + 1
        else:
            raise SystemExit("bad op %r" % ops[i])
    return out


def states(before, ops):
    cur = bytearray(before if before is not None else
                    b"".join(bytes([7]) + b" " * 7 for _ in range(48)))
    result = [bytes(before) if before is not None else None]
    row = 1
    for op, text in parse_ops(ops):
        off = 16 * (row - 1)  # column 1: the buy text of board row `row`
        if op in "TS":
            cur[off + 7] = ord(".") if cur[off + 7] == ord(" ") else ord(" ")
        else:
            # The field starts full, so the first character typed replaces it; the result
            # is padded on the left to six and stored before the slot's mark.
            value = text.encode("latin-1")[:6].rjust(6, b" ")
            mark = cur[off + 7]
            cur[off] = 7
            cur[off + 1:off + 7] = value
            cur[off + 7] = mark
        result.append(bytes(cur))
        if op != "S":
            row = row % 12 + 1
    return result


def read(path):
    if not os.path.lexists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def main():
    cmd = sys.argv[1]
    if cmd == "init":
        with open(sys.argv[2], "wb") as f:
            f.write(init_table())
        return 0
    if cmd == "same":
        a, b = read(sys.argv[2]), read(sys.argv[3])
        ok = a is not None and a == b and len(a) == SIZE
        print("same" if ok else "differs")
        return 0 if ok else 1
    if cmd == "check":
        got = read(sys.argv[2])
        before = None if sys.argv[3] == "none" else read(sys.argv[3])
        all_states = states(before, sys.argv[4] if len(sys.argv) > 4 else "")
        if got is not None and len(got) != SIZE:
            print("corrupt: %d bytes" % len(got))
            return 1
        for k, s in enumerate(all_states):
            if got == s:
                print("state %d of %d" % (k, len(all_states) - 1))
                return 0
        print("corrupt: %s" % ("missing" if got is None else "384 bytes, none of the states"))
        return 1
    raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    sys.exit(main())
