#!/usr/bin/env python3
"""The flood-memory figure of scripts/bench (the loads of tests/e2e/sender_loads.py), with
the default setting (program_check 1) at the default log level: PROGRAMS programs of root
with a lock of their own (tests/e2e/locked_program.py) are guarded every second while
SENDERS processes of `nobody`, SOCKETS sockets each over many loopback addresses, send for
SECONDS seconds, as fast as they go, datagrams of FRAMES clear commands of every kind (5913,
5915, 5917, 5919) naming the programs, each under a new exchangeid: the daemon's VmRSS idle
(after SETTLE seconds with the programs registered) and at the end of the flood, and its
VmHWM.

Runs as root.

    rows = flood_memory_bench.run(daemon)
    flood_memory_bench.py DAEMON    prints the rows on their own
"""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import daemon_harness  # noqa: E402
import program_check  # noqa: E402
import sender_bounds_bench  # noqa: E402
import sender_loads  # noqa: E402
from locked_program import LockedProgram  # noqa: E402

PROGRAMS = 3
SENDERS = 2
SOCKETS = 500
FRAMES = 200
SECONDS = 25
SETTLE = 5


def flood(binary):
    with sender_bounds_bench.Bed(binary) as bed:
        daemon = bed.daemon
        programs = []
        try:
            for n in range(PROGRAMS):
                programs.append(LockedProgram(daemon, "locked-%d" % n))
                if programs[-1].start_instance_by_hand() is None:
                    raise RuntimeError("a program did not register:\n" + daemon.log()[-3000:])
            commands = [command for item in json.loads(daemon.items_file())
                        for command in sender_loads.every_kind(item)]
            floods = [bed.held(sender_loads.KindsFlood(
                bed.readable, daemon.port, commands, sockets=SOCKETS, first=10 + 2 * n,
                frames=FRAMES, seconds=SECONDS)) for n in range(SENDERS)]
            time.sleep(SETTLE)
            idle = daemon_harness.rss_kib(daemon.proc.pid)
            for sender in floods:
                sender.go()
            sent = [sender.wait_sent(SECONDS + 30) for sender in floods]
            end = daemon_harness.rss_kib(daemon.proc.pid)
            peak = int(daemon_harness.status_field(daemon.proc.pid, "VmHWM"))
            restarted = sum(len(program.starts()) - 1 for program in programs)
        finally:
            for program in programs:
                program.end_all()
        return {"idle": idle, "end": end, "peak": peak, "sent": sum(n or 0 for n in sent),
                "restarted": restarted, "program_check": program_check.of(daemon)}


def rows(measured):
    return program_check.marked([
        ("VmRSS idle, and at the end of %d s of nobody's clear commands of every kind, each "
         "with a new exchangeid, from %d sockets (%d guarded programs of root): VmRSS / "
         "VmHWM" % (SECONDS, SENDERS * SOCKETS, PROGRAMS),
         "%.1f MiB, then %.1f MiB (%+d KiB) / %.1f MiB (%d frames sent, %d started again)"
         % (measured["idle"] / 1024.0, measured["end"] / 1024.0,
            measured["end"] - measured["idle"], measured["peak"] / 1024.0,
            measured["sent"], measured["restarted"]),
         "within 1 MiB of idle")], measured["program_check"])


def run(binary):
    """The row of the flood-memory figure."""
    return rows(flood(binary))


if __name__ == "__main__":
    daemon_harness.hold_machine_lock()
    for row in run(os.path.abspath(sys.argv[1])):
        print(" | ".join(row))
