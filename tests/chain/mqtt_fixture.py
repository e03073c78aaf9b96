"""A real Mosquitto for the chain's checks, and board agents on ptys.

Broker: its own folder (configuration, password file made by mosquitto_passwd, ACL,
persistence, log, and with tls=True a CA and a server certificate made by openssl), a free
port of 127.0.0.1 (never 1883 or 8883, the ports of a system broker), started and stopped
by its PID. Agent: boardagent with a pty pair as its COM1, its own credentials file and
state folder. Every process is started with a parent-death signal, so none outlives the
check, however it ends; the folder goes with close().
"""
import ctypes
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import tty

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def free_port():
    """A port of 127.0.0.1 that nothing listens on now, never a system broker's."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in (1883, 8883):
            return port


def wait_for(condition, timeout, what):
    """Polls the condition until it holds; `what` may be a callable, asked at the end."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + (what() if callable(what) else what))


def stop_process(proc, timeout=5):
    """SIGTERM, then SIGKILL; the exit status."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def _run(args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


# The users of the test's chain: head office publishes, branches read and report, a
# reader may only read, a writer may only publish (and reads no claim).
USERS = ("office", "branch", "reader", "writer")


class Broker:
    def __init__(self, prefix="rates", tls=False):
        self.dir = tempfile.mkdtemp(prefix="rb-broker-")
        os.chmod(self.dir, 0o700)
        self.prefix = prefix
        self.tls = tls
        self.port = free_port()
        self.tls_port = free_port() if tls else None
        self.passwords = {u: secrets.token_hex(12) for u in USERS}
        self.proc = None
        self.log_path = os.path.join(self.dir, "mosquitto.log")
        passwd = os.path.join(self.dir, "passwd")
        for i, user in enumerate(USERS):
            _run(["mosquitto_passwd", "-b"] + ([] if i else ["-c"]) +
                 [passwd, user, self.passwords[user]])
        p = prefix
        acl = os.path.join(self.dir, "acl")
        with open(acl, "w") as f:
            f.write(f"user office\ntopic readwrite {p}/#\n\n"
                    f"user branch\ntopic read {p}/row/+\ntopic read {p}/message\n"
                    f"topic read {p}/command\ntopic read {p}/speed\ntopic read {p}/clock\n\n"
                    f"user reader\ntopic read {p}/#\n\n"
                    f"user writer\ntopic write {p}/#\n\n"
                    f"pattern write {p}/status/%c\n")
        if tls:
            self._make_certificates()
        import pwd
        me = pwd.getpwuid(os.geteuid()).pw_name
        conf = [f"user {me}", "per_listener_settings false", "allow_anonymous false",
                f"password_file {passwd}", f"acl_file {acl}", "persistence true",
                f"persistence_location {self.dir}/", "log_dest stderr", "log_type all",
                f"listener {self.port} 127.0.0.1"]
        if tls:
            conf += [f"listener {self.tls_port} 127.0.0.1",
                     f"cafile {self.dir}/ca.crt", f"certfile {self.dir}/server.crt",
                     f"keyfile {self.dir}/server.key"]
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(conf) + "\n")

    def _make_certificates(self):
        d = self.dir
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        for ca in ("ca", "rogue-ca"):
            _run(["openssl", "req", "-x509"] + ec + ["-keyout", f"{d}/{ca}.key", "-out",
                 f"{d}/{ca}.crt", "-days", "2", "-subj", f"/CN=rateboard test {ca}"])
        _run(["openssl", "req"] + ec + ["-keyout", f"{d}/server.key", "-out",
             f"{d}/server.csr", "-subj", "/CN=localhost"])
        with open(f"{d}/server.ext", "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        _run(["openssl", "x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.crt",
              "-CAkey", f"{d}/ca.key", "-CAcreateserial", "-out", f"{d}/server.crt", "-days",
              "2", "-extfile", f"{d}/server.ext"])

    def start(self):
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=log, stderr=log,
                                     stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        log.close()

        def listening():
            if self.proc.poll() is not None:
                raise AssertionError("mosquitto ended:\n" + self.log())
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        wait_for(listening, 10, "mosquitto to listen")

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc)
            self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def url(self, tls=False, host="127.0.0.1"):
        if tls:
            return f"mqtts://{host}:{self.tls_port}/{self.prefix}"
        return f"mqtt://{host}:{self.port}/{self.prefix}"

    def config(self, name, user, tls=False, cafile=None, mode=0o600, keepalive=10):
        """A credentials file for `user` in the broker's folder."""
        path = os.path.join(self.dir, name + ".conf")
        lines = [f"username = {user}", f"password = {self.passwords[user]}",
                 f"keepalive = {keepalive}"]
        if tls:
            lines.append(f"cafile = {cafile or os.path.join(self.dir, 'ca.crt')}")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(path, mode)
        return path

    def publish(self, topic, payload, user="office", retain=False, tls=False):
        """One QoS 1 message by mosquitto_pub (a throwaway test password on loopback)."""
        args = ["mosquitto_pub", "-h", "localhost" if tls else "127.0.0.1", "-p",
                str(self.tls_port if tls else self.port), "-u", user, "-P",
                self.passwords[user], "-q", "1", "-t", f"{self.prefix}/{topic}", "-m", payload]
        if retain:
            args.append("-r")
        if tls:
            args += ["--cafile", os.path.join(self.dir, "ca.crt")]
        return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=10).returncode

    def retained(self, topic, user="office", wait=1):
        """The retained payload of a topic, or None."""
        r = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-u",
                            user, "-P", self.passwords[user], "-t", f"{self.prefix}/{topic}",
                            "-C", "1", "-W", str(wait), "--retained-only"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10)
        out = r.stdout.decode(errors="replace").rstrip("\n")
        return out if out else None


class Agent:
    """boardagent on a pty pair: the master side is the board."""

    def __init__(self, binary, broker, name, tls=False, cafile=None, user="branch",
                 keepalive=10):
        self.binary = binary
        self.broker = broker
        self.name = name
        self.tls = tls
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.device = os.ttyname(self.slave)
        self.state = os.path.join(broker.dir, name + ".state")
        self.log_path = os.path.join(broker.dir, name + ".log")
        self.config = broker.config(name, user, tls=tls, cafile=cafile, keepalive=keepalive)
        self.home = os.path.join(broker.dir, name + ".home")
        os.makedirs(self.home, exist_ok=True)
        self.bytes = bytearray()
        self.proc = None

    def start(self, extra=()):
        env = dict(os.environ, RATEBOARD_COM1=self.device, RATEBOARD_MQTT_CONFIG=self.config,
                   HOME=self.home)
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            [self.binary, "--port", "0", "--name", self.name, "--state", self.state, *extra,
             self.broker.url(tls=self.tls, host="localhost" if self.tls else "127.0.0.1")],
            env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            preexec_fn=_die_with_parent)
        log.close()

    def stop(self):
        return stop_process(self.proc) if self.proc else None

    def close(self):
        self.stop()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def read(self):
        try:
            while True:
                chunk = os.read(self.master, 4096)
                if not chunk:
                    break
                self.bytes += chunk
        except (BlockingIOError, OSError):
            pass
        return bytes(self.bytes)

    def wait_bytes(self, n, timeout=10):
        wait_for(lambda: len(self.read()) >= n, timeout,
                 lambda: f"{n} bytes on {self.name}'s board (got {len(self.bytes)})\n" +
                 self.log())
        return bytes(self.bytes)

    def take(self):
        """The bytes so far, and start afresh."""
        got = self.read()
        self.bytes = bytearray()
        return got

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=10):
        wait_for(lambda: text in self.log(), timeout,
                 lambda: f"'{text}' in {self.name}'s log:\n" + self.log())


def digit_group(text):
    """The board's five digit codes of a rate text (the right-to-left scan)."""
    group = [15] * 5
    at, point = 4, 0
    for k in range(len(text) - 1, -1, -1):
        c = text[k]
        if c in ".,":
            point = 16
        elif c.isdigit() or c == "-":
            group[at] = (14 if c == "-" else int(c)) + point
            point = 0
            at = max(at - 1, 0)
        elif c == " " and k + 1 < len(text):
            at = max(at - 1, 0)
            point = 0
    return group


def row_frame(row, buy, sell):
    return bytes([row - 1] + digit_group(buy) + digit_group(sell))


def upload_frames(data):
    out = bytearray()
    block = 128
    for i in range(0, min(len(data), 1016), 8):
        out += bytes([block, 130]) + data[i:i + 8].ljust(8, b"\0") + bytes([131])
        block += 1
    if block < 255:
        out += bytes([block, 130]) + bytes(8) + bytes([131])
    return bytes(out)


def row_payload(row, buy, sell):
    return f'rateboard/1 row {row} buy="{buy}" sell="{sell}"'


def message_payload(data):
    text = "".join(chr(b) if 0x21 <= b <= 0x7E and b != 0x25 else "%%%02X" % b for b in data)
    return f"rateboard/1 message length={len(data)} text={text}"


def now_ms():
    return int(time.time() * 1000)


class Tmux:
    """A private tmux server (its socket in `folder`) for the editor, 80x25."""

    def __init__(self, folder):
        self.sock = os.path.join(folder, "tmux.sock")

    def tm(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.sock, *args], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=check, timeout=10)

    def start(self, name, cwd, env, command):
        assigns = [f"{k}={v}" for k, v in env.items()]
        self.tm("new-session", "-d", "-s", name, "-x", "80", "-y", "25", "-c", cwd,
                "env", *assigns, *command)
        self.tm("set-option", "-t", name, "remain-on-exit", "on")

    def keys(self, name, *keys):
        self.tm("send-keys", "-t", name, *keys)

    def screen(self, name):
        return self.tm("capture-pane", "-p", "-t", name, check=False).stdout.decode(
            errors="replace")

    def wait_screen(self, name, text, timeout=10):
        wait_for(lambda: text in self.screen(name), timeout,
                 lambda: f"'{text}' on {name}'s screen:\n" + self.screen(name))

    def close(self):
        self.tm("kill-server", check=False)
