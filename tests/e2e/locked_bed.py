"""The bed of the tests of what a restart ends: a daemon of the default rule at the lowest
log level, no server reachable, and programs of root with locks of their own
(locked_program.py), each started by hand and detached, "ginterval" 1."""
import os
import subprocess
import unittest

import management
import other_user
import peers
from daemon_harness import Daemon
from locked_program import LockedProgram
from management import get_request

SUCCESS = management.expected_reply({"success": True, "errorcode": 0})
# From the moment a program hangs (or stops answering) to the new instance registered: the
# aim is under 105 s at "ginterval" 1 (four probes of six sends go unanswered first), a
# bench row; the bound leaves room for a loaded machine.
HANG_BOUND = 170

# Holds a UDP socket of nobody on 127.0.0.2 at a port, beside a program's socket on
# 127.0.0.1, until its input ends. Arguments: the wire module's folder, the port.
BESIDE = r"""
import socket, sys
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.2", int(sys.argv[2])))
print("ready", flush=True)
sys.stdin.read()
"""


def skip_unless_root():
    if os.geteuid() != 0:
        raise unittest.SkipTest("only root runs the programs that the daemon would start")


class LockedProgramCase(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon(config={"System": {"loglevel": 0}, "Update": {"program_check": None}})
        self.addCleanup(self.daemon.close)
        self.start_daemon()
        self.wire = other_user.wire_folder()
        self.addCleanup(other_user.remove_wire_folder, self.wire)

    def start_daemon(self):
        self.assertIsNotNone(self.daemon.start_running(), self.daemon.log()[-3000:])
        self.assertTrue(peers.wait_answering(self.daemon), "the daemon never answered an echo")

    def program(self, name, **behaviour):
        """A program of its own, its first instance started by hand: it and its pid."""
        program = LockedProgram(self.daemon, name, detach=True, **behaviour)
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

    def nothing_ended(self, program):
        """The reason the log gives for ending nothing of program, or None."""
        prefix = "[WARNING]: Nothing of the program is ended:%s,why:" % program.executable
        for line in self.daemon.log().splitlines():
            if line.startswith(prefix):
                return line[len(prefix):]
        return None
