#!/usr/bin/env python3
"""The update figure of scripts/bench: one update of a 100 MiB package (level 0x02, copy
only) by the daemon, from the moment the fake node server sends its answer to the update
request (5205) to the log line "Copy success from:", next to the same work done by a
shell: `curl -s -o`, `unzip -q -o` and `cp -a`. Both fetch the same package from one
nginx on loopback, each into a fresh program folder, once; the two folders must end with
the same files.

    rows = update_bench.run(daemon)
    update_bench.py DAEMON    prints the rows on their own
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import daemon_harness  # noqa: E402
import download_bench  # noqa: E402
import peers  # noqa: E402
import program_check  # noqa: E402
import unzip_bench  # noqa: E402

PACKAGE_SIZE = 100 << 20
TEXT_FILES = 1000
BINARY_SIZE = 16 << 20
VERSION = 7000
SHELL = ('curl -s -o "$1/package.tmp" "$2" && unzip -q -o "$1/package.tmp" -d "$1/temp" '
         '&& cp -a "$1/temp/." "$1/"')


def make_package(path):
    """Text files in folders and binaries until the archive holds PACKAGE_SIZE bytes;
    gives the number of files."""
    rng = random.Random(18)
    content = unzip_bench.Content(rng)
    count = 0
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as zf:
        def add(name, data, mode=0o644):
            nonlocal count
            unzip_bench.add_entry(zf, name, data, mode)
            count += 1

        for n in range(TEXT_FILES):
            add("webapp/%02d/file-%04d.txt" % (n % 40, n),
                content.text_bytes(rng.randint(*unzip_bench.SMALL_SIZES)))
        while zf.fp.tell() < PACKAGE_SIZE:
            remaining = PACKAGE_SIZE - zf.fp.tell()
            add("bin/program-%d" % count, os.urandom(min(BINARY_SIZE, remaining)), 0o755)
    return count


class TimedNodeServer(peers.NodeServer):
    """A node server that notes when it answers an update request."""

    def __init__(self, key):
        self.answered = None
        super().__init__(key)

    def _answer(self, command):
        answer = super()._answer(command)
        if command.get("action") == peers.ACTION_NODE_AUTOUPDATE and answer is not None:
            self.answered = time.monotonic()
        return answer


def daemon_update(binary, url, folder):
    """Seconds from the 5205 answer to "Copy success from:" for one update into folder, and
    the daemon's program_check."""
    daemon_harness.BINARY = binary
    daemon = daemon_harness.Daemon(config={"System": {"loglevel": 0}})
    node = TimedNodeServer(daemon.command_key)
    family = peers.serve_family(daemon, list_text=peers.server_list(node.port))
    program = peers.Program(daemon.command_key, daemon.port)
    try:
        node.plan(VERSION, latest=VERSION + 1,
                  update=json.dumps({"ver": VERSION + 1, "level": 2, "urls": [url]}))
        if daemon.start_running() is None:
            raise RuntimeError("the daemon did not start:\n" + daemon.log())
        family.wait_for(peers.ACTION_QUERY_SERVERLIST, timeout=10)
        peers.wait_answering(daemon)
        os.sync()
        program.register(peers.item(os.path.join(folder, "program"), program.port, ver=VERSION,
                                    guard=1, interval=1))
        copied = daemon_harness.wait_until(lambda: "Copy success from:" in daemon.log(), 120,
                                           step=0.001)
        done = time.monotonic()
        if not copied or node.answered is None:
            raise RuntimeError("the update did not end:\n" + daemon.log()[-3000:])
        daemon_harness.wait_until(
            lambda: not [n for n in os.listdir(folder) if n.endswith(".tmp")], 10)
        return done - node.answered, program_check.of(daemon)
    finally:
        for peer in (program, family, node):
            peer.close()
        daemon.close()


def shell_update(url, folder):
    os.sync()
    started = time.monotonic()
    subprocess.run(["sh", "-c", SHELL, "sh", folder, url], check=True, timeout=600)
    return time.monotonic() - started


def measure(binary):
    work = tempfile.mkdtemp(prefix="orv-update-bench-")
    os.chmod(work, 0o755)  # nginx's worker runs as an unprivileged user
    server = None
    try:
        server = download_bench.Nginx(os.path.join(work, "nginx"))
        package = os.path.join(work, "nginx", "www", "package.zip")
        files = make_package(package)
        url = server.url("package.zip")
        # Into nginx's page cache once, as for every later download.
        subprocess.run(["curl", "-s", "-o", "/dev/null", url], check=True)
        ours_folder = os.path.join(work, "ours")
        shell_folder = os.path.join(work, "shell")
        for folder in (ours_folder, shell_folder):
            os.makedirs(folder)
        ours, setting = daemon_update(binary, url, ours_folder)
        shell = shell_update(url, shell_folder)
        os.remove(os.path.join(shell_folder, "package.tmp"))
        for folder in (ours_folder, shell_folder):
            shutil.rmtree(os.path.join(folder, "temp"))
        if not unzip_bench.same_trees(ours_folder, shell_folder):
            raise RuntimeError("the daemon and the shell installed different files")
        return {"ours": ours, "shell": shell, "files": files, "size": os.path.getsize(package),
                "program_check": setting}
    finally:
        if server:
            server.close()
        shutil.rmtree(work, ignore_errors=True)


def rows(result):
    package = "%d files, %.0f MiB" % (result["files"], result["size"] / float(1 << 20))
    setting = result["program_check"]
    return [
        ("one update (%s, level 0x02), daemon: 5205 answer to Copy success" % package,
         "%.2f s" % result["ours"], "", setting),
        ("same work in a shell: curl -s -o, unzip -q -o, cp -a", "%.2f s" % result["shell"], ""),
        ("update ratio daemon / shell", "%.2f" % (result["ours"] / result["shell"]), "<= 1.00",
         setting),
    ]


def run(binary):
    """The rows of the update figure."""
    return rows(measure(binary))


if __name__ == "__main__":
    daemon_harness.hold_machine_lock()
    for row in run(os.path.abspath(sys.argv[1])):
        print(" | ".join(row))
