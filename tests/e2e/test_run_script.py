"""The README's run command: scripts/run puts the build in place through scripts/install-build,
which never writes into an executable that runs, and a second scripts/run while the daemon
runs says "Already running." and ends with status 0. The install step is tried on a small
stand-in executable whose process forks without exec, as the readers of the daemon's
programs are forks of the daemon; the run command on the test build's daemon, handed in."""
import errno
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from daemon_harness import BINARY, process_gone, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "scripts")
INSTALL = os.path.join(SCRIPTS, "install-build")

# Prints the pid of a child that it forked, which runs on without exec until killed, and
# ends; BUILD tells one build from another.
STAND_IN = r"""
#include <stdio.h>
#include <unistd.h>
int main(void) {
  pid_t child = fork();
  if (child != 0) {
    printf("%d %s\n", (int)child, BUILD);
    return child < 0;
  }
  close(1);
  close(2);
  for (;;) pause();
}
"""


def read(path):
    with open(path, "rb") as f:
        return f.read()


class InstallBuildTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orv-install-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        source = os.path.join(self.dir, "stand_in.c")
        with open(source, "w") as f:
            f.write(STAND_IN)
        self.builds = {}
        for build in ("old", "new"):
            self.builds[build] = os.path.join(self.dir, build)
            subprocess.run(["cc", "-DBUILD=\"%s\"" % build, "-o", self.builds[build], source],
                           check=True, timeout=60)
        self.run_folder = os.path.join(self.dir, "run")
        os.mkdir(self.run_folder)
        self.target = os.path.join(self.run_folder, "program")
        self.children = []
        self.addCleanup(self.end_children)

    def end_children(self):
        for pid in self.children:
            os.kill(pid, signal.SIGKILL)
            wait_until(lambda: process_gone(pid), 10)

    def install(self, build, env=None):
        return subprocess.run([INSTALL, build, self.target], capture_output=True, text=True,
                              timeout=30, env=env)

    def run_target(self):
        """Runs the file in place; the pid of the fork that goes on running it."""
        pid, build = subprocess.run([self.target], capture_output=True, text=True, check=True,
                                    timeout=10).stdout.split()
        self.children.append(int(pid))
        return int(pid), build

    def test_a_build_replaces_the_file_that_a_fork_of_it_runs(self):
        self.assertEqual(self.install(self.builds["old"]).returncode, 0)
        child, build = self.run_target()
        self.assertEqual(build, "old")
        with self.assertRaises(OSError) as busy:
            open(self.target, "r+b")
        self.assertEqual(busy.exception.errno, errno.ETXTBSY, "a copy into it fails")

        done = self.install(self.builds["new"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(read(self.target), read(self.builds["new"]))
        self.assertEqual(os.stat(self.target).st_mode & 0o7777, 0o755)
        self.assertEqual(os.listdir(self.run_folder), ["program"], "no file left beside it")
        self.assertFalse(process_gone(child), "what runs goes on")
        self.assertEqual(read("/proc/%d/exe" % child), read(self.builds["old"]),
                         "and keeps the file it started from")
        self.assertEqual(self.run_target()[1], "new", "the next start runs the new build")

    def test_a_failed_install_leaves_the_file_in_place_and_nothing_beside_it(self):
        self.assertEqual(self.install(self.builds["old"]).returncode, 0)
        self.run_target()
        # A rename that reports success and moves nothing: the file in place is not the build.
        stub = os.path.join(self.dir, "stub")
        os.mkdir(stub)
        with open(os.path.join(stub, "mv"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(stub, "mv"), 0o755)
        inert_mv = dict(os.environ, PATH=stub + os.pathsep + os.environ["PATH"])
        for name, build, env, says in (
                ("not the build in place", self.builds["new"], inert_mv, "is not"),
                ("no build", os.path.join(self.dir, "missing"), None, "missing")):
            with self.subTest(name):
                done = self.install(build, env)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(says, done.stderr)
                self.assertEqual(read(self.target), read(self.builds["old"]))
                self.assertEqual(os.listdir(self.run_folder), ["program"])


class RunScriptTest(unittest.TestCase):
    """scripts/run in a copy of the scripts folder, so that its build/release/run is the
    test's own."""

    def setUp(self):
        if not BINARY:
            raise RuntimeError("ORV_DAEMON is not set")
        self.root = tempfile.mkdtemp(prefix="orv-run-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        shutil.copytree(SCRIPTS, os.path.join(self.root, "scripts"))
        self.run_folder = os.path.join(self.root, "build", "release", "run")
        # Sanitizer reports go to files, as the daemon's output is the run command's.
        self.env = dict(os.environ, ASAN_OPTIONS="log_path=%s/sanitizer:detect_leaks=1"
                        % self.root, UBSAN_OPTIONS="log_path=%s/sanitizer" % self.root)

    def command(self):
        return [os.path.join(self.root, "scripts", "run"), "--binary", BINARY]

    def sanitizer_reports(self):
        return [name for name in os.listdir(self.root) if name.startswith("sanitizer")]

    def test_a_second_run_while_the_daemon_runs_says_already_running(self):
        output = open(os.path.join(self.root, "first.txt"), "w+")
        self.addCleanup(output.close)
        first = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=output,
                                 stderr=subprocess.STDOUT, env=self.env)
        self.addCleanup(first.wait, 10)
        self.addCleanup(lambda: first.poll() is None and first.kill())
        log = os.path.join(self.run_folder, "Update.log")

        def started():
            return os.path.exists(log) and "Log file created at:" in read(log).decode()
        self.assertTrue(wait_until(started, 30), read(output.name))

        second = subprocess.run(self.command(), stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=30, env=self.env)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertIn("the new build takes effect at its next start\n", second.stdout)
        self.assertEqual(second.stdout.splitlines()[-1], "Already running.", second.stdout)
        self.assertIsNone(first.poll(), "the daemon runs on")
        first.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait(10), 0)
        self.assertEqual(self.sanitizer_reports(), [])


if __name__ == "__main__":
    unittest.main()
