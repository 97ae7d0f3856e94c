"""The management port against a host that sends without end: a burst of long bad
requests (unknown paths, "host" texts that do not decipher, lines and headers beyond
their limit) grows the log by a few kilobytes, 256 slow connections from one address
keep neither the port nor another address from being answered, and neither do 248
connections from 8 addresses sending trailers that never end."""
import os
import time
import unittest

import management
import peers
from daemon_harness import Daemon, rss_kib, wait_until
from management import expected_reply, failure, get_request, post_request

STATUS = "/queryUpdateStatus?sid=1"
NOT_FOUND = expected_reply(failure(117, state=117))
LONG = 80000
PER_ADDRESS = 32
# A chunked request whose body has ended, then trailer lines without the blank line.
ENDED_BODY = b"POST /queryUpdateStatus HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" \
             b"5\r\nsid=1\r\n0\r\n"
TRAILERS = b"a:b\r\n" * 5000


class ManagementLimitsTest(unittest.TestCase):
    def setUp(self):
        # Every level, so that the lines of good replies count too.
        self.daemon = Daemon(config={"System": {"loglevel": 0}})
        self.addCleanup(self.daemon.close)
        self.pid = self.daemon.start_running()
        self.assertIsNotNone(self.pid, self.daemon.log())
        self.assertTrue(peers.wait_answering(self.daemon))
        self.port = self.daemon.port

    def test_a_burst_of_long_bad_requests_grows_the_log_by_a_few_kilobytes(self):
        cases = [
            # (request, reply): b"" when it is dropped without a reply
            (get_request("/" + "a" * LONG), b""),
            (get_request("/queryUpdateStatus?host=" + "!" * LONG), b""),
            (get_request("/" + "b" * 7000), expected_reply(failure(106))),
            (get_request("/queryUpdateStatus?host=" + "!" * 7000), NOT_FOUND),
            (post_request("/queryUpdateStatus", "host=" + "!" * 1900), NOT_FOUND),
        ]
        before = os.path.getsize(self.daemon.log_path)
        sent = 0
        for _ in range(60):
            for request, reply in cases:
                self.assertEqual(management.exchange(self.port, request), reply)
                sent += len(request)
        # A last one after the window of the lines is written; the count of the similar lines
        # left out comes within seconds of the first of them.
        time.sleep(1.1)
        self.assertEqual(management.exchange(self.port, get_request("/end-of-burst")),
                         expected_reply(failure(106)))
        self.assertTrue(self.daemon.wait_log("[ERROR]: Wrong path used:/end-of-burst\n", 5))
        self.assertTrue(self.daemon.wait_log(",like:Wrong path used:", 5))
        grown = os.path.getsize(self.daemon.log_path) - before
        with open(self.daemon.log_path, "rb") as f:
            f.seek(before)
            lines = f.read().split(b"\n")
        self.assertLess(grown, 24 * 1024, "%d bytes of log for %d bytes sent" % (grown, sent))
        self.assertLess(max(len(line) for line in lines), 400)
        log = self.daemon.log()
        self.assertIn("[ERROR]: Wrong path used:/" + "b" * 255 + "...(6745 bytes left out)\n", log)
        self.assertIn("[ERROR]: Request line and headers too long,maybe attack:127.0.0.1\n", log)
        self.assertIn(",like:Wrong path used:", log)

    def test_256_slow_connections_from_one_address_leave_the_port_to_others(self):
        # Each has sent most of what a head may hold and never ends it.
        unfinished = get_request(STATUS)[:-2] + b"X-Filler: " + b"f" * 7000
        slow = management.open_sending(self.port, unfinished, ["127.0.0.2"] * 256)
        self.addCleanup(lambda: [sock.close() for sock in slow])
        count_closed = management.ClosedCount(slow)
        # All but the first 32 are closed at once; those wait for the rest of their head.
        self.assertTrue(wait_until(lambda: count_closed() >= 256 - PER_ADDRESS, 10),
                        len(count_closed.closed))
        self.assertEqual(management.exchange(self.port, get_request(STATUS), source="127.0.0.3"),
                         NOT_FOUND)
        self.assertEqual(management.exchange(self.port, get_request(STATUS), source="127.0.0.2"),
                         b"")
        self.assertEqual(count_closed(), 256 - PER_ADDRESS)
        self.assertIn("[WARNING]: Too many http connections from one address,close the new one:"
                      "127.0.0.2\n", self.daemon.log())

    def test_248_connections_sending_trailers_without_end_hold_little_memory(self):
        rss_before = rss_kib(self.pid)
        sockets = management.open_sending(self.port, ENDED_BODY + TRAILERS,  # 31 an address
                                          ["127.0.0.%d" % (1 + n % 8) for n in range(248)])
        self.addCleanup(lambda: [sock.close() for sock in sockets])
        count_closed = management.ClosedCount(sockets)
        wait_until(lambda: count_closed() == len(sockets), 10)
        rss = rss_kib(self.pid)
        self.assertLess(rss - rss_before, 4096, "VmRSS %d KiB -> %d KiB" % (rss_before, rss))
        if not sanitized(self.pid):  # the sanitizers' own memory alone is more
            self.assertLess(rss, 12 * 1024)
        self.assertEqual(count_closed(), len(sockets))
        self.assertEqual(management.exchange(self.port, get_request(STATUS), source="127.0.0.9"),
                         NOT_FOUND)
        self.assertIn("[ERROR]: Request line and headers too long,maybe attack:127.0.0.",
                      self.daemon.log())


def sanitized(pid):
    """Whether the process runs with the address sanitizer's runtime, linked in (clang) or
    shared (gcc): its executable names the runtime's entry either way."""
    with open("/proc/%d/exe" % pid, "rb") as exe:
        return b"__asan_init" in exe.read()
