"""Thousands of sockets of nobody at other addresses on a hung program's port keep nothing
from being ended: the restart asks the kernel only for the socket that takes the port's
datagrams at 127.0.0.1. Programs of root with locks of their own, the default rule, no
server reachable, "ginterval" 1."""
import time
import unittest

from crowd import Crowd
from daemon_harness import process_gone, wait_until
from locked_bed import HANG_BOUND, LockedProgramCase, skip_unless_root

# More sockets of nobody at other addresses on a hung program's port than one lookup of
# the port's own sockets would read.
CROWD = 4097


def setUpModule():
    skip_unless_root()


class CrowdedHungProgramTest(LockedProgramCase):
    def test_sockets_of_another_user_at_other_addresses_keep_nothing_from_being_ended(self):
        program, pid = self.program("crowded")
        port = [entry[1] for entry in program.registrations() if entry[0] == pid][-1]
        crowd = Crowd(self.daemon.port, self.wire, processes=1, sockets=CROWD, senders=0,
                      port=port)
        self.addCleanup(crowd.close)
        crowd.start()
        program.hang(pid)
        since = time.monotonic()
        self.assertTrue(wait_until(lambda: self.replaced(program, pid), HANG_BOUND, step=0.5),
                        self.daemon.log()[-5000:])
        self.assertLess(time.monotonic() - since, HANG_BOUND)
        log = self.daemon.log()
        self.assertTrue(process_gone(pid))
        self.assertEqual([number for _, number, _ in program.signals(pid)], [15], log[-5000:])
        self.assertEqual(program.starts()[-1][1], "-", "never two instances at once")
        self.assertIn("[WARNING]: The program is hung, so end it:%s,processes:%d\n"
                      % (program.executable, pid), log)
        self.assertNotIn("Nothing of the program is ended:" + program.executable, log)


if __name__ == "__main__":
    unittest.main()
