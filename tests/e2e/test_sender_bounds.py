"""Bounds of the sender check that no legitimate program meets: a registration that changes
only "ver" is refused beside a socket connected elsewhere, as any other command is; and
programs that register together, each twice, are all taken, none refused for want of a
lookup. Needs root."""
import json
import os
import re
import signal
import subprocess
import unittest

import other_user
import peers
import root_programs
import sender_loads
from daemon_harness import Daemon, wait_until
from test_local_users import BORROWER

BED = root_programs.ModuleBed()
setUpModule, tearDownModule = BED.set_up, BED.tear_down


class ConnectedSocketTest(unittest.TestCase):
    """A listed program that has ended, its port held by a process of its file whose
    socket is connected to a name server, as while it looks a name up."""

    def setUp(self):
        self.daemon = Daemon(config={"System": {"loglevel": 0}, "Update": {"program_check": None}})
        self.addCleanup(self.daemon.close)
        path = root_programs.install(BED.built, os.path.join(self.daemon.dir, "program"))
        self.root = root_programs.Connected(path, "127.0.0.1", 53)
        self.addCleanup(self.root.close)
        self.item = peers.item(path, self.root.port, guard=2, ginterval=300)
        with open(self.daemon.items_path, "w") as f:
            f.write(peers.items_text([self.item]))
        self.assertIsNotNone(self.daemon.start_running())
        self.assertTrue(peers.wait_answering(self.daemon), "the daemon never answered an echo")

    def test_a_version_only_registration_beside_it_is_refused(self):
        command = {"action": peers.ACTION_UPSERVICE_REGHOST,
                   "data": json.dumps(dict(self.item, ver=1))}
        refusal = re.compile(r"\[ERROR\]: Command refused[^\n]*:%d,program:%s,from:127\.0\.0\.2:%d,"
                             r"(uid:%d|rule:the port's sockets are connected elsewhere)\n" % (
                                 command["action"], re.escape(self.item["host"]),
                                 self.root.port, other_user.NOBODY))
        # Held still, the daemon meets the connected socket alone; else maybe nobody's too.
        # Each under an exchangeid of its own: a copy of a recent command is not carried out.
        for count, held_still in enumerate((True, False), 1):
            with self.subTest(held_still=held_still):
                self.send_beside(dict(command, exchangeid=77 + count), held_still)
                self.assertTrue(wait_until(lambda: len(refusal.findall(self.daemon.log())) >= count,
                                           5), self.daemon.log()[-3000:])
                self.assertEqual(self.daemon.items_file(), peers.items_text([self.item]))
        self.assertIn("rule:the port's sockets are connected elsewhere", refusal.findall(
            self.daemon.log())[0])

    def send_beside(self, command, held_still):
        """Sends command as nobody from 127.0.0.2 at root's port, behind 100 echoes, and
        closes at once."""
        if held_still:
            os.kill(self.daemon.proc.pid, signal.SIGSTOP)
        try:
            subprocess.run(other_user.as_nobody(BORROWER, BED.readable, self.daemon.port,
                                                self.root.port, json.dumps([command]), 100,
                                                "own"), timeout=10, check=True)
        finally:
            if held_still:
                os.kill(self.daemon.proc.pid, signal.SIGCONT)


class StartTogetherTest(unittest.TestCase):
    """Sockets of root, taken from any program with program_check = 0."""

    def setUp(self):
        self.daemon = Daemon(config={"System": {"loglevel": 0}})
        self.addCleanup(self.daemon.close)
        self.assertIsNotNone(self.daemon.start_running())
        self.assertTrue(peers.wait_answering(self.daemon), "the daemon never answered an echo")

    def test_programs_that_register_twice_together_are_all_taken(self):
        burst = sender_loads.RegistrationBurst(self.daemon, 20)
        self.addCleanup(burst.close)
        answers, _ = burst.run()
        refusals = [line for line in self.daemon.log().splitlines() if "refused" in line]
        self.assertEqual([(answer.get("result", 0), answer.get("data")) if answer else None
                          for answer in answers], [(0, b"ok")] * 40, "\n".join(refusals))
        listed = json.loads(self.daemon.items_file())
        self.assertEqual(sorted(listed, key=lambda entry: entry["host"]),
                         sorted(burst.last_items(), key=lambda entry: entry["host"]))


if __name__ == "__main__":
    unittest.main()
