#!/usr/bin/env python3
"""The sender-bounds figures of scripts/bench (the loads of tests/e2e/sender_loads.py):

- a listed program of root (a copy of tests/e2e/root_program.c, a process of its own)
  answers on 127.0.0.1:P while `nobody`, every FLOOD_PERIOD seconds for FLOOD_ROUNDS
  rounds, binds 127.0.0.2:P, sends a datagram of 200 echoes, then one of 180 registrations
  of the program that change only "ver", and closes at once: the longest time without an
  echo answer (5913 from root, one every 10 ms), the items file's replacements a second
  (inotify) and the log's growth a second, with the default setting (program_check 1) at
  the default log level;
- BURST programs, sockets of root, each register and right after it again from a second
  socket, 5 ms between sends (program_check 0: the sockets run no program): how many are
  taken and the time from the first send to the last answer;
- HOLDERS processes of nobody hold PER_HOLDER UDP sockets each on distinct ports while
  another sends a registration from a new socket every LOOKUP_PERIOD seconds, so that each
  asks for a lookup of a port of its own: the longest echo gap and the median echo time.

Runs as root.

    rows = sender_bounds_bench.run(daemon)
    sender_bounds_bench.py DAEMON    prints the rows on their own
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import daemon_harness  # noqa: E402
import other_user  # noqa: E402
import peers  # noqa: E402
import program_check  # noqa: E402
import program_search_bench  # noqa: E402
import root_programs  # noqa: E402
import sender_loads  # noqa: E402
from echo_watch import EchoWatch  # noqa: E402

FLOOD_PERIOD = 0.3
FLOOD_ROUNDS = 50
BURST = 20
HOLDERS = 3
PER_HOLDER = 19000
LOOKUP_PERIOD = 0.0005
LOOKUP_ROUNDS = 10000


class Bed(program_search_bench.Bed):
    """The program search's bed, with a copy of the wire code that every user may read."""

    def __init__(self, binary, check=None):
        super().__init__(binary, check)
        self.readable = other_user.wire_folder()

    def __exit__(self, *exc):
        # The daemon ends first: a lookup still walking the sockets would hold up their close.
        self.daemon.close_process()
        super().__exit__(*exc)
        other_user.remove_wire_folder(self.readable)
        return False


def version_flood(binary):
    with Bed(binary) as bed:
        daemon = bed.daemon
        path = bed.program("program")
        program = bed.held(root_programs.Relay(path, daemon))
        item = peers.item(path, program.port, guard=2, ginterval=300)
        if program.wait_answer(program.register(item)) is None:
            raise RuntimeError("the program's registration was not answered")
        flood = bed.held(sender_loads.version_flood(bed.readable, daemon.port, item,
                                                    FLOOD_PERIOD, FLOOD_ROUNDS))
        writes = bed.held(sender_loads.Replacements(daemon.items_path))
        log_before = os.path.getsize(daemon.log_path)
        with EchoWatch(daemon) as watch:
            flood.go()
            sent = flood.wait_sent(FLOOD_PERIOD * FLOOD_ROUNDS + 20)
        seconds = watch.ended - watch.began
        return {"gap": watch.longest_gap(), "writes": writes.count() / seconds,
                "log": (os.path.getsize(daemon.log_path) - log_before) / seconds,
                "sent": sent, "answered": watch.answered(),
                "program_check": program_check.of(daemon)}


def registration_burst(binary):
    with Bed(binary, check=0) as bed:
        burst = bed.held(sender_loads.RegistrationBurst(bed.daemon, BURST))
        answers, seconds = burst.run()
        return {"taken": sum(1 for a in answers if a and a.get("result", 0) == 0),
                "sent": len(answers), "seconds": seconds,
                "program_check": program_check.of(bed.daemon)}


def lookups_amid_sockets(binary):
    with Bed(binary) as bed:
        holders = bed.held(sender_loads.SocketHolders(bed.readable, HOLDERS, PER_HOLDER))
        sender = bed.held(sender_loads.new_port_registrations(
            bed.readable, bed.daemon.port, LOOKUP_PERIOD, LOOKUP_ROUNDS))
        with EchoWatch(bed.daemon) as watch:
            sender.go()
            sent = sender.wait_sent(LOOKUP_PERIOD * LOOKUP_ROUNDS + 30)
        return {"gap": watch.longest_gap(), "median": watch.median_echo(), "sent": sent,
                "held": holders.held, "answered": watch.answered(),
                "program_check": program_check.of(bed.daemon)}


def rows(flood, burst, lookups):
    return program_check.marked([
        ("echo 5913 while nobody, every %.1f s for %.0f s, beside a listed program's port sends "
         "200 echoes, then 180 registrations that change only \"ver\", and closes: longest gap "
         "/ items-file writes a second / log bytes a second"
         % (FLOOD_PERIOD, FLOOD_PERIOD * FLOOD_ROUNDS),
         "%.1f ms / %.1f /s / %.0f B/s (%d rounds sent, %d echoes answered)" % (
             1000 * flood["gap"], flood["writes"], flood["log"], flood["sent"],
             flood["answered"]),
         "gap < 100 ms, writes <= 5 /s")], flood["program_check"]) + program_check.marked([
        ("%d registrations from as many sockets of root at once (%d programs, each twice, "
         "5 ms apart): taken, time to the last answer" % (2 * BURST, BURST),
         "%d of %d taken, %.0f ms" % (burst["taken"], burst["sent"], 1000 * burst["seconds"]),
         "%d of %d" % (2 * BURST, 2 * BURST))], burst["program_check"]) + program_check.marked([
        ("echo 5913 while nobody holds %d UDP sockets on distinct ports (%d processes) and "
         "sends a registration from a new socket every %.1f ms: longest gap / median"
         % (HOLDERS * PER_HOLDER, HOLDERS, 1000 * LOOKUP_PERIOD),
         "%.1f ms / %.2f ms (%d sockets held, %d registrations sent, %d echoes answered)" % (
             1000 * lookups["gap"], 1000 * lookups["median"], lookups["held"],
             lookups["sent"], lookups["answered"]),
         "gap < 100 ms")], lookups["program_check"])


def run(binary):
    """The rows of the sender-bounds figures."""
    return rows(version_flood(binary), registration_burst(binary), lookups_amid_sockets(binary))


if __name__ == "__main__":
    daemon_harness.hold_machine_lock()
    for row in run(os.path.abspath(sys.argv[1])):
        print(" | ".join(row))
