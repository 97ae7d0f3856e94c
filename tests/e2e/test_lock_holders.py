"""A start as root that finds root's lock object left behind, its flock held by another
user whose processes hold many descriptors: it looks into the descriptors of root's
processes alone, so that it starts at once. It times a start: never run it beside another
test."""
import os
import signal
import subprocess
import time
import unittest

import other_user
from daemon_harness import (Daemon, INSTANCE_LOCK, holds_lock, lock_held, reap_orphans,
                            wait_until)

# Processes of nobody: enough that a walk that reads each of their descriptors (some 0.3 s
# a process, sanitized) takes many times START_WITHIN.
HOLDERS = 32
DESCRIPTORS = 20000  # open in each of them: its limit
START_WITHIN = 1.0  # seconds, from the start to the daemon that holds the lock and runs
STOP_WITHIN = 6  # seconds, loose: the main loop sees a stop at once

# Run as nobody with a limit of descriptors: fills its table with dups of /dev/null (argv[2]),
# then opens the lock object at argv[3] to read in the last place, so that a look at its
# descriptors in order meets every other one first; holds its flock; forks until HOLDERS
# (argv[4]) processes share all of that, prints their ids and waits until its standard input
# closes. argv[1], the wire module's folder, is not needed.
HOLDER = r"""
import errno, fcntl, os, sys
other, lock, holders = sys.argv[2], sys.argv[3], int(sys.argv[4])
last = first = os.open(other, os.O_RDONLY)
while True:
    try:
        last = os.dup(first)
    except OSError as error:
        if error.errno != errno.EMFILE:
            raise
        break
os.close(last)
fcntl.flock(os.open(lock, os.O_RDONLY), fcntl.LOCK_EX)
pids = [os.getpid()]
for _ in range(holders - 1):
    child = os.fork()
    if child == 0:
        sys.stdin.buffer.read()
        os._exit(0)
    pids.append(child)
print(" ".join(map(str, pids)), flush=True)
sys.stdin.buffer.read()
for child in pids[1:]:
    os.waitpid(child, 0)
"""


def end_holders(holder, pids):
    """Ends the holders: their standard input closes, the first reaps the others; any left
    after that are ended by their ids."""
    try:
        holder.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        holder.wait(timeout=10)
        reap_orphans()


class CrowdedHoldersTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("only root can run processes as another user")
        # Both made before the object is left: a new Daemon removes an object nobody holds.
        self.killed = Daemon()
        self.addCleanup(self.killed.close)
        self.next = Daemon()
        self.addCleanup(self.next.close)
        self.folder = other_user.wire_folder()
        self.addCleanup(other_user.remove_wire_folder, self.folder)

    def leave_roots_object(self):
        """Root's object as a daemon of root that was killed leaves it: readable by all."""
        pid = self.killed.start_running()
        self.assertIsNotNone(pid, self.killed.stdout())
        self.killed.close_process()
        self.assertFalse(lock_held(), "left behind, held by nobody")
        return os.stat(INSTANCE_LOCK)

    def hold_as_nobody(self):
        """Starts the holders; their process ids."""
        holder = subprocess.Popen(
            other_user.as_nobody(HOLDER, self.folder, os.devnull, INSTANCE_LOCK, HOLDERS,
                                 descriptors=DESCRIPTORS),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        pids = [int(pid) for pid in holder.stdout.readline().split()]
        self.addCleanup(end_holders, holder, pids)
        self.assertEqual(len(pids), HOLDERS)
        self.assertTrue(lock_held())
        return pids

    def started(self):
        """Whether the started process holds the lock and runs (its log is open)."""
        return holds_lock(self.next.proc.pid) and "Log file created at:" in self.next.log()

    def test_another_users_holders_with_many_descriptors_never_slow_a_start_as_root(self):
        left = self.leave_roots_object()
        holders = self.hold_as_nobody()
        self.assertEqual(len(os.listdir("/proc/%d/fd" % holders[-1])), DESCRIPTORS)

        begin = time.monotonic()
        self.next.start()
        wait_until(lambda: self.started() or not self.next.running(), 30, step=0.005)
        took = time.monotonic() - begin
        self.assertTrue(self.next.running() and self.started(), self.next.stdout())
        self.assertLess(took, START_WITHIN, "the start took %.2f s" % took)
        self.assertNotEqual(os.stat(INSTANCE_LOCK).st_ino, left.st_ino, "replaced")
        self.assertEqual(self.next.stop(timeout=STOP_WITHIN), 0)


if __name__ == "__main__":
    unittest.main()
