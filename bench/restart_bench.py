#!/usr/bin/env python3
"""The restart figure of scripts/bench: the longest time without an echo answer (5913,
one every 10 ms) and the median echo time, while PROGRAMS guarded programs whose
executables stay in the foreground ("exec sleep 40") are restarted one after the other
through "/restartService" (kind 3, no credentials). Each program answers the stop request,
and its start is left running at the start's 10-second bound; the watch ends WATCH_AFTER
seconds after the last program was started. And the time from request to reply of
"/restartService" of a program in the foreground that answers the stop and registers at
once (ForegroundProgram, mode "answer"), REPLIES times in a row.

    rows = restart_bench.run(daemon)
    restart_bench.py DAEMON    prints the rows on their own
"""
import os
import signal
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import daemon_harness  # noqa: E402
import management  # noqa: E402
import peers  # noqa: E402
import program_check  # noqa: E402
from echo_watch import EchoWatch  # noqa: E402
from foreground_program import ForegroundProgram  # noqa: E402

PROGRAMS = 20
# Seconds between two restart requests.
RESTART_PAUSE = 0.1
# Seconds watched after the last start: past the 10 seconds that a start may take.
WATCH_AFTER = 11
# Restarts of the program that registers at once, one after the other.
REPLIES = 5
FOREGROUND_PROGRAM = '#!/bin/sh\necho $$ > "$(dirname "$0")/pid"\nexec sleep 40\n'


def read_pid(folder):
    try:
        with open(os.path.join(folder, "pid")) as f:
            return int(f.read())
    except (FileNotFoundError, ValueError):
        return None


def install(daemon, n):
    """The folder and executable of program n."""
    folder = os.path.join(daemon.dir, "program-%d" % n)
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    host = os.path.join(folder, "program")
    with open(host, "w") as f:
        f.write(FOREGROUND_PROGRAM)
    os.chmod(host, 0o755)
    return folder, host


def restart(daemon, cipher, host):
    target = "/restartService?host=" + cipher.encipher(host).replace("=", "%3D")
    try:
        management.exchange(daemon.port, management.get_request(target), timeout=60)
    except OSError:
        pass  # the daemon ended first


def end_programs(daemon, folders):
    """Ends the programs that the daemon left running, by pid, while they are its own."""
    for folder in folders:
        pid = read_pid(folder)
        try:
            if pid and int(daemon_harness.stat_fields(pid)[1]) == daemon.proc.pid:
                os.kill(pid, signal.SIGKILL)
        except (OSError, ValueError):
            pass


def measure(binary):
    daemon_harness.BINARY = binary
    daemon = daemon_harness.Daemon()
    server = peers.serve_family(daemon, list_text=peers.server_list(9))
    programs, folders = [], []
    try:
        if daemon.start_running() is None or not peers.wait_answering(daemon):
            raise RuntimeError("the daemon did not start:\n" + daemon.log())
        cipher = management.PageCipher(daemon)
        hosts = []
        for n in range(PROGRAMS):
            program = peers.Program(daemon.command_key, daemon.port)
            programs.append(program)
            folder, host = install(daemon, n)
            folders.append(folder)
            hosts.append(host)
            program.register(peers.item(host, program.port, sid=3, guard=2, ginterval=300))
        # Probed once: idle, so the restart is not refused.
        if not daemon_harness.wait_until(lambda: all(p.probes() for p in programs), 20):
            raise RuntimeError("the programs were not probed")
        with EchoWatch(daemon) as watch:
            for host in hosts:
                threading.Thread(target=restart, args=(daemon, cipher, host),
                                 daemon=True).start()
                time.sleep(RESTART_PAUSE)
            daemon_harness.wait_until(lambda: all(read_pid(f) for f in folders), 30)
            time.sleep(WATCH_AFTER)
        return {"gap": watch.longest_gap(), "median": watch.median_echo(),
                "started": sum(1 for f in folders if read_pid(f)),
                "program_check": program_check.of(daemon)}
    finally:
        end_programs(daemon, folders)
        for program in programs:
            program.close()
        server.close()
        daemon.close()


def measure_replies(binary):
    """The seconds from request to reply of REPLIES restarts of a program in the
    foreground that answers the stop and registers at once; the first asks a socket of
    this process to stop, the others the instance that the restart before started."""
    daemon_harness.BINARY = binary
    daemon = daemon_harness.Daemon()
    program = None
    first = None
    try:
        if daemon.start_running() is None or not peers.wait_answering(daemon):
            raise RuntimeError("the daemon did not start:\n" + daemon.log())
        cipher = management.PageCipher(daemon)
        program = ForegroundProgram(daemon, "answering")
        program.write("mode", "answer")
        first = peers.Program(daemon.command_key, daemon.port)
        first.register(dict(program.item, port=first.port))
        target = "/restartService?host=" + cipher.encipher(program.executable).replace(
            "=", "%3D")
        seconds = []
        for _ in range(REPLIES):
            started = time.monotonic()
            reply = management.exchange(daemon.port, management.get_request(target), timeout=60)
            seconds.append(time.monotonic() - started)
            if reply != management.expected_reply({"success": True, "errorcode": 0}):
                raise RuntimeError("the restart failed: %r\n%s" % (reply, daemon.log()))
        return {"seconds": seconds, "program_check": program_check.of(daemon)}
    finally:
        if program:
            program.end_all()
        if first:
            first.close()
        daemon.close()


def rows(result):
    return program_check.marked([
        ("echo 5913 while %d programs in the foreground are restarted one after the "
         "other: longest gap / median" % PROGRAMS,
         "%.1f ms / %.2f ms (%d of %d started)" % (
             1000 * result["gap"], 1000 * result["median"], result["started"], PROGRAMS),
         "gap < 100 ms")], result["program_check"])


def reply_rows(result):
    seconds = result["seconds"]
    return program_check.marked([
        ('"/restartService" of a program in the foreground that answers the stop and '
         "registers at once: request to reply (median of %d)" % len(seconds),
         "%.0f ms (%.0f to %.0f)" % (1000 * statistics.median(seconds), 1000 * min(seconds),
                                     1000 * max(seconds)),
         "< 1 s")], result["program_check"])


def run(binary):
    """The rows of the restart figure."""
    return rows(measure(binary)) + reply_rows(measure_replies(binary))


if __name__ == "__main__":
    daemon_harness.hold_machine_lock()
    for row in run(os.path.abspath(sys.argv[1])):
        print(" | ".join(row))
