"""A program that answers the stop of a restart is given its time to end: "/restartService"
waits for the instance that answered, whoever started it, and starts the program once it
has ended, signalling nothing; one that answers and does not end gets SIGTERM 10 s after
its answer, and SIGKILL 5 s later when it ignores SIGTERM, and then the program is started,
also amid thousands of sockets of nobody at other addresses on its port. Programs of root
with locks of their own, the default rule, no server reachable."""
import threading
import time
import unittest

import management
import other_user
import peers
from crowd import Crowd
from daemon_harness import Daemon, process_gone, wait_until
from locked_program import LockedProgram
from management import get_request

SUCCESS = management.expected_reply({"success": True, "errorcode": 0})
# How long the programs take to end after their answer, and the bound on the rest of a
# restart's reply: four times the aim of a restart whose program registers at once.
CLEANUP = 2.0
RESTART_BOUND = 4 * 1.0
# The time a program that answered has to end, and the wait from SIGTERM to SIGKILL.
END_WAIT = 10.0
KILL_WAIT = 5.0
# How long a start's output is read before the start counts as done, and the warning of a
# start that comes while the one before it still runs.
START_OUTPUT = 10.0
SKIPPED = "[WARNING]: The last start still runs, so skip this start of:"
# How late a signal may come on a machine that runs other tests beside this one.
LATE = 2.0
# More sockets of nobody at other addresses on a program's port than one lookup of the
# port's own sockets would read.
CROWD = 4097


class StopAnsweredTest(unittest.TestCase):
    def setUp(self):
        # The default setting: only a process that runs the program may register it.
        self.daemon = Daemon(config={"System": {"loglevel": 0}, "Update": {"program_check": None}})
        self.addCleanup(self.daemon.close)
        self.assertIsNotNone(self.daemon.start_running(), self.daemon.log()[-3000:])
        self.assertTrue(peers.wait_answering(self.daemon), "the daemon never answered an echo")
        self.client = management.Client(self.daemon)
        self.cipher = management.PageCipher(self.daemon)

    def program(self, name, **behaviour):
        """The program, registered by an instance started by hand; that instance's pid."""
        program = LockedProgram(self.daemon, name, **behaviour)
        self.addCleanup(program.end_all)
        pid = program.start_instance_by_hand()
        self.assertIsNotNone(pid, self.daemon.log()[-3000:])
        return program, pid

    def restart(self, program, timeout=60):
        """The reply to "/restartService" of program, and the seconds it took."""
        query = "host=" + self.cipher.encipher(program.executable).replace("=", "%3D")
        started = time.monotonic()
        reply = self.client.raw(get_request("/restartService?" + query), timeout=timeout)
        return reply, time.monotonic() - started

    def warnings_of(self, program):
        """The WARNING lines that name program, but for those of its registrations."""
        return [line for line in self.daemon.log().splitlines()
                if line.startswith("[WARNING]") and program.executable in line
                and not line.startswith("[WARNING]: do_reghost but it was already guard:")]

    def test_a_program_that_ends_after_its_answer_is_waited_for_and_never_signalled(self):
        program, pid = self.program("program", detach=False, stop_after=CLEANUP)
        # By hand first, then the instance that the daemon started and holds.
        for round_number in (1, 2):
            with self.subTest(restart=round_number):
                reply, seconds = self.restart(program)
                self.assertEqual(reply, SUCCESS, self.daemon.log()[-3000:])
                new = program.instances()[-1]
                self.assertNotEqual(new, pid)
                # A reply of 0 says that it registered; it notes that when its answer is in.
                self.assertTrue(wait_until(lambda: program.registered(new), 5))
                self.assertEqual(program.signals(), [], self.daemon.log()[-3000:])
                self.assertEqual(program.starts()[-1][1], "-", "the instance that answered "
                                 "had ended before the new one started")
                self.assertTrue(process_gone(pid))
                self.assertGreater(seconds, CLEANUP - 0.2)
                # What the new instance's interpreter took before it registered is this
                # machine's, not the daemon's.
                startup = program.startup(new)
                self.assertIsNotNone(startup)
                self.assertLess(seconds - startup, CLEANUP + RESTART_BOUND,
                                "%.1f s, of which %.1f s the new instance's start to its "
                                "registration\n%s" % (seconds, startup, self.daemon.log()[-3000:]))
                pid = new
        # Only a start that has not registered when its 10 s of output have passed is still
        # running at the next second's start, which skips it.
        slow = any((program.startup(pid) or 0) > START_OUTPUT - 1 for pid in program.instances())
        self.assertEqual([line for line in self.warnings_of(program)
                          if not (slow and line.startswith(SKIPPED))], [],
                         "a routine restart warns of nothing")
        self.assertIn("[INFO]: The program answered the stop,wait for it to end:"
                      + program.executable, self.daemon.log())

    def test_a_program_that_answers_and_runs_on_is_ended_in_the_end(self):
        ends, ends_pid = self.program("ends-at-sigterm", stop_after=None, term="end")
        stays, stays_pid = self.program("ignores-sigterm", stop_after=None, term="ignore")
        crowded, crowded_pid = self.program("crowded", stop_after=None, term="end")
        wire = other_user.wire_folder()
        self.addCleanup(other_user.remove_wire_folder, wire)
        crowd = Crowd(self.daemon.port, wire, processes=1, sockets=CROWD, senders=0,
                      port=[e[1] for e in crowded.registrations() if e[0] == crowded_pid][-1])
        self.addCleanup(crowd.close)
        crowd.start()
        replies = {}

        def restart(name, program):
            replies[name] = self.restart(program)

        threads = [threading.Thread(target=restart, args=(name, program))
                   for name, program in (("ends", ends), ("stays", stays),
                                         ("crowded", crowded))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(90)
        log = self.daemon.log()
        for name, program, pid in (("ends", ends, ends_pid), ("stays", stays, stays_pid),
                                   ("crowded", crowded, crowded_pid)):
            with self.subTest(program=name):
                reply, seconds = replies[name]
                self.assertEqual(reply, SUCCESS, log[-3000:])
                answered = program.stops(pid)
                self.assertEqual(len(answered), 1)
                signals = program.signals(pid)
                self.assertEqual([number for _, number, _ in signals], [15], "SIGTERM once")
                waited = signals[0][2] - answered[0]
                self.assertGreater(waited, END_WAIT - 0.2)
                self.assertLess(waited, END_WAIT + LATE)
                self.assertTrue(process_gone(pid))
                self.assertEqual(program.starts()[-1][1], "-", "one instance at a time")
                self.assertTrue(wait_until(lambda: program.registered(program.instances()[-1]), 5))
                self.assertIn("[WARNING]: The program did not end in its time after it answered "
                              "the stop, so end it:%s,processes:%d\n" % (program.executable, pid),
                              log)
        # SIGKILL came 5 s after the SIGTERM that it ignored: the start came after it. What
        # each new instance's interpreter took before it registered is this machine's.
        programs = {"ends": ends, "stays": stays, "crowded": crowded}

        def restart_seconds(name):
            program = programs[name]
            return replies[name][1] - (program.startup(program.instances()[-1]) or 0)
        self.assertGreater(replies["stays"][1], END_WAIT + KILL_WAIT - 0.2)
        self.assertLess(restart_seconds("stays"), END_WAIT + KILL_WAIT + LATE + RESTART_BOUND)
        for name in ("ends", "crowded"):
            self.assertLess(restart_seconds(name), END_WAIT + LATE + RESTART_BOUND)


if __name__ == "__main__":
    unittest.main()
