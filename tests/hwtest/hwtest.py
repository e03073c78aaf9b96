#!/usr/bin/env python3
"""make hwtest: the programs on the Linux kernel's own serial drivers, in a virtual machine.

Starts QEMU with the Debian kernel of this machine (booted directly from its uncompressed
image) and a small busybox initramfs that mounts this machine's root read-only over
virtio-9p and runs tests/hwtest/guest.py inside it, on:
  - ttyS1: a 16550A UART, driven by the kernel's 8250 driver;
  - ttyUSB0: QEMU's FTDI-compatible USB serial adapter, driven by ftdi_sio;
each backed by a unix socket that this side reads, stamping every byte on arrival. ttyS0 is
the guest's console, ttyS2 the control line on which the guest asks this side to mark,
fetch or stop reading a line's bytes and to pull or plug back the USB adapter (through
QEMU's QMP socket: device_del / device_add). The guest has no network device.

Every check prints PASS or FAIL; the exit status is 0 only when every check passed and the
guest ran to its end. Every process, socket and file of the run goes at its end, however it
ends.

  tests/hwtest/hwtest.py --bin BUILD/bin [--timeout SECONDS] [--keep-console FILE]
"""

import argparse
import ctypes
import glob
import json
import lzma
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
USB_SERIAL = "RB15HW01"  # fixed, so that the adapter's by-id name stays the same
USB_DEVICE = ("usb-serial,id=ftdi,chardev=usbline,bus=xhci.0,port=1,serial=" + USB_SERIAL)


def log(text):
    print("hwtest: " + text, flush=True)


def kernel_image():
    """The newest kernel in /boot whose modules include ftdi_sio and 9p."""
    found = []
    for path in glob.glob("/boot/vmlinuz-*"):
        version = path[len("/boot/vmlinuz-"):]
        mods = "/lib/modules/" + version + "/kernel/"
        if (os.path.exists(mods + "drivers/usb/serial/ftdi_sio.ko") and
                os.path.exists(mods + "fs/9p/9p.ko")):
            found.append((version, path))
    if not found:
        raise SystemExit("hwtest: no kernel with the ftdi_sio and 9p modules in /boot "
                         "(scripts/install-deps.sh hwtest installs linux-image-amd64)")

    def key(item):
        return [int(x) if x.isdigit() else x for x in re.split(r"[.-]", item[0])]

    return sorted(found, key=key)[-1]


def uncompressed_kernel(vmlinuz, out):
    """The ELF image inside a bzImage (xz): boots in a third of the time under TCG."""
    with open(vmlinuz, "rb") as f:
        data = f.read()
    at = data.find(b"\xfd7zXZ\x00")
    if at >= 0:
        try:
            image = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[at:])
            if image[:4] == b"\x7fELF":
                with open(out, "wb") as f:
                    f.write(image)
                return out
        except lzma.LZMAError:
            pass
    return vmlinuz  # the compressed image boots too, only slower


def cpio_newc(entries):
    """A newc cpio archive of (name, mode, data) entries, directories first."""
    out = bytearray()
    ino = 1
    for name, mode, data in entries + [("TRAILER!!!", 0, b"")]:
        name_b = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_b), 0]
        out += b"070701" + b"".join(b"%08X" % v for v in fields)
        out += name_b
        out += b"\0" * ((4 - len(out) % 4) % 4)
        out += data
        out += b"\0" * ((4 - len(out) % 4) % 4)
        ino += 1
    return bytes(out)


# The modules that the guest needs before the host's root is mounted, in load order.
EARLY_MODULES = [
    "kernel/drivers/virtio/virtio_ring.ko",
    "kernel/drivers/virtio/virtio.ko",
    "kernel/drivers/virtio/virtio_pci_legacy_dev.ko",
    "kernel/drivers/virtio/virtio_pci_modern_dev.ko",
    "kernel/drivers/virtio/virtio_pci.ko",
    "kernel/fs/netfs/netfs.ko",
    "kernel/fs/fscache/fscache.ko",
    "kernel/net/9p/9pnet.ko",
    "kernel/net/9p/9pnet_virtio.ko",
    "kernel/fs/9p/9p.ko",
]


# The text console's boot mounts the host's root under a writable overlay, so that the
# package can be installed and the kiosk enabled in it, and systemd can boot from it.
OVERLAY_MODULE = "kernel/fs/overlayfs/overlay.ko"

# The text console's boot: the checks on tty1 in the overlay root; then, when they have set
# the kiosk up (/etc/rb-hwtest-kiosk), systemd boots from that root, and a unit of the check
# reports and powers off.
CONSOLE_INIT = """#!/bin/busybox sh
B=/bin/busybox
$B mount -t proc proc /proc
$B mount -t sysfs sys /sys
$B mount -t devtmpfs dev /dev
%s
if ! $B mount -t 9p -o ro,trans=virtio,version=9p2000.L,msize=262144,cache=loose hostroot /lower; then
  echo "FAIL guest: the host's root could not be mounted"
  $B poweroff -f
fi
$B mount -t tmpfs rw /rw
$B mkdir -p /rw/upper /rw/work
if ! $B mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work root /host; then
  echo "FAIL guest: the overlay root could not be mounted"
  $B poweroff -f
fi
$B mount -t proc proc /host/proc
$B mount -t sysfs sys /host/sys
$B mount -t devtmpfs dev /host/dev
$B mkdir -p /host/dev/pts
$B mount -t devpts devpts /host/dev/pts
$B mount -t tmpfs run /host/run
echo HWTEST-BOOTED
$B env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TMPDIR=/run LANG=C.UTF-8 \\
  TERM=linux $B chroot /host %s
rc=$?
if [ -e /host/etc/rb-hwtest-kiosk ]; then
  $B umount /host/dev/pts /host/dev /host/run /host/sys /host/proc
  # This machine may be a container; the virtual machine booted from its root is none, and
  # systemd must not take it for one (it would start a console getty and read no options).
  $B rm -f /host/.dockerenv /host/run/.containerenv
  echo "HWTEST-SYSTEMD"
  exec $B switch_root /host /lib/systemd/systemd
fi
echo "HWTEST-END $rc"
$B poweroff -f
"""


def initramfs(version, guest_cmd, out, console=False):
    busybox = shutil.which("busybox") or "/bin/busybox"
    with open(busybox, "rb") as f:
        bb = f.read()
    loads = []
    entries = [("bin", 0o40755, b""), ("dev", 0o40755, b""), ("proc", 0o40755, b""),
               ("sys", 0o40755, b""), ("host", 0o40755, b""), ("modules", 0o40755, b""),
               ("lower", 0o40755, b""), ("rw", 0o40755, b""),
               ("bin/busybox", 0o100755, bb)]
    for i, rel in enumerate(EARLY_MODULES + ([OVERLAY_MODULE] if console else [])):
        path = "/lib/modules/%s/%s" % (version, rel)
        if not os.path.exists(path):
            continue  # built into this kernel
        with open(path, "rb") as f:
            entries.append(("modules/%02d.ko" % i, 0o100644, f.read()))
        loads.append("/bin/busybox insmod /modules/%02d.ko" % i)
    init = """#!/bin/busybox sh
B=/bin/busybox
$B mount -t proc proc /proc
$B mount -t sysfs sys /sys
$B mount -t devtmpfs dev /dev
%s
if ! $B mount -t 9p -o ro,trans=virtio,version=9p2000.L,msize=262144,cache=loose hostroot /host; then
  echo "FAIL guest: the host's root could not be mounted"
  $B poweroff -f
fi
$B mount -t proc proc /host/proc
$B mount -t sysfs sys /host/sys
$B mount -t devtmpfs dev /host/dev
$B mkdir -p /host/dev/pts
$B mount -t devpts devpts /host/dev/pts
# The guest's own writable place; /tmp stays the host's (read-only), where the build may be.
$B mount -t tmpfs run /host/run
echo HWTEST-BOOTED
$B env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/run TMPDIR=/run LANG=C.UTF-8 \\
  TERM=xterm-256color $B chroot /host %s
echo "HWTEST-END $?"
$B poweroff -f
""" % ("\n".join(loads), guest_cmd)
    if console:
        init = CONSOLE_INIT % ("\n".join(loads), guest_cmd)
    entries.append(("init", 0o100755, init.encode()))
    with open(out, "wb") as f:
        f.write(cpio_newc(entries))


class Line:
    """One of the guest's serial lines as this side sees it: a unix socket of QEMU."""

    def __init__(self, name, path):
        self.name = name
        self.path = path
        self.sock = None
        self.paused = False
        self.bytes = bytearray()
        self.times = []

    def connect(self, deadline):
        while True:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.path)
                s.setblocking(False)
                self.sock = s
                return
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)

    def read(self):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return True
        if not data:
            return False
        now = time.monotonic()
        self.bytes += data
        self.times += [now] * len(data)
        return True


class Qmp:
    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        self.buf = b""
        self.events = []
        self._message(10)  # the greeting
        self.command("qmp_capabilities")

    def _message(self, timeout):
        end = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("QMP did not answer")
            r, _, _ = select.select([self.sock], [], [], left)
            if r:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionError("QMP closed")
                self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, timeout=10, **arguments):
        msg = {"execute": name}
        if arguments:
            msg["arguments"] = arguments
        self.sock.sendall(json.dumps(msg).encode() + b"\n")
        while True:
            reply = self._message(timeout)
            if "event" in reply:
                self.events.append(reply)
                continue
            if "error" in reply:
                raise RuntimeError("%s: %s" % (name, reply["error"].get("desc")))
            return reply.get("return")

    def wait_event(self, name, timeout):
        end = time.monotonic() + timeout
        while True:
            for e in self.events:
                if e.get("event") == name:
                    self.events.remove(e)
                    return e
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("no %s event" % name)
            reply = self._message(left)
            if "event" in reply:
                self.events.append(reply)


# The text console's boot: the VGA card in text mode, which the kernel's own VGA console
# drives (nomodeset: no DRM driver takes the card over, not even under udev), and systemd
# quiet on the serial console, with the services of this machine a kiosk PC would not run
# left out, and the two that take a minute under emulation and nothing here needs (the
# AppArmor profiles, the sweep of temporary files over the whole root).
CONSOLE_APPEND = ("nomodeset systemd.show_status=0 systemd.mask=serial-getty@ttyS0.service "
                  "systemd.mask=postgresql.service systemd.mask=mosquitto.service "
                  "systemd.mask=ser2net.service systemd.mask=apparmor.service "
                  "systemd.mask=systemd-tmpfiles-setup.service")


def qemu_command(accel, work, kernel, initrd, vga=False):
    append = "console=ttyS0 quiet loglevel=3 panic=-1 8250.nr_uarts=4"
    return [
        "qemu-system-x86_64", "-accel", accel, "-M", "pc", "-m", "768", "-smp", "1",
        "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
    ] + (["-vga", "std"] if vga else []) + [
        "-kernel", kernel, "-initrd", initrd,
        "-append", append + (" " + CONSOLE_APPEND if vga else ""),
        "-chardev", "socket,id=console,path=%s/console.sock,server=on,wait=off" % work,
        "-chardev", "socket,id=s1line,path=%s/ttyS1.sock,server=on,wait=off" % work,
        "-chardev", "socket,id=control,path=%s/control.sock,server=on,wait=off" % work,
        "-chardev", "socket,id=usbline,path=%s/usb.sock,server=on,wait=off" % work,
        "-serial", "chardev:console", "-serial", "chardev:s1line", "-serial", "chardev:control",
        "-device", "qemu-xhci,id=xhci", "-device", USB_DEVICE,
        "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
        "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
        "-qmp", "unix:%s/qmp.sock,server=on,wait=off" % work,
    ]


def die_with_parent():
    """In the child before exec: the virtual machine ends when this test ends, even by
    SIGKILL (PR_SET_PDEATHSIG)."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass


class Machine:
    """One run of the virtual machine and the service this side gives the guest."""

    def __init__(self, accel, work, kernel, initrd, vga=False):
        self.work = work
        self.proc = subprocess.Popen(qemu_command(accel, work, kernel, initrd, vga),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True,
                                     preexec_fn=die_with_parent)
        deadline = time.monotonic() + 10
        self.lines = {"s1": Line("s1", work + "/ttyS1.sock"), "usb": Line("usb", work + "/usb.sock")}
        self.console = Line("console", work + "/console.sock")
        self.control = Line("control", work + "/control.sock")
        for line in [self.console, self.control] + list(self.lines.values()):
            line.connect(deadline)
        self.qmp = Qmp(work + "/qmp.sock", deadline)
        self.console_text = b""
        self.control_text = b""
        self.results = []
        self.booted = False
        self.ended = None
        self.pending = None  # a GET waiting for its bytes: (line, count, deadline)

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(5)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait()
        for s in [self.console, self.control] + list(self.lines.values()):
            if s.sock:
                s.sock.close()
        if self.qmp:
            self.qmp.sock.close()
        if self.proc.stdout:
            self.proc.stdout.close()

    def reply(self, text):
        self.control.sock.setblocking(True)
        self.control.sock.sendall(text.encode() + b"\n")
        self.control.sock.setblocking(False)

    def handle(self, request):
        words = request.split()
        if not words:
            return
        what = words[0]
        try:
            if what == "MARK":
                line = self.lines[words[1]]
                line.bytes = bytearray()
                line.times = []
                self.reply("OK")
            elif what == "GET":
                # GET line count timeout_ms: the line's bytes since the mark once count have
                # come, or when nothing more came for 300 ms after the timeout began to run.
                self.pending = (self.lines[words[1]], int(words[2]),
                                time.monotonic() + int(words[3]) / 1000.0)
            elif what == "PAUSE":
                self.lines[words[1]].paused = True
                self.reply("OK")
            elif what == "RESUME":
                self.lines[words[1]].paused = False
                self.reply("OK")
            elif what == "UNPLUG":
                self.qmp.command("device_del", id="ftdi")
                self.qmp.wait_event("DEVICE_DELETED", 10)
                self.reply("OK")
            elif what == "KEYS":
                # KEYS key...: each key (a QEMU key code, several joined by "-" pressed
                # together: ctrl-alt-f2) typed on the virtual machine's keyboard.
                for key in words[1:]:
                    self.qmp.command("send-key", **{"hold-time": 50, "keys": [
                        {"type": "qcode", "data": k} for k in key.split("-")]})
                    time.sleep(0.08)
                self.reply("OK")
            elif what == "PLUG":
                args = dict(kv.split("=", 1) for kv in USB_DEVICE.split(",")[1:])
                self.qmp.command("device_add", driver="usb-serial", **args)
                self.reply("OK")
            else:
                self.reply("ERR unknown request " + what)
        except Exception as e:  # the guest hears of it and fails its check
            self.reply("ERR " + str(e).replace("\n", " "))

    def answer_pending(self):
        line, count, deadline = self.pending
        now = time.monotonic()
        quiet = not line.times or now - line.times[-1] > 0.3
        if len(line.bytes) >= count or (now >= deadline and quiet):
            self.pending = None
            self.reply("BYTES " + (bytes(line.bytes).hex() or "-"))

    def console_line(self, text):
        if text.startswith("PASS ") or text.startswith("FAIL "):
            self.results.append(text)
            print(text, flush=True)
        elif text.startswith("HWTEST-BOOTED"):
            self.booted = True
        elif text.startswith("HWTEST-END"):
            self.ended = text
        elif text:
            print("  guest: " + text, flush=True)

    def serve(self, deadline, boot_deadline=None):
        """Runs until the guest ended, QEMU ended, or the deadline; False on a dead boot."""
        while self.ended is None:
            now = time.monotonic()
            if now > deadline:
                self.results.append("FAIL hwtest: the run did not end within its time limit")
                print(self.results[-1], flush=True)
                return True
            if boot_deadline and not self.booted and now > boot_deadline:
                return False
            if self.proc.poll() is not None:
                out = self.proc.stdout.read().decode(errors="replace").strip()
                if out:
                    print("  qemu: " + out.replace("\n", "\n  qemu: "), flush=True)
                return self.booted
            socks = [self.console.sock, self.control.sock] + [
                l.sock for l in self.lines.values() if not l.paused]
            r, _, _ = select.select(socks, [], [], 0.02)
            for s in r:
                if s is self.console.sock:
                    data = s.recv(65536)
                    self.console_text += data
                    while b"\n" in self.console_text:
                        raw, self.console_text = self.console_text.split(b"\n", 1)
                        self.console_line(raw.decode(errors="replace").strip("\r\0 "))
                elif s is self.control.sock:
                    self.control_text += s.recv(65536)
                    while b"\n" in self.control_text:
                        raw, self.control_text = self.control_text.split(b"\n", 1)
                        self.handle(raw.decode(errors="replace").strip("\r\0 "))
                else:
                    for l in self.lines.values():
                        if s is l.sock:
                            l.read()
            if self.pending:
                self.answer_pending()
        return True


def boot(accels, work, kernel, initrd, deadline, vga=False):
    """The virtual machine on the first accelerator that boots it, served to its end; None
    when none booted."""
    for accel in accels:
        machine = Machine(accel, work, kernel, initrd=initrd, vga=vga)
        boot_limit = time.monotonic() + (8 if accel == "kvm" else 60)
        if machine.serve(deadline, boot_limit):
            log("virtual machine on %s" % accel)
            return machine, accel
        log("no boot on %s; trying the next accelerator" % accel)
        machine.stop()
        for name in os.listdir(work):
            if name.endswith(".sock"):
                os.unlink(os.path.join(work, name))
    return None, None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--deb", help="the package the text console's boot installs and sets up "
                    "as a kiosk (docs/KIOSK.md); without it that boot is left out")
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("--guest-command", help="run this in the guest instead of guest.py")
    ap.add_argument("--accel", default="kvm,tcg",
                    help="accelerators to try in turn (default: kvm, then tcg)")
    ap.add_argument("--only", choices=["serial", "console"],
                    help="run one of the two boots only")
    args = ap.parse_args()
    bin_dir = os.path.abspath(args.bin)
    for exe in ("boardcmd", "rateedit1"):
        if not os.access(os.path.join(bin_dir, exe), os.X_OK):
            raise SystemExit("hwtest: %s/%s missing; run make build" % (bin_dir, exe))
    if not shutil.which("qemu-system-x86_64"):
        raise SystemExit("hwtest: qemu-system-x86_64 missing (scripts/install-deps.sh hwtest)")
    for tool in ("tmux", "python3"):
        if not shutil.which(tool):
            raise SystemExit("hwtest: %s missing (scripts/install-deps.sh hwtest)" % tool)

    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="rb-hwtest-")
    machine = None
    # Ends cleanly on SIGTERM and SIGINT too: the finally below removes everything.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))
    try:
        version, vmlinuz = kernel_image()
        deadline = started + args.timeout
        accels = args.accel.split(",")
        results = []
        ended = []
        if args.only != "console":
            kernel = uncompressed_kernel(vmlinuz, work + "/vmlinux")
            guest = args.guest_command or "/usr/bin/python3 -u %s/guest.py --bin %s" % (
                HERE, bin_dir)
            initramfs(version, guest, work + "/initrd")
            log("kernel %s (%s), guest %s" % (version, os.path.basename(kernel), guest))
            machine, accel = boot(accels, work, kernel, work + "/initrd", deadline)
            if machine is None:
                print("FAIL hwtest: the virtual machine did not boot", flush=True)
                return 1
            accels = [accel]  # the second boot goes straight to the one that worked
            results += machine.results
            ended.append(machine.ended)
            machine.stop()
            machine = None
            for name in os.listdir(work):
                if name.endswith(".sock"):
                    os.unlink(os.path.join(work, name))
        if args.only == "console" or (args.only is None and not args.guest_command):
            console_started = time.monotonic()
            guest = "/usr/bin/python3 -u %s/console_guest.py --bin %s" % (HERE, bin_dir)
            if args.deb:
                guest += " --deb " + os.path.abspath(args.deb)
            guest = args.guest_command or guest
            initramfs(version, guest, work + "/initrd-console", console=True)
            # The compressed kernel through the normal boot protocol: booted directly from
            # its ELF image the kernel starts no VGA console.
            log("text console: kernel %s (%s), -vga std, guest %s" % (
                version, os.path.basename(vmlinuz), guest))
            machine, _ = boot(accels, work, vmlinuz, work + "/initrd-console", deadline,
                              vga=True)
            if machine is None:
                print("FAIL hwtest: the virtual machine did not boot on the text console",
                      flush=True)
                return 1
            results += machine.results
            ended.append(machine.ended)
            log("text console boot: %.0f s" % (time.monotonic() - console_started))
        passed = sum(1 for r in results if r.startswith("PASS "))
        failed = [r for r in results if r.startswith("FAIL ")]
        for end in ended:
            if end != "HWTEST-END 0" and not failed:
                failed.append("FAIL hwtest: the guest did not end normally (%s)" % end)
                print(failed[-1], flush=True)
        log("%d passed, %d failed, %.0f s" % (passed, len(failed), time.monotonic() - started))
        return 0 if not failed and passed > 0 else 1
    finally:
        if machine is not None:
            machine.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
