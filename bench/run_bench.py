#!/usr/bin/env python3
"""Measures the daemon on this machine and prints one table (run by scripts/bench).

    run_bench.py DAEMON BENCH_DIR [--footprint-seconds N] [--offline-seconds N]

DAEMON is the Release daemon, BENCH_DIR holds udp_load, udp_echo_loop and the other
bench programs. Every daemon runs from a folder of its own through the black-box harness,
which holds the machine-wide daemon lock meanwhile; its discovery goes to a fake family
server on 127.0.0.1. The offline daemon alone runs in namespaces of its own, with no
network (tests/e2e/isolated), from the start of the run beside the others: it only waits.
The harness writes [Update] program_check = 0 unless a row asks for the default: the
table's last column and the note under it say which rows run with 0.
Only loopback addresses are used, and every load is bounded in count and time.
"""
import argparse
import collections
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import check_flood_bench  # noqa: E402
import crowded_port_bench  # noqa: E402
import daemon_harness  # noqa: E402
import download_bench  # noqa: E402
import flood_memory_bench  # noqa: E402
import footprint_bench  # noqa: E402
import header_limits_bench  # noqa: E402
import log_budget_bench  # noqa: E402
import lua_script_bench  # noqa: E402
import management_bench  # noqa: E402
import offline_log_bench  # noqa: E402
import peers  # noqa: E402
import program_check  # noqa: E402
import program_search_bench  # noqa: E402
import restart_bench  # noqa: E402
import restart_ends_bench  # noqa: E402
import sender_bench  # noqa: E402
import sender_bounds_bench  # noqa: E402
import sender_check_time_bench  # noqa: E402
import unzip_bench  # noqa: E402
import update_bench  # noqa: E402
import wire  # noqa: E402

# Echo load: sockets, commands in flight per socket, commands in all, seconds at most.
ECHO_LOAD = (4, 16, 300000, 20)
ECHO_ROUNDS = 3
# Registration load: each registration changes the items file and is answered once a write
# holds it; writes are at least 0.2 s apart, so the rate is at most the registrations in
# flight five times a second, and the load keeps 400 in flight. One lookup of the sender's
# port serves a datagram, so the registrations go many to a datagram.
REGISTRATION_LOAD = (4, 100, 30000, 20)
REGISTRATIONS_PER_DATAGRAM = 25
GUARDED_PROGRAMS = 20
STARTS = 5


class RunningDaemon:
    """A daemon in the foreground at the default log level, discovering a fake family
    server; items, when given, are written to its items file before it starts."""

    def __init__(self, binary, items=None):
        daemon_harness.BINARY = binary
        self.daemon = daemon_harness.Daemon()
        self.server = peers.serve_family(self.daemon, list_text=peers.server_list(9))
        if items is not None:
            with open(self.daemon.items_path, "w", encoding="utf-8") as f:
                f.write(peers.items_text(items))
        self.key_path = os.path.join(self.daemon.dir, "bench-key")
        with open(self.key_path, "wb") as f:
            f.write(self.daemon.command_key)
        self.pid = None

    def start(self):
        self.daemon.start()
        self.pid = self.daemon.proc.pid
        return self.pid

    def start_answering(self):
        self.start()
        if not peers.wait_answering(self.daemon):
            raise RuntimeError("the daemon does not answer:\n" + self.daemon.log()[-2000:])
        return self.pid

    def complaints(self):
        """{line: count} of the WARNING, ERROR and CRITICAL lines of the log, with the
        daemon's folder written <dir> and every number N."""
        found = collections.Counter()
        for line in self.daemon.log().splitlines():
            if line.startswith(("[WARNING]", "[ERROR]", "[CRITICAL]")):
                found[re.sub(r"\d+", "N", line.replace(self.daemon.dir, "<dir>"))] += 1
        return found

    def close(self):
        self.server.close()
        self.daemon.close()


def run_load(bench_dir, port, key_path, action, load, host_prefix="", cpus=None, frames=1):
    sockets, window, count, seconds = load
    argv = [os.path.join(bench_dir, "udp_load"), str(port), key_path, str(action),
            str(sockets), str(window), str(count), str(seconds)]
    if host_prefix or frames > 1:
        argv.append(host_prefix)
    if frames > 1:
        argv.append(str(frames))
    pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    out = subprocess.run(argv, check=True, capture_output=True, text=True,
                         timeout=seconds + 30, preexec_fn=pin).stdout.split()
    return {out[n]: float(out[n + 1]) for n in range(0, len(out), 2)}


def echo_throughput(binary, bench_dir):
    """Median rates of ECHO_ROUNDS rounds, each the bare loop then the daemon, and the
    losses of all rounds; the daemon must still answer after each round."""
    loops, daemons = [], []
    for _ in range(ECHO_ROUNDS):
        loops.append(bare_loop_echo(bench_dir))
        daemons.append(daemon_echo(binary, bench_dir))
    return summary(daemons), summary(loops)


def summary(results):
    return {"rate": statistics.median(r["rate"] for r in results),
            "program_check": results[0].get("program_check", ""),
            "rates": [r["rate"] for r in results],
            "lost": sum(r["lost"] for r in results), "sent": sum(r["sent"] for r in results),
            "bad": sum(r["bad"] for r in results)}


def echo_placement():
    """(server CPUs, load CPUs): with enough cores the echoing process (daemon or bare
    loop) runs on the last core and the load on the four before it, so that both are
    measured with the same placement; None on a smaller machine."""
    count = os.cpu_count() or 1
    if count < ECHO_LOAD[0] + 2:
        return None
    return {count - 1}, set(range(count - 1 - ECHO_LOAD[0], count - 1))


def pinned_load(bench_dir, pid, port, key_path):
    """The echo load against pid, both placed as echo_placement says."""
    placement = echo_placement()
    if placement:
        os.sched_setaffinity(pid, placement[0])
    return run_load(bench_dir, port, key_path, peers.ACTION_UPSERVICE_ECHO, ECHO_LOAD,
                    cpus=placement[1] if placement else None)


def bare_loop_echo(bench_dir):
    bare = subprocess.Popen([os.path.join(bench_dir, "udp_echo_loop"), str(ECHO_LOAD[3] + 20)],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(bare.stdout.readline().split()[1])
        key_path = os.path.join(bench_dir, "bench-key")
        with open(key_path, "wb") as f:
            f.write(b"bench-only-key-" + os.urandom(12).hex().encode())
        return pinned_load(bench_dir, bare.pid, port, key_path)
    finally:
        bare.kill()
        bare.wait()


def daemon_echo(binary, bench_dir):
    run = RunningDaemon(binary)
    try:
        run.start_answering()
        result = pinned_load(bench_dir, run.pid, run.daemon.port, run.key_path)
        if not peers.wait_answering(run.daemon, timeout=5):
            raise RuntimeError("the daemon stopped answering after the echo load")
        result["program_check"] = program_check.of(run.daemon)
        return result
    finally:
        run.close()


def registration_throughput(binary, bench_dir):
    run = RunningDaemon(binary)
    try:
        run.start_answering()
        prefix = os.path.join(run.daemon.dir, "programs", "host-")
        result = run_load(bench_dir, run.daemon.port, run.key_path,
                          peers.ACTION_UPSERVICE_REGHOST, REGISTRATION_LOAD, prefix,
                          frames=REGISTRATIONS_PER_DATAGRAM)
        with open(run.daemon.items_path, encoding="utf-8") as f:
            items = json.load(f)
        hosts = {item["host"] for item in items}
        if len(items) != 20 or len(hosts) != 20 or not all(h.startswith(prefix) for h in hosts):
            raise RuntimeError("the items file does not hold the last 20 hosts")
        result["complaints"] = run.complaints()
        result["program_check"] = program_check.of(run.daemon)
        return result
    finally:
        run.close()


def measure_footprint(run, seconds):
    pid = run.pid
    cpu_before = daemon_harness.cpu_seconds(pid)
    started = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - started
    cpu = daemon_harness.cpu_seconds(pid) - cpu_before
    return {"rss": int(daemon_harness.status_field(pid, "VmRSS")),
            "hwm": int(daemon_harness.status_field(pid, "VmHWM")),
            "cpu": cpu, "percent": 100.0 * cpu / elapsed,
            "program_check": program_check.of(run.daemon)}


def footprint_idle(binary, seconds):
    run = RunningDaemon(binary)
    try:
        run.start_answering()
        return measure_footprint(run, seconds)
    finally:
        run.close()


def footprint_guarding(binary, seconds):
    run = RunningDaemon(binary)
    programs = []
    try:
        run.start_answering()
        for n in range(GUARDED_PROGRAMS):
            program = peers.Program(run.daemon.command_key, run.daemon.port)
            programs.append(program)
            item = peers.item("/nonexistent/bench/program-%d" % n, program.port, guard=2,
                              ginterval=1, interval=2000000000)
            if not program.register(item):
                raise RuntimeError("registration %d unanswered" % n)
        if not daemon_harness.wait_until(
                lambda: all(p.commands(peers.ACTION_UPSERVICE_GUARD) for p in programs), 10):
            raise RuntimeError("not every program is probed")
        before = sum(len(p.commands(peers.ACTION_UPSERVICE_GUARD)) for p in programs)
        result = measure_footprint(run, seconds)
        after = sum(len(p.commands(peers.ACTION_UPSERVICE_GUARD)) for p in programs)
        result["probes"] = after - before
        result["complaints"] = run.complaints()
        return result
    finally:
        for program in programs:
            program.close()
        run.close()


def first_echo_after_start(binary):
    """Seconds from exec to the first answered echo, polling every millisecond, and the
    daemon's program_check."""
    run = RunningDaemon(binary)
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.bind(("127.0.0.1", 0))
        probe.setblocking(False)
        frame = wire.pack_command({"action": peers.ACTION_UPSERVICE_ECHO, "exchangeid": 7,
                                   "data": b"ready"}, run.daemon.command_key)
        started = time.monotonic()
        run.start()
        while time.monotonic() - started < 10:
            probe.sendto(frame, ("127.0.0.1", run.daemon.port))
            time.sleep(0.001)
            try:
                datagram = probe.recv(65536)
            except BlockingIOError:
                continue
            if any(c.get("exchangeid") == 7 for c in wire.unpack_frames(datagram, run.daemon.command_key)):
                return time.monotonic() - started, program_check.of(run.daemon)
        raise RuntimeError("no echo within 10 seconds")
    finally:
        probe.close()
        run.close()


def mib(kib):
    return "%.1f MiB" % (kib / 1024.0)


def table(rows):
    widths = [max(len(row[n]) for row in rows) for n in range(len(rows[0]))]
    lines = []
    for index, row in enumerate(rows):
        lines.append("| " + " | ".join(cell.ljust(widths[n]) for n, cell in enumerate(row)) + " |")
        if index == 0:
            lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def full_structures(bench_dir):
    """The table of what each structure that senders' commands add to costs when full, as
    bench/full_structures measures it."""
    output = subprocess.run([os.path.join(bench_dir, "full_structures")], check=True,
                            capture_output=True, text=True, timeout=120).stdout
    rows = [("structure, full", "heap in use")]
    for line in output.splitlines():
        name, size = line.rsplit("|", 1)
        rows.append((name, "%d KiB" % -(-int(size) // 1024)))
    return table(rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("daemon")
    parser.add_argument("bench_dir")
    parser.add_argument("--footprint-seconds", type=int, default=60)
    parser.add_argument("--offline-seconds", type=int, default=600)
    args = parser.parse_args()
    binary = os.path.abspath(args.daemon)
    bench_dir = os.path.abspath(args.bench_dir)
    daemon_harness.hold_machine_lock()
    started = time.monotonic()
    # Ten minutes of an idle daemon offline, in namespaces of its own, beside the other rows.
    offline = offline_log_bench.start(binary, args.offline_seconds)

    daemon, loop = echo_throughput(binary, bench_dir)
    registration = registration_throughput(binary, bench_dir)
    starts, start_settings = zip(*[first_echo_after_start(binary) for _ in range(STARTS)])
    idle = footprint_idle(binary, args.footprint_seconds)
    guarding = footprint_guarding(binary, args.footprint_seconds)
    download = download_bench.measure(bench_dir)

    seconds = args.footprint_seconds
    rows = [
        ("figure", "measured", "aim", program_check.COLUMN),
        machine_row(),
        ("echo 5913, daemon (%d sockets x %d in flight, median of %d)"
         % (ECHO_LOAD[0], ECHO_LOAD[1], ECHO_ROUNDS),
         "%.0f /s, %d of %d lost" % (daemon["rate"], daemon["lost"], daemon["sent"]),
         "no loss", daemon["program_check"]),
        ("echo 5913, bare C++ echo loop (same load and rounds)",
         "%.0f /s, %d of %d lost" % (loop["rate"], loop["lost"], loop["sent"]), ""),
        ("echo ratio daemon / bare loop", "%.2f" % (daemon["rate"] / loop["rate"]), ">= 0.80",
         daemon["program_check"]),
        ("registration 5915 from root, distinct hosts (%d sockets x %d in flight, %d a datagram)"
         % (REGISTRATION_LOAD[:2] + (REGISTRATIONS_PER_DATAGRAM,)),
         "%.0f /s, %d of %d lost, %d refused" % (registration["rate"], registration["lost"],
                                                  registration["sent"], registration["bad"]),
         ">= 1000 /s", registration["program_check"]),
    ] + program_check.marked([
        ("idle, no items, %d s: VmRSS / VmHWM" % seconds,
         "%s / %s" % (mib(idle["rss"]), mib(idle["hwm"])), "< 8 MiB"),
        ("idle, no items, %d s: CPU" % seconds,
         "%.2f s (%.3f %% of a core)" % (idle["cpu"], idle["percent"]), ""),
    ], idle["program_check"]) + program_check.marked([
        ("20 guarded programs, ginterval 1, %d s: VmRSS / VmHWM" % seconds,
         "%s / %s" % (mib(guarding["rss"]), mib(guarding["hwm"])), "< 8 MiB"),
        ("20 guarded programs, ginterval 1, %d s: CPU" % seconds,
         "%.2f s (%.3f %% of a core), %d probes answered" % (
             guarding["cpu"], guarding["percent"], guarding["probes"]), "< 1 %"),
    ], guarding["program_check"]) + [
        ("start-up, exec to first echo answered (median of %d)" % STARTS,
         "%.1f ms (%.1f to %.1f)" % (1000 * statistics.median(starts), 1000 * min(starts),
                                     1000 * max(starts)), "< 100 ms", start_settings[0]),
    ] + download_bench.rows(download)
    rows += unzip_bench.run(bench_dir)
    rows += update_bench.run(binary)
    rows += management_bench.run(binary)
    rows += header_limits_bench.run(binary, bench_dir)
    rows += restart_bench.run(binary)
    rows += restart_ends_bench.run(binary)
    rows += sender_bench.run(binary)
    rows += crowded_port_bench.run(binary)
    rows += sender_bounds_bench.run(binary)
    rows += flood_memory_bench.run(binary)
    rows += sender_check_time_bench.run(bench_dir)
    rows += program_search_bench.run(binary)
    rows += check_flood_bench.run(binary)
    rows += log_budget_bench.run(binary)
    rows += lua_script_bench.run(binary)
    rows += footprint_bench.run(binary, args.footprint_seconds)
    offline_rows, offline_notes = offline_log_bench.finish(offline)
    rows += offline_rows
    print("Machine: %d cores (%s)" % (os.cpu_count(), cpu_model()))
    print(table(program_check.filled(rows)))
    print(program_check.NOTE)
    placement = echo_placement()
    print("Echo placement: %s" % ("echoing process on CPU %s, load on CPUs %s" % (
        ",".join(map(str, sorted(placement[0]))), ",".join(map(str, sorted(placement[1]))))
        if placement else "not pinned (too few cores)"))
    print("Echo rounds (/s): daemon %s, bare loop %s" % (
        ", ".join("%.0f" % r for r in daemon["rates"]), ", ".join("%.0f" % r for r in loop["rates"])))
    for note in offline_notes:
        print(note)
    print(full_structures(bench_dir))
    for name, run in (("registration", registration), ("guarding", guarding)):
        for text, count in run["complaints"].most_common(4):
            print("Log of the %s run: %d x %s" % (name, count, text))
    print("Measured in %.0f s" % (time.monotonic() - started))


def machine_row():
    """The cores this run may use (what nproc prints) and the processor."""
    return ("machine: cores (nproc)", "%d (%s)" % (len(os.sched_getaffinity(0)), cpu_model()),
            "")


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown processor"


if __name__ == "__main__":
    main()
