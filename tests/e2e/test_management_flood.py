"""Version checks of the management port without end: 248 connections from 8 loopback
addresses ask "/checkUpdate" of one guarded program again and again while the node server
does not answer. They all wait for one check of that program, so the log hardly grows,
the program's probes go on and it is never started again, and another address is
answered throughout. (8 addresses of 31 connections each leave the port 8 of its 256
connections: 32 from each would hold them all, whatever they asked.)"""
import os
import time
import unittest

import management
import packages
import peers
from daemon_harness import Daemon, wait_until
from request_flood import RequestFlood

FLOOD_ADDRESSES = ["127.0.0.%d" % n for n in range(1, 9)]
PER_ADDRESS = 31
FLOOD_SECONDS = 6
CHECK = management.get_request("/checkUpdate?sid=1")
STATUS = management.get_request("/queryUpdateStatus?sid=1")


class ManagementFloodTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon()
        self.addCleanup(self.daemon.close)
        # The lists name a node server on the discard port, where nothing answers.
        self.family = peers.serve_family(self.daemon, list_text=peers.server_list(9))
        self.addCleanup(self.family.close)
        self.assertIsNotNone(self.daemon.start_running(), self.daemon.log())
        self.assertTrue(peers.wait_answering(self.daemon))
        self.family.wait_for(peers.ACTION_QUERY_SERVERLIST, timeout=10)
        self.program = peers.Program(self.daemon.command_key, self.daemon.port)
        self.addCleanup(self.program.close)
        self.folder = os.path.join(self.daemon.dir, "program")
        item = peers.item(os.path.join(self.folder, "program"), self.program.port, guard=2,
                          ginterval=1, interval=3600)
        packages.install_program(self.folder, self.daemon, item, item["ver"])
        answer = self.program.register(item)
        self.assertEqual(answer and answer.get("data"), b"ok", answer)
        self.assertTrue(wait_until(lambda: self.program.probes() >= 1, 5))

    def status_from_elsewhere(self):
        reply = management.exchange(self.daemon.port, STATUS, source="127.0.0.9", timeout=5)
        return management.Client.json(reply) if reply else None

    def test_a_flood_of_checks_waits_for_one_check_and_leaves_guarding_alone(self):
        before = os.path.getsize(self.daemon.log_path)
        probes = self.program.probes()
        answered = []
        with RequestFlood(self.daemon.port, CHECK, FLOOD_ADDRESSES, PER_ADDRESS) as flood:
            began = time.monotonic()
            while time.monotonic() - began < FLOOD_SECONDS:
                time.sleep(1)
                answered.append(self.status_from_elsewhere())
        grown = os.path.getsize(self.daemon.log_path) - before
        self.assertLess(grown, 1024 * 1024, "%d bytes of log, %d replies" % (grown, flood.replies))
        self.assertTrue(all(reply and reply["success"] for reply in answered), answered)
        self.assertGreaterEqual(self.program.probes(), probes + FLOOD_SECONDS - 2)
        self.assertEqual(packages.journal(self.folder), [], "the program was started again")
        self.assertNotIn("try to restart the host", self.daemon.log())


if __name__ == "__main__":
    unittest.main()
