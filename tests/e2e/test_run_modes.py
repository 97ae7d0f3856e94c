"""The run modes of the real daemon: detaching, the foreground, the single-instance lock."""
import os
import re
import signal
import stat
import subprocess
import sys
import unittest

import peers
from daemon_harness import (Daemon, INSTANCE_LOCK, blocking_udp_port, holds_lock, lock_exists,
                            lock_held, pids_running, remove_stale_lock, umask_of, wait_until)

CLOSING_COUNTS = re.compile(r"\n\n\d+ warnings\n\d+ errors\n$")
STOP_WITHIN = 6  # seconds, loose: the main loop sees a stop at once
SIMULTANEOUS_ROUNDS = 20
NOBODY = 65534


class DaemonModeTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon()

    def tearDown(self):
        self.daemon.close()

    def start_detached(self, *args):
        """Starts without --debug; the started process must return at once with 0."""
        self.daemon.start(*args, debug=False)
        self.assertEqual(self.daemon.wait_exit(10), 0, "the started process returns at once")
        pid = self.daemon.find_detached()
        self.assertIsNotNone(pid, "a detached daemon runs on")
        return pid

    def stop_detached(self):
        self.assertEqual(self.daemon.stop_detached(timeout=STOP_WITHIN), 0)
        self.assertFalse(lock_exists(), "the lock is removed")

    def test_detaches_into_a_daemon(self):
        pid = self.daemon.start_running(debug=False)
        self.assertIsNotNone(pid, "a detached daemon holds the lock")
        self.assertEqual(self.daemon.proc.returncode, 0, "the started process returned")
        self.assertNotEqual(pid, self.daemon.proc.pid, "the daemon is the grandchild")
        self.assertEqual(pids_running(self.daemon.exe), [pid], "exactly one process runs")

        session = os.getsid(pid)
        self.assertNotEqual(session, pid, "not the session leader")
        self.assertNotEqual(session, os.getsid(0), "in a session of its own")
        self.assertEqual(os.readlink("/proc/%d/cwd" % pid), "/")
        fds = {fd: os.readlink("/proc/%d/fd/%d" % (pid, fd)) for fd in (0, 1, 2)}
        self.assertEqual(fds, {0: "/dev/null", 1: "/dev/null", 2: "/dev/null"})
        self.assertEqual(umask_of(pid), "0022")

        lock = os.stat(INSTANCE_LOCK)
        self.assertEqual(stat.S_IMODE(lock.st_mode), 0o644)
        self.assertEqual(lock.st_size, 0)
        self.assertEqual(self.daemon.stdout(), "", "nothing reaches the terminal")

        self.stop_detached()
        self.assertRegex(self.daemon.log(), CLOSING_COUNTS)

    def test_near_misses_of_debug_run_detached(self):
        for arg in ["--DEBUG", "-debug", "--debug ", "--debug=1", "debug"]:
            with self.subTest(arg=arg):
                self.start_detached(arg)
                self.stop_detached()

    def test_failed_start_ends_and_removes_the_lock(self):
        with blocking_udp_port(self.daemon.port):
            self.daemon.start(debug=False)
            self.assertEqual(self.daemon.wait_exit(10), 0, "the started process returns at once")
            # The detached daemon may end before it can be found by its executable: its
            # end is waited for instead, and its status collected as an orphan's.
            statuses = self.daemon.wait_detached_end(10)
        self.assertTrue(statuses, "the detached daemon ends")
        self.assertEqual(set(statuses.values()), {0}, statuses)
        self.assertFalse(lock_exists(), "a failed start frees the lock")
        self.assertIn("[ERROR]: Auto update start failed!\n", self.daemon.log())
        self.start_detached()
        self.stop_detached()


class ForegroundModeTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon()

    def tearDown(self):
        self.daemon.close()

    def test_stays_attached(self):
        pid = self.daemon.start_running()
        self.assertEqual(pid, self.daemon.proc.pid, "the started process holds the lock")
        self.assertEqual(os.readlink("/proc/%d/cwd" % pid), self.daemon.dir)
        self.assertEqual(os.getsid(pid), os.getsid(0), "same session")
        self.assertEqual(os.readlink("/proc/%d/fd/1" % pid), self.daemon.stdout_path)
        self.assertEqual(self.daemon.stop(timeout=STOP_WITHIN), 0)
        self.assertFalse(lock_exists())

    def test_failed_start_removes_the_lock(self):
        with blocking_udp_port(self.daemon.port):
            self.daemon.start()
            self.assertEqual(self.daemon.wait_exit(10), 0)
        self.assertFalse(lock_exists(), "a failed start frees the lock")
        self.assertIsNotNone(self.daemon.start_running(), "the next start takes the lock")
        self.assertEqual(self.daemon.stop(timeout=STOP_WITHIN), 0)


class KilledDaemonTest(unittest.TestCase):
    """A daemon that ends without a word (SIGKILL, the out-of-memory killer, a crash)
    leaves its lock object behind; the next start takes it over."""

    def setUp(self):
        self.killed = Daemon()
        self.addCleanup(self.killed.close)
        self.next = Daemon()
        self.addCleanup(self.next.close)

    def test_the_next_start_takes_over_and_a_live_daemon_still_refuses(self):
        pid = self.killed.start_running(debug=False)
        self.assertIsNotNone(pid)
        os.kill(pid, signal.SIGKILL)
        self.assertEqual(self.killed.wait_detached_exit(10), -signal.SIGKILL)
        left = os.stat(INSTANCE_LOCK)
        self.assertFalse(lock_held(), "left behind, held by nobody")

        self.assertIsNotNone(self.next.start_running(), "the next start succeeds")
        self.assertEqual(os.stat(INSTANCE_LOCK).st_ino, left.st_ino, "the same object, taken over")
        open(self.killed.stdout_path, "wb").close()
        self.killed.start(debug=False)
        self.assertEqual(self.killed.wait_exit(10), 0)
        self.assertEqual(self.killed.stdout(), "Already running.\n", "a live daemon still refuses")
        self.assertTrue(lock_held())
        self.assertEqual(self.next.stop(timeout=STOP_WITHIN), 0)
        self.assertFalse(lock_exists())

    def test_an_object_of_another_user_left_behind_is_replaced(self):
        if os.geteuid() != 0:
            self.skipTest("only root can give the object to another user")
        planted = os.open(INSTANCE_LOCK, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o644)
        try:
            os.fchown(planted, NOBODY, NOBODY)  # open, but its flock held by nobody
            self.assertIsNotNone(self.next.start_running(), "the start succeeds")
            self.assertEqual(os.stat(INSTANCE_LOCK).st_uid, 0)
            self.assertEqual(self.next.stop(timeout=STOP_WITHIN), 0)
        finally:
            os.close(planted)
        self.assertFalse(lock_exists())


# Run as nobody: creates the lock object, holds its flock, says so and waits.
# Holds the flock of the object at argv[1]: one it creates, or with "open" one that is there.
HOLDER = r"""
import fcntl, os, sys
if sys.argv[2:] == ["open"]:
    fd = os.open(sys.argv[1], os.O_RDONLY)
else:
    fd = os.open(sys.argv[1], os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


# Run as nobody: puts an entry of the kind argv[2] under the name argv[1] whenever there is
# none, as fast as it can, until it is ended.
SQUATTER = r"""
import os, sys
path, kind = sys.argv[1], sys.argv[2]
def put_file():
    os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
put = {"file": put_file, "folder": lambda: os.mkdir(path, 0o755)}[kind]
print("squatting", flush=True)
while True:
    try:
        put()
    except FileExistsError:
        pass
"""
SQUATTERS = 3
SQUATTED_STARTS = 8


def entries_beside_the_lock():
    """The hidden entries in /dev/shm named after the lock (private names, folders moved
    aside)."""
    prefix = "." + os.path.basename(INSTANCE_LOCK) + "."
    return sorted(name for name in os.listdir("/dev/shm") if name.startswith(prefix))


def remove_squatted_entry():
    """Removes what a squatter left under the lock's name (none of them runs any more)."""
    try:
        info = os.lstat(INSTANCE_LOCK)
    except FileNotFoundError:
        return
    if info.st_uid == NOBODY:
        (os.rmdir if stat.S_ISDIR(info.st_mode) else os.unlink)(INSTANCE_LOCK)


class OtherUsersLockTest(unittest.TestCase):
    """Another user's lock object never keeps root's daemon out, whoever holds its flock;
    root's daemon still refuses a second start."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("only root can run a process as another user")
        self.first = Daemon()
        self.addCleanup(self.first.close)
        self.second = Daemon()
        self.addCleanup(self.second.close)

    def hold_as_nobody(self, *mode):
        holder = subprocess.Popen(
            ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
             sys.executable, "-c", HOLDER, INSTANCE_LOCK] + list(mode),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(remove_stale_lock)
        self.addCleanup(holder.communicate, timeout=10)  # reaps it and closes its pipes
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), b"held\n")
        self.assertTrue(lock_held())

    def test_a_held_object_of_another_user_is_replaced_by_a_start_as_root(self):
        self.hold_as_nobody()
        self.assertEqual(os.stat(INSTANCE_LOCK).st_uid, NOBODY)
        self.check_root_starts()

    def test_roots_object_held_by_another_user_is_replaced_by_a_start_as_root(self):
        # What a killed daemon of root leaves is readable by all: anyone may hold its flock.
        remove_stale_lock()
        os.close(os.open(INSTANCE_LOCK, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o644))
        self.hold_as_nobody("open")
        self.assertEqual(os.stat(INSTANCE_LOCK).st_uid, 0)
        self.check_root_starts()

    def squat_as_nobody(self, kind):
        squatter = subprocess.Popen(
            ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
             sys.executable, "-c", SQUATTER, INSTANCE_LOCK, kind],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(squatter.communicate, timeout=10)  # reaps it and closes its pipe
        self.addCleanup(squatter.kill)
        self.assertEqual(squatter.stdout.readline(), b"squatting\n")
        return squatter

    def start_squatted(self, daemon):
        """A start while the squatters run: the pid of the process that runs and answers,
        or None when it ended."""
        open(daemon.stdout_path, "wb").close()
        daemon.start()
        pid = daemon.proc.pid
        wait_until(lambda: (holds_lock(pid) and lock_held()) or not daemon.running(), 10)
        if not daemon.running() or not peers.wait_answering(daemon):
            return None
        return pid

    def test_squatters_of_another_user_never_keep_a_start_as_root_out(self):
        # Each stop gives the lock up within milliseconds, and the squatters take the name
        # before the next start; that one does not wait for the end of the last, so the
        # starts take turns in three folders.
        daemons = [self.first, self.second, Daemon()]
        self.addCleanup(daemons[2].close)
        self.addCleanup(remove_squatted_entry)  # once the squatters are ended
        for kind in ("file", "folder"):
            with self.subTest(kind=kind):
                squatters = [self.squat_as_nobody(kind) for _ in range(SQUATTERS)]
                self.assertTrue(wait_until(lambda: os.path.lexists(INSTANCE_LOCK), 10))
                for start in range(SQUATTED_STARTS):
                    daemon = daemons[start % len(daemons)]
                    if daemon.proc:
                        self.assertEqual(daemon.wait_exit(STOP_WITHIN), 0, "the earlier run ended")
                    pid = self.start_squatted(daemon)
                    self.assertIsNotNone(pid, "start %d: %s" % (start, daemon.stdout()))
                    lock = os.lstat(INSTANCE_LOCK)
                    self.assertTrue(stat.S_ISREG(lock.st_mode) and lock.st_uid == 0)
                    os.kill(pid, signal.SIGTERM)
                    self.assertTrue(wait_until(lambda: not holds_lock(pid), STOP_WITHIN),
                                    "the stop gives the lock up")
                for daemon in daemons:
                    if daemon.proc:
                        self.assertEqual(daemon.wait_exit(STOP_WITHIN), 0)
                for squatter in squatters:
                    squatter.kill()
                    squatter.wait(timeout=10)
                remove_squatted_entry()
                self.assertEqual(entries_beside_the_lock(), [], "nothing left beside the name")

    def check_root_starts(self):
        pid = self.first.start_running()
        self.assertIsNotNone(pid, self.first.stdout())
        self.assertEqual(os.stat(INSTANCE_LOCK).st_uid, 0)

        self.second.start()
        self.assertEqual(self.second.wait_exit(10), 0)
        self.assertEqual(self.second.stdout(), "Already running.\n")
        self.assertTrue(holds_lock(pid) and lock_held(), "the first keeps the lock")
        self.assertEqual(self.first.stop(timeout=STOP_WITHIN), 0)
        self.assertFalse(lock_exists())


class SecondStartTest(unittest.TestCase):
    """A second start while one instance runs is refused in either mode."""

    def setUp(self):
        self.first = Daemon()
        self.second = Daemon()

    def tearDown(self):
        try:
            self.second.close()
        finally:
            self.first.close()

    def check_refused(self, first_pid):
        self.assertIsNotNone(first_pid, "the first start takes the lock")
        log_before = self.first.log()
        for debug in (True, False, True):
            with self.subTest(second_debug=debug):
                open(self.second.stdout_path, "wb").close()
                self.second.start(debug=debug)
                self.assertEqual(self.second.wait_exit(10), 0)
                self.assertEqual(self.second.stdout(), "Already running.\n")
                self.assertEqual(pids_running(self.second.exe), [], "nothing detached")
                self.assertFalse(os.path.exists(self.second.log_path), "no log opened")
                # A refused start leaves the lock in place, so the next one is refused too.
                self.assertTrue(holds_lock(first_pid), "the first keeps the lock")
        # The running instance may log on meanwhile; what it wrote stays as it was.
        self.assertTrue(self.first.log().startswith(log_before),
                        "the running instance's log is untouched")

    def test_refused_while_a_daemon_runs(self):
        self.check_refused(self.first.start_running(debug=False))
        self.assertEqual(self.first.stop_detached(timeout=STOP_WITHIN), 0)
        self.assertFalse(lock_exists())

    def test_refused_while_a_foreground_instance_runs(self):
        self.check_refused(self.first.start_running())
        self.assertEqual(self.first.stop(timeout=STOP_WITHIN), 0)
        self.assertFalse(lock_exists())

    def test_of_two_starts_at_the_same_moment_exactly_one_runs(self):
        # The rounds find in turn: the name free, the object of the runner killed in the
        # round before (taken over), and, as root, a file of nobody (replaced).
        both = (self.first, self.second)
        kinds = ("free", "left behind") + (("nobody's",) if os.geteuid() == 0 else ())
        for round in range(SIMULTANEOUS_ROUNDS):
            kind = kinds[round % len(kinds)]
            with self.subTest(round=round, kind=kind):
                if kind == "free":
                    remove_stale_lock()
                elif kind == "nobody's":
                    remove_stale_lock()
                    planted = os.open(INSTANCE_LOCK, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o644)
                    os.fchown(planted, NOBODY, NOBODY)
                    os.close(planted)
                self.check_exactly_one_runs(both)

    def check_exactly_one_runs(self, both):
        """Starts both at once; one runs, the other says so and ends; the runner is killed."""
        for daemon in both:
            open(daemon.stdout_path, "wb").close()
            daemon.start()

        def settled():
            ended = [d for d in both if not d.running()]
            runs = [d for d in both if d.running() and holds_lock(d.proc.pid)]
            return len(ended) == 1 and len(runs) == 1 and lock_held()
        wait_until(settled, 10)
        ended = [d for d in both if not d.running()]
        self.assertEqual(len(ended), 1, [d.stdout() for d in both])
        self.assertEqual((ended[0].proc.returncode, ended[0].stdout()), (0, "Already running.\n"))
        runner = self.second if ended[0] is self.first else self.first
        self.assertTrue(holds_lock(runner.proc.pid) and lock_held())
        self.assertEqual(os.stat(INSTANCE_LOCK).st_uid, os.geteuid())
        self.assertEqual(entries_beside_the_lock(), [], "nothing left beside the name")
        self.assertEqual(runner.stop(signal.SIGKILL), -signal.SIGKILL)


if __name__ == "__main__":
    unittest.main()
