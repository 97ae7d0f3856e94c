"""Other users of the machine: the guarded programs' commands that decide what the daemon
runs (registration, stop guard, removal) are taken only from a socket of root or of the
daemon's own user; echo stays open to every sender. The senders of another user run as
`nobody` in a child process that drops its privileges, so these tests need root."""
import json
import os
import subprocess
import sys
import time
import unittest

import peers
from daemon_harness import Daemon, wait_until

NOBODY = 65534
HERE = os.path.dirname(os.path.abspath(__file__))

# Sends one command as another user from a socket of its own on 127.0.0.1 and prints, as
# JSON, its uid, its port and the answer with the command's exchangeid (None when none
# came within the wait). Arguments: this folder, the daemon's port, the command key, the
# action, the data, the seconds to keep the socket open, the uid.
SENDER = r"""
import json, os, socket, sys, time
sys.path.insert(0, sys.argv[1])
import wire
port, key, action, data = int(sys.argv[2]), sys.argv[3].encode(), int(sys.argv[4]), sys.argv[5]
wait, uid = float(sys.argv[6]), int(sys.argv[7])
os.setgroups([])
os.setgid(uid)
os.setuid(uid)
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
command = {"action": action, "exchangeid": 77, "sessionid": 77, "data": data.encode()}
sock.sendto(wire.pack_command(command, key), ("127.0.0.1", port))
answer = None
deadline = time.monotonic() + wait
while answer is None and time.monotonic() < deadline:
    sock.settimeout(max(0.01, deadline - time.monotonic()))
    try:
        datagram = sock.recv(65536)
    except socket.timeout:
        break
    for received in wire.unpack_frames(datagram, key):
        if received.get("action") == action and received.get("exchangeid") == 77:
            answer = {k: v.decode("latin-1") if isinstance(v, bytes) else v
                      for k, v in received.items() if k != "unknown"}
print(json.dumps({"uid": os.geteuid(), "port": sock.getsockname()[1], "answer": answer}))
"""

REFUSED = "Command refused, its sender is neither root nor the daemon's user:"

# The executable of a registration: records each start beside itself.
PROGRAM = "#!/bin/sh\necho started >> \"$(dirname \"$0\")/started\"\n"


class OtherUserTest(unittest.TestCase):
    """A daemon guarding one program of its items file, with stop guard allowed."""

    config = {"System": {"loglevel": 0, "forceguard": 0}}

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("only root can send as another user")
        self.peers = []
        self.daemon = Daemon(config=self.config)
        self.addCleanup(self.daemon.close)
        self.peer(peers.serve_family(self.daemon, list_text=peers.server_list(9)))
        self.guarded = self.peer(peers.Program(self.daemon.command_key, self.daemon.port))
        self.item = peers.item("/opt/a/bin/a", self.guarded.port, guard=3, ginterval=1)
        with open(self.daemon.items_path, "w") as f:
            f.write(peers.items_text([self.item]))
        self.assertIsNotNone(self.daemon.start_running())
        self.assertTrue(peers.wait_answering(self.daemon), "the daemon never answered an echo")

    def peer(self, peer):
        self.addCleanup(peer.close)
        return peer

    def send_as_nobody(self, action, data, wait=1.0):
        """What the sender of another user saw: {"uid", "port", "answer"}."""
        done = subprocess.run(
            [sys.executable, "-B", "-c", SENDER, HERE, str(self.daemon.port),
             self.daemon.command_key.decode("ascii"), str(action), data, str(wait), str(NOBODY)],
            capture_output=True, text=True, timeout=wait + 10, check=True)
        seen = json.loads(done.stdout)
        self.assertEqual(seen["uid"], NOBODY, "the sender runs as nobody")
        return seen

    def refusal(self, action, seen):
        return "[ERROR]: %s%d,from:127.0.0.1:%d,uid:%d" % (REFUSED, action, seen["port"], NOBODY)

    def executable(self):
        """A root-owned script in a root-owned folder: one the daemon would start."""
        folder = os.path.join(self.daemon.dir, "program")
        os.mkdir(folder, 0o755)
        path = os.path.join(folder, "run")
        with open(path, "w") as f:
            f.write(PROGRAM)
        os.chmod(path, 0o755)
        return path

    def test_a_registration_from_another_user_is_refused_and_starts_nothing(self):
        path = self.executable()
        watcher = self.peer(peers.Program(self.daemon.command_key, self.daemon.port,
                                          answer_probes=False))
        item = peers.item(path, watcher.port, guard=2, ginterval=1)
        data = json.dumps(item)
        seen = self.send_as_nobody(peers.ACTION_UPSERVICE_REGHOST, data, wait=5)
        self.assertIsNotNone(seen["answer"], self.daemon.log())
        self.assertEqual(seen["answer"].get("result"), 46)
        self.assertEqual(seen["answer"]["data"], data, "the data comes back unchanged")
        self.assertTrue(self.daemon.wait_log(self.refusal(peers.ACTION_UPSERVICE_REGHOST, seen)),
                        self.daemon.log())
        time.sleep(1.5)
        self.assertEqual(watcher.probes(), 0, "nothing guarded for it")
        self.assertEqual(self.daemon.items_file(), peers.items_text([self.item]))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(path), "started")))

        # The same registration from root's socket is taken.
        answer = watcher.register(item)
        self.assertIsNotNone(answer)
        self.assertEqual(answer.get("result", 0), 0)
        self.assertEqual(answer["data"], b"ok")
        self.assertTrue(watcher.wait_for(peers.ACTION_UPSERVICE_GUARD, timeout=5))
        self.assertEqual(self.daemon.items_file(), peers.items_text([self.item, item]))

    def test_stop_guard_and_removal_from_another_user_change_nothing(self):
        self.assertTrue(wait_until(lambda: self.guarded.probes() > 0, 10))
        for action in (peers.ACTION_UPSERVICE_STOPGUARD, peers.ACTION_UPSERVICE_REMOVESOFT):
            with self.subTest(action=action):
                seen = self.send_as_nobody(action, self.item["host"])
                self.assertIsNone(seen["answer"], "neither is answered")
                self.assertTrue(self.daemon.wait_log(self.refusal(action, seen)),
                                self.daemon.log())
        self.assertEqual(self.daemon.items_file(), peers.items_text([self.item]))
        probes = self.guarded.probes()
        self.assertTrue(wait_until(lambda: self.guarded.probes() >= probes + 2, 10),
                        "still guarded")

    def test_an_echo_from_another_user_is_answered(self):
        seen = self.send_as_nobody(peers.ACTION_UPSERVICE_ECHO, "from nobody")
        self.assertIsNotNone(seen["answer"])
        self.assertEqual(seen["answer"]["data"], "from nobody")
        self.assertNotIn(REFUSED, self.daemon.log())


if __name__ == "__main__":
    unittest.main()
