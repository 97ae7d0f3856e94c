"""What the guard's restart never ends, although the program keeps every start out with
"Already running.": a program that reads its datagrams but answers to a port where nothing
listens, while nobody floods its port and the daemon's; and a hung program that is stopped
(SIGSTOP). The log says why nothing was ended. Programs of root with locks of their own,
the default rule, no server reachable, "ginterval" 1."""
import os
import signal
import subprocess
import time
import unittest

import other_user
from daemon_harness import process_gone, wait_until
from locked_bed import HANG_BOUND, LockedProgramCase, skip_unless_root

# Where nothing listens.
NOWHERE = 9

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
    skip_unless_root()


class LiveProgramTest(LockedProgramCase):
    def flood(self, *ports):
        flood = subprocess.Popen(
            other_user.as_nobody(FLOOD, self.wire, self.daemon.command_key.decode(), *ports),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(flood.stdout.close)
        self.addCleanup(flood.wait, 10)
        self.addCleanup(flood.stdin.close)
        self.assertEqual(flood.stdout.readline(), b"ready\n")

    def test_a_live_program_and_a_stopped_one_are_never_signalled(self):
        reader, reader_pid = self.program("reads-its-probes")
        stopped, stopped_pid = self.program("stopped")
        reader.behave(answer_to=NOWHERE)
        self.flood(reader.registrations()[-1][1], self.daemon.port)
        os.kill(stopped_pid, signal.SIGSTOP)
        self.addCleanup(os.kill, stopped_pid, signal.SIGCONT)
        self.assertTrue(wait_until(lambda: self.nothing_ended(reader) and
                                   self.nothing_ended(stopped), HANG_BOUND, step=0.5),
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


if __name__ == "__main__":
    unittest.main()
