"""A port crowded by another user: `nobody` holds 80,000 UDP sockets on one port, each on
an address of its own, and sends registrations from 100 of them in turn. Each is refused
without the daemon's loop stopping for the lookup of the port's sockets: echoes of other
senders keep being answered. Needs root."""
import os
import unittest

import peers
from crowd import Crowd
from daemon_harness import Daemon
from echo_watch import EchoWatch
import other_user

REFUSED = "Command refused, its sender is neither root nor the daemon's user:"
PROCESSES = 5
SOCKETS = 16000
SENDERS = 100
PERIOD = 0.1


class CrowdedPortTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("only root can send as another user")
        self.folder = other_user.wire_folder()
        self.addCleanup(other_user.remove_wire_folder, self.folder)
        self.daemon = Daemon(config={"System": {"loglevel": 0}})
        self.addCleanup(self.daemon.close)
        self.guarded = peers.Program(self.daemon.command_key, self.daemon.port)
        self.addCleanup(self.guarded.close)
        self.item = peers.item("/opt/a/bin/a", self.guarded.port, guard=3, ginterval=1)
        with open(self.daemon.items_path, "w") as f:
            f.write(peers.items_text([self.item]))
        self.assertIsNotNone(self.daemon.start_running())
        self.assertTrue(peers.wait_answering(self.daemon), "the daemon never answered an echo")

    def test_registrations_from_a_crowded_port_leave_the_echoes_going(self):
        crowd = Crowd(self.daemon.port, self.folder, PROCESSES, SOCKETS, SENDERS, PERIOD)
        self.addCleanup(crowd.close)
        # The daemon ends first: a lookup still walking the port's sockets would hold up the
        # close of each of them.
        self.addCleanup(self.daemon.close_process)
        crowd.start()
        with EchoWatch(self.daemon) as watch:
            crowd.send()
            sent = crowd.wait_sent(SENDERS * PERIOD + 10)
        self.assertEqual(sent, SENDERS)
        # The first registration's sender, 127.1.0.1, is refused as the user it is.
        self.assertTrue(self.daemon.wait_log("[ERROR]: %s%d,program:%s,from:127.1.0.1:%d,uid:%d\n" % (
            REFUSED, peers.ACTION_UPSERVICE_REGHOST, "/opt/crowd0/bin/crowd", crowd.port,
            other_user.NOBODY)), self.daemon.log()[-3000:])
        self.assertLess(watch.longest_gap(), 0.5, "%d echoes answered" % watch.answered())
        self.assertEqual(self.daemon.items_file(), peers.items_text([self.item]))


if __name__ == "__main__":
    unittest.main()
