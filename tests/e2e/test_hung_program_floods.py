"""Under nobody's flood of its port, whose queue it fills and whose probes are dropped, a
hung program is ended only once 30 s of samples show no progress, and then replaced.
Programs of root with locks of their own, the default rule, no server reachable,
"ginterval" 1."""
import time
import unittest

from daemon_harness import process_gone, wait_until
from locked_bed import HANG_BOUND, LockedProgramCase, skip_unless_root
from sender_loads import PortFlood

# The hang's bound, 30 s of samples more. Four probes go unanswered, 60 s at the least,
# before the restart's first sample, and nothing is ended until 30 s of samples after it.
FLOODED_HANG_BOUND = HANG_BOUND + 30
UNANSWERED = 60
WATCHED = 30


def setUpModule():
    skip_unless_root()


class FloodedHungProgramTest(LockedProgramCase):
    def test_a_hung_program_under_a_flood_is_ended_after_30_s_of_samples(self):
        program, pid = self.program("flooded")
        flood = PortFlood(self.wire, program.registrations()[-1][1])
        self.addCleanup(flood.close)
        flood.go()
        program.hang(pid)
        since, hung_at = time.monotonic(), time.time()
        not_yet = ("[WARNING]: Nothing of the program is ended yet:%s,why:its socket"
                   % program.executable)
        seen = []

        def replaced():
            if not seen and not_yet in self.daemon.log():
                seen.append(time.time())
            return self.replaced(program, pid)
        self.assertTrue(wait_until(replaced, FLOODED_HANG_BOUND, step=0.5),
                        self.daemon.log()[-5000:])
        self.assertLess(time.monotonic() - since, FLOODED_HANG_BOUND)
        log = self.daemon.log()
        self.assertTrue(process_gone(pid))
        signals = program.signals(pid)
        self.assertEqual([number for _, number, _ in signals], [15], log[-5000:])
        self.assertTrue(seen, log[-5000:])
        # Measured from the hang, which comes before every sample, and not from the line,
        # which the test may read late on a busy machine.
        self.assertGreater(signals[0][2] - hung_at, UNANSWERED + WATCHED - 2,
                           "nothing is ended before 30 s of samples")
        self.assertEqual(program.starts()[-1][1], "-", "never two instances at once")
        self.assertIn("[WARNING]: The program is hung, so end it:%s,processes:%d\n"
                      % (program.executable, pid), log)


if __name__ == "__main__":
    unittest.main()
