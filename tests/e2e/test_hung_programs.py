"""A program that hangs (it reads and answers nothing, and keeps its socket and its lock)
keeps every start of the guard's restart out with "Already running.": the restart ends it
once the kernel shows it hung, and a new instance registers, whoever started the one that
hung, by hand or an earlier run of the daemon, never two instances at once. A process of
the same file that holds no socket of the port, and a socket of nobody beside the port,
are left alone. Programs of root with locks of their own, the default rule, no server
reachable, "ginterval" 1."""
import os
import time
import unittest

from daemon_harness import process_gone, wait_until
from locked_bed import HANG_BOUND, SUCCESS, LockedProgramCase, skip_unless_root


def setUpModule():
    skip_unless_root()


class HungProgramTest(LockedProgramCase):
    def test_a_hung_instance_is_ended_whoever_started_it(self):
        by_hand, by_hand_pid = self.program("by-hand")
        earlier, _ = self.program("earlier-run")
        # An earlier run of the daemon starts the instance that will hang, and ends.
        self.assertEqual(self.restart(earlier), SUCCESS, self.daemon.log()[-3000:])
        earlier_pid = earlier.instances()[-1]
        self.assertTrue(wait_until(lambda: earlier.registered(earlier_pid), 5))
        self.assertEqual(self.daemon.stop(), 0)
        self.start_daemon()
        idle = by_hand.start_by_hand("idle")
        self.assertTrue(wait_until(lambda: by_hand.idle(), 10))
        port = by_hand.registrations()[-1][1]
        holder = self.beside(port)

        hung = {by_hand: by_hand_pid, earlier: earlier_pid}
        for program, pid in hung.items():
            program.hang(pid)
        since = time.monotonic()

        def new_instance(program):
            return [pid for pid in program.instances()
                    if pid != hung[program] and program.registered(pid)]
        self.assertTrue(wait_until(lambda: all(new_instance(p) for p in hung), HANG_BOUND,
                                   step=0.5), self.daemon.log()[-5000:])
        seconds = time.monotonic() - since
        log = self.daemon.log()
        for program, pid in hung.items():
            with self.subTest(program=os.path.basename(program.folder)):
                self.assertTrue(process_gone(pid))
                self.assertEqual([number for _, number, _ in program.signals(pid)], [15],
                                 (program.signals(), log[-5000:]))
                self.assertEqual(program.starts()[-1][1], "-", "never two instances at once")
                self.assertIn("[WARNING]: The program is hung, so end it:%s,processes:%d\n"
                              % (program.executable, pid), log)
        self.assertLess(seconds, HANG_BOUND)
        self.assertIsNone(idle.poll(), "the process of the same file without the socket runs")
        self.assertEqual(by_hand.signals(by_hand.idle()[0]), [])
        self.assertIsNone(holder.poll(), "nobody's socket beside the port is left alone")


if __name__ == "__main__":
    unittest.main()
