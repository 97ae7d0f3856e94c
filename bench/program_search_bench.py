#!/usr/bin/env python3
"""The program-search figures of scripts/bench, with the default setting (program_check
1), for programs of root that are processes of their own (copies of
tests/e2e/root_program.c, each copy a program of its own, built here with cc) and register
themselves from their own sockets:

- PROGRAMS programs register together, one registration each, amid IDLE idle processes of
  root that run another program: how many are taken, and the time from the first send to
  the last answer;
- one program registers itself REGISTRATIONS times, PERIOD seconds apart, amid WORKERS
  workers of its own file (each read as far as its descriptors, the program's own process
  started last): the longest time without an echo answer (5913 from root, one every
  10 ms) and the median echo time, and how many registrations are taken.

Runs as root.

    rows = program_search_bench.run(daemon)
    program_search_bench.py DAEMON    prints the rows on their own
"""
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import daemon_harness  # noqa: E402
import peers  # noqa: E402
import program_check  # noqa: E402
import root_programs  # noqa: E402
from echo_watch import EchoWatch  # noqa: E402

PROGRAMS = 20
IDLE = 1000
WORKERS = 3000
REGISTRATIONS = 5
PERIOD = 0.5
# Seconds that a registration's answer is waited for.
ANSWER_WAIT = 10


class Bed:
    """A daemon of the default rule (unless check is given) at the default log level, and
    the program built."""

    def __init__(self, binary, check=None):
        daemon_harness.BINARY = binary
        self.daemon = daemon_harness.Daemon(config={"Update": {"program_check": check}})
        self.server = peers.serve_family(self.daemon, list_text=peers.server_list(9))
        self.build_folder = tempfile.mkdtemp(prefix="orv-program-")
        self.processes = []

    def __enter__(self):
        try:
            self.built = root_programs.build(self.build_folder)
            if self.daemon.start_running() is None or not peers.wait_answering(self.daemon):
                raise RuntimeError("the daemon did not start:\n" + self.daemon.log())
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def program(self, name):
        return root_programs.install(self.built, os.path.join(self.daemon.dir, name))

    def held(self, process):
        self.processes.append(process)
        return process

    def __exit__(self, *exc):
        for process in reversed(self.processes):
            process.close()
        self.server.close()
        self.daemon.close()
        shutil.rmtree(self.build_folder, ignore_errors=True)
        return False


def taken(answers):
    return root_programs.results(answers).count(0)


def measure_together(binary):
    with Bed(binary) as bed:
        bed.held(root_programs.Spawner(bed.program("idle"), IDLE))
        paths = [bed.program("program-%d" % n) for n in range(PROGRAMS)]
        programs = [bed.held(root_programs.Relay(path, bed.daemon)) for path in paths]
        items = [peers.item(path, program.port, guard=2, ginterval=300)
                 for path, program in zip(paths, programs)]
        started, answers = root_programs.register_at_once(programs, items, ANSWER_WAIT)
        came = [answer[1] for answer in answers if answer]
        return {"taken": taken(answers), "answered": len(came),
                "last": max(came) - started if came else float("nan"),
                "program_check": program_check.of(bed.daemon)}


def measure_workers(binary):
    with Bed(binary) as bed:
        path = bed.program("program")
        bed.held(root_programs.Spawner(path, WORKERS))
        program = bed.held(root_programs.Relay(path, bed.daemon))
        item = peers.item(path, program.port, guard=2, ginterval=300)
        with EchoWatch(bed.daemon) as watch:
            answers = program.register_in_turn(item, REGISTRATIONS, PERIOD, ANSWER_WAIT)
        return {"gap": watch.longest_gap(), "median": watch.median_echo(),
                "answered": watch.answered(), "taken": taken(answers),
                "program_check": program_check.of(bed.daemon)}


def rows(together, workers):
    return program_check.marked([
        ("%d root programs, each a process of its own, registering together amid %d idle "
         "processes of root: taken, time to the last answer" % (PROGRAMS, IDLE),
         "%d of %d taken, %.0f ms (%d answered)" % (
             together["taken"], PROGRAMS, 1000 * together["last"], together["answered"]),
         "%d of %d, < 1 s" % (PROGRAMS, PROGRAMS))], together["program_check"]) + \
        program_check.marked([
            ("echo 5913 while a program of root registers itself %d times, %.1f s apart, amid "
             "%d processes of its own file without its socket: longest gap / median"
             % (REGISTRATIONS, PERIOD, WORKERS),
             "%.1f ms / %.2f ms (%d of %d taken, %d echoes answered)" % (
                 1000 * workers["gap"], 1000 * workers["median"], workers["taken"],
                 REGISTRATIONS, workers["answered"]),
             "gap < 100 ms")], workers["program_check"])


def run(binary):
    """The rows of the program-search figures."""
    return rows(measure_together(binary), measure_workers(binary))


if __name__ == "__main__":
    daemon_harness.hold_machine_lock()
    for row in run(os.path.abspath(sys.argv[1])):
        print(" | ".join(row))
