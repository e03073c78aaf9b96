#!/usr/bin/env python3
"""Checks the bytes a reader saw on a line shared by several senders.

  frames.py LOG [--row N BUY SELL]... [--command N]... [--upload FILE]

The log is split into 11-byte frames from its first byte. Every frame must be one the
senders can send: the row frame of each --row (with and without the mark "." after the
buy text, since the editor switches it), the plain frame of each --command, or a frame of
the upload of FILE. A frame that is
none of them is torn or interleaved. An upload's frames must come in order, and no frame of
another upload may come between them; rows and commands may (the line is shared frame by
frame), and are counted. Prints counts; exit 1 when a frame is torn, interleaved or an
upload is split or mixed with another.
"""
import sys


def group(text):
    """The five digit codes of a rate text, scanned from its last character."""
    g, at, point = [15] * 5, 4, 0
    for k in range(len(text) - 1, -1, -1):
        c = text[k]
        if c in ".,":
            point = 16
        elif c.isdigit() or c == "-":
            g[at] = (14 if c == "-" else ord(c) - 48) + point
            point = 0
            at = max(at - 1, 0)
        elif c == " " and k != len(text) - 1:
            at = max(at - 1, 0)
            point = 0
    return g


def row_frame(row, buy, sell):
    return bytes([(row - 1) % 256] + group(buy) + group(sell))


def upload_frames(data):
    frames, block = [], 128
    for i in range(0, min(len(data), 1016), 8):
        frames.append(bytes([block, 130]) + data[i:i + 8].ljust(8, b"\0") + bytes([131]))
        block += 1
    if block < 255:
        frames.append(bytes([block, 130]) + bytes(8) + bytes([131]))
    return frames


def main():
    args = sys.argv[1:]
    log = open(args.pop(0), "rb").read()
    legal, uploads = {}, []
    while args:
        a = args.pop(0)
        if a == "--row":
            row, buy, sell = int(args.pop(0)), args.pop(0), args.pop(0)
            legal[row_frame(row, buy, sell)] = "row %d" % row
            if len(buy) == 7:
                legal[row_frame(row, buy[:6] + ("." if buy[6] == " " else " "), sell)] = "row %d" % row
        elif a == "--command":
            n = int(args.pop(0))
            legal[bytes([(n - 1) % 256]) + bytes(10)] = "command %d" % n
        elif a == "--upload":
            fr = upload_frames(open(args.pop(0), "rb").read())
            uploads.append(fr)
            for i, f in enumerate(fr):
                legal.setdefault(f, "upload %d" % len(uploads))
    n = len(log) // 11
    counts, bad, split = {}, [], 0
    frames = [log[i * 11:(i + 1) * 11] for i in range(n)]
    for i, f in enumerate(frames):
        label = legal.get(f)
        if label is None:
            bad.append(i)
        else:
            counts[label] = counts.get(label, 0) + 1
    # Each upload: wherever its first frame appears, the next upload frames on the line
    # must be the rest of it, in order; other frames between them are counted. An upload
    # cut short by the end of the log is left alone.
    is_upload = [legal.get(f, "").startswith("upload") for f in frames]
    between = 0
    for fr in uploads:
        for i, f in enumerate(frames):
            if f != fr[0]:
                continue
            got, j, others = [], i, 0
            while j < len(frames) and len(got) < len(fr):
                if is_upload[j]:
                    got.append(frames[j])
                elif legal.get(frames[j]) is not None:
                    others += 1
                j += 1
            if len(got) == len(fr) and got != fr:
                split += 1
            between += others
    tail = len(log) % 11
    print("frames %d; %s; torn or interleaved %d; uploads split or mixed %d; "
          "frames between two blocks %d; trailing bytes %d" % (
              n, ", ".join("%s: %d" % kv for kv in sorted(counts.items())), len(bad), split,
              between, tail))
    for i in bad[:5]:
        print("  frame %d: %s" % (i, frames[i].hex(" ")))
    return 0 if not bad and not split and not tail else 1


if __name__ == "__main__":
    sys.exit(main())
