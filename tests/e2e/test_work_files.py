"""Where the daemon removes the work files that an update ended half-way left (download
files "<digits>.tmp" and the files in "temp"): when it starts guarding a program, only
beside an executable that exists and that nobody but root can change, as for a start, in
a folder and a "temp" that nobody but root can write. A program of the items file in a
folder that others can write (sticky or not), and a registered program whose executable
is not there yet, keep what was planted beside them; a program in a closed folder has it
removed."""
import os
import shutil
import subprocess
import tempfile
import unittest

import peers
from daemon_harness import Daemon, wait_until

PLANTED = ["1700000000.tmp", os.path.join("temp", "left.bin")]


def plant(folder, mode, executable=True):
    """Folder (mode) with what a killed update leaves, and the program's executable unless
    executable is False; the executable's path."""
    os.makedirs(os.path.join(folder, "temp"))
    os.chmod(folder, mode)
    for name in PLANTED:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"planted")
    host = os.path.join(folder, "program")
    if executable:
        with open(host, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(host, 0o755)
    return host


def planted_left(folder):
    return [name for name in PLANTED if os.path.exists(os.path.join(folder, name))]


class WorkFilesTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon(config={"System": {"loglevel": 0}})
        self.programs = [peers.Program(self.daemon.command_key, self.daemon.port)
                         for _ in range(3)]

    def tearDown(self):
        for program in self.programs:
            program.close()
        self.daemon.close()

    def folder(self, name):
        return os.path.join(self.daemon.dir, name)

    def test_work_files_stay_beside_a_program_that_could_not_be_started(self):
        closed, opened, later = self.programs
        items = [
            peers.item(plant(self.folder("closed"), 0o755), closed.port, guard=3, ginterval=1),
            peers.item(plant(self.folder("open"), 0o777), opened.port, guard=3, ginterval=1),
        ]
        with open(self.daemon.items_path, "w") as f:
            f.write(peers.items_text(items))
        self.assertIsNotNone(self.daemon.start_running(), self.daemon.log())
        self.assertTrue(peers.wait_answering(self.daemon))

        host = plant(self.folder("later"), 0o755, executable=False)
        answer = later.register(peers.item(host, later.port, guard=3, ginterval=1))
        self.assertEqual(answer and answer.get("data"), b"ok", answer)

        # Guarded, so each one's start is over.
        self.assertTrue(wait_until(lambda: all(p.probes() >= 1 for p in self.programs), 10),
                        [p.probes() for p in self.programs])
        self.assertTrue(wait_until(lambda: planted_left(self.folder("closed")) == [], 5))
        self.assertIn("[WARNING]: Removed a work file of an update that did not end:" +
                      os.path.join(self.folder("closed"), "1700000000.tmp"), self.daemon.log())
        for name in ("open", "later"):
            self.assertEqual(planted_left(self.folder(name)), PLANTED, name)

    def test_files_of_another_user_in_a_sticky_folder_stay(self):
        if os.geteuid() != 0:
            self.skipTest("only root can run a process as another user")
        # A folder like /tmp: root's, open to all, sticky. A start of root's program there
        # is safe (nobody else can replace it); removing what others put there is not.
        shared = tempfile.mkdtemp(prefix="orv-e2e-sticky-")
        self.addCleanup(shutil.rmtree, shared)
        os.chmod(shared, 0o1777)
        subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                        "mkdir temp && echo theirs > temp/keep.txt && echo theirs > 1700000000.tmp"],
                       cwd=shared, check=True, timeout=10)
        host = os.path.join(shared, "program")
        with open(host, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(host, 0o755)
        program = self.programs[0]
        with open(self.daemon.items_path, "w") as f:
            f.write(peers.items_text([peers.item(host, program.port, guard=3, ginterval=1)]))
        self.assertIsNotNone(self.daemon.start_running(), self.daemon.log())
        self.assertTrue(wait_until(lambda: program.probes() >= 1, 10), "its start is over")
        self.assertEqual(sorted(os.listdir(shared)), ["1700000000.tmp", "program", "temp"])
        self.assertEqual(os.listdir(os.path.join(shared, "temp")), ["keep.txt"])
        self.assertIn("[WARNING]: Work files of updates are not removed beside:%s,info:%s: "
                      "writable by group or others" % (host, shared), self.daemon.log())


if __name__ == "__main__":
    unittest.main()
