#!/usr/bin/env python3
"""The offline log figure of scripts/bench: an idle daemon (no items, the default log level)
on a machine offline, in namespaces of its own with nothing but a loopback
(tests/e2e/isolated), asking the built-in query servers, whose names never resolve. Every
20 seconds its discovery fails and writes the same round of lines; the daemon writes them
all for 5 minutes, then ever more rarely. The row gives the log's bytes after SECONDS (600
by default) and a day's worth: the bytes measured, and for the rest of the day the round
measured, with its count of lines left out, as often as the folding writes it at the pace
measured (every repeat for 5 minutes, then the 2nd, 4th, 8th... later one, at least one an
hour). The rounds that rule gives for the time measured are printed beside those written.

    running = offline_log_bench.start(daemon, seconds)   it runs beside the other rows
    rows, notes = offline_log_bench.finish(running)
    offline_log_bench.py DAEMON [SECONDS]    prints the row on its own
"""
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "tests", "e2e")
sys.path.insert(0, E2E)

import daemon_harness  # noqa: E402
import program_check  # noqa: E402

DAY = 24 * 3600
# The folding's rule, as the README gives it.
EVERY_TIME = 300
LONGEST_GAP = 3600
# The line that ends each failed discovery, and the line of a count of lines left out.
ROUND_END = "[ERROR]: Find server address failed,"
COUNT = "Left out similar lines:"


def follow(binary, seconds):
    """Runs the daemon for seconds in this process's namespaces: its log's size, and its
    lines with the seconds since the start at which each was first seen."""
    daemon_harness.BINARY = binary
    daemon = daemon_harness.Daemon(config={"System": {"servers": None}})
    try:
        if daemon.start_running() is None:
            raise RuntimeError("the daemon did not start:\n" + daemon.log())
        started = time.monotonic()
        seen = []
        while True:
            elapsed = time.monotonic() - started
            lines = daemon.log().split("\n")[:-1]
            seen += [(elapsed, line) for line in lines[len(seen):]]
            if elapsed >= seconds:
                break
            time.sleep(0.25)
        return {"bytes": os.path.getsize(daemon.log_path), "lines": seen,
                "program_check": program_check.of(daemon)}
    finally:
        daemon.close()


class Running:
    """follow, started in namespaces of its own (no network, no name server): the daemon
    there waits on its timers alone, so the other rows may run meanwhile."""

    def __init__(self, binary, seconds):
        self.seconds = seconds
        self.proc = subprocess.Popen([os.path.join(E2E, "isolated"), sys.executable, "-B",
                                      os.path.abspath(__file__), "--inside", binary,
                                      str(seconds)], stdout=subprocess.PIPE, text=True)

    def result(self):
        out, _ = self.proc.communicate(timeout=self.seconds + 120)
        if self.proc.returncode != 0:
            raise RuntimeError("the offline run failed with status %d" % self.proc.returncode)
        return json.loads(out)


def written_by_rule(period, first, until):
    """The times, up to until, at which the rule writes a round that repeats every period
    seconds from first."""
    written, last, since, gap = [], first, 0, 2
    t = first
    while t <= until:
        if t - first < EVERY_TIME:
            written.append(t)
            last = t
        else:
            since += 1
            if since >= gap or t - last >= LONGEST_GAP:
                written.append(t)
                last, since, gap = t, 0, gap * 2
        t += period
    return written


def project(result, seconds):
    """The day's worth of bytes, and what the rule says of the time measured."""
    lines = result["lines"]
    ends = [t for t, line in lines if line.startswith(ROUND_END)]
    firsts = [t for t in ends if t - ends[0] < EVERY_TIME]
    period = statistics.median(b - a for a, b in zip(firsts, firsts[1:]))
    # A round: the lines seen with the last round of the first minutes, which came at once.
    last = firsts[-1]
    round_bytes = sum(len(line) + 1 for t, line in lines
                      if abs(t - last) < 1 and COUNT not in line)
    counts = [len(line) + 1 for _, line in lines if COUNT in line]
    count_bytes = statistics.mean(counts) if counts else 0
    rule = written_by_rule(period, ends[0], DAY)
    later = [t for t in rule if t > seconds]
    return {"day": result["bytes"] + len(later) * (round_bytes + count_bytes),
            "period": period, "round": round_bytes, "count": count_bytes,
            "measured_rounds": len(ends),
            "rule_rounds": len([t for t in rule if t <= seconds]), "day_rounds": len(rule)}


def start(binary, seconds=600):
    return Running(binary, seconds)


def finish(running):
    """The row, and a line of how the day's worth was reckoned."""
    seconds = running.seconds
    result = running.result()
    figures = project(result, seconds)
    minutes = seconds / 60.0
    row = ("idle daemon offline (no network; the built-in query servers, whose names never "
           "resolve), %g min: log bytes, and a day's worth" % minutes,
           "%d B (%d lines); a day: %.1f KB" % (result["bytes"], len(result["lines"]),
                                                  figures["day"] / 1000.0),
           "< 100 KB a day", result["program_check"])
    note = ("Offline log: a failed discovery writes %d bytes every %.1f s; rounds written in "
            "%g min: %d (the folding's rule: %d); in a day by the rule: %d, each later one "
            "with a count line of %.0f bytes" % (
                figures["round"], figures["period"], minutes, figures["measured_rounds"],
                figures["rule_rounds"], figures["day_rounds"], figures["count"]))
    return [row], [note]


if __name__ == "__main__":
    if sys.argv[1] == "--inside":
        print(json.dumps(follow(os.path.abspath(sys.argv[2]), float(sys.argv[3]))))
        sys.exit(0)
    rows, notes = finish(start(os.path.abspath(sys.argv[1]),
                               int(sys.argv[2]) if len(sys.argv) > 2 else 600))
    for row in rows:
        print(" | ".join(row))
    for note in notes:
        print(note)
