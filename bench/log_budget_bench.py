#!/usr/bin/env python3
"""The log budget figures of scripts/bench: how fast the log grows at the lowest level
(loglevel 0, where every command and answer would be traced) while `nobody` sends echoes
from one socket as fast as they are answered, IN_FLIGHT of them under way, for
FLOOD_SECONDS; and at the default level while `nobody` sends, from one socket, a datagram
every PERIOD seconds of clear registrations naming each of LISTED programs of root, which
the daemon lists; with the default rule.

    rows = log_budget_bench.run(daemon)
    log_budget_bench.py DAEMON    prints the rows on their own
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import daemon_harness  # noqa: E402
import other_user  # noqa: E402
import peers  # noqa: E402
import program_check  # noqa: E402
import root_programs  # noqa: E402
import sender_bounds_bench  # noqa: E402
import sender_loads  # noqa: E402

IN_FLIGHT = 8
FLOOD_SECONDS = 10
LISTED = 20
PERIOD = 0.02


def measure(binary):
    daemon_harness.BINARY = binary
    daemon = daemon_harness.Daemon(config={"System": {"loglevel": 0},
                                           "Update": {"program_check": None}})
    folder = other_user.wire_folder()
    flood = None
    try:
        if daemon.start_running() is None or not peers.wait_answering(daemon):
            raise RuntimeError("the daemon did not start:\n" + daemon.log())
        flood = sender_loads.EchoFlood(folder, daemon.port, in_flight=IN_FLIGHT)
        before = os.path.getsize(daemon.log_path)
        started = time.monotonic()
        time.sleep(FLOOD_SECONDS)
        grown = os.path.getsize(daemon.log_path) - before
        seconds = time.monotonic() - started
        flood.close()
        answered = int(flood.wait_line("answered ", 10).split()[1])
        flood = None
        return {"rate": grown / seconds, "answered": answered,
                "program_check": program_check.of(daemon)}
    finally:
        if flood:
            flood.close()
        daemon.close()
        other_user.remove_wire_folder(folder)


def measure_naming(binary):
    with sender_bounds_bench.Bed(binary) as bed:
        daemon = bed.daemon
        paths, programs, answers = sender_loads.listed_programs(bed.built, daemon, LISTED)
        for program in programs:
            bed.held(program)
        if root_programs.results(answers) != [0] * LISTED:
            raise RuntimeError("the programs were not all listed:\n" + daemon.log()[-3000:])
        rounds = int(FLOOD_SECONDS / PERIOD)
        flood = bed.held(sender_loads.naming_listed(bed.readable, daemon.port, paths, PERIOD,
                                                    rounds))
        before = os.path.getsize(daemon.log_path)
        started = time.monotonic()
        flood.go()
        if flood.wait_sent(FLOOD_SECONDS + 30) is None:
            raise RuntimeError("the flood was not sent")
        time.sleep(0.5)  # the last refusals
        seconds = time.monotonic() - started
        return {"rate": (os.path.getsize(daemon.log_path) - before) / seconds,
                "datagrams": rounds, "program_check": program_check.of(daemon)}


def rows(result, naming):
    return program_check.marked([
        ("log at loglevel 0 while another user sends echoes, %d in flight, %d s: growth"
         % (IN_FLIGHT, FLOOD_SECONDS),
         "%.0f B/s (%d echoes answered)" % (result["rate"], result["answered"]),
         "<= 3.2 KiB/s")], result["program_check"]) + program_check.marked([
        ("log while another user's registrations name each of %d listed programs, %d "
         "datagrams of %d in %d s: growth" % (LISTED, naming["datagrams"], LISTED,
                                               FLOOD_SECONDS),
         "%.0f B/s" % naming["rate"], "<= 4 KiB/s")], naming["program_check"])


def run(binary):
    """The rows of the log budget figures."""
    return rows(measure(binary), measure_naming(binary))


if __name__ == "__main__":
    daemon_harness.hold_machine_lock()
    for row in run(os.path.abspath(sys.argv[1])):
        print(" | ".join(row))
