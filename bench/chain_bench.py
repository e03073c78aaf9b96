#!/usr/bin/env python3
"""The chain's fan-out on this machine: one publisher, AGENTS board agents on ptys, one
Mosquitto on 127.0.0.1 (tests/chain/mqtt_fixture.py).

  bench/chain_bench.py BOARDAGENT [--agents 200] [--rounds 20] [--idle 30]

Each round publishes one row change (a persistent mosquitto_pub -l, so no process start is
timed) and takes, for every board, the time from the publish to the row frame's first byte
on its pty. Then: CPU time and RSS of each agent, and its wake-ups (context switches) per
second over an idle stretch with nothing published. Prints a Markdown section.
"""
import argparse
import os
import select
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "chain"))
import mqtt_fixture as fx  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def switches(pid):
    return status_field(pid, "voluntary_ctxt_switches") + \
        status_field(pid, "nonvoluntary_ctxt_switches")


def pct(values, p):
    values = sorted(values)
    k = min(len(values) - 1, max(0, int(round(p / 100 * (len(values) - 1)))))
    return values[k]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("boardagent")
    ap.add_argument("--agents", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--idle", type=float, default=30)
    ap.add_argument("--keepalive", type=int, default=60)
    ap.add_argument("--boardcmd", help="publish each change with this boardcmd (mqtt:// port) "
                    "instead of a running mosquitto_pub; its start is timed")
    args = ap.parse_args()

    broker = fx.Broker(prefix="bench")
    agents = []
    pub = None
    try:
        broker.start()
        for i in range(args.agents):
            a = fx.Agent(os.path.abspath(args.boardagent), broker, f"b{i:03d}",
                         keepalive=args.keepalive)
            agents.append(a)
        started = time.monotonic()
        for a in agents:
            a.start()
        # Every agent has subscribed and said so in its status.
        fx.wait_for(lambda: all("connected to the broker" in a.log() for a in agents), 120,
                    "every agent connected")
        connect_s = time.monotonic() - started
        time.sleep(1.0)
        for a in agents:
            a.take()
        cpu0 = {a.name: cpu_seconds(a.proc.pid) for a in agents}

        tool_env = dict(os.environ, RATEBOARD_COM1=broker.url(),
                        RATEBOARD_MQTT_CONFIG=broker.config("office", "office"))
        pub = subprocess.Popen(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port),
                                "-u", "office", "-P", broker.passwords["office"], "-q", "1",
                                "-r", "-l", "-t", "bench/row/07"],
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        masters = {a.master: a for a in agents}
        samples = []
        missing = 0
        for r in range(-1, args.rounds):  # round -1 warms the publisher's connection up
            value = "%6.4f" % (4 + r / 1000)
            line = fx.row_payload(7, value[:6] + " ", "  9.99 ") + "\n"
            t0 = time.monotonic()
            if args.boardcmd:
                tool = subprocess.Popen([args.boardcmd, "0", "7", value[:6], "9.99"],
                                        env=tool_env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
            else:
                pub.stdin.write(line.encode())
                pub.stdin.flush()
            first = {}
            deadline = t0 + 5
            while len(first) < len(agents) and time.monotonic() < deadline:
                ready, _, _ = select.select(list(set(masters) - set(first)), [], [], 0.5)
                now = time.monotonic()
                for fd in ready:
                    try:
                        os.read(fd, 4096)
                    except OSError:
                        continue
                    first.setdefault(fd, now - t0)
            if args.boardcmd:
                tool.wait()
            if r >= 0:
                missing += len(agents) - len(first)
                samples += list(first.values())
            # The row frame and its 300 ms pause are over before the next change.
            time.sleep(0.45)
            for a in agents:
                a.read()
                a.take()
        cpu_busy = {a.name: cpu_seconds(a.proc.pid) - cpu0[a.name] for a in agents}

        # Idle: nothing published; what wakes an agent now is the keep-alive alone.
        sw0 = {a.name: switches(a.proc.pid) for a in agents}
        time.sleep(args.idle)
        wakes = [(switches(a.proc.pid) - sw0[a.name]) / args.idle for a in agents]
        rss = [status_field(a.proc.pid, "VmRSS") / 1024 for a in agents]
        hwm = [status_field(a.proc.pid, "VmHWM") / 1024 for a in agents]
        broker_rss = status_field(broker.proc.pid, "VmRSS") / 1024
        broker_cpu = cpu_seconds(broker.proc.pid)
    finally:
        if pub is not None:
            pub.stdin.close()
            fx.stop_process(pub)
        for a in agents:
            a.close()
        broker.close()

    ms = [s * 1000 for s in samples]
    publisher = ("boardcmd on an mqtt:// port, one run per change, its start timed"
                 if args.boardcmd else "a running mosquitto_pub")
    print(f"### Chain fan-out: {args.agents} agents on ptys, one Mosquitto on loopback\n")
    print(f"Publisher: {publisher}.\n")
    print(f"{args.rounds} row changes, each to every board ({len(ms)} frames measured, "
          f"{missing} missing; MQTT keep-alive {args.keepalive} s); all {args.agents} agents connected in {connect_s:.1f} s.\n")
    print("| figure | value | goal |")
    print("|---|---|---|")
    print(f"| publish to the row frame's first byte, p50 | {pct(ms, 50):.1f} ms | |")
    print(f"| the same, p99 | {pct(ms, 99):.1f} ms | < 250 ms |")
    print(f"| the same, max | {max(ms):.1f} ms | |")
    print(f"| CPU per agent over the {args.rounds} changes, mean / max | "
          f"{statistics.mean(cpu_busy.values()) * 1000:.1f} / "
          f"{max(cpu_busy.values()) * 1000:.1f} ms | |")
    print(f"| agent RSS, mean / max (peak max) | {statistics.mean(rss):.2f} / {max(rss):.2f} MB "
          f"({max(hwm):.2f} MB) | < 8 MB |")
    print(f"| idle agent wake-ups over {args.idle:.0f} s, mean / max | "
          f"{statistics.mean(wakes):.3f} / {max(wakes):.3f} per s | 0 beyond the keep-alive "
          f"({args.keepalive} s: 2 per keep-alive, ping and answer) |")
    print(f"| Mosquitto RSS / CPU for the whole run | {broker_rss:.1f} MB / {broker_cpu:.2f} s | |")
    return 0 if missing == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
