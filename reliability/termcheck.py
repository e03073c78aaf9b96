#!/usr/bin/env python3
"""What a program wrote to its terminal, checked for bytes that came from its input.

  termcheck.py RAW [--baseline RAW] [--plain]

The stream is split into escape sequences (CSI, OSC, DCS/APC/PM/SOS strings, two-byte
ESC sequences) and text. It fails when: an OSC, DCS, APC, PM or SOS string appears that the
baseline run (the same program on harmless input) did not write; a sequence kind appears
that the baseline did not write; the text holds a C0 byte other than CR, LF, BS, BEL, TAB,
SO, SI, a DEL, invalid UTF-8 or a C1 code point (U+0080..U+009F). With --plain (a program
that writes no sequences at all) every ESC fails, and BEL is allowed only as the first byte.
Prints a summary; exit 1 on a failure.
"""
import sys

ALLOWED_C0 = {0x0D, 0x0A, 0x08, 0x07, 0x09, 0x0E, 0x0F}


def scan(b):
    kinds, strings, text, i = {}, [], bytearray(), 0
    while i < len(b):
        c = b[i]
        if c != 0x1B:
            text.append(c)
            i += 1
            continue
        if i + 1 >= len(b):
            kinds["ESC at end"] = kinds.get("ESC at end", 0) + 1
            break
        n = b[i + 1]
        if n == ord("["):
            j = i + 2
            while j < len(b) and 0x30 <= b[j] <= 0x3F:
                j += 1
            while j < len(b) and 0x20 <= b[j] <= 0x2F:
                j += 1
            prefix = bytes(x for x in b[i + 2:j] if x in b"?>=<")
            k = "CSI %s%s" % (prefix.decode(), chr(b[j]) if j < len(b) else "?")
            kinds[k] = kinds.get(k, 0) + 1
            i = j + 1
        elif n in b"]PX^_":
            j = i + 2
            while j < len(b) and b[j] != 0x07 and not (b[j] == 0x1B and j + 1 < len(b) and b[j + 1] == 0x5C):
                j += 1
            s = bytes(b[i:j + (1 if j < len(b) and b[j] == 7 else 2)])
            strings.append(s)
            k = "ESC %s string" % chr(n)
            kinds[k] = kinds.get(k, 0) + 1
            i = j + (1 if j < len(b) and b[j] == 7 else 2)
        elif n in b"()*+" and i + 2 < len(b):
            k = "ESC %s%s" % (chr(n), chr(b[i + 2]))
            kinds[k] = kinds.get(k, 0) + 1
            i += 3
        else:
            k = "ESC %s" % chr(n)
            kinds[k] = kinds.get(k, 0) + 1
            i += 2
    return kinds, strings, bytes(text)


def text_faults(t, plain):
    faults = []
    for i, c in enumerate(t):
        if (c < 0x20 and c not in ALLOWED_C0) or c == 0x7F:
            faults.append("byte %02X" % c)
        if plain and c == 0x07 and i != 0:
            faults.append("BEL not first")
    try:
        s = t.decode("utf-8")
        faults += ["C1 U+%04X" % ord(ch) for ch in s if 0x80 <= ord(ch) <= 0x9F]
    except UnicodeDecodeError as e:
        faults.append("invalid UTF-8 at %d" % e.start)
    return faults


def main():
    args = sys.argv[1:]
    raw = open(args.pop(0), "rb").read()
    base, plain = None, False
    while args:
        a = args.pop(0)
        if a == "--baseline":
            base = open(args.pop(0), "rb").read()
        elif a == "--plain":
            plain = True
    kinds, strings, text = scan(raw)
    faults = text_faults(text, plain)
    if plain and kinds:
        faults.append("escape sequences: %s" % ", ".join(sorted(kinds)))
    if base is not None:
        bkinds, bstrings, _ = scan(base)
        faults += ["new sequence kind %s x%d" % (k, v) for k, v in kinds.items() if k not in bkinds]
        faults += ["string sequence %r" % s for s in strings if s not in bstrings]
    print("%d bytes, %d sequences of %d kinds; %s" % (
        len(raw), sum(kinds.values()), len(kinds),
        "clean" if not faults else "FAULTS: " + "; ".join(sorted(set(faults))[:8])))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
