#!/usr/bin/env python3
"""The check-time figure of scripts/bench, with the default setting (program_check 1):
the time of one sender check as the daemon makes it for one registration, the lookup of the
sockets on the sender's port and then the search of the processes for one of root that
runs the program named and holds one of them, while OTHERS other processes run. The
program, a copy of /bin/sleep that holds a UDP socket, is started last, so that the
search meets it last. Timed by sender_check_timer (no daemon runs); needs root.

    rows = sender_check_time_bench.run(bench_dir)
    sender_check_time_bench.py BENCH_DIR    prints the rows on their own
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import daemon_harness  # noqa: E402

OTHERS = 1000
CHECKS = 200
# The other processes: what they run and as whom, the step of the search at which each
# drops out, and the aim.
KINDS = (("root", "/bin/sleep of root (each dropped at its executable)", "median < 2 ms"),
         ("nobody", "/bin/sleep of nobody (at its /proc folder's owner)", ""),
         ("program", "processes of the program, of root, without its socket (at its descriptors)",
          ""))


def measure(bench_dir, kind):
    out = subprocess.run([os.path.join(bench_dir, "sender_check_timer"), str(OTHERS), kind,
                          str(CHECKS)], check=True, capture_output=True, text=True,
                         timeout=300).stdout.split()
    return {out[n]: float(out[n + 1]) for n in range(0, len(out), 2)}


def rows(results):
    return [("one sender check (the port's sockets, then the processes) amid %d %s: median "
             "/ p90 of %d" % (OTHERS, what, CHECKS),
             "%.2f ms / %.2f ms (lookup %.3f ms, %d processes)" % (
                 result["median_us"] / 1000, result["p90_us"] / 1000,
                 result["lookup_median_us"] / 1000, result["processes"]),
             aim, "1")
            for (_, what, aim), result in zip(KINDS, results)]


def run(bench_dir):
    """The rows of the check-time figure."""
    return rows([measure(bench_dir, kind) for kind, _, _ in KINDS])


if __name__ == "__main__":
    daemon_harness.hold_machine_lock()  # no daemon, but no black-box test beside it either
    for row in run(os.path.abspath(sys.argv[1])):
        print(" | ".join(row))
