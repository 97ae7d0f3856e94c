"""The log that other senders cause stays small at every level: with the default rule and
`nobody` as the sender, an echo flood at the lowest level, whose every command and answer
would be traced, and refusals that each name another program by a long path, each from a
socket of its own, at the default level. The echoes of another sender are answered
throughout. It measures echo gaps: never run it beside other tests. Needs root."""
import os
import time
import unittest

import root_programs
import sender_loads
from daemon_harness import Daemon
from echo_watch import EchoWatch
from peers import wait_answering

FLOOD_SECONDS = 10
# Four times the aim of a gap under 62 ms between echoes answered.
LONGEST_GAP = 0.25

BED = root_programs.ModuleBed()
setUpModule, tearDownModule = BED.set_up, BED.tear_down


class LogBudgetTest(unittest.TestCase):
    def start(self, level):
        daemon = Daemon(config={"System": {"loglevel": level}, "Update": {"program_check": None}})
        self.addCleanup(daemon.close)
        self.assertIsNotNone(daemon.start_running())
        self.assertTrue(wait_answering(daemon), daemon.log())
        return daemon

    def log_size(self, daemon):
        return os.path.getsize(daemon.log_path)

    def test_an_echo_flood_at_the_lowest_level_grows_the_log_little(self):
        daemon = self.start(0)
        flood = sender_loads.EchoFlood(BED.readable, daemon.port, in_flight=8)
        self.addCleanup(flood.close)
        before = self.log_size(daemon)
        with EchoWatch(daemon) as watch:
            time.sleep(FLOOD_SECONDS)
        grown = self.log_size(daemon) - before
        flood.close()
        answered = int(flood.wait_line("answered ", 10).split()[1])
        self.assertGreater(answered, 1000, "the flood was answered")
        self.assertLess(grown, 128 * 1024, "%d echoes of nobody answered" % answered)
        self.assertLess(watch.longest_gap(), LONGEST_GAP, "%d echoes answered" % watch.answered())
        self.assertIn("Left out similar lines:", daemon.log())

    def test_refusals_naming_other_programs_by_long_paths_grow_the_log_little(self):
        daemon = self.start(1)
        flood = sender_loads.NamingFlood(BED.readable, daemon.port, 0.002, FLOOD_SECONDS * 500)
        self.addCleanup(flood.close)
        before = self.log_size(daemon)
        flood.go()
        self.assertIsNotNone(flood.wait_sent(FLOOD_SECONDS + 30))
        time.sleep(0.5)  # the last refusals
        grown = self.log_size(daemon) - before
        self.assertLess(grown, 48 * 1024)
        self.assertIn(",program:/opt/ppp", daemon.log(), "the refusals were logged")


if __name__ == "__main__":
    unittest.main()
