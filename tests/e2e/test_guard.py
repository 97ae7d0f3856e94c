"""Guarding against the real daemon: probes, restarts and stop guard, with a fake
guarded program whose executable is a small script."""
import json
import time
import unittest

import peers
from daemon_harness import Daemon, wait_until
from guarded_program import start_registered


class GuardCase(unittest.TestCase):
    config = {"System": {"loglevel": 0}}

    def setUp(self):
        self.daemon = Daemon(config=self.config)
        self.server = peers.serve_family(self.daemon, list_text=peers.server_list(9))
        self.assertIsNotNone(self.daemon.start_running())
        self.assertTrue(peers.wait_answering(self.daemon))
        self.programs = []

    def tearDown(self):
        for program in self.programs:
            program.close()
        self.server.close()
        self.daemon.close()

    def program(self):
        program = peers.Program(self.daemon.command_key, self.daemon.port)
        self.programs.append(program)
        return program

    def probe_times(self, program):
        with program.lock:
            return [t for c, _, t in program.received if c.get("action") == peers.ACTION_UPSERVICE_GUARD]


class ProbeTest(GuardCase):
    def test_probes_follow_ginterval_at_the_programs_port(self):
        program = self.program()
        program.register(peers.item("/opt/a/bin/a", program.port, guard=2, ginterval=1))
        self.assertTrue(wait_until(lambda: len(self.probe_times(program)) >= 4, 15))
        times = self.probe_times(program)
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertTrue(all(0.5 < gap < 3 for gap in gaps[1:]), gaps)

    def test_a_new_registration_moves_the_probes_to_the_new_port(self):
        first = self.program()
        second = self.program()
        item = peers.item("/opt/a/bin/a", first.port, guard=2, ginterval=1)
        first.register(item)
        self.assertTrue(wait_until(lambda: self.probe_times(first), 10))
        first.register(dict(item, port=second.port))
        self.assertTrue(wait_until(lambda: len(self.probe_times(second)) >= 2, 10))

    def test_removal_ends_the_probes(self):
        program = self.program()
        program.register(peers.item("/opt/a/bin/a", program.port, guard=2, ginterval=1))
        self.assertTrue(wait_until(lambda: self.probe_times(program), 10))
        program.notify(peers.ACTION_UPSERVICE_REMOVESOFT, "/opt/a/bin/a")
        self.assertTrue(self.daemon.wait_log("Remove soft from update service:/opt/a/bin/a"))
        time.sleep(0.5)
        count = len(self.probe_times(program))
        time.sleep(2.5)
        self.assertEqual(len(self.probe_times(program)), count, "no probe after the removal")

    def test_an_error_answer_ends_the_cycle_until_the_program_registers_again(self):
        program = self.program()
        program.answer_probes = 45
        item = peers.item("/opt/a/bin/a", program.port, guard=2, ginterval=1)
        program.register(item)
        self.assertTrue(self.daemon.wait_log("Wait guard response error:"))
        count = len(self.probe_times(program))
        time.sleep(2.5)
        self.assertEqual(len(self.probe_times(program)), count, "the cycle has ended")
        program.answer_probes = True
        program.register(item)
        self.assertTrue(wait_until(lambda: len(self.probe_times(program)) >= count + 2, 10))


class StopGuardTest(GuardCase):
    config = {"System": {"loglevel": 0, "forceguard": 0}}

    def test_stop_guard_clears_the_guard_bit_and_ends_the_probes(self):
        program = self.program()
        item = peers.item("/opt/a/bin/a", program.port, guard=3, ginterval=1)
        program.register(item)
        self.assertTrue(wait_until(lambda: self.probe_times(program), 10))
        for _ in range(2):  # a second request leaves the bit cleared
            program.notify(peers.ACTION_UPSERVICE_STOPGUARD, "/opt/a/bin/a")
            self.assertTrue(wait_until(
                lambda: self.daemon.items_file() == peers.items_text([dict(item, guard=1)]), 5),
                self.daemon.items_file())
        time.sleep(0.5)
        count = len(self.probe_times(program))
        time.sleep(2.5)
        self.assertEqual(len(self.probe_times(program)), count, "no probe after stop guard")


class RestartTest(GuardCase):
    """A guarded program that is a process of its own, under the default rule: it registers
    itself, and the starts of the daemon register it anew."""

    config = {"System": {"loglevel": 0}, "Update": {"program_check": None}}

    def test_a_silent_program_is_restarted_until_it_registers_again(self):
        program, first = start_registered(self)

        # Silent from now on, and the starts of the daemon do not register it.
        program.stop_registering()
        program.silence(first)
        silent_since = time.time()
        self.assertTrue(wait_until(lambda: len(program.runs()) > 1, 120),
                        self.daemon.log()[-3000:])
        first_start = program.runs()[1] - silent_since
        # Four probes of six sends each go unanswered before the first start.
        self.assertTrue(60 < first_start < 100, first_start)

        # A start a second after the last one ended; each start of the interpreter may take
        # seconds on a busy machine.
        self.assertTrue(wait_until(lambda: len(program.runs()) >= 4, 30),
                        (program.runs(), self.daemon.log()[-3000:]))
        notices = wait_until(lambda: program.notes("notices")[1:], 5)
        self.assertTrue(notices, "the silent program heard of the restart")
        self.assertEqual(program.notes("notices")[0], ["Will", "restart", "the", "service..."])

        # The next start registers the program again, which ends the restart.
        program.register_starts()
        self.assertTrue(self.daemon.wait_log("Received service echo,so restart success!", 10),
                        self.daemon.log()[-3000:])
        # The program notes its registration once the answer, sent after that line, is in.
        self.assertTrue(wait_until(lambda: len(program.registrations()) >= 2, 10))
        pid, port, result = program.registrations()[1]
        self.assertEqual(result, "0")
        self.assertEqual([(entry["host"], entry["port"])
                          for entry in json.loads(self.daemon.items_file())],
                         [(program.executable, int(port))])
        runs = len(program.runs())
        self.assertTrue(wait_until(lambda: len(program.probed(pid)) >= 2, 10),
                        "the program started by the daemon is guarded")
        time.sleep(1.5)
        self.assertEqual(len(program.runs()), runs, "no start after the registration")


class ItemsFileTest(unittest.TestCase):
    def test_an_item_after_one_only_kept_current_is_probed_at_the_start(self):
        daemon = Daemon(config={"System": {"loglevel": 0}})
        self.addCleanup(daemon.close)
        server = peers.serve_family(daemon, list_text=peers.server_list(9))
        kept = peers.Program(daemon.command_key, daemon.port)
        guarded = peers.Program(daemon.command_key, daemon.port)
        for peer in (server, kept, guarded):
            self.addCleanup(peer.close)
        with open(daemon.items_path, "w") as f:
            f.write(peers.items_text([
                peers.item("/opt/kept/bin/kept", kept.port, guard=1, interval=3600),
                peers.item("/opt/guarded/bin/guarded", guarded.port, guard=2, ginterval=1),
            ]))
        self.assertIsNotNone(daemon.start_running())
        self.assertTrue(guarded.wait_for(peers.ACTION_UPSERVICE_GUARD, timeout=3),
                        daemon.log()[-3000:])
        with kept.lock:
            self.assertEqual(kept._commands(peers.ACTION_UPSERVICE_GUARD), [],
                             "an item only kept current is never probed")


if __name__ == "__main__":
    unittest.main()
