#!/usr/bin/env python3
"""The board's end of a serial line for the wine checks: a pty pair at 1200 8N1 raw, the
slave's path written to PATH_FILE (complete once the file exists), every byte sent on the
slave appended to OUT_FILE as it arrives. Runs until SIGTERM or SIGINT, at most ten minutes.

Usage: pty_capture.py PATH_FILE OUT_FILE
"""
import os
import select
import signal
import sys
import termios
import time
import tty

path_file, out_file = sys.argv[1], sys.argv[2]
stop = False


def on_signal(*_):
    global stop
    stop = True


signal.signal(signal.SIGTERM, on_signal)
signal.signal(signal.SIGINT, on_signal)
master, slave = os.openpty()  # the slave stays open here: no hang-up between the program's opens
tty.setraw(slave)
attrs = termios.tcgetattr(slave)
attrs[2] = (attrs[2] & ~(termios.CSIZE | termios.PARENB | termios.CSTOPB)) | termios.CS8 | termios.CLOCAL
attrs[4] = attrs[5] = termios.B1200
termios.tcsetattr(slave, termios.TCSANOW, attrs)
with open(out_file, "wb", buffering=0) as out:
    with open(path_file + ".tmp", "w") as f:
        f.write(os.ttyname(slave))
    os.rename(path_file + ".tmp", path_file)
    end = time.monotonic() + 600
    while not stop and time.monotonic() < end:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            out.write(os.read(master, 4096))
