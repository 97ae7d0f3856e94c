"""What the guard's restart never ends, although the program keeps every start out with
"Already running.": a program that reads its datagrams but answers to a port where nothing
listens, while nobody floods its port and the daemon's; a program that serves its socket
for a moment and then waits on something else in one blocking call, over and over, while
nobody floods its port, 2,000 datagrams a second, so that its queue is full and the daemon's
probes are dropped; and a hung program that is stopped (SIGSTOP). The log says why nothing
was ended. Programs of root with locks of their own, the default rule, no server
reachable, "ginterval" 1."""
import os
import signal
import subprocess
import time
import unittest

import other_user
import peers
from daemon_harness import Daemon, process_gone, wait_until
from locked_program import LockedProgram
from sender_loads import PortFlood

# From the moment a program stops answering to the guard's look at it: four probes of six
# sends go unanswered first.
RESTART_BOUND = 170
# Where nothing listens.
NOWHERE = 9
# The slow program: 0.2 s of serving, then 9 s in one call; and how long nobody floods its
# port.
SERVE = [0.2, 9]
FLOOD_SECONDS = 150

# Sends datagrams as nobody, one every millisecond in turn to 127.0.0.1 at each port given,
# echoes enciphered with the command key, until its input ends. Arguments: the wire
# module's folder, the command key, the ports.
FLOOD = r"""
import socket, sys, threading, time
sys.path.insert(0, sys.argv[1])
import wire
key, ports = sys.argv[2].encode(), [int(port) for port in sys.argv[3:]]
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
datagram = wire.pack_command({"action": 5913, "exchangeid": 7, "sessionid": 7, "data": b"x" * 64}, key)
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
print("ready", flush=True)
while not done.is_set():
    for port in ports:
        sock.sendto(datagram, ("127.0.0.1", port))
    time.sleep(0.001)
"""


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("only root runs the programs that the daemon would start")


class LiveProgramTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon(config={"System": {"loglevel": 0}, "Update": {"program_check": None}})
        self.addCleanup(self.daemon.close)
        self.assertIsNotNone(self.daemon.start_running(), self.daemon.log()[-3000:])
        self.assertTrue(peers.wait_answering(self.daemon), "the daemon never answered an echo")
        self.wire = other_user.wire_folder()
        self.addCleanup(other_user.remove_wire_folder, self.wire)

    def program(self, name, **behaviour):
        program = LockedProgram(self.daemon, name, detach=True, **behaviour)
        self.addCleanup(program.end_all)
        pid = program.start_instance_by_hand()
        self.assertIsNotNone(pid, self.daemon.log()[-3000:])
        return program, pid

    def flood(self, *ports):
        flood = subprocess.Popen(
            other_user.as_nobody(FLOOD, self.wire, self.daemon.command_key.decode(), *ports),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(flood.stdout.close)
        self.addCleanup(flood.wait, 10)
        self.addCleanup(flood.stdin.close)
        self.assertEqual(flood.stdout.readline(), b"ready\n")

    def nothing_ended(self, program):
        """The reason the log gives for ending nothing of program, or None."""
        prefix = "[WARNING]: Nothing of the program is ended:%s,why:" % program.executable
        for line in self.daemon.log().splitlines():
            if line.startswith(prefix):
                return line[len(prefix):]
        return None

    def test_a_live_program_and_a_stopped_one_are_never_signalled(self):
        reader, reader_pid = self.program("reads-its-probes")
        stopped, stopped_pid = self.program("stopped")
        reader.behave(answer_to=NOWHERE)
        self.flood(reader.registrations()[-1][1], self.daemon.port)
        os.kill(stopped_pid, signal.SIGSTOP)
        self.addCleanup(os.kill, stopped_pid, signal.SIGCONT)
        self.assertTrue(wait_until(lambda: self.nothing_ended(reader) and
                                   self.nothing_ended(stopped), RESTART_BOUND, step=0.5),
                        self.daemon.log()[-5000:])
        self.assertRegex(self.nothing_ended(reader), "^it reads its datagrams|^its processor time")
        self.assertEqual(self.nothing_ended(stopped), "it is stopped, process %d" % stopped_pid)
        # A signal would have come by now; one to the stopped program waits for it to go on.
        time.sleep(1)
        os.kill(stopped_pid, signal.SIGCONT)
        time.sleep(0.5)
        for program, pid in ((reader, reader_pid), (stopped, stopped_pid)):
            with self.subTest(program=os.path.basename(program.folder)):
                self.assertEqual(program.signals(), [])
                self.assertFalse(process_gone(pid))
        self.assertNotIn("so end it:", self.daemon.log())

    def test_a_slow_program_under_a_flood_of_its_port_is_never_signalled(self):
        program, pid = self.program("slow", serve=SERVE)
        flood = PortFlood(self.wire, program.registrations()[-1][1])
        self.addCleanup(flood.close)
        flood.go()
        ends = time.monotonic() + FLOOD_SECONDS
        while time.monotonic() < ends:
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
        self.assertIsNotNone(self.nothing_ended(program), log[-5000:])


if __name__ == "__main__":
    unittest.main()
