#!/usr/bin/env python3
"""The header-limit figures of scripts/bench: the daemon's resident memory once
TRAILER_CONNECTIONS connections from 8 loopback addresses (at most 32 each) have each
sent a chunked request whose body has ended and then TRAILER_BYTES of trailer lines
"a:b" without the blank line, and whether another address is answered then; and the
time the HTTP client's loop takes over a response of 80 KB of header lines, short ones
(refused after the 100th) and 100 long ones (taken), from http_header_flood.

    rows = header_limits_bench.run(daemon, bench_dir)
    header_limits_bench.py DAEMON BENCH_DIR    prints the rows on their own
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import daemon_harness  # noqa: E402
import management  # noqa: E402
import peers  # noqa: E402
import program_check  # noqa: E402

TARGET = "/queryUpdateStatus?sid=1"
TRAILER_CONNECTIONS = 248
ADDRESSES = 8
TRAILER_BYTES = 70000
ENDED_BODY = b"POST /queryUpdateStatus HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" \
             b"5\r\nsid=1\r\n0\r\n"
TRAILERS = b"a:b\r\n" * (TRAILER_BYTES // 5)
CLIENT_ROUNDS = 50


def trailer_footprint(daemon, pid):
    """VmRSS in KiB once every trailer connection has sent its trailers and the daemon
    has closed them (or 30 s have passed), and whether another address was answered."""
    sockets = []
    try:
        sockets = management.open_sending(
            daemon.port, ENDED_BODY + TRAILERS,
            ["127.0.7.%d" % (1 + n % ADDRESSES) for n in range(TRAILER_CONNECTIONS)], 30)
        count_closed = management.ClosedCount(sockets)
        daemon_harness.wait_until(lambda: count_closed() == len(sockets), 30)
        rss = daemon_harness.rss_kib(pid)
        reply = management.exchange(daemon.port, management.get_request(TARGET),
                                    source="127.0.7.%d" % (ADDRESSES + 1))
        return rss, reply.startswith(b"HTTP/1.0 200 OK\r\n"), len(count_closed.closed)
    finally:
        for sock in sockets:
            sock.close()


def client_times(bench_dir, shape):
    """{"code", "median_ms", "max_ms", "bytes"} of http_header_flood over one shape."""
    out = subprocess.run([os.path.join(bench_dir, "http_header_flood"), shape,
                          str(CLIENT_ROUNDS)], check=True, capture_output=True, text=True,
                         timeout=120).stdout.split()
    values = dict(zip(out[0::2], out[1::2]))
    return {"code": int(values["code"]), "median_ms": float(values["median_ms"]),
            "max_ms": float(values["max_ms"]), "bytes": int(values["bytes"])}


def measure(binary, bench_dir):
    daemon_harness.BINARY = binary
    daemon = daemon_harness.Daemon()
    try:
        pid = daemon.start_running()
        if pid is None or not peers.wait_answering(daemon):
            raise RuntimeError("the daemon did not start:\n" + daemon.log())
        rss, answered, closed = trailer_footprint(daemon, pid)
    finally:
        daemon.close()
    return {"rss": rss, "answered": answered, "closed": closed,
            "program_check": program_check.of(daemon),
            "short": client_times(bench_dir, "short"), "long": client_times(bench_dir, "long")}


def rows(result):
    client = []
    for shape, lines in (("short", "lines a:b, refused after the 100th"),
                         ("long", "100 lines, taken")):
        times = result[shape]
        client.append((
            "HTTP client loop, response of %d bytes of header lines (%s; median, max of %d)"
            % (times["bytes"], lines, CLIENT_ROUNDS),
            "%.2f ms, %.2f ms, code %d" % (times["median_ms"], times["max_ms"], times["code"]),
            "< 5 ms"))
    return program_check.marked([
        ("%d management connections from %d addresses, each an ended chunked body and %d"
         " bytes of trailers without end: VmRSS" % (TRAILER_CONNECTIONS, ADDRESSES,
                                                    TRAILER_BYTES),
         "%.1f MiB, %d closed, another address %s" % (
             result["rss"] / 1024.0, result["closed"],
             "answered" if result["answered"] else "NOT answered"),
         "< 12 MiB"),
    ], result["program_check"]) + client


def run(binary, bench_dir):
    """The rows of the header-limit figures."""
    return rows(measure(binary, bench_dir))


if __name__ == "__main__":
    daemon_harness.hold_machine_lock()
    for row in run(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])):
        print(" | ".join(row))
