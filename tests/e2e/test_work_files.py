"""Where the daemon removes the work files that an update ended half-way left (download
files "<digits>.tmp" and the files in "temp"): when it starts guarding a program, only
beside an executable that exists and that nobody but root can change, as for a start. A
program of the items file in a folder that others can write, and a registered program
whose executable is not there yet, keep what was planted beside them; a program in a
closed folder has it removed."""
import os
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


if __name__ == "__main__":
    unittest.main()
