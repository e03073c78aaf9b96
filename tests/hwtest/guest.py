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

    def bytes_of(self, line, count, timeout_ms=5000):
        answer = self.ask("GET %s %d %d" % (line, count, timeout_ms), timeout_ms / 1000 + 10)
        if not answer.startswith("BYTES "):
            return None
        hex_ = answer[6:]
        return b"" if hex_ == "-" else bytes.fromhex(hex_)


# Frames as the board takes them, for texts whose digit codes are fixed.
def row_frame(row, buy_codes, sell_codes):
    return bytes([row - 1] + buy_codes + sell_codes)


ROW = (["3", "4.1234 ", "  3.85."], row_frame(3, [20, 1, 2, 3, 4], [15, 15, 19, 8, 21]))
COMMAND = (["33"], bytes([32] + [0] * 10))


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
              rc == 110 and "drain" in out and took < 25,
              "status %d after %.1f s: %s" % (rc, took, out))
        time.sleep(1.0)  # what the stuck UART still held leaves now
        self.host.mark("s1")
        rc, out, _ = self.boardcmd(dev, ROW[0])
        got = self.host.bytes_of("s1", 11)
        check("after the far end reads again, the next frame goes out on ttyS1",
              rc == 0 and got is not None and got[-11:] == ROW[1],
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
              answer == "OK" and self.wait_device(dev, 20),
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
        return answer == "OK" and self.wait_gone("/dev/ttyUSB0", 10), answer

    def editor_replug(self, dev):
        """The editor on the adapter: pulled and plugged back while it idles, then pulled
        while a rate is changed and plugged back with no key pressed."""
        ed = WORK + "/editor"
        os.makedirs(ed, exist_ok=True)
        with open(ed + "/kursy.txt", "wb") as f:
            f.write(b"USD dolar\r\nEUR euro\r\n" + b"\r\n" * 22)  # rows 3..24 unnamed
        with open(ed + "/kursy.dat", "wb") as f:
            f.write(b"\x07  4.15 \x07  4.25 " * 24)
        self.host.mark("usb")
        cmd = "cd %s && RATEBOARD_COM1=%s exec %s/rateedit1" % (ed, dev, self.bin)
        self.tmux("new-session", "-d", "-x", "80", "-y", "25", cmd)
        try:
            got = self.host.bytes_of("usb", 22, 10000)
            check("editor start-up sends its two named rows on ttyUSB0",
                  got is not None and len(got) == 22 and got[0] == 0 and got[11] == 1,
                  "got %s" % (got.hex() if got else got))
            time.sleep(0.5)

            # Pulled and plugged back while the editor waits for a key.
            gone, answer = self.pull_and_wait()
            time.sleep(1.0)
            plug = self.host.ask("PLUG")
            back = self.wait_device(dev, 20)
            check("adapter pulled and plugged back while the editor idles: the old name "
                  "ttyUSB0 again", gone and plug == "OK" and back and
                  self.usb_names() == ["ttyUSB0"],
                  "unplug %s, plug %s, devices: %s" % (answer, plug, self.usb_names()))
            time.sleep(0.5)
            self.host.mark("usb")
            self.keys("Enter", "1.5", "Enter")  # row 1's buy rate
            got = self.host.bytes_of("usb", 11, 5000)
            check("after that replug the next change reaches the board",
                  got is not None and len(got) == 11 and got[0] == 0,
                  "got %s, line 1: %r" % (got.hex() if got else got, self.line1()))

            # Pulled while a rate is changed: the row is owed, and sent once it is back.
            gone, answer = self.pull_and_wait()
            self.host.mark("usb")
            self.keys("Down", "Enter", "2.5", "Enter")  # row 2's buy rate
            time.sleep(1.0)
            notice = self.line1()
            check("a change while the adapter is away is reported on line 1",
                  gone and notice != "", "unplug %s, line 1: %r" % (answer, notice))
            plug = self.host.ask("PLUG")
            back = self.wait_device(dev, 20)
            got = self.host.bytes_of("usb", 11, 10000)
            check("the owed row reaches the board after the replug with no key pressed",
                  plug == "OK" and back and got is not None and len(got) >= 11 and
                  got[0] == 1,
                  "plug %s, devices %s, got %s, line 1: %r" % (
                      plug, self.usb_names(), got.hex() if got else got, self.line1()))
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
