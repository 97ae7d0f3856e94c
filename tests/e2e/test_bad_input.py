"""Bad input over the wire: the daemon stays up, keeps its items file valid, and still
answers. The seed is fixed (ORV_SEED overrides it) and printed with every failure."""
import json
import os
import random
import socket
import struct
import time
import unittest

import peers
import wire
from daemon_harness import Daemon

SEED = int(os.environ.get("ORV_SEED", "20261215"))
SECONDS = float(os.environ.get("ORV_BAD_INPUT_SECONDS", "20"))


def deep(depth, leaf="1"):
    return "[" * depth + leaf + "]" * depth


class BadInput:
    """Generators of hostile datagrams under one random generator."""

    def __init__(self, rng, key, program_port):
        self.rng = rng
        self.key = key
        self.program_port = program_port

    def random_bytes(self):
        return bytes(self.rng.getrandbits(8) for _ in range(self.rng.randint(0, 1600)))

    def bad_head(self):
        luck = self.rng.choice([0, 0x48866802, 0x48866805, self.rng.getrandbits(32),
                                wire.LUCK_CLEAR, wire.LUCK_CIPHERED])
        length = self.rng.choice([0, -1, 1501, 1 << 30, -(1 << 31), self.rng.randint(1, 1500)])
        body = bytes(self.rng.getrandbits(8) for _ in range(self.rng.randint(0, 64)))
        return struct.pack("<Ii", luck, length) + body

    def random_body(self):
        body = bytes(self.rng.getrandbits(8) for _ in range(self.rng.randint(1, 300)))
        return wire.frame(body, self.rng.choice([wire.LUCK_CLEAR, wire.LUCK_CIPHERED]))

    def random_fields(self):
        """A frame of random but well-formed fields, actions of the daemon included."""
        command = {"action": self.rng.choice([5913, 5915, 5917, 5919, 5903, 5107, 0, -1,
                                              self.rng.getrandbits(31)])}
        for name in ("channel", "exchangeid", "sessionid", "order"):
            if self.rng.random() < 0.5:
                command[name] = self.rng.getrandbits(32)
        if self.rng.random() < 0.5:
            command["result"] = self.rng.randint(-(1 << 31), (1 << 31) - 1)
        if self.rng.random() < 0.7:
            command["data"] = bytes(self.rng.getrandbits(8) for _ in range(self.rng.randint(0, 200)))
        if self.rng.random() < 0.2:
            command["value"] = self.rng.randint(-(1 << 63), (1 << 63) - 1)
        return wire.pack_command(command, self.key)

    def malformed_item(self):
        """A registration whose data is JSON of the wrong shape."""
        host = "/nonexistent/orv-bad-input/p%d" % self.rng.randint(0, 50)
        good = peers.item(host, self.program_port)
        choices = [
            lambda: json.dumps(dict(good, port="x")),
            lambda: json.dumps(dict(good, ver=1e30)),
            lambda: json.dumps(dict(good, sid=[1])),
            lambda: json.dumps(dict(good, guard={"a": 1})),
            lambda: json.dumps(dict(good, host=5)),
            lambda: json.dumps(dict(good, host="relative/path")),
            lambda: json.dumps(dict(good, interval=-1e300)),
            lambda: json.dumps(dict(good, host="/" + "x" * 1400)),
            lambda: json.dumps(dict(good, osid="9" * 40)),
            lambda: "[1]",
            lambda: deep(self.rng.randint(100, 1400)),
            lambda: '{"sid":' + deep(300) + "}",
            lambda: "x" * 1450,
            lambda: json.dumps(good)[:self.rng.randint(0, 60)],
            lambda: '{"sid":1,"osid":3,"ver":1,"port":9,"host":"\\ud800"}',
            lambda: "{" + ",".join('"k%d":%d' % (n, n) for n in range(150)) + "}",
        ]
        data = self.rng.choice(choices)().encode("utf-8", "surrogatepass")[:1400]
        return wire.pack_command({"action": 5915, "exchangeid": self.rng.getrandbits(32),
                                  "data": data}, self.key)

    def datagram(self):
        kinds = [self.random_bytes, self.bad_head, self.random_body, self.random_fields,
                 self.malformed_item]
        parts = [self.rng.choice(kinds)() for _ in range(self.rng.choice([1, 1, 1, 2, 3]))]
        return b"".join(parts)


class BadInputTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon(config={"System": {"loglevel": 2}})
        self.server = peers.serve_family(self.daemon, list_text=peers.server_list(9))
        self.assertIsNotNone(self.daemon.start_running())
        self.assertTrue(peers.wait_answering(self.daemon))
        self.program = peers.Program(self.daemon.command_key, self.daemon.port)

    def tearDown(self):
        self.program.close()
        self.server.close()
        self.daemon.close()

    def items_file_is_valid(self):
        text = self.daemon.items_file()
        if text is None:
            return True
        document = json.loads(text)
        if document is None:
            return True
        return isinstance(document, list) and len(document) <= 20 and all(
            isinstance(item, dict) and item.get("host", "").startswith("/") for item in document)

    def test_the_daemon_survives_hostile_datagrams(self):
        rng = random.Random(SEED)
        bad = BadInput(rng, self.daemon.command_key, self.program.port)
        senders = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(4)]
        target = ("127.0.0.1", self.daemon.port)
        sent = 0
        deadline = time.monotonic() + SECONDS
        try:
            while time.monotonic() < deadline and self.daemon.running():
                rng.choice(senders).sendto(bad.datagram(), target)
                sent += 1
                if sent % 50 == 0:
                    time.sleep(0.01)
        finally:
            for sender in senders:
                sender.close()
        where = "seed %d after %d datagrams" % (SEED, sent)
        self.assertTrue(self.daemon.running(), where)
        self.assertTrue(peers.wait_answering(self.daemon, timeout=10), where)
        answer = self.program.request(peers.ACTION_UPSERVICE_ECHO, "after the storm")
        self.assertIsNotNone(answer, where)
        self.assertEqual(answer["data"], b"after the storm", where)
        self.assertTrue(self.items_file_is_valid(), where)
        good = peers.item("/opt/good/bin/good", self.program.port)
        self.assertEqual(self.program.register(good)["data"], b"ok", where)
        self.assertTrue(self.items_file_is_valid(), where)


if __name__ == "__main__":
    unittest.main()
