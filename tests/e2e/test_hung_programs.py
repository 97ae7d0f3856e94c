"""A program that hangs (it reads and answers nothing, and keeps its socket and its lock)
keeps every start of the guard's restart out with "Already running.": the restart ends it
once the kernel shows it hung, and a new instance registers, whoever started the one that
hung, by hand or an earlier run of the daemon, never two instances at once. A process of
the same file that holds no socket of the port, and a socket of nobody beside the port,
are left alone; thousands of sockets of nobody at other addresses on the port keep
nothing from being ended. Under nobody's flood of its port, whose queue it fills, a hung
program is ended only once 30 s of samples show no progress. Programs of root with locks
of their own, the default rule, no server reachable, "ginterval" 1."""
import os
import subprocess
import time
import unittest

import management
import other_user
import peers
from crowd import Crowd
from daemon_harness import Daemon, process_gone, wait_until
from locked_program import LockedProgram
from management import get_request
from sender_loads import PortFlood

SUCCESS = management.expected_reply({"success": True, "errorcode": 0})
# From the hang to the new instance registered: the aim is under 105 s at "ginterval" 1
# (four probes of six sends go unanswered first), a bench row; the bound leaves room for a
# loaded machine.
HANG_BOUND = 170
# The same under a flood, 30 s of samples more; and how long the samples go on after the
# line that says so, which comes with the second, 3 s after the first.
FLOODED_HANG_BOUND = HANG_BOUND + 30
WATCHED = 30 - 3
# More sockets of nobody at other addresses on a hung program's port than one lookup of
# the port's own sockets would read.
CROWD = 4097

# Holds a UDP socket of nobody on 127.0.0.2 at a port, beside a program's socket on
# 127.0.0.1, until its input ends. Arguments: the wire module's folder, the port.
BESIDE = r"""
import socket, sys
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.2", int(sys.argv[2])))
print("ready", flush=True)
sys.stdin.read()
"""


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("only root runs the programs that the daemon would start")


class HungProgramTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon(config={"System": {"loglevel": 0}, "Update": {"program_check": None}})
        self.addCleanup(self.daemon.close)
        self.start_daemon()
        self.wire = other_user.wire_folder()
        self.addCleanup(other_user.remove_wire_folder, self.wire)

    def start_daemon(self):
        self.assertIsNotNone(self.daemon.start_running(), self.daemon.log()[-3000:])
        self.assertTrue(peers.wait_answering(self.daemon), "the daemon never answered an echo")

    def program(self, name):
        program = LockedProgram(self.daemon, name, detach=True)
        self.addCleanup(program.end_all)
        pid = program.start_instance_by_hand()
        self.assertIsNotNone(pid, self.daemon.log()[-3000:])
        return program, pid

    def replaced(self, program, pid):
        """Whether an instance other than pid has registered."""
        return any(other != pid and program.registered(other) for other in program.instances())

    def restart(self, program):
        cipher = management.PageCipher(self.daemon)
        query = "host=" + cipher.encipher(program.executable).replace("=", "%3D")
        return management.Client(self.daemon).raw(get_request("/restartService?" + query),
                                                  timeout=60)

    def beside(self, port):
        """A socket of nobody on 127.0.0.2 at port, held until the test's end."""
        holder = subprocess.Popen(other_user.as_nobody(BESIDE, self.wire, port),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait, 10)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline(), b"ready\n")
        return holder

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

    def test_sockets_of_another_user_at_other_addresses_keep_nothing_from_being_ended(self):
        program, pid = self.program("crowded")
        port = [entry[1] for entry in program.registrations() if entry[0] == pid][-1]
        crowd = Crowd(self.daemon.port, self.wire, processes=1, sockets=CROWD, senders=0,
                      port=port)
        self.addCleanup(crowd.close)
        crowd.start()
        program.hang(pid)
        since = time.monotonic()
        self.assertTrue(wait_until(lambda: self.replaced(program, pid), HANG_BOUND, step=0.5),
                        self.daemon.log()[-5000:])
        self.assertLess(time.monotonic() - since, HANG_BOUND)
        log = self.daemon.log()
        self.assertTrue(process_gone(pid))
        self.assertEqual([number for _, number, _ in program.signals(pid)], [15], log[-5000:])
        self.assertEqual(program.starts()[-1][1], "-", "never two instances at once")
        self.assertIn("[WARNING]: The program is hung, so end it:%s,processes:%d\n"
                      % (program.executable, pid), log)
        self.assertNotIn("Nothing of the program is ended:" + program.executable, log)

    def test_a_hung_program_under_a_flood_is_ended_after_30_s_of_samples(self):
        program, pid = self.program("flooded")
        flood = PortFlood(self.wire, program.registrations()[-1][1])
        self.addCleanup(flood.close)
        flood.go()
        program.hang(pid)
        since = time.monotonic()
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
        self.assertGreater(signals[0][2] - seen[0], WATCHED - 2,
                           "nothing is ended before 30 s of samples")
        self.assertEqual(program.starts()[-1][1], "-", "never two instances at once")
        self.assertIn("[WARNING]: The program is hung, so end it:%s,processes:%d\n"
                      % (program.executable, pid), log)


if __name__ == "__main__":
    unittest.main()
