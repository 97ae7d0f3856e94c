#!/usr/bin/env python3
"""The Lua script figures of scripts/bench, for two updates of level 0x04 (the Lua script
only) of programs kept current: the longest time without an echo answer (5913, one
every 10 ms) while the first script computes for COMPUTE_SECONDS seconds, and the
daemon's VmHWM while the second fills a Lua table of TABLE_MIB MiB and holds it for
HOLD_SECONDS seconds. The script runs in a process of its own (the daemon forked): its
peak, read from its own status, is shown beside the daemon's and not counted in it.

    rows = lua_script_bench.run(daemon)
    lua_script_bench.py DAEMON    prints the rows on their own
"""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import daemon_harness  # noqa: E402
import packages  # noqa: E402
import peers  # noqa: E402
import program_check  # noqa: E402
from echo_watch import EchoWatch  # noqa: E402

COMPUTE_SECONDS = 10
TABLE_MIB = 200
HOLD_SECONDS = 2
VERSION = 7100

# Writes the script's process id into "started", then its work, then "ended".
SCRIPT = """local dir = getUpdateContext():dir()
io.open(dir .. '/started', 'w'):write(io.open('/proc/self/stat'):read('*n')):close()
%s
io.open(dir .. '/ended', 'w'):close()
"""
COMPUTE = "local t0 = os.clock() while os.clock() - t0 < %d do end" % COMPUTE_SECONDS
# Strings of 1000 bytes (a Lua string takes some 1030) until the table holds TABLE_MIB.
FILL = ("local t = {} for i = 1, %d do t[i] = string.rep('x', 996) .. string.format('%%04d', i %% 10000) end\n"
        "io.open(dir .. '/filled', 'w'):close()\n"
        "local t0 = os.time() while os.time() - t0 < %d do os.execute('sleep 0.2') end"
        % (TABLE_MIB * 1024 * 1024 // 1030, HOLD_SECONDS))


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


class Bed:
    """A daemon with a node server and a package server, and the programs it keeps
    current; update(name, work) installs a package whose Lua script does work."""

    def __init__(self, binary):
        daemon_harness.BINARY = binary
        self.daemon = daemon_harness.Daemon()
        self.node = peers.NodeServer(self.daemon.command_key)
        self.family = peers.serve_family(self.daemon, list_text=peers.server_list(self.node.port))
        self.packages = packages.PackageServer()
        self.programs = []
        self.version = VERSION

    def start(self):
        if self.daemon.start_running() is None:
            raise RuntimeError("the daemon did not start:\n" + self.daemon.log())
        self.family.wait_for(peers.ACTION_QUERY_SERVERLIST, timeout=10)
        if not peers.wait_answering(self.daemon):
            raise RuntimeError("the daemon does not answer")

    def update(self, name, work):
        """Registers a program whose update runs work; its folder."""
        folder = os.path.join(self.daemon.dir, name)
        os.makedirs(folder)
        os.chmod(folder, 0o755)
        path = "/%s.zip" % name
        self.packages.add(path, packages.build_package(
            [("update.lua.bin", (SCRIPT % work).encode(), 0o644)]))
        self.version += 10
        self.node.plan(self.version, latest=self.version + 1, update=json.dumps(
            {"ver": self.version + 1, "level": 4, "urls": [self.packages.url(path)]}))
        program = peers.Program(self.daemon.command_key, self.daemon.port)
        self.programs.append(program)
        program.register(peers.item(os.path.join(folder, "program"), program.port,
                                    ver=self.version, guard=1, interval=1))
        return folder

    def wait_file(self, folder, name, timeout):
        path = os.path.join(folder, name)
        if not daemon_harness.wait_until(lambda: os.path.exists(path), timeout, step=0.005):
            raise RuntimeError("no %s within %d s:\n%s" % (name, timeout, self.daemon.log()[-3000:]))
        return path

    def close(self):
        for peer in self.programs + [self.packages, self.family, self.node]:
            peer.close()
        self.daemon.close()


def measure(binary):
    bed = Bed(binary)
    try:
        bed.start()
        folder = bed.update("compute", COMPUTE)
        bed.wait_file(folder, "started", 20)
        with EchoWatch(bed.daemon) as watch:
            bed.wait_file(folder, "ended", COMPUTE_SECONDS + 20)
        gap = watch.longest_gap()

        folder = bed.update("fill", FILL)
        script = read_pid(bed.wait_file(folder, "started", 20))
        bed.wait_file(folder, "filled", 60)
        script_hwm = int(daemon_harness.status_field(script, "VmHWM"))
        bed.wait_file(folder, "ended", HOLD_SECONDS + 20)
        if not daemon_harness.wait_until(lambda: packages.work_files_left(folder) == [], 10):
            raise RuntimeError("the update did not end:\n" + bed.daemon.log()[-3000:])
        daemon_hwm = int(daemon_harness.status_field(bed.daemon.proc.pid, "VmHWM"))
        if "Execute lau script failed" in bed.daemon.log():
            raise RuntimeError("a script failed:\n" + bed.daemon.log()[-3000:])
        return {"gap": gap, "answered": watch.answered(), "daemon_hwm": daemon_hwm,
                "script_hwm": script_hwm, "program_check": program_check.of(bed.daemon)}
    finally:
        bed.close()


def rows(result):
    return program_check.marked([
        ("echo 5913 while an update's Lua script computes for %d s: longest gap" % COMPUTE_SECONDS,
         "%.1f ms (%d answered)" % (1000 * result["gap"], result["answered"]), "< 100 ms"),
        ("daemon's VmHWM while an update's Lua script fills a %d MiB table (the script's own)"
         % TABLE_MIB,
         "%.1f MiB (%.0f MiB)" % (result["daemon_hwm"] / 1024.0, result["script_hwm"] / 1024.0),
         "< 16 MiB"),
    ], result["program_check"])


def run(binary):
    """The rows of the Lua script figures."""
    return rows(measure(binary))


if __name__ == "__main__":
    daemon_harness.hold_machine_lock()
    for row in run(os.path.abspath(sys.argv[1])):
        print(" | ".join(row))
