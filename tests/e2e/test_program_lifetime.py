"""What becomes of the programs that the daemon starts: a program in the foreground that
writes all the time outlives the daemon however it ends, and a new daemon starts beside
it; a "/restartService" ends when the program has registered again, and the start's
later end changes nothing; a hung instance that the daemon started is ended by the next
restart before the new start, so that one instance runs at a time."""
import signal
import subprocess
import threading
import time
import unittest

import management
import peers
from daemon_harness import Daemon, process_gone, wait_until
from foreground_program import ForegroundProgram
from management import get_request

SUCCESS = management.expected_reply({"success": True, "errorcode": 0})
# The aim for a restart of a program that answers the stop and registers at once, and the
# bound the test holds it to (four times the aim).
RESTART_AIM = 1.0
RESTART_BOUND = 4 * RESTART_AIM
# A start's bound: the daemon stops reading a start that stays in the foreground then.
START_BOUND = 10


class ProgramLifetimeTest(unittest.TestCase):
    def setUp(self):
        # The default setting: only a process that runs the program may register it.
        self.daemon = Daemon(config={"System": {"loglevel": 0}, "Update": {"program_check": None}})
        self.addCleanup(self.daemon.close)
        self.by_hand = set()
        self.start_daemon()

    def start_daemon(self):
        self.assertIsNotNone(self.daemon.start_running(), self.daemon.log()[-3000:])
        self.assertTrue(peers.wait_answering(self.daemon), "the daemon never answered an echo")
        self.client = management.Client(self.daemon)
        self.cipher = management.PageCipher(self.daemon)

    def install(self, mode):
        """The program, registered by an instance started by hand that answers the stop of
        the next restart; the daemon's starts of it then run in mode. Cleanup ends every
        process of it."""
        program = ForegroundProgram(self.daemon, "program-" + mode)
        self.addCleanup(program.end_all)
        self.register_by_hand(program)
        program.write("mode", mode)
        return program

    def register_by_hand(self, program):
        """Starts an instance of program by hand, in a session of its own, that registers
        itself and ends at the next stop request."""
        program.write("mode", "answer")
        instance = subprocess.Popen([program.executable], stdout=subprocess.DEVNULL,
                                    start_new_session=True)
        self.by_hand.add(instance.pid)
        self.addCleanup(self.end_by_hand, instance)
        self.assertTrue(wait_until(
            lambda: [str(instance.pid), "0"] in program.lines("registrations"), 10),
            self.daemon.log()[-3000:])

    @staticmethod
    def end_by_hand(instance):
        if instance.poll() is None:
            instance.kill()
        instance.wait(10)

    def starts(self, program):
        """program.starts() of the daemon's starts alone."""
        return [start for start in program.starts() if start[0] not in self.by_hand]

    def query(self, program):
        return "host=" + self.cipher.encipher(program.executable).replace("=", "%3D")

    def state(self, program):
        """The program's state, as "/queryUpdateStatus" reports it."""
        return self.client.get("/queryUpdateStatus?" + self.query(program)).get("state")

    def restart(self, program, timeout=60):
        """The reply to "/restartService" of program, and the seconds it took."""
        started = time.monotonic()
        reply = self.client.raw(get_request("/restartService?" + self.query(program)),
                                timeout=timeout)
        return reply, time.monotonic() - started

    def restart_in_background(self, program):
        """Asks for a restart of program whose reply nobody waits for."""
        def ask():
            try:
                self.restart(program)
            except OSError:
                pass  # the daemon ended first
        threading.Thread(target=ask, daemon=True).start()

    def test_a_program_that_writes_all_the_time_outlives_the_daemon(self):
        program = self.install("ticker")
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                if sig == signal.SIGKILL:
                    # The ticker never registers: another instance answers this stop.
                    self.register_by_hand(program)
                    program.write("mode", "ticker")
                count = len(self.starts(program))
                self.restart_in_background(program)
                self.assertTrue(wait_until(lambda: len(self.starts(program)) > count, 10),
                                self.daemon.log()[-3000:])
                pid = self.starts(program)[-1][0]
                self.assertTrue(wait_until(lambda: program.last_tick(pid), 5))
                time.sleep(1)
                self.daemon.stop(sig)
                self.assertFalse(self.daemon.running())
                ended = time.time()
                time.sleep(3)
                self.assertFalse(process_gone(pid), "the program ended with the daemon")
                self.assertGreater(program.last_tick(pid), ended + 2.5, "it writes on")
                # The reader of its output holds no lock: a new daemon starts.
                self.start_daemon()

    def test_a_restart_ends_when_the_program_has_registered_again(self):
        program = self.install("answer")
        # The second restart asks the instance that the first started to stop.
        for round_number in (1, 2):
            with self.subTest(restart=round_number):
                reply, seconds = self.restart(program)
                self.assertEqual(reply, SUCCESS, self.daemon.log()[-3000:])
                self.assertLess(seconds, RESTART_BOUND, self.daemon.log()[-3000:])
                self.assertEqual(len(self.starts(program)), round_number)
                # The guard goes on at once with a probe (state -99 until its answer), then
                # waits in state 0.
                states = []
                self.assertTrue(wait_until(lambda: states.append(self.state(program)) or
                                           states[-1] == 0, 5), states)
                self.assertTrue(set(states) <= {-99, 0}, states)
        pid = self.starts(program)[-1][0]
        # It notes its registration once the answer, sent after the items' write, is in.
        self.assertTrue(wait_until(lambda: [str(pid), "0"] in program.lines("registrations"), 5))
        # Past the bound of its start, which still runs: nothing more comes.
        time.sleep(START_BOUND + 1.5)
        self.assertEqual(len(self.starts(program)), 2, "no further start")
        self.assertEqual(len([line for line in program.lines("notices") if line[0] == str(pid)]),
                         1, "one notice to the instance that registered, with the restart's end")
        self.assertFalse(process_gone(pid))
        self.assertEqual(self.starts(program)[1][1], "-", "the first instance had ended")

    def test_a_hung_instance_that_the_daemon_started_is_ended_at_the_next_restart(self):
        program = self.install("hang")
        reply, _ = self.restart(program)
        self.assertEqual(reply, SUCCESS, self.daemon.log()[-3000:])
        hung = self.starts(program)[0][0]
        program.write("mode", "answer")
        # It answers neither the stop request (20 s) nor SIGTERM (SIGKILL 5 s later).
        reply, seconds = self.restart(program)
        self.assertEqual(reply, SUCCESS, self.daemon.log()[-3000:])
        self.assertEqual(len(self.starts(program)), 2, self.daemon.log()[-3000:])
        self.assertTrue(process_gone(hung))
        self.assertEqual(self.starts(program)[1][1], "-", "one instance at a time")
        self.assertIn("[WARNING]: The last start still runs, so end it before this restart of:"
                      + program.executable + "\n", self.daemon.log())
        self.assertGreater(seconds, 20 + 5 - 1)


if __name__ == "__main__":
    unittest.main()
