#!/usr/bin/env python3
"""A serial line for the campaigns: a pseudo-terminal pair whose device is reachable at a
symbolic link, with every byte that arrives logged raw to a file.

  ptyline.py LINK LOG [PIDFILE]

SIGUSR1: the line goes away (the master side closes and the link is removed);
SIGUSR2: it comes back (a new pair, the link points at its device); SIGTERM ends.
The log holds the bytes in arrival order; LOG.times holds one "ns count" line per read.
"""
import os
import pty
import select
import signal
import sys
import time
import tty

link, log_path = sys.argv[1], sys.argv[2]
if len(sys.argv) > 3:
    with open(sys.argv[3], "w") as f:
        f.write(str(os.getpid()))

state = {"master": None, "slave": None, "want": "up", "run": True}
log = open(log_path, "ab", buffering=0)
times = open(log_path + ".times", "a", buffering=1)


def up():
    master, slave = pty.openpty()
    tty.setraw(slave)
    name = os.ttyname(slave)
    tmp = link + ".new"
    try:
        os.unlink(tmp)
    except FileNotFoundError:
        pass
    os.symlink(name, tmp)
    os.rename(tmp, link)
    # The slave side stays open here as well, so that reading the master does not fail
    # between two senders; closing the master still hangs up every sender.
    state["master"], state["slave"] = master, slave


def down():
    try:
        os.unlink(link)
    except FileNotFoundError:
        pass
    for k in ("master", "slave"):
        if state[k] is not None:
            os.close(state[k])
            state[k] = None


def on_signal(sig, _frame):
    if sig == signal.SIGUSR1:
        state["want"] = "down"
    elif sig == signal.SIGUSR2:
        state["want"] = "up"
    else:
        state["run"] = False


for s in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGTERM, signal.SIGINT):
    signal.signal(s, on_signal)

up()
current = "up"
while state["run"]:
    if state["want"] != current:
        if state["want"] == "down":
            down()
        else:
            up()
        current = state["want"]
        times.write("%d %s\n" % (time.monotonic_ns(), current))
    if state["master"] is None:
        time.sleep(0.01)
        continue
    try:
        r, _, _ = select.select([state["master"]], [], [], 0.05)
    except InterruptedError:
        continue
    if not r:
        continue
    try:
        data = os.read(state["master"], 4096)
    except OSError:
        # EIO: no sender has the device open right now.
        time.sleep(0.005)
        continue
    if data:
        log.write(data)
        times.write("%d %d\n" % (time.monotonic_ns(), len(data)))
down()
