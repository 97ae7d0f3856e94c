"""The daemon's UDP port stays its own while no server name resolves (the built-in query
servers, as on a machine offline) and discovery fails again and again: another user that
tries to bind the port all the while never gets it, and echoes are answered throughout.
Needs root."""
import json
import os
import subprocess
import time
import unittest

import other_user
from daemon_harness import Daemon
from echo_watch import EchoWatch
from guarded_program import ECHO_PERIOD, ECHO_WAIT

SECONDS = 70  # three failed discoveries at least, about 20 s apart
ADDRESSES = ("0.0.0.0", "127.0.0.1")
FAILED_DISCOVERY = "[ERROR]: Find server address failed,"

# Tries to bind the address and port given every half millisecond until the time given
# (time.time()), holds the socket once a bind succeeded, and prints as JSON its uid, the
# number of tries and the seconds to the bind that succeeded (None when none did). It ends
# a second after that time, so that no binder gets the port that another let go of.
# Arguments: the wire code's folder (unused), the address, the port, the time.
BINDER = r"""
import json, os, socket, sys, time
address, port, until = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
began = time.time()
tries, bound, held = 0, None, None
while time.time() < until:
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tries += 1
    try:
        sock.bind((address, port))
    except OSError:
        sock.close()
        time.sleep(0.0005)
        continue
    bound, held = time.time() - began, sock
    break
time.sleep(max(0.0, until + 1 - time.time()))
print(json.dumps({"uid": os.geteuid(), "tries": tries, "bound": bound}), flush=True)
"""


class OfflinePortTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("only root can bind as another user")
        self.folder = other_user.wire_folder()
        self.addCleanup(other_user.remove_wire_folder, self.folder)
        self.daemon = Daemon(config={"System": {"loglevel": 1, "servers": None}})
        self.addCleanup(self.daemon.close)
        self.assertIsNotNone(self.daemon.start_running())

    def binder(self, address, until):
        proc = subprocess.Popen(other_user.as_nobody(BINDER, self.folder, address,
                                                     self.daemon.port, until),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(self.end, proc)
        return proc

    @staticmethod
    def end(proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
        proc.stdout.close()

    def test_another_user_never_binds_the_port_while_discovery_fails(self):
        with EchoWatch(self.daemon, period=ECHO_PERIOD) as watch:
            until = time.time() + SECONDS
            procs = {address: self.binder(address, until) for address in ADDRESSES}
            reports = {address: json.loads(proc.communicate(timeout=SECONDS + 30)[0])
                       for address, proc in procs.items()}
        log = self.daemon.log()
        for address, report in reports.items():
            self.assertEqual(report["uid"], other_user.NOBODY)
            self.assertGreater(report["tries"], 1000, "%s: %s" % (address, report))
        self.assertEqual({address: report["bound"] for address, report in reports.items()},
                         {address: None for address in ADDRESSES},
                         "seconds to the bind of another user\n" + log[-3000:])
        self.assertLess(watch.longest_gap(), ECHO_WAIT, "%d echoes answered" % watch.answered())
        self.assertGreaterEqual(log.count(FAILED_DISCOVERY), 3, log[-3000:])


if __name__ == "__main__":
    unittest.main()
