#!/usr/bin/env python3
"""The crowded-port figure of scripts/bench: the longest time without an echo answer
(5913 from root, one every 10 ms) and the median echo time, while `nobody` holds SOCKETS
UDP sockets on one port, in PROCESSES processes, each socket on an address of its own of
127/8, and sends clear registrations (5915) from SENDERS of them, one every PERIOD
seconds. The daemon refuses them all: its lookup of the port's sockets ends at the first
of another user, and it remembers the refusal for the port. Its config.ini leaves
program_check out (the default, 1): nothing here needs 0. Runs as root.

    rows = crowded_port_bench.run(daemon)
    crowded_port_bench.py DAEMON    prints the rows on their own
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import daemon_harness  # noqa: E402
import other_user  # noqa: E402
import peers  # noqa: E402
import program_check  # noqa: E402
from crowd import Crowd  # noqa: E402
from echo_watch import EchoWatch  # noqa: E402

PROCESSES = 5
PER_PROCESS = 16000
SOCKETS = PROCESSES * PER_PROCESS
SENDERS = 100
PERIOD = 0.1


def measure(binary):
    daemon_harness.BINARY = binary
    daemon = daemon_harness.Daemon(config={"Update": {"program_check": None}})
    server = peers.serve_family(daemon, list_text=peers.server_list(9))
    folder = other_user.wire_folder()
    crowd = Crowd(daemon.port, folder, PROCESSES, PER_PROCESS, SENDERS, PERIOD)
    try:
        if daemon.start_running() is None or not peers.wait_answering(daemon):
            raise RuntimeError("the daemon did not start:\n" + daemon.log())
        crowd.start()
        with EchoWatch(daemon) as watch:
            crowd.send()
            sent = crowd.wait_sent(SENDERS * PERIOD + 10)
        if not daemon.wait_log(",uid:%d" % other_user.NOBODY):
            raise RuntimeError("the registrations were not refused:\n" + daemon.log()[-2000:])
        if daemon.items_file() not in (None, "null\n"):
            raise RuntimeError("a refused registration was taken")
        return {"gap": watch.longest_gap(), "median": watch.median_echo(), "sent": sent,
                "answered": watch.answered(), "program_check": program_check.of(daemon)}
    finally:
        # The daemon ends first: a lookup still walking the port's sockets would hold up
        # the close of each of them.
        daemon.close_process()
        crowd.close()
        other_user.remove_wire_folder(folder)
        server.close()
        daemon.close()


def rows(result):
    return program_check.marked([
        ("echo 5913 while nobody holds %d UDP sockets on one port, an address each, and sends "
         "registrations from %d, one every %.1f s: longest gap / median"
         % (SOCKETS, SENDERS, PERIOD),
         "%.1f ms / %.2f ms (%d registrations sent, %d echoes answered)" % (
             1000 * result["gap"], 1000 * result["median"], result["sent"],
             result["answered"]),
         "gap < 100 ms")], result["program_check"])


def run(binary):
    """The rows of the crowded-port figure."""
    return rows(measure(binary))


if __name__ == "__main__":
    daemon_harness.hold_machine_lock()
    for row in run(os.path.abspath(sys.argv[1])):
        print(" | ".join(row))
