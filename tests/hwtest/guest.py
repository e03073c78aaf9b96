#!/usr/bin/env python3
"""The guest side of make hwtest (see hwtest.py): runs inside the virtual machine, on the
kernel's 8250 driver (ttyS1, a 16550A) and ftdi_sio (ttyUSB0, QEMU's USB serial adapter).
Prints one PASS or FAIL line per check; asks the host on ttyS2 for the bytes that reached
the far end of a line, to stop or resume reading a line, and to pull or plug back the
adapter.

  guest.py --bin BUILD/bin
"""

import argparse
import datetime
import fcntl
import os
import re
import struct
import subprocess
import sys
import termios
import time
import traceback

TIOCSERGETLSR = 0x5459
TIOCSER_TEMT = 0x01
CONTROL = "/dev/ttyS2"
WORK = "/run/hw"  # a tmpfs of the guest

failures = 0


def check(name, ok, detail=""):
    global failures
    if ok:
        print("PASS " + name, flush=True)
    else:
        failures += 1
        print("FAIL %s: %s" % (name, detail), flush=True)
    return ok


class Host:
    """The control line to the host side."""

    def __init__(self):
        self.fd = os.open(CONTROL, os.O_RDWR | os.O_NOCTTY)
        t = termios.tcgetattr(self.fd)
        t[0] = 0  # iflag
        t[1] = 0  # oflag
        t[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
        t[3] = 0  # lflag: raw
        t[4] = t[5] = termios.B115200
        t[6][termios.VMIN] = 1
        t[6][termios.VTIME] = 0
        termios.tcsetattr(self.fd, termios.TCSANOW, t)
        termios.tcflush(self.fd, termios.TCIOFLUSH)
        self.buf = b""

    def ask(self, request, timeout=30):
        os.write(self.fd, request.encode() + b"\n")
        end = time.monotonic() + timeout
        while b"\n" not in self.buf:
            import select
            left = end - time.monotonic()
            if left <= 0:
                return "ERR no answer to " + request
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                self.buf += os.read(self.fd, 4096)
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode(errors="replace").strip()

    def mark(self, line):
        return self.ask("MARK " + line) == "OK"

    def bytes_of(self, line, count, timeout_ms=20000):
        """The line's bytes since the mark once count have come, or after timeout_ms once
        the line has been quiet for 300 ms; the timeout only bounds a wait that fails."""
        answer = self.ask("GET %s %d %d" % (line, count, timeout_ms), timeout_ms / 1000 + 10)
        if not answer.startswith("BYTES "):
            return None
        hex_ = answer[6:]
        return b"" if hex_ == "-" else bytes.fromhex(hex_)

    def bytes_now(self, line):
        """The line's bytes since the mark, as far as they have come."""
        return self.bytes_of(line, 0, 0)

    def quiet(self, line):
        """Returns once nothing has come on the line for 300 ms."""
        return self.bytes_of(line, 1 << 30, 0)


# Frames as the board takes them, for texts whose digit codes are fixed.
def row_frame(row, buy_codes, sell_codes):
    return bytes([row - 1] + buy_codes + sell_codes)


ROW = (["3", "4.1234 ", "  3.85."], row_frame(3, [20, 1, 2, 3, 4], [15, 15, 19, 8, 21]))
COMMAND = (["33"], bytes([32] + [0] * 10))

# The editor's office on the adapter: rows 1 and 2 named, every rate "  4.15 " / "  4.25 ";
# then row 1's buy rate changed to 1.5 and row 2's to 2.5 ("   1.5 ", "   2.5 ").
RATES_AT_START = b"\x07  4.15 \x07  4.25 " * 24
ROW1_START = row_frame(1, [15, 15, 20, 1, 5], [15, 15, 20, 2, 5])
ROW2_START = row_frame(2, [15, 15, 20, 1, 5], [15, 15, 20, 2, 5])
ROW1_CHANGED = row_frame(1, [15, 15, 15, 17, 5], [15, 15, 20, 2, 5])
ROW2_CHANGED = row_frame(2, [15, 15, 15, 18, 5], [15, 15, 20, 2, 5])


def wait_for(seconds, probe, every=0.1):
    """Polls probe() until it gives a true value or seconds have passed; gives
    (whether it held, the last value). The deadline only bounds a wait that fails: on a
    busy machine the state comes later, never otherwise."""
    end = time.monotonic() + seconds
    while True:
        value = probe()
        if value or time.monotonic() >= end:
            return bool(value), value
        time.sleep(every)


def frames_of(data):
    """The 11-byte frames of data, or None when it is not whole frames."""
    if data is None or len(data) % 11:
        return None
    return [data[i:i + 11] for i in range(0, len(data), 11)]


def hex_frames(data):
    if data is None:
        return "None"
    return " ".join(data[i:i + 11].hex() for i in range(0, len(data), 11)) or "-"


def upload_frames(text):
    out = b""
    block = 128
    for off in range(0, len(text), 8):
        if block >= 255:
            break
        chunk = text[off:off + 8].ljust(8, b"\0")
        out += bytes([block, 130]) + chunk + bytes([131])
        block += 1
    if block < 255:
        out += bytes([block, 130] + [0] * 8 + [131])
    return out


def bcd(v):
    return (v // 10) * 16 + v % 10


def clock_matches(frame, before, after):
    """A clock frame for a moment between before and after (local times)."""
    if len(frame) != 11 or frame[0] != 40 or frame[7:] != b"\0\0\0\0":
        return False
    t = before
    while t <= after + datetime.timedelta(seconds=1):
        if frame[1:7] == bytes([bcd(t.second), bcd(t.minute), bcd(t.hour), bcd(t.day),
                                bcd(t.month), bcd(t.year - 2000)]):
            return True
        t += datetime.timedelta(seconds=1)
    return False


class Guest:
    def __init__(self, bin_dir):
        self.bin = bin_dir
        self.host = Host()
        os.makedirs(WORK, exist_ok=True)
        self.text = (b"Kursy walut - zapraszamy! " * 40)[:1016]
        with open(WORK + "/message.txt", "wb") as f:
            f.write(self.text)

    def boardcmd(self, device, args, timeout=60):
        env = dict(os.environ, RATEBOARD_COM1=device)
        started = time.monotonic()
        p = subprocess.run([self.bin + "/boardcmd", "0"] + args, env=env, cwd=WORK,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        return p.returncode, (p.stdout + p.stderr).decode(errors="replace").strip(), \
            time.monotonic() - started

    def bytes_holding(self, line, frame):
        """The line's bytes since the mark once frame is among them, else None."""
        got = self.host.bytes_now(line)
        return got if got and frame in got else None

    def exact_bytes(self, line, device):
        what = "%s (%s)" % (line, device)
        # A row.
        self.host.mark(line)
        rc, out, _ = self.boardcmd(device, ROW[0])
        got = self.host.bytes_of(line, 11)
        check("row frame bytes on " + what, rc == 0 and got == ROW[1],
              "status %d, %s, got %s" % (rc, out, got.hex() if got is not None else None))
        # A command.
        self.host.mark(line)
        rc, out, _ = self.boardcmd(device, COMMAND[0])
        got = self.host.bytes_of(line, 11)
        check("command frame bytes on " + what, rc == 0 and got == COMMAND[1],
              "status %d, %s, got %s" % (rc, out, got.hex() if got is not None else None))
        # The clock.
        self.host.mark(line)
        before = datetime.datetime.now()
        rc, out, _ = self.boardcmd(device, ["41"])
        after = datetime.datetime.now()
        got = self.host.bytes_of(line, 11)
        check("clock frame bytes on " + what,
              rc == 0 and got is not None and clock_matches(got, before, after),
              "status %d, %s, got %s" % (rc, out, got.hex() if got is not None else None))

    def upload(self, line, device, watch=None):
        """A 1016-byte upload; watch(seconds) is called about every second while it runs."""
        self.host.mark(line)
        env = dict(os.environ, RATEBOARD_COM1=device)
        started = time.monotonic()
        p = subprocess.Popen([self.bin + "/boardcmd", "0", "128", WORK + "/message.txt"],
                             env=env, cwd=WORK, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        next_watch = started + 1.0
        while p.poll() is None:
            time.sleep(0.05)
            if watch and time.monotonic() >= next_watch:
                watch(time.monotonic() - started)
                next_watch += 1.0
            if time.monotonic() - started > 60:
                p.kill()
        out = p.stdout.read().decode(errors="replace").strip()
        p.stdout.close()
        return p.wait(), out, time.monotonic() - started

    def upload_bytes(self, line, device, watch=None):
        rc, out, took = self.upload(line, device, watch)
        expected = upload_frames(self.text)
        got = self.host.bytes_of(line, len(expected))
        check("1016-byte upload bytes on %s (%s), %.1f s" % (line, device, took),
              rc == 0 and got == expected,
              "status %d, %s, %s of %d bytes" % (rc, out, len(got) if got is not None else None,
                                                  len(expected)))

    # -- the 8250 ------------------------------------------------------------------------

    def uart_flags(self):
        with open("/proc/tty/driver/serial") as f:
            for l in f:
                if l.startswith("1:"):
                    return l.split()
        return []

    def serial_8250(self):
        dev = "/dev/ttyS1"
        self.exact_bytes("s1", dev)
        seen = []
        self.upload_bytes("s1", dev, watch=lambda t: seen.append(self.uart_flags()))
        during = [f for f in seen if f]
        check("DTR on and RTS off while frames go out on ttyS1",
              during and all(any("DTR" in x for x in f) and not any("RTS" in x for x in f)
                             for f in during), "modem lines seen: %s" % during[:2])
        flags = self.uart_flags()
        check("DTR still on, RTS off after the program ended (ttyS1)",
              any("DTR" in x for x in flags) and not any("RTS" in x for x in flags),
              " ".join(flags))

        # The far end stops reading: the transmitter fills and does not empty.
        self.host.ask("PAUSE s1")
        rc, out, took = self.upload("s1", dev)
        self.host.ask("RESUME s1")
        check("stuck transmitter on ttyS1: the frame is reported failed within its limit "
              "(status %d after %.1f s)" % (rc, took),
              rc == 110 and "cannot finish sending" in out and took < 25,
              "status %d after %.1f s: %s" % (rc, took, out))
        # What the stuck UART still held leaves first; the next frame follows it, whole.
        self.host.quiet("s1")
        self.host.mark("s1")
        rc, out, _ = self.boardcmd(dev, ROW[0])
        _, got = wait_for(20, lambda: self.bytes_holding("s1", ROW[1]))
        check("after the far end reads again, the next frame goes out on ttyS1",
              rc == 0 and got is not None and got.endswith(ROW[1]),
              "status %d, %s, got %s" % (rc, out, got.hex() if got is not None else None))

        # The line's settings as the programs left them (this open raises RTS: checked last).
        p = subprocess.run(["stty", "-F", dev, "-a"], capture_output=True, text=True)
        s = p.stdout.replace("\n", " ")
        words = set(s.replace(";", " ").split())
        want = {"cs8", "-parenb", "-cstopb", "-crtscts", "-hupcl", "clocal", "cread", "-opost",
                "-icanon", "-echo", "-isig", "-ixon", "-ixoff"}
        check("line settings of ttyS1 read back: 1200 baud 8N1 raw, no flow control, no HUPCL",
              p.returncode == 0 and "speed 1200 baud" in s and want <= words,
              "missing %s in: %s" % (sorted(want - words), s[:300]))

    # -- the USB adapter -----------------------------------------------------------------

    def wait_device(self, path, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if os.path.exists(path):
                return True
            time.sleep(0.05)
        return False

    def usb_names(self):
        return sorted(n for n in os.listdir("/dev") if n.startswith("ttyUSB"))

    def usb_adapter(self):
        dev = "/dev/ttyUSB0"
        failures_before = failures
        subprocess.run(["modprobe", "-a", "xhci_pci", "ftdi_sio"], capture_output=True)
        if not check("USB adapter found by ftdi_sio as ttyUSB0", self.wait_device(dev, 30),
                     "devices: %s" % self.usb_names()):
            return
        self.exact_bytes("usb", dev)
        self.upload_bytes("usb", dev)
        # The adapter's transmitter-empty bit never shows: the frames above went through.
        try:
            fd = os.open(dev, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            lsr = struct.unpack("I", fcntl.ioctl(fd, TIOCSERGETLSR, b"\0" * 4))[0]
            os.close(fd)
            check("the adapter's transmitter-empty bit is stale (never set), and no frame "
                  "failed on it", lsr & TIOCSER_TEMT == 0 and failures == failures_before,
                  "status bits %#x, %d failed checks on it" % (lsr, failures - failures_before))
        except OSError as e:
            check("the adapter's transmitter-empty bit can be read", False, str(e))

        # Pulled during an upload.
        def pull(t):
            if t >= 1.0 and not pulled:
                pulled.append(self.host.ask("UNPLUG"))
        pulled = []
        rc, out, took = self.upload("usb", dev, watch=pull)
        check("adapter pulled during an upload: EIO reported, status 5 (after %.1f s)" % took,
              pulled == ["OK"] and rc == 5 and "Input/output error" in out,
              "unplug %s, status %d after %.1f s: %s" % (pulled, rc, took, out))
        answer = self.host.ask("PLUG")
        check("adapter plugged back comes back as ttyUSB0",
              answer == "OK" and self.wait_device(dev, 30),
              "plug %s, devices: %s" % (answer, self.usb_names()))
        self.editor_replug(dev)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", WORK + "/tmux.sock"] + list(args),
                              capture_output=True, text=True)

    def keys(self, *keys):
        for k in keys:
            if k in ("Enter", "Down", "Up", "F10"):
                self.tmux("send-keys", "-t", "0", k)
            else:
                self.tmux("send-keys", "-t", "0", "-l", k)
            time.sleep(0.2)

    def line1(self):
        screen = self.tmux("capture-pane", "-p", "-t", "0").stdout
        return screen.splitlines()[0].strip() if screen else ""

    def pull_and_wait(self):
        answer = self.host.ask("UNPLUG")
        return answer == "OK" and self.wait_gone("/dev/ttyUSB0", 30), answer

    def rates_file(self):
        try:
            with open(WORK + "/editor/kursy.dat", "rb") as f:
                return f.read()
        except OSError:
            return b""

    def saved(self, row, buy):
        """kursy.dat holds buy (seven characters) as row's buy rate."""
        at = (row - 1) * 16
        return self.rates_file()[at:at + 8] == bytes([7]) + buy

    def board_gets(self, wanted, allowed, seconds, also=lambda: True):
        """Waits until every frame of wanted has come on the adapter since its mark, line 1
        is blank (no row owed, no progress) and also() holds. Gives (whether that held, the
        bytes, line 1, what is wrong): the bytes must be whole frames, each one of allowed,
        in any order and any number (a row whose frame failed is sent again)."""
        def state():
            got = self.host.bytes_now("usb")
            frames = frames_of(got)
            line = self.line1()
            done = (frames is not None and all(f in frames for f in wanted) and line == "" and
                    also())
            return (got, line) if done else None

        held, _ = wait_for(seconds, state, 0.2)
        got, line = self.host.bytes_now("usb"), self.line1()
        frames = frames_of(got)
        wrong = []
        if frames is None:
            wrong.append("not whole frames")
        else:
            wrong += ["missing %s" % f.hex() for f in wanted if f not in frames]
            wrong += ["unexpected %s" % f.hex() for f in frames if f not in allowed]
        if line != "":
            wrong.append("line 1 not blank")
        return held and not wrong, got, line, ", ".join(wrong)

    def editor_replug(self, dev):
        """The editor on the adapter: pulled and plugged back while it idles, then pulled
        while a rate is changed and plugged back with no key pressed. Each check waits for
        what the board and the screen must end up with, within a limit, whatever order the
        timing of the pulls gives the frames."""
        ed = WORK + "/editor"
        os.makedirs(ed, exist_ok=True)
        with open(ed + "/kursy.txt", "wb") as f:
            f.write(b"USD dolar\r\nEUR euro\r\n" + b"\r\n" * 22)  # rows 3..24 unnamed
        with open(ed + "/kursy.dat", "wb") as f:
            f.write(RATES_AT_START)
        self.host.mark("usb")
        cmd = "cd %s && RATEBOARD_COM1=%s exec %s/rateedit1" % (ed, dev, self.bin)
        self.tmux("new-session", "-d", "-x", "80", "-y", "25", cmd)
        try:
            # The start-up refresh: both named rows with their rates, then line 1 gives up
            # its progress after the last row's pause: the editor idles in its key wait.
            ok, got, line, wrong = self.board_gets([ROW1_START, ROW2_START],
                                                   [ROW1_START, ROW2_START], 60)
            check("editor start-up sends its two named rows on ttyUSB0", ok,
                  "%s; got %s, line 1: %r" % (wrong, hex_frames(got), line))

            # Pulled and plugged back while the editor waits for a key.
            gone, answer = self.pull_and_wait()
            time.sleep(1.0)  # away for a while
            plug = self.host.ask("PLUG")
            back = self.wait_device(dev, 30)
            check("adapter pulled and plugged back while the editor idles: the old name "
                  "ttyUSB0 again", gone and plug == "OK" and back and
                  self.usb_names() == ["ttyUSB0"],
                  "unplug %s, plug %s, devices: %s" % (answer, plug, self.usb_names()))
            self.host.mark("usb")
            self.keys("Enter", "1.5", "Enter")  # row 1's buy rate
            # The save follows the frame's pause: once it is there the change is through.
            ok, got, line, wrong = self.board_gets([ROW1_CHANGED], [ROW1_CHANGED], 30,
                                                   lambda: self.saved(1, b"   1.5 "))
            check("after that replug the next change reaches the board",
                  ok and self.saved(1, b"   1.5 "),
                  "%s; got %s, line 1: %r, saved %s" % (wrong, hex_frames(got), line,
                                                       self.rates_file()[:8]))

            # Pulled while a rate is changed: the row is owed, and sent once it is back.
            # Row 1's change went through before the pull; had its frame still been in its
            # pause when the line went, it would rightly count as failed and row 1 be owed
            # as well: then both rows must come.
            gone, answer = self.pull_and_wait()
            self.host.mark("usb")
            self.keys("Down", "Enter", "2.5", "Enter")  # row 2's buy rate

            def reported():
                line = self.line1()
                return line if self.saved(2, b"   2.5 ") and line.startswith("Brak ") else None

            shown, notice = wait_for(30, reported)
            # The count, as line 1 shows it while the adapter is away (the highest one seen
            # in a second: it is written just after the save).
            counts = []
            end = time.monotonic() + 1.0
            while shown and time.monotonic() < end:
                m = re.match(r"Brak (\d+) wiersz(a|y): COM1 \(/dev/ttyUSB0\): ", self.line1())
                if m:
                    counts.append(int(m.group(1)))
                time.sleep(0.1)
            owed = max(counts) if counts else 0
            check("a change while the adapter is away is reported on line 1",
                  gone and shown and owed in (1, 2),
                  "unplug %s, saved %s, line 1: %r, counts seen %s" % (
                      answer, self.rates_file()[16:24], self.line1(), counts))
            plug = self.host.ask("PLUG")
            back = self.wait_device(dev, 30)
            # Row 2 with its new value must come; row 1 too when two rows were owed. Any
            # frame that comes is one of the two rows with its current values.
            wanted = [ROW2_CHANGED] + ([ROW1_CHANGED] if owed == 2 else [])
            ok, got, line, wrong = self.board_gets(wanted, [ROW1_CHANGED, ROW2_CHANGED], 30)
            check("every owed row reaches the board after the replug with no key pressed, "
                  "row 2 with its new value, and the notice goes (%d owed)" % owed,
                  plug == "OK" and back and ok,
                  "plug %s, devices %s, %s; got %s, line 1: %r" % (
                      plug, self.usb_names(), wrong, hex_frames(got), line))
            self.keys("F10")
        finally:
            self.tmux("kill-server")

    def wait_gone(self, path, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if not os.path.exists(path):
                return True
            time.sleep(0.05)
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    args = ap.parse_args()
    g = Guest(args.bin)
    for name, part in (("8250", g.serial_8250), ("USB adapter", g.usb_adapter)):
        try:
            part()
        except Exception:
            check(name + " checks ran to their end", False,
                  traceback.format_exc().strip().replace("\n", " | "))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
