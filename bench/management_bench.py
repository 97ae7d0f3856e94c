#!/usr/bin/env python3
"""The management figures of scripts/bench: requests per second of
"/queryUpdateStatus?sid=1" over a new connection each (as the family's pages make them),
driven by wrk with a "Connection: close" header from one address (so with at most the
32 connections that the daemon takes from one address), against the daemon and against
Debian's nginx (one worker) returning a static reply of the same body on another
loopback port; the daemon's resident memory with IDLE_CONNECTIONS idle connections open
(from several loopback addresses, at most 32 each), and with SLOW_CONNECTIONS slow ones
from one address, each holding an unfinished head, while another address is answered.

    rows = management_bench.run(daemon)
    management_bench.py DAEMON    prints the rows on their own
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import daemon_harness  # noqa: E402
import download_bench  # noqa: E402
import management  # noqa: E402
import peers  # noqa: E402
import program_check  # noqa: E402

TARGET = "/queryUpdateStatus?sid=1"
WRK_THREADS = 2
WRK_CONNECTIONS = 32
WRK_SECONDS = 10
IDLE_CONNECTIONS = 200
PER_ADDRESS = 32
SLOW_CONNECTIONS = 256
# What each slow connection sends: a request line and most of what a head may hold.
UNFINISHED_HEAD = management.get_request(TARGET)[:-2] + b"X-Filler: " + b"f" * 7000
CONFIG = """worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    server {{
        listen 127.0.0.1:{port};
        location = /queryUpdateStatus {{
            default_type "application/javascript; charset=utf-8";
            return 200 '{body}';
        }}
    }}
}}
"""


def wrk(port):
    """Requests per second, and the count of bad answers and socket errors."""
    out = subprocess.run(
        ["wrk", "-t%d" % WRK_THREADS, "-c%d" % WRK_CONNECTIONS, "-d%ds" % WRK_SECONDS,
         "-H", "Connection: close", "http://127.0.0.1:%d%s" % (port, TARGET)],
        check=True, capture_output=True, text=True, timeout=WRK_SECONDS + 30).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                       out)
    return {"rate": rate, "bad": int(bad.group(1)) if bad else 0,
            "errors": sum(int(n) for n in errors.groups()) if errors else 0}


class StaticNginx(download_bench.Nginx):
    """nginx answering TARGET with body."""

    def __init__(self, folder, body):
        self.folder = folder
        self.port = download_bench.free_tcp_port()
        os.makedirs(folder)
        config = os.path.join(folder, "nginx.conf")
        with open(config, "w") as f:
            f.write(CONFIG.format(dir=folder, port=self.port, body=body))
        self.process = subprocess.Popen([download_bench.NGINX, "-p", folder, "-c", config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        download_bench.wait_listening(self.port)


def idle_footprint(daemon, pid):
    """VmRSS in KiB with IDLE_CONNECTIONS connections open that send nothing."""
    before = len(daemon_harness.fd_targets(pid))
    sockets = [management.connect(daemon.port, "127.0.5.%d" % (1 + n // PER_ADDRESS), 5)
               for n in range(IDLE_CONNECTIONS)]
    try:
        if not daemon_harness.wait_until(
                lambda: len(daemon_harness.fd_targets(pid)) >= before + IDLE_CONNECTIONS, 10):
            raise RuntimeError("the daemon did not accept every idle connection")
        return daemon_harness.rss_kib(pid)
    finally:
        for sock in sockets:
            sock.close()


def slow_footprint(daemon, pid):
    """VmRSS in KiB with SLOW_CONNECTIONS connections from one address that each sent
    UNFINISHED_HEAD, once the daemon has closed those beyond its limit for one address;
    and whether another address was answered meanwhile."""
    sockets = []
    try:
        sockets = management.open_sending(daemon.port, UNFINISHED_HEAD,
                                          ["127.0.6.1"] * SLOW_CONNECTIONS, 5)
        count_closed = management.ClosedCount(sockets)
        if not daemon_harness.wait_until(
                lambda: count_closed() >= SLOW_CONNECTIONS - PER_ADDRESS, 10):
            raise RuntimeError("the daemon kept %d slow connections" % (
                SLOW_CONNECTIONS - len(count_closed.closed)))
        rss = daemon_harness.rss_kib(pid)
        reply = management.exchange(daemon.port, management.get_request(TARGET),
                                    source="127.0.6.2")
        return rss, reply.startswith(b"HTTP/1.0 200 OK\r\n")
    finally:
        for sock in sockets:
            sock.close()


def measure(binary):
    daemon_harness.BINARY = binary
    daemon = daemon_harness.Daemon()
    program = peers.Program(daemon.command_key, daemon.port)
    work = tempfile.mkdtemp(prefix="orv-bench-management-")
    os.chmod(work, 0o755)  # nginx's worker runs as an unprivileged user
    nginx = None
    try:
        pid = daemon.start_running()
        if pid is None or not peers.wait_answering(daemon):
            raise RuntimeError("the daemon did not start:\n" + daemon.log())
        program.register(peers.item("/nonexistent/bench/management", program.port, guard=2))
        client = management.Client(daemon)
        if not daemon_harness.wait_until(lambda: client.state(1) == 0, 10):
            raise RuntimeError("the program is not guarded")
        _, _, body = management.split_reply(client.raw(management.get_request(TARGET)))
        ours = wrk(daemon.port)
        if not peers.wait_answering(daemon, timeout=5):
            raise RuntimeError("the daemon stopped answering after the load")
        rss = idle_footprint(daemon, pid)
        slow_rss, answered = slow_footprint(daemon, pid)
        nginx = StaticNginx(os.path.join(work, "nginx"), body.decode())
        theirs = wrk(nginx.port)
        return {"ours": ours, "nginx": theirs, "rss": rss, "slow_rss": slow_rss,
                "answered": answered, "body": len(body),
                "program_check": program_check.of(daemon)}
    finally:
        if nginx:
            nginx.close()
        program.close()
        daemon.close()
        subprocess.run(["rm", "-rf", work], check=False)


def rows(result):
    ours, nginx = result["ours"], result["nginx"]
    load = "wrk %d threads x %d, Connection: close, %d s" % (
        WRK_THREADS, WRK_CONNECTIONS, WRK_SECONDS)
    setting = result["program_check"]
    return [
        ("management %s, a new connection each (%s)" % (TARGET, load),
         "%.0f /s, %d bad, %d socket errors" % (ours["rate"], ours["bad"], ours["errors"]), "",
         setting),
        ("same %d-byte reply from nginx, 1 worker (same load)" % result["body"],
         "%.0f /s, %d bad, %d socket errors" % (nginx["rate"], nginx["bad"], nginx["errors"]),
         ""),
        ("management ratio daemon / nginx", "%.2f" % (ours["rate"] / nginx["rate"]), ">= 0.50",
         setting),
        ("%d idle management connections: VmRSS" % IDLE_CONNECTIONS,
         "%.1f MiB" % (result["rss"] / 1024.0), "< 12 MiB", setting),
        ("%d slow management connections from one address, each with an unfinished head of"
         " %d bytes: VmRSS" % (SLOW_CONNECTIONS, len(UNFINISHED_HEAD)),
         "%.1f MiB, another address %s" % (result["slow_rss"] / 1024.0,
                                           "answered" if result["answered"] else "NOT answered"),
         "< 12 MiB", setting),
    ]


def run(binary):
    """The rows of the management figures."""
    return rows(measure(binary))


if __name__ == "__main__":
    daemon_harness.hold_machine_lock()
    for row in run(os.path.abspath(sys.argv[1])):
        print(" | ".join(row))
