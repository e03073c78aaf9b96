#!/usr/bin/env python3
"""boardcmd.exe under wine on a pty mapped as COM1: the exact bytes of its frames.

Usage: boardcmd_wine.py BOARDCMD_EXE RUN_DIR
Run by tests/windows/run.sh, inside its namespace and with its wine prefix, in which COM1 is
RUN_DIR/ports/com1: pointed here at the slave of a pty at 1200 8N1 raw, whose master this
check reads. Each case runs boardcmd.exe once and compares every byte that reached the line.
"""
import os
import subprocess
import sys
import termios
import time
import tty

EXE, RUN_DIR = sys.argv[1], sys.argv[2]
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def open_line():
    master, slave = os.openpty()
    tty.setraw(slave)
    attrs = termios.tcgetattr(slave)
    attrs[2] = (attrs[2] & ~(termios.CSIZE | termios.PARENB | termios.CSTOPB)) | termios.CS8 | termios.CLOCAL
    attrs[4] = attrs[5] = termios.B1200
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    os.set_blocking(master, False)
    return master, slave


def port(n, target):
    link = os.path.join(RUN_DIR, "ports", "com%d" % n)
    if os.path.lexists(link):
        os.unlink(link)
    if target:
        os.symlink(target, link)


def drain(master):
    data = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except BlockingIOError:
            return data
        if not chunk:
            return data
        data += chunk


def run(*args, stdin=subprocess.DEVNULL):
    return subprocess.run(["wine", EXE, *args], stdin=stdin, capture_output=True, timeout=60)


def frames(data):
    return [list(data[i:i + 11]) for i in range(0, len(data), 11)]


def bcd(v):
    return (v // 10) * 16 + v % 10


master, slave = open_line()
port(1, os.ttyname(slave))

r = run("--version")
check(r.returncode == 0 and b"boardcmd" in r.stdout, "--version answers: %r" % r.stdout[:60])
check(drain(master) == b"", "--version sends nothing")

# The rates of board row 1: address 0, then the digit codes of 4.15 and 4.25.
r = run("0", "1", "4.15", "4.25")
got = drain(master)
want = bytes([0, 15, 15, 20, 1, 5, 15, 15, 20, 2, 5])
check(r.returncode == 0, "row: status %d %r" % (r.returncode, r.stderr[-200:]))
check(got == want, "row frame byte for byte: %s" % list(got))

# The line as the tool left it: 1200 baud, 8 data bits, no parity, one stop bit.
attrs = termios.tcgetattr(slave)
cflag = attrs[2]
check(attrs[4] == termios.B1200 and attrs[5] == termios.B1200, "line at 1200 baud")
check(cflag & termios.CSIZE == termios.CS8 and not cflag & termios.PARENB and not cflag & termios.CSTOPB,
      "line at 8N1")
check(not cflag & termios.CRTSCTS, "no hardware flow control")

# A command: the start of the board test (33) is the one byte 32 and ten zeros.
r = run("0", "33")
got = drain(master)
check(r.returncode == 0 and got == bytes([32] + [0] * 10), "command 33: %s" % list(got))

# The clock from this PC's date and time, BCD: the local time of some moment of the run.
before = time.time()
r = run("0", "41")
after = time.time()
got = drain(master)
wanted = []
t = int(before)
while t <= int(after) + 1:
    lt = time.localtime(t)
    wanted.append(bytes([40, bcd(lt.tm_sec), bcd(lt.tm_min), bcd(lt.tm_hour), bcd(lt.tm_mday),
                         bcd(lt.tm_mon), bcd(lt.tm_year - 2000), 0, 0, 0, 0]))
    t += 1
check(r.returncode == 0 and got in wanted, "clock frame: %s" % list(got))

# A text upload: blocks of eight bytes from 128, each between 130 and 131, then the end frame.
text = "Kurs dnia 1.5".encode("cp852")
path = os.path.join(RUN_DIR, "message.txt")
with open(path, "wb") as f:
    f.write(text)
r = run("0", "128", "Z:" + path.replace("/", "\\"))
got = drain(master)
want = [[128, 130, *text[0:8], 131],
        [129, 130, *text[8:13], 0, 0, 0, 131],
        [130, 130] + [0] * 8 + [131]]
check(r.returncode == 0 and frames(got) == want, "upload frames: %s" % frames(got))

# The same upload from standard input.
with open(path, "rb") as f:
    r = run("0", "128", stdin=f)
got = drain(master)
check(r.returncode == 0 and frames(got) == want, "upload from standard input: %s" % frames(got))

# COM2 names nothing: the tool says so and ends with a failure, nothing reaches COM1.
r = run("1", "1", "4.15", "4.25")
check(r.returncode != 0 and b"COM2" in r.stderr,
      "no COM2: status %d, %r" % (r.returncode, r.stderr[-200:]))
check(drain(master) == b"", "nothing on COM1 for COM2")

# A port name that is no COM port is refused, not opened.
env = dict(os.environ, RATEBOARD_COM1="Z:\\tmp\\not-a-port")
r = subprocess.run(["wine", EXE, "0", "1", "4.15", "4.25"], stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=60, env=env)
check(r.returncode != 0 and b"COM1" in r.stderr, "a file as COM1 is refused: %r" % r.stderr[-200:])

# A variable set but empty is refused before anything is touched, never taken for COM1.
env = dict(os.environ, RATEBOARD_COM1="")
r = subprocess.run(["wine", EXE, "0", "1", "4.15", "4.25"], stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=60, env=env)
check(r.returncode == 2 and b"RATEBOARD_COM1 is empty" in r.stderr,
      "an empty RATEBOARD_COM1 is refused: %d %r" % (r.returncode, r.stderr[-200:]))
check(drain(master) == b"", "nothing sent for an empty RATEBOARD_COM1")

# RATEBOARD_COM1=COM3 takes the row to the port mapped as COM3.
port(3, os.ttyname(slave))
env = dict(os.environ, RATEBOARD_COM1="COM3")
r = subprocess.run(["wine", EXE, "0", "2", "1", "-2"], stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=60, env=env)
got = drain(master)
check(r.returncode == 0 and got == bytes([1, 15, 15, 15, 15, 1, 15, 15, 15, 14, 2]),
      "RATEBOARD_COM1=COM3: %s" % list(got))
port(3, "")

# The command line and the port's variable are read as Windows has them (UTF-16), never
# through the code page, whose best fit would take a look-alike for another name.
folder = os.path.join(RUN_DIR, "names")
os.makedirs(folder, exist_ok=True)
with open(os.path.join(folder, "komunikat_\u0142.txt"), "wb") as f:  # ł, not in cp1252
    f.write(b"right")
with open(os.path.join(folder, "komunikat_l.txt"), "wb") as f:  # its look-alike
    f.write(b"wrong")
r = subprocess.run(["wine", EXE, "0", "128", "komunikat_\u0142.txt"], stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=60, cwd=folder)
got = drain(master)
check(r.returncode == 0 and got[2:7] == b"right",
      "a file name with a Polish letter is that file: %d %r %r" % (r.returncode, got[:11], r.stderr[-200:]))
env = dict(os.environ, RATEBOARD_COM1="COM\uff11")  # a full-width 1
r = subprocess.run(["wine", EXE, "0", "1", "4.15", "4.25"], stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=60, env=env)
check(r.returncode != 0 and drain(master) == b"",
      "a full-width digit in RATEBOARD_COM1 is refused: %d %r" % (r.returncode, r.stderr[-200:]))

# A device or a folder named as the file to upload is refused at once, nothing sent: "COM1"
# is the board's own line, whose read would never end.
# (Wine cannot open "CON" for reading at all; Windows opens it as a device.)
for name, words in (("COM1", b"No such device"), ("CON", b"Input/output error"),
                    ("NUL", b"No such device"),
                    ("Z:" + folder.replace("/", "\\"), b"Is a directory")):
    try:
        r = subprocess.run(["wine", EXE, "0", "128", name], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=20, cwd=folder)
        check(r.returncode != 0 and (words in r.stderr or b"No such device" in r.stderr) and
              drain(master) == b"",
              "upload of %s refused: %d %r" % (name, r.returncode, r.stderr[-200:]))
    except subprocess.TimeoutExpired:
        check(False, "upload of %s refused: it waits" % name)
port(1, "")
os.close(slave)
os.close(master)
if failures:
    print("%d boardcmd.exe check(s) failed" % len(failures))
    sys.exit(1)
print("boardcmd.exe: all checks passed")
