"""Bad HTTP input against the management port for a bounded time: random bytes,
truncated and oversized start lines and headers, bodies split at random points, slow
senders, connections left idle (from other loopback addresses than the requests, since
each address may hold only PER_ADDRESS connections) and more of them than the daemon
takes. The daemon stays up, answers every good request among them and one at the end,
and holds as many descriptors afterwards as before. The seed (ORV_HTTP_SEED) is printed on failure; the
length of the run is ORV_HTTP_SECONDS (20 by default)."""
import os
import random
import socket
import threading
import time
import unittest

import management
import peers
from daemon_harness import Daemon, fd_targets, wait_until
from management import expected_reply, failure, get_request, post_request

SEED = int(os.environ.get("ORV_HTTP_SEED", "1919"))
SECONDS = float(os.environ.get("ORV_HTTP_SECONDS", "20"))
WORKERS = 4
CONNECTION_LIMIT = 256
PER_ADDRESS = 32
# The addresses of the idle connections, and of the connections that fill the limit.
IDLE_SOURCES = ["127.0.3.%d" % n for n in range(1, 5)]
FILLING_SOURCES = ["127.0.4.%d" % n for n in range(1, CONNECTION_LIMIT // PER_ADDRESS + 1)]
GOOD_REPLY = expected_reply(failure(117, state=117))


def good_request(rng):
    if rng.random() < 0.5:
        return get_request("/queryUpdateStatus?sid=1")
    return post_request("/queryUpdateStatus", "sid=1&pad=" + "x" * rng.randrange(1500))


def random_bytes(rng):
    return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 3000)))


def truncated(rng):
    request = good_request(rng)
    return request[:rng.randrange(len(request) - 4)]


def oversized_start_line(rng):
    return b"GET /" + b"a" * rng.randrange(60000, 120000) + b" HTTP/1.0\r\n\r\n"


def oversized_headers(rng):
    line = b"X-Filler: " + b"f" * 1000 + b"\r\n"
    return b"GET / HTTP/1.0\r\n" + line * rng.randrange(60, 120) + b"\r\n"


def bad_chunks(rng):
    sizes = rng.choice([b"zz", b"-1", b"ffffffffffffffffff", b"5\r\nabc"])
    return b"POST /queryUpdateStatus HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + \
        sizes + b"\r\n" + random_bytes(rng)[:50]


def huge_length(rng):
    return b"POST /queryUpdateStatus HTTP/1.0\r\nContent-Length: 999999999999\r\n\r\n" + \
        b"sid=1&" * rng.randrange(10, 1000)


BAD = [random_bytes, truncated, oversized_start_line, oversized_headers, bad_chunks,
       huge_length]


class HttpRobustnessTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon()
        self.addCleanup(self.daemon.close)
        self.pid = self.daemon.start_running()
        self.assertIsNotNone(self.pid, self.daemon.log())
        self.assertTrue(peers.wait_answering(self.daemon))
        self.port = self.daemon.port
        self.failures = []
        self.idle = []
        self.idle_lock = threading.Lock()

    def connect(self, source="127.0.0.1"):
        return management.connect(self.port, source)

    def send_bad(self, rng):
        data = rng.choice(BAD)(rng)
        with self.connect() as sock:
            try:
                for piece in split(rng, data):
                    sock.sendall(piece)
                # Half-closed, the daemon sees the end and closes: wait for that.
                if rng.random() < 0.5:
                    sock.shutdown(socket.SHUT_WR)
                    management.read_to_end(sock)
            except OSError:
                pass  # the daemon dropped it: what it should do

    def send_good(self, rng, slow):
        data = get_request("/queryUpdateStatus?sid=1") if slow else good_request(rng)
        pieces = [data[i:i + 1] for i in range(len(data))] if slow else split(rng, data)
        with self.connect() as sock:
            for piece in pieces:
                sock.sendall(piece)
                if slow:
                    time.sleep(0.005)
            reply = management.read_to_end(sock)
        if reply != GOOD_REPLY:
            self.failures.append("good request %r got %r" % (data[:80], reply[:200]))

    def leave_idle(self, rng):
        with self.idle_lock:
            if len(self.idle) >= 64:
                self.idle.pop(rng.randrange(len(self.idle))).close()
            sock = self.connect(rng.choice(IDLE_SOURCES))
            if rng.random() < 0.5:
                sock.sendall(truncated(rng))
            self.idle.append(sock)

    def worker(self, number, deadline):
        rng = random.Random(SEED * 100 + number)
        try:
            while time.monotonic() < deadline and not self.failures:
                roll = rng.random()
                if roll < 0.45:
                    self.send_bad(rng)
                elif roll < 0.75:
                    self.send_good(rng, slow=False)
                elif roll < 0.8:
                    self.send_good(rng, slow=True)
                else:
                    self.leave_idle(rng)
        except Exception as error:  # a refused or stuck connection is a failure too
            self.failures.append("worker %d: %r" % (number, error))

    def test_bad_input_for_a_bounded_time(self):
        # A first good request, so that what the daemon opens once is open already.
        self.assertEqual(management.exchange(self.port, get_request("/queryUpdateStatus?sid=1")),
                         GOOD_REPLY)
        before = len(fd_targets(self.pid))
        deadline = time.monotonic() + SECONDS
        threads = [threading.Thread(target=self.worker, args=(n, deadline))
                   for n in range(WORKERS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(SECONDS + 60)
        hint = "seed %d (ORV_HTTP_SEED)" % SEED
        self.assertEqual(self.failures, [], hint)
        self.assertTrue(self.daemon.running(), hint)
        self.close_idle()
        self.assert_connection_limit(hint)
        self.close_idle()
        answered = wait_until(lambda: management.exchange(
            self.port, get_request("/queryUpdateStatus?sid=1")) == GOOD_REPLY, 10)
        self.assertTrue(answered, hint)
        self.assertTrue(wait_until(lambda: len(fd_targets(self.pid)) <= before, 10),
                        "%s: %d descriptors before, %d after" % (
                            hint, before, len(fd_targets(self.pid))))
        self.assertTrue(self.daemon.running(), hint)

    def assert_connection_limit(self, hint):
        """Beyond the limit a connection is closed at once, without a reply."""
        self.assertTrue(wait_until(lambda: len(fd_targets(self.pid)) < 40, 10), hint)
        for source in FILLING_SOURCES:
            for _ in range(PER_ADDRESS):
                self.idle.append(self.connect(source))
        # The daemon counts a connection once it has accepted it: wait for all of them.
        self.assertTrue(wait_until(lambda: len(fd_targets(self.pid)) >= CONNECTION_LIMIT, 10),
                        hint)
        self.assertEqual(management.exchange(self.port, get_request("/queryUpdateStatus?sid=1")),
                         b"", hint)
        self.assertTrue(self.daemon.wait_log("[WARNING]: Too many http connections,close the new"
                                             " one:256", 5), hint)

    def close_idle(self):
        with self.idle_lock:
            for sock in self.idle:
                sock.close()
            self.idle = []


def split(rng, data):
    """data cut at a few random points."""
    cuts = sorted(rng.randrange(len(data) + 1) for _ in range(rng.randrange(4)))
    pieces, start = [], 0
    for cut in cuts + [len(data)]:
        pieces.append(data[start:cut])
        start = cut
    return [p for p in pieces if p]
