"""The sender check under floods of another user, with the default rule and programs of
root that are processes of their own: `nobody` binding a port beside a socket of root,
sending and closing at once, never holds the daemon's loop, rewrites the items file at
will or fills the log, and never keeps out the registrations of a program beside whose
port it does not send; nor do lookups amid tens of thousands of sockets, nor copies of a
command sent over and over while it waits. It measures echo gaps: never run it beside
other tests. Needs root."""
import json
import os
import time
import unittest

import other_user
import peers
import root_programs
import sender_loads
from daemon_harness import Daemon
from echo_watch import EchoWatch

# Four times the aim of 0.1 s without an echo answered.
LONGEST_GAP = 0.4
# The least time between two writes of the items file.
WRITE_SPACING = 0.2
LOG_GROWTH = 64 * 1024

BED = root_programs.ModuleBed()
setUpModule, tearDownModule = BED.set_up, BED.tear_down


class SenderFloodTest(unittest.TestCase):
    def setUp(self):
        # The default rule at the default log level: the log's growth is measured.
        self.daemon = Daemon(config={"Update": {"program_check": None}})
        self.addCleanup(self.daemon.close)
        self.assertIsNotNone(self.daemon.start_running())
        self.assertTrue(peers.wait_answering(self.daemon), "the daemon never answered an echo")

    def held(self, process):
        self.addCleanup(process.close)
        return process

    def listed_program(self):
        """A program of root, a process of its own, that registered itself; (it, its item)."""
        path = root_programs.install(BED.built, os.path.join(self.daemon.dir, "program"))
        program = self.held(root_programs.Relay(path, self.daemon))
        item = peers.item(path, program.port, guard=2, ginterval=300)
        self.assert_taken(program, item)
        return program, item

    def assert_taken(self, program, item):
        answer = program.wait_answer(program.register(item))
        self.assertIsNotNone(answer, self.refusals())
        self.assertEqual((answer[0].get("result", 0), answer[0].get("data")), (0, b"ok"),
                         self.refusals())
        self.assertEqual(self.daemon.items_file(), peers.items_text([item]))

    def refusals(self):
        return "\n".join(line for line in self.daemon.log().splitlines()
                         if "refused" in line)[-3000:]

    def test_a_flood_beside_a_listed_programs_port_costs_the_daemon_little(self):
        program, item = self.listed_program()
        period, rounds = 0.3, 50
        flood = self.held(sender_loads.version_flood(BED.readable, self.daemon.port, item,
                                                     period, rounds))
        writes = sender_loads.Replacements(self.daemon.items_path)
        self.addCleanup(writes.close)
        log_before = os.path.getsize(self.daemon.log_path)
        with EchoWatch(self.daemon) as watch:
            flood.go()
            sent = flood.wait_sent(period * rounds + 20)
        seconds = watch.ended - watch.began
        self.assertEqual(sent, rounds)
        with self.subTest("echoes answered"):
            self.assertLess(watch.longest_gap(), LONGEST_GAP,
                            "%d echoes answered" % watch.answered())
        with self.subTest("items file written a few times a second"):
            self.assertLessEqual(writes.count(), seconds / WRITE_SPACING + 1)
        with self.subTest("log kept short"):
            self.assertLess(os.path.getsize(self.daemon.log_path) - log_before, LOG_GROWTH)
        # Beside a socket bound to one address nobody may change "ver" (and only that),
        # to one it sent.
        listed = json.loads(self.daemon.items_file())
        self.assertEqual([dict(entry, ver=item["ver"]) for entry in listed], [item])
        self.assertIn(listed[0]["ver"] - item["ver"], range(181))

    def test_a_programs_registrations_are_taken_amid_stop_guards_beside_a_root_socket(self):
        idle = root_programs.install(BED.built, os.path.join(BED.readable, "idle"))
        self.held(root_programs.Spawner(idle, 3000, user=other_user.NOBODY))
        self.held(sender_loads.EchoFlood(BED.readable, self.daemon.port))
        program, item = self.listed_program()
        # Any root process's socket bound to one address; no program of the daemon's.
        root = self.held(peers.UdpPeer(self.daemon.command_key))
        rounds, period = 12, 1.0
        attack = self.held(sender_loads.Beside(
            BED.readable, self.daemon.port, "127.0.0.2", root.port,
            [sender_loads.clear(sender_loads.echoes(100) +
                                [sender_loads.stop_guard(item["host"])])],
            0.025, int(rounds * period / 0.025)))
        attack.go()
        started = time.monotonic()
        for n in range(1, 11):
            time.sleep(max(0.0, started + n * period - time.monotonic()))
            # Odd rounds need the program's process found, even ones only its port.
            item = dict(item, **({"interval": item["interval"] + 60} if n % 2 else
                                 {"ver": item["ver"] + 1}))
            with self.subTest(registration=n):
                self.assert_taken(program, item)
        self.assertTrue(self.daemon.wait_log("program:%s,from:127.0.0.2:%d," % (
            item["host"], root.port)), "the stop guards were refused")

    def test_lookups_amid_many_sockets_leave_the_echoes_going(self):
        holders = sender_loads.SocketHolders(BED.readable, 3, 19000)
        self.addCleanup(holders.close)
        self.assertEqual(holders.held, 57000)
        # The daemon ends first: a lookup still walking the sockets would hold up their close.
        self.addCleanup(self.daemon.close_process)
        period, rounds = 0.0005, 6000
        sender = self.held(sender_loads.new_port_registrations(BED.readable, self.daemon.port,
                                                               period, rounds))
        with EchoWatch(self.daemon) as watch:
            sender.go()
            sent = sender.wait_sent(period * rounds + 30)
        self.assertGreater(sent, rounds * 0.9, "registrations from new sockets")
        self.assertLess(watch.longest_gap(), LONGEST_GAP,
                        "%d echoes answered, %d sockets held" % (watch.answered(), holders.held))

    def test_a_registration_sent_over_and_over_from_many_ports_leaves_the_echoes_going(self):
        # Lookups amid 40,000 sockets leave many ports unlooked-up for the wait's 5 s, while
        # each of them sends its registration again and again: their copies wait with them.
        # The holders' ports lie below the range from which the sender's sockets take theirs.
        holders = sender_loads.SocketHolders(BED.readable, 2, 15000)
        self.addCleanup(holders.close)
        seconds = 7
        sender = self.held(sender_loads.Resent(BED.readable, self.daemon.port, 10000, 1000,
                                               seconds, 20000))
        self.addCleanup(self.daemon.close_process)
        with EchoWatch(self.daemon) as watch:
            sender.go()
            sent = sender.wait_sent(seconds + 30)
        self.assertIsNotNone(sent)
        self.assertLess(watch.longest_gap(), LONGEST_GAP,
                        "%d echoes answered, %d registrations sent" % (watch.answered(), sent))
        self.assertIn("rule:busy\n", self.daemon.log(), "some waited past the wait's bound")
        self.assertEqual(self.daemon.items_file() or "null\n", "null\n")


if __name__ == "__main__":
    unittest.main()
