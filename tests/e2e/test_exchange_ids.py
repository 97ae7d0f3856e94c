"""Replies are matched by their exchangeid from any address, so the exchangeid is all that
keeps a forger who does not see the traffic from answering the daemon's requests: the
probes of three programs carry exchangeids that are no counter, and update answers forged
from another loopback address with the exchangeids a counter would have given next (as a
forger who saw the probes would send them, enciphered with the command key) fetch and
install nothing."""
import json
import os
import socket
import time
import unittest

import management
import packages
import peers
import wire
from daemon_harness import wait_until
from update_bed import UpdateBed

PROBE_SECONDS = 8
FORGED = 200
FORGER = "127.0.0.2"


def close_pairs(ids):
    """How many pairs of ids in a row lie less than 1000 apart."""
    return sum(1 for a, b in zip(ids, ids[1:]) if abs(a - b) < 1000)


class ExchangeIdsTest(UpdateBed):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The node server answers version checks (nothing newer) and never an update
        # request: the forger has all the time it wants.
        cls.node.handler = cls.answer_check

    @staticmethod
    def answer_check(command):
        if command.get("action") != peers.ACTION_NODE_CHECKVERSION:
            return None
        return peers.reply_to(command, result=0, value=json.loads(command["data"])["ver"])

    @staticmethod
    def probes(programs, until=None):
        """(time, exchangeid) of every probe that reached the programs before until, each
        exchangeid once, in the order they came."""
        seen = {}
        for program in programs:
            with program.lock:
                for command, _, at in program.received:
                    if command.get("action") == peers.ACTION_UPSERVICE_GUARD:
                        seen.setdefault(command["exchangeid"], at)
        return sorted((at, id_) for id_, at in seen.items() if until is None or at < until)

    def test_exchangeids_of_the_probes_are_no_counter(self):
        programs = [self.program() for _ in range(3)]
        for n, program in enumerate(programs):
            self.install("probed%d" % n, program, 10014 + n, guard=2)
        began = time.monotonic()
        time.sleep(PROBE_SECONDS)
        ids = [id_ for at, id_ in self.probes(programs) if at >= began]
        self.assertGreaterEqual(len(ids), 3 * (PROBE_SECONDS - 2), ids)
        self.assertNotIn(0, ids)
        self.assertLessEqual(close_pairs(ids), 2, ids)

    def test_forged_update_answers_from_another_address_fetch_nothing(self):
        program = self.program()
        folder = self.install("forged", program, 10030, guard=3)
        self.packages.add("/forged.zip", packages.build_package([("forged.txt", b"x", 0o644)]))
        asked = self.ask_update_now(program)
        self.addCleanup(asked.close)
        sent_at = [at for command, _, at in self.node.received
                   if command.get("action") == peers.ACTION_NODE_AUTOUPDATE][0]
        last_seen = self.probes([program], until=sent_at)[-1][1]
        data = json.dumps({"ver": 10020, "level": 2,
                           "urls": [self.packages.url("/forged.zip")]}).encode()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as forger:
            forger.bind((FORGER, 0))
            for exchangeid in range(last_seen + 1, last_seen + 1 + FORGED):
                answer = {"action": peers.ACTION_NODE_AUTOUPDATE, "exchangeid": exchangeid,
                          "sessionid": exchangeid, "result": 0, "data": data}
                forger.sendto(wire.pack_command(answer, self.daemon.command_key),
                              ("127.0.0.1", self.daemon.port))
        # The forged answers arrived and were read, each as a command nobody waits for.
        self.assertTrue(self.daemon.wait_log("[WARNING]: Not handled command:", 5))
        wait_until(self.packages.requests, 2)
        self.assertEqual(self.packages.requests(), [])
        self.assertNotIn("Download file from:", self.daemon.log())
        self.assertFalse(os.path.exists(os.path.join(folder, "forged.txt")))

    def ask_update_now(self, program):
        """A connection whose "/updateNow" of program has reached the node server (its
        reply would come with the answer); asked again while the program is busy."""
        target = "/updateNow?host=" + management.PageCipher(self.daemon).encipher(
            self.hosts[-1][1]).replace("=", "%3D")
        for _ in range(20):
            sock = management.connect(self.daemon.port)
            sock.sendall(management.get_request(target))
            if self.node.wait_for(peers.ACTION_NODE_AUTOUPDATE, timeout=0.5):
                return sock
            sock.close()  # refused at once: a probe was in flight
        self.fail("the update request was never sent:\n" + self.daemon.log()[-3000:])


if __name__ == "__main__":
    unittest.main()
