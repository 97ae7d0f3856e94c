"""The default program rule amid thousands of processes of the program itself: each of
them is read as far as its descriptors before the search passes it, the program's own
process last. The program's registrations are all taken, and the daemon's loop keeps
answering echoes meanwhile. It measures echo gaps: never run it beside other tests.
Needs root."""
import json
import os
import shutil
import tempfile
import unittest

import peers
import root_programs
from echo_watch import EchoWatch

WORKERS = 3000
REGISTRATIONS = 5
PERIOD = 0.5
# The longest time that the loop may go without answering an echo.
LONGEST_GAP = 0.1

BUILD_FOLDER = BUILT = None


def setUpModule():
    global BUILD_FOLDER, BUILT
    if os.geteuid() != 0:
        raise unittest.SkipTest("only root runs the programs that the daemon would start")
    BUILD_FOLDER = tempfile.mkdtemp(prefix="orv-program-")
    BUILT = root_programs.build(BUILD_FOLDER)


def tearDownModule():
    if BUILD_FOLDER:
        shutil.rmtree(BUILD_FOLDER, ignore_errors=True)


class ProgramSearchGapTest(unittest.TestCase):
    def setUp(self):
        self.daemon = root_programs.started_daemon(self)

    def test_registrations_amid_the_programs_own_workers_are_taken_and_echoes_go_on(self):
        path = root_programs.install(BUILT, os.path.join(self.daemon.dir, "program"))
        workers = root_programs.Spawner(path, WORKERS)
        self.addCleanup(workers.close)
        # Started last: the search meets it last.
        program = root_programs.Relay(path, self.daemon)
        self.addCleanup(program.close)
        item = peers.item(path, program.port, guard=2, ginterval=300)
        with EchoWatch(self.daemon) as watch:
            answers = program.register_in_turn(item, REGISTRATIONS, PERIOD)
        refusals = [line for line in self.daemon.log().splitlines() if "refused" in line]
        with self.subTest("every registration taken"):
            self.assertEqual(root_programs.results(answers), [0] * REGISTRATIONS,
                             "\n".join(refusals))
            self.assertEqual([(entry["host"], entry["port"])
                              for entry in json.loads(self.daemon.items_file())],
                             [(path, program.port)])
        with self.subTest("echoes answered"):
            self.assertLess(watch.longest_gap(), LONGEST_GAP,
                            "%d echoes answered" % watch.answered())


if __name__ == "__main__":
    unittest.main()
