"""A program that serves its socket for a moment and then waits on something else in one
blocking call, over and over (a slow backend, a resolver's time-out), answers every probe
it reads; while nobody floods its port, 2,000 datagrams a second, its queue is full and the
daemon's probes are dropped, and during a wait it shows no progress: the restart that looks
at it never ends it. Programs of root with locks of their own, the default rule, no server
reachable, "ginterval" 1."""
import time
import unittest

from daemon_harness import process_gone
from locked_bed import LockedProgramCase, skip_unless_root
from sender_loads import PortFlood

# The slow program: 0.2 s of serving, then 9 s in one call; and how long nobody floods its
# port, and longer while no restart has looked at it yet: a probe is answered when one of its
# sends finds room in the queue while the program reads, so four unanswered in a row (what
# starts a restart) come after a time that varies.
SERVE = [0.2, 9]
FLOOD_SECONDS = 150
LOOK_SECONDS = 300


def setUpModule():
    skip_unless_root()


class SlowProgramTest(LockedProgramCase):
    def test_a_slow_program_under_a_flood_of_its_port_is_never_signalled(self):
        program, pid = self.program("slow", serve=SERVE)
        flood = PortFlood(self.wire, program.registrations()[-1][1])
        self.addCleanup(flood.close)
        flood.go()
        began = time.monotonic()
        while (time.monotonic() < began + FLOOD_SECONDS or
               (self.nothing_ended(program) is None and
                time.monotonic() < began + LOOK_SECONDS)):
            self.assertEqual(program.signals(), [], self.daemon.log()[-5000:])
            self.assertFalse(process_gone(pid))
            time.sleep(1)
        flood.close()
        log = self.daemon.log()
        self.assertEqual(program.signals(), [], log[-5000:])
        self.assertFalse(process_gone(pid))
        self.assertEqual(program.instances(), [pid], "the same instance throughout")
        self.assertNotIn("so end it:", log)
        # Not for want of a look: its probes went unanswered and a restart looked at it.
        self.assertIsNotNone(self.nothing_ended(program),
                             "no restart looked at it in %d s\n%s" % (LOOK_SECONDS, log[-5000:]))


if __name__ == "__main__":
    unittest.main()
