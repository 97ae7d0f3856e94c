#!/usr/bin/env python3
"""The footprint figure of scripts/bench with everything running at once, for SECONDS
(60 by default): 20 guarded programs probed every second ("ginterval" 1), one update of
a 100 MiB package (level 0x02) of one of them, fetched from nginx on loopback after a
fake node server's answers, and 50 management requests a second ("GET
/queryUpdateStatus?sid=N HTTP/1.0", each over a new TCP connection to the daemon's
Update.port on 127.0.0.1). It gives the peak resident memory (VmHWM), the resident
memory at the end, long after the update has ended (VmRSS), and the daemon's CPU time.

A daemon without the management interface refuses the connections: the requests are
counted as answered, refused or failed, and the figure is measured all the same.

    rows = footprint_bench.run(daemon, seconds)
    footprint_bench.py DAEMON [SECONDS]    prints the rows on their own
"""
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import daemon_harness  # noqa: E402
import download_bench  # noqa: E402
import peers  # noqa: E402
import program_check  # noqa: E402
import update_bench  # noqa: E402

GUARDED_PROGRAMS = 20
REQUESTS_PER_SECOND = 50
REQUEST_WORKERS = 8
REQUEST_TIMEOUT = 2.0
# Seconds of probes after which the updated program's version is checked: the update
# starts a few seconds into the measured time, with the requests under way.
UPDATE_INTERVAL = 3
VERSION = 7000


class ManagementLoad:
    """REQUESTS_PER_SECOND requests, each on a connection of its own, paced by one thread
    and sent by REQUEST_WORKERS; a request counts as answered when the reply is "HTTP/1.0
    200 OK" with a JSON object, as refused when the connection is, and else as failed."""

    def __init__(self, port, sids):
        self.port = port
        self.sids = sids
        self.counts = {"sent": 0, "answered": 0, "refused": 0, "failed": 0}
        self.lock = threading.Lock()
        self.work = queue.Queue()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._pace, daemon=True)]
        self.threads += [threading.Thread(target=self._serve, daemon=True)
                         for _ in range(REQUEST_WORKERS)]

    def start(self):
        for thread in self.threads:
            thread.start()

    def stop(self):
        """Ends the load and gives the counts once every request sent has ended."""
        self.stopping.set()
        self.threads[0].join()
        for _ in range(REQUEST_WORKERS):
            self.work.put(None)
        for thread in self.threads[1:]:
            thread.join()
        return dict(self.counts)

    def _pace(self):
        started = time.monotonic()
        sent = 0
        while not self.stopping.is_set():
            self.work.put(self.sids[sent % len(self.sids)])
            sent += 1
            delay = started + sent / REQUESTS_PER_SECOND - time.monotonic()
            if delay > 0:
                self.stopping.wait(delay)

    def _serve(self):
        while True:
            sid = self.work.get()
            if sid is None:
                return
            outcome = self._request(sid)
            with self.lock:
                self.counts["sent"] += 1
                self.counts[outcome] += 1

    def _request(self, sid):
        text = "GET /queryUpdateStatus?sid=%d HTTP/1.0\r\n\r\n" % sid
        try:
            with socket.create_connection(("127.0.0.1", self.port),
                                          timeout=REQUEST_TIMEOUT) as connection:
                connection.sendall(text.encode("ascii"))
                reply = b""
                while True:
                    piece = connection.recv(65536)
                    if not piece:
                        break
                    reply += piece
        except ConnectionRefusedError:
            return "refused"
        except OSError:
            return "failed"
        return "answered" if is_status_reply(reply) else "failed"


def is_status_reply(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.0 200 OK\r\n"):
        return False
    try:
        return isinstance(json.loads(body), dict)
    except ValueError:
        return False


class UpdatedFolder:
    """The folder of the updated program; complete once it holds every file of the
    package at its size and no download file is left."""

    def __init__(self, folder, package):
        self.folder = folder
        with zipfile.ZipFile(package) as archive:
            self.sizes = {info.filename: info.file_size for info in archive.infolist()
                          if not info.is_dir()}

    def complete(self):
        if any(name.endswith(".tmp") for name in os.listdir(self.folder)):
            return False
        for name, size in self.sizes.items():
            try:
                if os.path.getsize(os.path.join(self.folder, name)) != size:
                    return False
            except OSError:
                return False
        return True


def register_guarded(daemon, programs, folder):
    """Items 1 to 19: guarded, never checked; the last, kept current too, is the one
    updated, registered last."""
    items = []
    for n, program in enumerate(programs):
        if n < len(programs) - 1:
            items.append(peers.item("/nonexistent/bench/program-%d" % n, program.port,
                                    sid=n + 1, guard=2, ginterval=1, interval=2000000000))
        else:
            items.append(peers.item(os.path.join(folder, "program"), program.port, sid=n + 1,
                                    ver=VERSION, guard=3, ginterval=1,
                                    interval=UPDATE_INTERVAL))
    for program, item in zip(programs[:-1], items[:-1]):
        if not program.register(item):
            raise RuntimeError("registration of %s unanswered" % item["host"])
    if not daemon_harness.wait_until(
            lambda: all(p.commands(peers.ACTION_UPSERVICE_GUARD) for p in programs[:-1]), 10):
        raise RuntimeError("not every program is probed")
    return items


def measure(binary, seconds, work):
    nginx = download_bench.Nginx(os.path.join(work, "nginx"))
    daemon = node = family = load = None
    programs = []
    try:
        package = os.path.join(work, "nginx", "www", "package.zip")
        update_bench.make_package(package)
        url = nginx.url("package.zip")
        subprocess.run(["curl", "-s", "-o", "/dev/null", url], check=True)
        folder = os.path.join(work, "program")
        os.makedirs(folder)
        updated = UpdatedFolder(folder, package)

        daemon_harness.BINARY = binary
        daemon = daemon_harness.Daemon()
        node = update_bench.TimedNodeServer(daemon.command_key)
        node.plan(VERSION, latest=VERSION + 1,
                  update=json.dumps({"ver": VERSION + 1, "level": 2, "urls": [url]}))
        family = peers.serve_family(daemon, list_text=peers.server_list(node.port))
        if daemon.start_running() is None:
            raise RuntimeError("the daemon did not start:\n" + daemon.log())
        pid = daemon.proc.pid
        family.wait_for(peers.ACTION_QUERY_SERVERLIST, timeout=10)
        if not peers.wait_answering(daemon):
            raise RuntimeError("the daemon does not answer:\n" + daemon.log()[-2000:])
        programs = [peers.Program(daemon.command_key, daemon.port)
                    for _ in range(GUARDED_PROGRAMS)]
        items = register_guarded(daemon, programs, folder)

        load = ManagementLoad(daemon.port, [item["sid"] for item in items])
        probes_before = sum(len(p.commands(peers.ACTION_UPSERVICE_GUARD)) for p in programs)
        cpu_before = daemon_harness.cpu_seconds(pid)
        started = time.monotonic()
        load.start()
        if not programs[-1].register(items[-1]):
            raise RuntimeError("registration of the updated program unanswered")
        update_ended = None
        while time.monotonic() - started < seconds:
            time.sleep(0.1)
            if update_ended is None and node.answered is not None and updated.complete():
                update_ended = time.monotonic()
        cpu = daemon_harness.cpu_seconds(pid) - cpu_before
        elapsed = time.monotonic() - started
        result = {"rss": int(daemon_harness.status_field(pid, "VmRSS")),
                  "hwm": int(daemon_harness.status_field(pid, "VmHWM")),
                  "cpu": cpu, "percent": 100.0 * cpu / elapsed,
                  "threads": int(daemon_harness.status_field(pid, "Threads"))}
        result["requests"] = load.stop()
        load = None
        result["probes"] = sum(len(p.commands(peers.ACTION_UPSERVICE_GUARD))
                               for p in programs) - probes_before
        if update_ended is None:
            raise RuntimeError("the update did not end within %d s:\n%s"
                               % (seconds, daemon.log()[-3000:]))
        result["update"] = update_ended - node.answered
        result["program_check"] = program_check.of(daemon)
        return result
    finally:
        if load:
            load.stop()
        for peer in programs + [family, node]:
            if peer:
                peer.close()
        if daemon:
            daemon.close()
        nginx.close()


def rows(result, seconds):
    what = "everything, %d s: %d guarded at ginterval 1, one 100 MiB update, %d requests/s" % (
        seconds, GUARDED_PROGRAMS, REQUESTS_PER_SECOND)
    requests = result["requests"]
    return program_check.marked([
        (what + ": VmHWM / VmRSS at the end",
         "%.1f MiB / %.1f MiB" % (result["hwm"] / 1024.0, result["rss"] / 1024.0),
         "< 16 MiB / < 8 MiB"),
        ("everything, %d s: CPU" % seconds,
         "%.2f s (%.2f %% of a core), update %.2f s, %d probes answered, %d threads" % (
             result["cpu"], result["percent"], result["update"], result["probes"],
             result["threads"]), ""),
        ("everything, %d s: GET /queryUpdateStatus, a connection each" % seconds,
         "%d sent: %d answered, %d refused, %d failed" % (
             requests["sent"], requests["answered"], requests["refused"], requests["failed"]),
         "all answered"),
    ], result["program_check"])


def run(binary, seconds):
    """The rows of the footprint with everything running."""
    work = tempfile.mkdtemp(prefix="orv-footprint-bench-")
    os.chmod(work, 0o755)  # nginx's worker runs as an unprivileged user
    try:
        return rows(measure(binary, seconds, work), seconds)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    daemon_harness.hold_machine_lock()
    for row in run(os.path.abspath(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 60):
        print(" | ".join(row))
