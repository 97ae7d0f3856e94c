"""A port crowded by another user: `nobody` holds 80,000 UDP sockets on one port, each on
an address of its own, and sends registrations from 100 of them in turn. Each is refused
without the daemon's loop stopping for the lookup of the port's sockets: echoes of other
senders keep being answered. And a hung program whose port holds 60,000 sockets of nobody
at other addresses is ended by a restart all the same, the echoes answered meanwhile.
Needs root."""
import os
import time
import unittest

import management
import peers
from crowd import Crowd
from daemon_harness import Daemon, process_gone, wait_until
from echo_watch import EchoWatch
from locked_program import LockedProgram
from management import get_request
import other_user

REFUSED = "Command refused, its sender is neither root nor the daemon's user:"
PROCESSES = 5
SOCKETS = 16000
SENDERS = 100
PERIOD = 0.1
# Beside a program's socket: 60,000 sockets of nobody at other addresses of its port.
BESIDE_PROCESSES = 4
BESIDE_SOCKETS = 15000
SUCCESS = management.expected_reply({"success": True, "errorcode": 0})


class CrowdedPortTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("only root can send as another user and run the daemon's programs")
        self.folder = other_user.wire_folder()
        self.addCleanup(other_user.remove_wire_folder, self.folder)

    def start_daemon(self, config, items=lambda daemon: []):
        """A daemon of config, started, its items file holding items(daemon) when it starts."""
        self.daemon = Daemon(config=config)
        self.addCleanup(self.daemon.close)
        listed = items(self.daemon)
        if listed:
            with open(self.daemon.items_path, "w") as f:
                f.write(peers.items_text(listed))
        self.assertIsNotNone(self.daemon.start_running())
        self.assertTrue(peers.wait_answering(self.daemon), "the daemon never answered an echo")
        return listed

    def guarded_item(self, daemon):
        self.guarded = peers.Program(daemon.command_key, daemon.port)
        self.addCleanup(self.guarded.close)
        return [peers.item("/opt/a/bin/a", self.guarded.port, guard=3, ginterval=1)]

    def test_registrations_from_a_crowded_port_leave_the_echoes_going(self):
        listed = self.start_daemon({"System": {"loglevel": 0}}, self.guarded_item)
        crowd = Crowd(self.daemon.port, self.folder, PROCESSES, SOCKETS, SENDERS, PERIOD)
        self.addCleanup(crowd.close)
        # The daemon ends first: a lookup still walking the port's sockets would hold up the
        # close of each of them.
        self.addCleanup(self.daemon.close_process)
        crowd.start()
        with EchoWatch(self.daemon) as watch:
            crowd.send()
            sent = crowd.wait_sent(SENDERS * PERIOD + 10)
        self.assertEqual(sent, SENDERS)
        # The first registration's sender, 127.1.0.1, is refused as the user it is.
        self.assertTrue(self.daemon.wait_log("[ERROR]: %s%d,program:%s,from:127.1.0.1:%d,uid:%d\n" % (
            REFUSED, peers.ACTION_UPSERVICE_REGHOST, "/opt/crowd0/bin/crowd", crowd.port,
            other_user.NOBODY)), self.daemon.log()[-3000:])
        self.assertLess(watch.longest_gap(), 0.5, "%d echoes answered" % watch.answered())
        self.assertEqual(self.daemon.items_file(), peers.items_text(listed))

    def test_a_hung_program_amid_sockets_at_other_addresses_is_ended_and_echoes_go_on(self):
        self.start_daemon({"System": {"loglevel": 0}, "Update": {"program_check": None}})
        program = LockedProgram(self.daemon, "crowded")
        self.addCleanup(program.end_all)
        pid = program.start_instance_by_hand()
        self.assertIsNotNone(pid, self.daemon.log()[-3000:])
        port = [entry[1] for entry in program.registrations() if entry[0] == pid][-1]
        crowd = Crowd(self.daemon.port, self.folder, BESIDE_PROCESSES, BESIDE_SOCKETS, 0,
                      port=port)
        self.addCleanup(crowd.close)
        crowd.start()
        program.hang(pid)
        # Its probes wait in its socket, unread, before the restart's first sample.
        time.sleep(3)
        cipher = management.PageCipher(self.daemon)
        query = "host=" + cipher.encipher(program.executable).replace("=", "%3D")
        with EchoWatch(self.daemon) as watch:
            reply = management.Client(self.daemon).raw(get_request("/restartService?" + query),
                                                       timeout=90)
        log = self.daemon.log()
        self.assertEqual(reply, SUCCESS, log[-5000:])
        self.assertTrue(process_gone(pid))
        self.assertEqual([number for _, number, _ in program.signals(pid)], [15], log[-5000:])
        self.assertTrue(wait_until(lambda: program.registered(program.instances()[-1]), 5))
        self.assertIn("[WARNING]: The program is hung, so end it:%s,processes:%d\n"
                      % (program.executable, pid), log)
        self.assertLess(watch.longest_gap(), 0.5, "%d echoes answered" % watch.answered())


if __name__ == "__main__":
    unittest.main()
