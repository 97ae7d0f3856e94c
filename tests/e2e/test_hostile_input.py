"""Input from others that used to do harm: a datagram that filled the log, clear replies
that completed enciphered requests, and registrations of executables that other users
could change."""
import json
import os
import socket
import struct
import sys
import unittest

import peers
import wire
from daemon_harness import Daemon


def log_lines(text):
    return text.count("\n")


class DaemonCase(unittest.TestCase):
    """A daemon with a fake family server; both are closed even when set-up fails."""

    config = None
    clear_server = False

    def setUp(self):
        self.daemon = Daemon(config=self.config)
        self.addCleanup(self.daemon.close)
        self.server = peers.serve_family(self.daemon, list_text=peers.server_list(9),
                                         clear=self.clear_server)
        self.addCleanup(self.server.close)


class FloodTest(DaemonCase):
    def setUp(self):
        super().setUp()  # the default log level
        self.assertIsNotNone(self.daemon.start_running())
        self.assertTrue(peers.wait_answering(self.daemon))

    def test_a_datagram_of_empty_frames_adds_a_handful_of_lines(self):
        # 7278 frames of a one-byte body that reads as an empty command: 65,502 bytes.
        datagram = (struct.pack("<II", wire.LUCK_CLEAR, 1) + b"\x00") * 7278
        self.assertEqual(len(datagram), 65502)
        before = self.daemon.log()
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            for _ in range(3):
                sender.sendto(datagram, ("127.0.0.1", self.daemon.port))
        finally:
            sender.close()
        self.assertTrue(peers.wait_answering(self.daemon), "it still answers")
        after = self.daemon.log()
        self.assertTrue(after.startswith(before))
        added = after[len(before):]
        self.assertLessEqual(log_lines(added), 12, added)
        self.assertNotIn("command is NULL", added)
        self.assertIn("[WARNING]: Drop the rest of a datagram after 200 frames from:127.0.0.1:",
                      added)


class ClearReplyTest(DaemonCase):
    # The query server answers in clear: anybody who guessed the exchangeid could.
    clear_server = True

    def test_a_clear_reply_does_not_complete_an_enciphered_request(self):
        self.assertIsNotNone(self.daemon.start_running())
        asked = self.server.wait_until(
            lambda: [c for c in self.server._commands(peers.ACTION_QUERY_SERVERADDR)
                     if c.get("channel", 0) >= 1], 10)
        self.assertTrue(asked, "the request is sent again: the clear reply did not complete it")
        self.assertEqual(asked[0]["exchangeid"],
                         self.server.commands(peers.ACTION_QUERY_SERVERADDR)[0]["exchangeid"])
        self.assertEqual(self.server.commands(peers.ACTION_QUERY_SERVERLIST), [])
        self.assertIn("[WARNING]: Drop clear reply to an enciphered request from:127.0.0.1:%d\n"
                      % self.server.port, self.daemon.log())


class UnsafeExecutableTest(DaemonCase):
    def setUp(self):
        super().setUp()
        self.program = peers.Program(self.daemon.command_key, self.daemon.port)
        self.addCleanup(self.program.close)
        self.assertIsNotNone(self.daemon.start_running())
        self.assertTrue(peers.wait_answering(self.daemon))

    def test_an_executable_in_a_world_writable_folder_is_refused_with_46(self):
        folder = os.path.join(self.daemon.dir, "open")
        os.mkdir(folder)
        os.chmod(folder, 0o777)
        path = os.path.join(folder, "program")
        with open(path, "w") as f:
            f.write("#!%s\n" % sys.executable)
        os.chmod(path, 0o755)
        data = json.dumps(peers.item(path, self.program.port, guard=2))
        answer = self.program.request(peers.ACTION_UPSERVICE_REGHOST, data)
        self.assertIsNotNone(answer)
        self.assertEqual(answer.get("result"), 46)
        self.assertEqual(answer["data"], data.encode())
        self.assertIsNone(self.daemon.items_file())
        self.assertIn("[ERROR]: RegHost refused, the executable is not safe to run:%s: writable by "
                      "group or others\n" % folder, self.daemon.log())


if __name__ == "__main__":
    unittest.main()
