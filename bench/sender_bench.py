#!/usr/bin/env python3
"""The sender-check figure of scripts/bench: the longest time without an echo answer
(5913 from root, one every 10 ms) and the median echo time, while a process of `nobody`
holds SOCKETS UDP sockets and sends registrations (5915, in clear, one a datagram) from
SENDERS of them in turn, RATE datagrams a second, for FLOOD_SECONDS, each socket the same
registration over and over (copies of its first). The daemon refuses them all: it looks
the owners of each port up within its budget of time, remembers a refusal for 10 seconds,
and the firsts whose lookup did not come within 5 s are refused as busy, their copies told
by one more answer. Runs as root (the flood drops to `nobody` with setpriv).

    rows = sender_bench.run(daemon)
    sender_bench.py DAEMON    prints the rows on their own
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "tests", "e2e")
sys.path.insert(0, E2E)

import daemon_harness  # noqa: E402
import other_user  # noqa: E402
import peers  # noqa: E402
import program_check  # noqa: E402
import sender_loads  # noqa: E402
from echo_watch import EchoWatch  # noqa: E402

SOCKETS = 10000
SENDERS = 1000
FLOOD_SECONDS = 10
# Datagrams a second: a load that the daemon takes without filling its socket's queue;
# past what one loop can take, echoes are lost with the flood as they would be amid a
# flood of echoes.
RATE = 20000


def flooder(daemon, folder):
    argv = other_user.as_nobody(sender_loads.RESENT, folder, daemon.port, SOCKETS, SENDERS,
                                FLOOD_SECONDS, RATE, descriptors=SOCKETS + 100)
    return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def measure(binary):
    daemon_harness.BINARY = binary
    daemon = daemon_harness.Daemon()
    server = peers.serve_family(daemon, list_text=peers.server_list(9))
    flood = None
    folder = other_user.wire_folder()
    try:
        if daemon.start_running() is None or not peers.wait_answering(daemon):
            raise RuntimeError("the daemon did not start:\n" + daemon.log())
        flood = flooder(daemon, folder)
        if flood.stdout.readline() != "ready\n":
            raise RuntimeError("the flood did not start")
        with EchoWatch(daemon) as watch:
            time.sleep(0.5)
            flood.stdin.write("go\n")
            flood.stdin.flush()
            sent = int(flood.stdout.readline().split()[1])
        if daemon.items_file() not in (None, "null\n"):
            raise RuntimeError("a refused registration was taken")
        return {"gap": watch.longest_gap(), "median": watch.median_echo(), "sent": sent,
                "answered": watch.answered(), "program_check": program_check.of(daemon)}
    finally:
        if flood is not None:
            flood.stdin.close()
            flood.wait(timeout=30)
        other_user.remove_wire_folder(folder)
        server.close()
        daemon.close()


def rows(result):
    return program_check.marked([
        ("echo 5913 while nobody holds %d UDP sockets and sends refused registrations "
         "from %d of them, %d a second for %d s: longest gap / median"
         % (SOCKETS, SENDERS, RATE, FLOOD_SECONDS),
         "%.1f ms / %.2f ms (%d registrations sent, %d echoes answered)" % (
             1000 * result["gap"], 1000 * result["median"], result["sent"],
             result["answered"]),
         "gap < 100 ms, median < 5 ms")], result["program_check"])


def run(binary):
    """The rows of the sender-check figure."""
    return rows(measure(binary))


if __name__ == "__main__":
    daemon_harness.hold_machine_lock()
    for row in run(os.path.abspath(sys.argv[1])):
        print(" | ".join(row))
