"""The log that other senders cause stays small at every level: with the default rule and
`nobody` as the sender, an echo flood at the lowest level, whose every command and answer
would be traced, refusals that each name another program by a long path, each from a
socket of its own, and refusals that name each of 20 listed programs, at the default level.
The echoes of another sender are answered throughout; every line left out is counted
within seconds, also when no further line comes. It measures echo gaps: never run it beside
other tests. Needs root."""
import os
import re
import time
import unittest

import root_programs
import sender_loads
from daemon_harness import Daemon
from echo_watch import EchoWatch
import peers
from peers import wait_answering

FLOOD_SECONDS = 10
# Four times the aim of a gap under 62 ms between echoes answered.
LONGEST_GAP = 0.25
# Four times the aim of a count within 2.5 s of the lines left out.
COUNTED_WITHIN = 10
COUNT = re.compile(r"^\[\w+\]: Left out similar lines:(\d+),like:(.*?)(?:,for:(.*))?$", re.M)


def counts(log, kind):
    """The programs named by the count lines of kind, and how many more they counted."""
    named, more = [], 0
    for _, like, names in COUNT.findall(log):
        if like != kind or not names:
            continue
        parts = names.split(",")
        if parts[-1].startswith("and ") and parts[-1].endswith(" more"):
            more += int(parts.pop()[4:-5])
        named += parts
    return named, more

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

    def growth(self, daemon, flood):
        """How much the log grew while flood was sent, with its last refusals."""
        self.addCleanup(flood.close)
        before = self.log_size(daemon)
        flood.go()
        self.assertIsNotNone(flood.wait_sent(FLOOD_SECONDS + 30))
        time.sleep(0.5)  # the last refusals
        return self.log_size(daemon) - before

    def test_refusals_naming_other_programs_by_long_paths_grow_the_log_little(self):
        daemon = self.start(1)
        flood = sender_loads.NamingFlood(BED.readable, daemon.port, 0.002, FLOOD_SECONDS * 500)
        self.assertLess(self.growth(daemon, flood), 48 * 1024)
        self.assertIn(",program:/opt/ppp", daemon.log(), "the refusals were logged")

    def test_refusals_naming_twenty_listed_programs_grow_the_log_little(self):
        daemon = self.start(1)
        paths, programs, answers = sender_loads.listed_programs(BED.built, daemon, 20)
        for program in programs:
            self.addCleanup(program.close)
        self.assertEqual(root_programs.results(answers), [0] * 20, daemon.log()[-3000:])
        # From one socket of nobody, 50 datagrams a second, each naming every program.
        flood = sender_loads.naming_listed(BED.readable, daemon.port, paths, 0.02,
                                           FLOOD_SECONDS * 50)
        self.assertLess(self.growth(daemon, flood), 48 * 1024)
        log = daemon.log()
        refused = "[ERROR]: Command refused, its sender is neither root nor the daemon's user:5915,"
        for path in paths:
            self.assertIn(refused + "program:%s," % path, log, "each program had its lines")

    def test_refusals_of_twenty_new_programs_at_once_are_all_named_or_counted(self):
        daemon = self.start(1)
        # Twenty processes of one program, each registering another program, none of which
        # runs: each registration is refused by the rule.
        relay = root_programs.install(BED.built, os.path.join(daemon.dir, "relay"))
        hosts = [root_programs.install(BED.built, os.path.join(daemon.dir, "new-%d" % n))
                 for n in range(20)]
        programs = [root_programs.Relay(relay, daemon) for _ in hosts]
        for program in programs:
            self.addCleanup(program.close)
        items = [peers.item(host, program.port, guard=2, ginterval=300)
                 for host, program in zip(hosts, programs)]
        started, answers = root_programs.register_at_once(programs, items)
        self.assertEqual(root_programs.results(answers), [46] * 20, daemon.log()[-3000:])

        def accounted():
            log = daemon.log()
            written = {host for host in hosts if "Command refused:5915,program:%s," % host in log}
            named, more = counts(log, "Command refused:")
            return len(written | (set(named) & set(hosts))) + more
        while accounted() < 20 and time.monotonic() - started < COUNTED_WITHIN:
            time.sleep(0.1)
        self.assertEqual(accounted(), 20, daemon.log()[-4000:])
        self.assertLess(time.monotonic() - started, COUNTED_WITHIN)


if __name__ == "__main__":
    unittest.main()
