"""The default program rule with programs of root that are processes of their own: many
that register themselves at once amid many other processes are all taken, and a socket
that a root process connected elsewhere (as while it asks a name server) never vouches
for a command sent beside it. Needs root."""
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import other_user
import peers
import root_programs
import wire
from test_local_users import BORROWER

NOBODY = other_user.NOBODY
PROGRAMS = 16
IDLE_PROCESSES = 1000
ETH_P_IP = 0x0800

BUILD_FOLDER = BUILT = READABLE = None


def setUpModule():
    global BUILD_FOLDER, BUILT, READABLE
    if os.geteuid() != 0:
        raise unittest.SkipTest("only root runs the programs that the daemon would start")
    BUILD_FOLDER = tempfile.mkdtemp(prefix="orv-program-")
    BUILT = root_programs.build(BUILD_FOLDER)
    READABLE = other_user.wire_folder()


def tearDownModule():
    if BUILD_FOLDER:
        shutil.rmtree(BUILD_FOLDER, ignore_errors=True)
    if READABLE:
        other_user.remove_wire_folder(READABLE)


class AnswerCapture:
    """The daemon's answers to an address where nothing listens, read off the loopback
    (a packet socket of root): the sender that they go to has closed its socket."""

    def __init__(self, daemon, destination):
        self.daemon = daemon
        self.destination = (socket.inet_aton(destination[0]), destination[1])
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
        self.sock.bind(("lo", ETH_P_IP))

    def wait(self, action, exchangeid, timeout):
        """The answer of action with exchangeid, or None when none came in time."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return None
            for command in self.commands(self.sock.recv(65536)):
                if command.get("action") == action and command.get("exchangeid") == exchangeid:
                    return command

    def commands(self, packet):
        """The commands of an IPv4 packet if it is a UDP datagram from the daemon's port to
        the destination."""
        header = (packet[0] & 0x0f) * 4
        if len(packet) < header + 8 or packet[9] != socket.IPPROTO_UDP or \
                packet[16:20] != self.destination[0]:
            return []
        source_port, destination_port = struct.unpack_from("!HH", packet, header)
        if (source_port, destination_port) != (self.daemon.port, self.destination[1]):
            return []
        return wire.unpack_frames(packet[header + 8:], self.daemon.command_key)

    def close(self):
        self.sock.close()


class ProgramProcessTest(unittest.TestCase):
    def setUp(self):
        self.daemon = root_programs.started_daemon(self)

    def program(self, name):
        """A copy of the program in a folder of its own in the daemon's."""
        return root_programs.install(BUILT, os.path.join(self.daemon.dir, name))

    def held(self, process):
        self.addCleanup(process.close)
        return process

    def test_programs_that_register_together_amid_many_processes_are_all_taken(self):
        # Idle processes of root that run another program.
        self.held(root_programs.Spawner(self.program("idle"), IDLE_PROCESSES))
        paths = [self.program("program-%d" % n) for n in range(PROGRAMS)]
        programs = [self.held(root_programs.Relay(path, self.daemon)) for path in paths]
        items = [peers.item(path, program.port, guard=2, ginterval=300)
                 for path, program in zip(paths, programs)]
        _, answers = root_programs.register_at_once(programs, items)
        self.assertEqual(root_programs.results(answers), [0] * PROGRAMS, self.refusals())
        self.assertEqual([answer[0].get("data") for answer in answers], [b"ok"] * PROGRAMS)
        listed = json.loads(self.daemon.items_file())
        self.assertEqual(sorted((entry["host"], entry["port"]) for entry in listed),
                         sorted((item["host"], item["port"]) for item in items))

    def test_a_registration_beside_a_socket_connected_elsewhere_is_refused(self):
        path = self.program("resolver")
        name_server = self.held(peers.UdpPeer(self.daemon.command_key))
        root = self.held(root_programs.Connected(path, "127.0.0.1", name_server.port))
        command = {"action": peers.ACTION_UPSERVICE_REGHOST, "exchangeid": 78,
                   "data": json.dumps(peers.item(path, root.port, guard=3, ginterval=1))}
        capture = AnswerCapture(self.daemon, ("127.0.0.2", root.port))
        self.addCleanup(capture.close)
        # The daemon reads the command once nobody's socket is closed, as it often would
        # anyway: it is held stopped meanwhile.
        os.kill(self.daemon.proc.pid, signal.SIGSTOP)
        try:
            subprocess.run(other_user.as_nobody(BORROWER, READABLE, self.daemon.port,
                                                root.port, json.dumps([command]), 0, "own"),
                           timeout=10, check=True)
        finally:
            os.kill(self.daemon.proc.pid, signal.SIGCONT)
        answer = capture.wait(command["action"], command["exchangeid"], 5)
        self.assertIsNotNone(answer, self.daemon.log()[-3000:])
        self.assertEqual(answer.get("result"), 46, answer)
        refusal = re.compile(r"\[ERROR\]: Command refused[^\n]*:%d,program:%s,"
                             r"from:127\.0\.0\.2:%d,(uid|rule):[^\n]+\n" % (
                                 command["action"], re.escape(path), root.port))
        self.assertTrue(refusal.search(self.daemon.log()), self.daemon.log()[-3000:])
        time.sleep(1.5)
        self.assertIsNone(self.daemon.items_file(), "nothing registered")

    def refusals(self):
        return "\n".join(line for line in self.daemon.log().splitlines()
                         if "Command refused" in line)


if __name__ == "__main__":
    unittest.main()
