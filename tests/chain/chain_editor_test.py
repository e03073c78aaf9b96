#!/usr/bin/env python3
"""The rate editor and the command tool on an mqtt:// port, with board agents on ptys and
a real Mosquitto (tests/chain/mqtt_fixture.py): a change reaches three boards byte for byte;
a message upload and the clock from boardcmd; one editor per prefix; the broker stopped
while editing shows the editor's notice and owes the row, and after its restart every
board shows the latest value with no key pressed; an idle editor keeps its connection and
its claim past several keep-alives, and after the broker's restart makes both again with
no key pressed.

  chain_editor_test.py RATEEDIT1 BOARDCMD BOARDAGENT EXAMPLES_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mqtt_fixture as fx  # noqa: E402

RATEEDIT = BOARDCMD = BOARDAGENT = EXAMPLES = None


def row_of(payload):
    """The row number and the two texts of a row payload."""
    head, rest = payload.split(" buy=", 1)
    buy, sell = rest.split(" sell=", 1)
    return int(head.rsplit(" ", 1)[1]), buy.strip('"'), sell.strip('"')


class EditorOnBrokerTest(unittest.TestCase):
    def setUp(self):
        self.broker = fx.Broker()
        self.addCleanup(self.broker.close)
        self.broker.start()
        self.tmux = fx.Tmux(self.broker.dir)
        self.addCleanup(self.tmux.close)
        self.agents = []
        for i in range(1, 4):
            a = fx.Agent(BOARDAGENT, self.broker, f"branch{i}")
            self.addCleanup(a.close)
            a.start()
            self.agents.append(a)
        for a in self.agents:
            a.wait_log("connected to the broker")

    def editor(self, name, keepalive=10):
        folder = os.path.join(self.broker.dir, name)
        os.makedirs(folder)
        for f in ("kursy.txt", "kursy.dat"):
            shutil.copy(os.path.join(EXAMPLES, f), folder)
        env = {"RATEBOARD_COM1": self.broker.url(),
               "RATEBOARD_MQTT_CONFIG": self.broker.config(name, "office", keepalive=keepalive),
               "TERM": "xterm-256color", "LANG": "C.UTF-8"}
        self.tmux.start(name, folder, env, [RATEEDIT])
        return name

    def retained_row(self, row):
        payload = self.broker.retained("row/%02d" % row)
        self.assertIsNotNone(payload, f"row {row} not retained")
        return row_of(payload)

    def test_a_change_reaches_three_boards_and_a_second_editor_is_refused(self):
        ed = self.editor("office")
        self.tmux.wait_screen(ed, "F10 koniec")
        fx.wait_for(lambda: (self.broker.retained("editor") or "").startswith(
            "rateboard/1 editor online"), 10, "the editor's claim")
        # The start-up refresh reaches every board (the named rows of kursy.txt).
        _, buy, sell = self.retained_row(1)
        first = fx.row_frame(1, buy, sell)
        for a in self.agents:
            fx.wait_for(lambda a=a: first in a.read(), 10, a.name + " got row 1")
        time.sleep(0.5)
        for a in self.agents:
            a.take()
        # Enter, 4.15, Enter on the first cell: the buy rate of row 1.
        self.tmux.keys(ed, "Enter")
        time.sleep(0.2)
        self.tmux.keys(ed, "4.15", "Enter")
        fx.wait_for(lambda: self.retained_row(1)[1].strip().startswith("4.15"), 10,
                    lambda: "row 1 published as 4.15:\n" + self.tmux.screen(ed))
        row, buy, sell = self.retained_row(1)
        self.assertEqual(buy[:6], "  4.15")
        want = fx.row_frame(1, buy, sell)
        for a in self.agents:
            fx.wait_for(lambda a=a: a.read().endswith(want), 10,
                        lambda a=a: f"{a.name}: {list(a.read())} != {list(want)}")

        # A second editor on the same prefix is refused as on a held line.
        claim = self.broker.retained("editor")
        ed2 = self.editor("second")
        self.tmux.wait_screen(ed2, "kursy sieci edytuje inny program", 15)
        self.assertEqual(self.broker.retained("editor"), claim)
        self.tmux.keys(ed2, "F10")
        # F10 in the first: its claim goes "offline".
        self.tmux.keys(ed, "F10")
        fx.wait_for(lambda: self.broker.retained("editor") == "rateboard/1 editor offline", 10,
                    "the claim given up")

    def test_broker_stopped_while_editing_then_latest_values_with_no_key(self):
        ed = self.editor("office")
        self.tmux.wait_screen(ed, "F10 koniec")
        fx.wait_for(lambda: (self.broker.retained("editor") or "").startswith(
            "rateboard/1 editor online"), 10, "the editor's claim")
        time.sleep(1.0)
        self.broker.stop()
        for a in self.agents:
            a.wait_log("lost the broker")
            a.take()
        self.tmux.keys(ed, "Enter")
        time.sleep(0.2)
        self.tmux.keys(ed, "7.77", "Enter")
        self.tmux.wait_screen(ed, "brak połączenia z brokerem", 15)
        self.broker.start()
        # No key: the editor's catch-up and the agents' reconnect do the rest.
        fx.wait_for(lambda: "brak połączenia z brokerem" not in self.tmux.screen(ed), 30,
                    lambda: "the notice gone:\n" + self.tmux.screen(ed))
        row, buy, sell = self.retained_row(1)
        self.assertEqual(buy[:6], "  7.77")
        want = fx.row_frame(1, buy, sell)
        for a in self.agents:
            fx.wait_for(lambda a=a: want in a.read(), 20,
                        lambda a=a: f"{a.name} shows the latest row 1\n" + a.log())

    # The shortest keep-alive libmosquitto takes: the broker drops a client that sends
    # nothing for 1.5 of it (7.5 s).
    KEEPALIVE = 5

    def editor_client(self, since=0):
        """The editor's client id in the broker's log (head office's user, the short
        keep-alive), from the log's offset `since` on."""
        pattern = r"New client connected from \S+ as (\S+) \(p\d, c\d, k%d, u'office'\)" % \
            self.KEEPALIVE
        found = re.findall(pattern, self.broker.log()[since:])
        return found[-1] if found else None

    def watch_claims(self):
        """Every message on the claim's topic from now on, by mosquitto_sub (the reader)."""
        path = os.path.join(self.broker.dir, "claims.%d" % len(os.listdir(self.broker.dir)))
        out = open(path, "wb")
        proc = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.broker.port), "-u", "reader",
             "-P", self.broker.passwords["reader"], "-q", "1", "-t",
             self.broker.prefix + "/editor"], stdout=out, stderr=subprocess.DEVNULL,
            stdin=subprocess.DEVNULL, preexec_fn=fx._die_with_parent)
        out.close()
        self.addCleanup(fx.stop_process, proc)
        return lambda: open(path, errors="replace").read().splitlines()

    def claimed(self):
        return (self.broker.retained("editor") or "").startswith("rateboard/1 editor online")

    def test_an_idle_editor_keeps_its_claim_past_several_keepalives(self):
        ed = self.editor("office", keepalive=self.KEEPALIVE)
        self.tmux.wait_screen(ed, "F10 koniec")
        fx.wait_for(self.claimed, 10, "the editor's claim")
        client = self.editor_client()
        self.assertIsNotNone(client, self.broker.log())
        claim = self.broker.retained("editor")
        claims = self.watch_claims()
        fx.wait_for(lambda: claims() == [claim], 5, lambda: f"the claim read: {claims()}")
        # No key for four keep-alives: the editor's wait keeps the connection alive.
        time.sleep(4 * self.KEEPALIVE + 1)
        log = self.broker.log()
        tail = log[-3000:]
        self.assertNotIn("exceeded timeout", log, tail)
        self.assertNotIn(f"Client {client} disconnected", log, tail)
        self.assertGreaterEqual(log.count(f"Received PINGREQ from {client}"), 3, tail)
        self.assertEqual(claims(), [claim], "the claim never went offline")
        self.assertEqual(self.broker.retained("editor"), claim)
        # So a second editor on the same prefix is still refused.
        ed2 = self.editor("second", keepalive=self.KEEPALIVE)
        self.tmux.wait_screen(ed2, "kursy sieci edytuje inny program", 15)
        self.assertEqual(self.broker.retained("editor"), claim)
        # The first is still the editor: a change goes out on its connection.
        self.tmux.keys(ed, "Enter")
        time.sleep(0.2)
        self.tmux.keys(ed, "6.66", "Enter")
        fx.wait_for(lambda: self.retained_row(1)[1].strip().startswith("6.66"), 10,
                    lambda: "row 1 published as 6.66:\n" + self.tmux.screen(ed))
        log = self.broker.log()
        self.assertNotIn(f"Client {client} disconnected", log)
        self.assertEqual(log.count(f" as {client} "), 1, "one connection all along")

    def test_an_idle_editor_claims_again_after_the_broker_restarts(self):
        ed = self.editor("office", keepalive=self.KEEPALIVE)
        self.tmux.wait_screen(ed, "F10 koniec")
        fx.wait_for(self.claimed, 10, "the editor's claim")
        claim = self.broker.retained("editor")
        self.broker.stop()
        since = len(self.broker.log())
        self.broker.start()
        # No key: the editor's wait connects again and makes its claim again.
        fx.wait_for(lambda: self.editor_client(since) is not None, 15,
                    lambda: "the editor connected again:\n" + self.broker.log()[since:])
        client = self.editor_client(since)
        topic = self.broker.prefix + "/editor"
        fx.wait_for(lambda: re.search(r"Received PUBLISH from %s \(d0, q1, r1, m\d+, '%s'" % (
            re.escape(client), re.escape(topic)), self.broker.log()[since:]), 10,
            lambda: "the claim made again:\n" + self.broker.log()[since:])
        self.assertEqual(self.broker.retained("editor"), claim)
        # And kept past two keep-alives, still refusing a second editor.
        time.sleep(2 * self.KEEPALIVE + 1)
        self.assertNotIn("exceeded timeout", self.broker.log()[since:], self.broker.log()[-3000:])
        ed2 = self.editor("second", keepalive=self.KEEPALIVE)
        self.tmux.wait_screen(ed2, "kursy sieci edytuje inny program", 15)
        self.assertEqual(self.broker.retained("editor"), claim)

    def pane_pid(self, name):
        return int(self.tmux.tm("list-panes", "-t", name, "-F", "#{pane_pid}").stdout)

    def test_a_refused_editor_killed_leaves_the_claim_held(self):
        # The refused editor's last will ("offline") reaches the claim's topic when it dies
        # unannounced: the holder puts its claim back, so a third editor is still refused.
        ed = self.editor("office", keepalive=self.KEEPALIVE)
        self.tmux.wait_screen(ed, "F10 koniec")
        fx.wait_for(self.claimed, 10, "the editor's claim")
        claim = self.broker.retained("editor")
        claims = self.watch_claims()
        ed2 = self.editor("second", keepalive=self.KEEPALIVE)
        self.tmux.wait_screen(ed2, "kursy sieci edytuje inny program", 15)
        os.kill(self.pane_pid(ed2), 9)
        fx.wait_for(lambda: "rateboard/1 editor offline" in claims(), 10,
                    lambda: f"the dead editor's will: {claims()}")
        fx.wait_for(lambda: self.broker.retained("editor") == claim, 5,
                    lambda: f"the claim put back: {claims()}")
        ed3 = self.editor("third", keepalive=self.KEEPALIVE)
        self.tmux.wait_screen(ed3, "kursy sieci edytuje inny program", 15)
        self.assertEqual(self.broker.retained("editor"), claim)

    def test_the_editor_yields_to_a_later_claim_of_another(self):
        # Two editors that claimed at once (both saw the prefix free): the broker keeps the
        # later claim, and the editor whose claim was overwritten sends no more frames.
        ed = self.editor("office", keepalive=self.KEEPALIVE)
        self.tmux.wait_screen(ed, "F10 koniec")
        fx.wait_for(self.claimed, 10, "the editor's claim")
        other = 'rateboard/1 editor online who="branch-pc rateedit1 pid 4242"'
        self.assertEqual(self.broker.publish("editor", other, retain=True), 0)
        time.sleep(0.5)
        before = self.retained_row(1)
        self.tmux.keys(ed, "Enter")
        time.sleep(0.2)
        self.tmux.keys(ed, "5.55", "Enter")
        self.tmux.wait_screen(ed, "kursy sieci edytuje inny program", 15)
        self.assertEqual(self.retained_row(1), before)
        self.assertEqual(self.broker.retained("editor"), other)

    def test_a_user_without_publish_rights_is_told_so(self):
        # The broker acknowledges a publication its ACL refuses: the refusal in the
        # acknowledgement is the editor's notice and the tool's status, not "sent".
        for user in ("reader", "branch"):
            with self.subTest(user=user):
                folder = os.path.join(self.broker.dir, user)
                os.makedirs(folder)
                for f in ("kursy.txt", "kursy.dat"):
                    shutil.copy(os.path.join(EXAMPLES, f), folder)
                env = {"RATEBOARD_COM1": self.broker.url(),
                       "RATEBOARD_MQTT_CONFIG": self.broker.config(user, user),
                       "TERM": "xterm-256color", "LANG": "C.UTF-8"}
                self.tmux.start(user, folder, env, [RATEEDIT])
                self.tmux.wait_screen(user, "brak uprawnień do publikowania", 15)
                self.assertIsNone(self.broker.retained("row/01"))
                self.assertIsNone(self.broker.retained("editor"))
                tool_env = dict(os.environ, RATEBOARD_COM1=self.broker.url(),
                                RATEBOARD_MQTT_CONFIG=self.broker.config(user + "-tool", user))
                r = subprocess.run([BOARDCMD, "0", "1", "1.23", "4.56"], env=tool_env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
                self.assertEqual(r.returncode, 13, r.stderr)
                self.assertIn(b"does not let this user publish on rates/row/01", r.stderr)
                self.assertNotIn(b"folder", r.stderr)
                self.assertNotIn(self.broker.passwords[user].encode(), r.stderr)
                self.assertIsNone(self.broker.retained("row/01"))

    def test_an_editor_that_may_not_read_the_claims_claims_nothing(self):
        # A user that may publish under the prefix but not read it would never see another
        # editor's claim: the editor sends nothing and says why.
        folder = os.path.join(self.broker.dir, "writer")
        os.makedirs(folder)
        for f in ("kursy.txt", "kursy.dat"):
            shutil.copy(os.path.join(EXAMPLES, f), folder)
        env = {"RATEBOARD_COM1": self.broker.url(),
               "RATEBOARD_MQTT_CONFIG": self.broker.config("writer", "writer"),
               "TERM": "xterm-256color", "LANG": "C.UTF-8"}
        self.tmux.start("writer", folder, env, [RATEEDIT])
        self.tmux.wait_screen("writer", "brak uprawnień do odczytu", 15)
        # Its claim, which nobody could be refused by, taken back.
        self.assertEqual(self.broker.retained("editor"), "rateboard/1 editor offline")
        self.assertIsNone(self.broker.retained("row/01"))

    def test_boardcmd_upload_clock_and_speed(self):
        env = dict(os.environ, RATEBOARD_COM1=self.broker.url(),
                   RATEBOARD_MQTT_CONFIG=self.broker.config("tool", "office"))
        text = os.path.join(self.broker.dir, "message.txt")
        data = "Kurs dnia \u20ac".encode("cp852", errors="replace") + b"\r\n" + bytes(range(1, 30))
        with open(text, "wb") as f:
            f.write(data)
        def tool(*args):
            t0 = time.monotonic()
            r = subprocess.run([BOARDCMD, *args], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            # No board pauses on the publisher: an upload of five blocks is not 5 x 113 ms.
            self.assertLess(time.monotonic() - t0, 2.0, args)

        tool("0", "128", text)
        frames = fx.upload_frames(data)
        for a in self.agents:
            fx.wait_for(lambda a=a: a.read() == frames, 15,
                        lambda a=a: f"{a.name}: {list(a.read())} != {list(frames)}")
            a.take()
        tool("0", "41")
        tool("0", "127", "5", "20")
        for a in self.agents:
            got = a.wait_bytes(22)
            self.assertEqual(got[0], 40)  # the clock, from the agent's own
            self.assertEqual(got[11:], bytes([127, 130, 5, 20] + [0] * 6 + [131]))
        # A password over plain mqtt:// to another machine: refused, nothing sent.
        env["RATEBOARD_COM1"] = "mqtt://192.0.2.1/rates"
        r = subprocess.run([BOARDCMD, "0", "33"], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn(self.broker.passwords["office"].encode(), r.stderr)


if __name__ == "__main__":
    RATEEDIT, BOARDCMD, BOARDAGENT, EXAMPLES = (os.path.abspath(a) for a in sys.argv[1:5])
    del sys.argv[1:5]
    unittest.main(verbosity=2)
