#!/usr/bin/env python3
"""The text console's side of make hwtest (see hwtest.py), in the virtual machine's second
boot: a VGA card in text mode, driven by the kernel's own VGA console. The editor runs on
tty1 with TERM=linux; its screen is read back from the kernel's screen memory (/dev/vcsu1:
the characters, /dev/vcsa1: the glyphs and attributes) and compared with the same editor on
a pty under tmux; keys are typed on the machine's keyboard (the host's QMP send-key, asked
for on the control line). First with the font the machine starts with (the VGA card's own,
with no Polish letters), then with Lat2-Terminus16.

With --deb, the package is then installed and the kiosk set up by the commands of
docs/KIOSK.md as they stand, and the machine boots with systemd from the same root; a unit
of this check (--kiosk-check) then looks at tty1 and reports.

  console_guest.py --bin BUILD/bin [--deb PACKAGE]
  console_guest.py --bin BUILD/bin --kiosk-check
"""

import argparse
import os
import pty
import pwd
import re
import select
import shutil
import struct
import subprocess
import sys
import time
import traceback

import guest
from guest import check

HERE = os.path.dirname(os.path.abspath(__file__))
KIOSK_DOC = os.path.join(HERE, "..", "..", "docs", "KIOSK.md")
WORK = "/run/hw"
TTY = "/dev/tty1"
COLS, ROWS = 80, 25
FONT_NOTICE = "Czcionka konsoli nie pokazuje polskich liter: setfont Lat2-Terminus16"
# The currency names in code page 852: "węgierski", "duńska", "japoński".
NAMES = (b"USD dolar\r\nEUR euro\r\nHUF forint w\xa9gierski\r\nDKK korona du\xe4ska\r\n"
         b"JPY jen japo\xe4ski\r\n" + b"\r\n" * 19)
NAMED_ROWS = 5
RATES = b"\x07  4.15 \x07  4.25 " * 24
MARKER = "/etc/rb-hwtest-kiosk"  # the kiosk is set up: systemd boots next (hwtest.py)
CHECK_UNIT = "rb-hwtest-kiosk-check.service"


class Screen:
    """tty1 as the kernel holds it."""

    def __init__(self):
        with open("/dev/vcsu1", "rb") as f:
            data = f.read()
        chars = struct.unpack("<%dI" % (len(data) // 4), data)
        text = "".join(chr(c) for c in chars)
        self.lines = [text[y * COLS:(y + 1) * COLS] for y in range(ROWS)]
        with open("/dev/vcsa1", "rb") as f:
            data = f.read()
        cells = data[4:]
        self.glyphs = cells[0::2]
        self.attrs = cells[1::2]

    def line(self, y):
        """Screen line y (1-based), blanks at its end left out."""
        return self.lines[y - 1].rstrip()

    def attr(self, x, y):
        return self.attrs[(y - 1) * COLS + x - 1]

    def glyph_of(self, y, character):
        """The font position drawn for the first such character on line y."""
        x = self.lines[y - 1].index(character)
        return self.glyphs[(y - 1) * COLS + x]

    def text(self):
        return "\n".join(self.line(y) for y in range(1, ROWS + 1))


def wait_for(condition, timeout):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > end:
            return value
        time.sleep(0.1)


def write_files(folder):
    os.makedirs(folder, exist_ok=True)
    with open(folder + "/kursy.txt", "wb") as f:
        f.write(NAMES)
    with open(folder + "/kursy.dat", "wb") as f:
        f.write(RATES)


class Console:
    def __init__(self, bin_dir):
        self.bin = bin_dir
        self.host = guest.Host()
        os.makedirs(WORK, exist_ok=True)
        # Reading the screen once makes the kernel keep the characters written from now on as
        # they were written, not as the font's glyphs read back.
        Screen()

    def keys(self, *keys):
        answer = self.host.ask("KEYS " + " ".join(keys))
        if answer != "OK":
            print("keys %s: %s" % (" ".join(keys), answer), flush=True)
        return answer == "OK"

    def start_on_tty1(self, folder, stderr_path):
        """The editor on tty1 as its controlling terminal; standard error to stderr_path, or
        to tty1 itself when None."""
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TERM": "linux", "HOME": folder,
               "RATEBOARD_COM1": "/dev/ttyS1"}
        with open(TTY, "wb") as t:
            t.write(b"\033[H\033[2J")
        pid = os.fork()
        if pid == 0:
            try:
                os.setsid()
                fd = os.open(TTY, os.O_RDWR)
                os.dup2(fd, 0)
                os.dup2(fd, 1)
                if stderr_path:
                    os.dup2(os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), 2)
                else:
                    os.dup2(fd, 2)
                os.chdir(folder)
                os.execve(self.bin + "/rateedit1", ["rateedit1"], env)
            finally:
                os._exit(127)
        return pid

    def wait_exit(self, pid, timeout=10):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return None

    def pty_reference(self):
        """The editor's screen on a pty (tmux), with the same files, once its start-up
        refresh is over: lines 1..25."""
        folder = WORK + "/pty"
        write_files(folder)
        master, slave = pty.openpty()  # the board line: nobody reads it but the buffer
        sock = WORK + "/tmux.sock"
        cmd = "cd %s && RATEBOARD_COM1=%s exec %s/rateedit1" % (folder, os.ttyname(slave),
                                                             self.bin)
        tmux = ["tmux", "-S", sock]
        subprocess.run(tmux + ["new-session", "-d", "-x", "80", "-y", "25", cmd], check=True)
        try:
            def screen():
                out = subprocess.run(tmux + ["capture-pane", "-p", "-t", "0"],
                                     capture_output=True, text=True).stdout.split("\n")
                lines = [l.rstrip() for l in out[:ROWS]]
                return lines if "TABLICA" in "".join(lines) and not lines[0] else None
            drained = ""
            end = time.monotonic() + 20
            lines = None
            while time.monotonic() < end and not lines:
                while True:  # the frames, so that the line never fills
                    r, _, _ = select.select([master], [], [], 0)
                    if not r:
                        break
                    drained += os.read(master, 4096).hex()
                lines = screen() if len(drained) >= NAMED_ROWS * 22 else None
                time.sleep(0.1)
            return lines
        finally:
            subprocess.run(tmux + ["kill-server"], capture_output=True)
            os.close(master)
            os.close(slave)

    def on_tty1(self, what, folder, font_speaks, reference, stderr_path):
        """One run of the editor on tty1; the checks of its screen. Gives its pid."""
        self.host.mark("s1")
        pid = self.start_on_tty1(folder, stderr_path)
        # The start-up refresh: every named row on the line, then line 1 as it stays.
        frames = self.host.bytes_of("s1", NAMED_ROWS * 11, 15000)
        check("%s: the start-up refresh reaches the board line" % what,
              frames is not None and len(frames) == NAMED_ROWS * 11,
              "got %s" % (frames.hex() if frames else frames))
        want1 = FONT_NOTICE if font_speaks else ""
        shown = wait_for(lambda: Screen() if Screen().line(1) == want1 and
                         "TABLICA" in Screen().line(3) else None, 10)
        s = shown or Screen()
        check("%s: line 1 %s" % (what, "says the font lacks letters" if font_speaks
                                 else "stays blank: the font has every letter"),
              shown is not None, "line 1: %r" % s.line(1))
        if reference:
            differ = [(y, s.line(y), reference[y - 1]) for y in range(2, ROWS + 1)
                      if s.line(y) != reference[y - 1]]
            check("%s: the template, the names and the rates on tty1 as on a pty" % what,
                  not differ, "first lines that differ (line, tty1, pty): %s" % differ[:3])
        check("%s: the highlighted cell (row 1's buy rate) in black on grey, the rest plain, "
              "the title bright" % what,
              all(s.attr(x, 9) == 0x70 for x in range(25, 31)) and s.attr(24, 9) == 0x07 and
              s.attr(32, 9) == 0x07 and s.attr(25, 10) == 0x07 and
              s.attr(s.lines[2].index("T") + 1, 3) == 0x0F,
              "attributes of line 9, columns 24..32: %s; title %#x" % (
                  [hex(s.attr(x, 9)) for x in range(24, 33)],
                  s.attr(s.lines[2].index("T") + 1, 3)))
        return pid, s

    def default_font(self):
        reference = self.pty_reference()
        check("the editor's screen read on a pty (tmux) for the comparison",
              reference is not None, "no screen")
        folder = WORK + "/vga"
        write_files(folder)
        advice = WORK + "/stderr-vga"
        pid, s = self.on_tty1("VGA font", folder, True, reference, advice)
        # The letters it lacks all come out as the one glyph that stands for a missing one.
        check("VGA font: ż and ł drawn with the same glyph (the box of a missing letter)",
              s.glyph_of(4, "ż") == s.glyph_of(4, "ł"),
              "glyphs %#x, %#x" % (s.glyph_of(4, "ż"), s.glyph_of(4, "ł")))

        # Keys on the machine's keyboard: row 1's buy rate retyped, sent and saved.
        self.host.mark("s1")
        typed = self.keys("ret", "4", "dot", "5", "5", "ret")
        got = self.host.bytes_of("s1", 11, 10000)
        saved = wait_for(lambda: open(folder + "/kursy.dat", "rb").read()[:8] ==
                         b"\x07  4.55 ", 5)
        check("keys typed on the console change row 1's buy rate: sent and saved",
              typed and got is not None and len(got) == 11 and got[0] == 0 and saved and
              "4.55" in Screen().line(9),
              "keys %s, frame %s, kursy.dat %r, line 9 %r" % (
                  typed, got.hex() if got else got,
                  open(folder + "/kursy.dat", "rb").read()[:8], Screen().line(9)))
        self.keys("f10")
        status = self.wait_exit(pid)
        with open(advice, encoding="utf-8", errors="replace") as f:
            said = f.read()
        check("VGA font: standard error (not the screen) has the missing letters and the "
              "lasting fix, once",
              said.count("cannot show") == 1 and "ż (U+017C)" in said and
              "setfont Lat2-Terminus16" in said and 'CODESET="Lat2"' in said and
              "U+2550" not in said, said[:300])
        check("F10 ends the editor on tty1 with status 0", status == 0, "status %s" % status)

        # Standard error on the screen itself: the notice only.
        pid = self.start_on_tty1(folder, None)
        shown = wait_for(lambda: Screen() if Screen().line(1) == FONT_NOTICE else None, 15)
        self.keys("f10")
        status = self.wait_exit(pid)
        check("VGA font, standard error on tty1: the notice on line 1 and no English over the "
              "screen", shown is not None and "cannot show" not in shown.text() and
              status == 0, "status %s, screen %r" % (status, (shown or Screen()).text()[:400]))
        return reference

    def latin2_font(self, reference):
        p = subprocess.run(["setfont", "-C", TTY, "Lat2-Terminus16"], capture_output=True,
                           text=True)
        if not check("setfont Lat2-Terminus16 on tty1", p.returncode == 0, p.stderr.strip()):
            return
        folder = WORK + "/lat2"
        write_files(folder)
        advice = WORK + "/stderr-lat2"
        pid, s = self.on_tty1("Lat2-Terminus16", folder, False, reference, advice)
        check("Lat2-Terminus16: ż and ł drawn with glyphs of their own",
              s.glyph_of(4, "ż") != s.glyph_of(4, "ł"),
              "glyphs %#x, %#x" % (s.glyph_of(4, "ż"), s.glyph_of(4, "ł")))
        self.keys("f10")
        status = self.wait_exit(pid)
        with open(advice, encoding="utf-8", errors="replace") as f:
            said = f.read()
        check("Lat2-Terminus16: nothing on standard error, status 0",
              said == "" and status == 0, "status %s, %r" % (status, said[:200]))

    def kiosk_set_up(self, deb):
        """docs/KIOSK.md's set-up commands as they stand, in a folder with the package and a
        kursy.txt; then COM1 on the line the host reads, as its section on the port says."""
        with open(KIOSK_DOC, encoding="utf-8") as f:
            doc = f.read()
        part = doc[doc.index("## Setting it up"):]
        commands = re.search(r"```sh\n(.*?)```", part, re.S).group(1)
        place = "/root/kiosk"
        os.makedirs(place, exist_ok=True)
        shutil.copy(deb, place)
        with open(place + "/kursy.txt", "wb") as f:
            f.write(NAMES)
        # The machine has no network, so no package source: apt works from what dpkg has
        # installed and the package at hand, instead of reading this machine's package
        # lists under emulation. Nor is the manual pages' index rebuilt after the install.
        # Both took minutes.
        for sources in ["/etc/apt/sources.list"] + [
                os.path.join("/etc/apt/sources.list.d", n)
                for n in os.listdir("/etc/apt/sources.list.d")]:
            if os.path.isfile(sources):
                os.remove(sources)
        subprocess.run(["debconf-set-selections"], input="man-db man-db/auto-update boolean false\n",
                       text=True, capture_output=True)
        started = time.monotonic()
        p = subprocess.run(["sh", "-ex", "-c", commands], cwd=place, capture_output=True,
                           text=True, stdin=subprocess.DEVNULL,
                           env=dict(os.environ, DEBIAN_FRONTEND="noninteractive",
                                    PS4="+ $(date +%s) "))
        steps = [l for l in p.stderr.splitlines() if l.startswith("+ ")]
        print("kiosk set-up, seconds since the epoch at each command: " + " | ".join(steps),
              flush=True)
        if not check("docs/KIOSK.md's set-up runs as written (%d commands, %.0f s)" %
                     (len(commands.strip().splitlines()), time.monotonic() - started),
                     p.returncode == 0,
                     (p.stdout + p.stderr)[-800:].replace("\n", " | ")):
            return False
        # The kiosk's user leaves a font of the name the kiosk loads, one without the Polish
        # letters, in its home, where the console set-up runs as root: it must not be loaded.
        kasjer = pwd.getpwnam("kasjer")
        decoy = kasjer.pw_dir + "/Lat2-Terminus16.psf.gz"
        shutil.copy("/usr/share/consolefonts/Uni1-VGA16.psf.gz", decoy)
        os.chown(decoy, kasjer.pw_uid, kasjer.pw_gid)
        drop_in = "/etc/systemd/system/rateboard-kiosk.service.d"
        os.makedirs(drop_in, exist_ok=True)
        with open(drop_in + "/port.conf", "w") as f:
            f.write("[Service]\nEnvironment=RATEBOARD_COM1=/dev/ttyS1\n")
        with open("/etc/systemd/system/" + CHECK_UNIT, "w") as f:
            f.write("[Unit]\nDescription=make hwtest: the kiosk on tty1\n"
                    "After=rateboard-kiosk.service\n[Service]\nType=oneshot\n"
                    "ExecStart=/usr/bin/python3 -u %s --bin %s --kiosk-check\n"
                    "StandardOutput=file:/dev/ttyS0\nStandardError=inherit\n" % (
                        os.path.abspath(__file__), self.bin))
        wants = "/etc/systemd/system/multi-user.target.wants"
        os.makedirs(wants, exist_ok=True)
        os.symlink("/etc/systemd/system/" + CHECK_UNIT, wants + "/" + CHECK_UNIT)
        enabled = os.path.islink(wants + "/rateboard-kiosk.service")
        check("the kiosk unit is enabled by systemctl enable", enabled,
              "no %s/rateboard-kiosk.service" % wants)
        open(MARKER, "w").close()
        return enabled


def editor_pids():
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/comm" % name) as f:
                    if f.read().strip() == "rateedit1":
                        pids.append(int(name))
            except OSError:
                pass
    return pids


def kiosk_check(bin_dir):
    """Under systemd: the kiosk's editor on tty1, restarted after F10, a refused start's
    message kept on the screen."""
    host = guest.Host()
    keys = lambda *k: host.ask("KEYS " + " ".join(k)) == "OK"
    kasjer = pwd.getpwnam("kasjer")
    home = kasjer.pw_dir
    # Read back before the check had read the screen, the characters are the font's own:
    # "KURSÓW" reads as such only in a font with Ó, the Latin-2 one the kiosk loads.
    s = wait_for(lambda: Screen() if "TABLICA KURSÓW WALUT" in Screen().line(3) and
                 "złotych" in Screen().line(4) and not Screen().line(1) else None, 90)
    check("kiosk: the editor on tty1 after boot, in the Latin-2 font (not the home's file of "
          "that name), no font notice",
          s is not None, "screen %r" % Screen().text()[:600])
    pids = wait_for(editor_pids, 30)
    pid = pids[0] if pids else None
    info = {}
    if pid:
        st = os.stat("/proc/%d" % pid)
        with open("/proc/%d/status" % pid) as f:
            status = f.read()
        ppid = int(re.search(r"PPid:\s+(\d+)", status).group(1))
        no_new_privs = re.search(r"NoNewPrivs:\s+1", status) is not None
        with open("/proc/%d/environ" % pid, "rb") as f:
            env = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
        with open("/proc/%d/loginuid" % pid) as f:
            loginuid = f.read().strip()
        info = {"uid": st.st_uid, "cwd": os.readlink("/proc/%d/cwd" % pid), "ppid": ppid,
                "tty": os.readlink("/proc/%d/fd/0" % pid), "loginuid": loginuid,
                "LANG": env.get(b"LANG"), "TERM": env.get(b"TERM"), "no_new_privs": no_new_privs}
    check("kiosk: rateedit1 runs as kasjer in its home on tty1, started by systemd itself "
          "(no shell, no login session, no gaining of rights), LANG=C.UTF-8, TERM=linux",
          pid is not None and info["uid"] == kasjer.pw_uid and info["cwd"] == home and
          info["no_new_privs"] and
          info["ppid"] == 1 and info["tty"] == TTY and info["loginuid"] == "4294967295" and
          info["LANG"] == b"C.UTF-8" and info["TERM"] == b"linux", "pids %s, %s; %s" % (
              pids, info, subprocess.run(["ps", "-eo", "pid,ppid,user,tty,args"],
                                         capture_output=True, text=True).stdout[-1500:]))
    gettys = subprocess.run(["pgrep", "-a", "getty"], capture_output=True, text=True).stdout
    check("kiosk: no login prompt on tty1", " tty1" not in gettys, gettys.strip())

    # F10: started again two seconds later.
    keys("f10")
    again = wait_for(lambda: [p for p in editor_pids() if p != pid] and
                     "TABLICA" in Screen().line(3), 45)
    check("kiosk: after F10 the editor starts again", bool(again), "pids %s, screen %r" % (
        editor_pids(), Screen().text()[:300]))

    # A refused start: the message stays on tty1, and systemd does not give up.
    os.rename(home + "/kursy.txt", home + "/kursy.txt.away")
    keys("f10")
    missing = "Brak zbioru nazw walut kursy.txt w folderze " + home
    refused = wait_for(lambda: missing in Screen().text(), 45)
    time.sleep(12)  # past systemd's default start limit (5 starts in 10 s)
    state = subprocess.run(["systemctl", "is-active", "rateboard-kiosk.service"],
                           capture_output=True, text=True).stdout.strip()
    check("kiosk: with no kursy.txt the message stays on tty1 (12 s later), the unit active",
          bool(refused) and missing in Screen().text() and state == "active",
          "state %s, screen %r" % (state, Screen().text()[:400]))
    os.rename(home + "/kursy.txt.away", home + "/kursy.txt")
    keys("spc")
    back = wait_for(lambda: "TABLICA" in Screen().line(3) and editor_pids(), 45)
    check("kiosk: kursy.txt back and a key pressed, the editor starts again", bool(back),
          "screen %r" % Screen().text()[:300])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--deb")
    ap.add_argument("--kiosk-check", action="store_true")
    args = ap.parse_args()
    if args.kiosk_check:
        try:
            kiosk_check(args.bin)
        except Exception:
            check("kiosk checks ran to their end", False,
                  traceback.format_exc().strip().replace("\n", " | "))
        print("HWTEST-END %d" % (1 if guest.failures else 0), flush=True)
        with open("/proc/sysrq-trigger", "w") as f:
            f.write("o")  # power off at once
        return 0
    c = Console(args.bin)
    reference = None
    for name, part in (("VGA font", lambda: c.default_font()),
                       ("Lat2-Terminus16", lambda: c.latin2_font(reference))):
        try:
            got = part()
            if got is not None:
                reference = got
        except Exception:
            check(name + " checks ran to their end", False,
                  traceback.format_exc().strip().replace("\n", " | "))
    if args.deb and not guest.failures:
        try:
            c.kiosk_set_up(args.deb)
        except Exception:
            check("kiosk set-up ran to its end", False,
                  traceback.format_exc().strip().replace("\n", " | "))
    return 1 if guest.failures else 0


if __name__ == "__main__":
    sys.exit(main())
