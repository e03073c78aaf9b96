#!/usr/bin/env python3
"""The chain of offices on a real Mosquitto: three boards from one change, a message upload
and the clock; the broker stopped and back; an agent away during three changes; no rights,
no change; malformed payloads logged and not sent; mqtts:// with a test-made CA; the
credentials file's rules; the agents' statuses and last wills.

  chain_broker_test.py BOARDAGENT [BOARDCMD]
"""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mqtt_fixture as fx  # noqa: E402

BOARDAGENT = None
BOARDCMD = None


class ChainTest(unittest.TestCase):
    tls = False

    def setUp(self):
        self.broker = fx.Broker(tls=self.tls)
        self.addCleanup(self.broker.close)
        self.broker.start()
        self.agents = []

    def agent(self, name, **kw):
        a = fx.Agent(BOARDAGENT, self.broker, name, **kw)
        self.addCleanup(a.close)
        self.agents.append(a)
        a.start()
        return a

    def online(self, *agents):
        for a in agents:
            fx.wait_for(lambda a=a: (self.broker.retained(f"status/{a.name}") or "")
                        .startswith("rateboard/1 status online"), 10, a.name + " online")

    def assertQuiet(self, agents, seconds=1.0):
        time.sleep(seconds)  # nothing may come: there is no state to wait for
        for a in agents:
            self.assertEqual(a.take(), b"", a.name + "'s board got bytes\n" + a.log())


class PlainBrokerTest(ChainTest):
    def test_a_change_reaches_three_boards_byte_for_byte_with_upload_and_clock(self):
        boards = [self.agent(f"branch{i}") for i in range(1, 4)]
        self.online(*boards)
        self.assertEqual(self.broker.publish("row/14", fx.row_payload(14, "  4.15 ", "  4.20."),
                                             retain=True), 0)
        want = fx.row_frame(14, "  4.15 ", "  4.20.")
        self.assertEqual(want, bytes([13, 15, 15, 20, 1, 5, 15, 15, 20, 2, 16]))
        for b in boards:
            self.assertEqual(b.wait_bytes(11), want)
            b.take()

        text = "Kurs dnia: EUR 4,31 \u017c".encode("cp852") + b"\x01"
        self.broker.publish("message", fx.message_payload(text), retain=True)
        frames = fx.upload_frames(text)
        for b in boards:
            self.assertEqual(b.wait_bytes(len(frames)), frames)
            b.wait_log("uploaded the message")
            b.take()

        self.broker.publish("clock", f"rateboard/1 clock at={fx.now_ms()}")
        for b in boards:
            got = b.wait_bytes(11)
            t = time.localtime()
            bcd = lambda v: (v // 10) * 16 + v % 10  # noqa: E731
            self.assertEqual(got[0], 40)
            self.assertEqual(list(got[4:7]), [bcd(t.tm_mday), bcd(t.tm_mon), bcd(t.tm_year - 2000)])
            self.assertEqual(got[7:], bytes(4))
            b.take()
        # The status of each names no rows owed.
        for b in boards:
            fx.wait_for(lambda b=b: "owed=0 " in (self.broker.retained(f"status/{b.name}") or ""),
                        5, "status of " + b.name)
        listed = os.popen(f"RATEBOARD_MQTT_CONFIG={boards[0].broker.config('lister', 'reader')} "
                          f"{BOARDAGENT} --list {self.broker.url()}").read()
        for b in boards:
            self.assertIn(f"{b.name}: online, 0 rows owed", listed)

    def test_broker_stopped_and_back_then_latest_values_without_repeats(self):
        boards = [self.agent(f"branch{i}") for i in range(1, 4)]
        self.online(*boards)
        self.broker.publish("row/01", fx.row_payload(1, "  1.00 ", "  1.10 "), retain=True)
        for b in boards:
            b.wait_bytes(11)
            b.take()
        self.broker.stop()
        for b in boards:
            b.wait_log("lost the broker")
        self.broker.start()
        for b in boards:
            fx.wait_for(lambda b=b: b.log().count("connected to the broker") >= 2, 15,
                        b.name + " back")
        # The retained row came again: the board already shows it, nothing is sent.
        self.assertQuiet(boards, 0.5)
        self.broker.publish("row/01", fx.row_payload(1, "  1.01 ", "  1.11 "), retain=True)
        for b in boards:
            self.assertEqual(b.wait_bytes(11), fx.row_frame(1, "  1.01 ", "  1.11 "))

    def test_an_agent_away_during_three_changes_gets_the_last_value_only(self):
        a, b = self.agent("branch1"), self.agent("branch2")
        self.online(a, b)
        self.broker.publish("message", fx.message_payload(b"Witamy"), retain=True)
        for x in (a, b):
            x.wait_log("uploaded the message")
            x.take()
        # SIGTERM: a clean end, the status says offline at once.
        self.assertEqual(b.stop(), 0, b.log())
        self.assertEqual(self.broker.retained("status/branch2"), "rateboard/1 status offline")
        for v in ("  4.10 ", "  4.11 ", "  4.12 "):
            self.broker.publish("row/05", fx.row_payload(5, v, "  4.50 "), retain=True)
        last = fx.row_frame(5, "  4.12 ", "  4.50 ")
        fx.wait_for(lambda: a.read().endswith(last), 10, "the last value on branch1's board")
        b.take()
        b.start()
        self.online(b)
        got = b.wait_bytes(11)
        b.take()
        self.assertQuiet([b], 1.0)
        self.assertEqual(got, fx.row_frame(5, "  4.12 ", "  4.50 "),
                         "the last value only, and the message not uploaded again")

    def test_no_rights_no_change_and_malformed_payloads_logged_not_sent(self):
        boards = [self.agent("branch1"), self.agent("branch2")]
        self.online(*boards)
        # A reader, and a branch, may not publish rates: the broker drops them.
        self.broker.publish("row/02", fx.row_payload(2, "  9.99 ", "  9.99 "), user="reader",
                            retain=True)
        self.broker.publish("row/02", fx.row_payload(2, "  8.88 ", "  8.88 "), user="branch",
                            retain=True)
        self.broker.publish("command", f"rateboard/1 command 33 at={fx.now_ms()}",
                            user="reader")
        bad = [
            ("row/03", 'rateboard/1 row 3 buy="\x1b[2J" sell="1"'),
            ("row/03", 'rateboard/2 row 3 buy="1" sell="1"'),
            ("row/03", 'rateboard/1 row 4 buy="1" sell="1"'),
            ("row/77", 'rateboard/1 row 77 buy="1" sell="1"'),
            ("message", "rateboard/1 message length=9 text=short"),
            ("command", "rateboard/1 command 33 at=1000"),  # hours old
            ("command", "rateboard/1 command 41 at=%d" % fx.now_ms()),
            ("speed", "rateboard/1 speed 300 1 at=%d" % fx.now_ms()),
        ]
        for topic, payload in bad:
            self.broker.publish(topic, payload)
        for b in boards:
            fx.wait_for(lambda b=b: b.log().count("dropped a message") >= len(bad), 10,
                        "the malformed payloads logged\n" + b.log())
            self.assertIn("\\x1B[2J", b.log())
            self.assertNotIn("\x1b", b.log())
        self.assertQuiet(boards, 0.5)
        # A command stored as retained by head office is never played to a board later.
        self.broker.publish("command", f"rateboard/1 command 35 at={fx.now_ms()}", retain=True)
        late = self.agent("branch3")
        late.wait_log("a plain message kept by the broker")
        self.assertQuiet([late], 0.3)

    def test_credentials_rules(self):
        a = fx.Agent(BOARDAGENT, self.broker, "loose")
        self.addCleanup(a.close)
        os.chmod(a.config, 0o644)
        a.start()
        self.assertEqual(a.proc.wait(10), 1)
        self.assertIn("other users may read", a.log())
        os.chmod(a.config, 0o600)
        # A password over plain mqtt:// to another machine: refused before any connection.
        env = dict(os.environ, RATEBOARD_COM1=a.device, RATEBOARD_MQTT_CONFIG=a.config)
        import subprocess
        r = subprocess.run([BOARDAGENT, "mqtt://192.0.2.1/rates"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"only to this machine", r.stderr)
        # A password in the URL is refused, and the refusal does not repeat it (the log is
        # the journal); nor does boardcmd's, whose port name is the URL.
        for url in ("mqtt://branch:Url-S3cret@127.0.0.1/rates", "mqtt://branch:Url-S3cret@h",
                    "mqtt://branch:Url/S3cret@127.0.0.1/rates"):
            r = subprocess.run([BOARDAGENT, url], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn(b"mqtt://***@", r.stderr)
            self.assertNotIn(b"S3cret", r.stderr)
        if BOARDCMD:
            r = subprocess.run([BOARDCMD, "0", "33"],
                               env=dict(env, RATEBOARD_COM1="mqtt://office:Url-S3cret@127.0.0.1/r"),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(b"a user or password in the URL", r.stderr)
            self.assertNotIn(b"S3cret", r.stdout + r.stderr)
        for path in (a.log_path,):
            with open(path, "rb") as f:
                self.assertNotIn(self.broker.passwords["branch"].encode(), f.read())

    def test_a_killed_agent_leaves_its_last_will(self):
        a = self.agent("branch1")
        self.online(a)
        a.proc.kill()
        a.proc.wait()
        fx.wait_for(lambda: self.broker.retained("status/branch1") ==
                    "rateboard/1 status offline", 10, "the last will")


class TlsBrokerTest(ChainTest):
    tls = True

    def test_mqtts_with_a_test_made_ca(self):
        good = self.agent("branch1", tls=True)
        rogue = self.agent("branch2", tls=True,
                           cafile=os.path.join(self.broker.dir, "rogue-ca.crt"))
        good.wait_log("connected to the broker")
        rogue.wait_log("cannot reach the broker")
        rogue.wait_log("TLS: the broker's certificate is not verified by the CA file")
        self.assertEqual(self.broker.publish("row/07", fx.row_payload(7, "  3.85 ", "  3.95."),
                                             retain=True, tls=True), 0)
        self.assertEqual(good.wait_bytes(11), fx.row_frame(7, "  3.85 ", "  3.95."))
        self.assertQuiet([rogue], 0.5)
        self.assertNotIn("connected to the broker", rogue.log())
        if BOARDCMD:
            # Head office's tool on mqtts:// with the same CA: its row reaches the board.
            env = dict(os.environ, RATEBOARD_MQTT_CONFIG=self.broker.config("tool", "office",
                                                                             tls=True),
                       RATEBOARD_COM1=self.broker.url(tls=True, host="localhost"))
            import subprocess
            r = subprocess.run([BOARDCMD, "0", "8", "1.25", "1.30."], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            got = good.wait_bytes(22)
            good.take()
            self.assertEqual(got[11:], fx.row_frame(8, "1.25", "1.30."))
            # The broker's certificate refused, and the reason named: a CA that did not sign
            # it, a host name it does not hold (127.1 is 127.0.0.1 by another name), a CA
            # file with no certificate in it; nothing reaches the board.
            rogue_ca = os.path.join(self.broker.dir, "rogue-ca.crt")
            not_a_ca = os.path.join(self.broker.dir, "passwd")
            cases = [
                ("rogue-ca", "localhost", rogue_ca,
                 "the broker's certificate is not verified by the CA file " + rogue_ca +
                 ": self-signed certificate in certificate chain"),
                ("other-name", "127.1", None,
                 "the broker's certificate does not name 127.1 (host name mismatch)"),
                ("not-a-ca", "localhost", not_a_ca,
                 "no CA certificate could be read from the CA file " + not_a_ca),
            ]
            for name, host, cafile, reason in cases:
                with self.subTest(name):
                    env["RATEBOARD_MQTT_CONFIG"] = self.broker.config(
                        name, "office", tls=True, cafile=cafile)
                    env["RATEBOARD_COM1"] = self.broker.url(tls=True, host=host)
                    r = subprocess.run([BOARDCMD, "0", "8", "9.99", "9.99"], env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       timeout=30)
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn("TLS: " + reason, r.stderr.decode(errors="replace"))
                    self.assertNotIn(self.broker.passwords["office"].encode(), r.stderr)
            self.assertQuiet([good], 0.5)

    def test_an_unreadable_tls_file_is_named(self):
        # A trailing comment copied onto the cafile line makes it a file that is not there:
        # the agent names the key and the file, not only the library's "invalid arguments".
        missing = os.path.join(self.broker.dir, "ca.crt   # or capath = DIR")
        a = fx.Agent(BOARDAGENT, self.broker, "branch3", tls=True, cafile=missing)
        self.addCleanup(a.close)
        a.start()
        self.assertEqual(a.proc.wait(10), 1, a.log())
        self.assertIn("cafile " + missing + ": No such file or directory", a.log())
        self.assertNotIn(self.broker.passwords["branch"], a.log())


if __name__ == "__main__":
    BOARDAGENT = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-") and "." not in sys.argv[1][:1]:
        if os.path.exists(sys.argv[1]):
            BOARDCMD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
