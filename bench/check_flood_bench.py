#!/usr/bin/env python3
"""The version-check flood figure of scripts/bench: the longest time without an echo
answer (5913, one every 10 ms) and the median echo time, while CONNECTIONS management
connections from 8 loopback addresses ask "/checkUpdate" of one guarded program again and
again and the node server does not answer, for FLOOD_SECONDS: past the 20 seconds or so
after which the one check that they all wait for times out and they all ask again.

    rows = check_flood_bench.run(daemon)
    check_flood_bench.py DAEMON    prints the rows on their own
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import daemon_harness  # noqa: E402
import management  # noqa: E402
import peers  # noqa: E402
import program_check  # noqa: E402
from echo_watch import EchoWatch  # noqa: E402
from request_flood import RequestFlood  # noqa: E402

ADDRESSES = ["127.0.0.%d" % n for n in range(1, 9)]
PER_ADDRESS = 32
CONNECTIONS = PER_ADDRESS * len(ADDRESSES)
FLOOD_SECONDS = 25
CHECK = management.get_request("/checkUpdate?sid=1")


def measure(binary):
    daemon_harness.BINARY = binary
    daemon = daemon_harness.Daemon()
    # The lists name a node server on the discard port, where nothing answers.
    server = peers.serve_family(daemon, list_text=peers.server_list(9))
    program = None
    try:
        if daemon.start_running() is None or not peers.wait_answering(daemon):
            raise RuntimeError("the daemon did not start:\n" + daemon.log())
        server.wait_for(peers.ACTION_QUERY_SERVERLIST, timeout=10)
        program = peers.Program(daemon.command_key, daemon.port)
        host = os.path.join(daemon.dir, "program", "program")
        program.register(peers.item(host, program.port, guard=2, ginterval=1, interval=3600))
        if not daemon_harness.wait_until(lambda: program.probes() >= 1, 10):
            raise RuntimeError("the program was not probed")
        with EchoWatch(daemon) as watch:
            with RequestFlood(daemon.port, CHECK, ADDRESSES, PER_ADDRESS) as flood:
                time.sleep(FLOOD_SECONDS)
        return {"gap": watch.longest_gap(), "median": watch.median_echo(),
                "replies": flood.replies, "program_check": program_check.of(daemon)}
    finally:
        if program:
            program.close()
        server.close()
        daemon.close()


def rows(result):
    return program_check.marked([
        ("echo 5913 while %d connections ask /checkUpdate, node silent, %d s: longest gap "
         "/ median" % (CONNECTIONS, FLOOD_SECONDS),
         "%.1f ms / %.2f ms (%d replies)" % (
             1000 * result["gap"], 1000 * result["median"], result["replies"]),
         "gap < 100 ms")], result["program_check"])


def run(binary):
    """The rows of the version-check flood figure."""
    return rows(measure(binary))


if __name__ == "__main__":
    daemon_harness.hold_machine_lock()
    for row in run(os.path.abspath(sys.argv[1])):
        print(" | ".join(row))
