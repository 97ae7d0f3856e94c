"""A guarded program that answers every probe late, while no server name resolves (the
built-in query servers): discovery fails again and again, and the program, answering each
probe before its first send is repeated, is never started again."""
import time
import unittest

from daemon_harness import Daemon, wait_until
from guarded_program import RESTART_BOUND, start_registered

DELAY = 2.5  # the exchange repeats a probe after 3 s
FAILED_DISCOVERY = "[ERROR]: Find server address failed,"
DISCOVERIES = 5


class LateAnswersTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon(config={"System": {"loglevel": 0, "servers": None},
                                     "Update": {"program_check": None}})
        self.addCleanup(self.daemon.close)
        self.assertIsNotNone(self.daemon.start_running())

    def failed_discoveries(self):
        return self.daemon.log().count(FAILED_DISCOVERY)

    def test_a_program_answering_every_probe_late_is_never_started_again(self):
        program, pid = start_registered(self, "late program", delay=DELAY)
        answering_since = time.time()
        # Discoveries fail about 20 s apart; and a program that stops answering is started
        # again within RESTART_BOUND seconds.
        self.assertTrue(wait_until(lambda: self.failed_discoveries() >= DISCOVERIES and
                                   time.time() - answering_since >= RESTART_BOUND,
                                   RESTART_BOUND + 60, step=0.5),
                        "%d failed discoveries" % self.failed_discoveries())
        self.assertEqual(len(program.runs()), 1, self.daemon.log()[-3000:])
        answered = len(program.probed(pid))
        self.assertTrue(wait_until(lambda: len(program.probed(pid)) > answered, 10),
                        "still probed")


if __name__ == "__main__":
    unittest.main()
