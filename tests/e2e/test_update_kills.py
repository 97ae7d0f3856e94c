"""A daemon killed (SIGKILL) in the middle of an update, round after round: during the
download, the unpacking and the copy. After every kill each file of the program folder
is whole, its old or its new content; the next start removes what the killed update left
(download file, unpack and copy temporaries) and guards the program from the items file
alone; the last round's update completes and leaves no work file."""
import json
import os
import time
import unittest

import packages
import peers
from daemon_harness import Daemon, wait_until

FILES = ["f%d.bin" % n for n in range(8)]
FILE_SIZE = 2 * 1024 * 1024
VERSION = 500
# The phase each round kills the daemon in; the last round lets the update complete.
ROUNDS = ["download", "unpack", "copy", "download", "unpack", "copy", None]


def content(round_number, name):
    """What file name holds after the update of round round_number (0: before any)."""
    piece = ("round %d of %s|" % (round_number, name)).encode()
    return (piece * (FILE_SIZE // len(piece) + 1))[:FILE_SIZE]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def copy_temporaries(folder):
    """The temporaries of a copy anywhere below folder."""
    return [os.path.join(root, n) for root, _, names in os.walk(folder)
            for n in names if n.startswith(".update-copy-")]


def identity(status):
    """What tells a file from its replacement: a freed inode number may come back at once."""
    return status.st_ino, status.st_size, status.st_mtime_ns


def copy_begun(folder, files):
    """True once the copy has begun in folder: a temporary of it, or a file of files (name:
    identity) that is no longer the one it was."""
    with os.scandir(folder) as entries:
        for entry in entries:
            if entry.name.startswith(".update-copy-"):
                return True
            if entry.name in files and identity(entry.stat(follow_symlinks=False)) != files[entry.name]:
                return True
    return False


def spin_until(predicate, timeout):
    """Polls predicate without sleeping, to catch a moment that lasts milliseconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
    return False


class KilledUpdateTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon(config={"System": {"loglevel": 0}})
        self.node = peers.NodeServer(self.daemon.command_key)
        self.family = peers.serve_family(self.daemon, list_text=peers.server_list(self.node.port))
        self.packages = packages.PackageServer()
        self.program = peers.Program(self.daemon.command_key, self.daemon.port)
        self.folder = os.path.join(self.daemon.dir, "prog")
        os.makedirs(self.folder)
        os.chmod(self.folder, 0o755)
        for name in FILES:
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(content(0, name))
        # Work files are removed only beside an executable that could be started.
        with open(os.path.join(self.folder, "program"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(self.folder, "program"), 0o755)

    def tearDown(self):
        for peer in (self.program, self.packages, self.family, self.node):
            peer.close()
        self.daemon.close()

    def start(self):
        pid = self.daemon.start_running()
        self.assertIsNotNone(pid, self.daemon.log())
        self.assertTrue(peers.wait_answering(self.daemon))
        return pid

    def offer(self, round_number, held):
        """The node server offers the update of round round_number once; its package is
        served at once, or held after its first half (its hold)."""
        path = "/round%d.zip" % round_number
        body = packages.build_package([(n, content(round_number, n), 0o644) for n in FILES])
        hold = self.packages.add_held(path, body) if held else self.packages.add(path, body)
        answer = json.dumps({"ver": VERSION + 1, "level": 0x02, "urls": [self.packages.url(path)]})
        self.node.plan(VERSION, latest=VERSION + 1, update=answer)
        return hold

    def kill_in(self, phase, pid, hold):
        """Kills the daemon once the update is in phase; where the kill landed, by the log:
        a kill may reach the process only after the phase has ended."""
        temp = os.path.join(self.folder, "temp")
        if phase == "download":
            self.assertTrue(hold.reached.wait(15), self.daemon.log()[-3000:])
            reached = wait_until(lambda: any(
                os.path.getsize(os.path.join(self.folder, n)) > 0
                for n in os.listdir(self.folder) if n.endswith(".tmp")), 5)
        elif phase == "unpack":
            reached = spin_until(lambda: os.path.isdir(temp) and os.listdir(temp), 15)
        else:
            files = {n: identity(os.lstat(os.path.join(self.folder, n))) for n in FILES}
            reached = spin_until(lambda: copy_begun(self.folder, files), 15)
        self.daemon.kill(pid)
        self.daemon.proc.wait(timeout=10)
        if hold:
            hold.release.set()
        self.assertTrue(reached, "%s not reached:\n%s" % (phase, self.daemon.log()[-3000:]))
        log = self.daemon.log()
        self.assertIn("Download file from:", log)
        if "Copy success from:" in log:
            return "after copy"
        if "Unzip success to:" in log:
            return "copy"
        return phase

    def assert_whole(self, before, round_number, where):
        """Every file is whole: as it was before the round, or as the round's package has it."""
        now = {}
        for name in FILES:
            data = read(os.path.join(self.folder, name))
            self.assertTrue(data in (before[name], content(round_number, name)),
                            "%s: %s is cut or mixed (%d bytes)" % (where, name, len(data)))
            now[name] = data
        return now

    def test_a_daemon_killed_during_an_update_leaves_whole_files_and_cleans_up_after(self):
        pid = self.start()
        item = peers.item(os.path.join(self.folder, "program"), self.program.port, ver=VERSION,
                          guard=3, interval=1, ginterval=1)
        hold = self.offer(1, ROUNDS[0] == "download")
        self.assertEqual(self.program.register(item)["data"], b"ok")
        files = {name: content(0, name) for name in FILES}
        landed = []
        for round_number, phase in enumerate(ROUNDS, start=1):
            where = "round %d (%s)" % (round_number, phase or "complete")
            if phase is None:
                break
            landed.append(self.kill_in(phase, pid, hold))
            files = self.assert_whole(files, round_number, where)
            left = packages.work_files_left(self.folder) + copy_temporaries(self.folder)
            if landed[-1] != "after copy":
                self.assertTrue(left, "%s: the kill left no work file to clean" % where)

            probes = self.program.probes()
            pid = self.start()
            # Guarded again from the items file: the program never registers again.
            self.assertTrue(wait_until(lambda: self.program.probes() > probes, 10), where)
            self.assertEqual([p for p in left if os.path.lexists(p)], [], where)
            if left:
                self.assertIn("Removed a work file of an update that did not end:",
                              self.daemon.log())
            # Offered only now, so that the next update begins while this test watches.
            hold = self.offer(round_number + 1, ROUNDS[round_number] == "download")
        for step in ("download", "unpack", "copy"):
            self.assertIn(step, landed, "no kill landed in the %s: %s" % (step, landed))

        self.wait_log("[INFO]: Copy success from:", where)
        self.assertTrue(wait_until(lambda: packages.work_files_left(self.folder) == [] and
                                   copy_temporaries(self.folder) == [], 5),
                        "%s: %s" % (where, packages.work_files_left(self.folder)))
        for name in FILES:
            self.assertTrue(read(os.path.join(self.folder, name)) == content(len(ROUNDS), name),
                            "%s: %s" % (where, name))
        self.assertEqual(len(self.packages.requests()), len(ROUNDS), "one download a round")

    def wait_log(self, text, where, timeout=20):
        self.assertTrue(self.daemon.wait_log(text, timeout),
                        "%s: not in the log: %s\n%s" % (where, text, self.daemon.log()[-3000:]))


if __name__ == "__main__":
    unittest.main()
