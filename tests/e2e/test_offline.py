"""Guarding never depends on the family's servers: with discovery failing again and again,
the programs of the items file are guarded from the start, and so is a program that
registers meanwhile, while discovery is tried again and again."""
import time
import unittest

import peers
from daemon_harness import Daemon, wait_until

HOST_OF_FILE = "/opt/filed/bin/filed"
HOST_REGISTERED = "/opt/later/bin/later"


class OfflineTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon(config={"System": {"loglevel": 1}})
        self.addCleanup(self.daemon.close)
        # The query server's answer names no server: every discovery fails at once, and is
        # tried again 20 seconds later.
        self.server = peers.serve_family(self.daemon, address_data="no server here")
        self.filed = peers.Program(self.daemon.command_key, self.daemon.port)
        self.later = peers.Program(self.daemon.command_key, self.daemon.port)
        for peer in (self.server, self.filed, self.later):
            self.addCleanup(peer.close)
        with open(self.daemon.items_path, "w") as f:
            f.write(peers.items_text([peers.item(HOST_OF_FILE, self.filed.port, guard=3,
                                                 ginterval=1)]))

    @staticmethod
    def probes(program):
        """The probes program received; called under its lock (wait_until holds it)."""
        return len(program._commands(peers.ACTION_UPSERVICE_GUARD))

    def failed_discoveries(self):
        return self.daemon.log().count("[ERROR]: Bad response from server:no server here")

    def test_programs_stay_guarded_while_discovery_fails(self):
        self.assertIsNotNone(self.daemon.start_running())
        self.assertTrue(self.filed.wait_for(peers.ACTION_UPSERVICE_GUARD, timeout=5),
                        "the program of the items file is probed at start")
        self.assertEqual(self.later.register(peers.item(HOST_REGISTERED, self.later.port, guard=3,
                                                        ginterval=1))["data"], b"ok")
        self.assertTrue(self.later.wait_for(peers.ACTION_UPSERVICE_GUARD, timeout=5))
        # Two more discoveries, the first about 20 seconds after the start.
        self.assertTrue(wait_until(lambda: self.failed_discoveries() >= 3, 50), self.daemon.log())
        for program in (self.filed, self.later):
            with program.lock:
                before = self.probes(program)
            self.assertTrue(program.wait_until(lambda: self.probes(program) >= before + 2, 5),
                            "still probed after the failed discoveries")
        time.sleep(1)
        log = self.daemon.log()
        self.assertIn("[ERROR]: No node server found,start update failed:0", log)
        self.assertNotIn("on_auto_update_result error:", log)
        self.assertEqual(log.count("Will add item:"), 0, "nothing registered twice")


if __name__ == "__main__":
    unittest.main()
