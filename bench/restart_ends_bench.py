#!/usr/bin/env python3
"""The figures of scripts/bench on what a restart ends, with programs of root that hold a
lock of their own (tests/e2e/locked_program.py) and a daemon of the default rule with no
server reachable. The time from request to reply of "/restartService" of a program that
takes CLEANUP seconds to end after it answered the stop, REPLIES times in a row (the first
asks an instance started by hand, the others the one that the restart before started).
And a program started by hand that hangs at "ginterval" 1: the time from its hang to the
new instance registered, and from the first start of the guard's restart (the first that
found the lock held) to that registration.

    rows = restart_ends_bench.run(daemon)
    restart_ends_bench.py DAEMON    prints the rows on their own
"""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import daemon_harness  # noqa: E402
import management  # noqa: E402
import peers  # noqa: E402
import program_check  # noqa: E402
from locked_program import LockedProgram  # noqa: E402

# Seconds from the program's answer to the stop to its end.
CLEANUP = 0.5
REPLIES = 5
# The longest wait for the hung program's new instance.
HANG_WAIT = 200


def started_daemon(binary):
    """A daemon of the default rule, answering."""
    daemon_harness.BINARY = binary
    daemon = daemon_harness.Daemon(config={"Update": {"program_check": None}})
    if daemon.start_running() is None or not peers.wait_answering(daemon):
        daemon.close()
        raise RuntimeError("the daemon did not start:\n" + daemon.log())
    return daemon


def measure_replies(binary):
    daemon = started_daemon(binary)
    program = None
    try:
        program = LockedProgram(daemon, "cleans-up", detach=False, stop_after=CLEANUP)
        if program.start_instance_by_hand() is None:
            raise RuntimeError("the program did not register:\n" + daemon.log())
        cipher = management.PageCipher(daemon)
        target = "/restartService?host=" + cipher.encipher(program.executable).replace(
            "=", "%3D")
        seconds = []
        for _ in range(REPLIES):
            started = time.monotonic()
            reply = management.exchange(daemon.port, management.get_request(target), timeout=60)
            seconds.append(time.monotonic() - started)
            if reply != management.expected_reply({"success": True, "errorcode": 0}):
                raise RuntimeError("the restart failed: %r\n%s" % (reply, daemon.log()))
        if program.signals():
            raise RuntimeError("the program was signalled: %r" % program.signals())
        return {"seconds": seconds, "program_check": program_check.of(daemon)}
    finally:
        if program:
            program.end_all()
        daemon.close()


def measure_hang(binary):
    daemon = started_daemon(binary)
    program = None
    try:
        program = LockedProgram(daemon, "hangs", detach=True)
        pid = program.start_instance_by_hand()
        if pid is None:
            raise RuntimeError("the program did not register:\n" + daemon.log())
        # Guarded a while first, as it would be.
        time.sleep(3)
        hung_at = time.time()
        program.hang(pid)

        def registered():
            return [entry for entry in program.registrations() if entry[0] != pid and entry[2] == 0]
        if not daemon_harness.wait_until(registered, HANG_WAIT, step=0.2):
            raise RuntimeError("no new instance registered:\n" + daemon.log()[-5000:])
        at = registered()[0][3]
        first_start = min(refused for refused in program.refused() if refused > hung_at)
        return {"from_hang": at - hung_at, "from_restart": at - first_start,
                "program_check": program_check.of(daemon)}
    finally:
        if program:
            program.end_all()
        daemon.close()


def reply_rows(result):
    seconds = result["seconds"]
    return program_check.marked([
        ('"/restartService" of a program of root that takes %.1f s to end after its answer to '
         "the stop: request to reply (median of %d)" % (CLEANUP, len(seconds)),
         "%.0f ms (%.0f to %.0f)" % (1000 * statistics.median(seconds), 1000 * min(seconds),
                                     1000 * max(seconds)),
         "< 1.5 s")], result["program_check"])


def hang_rows(result):
    return program_check.marked([
        ('a hung program of root started by hand, "ginterval" 1: from its hang / from the '
         "restart's first start to the new instance registered",
         "%.1f s / %.1f s" % (result["from_hang"], result["from_restart"]),
         "< 105 s / < 7 s")], result["program_check"])


def run(binary):
    """The rows of what a restart ends."""
    return reply_rows(measure_replies(binary)) + hang_rows(measure_hang(binary))


if __name__ == "__main__":
    daemon_harness.hold_machine_lock()
    for row in run(os.path.abspath(sys.argv[1])):
        print(" | ".join(row))
