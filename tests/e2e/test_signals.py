"""Termination signals stop the real daemon in an orderly way; others keep their default."""
import json
import os
import re
import shutil
import signal
import time
import unittest

import management
import peers
from daemon_harness import Daemon, holds_lock, lock_exists, lock_held, wait_until

CLOSING_COUNTS = re.compile(r"\n\n\d+ warnings\n\d+ errors\n$")
STOP_WITHIN = 2  # seconds, loose: the main loop sees a stop at once
# Seconds from the signal to the lock's removal: four times an aim of 50 ms. The last
# write of the items file comes first.
LOCK_GONE_WITHIN = 0.2
TERMINATION_SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGABRT]


def signal_and_wait_for_the_lock(daemon, sig=signal.SIGTERM):
    """Signals the foreground daemon and waits for its lock to go; the seconds that took,
    or None when it stayed, and the items file's text at the moment it went."""
    started = time.monotonic()
    daemon.proc.send_signal(sig)
    if not wait_until(lambda: not lock_exists(), LOCK_GONE_WITHIN * 5, step=0.001):
        return None, None
    return time.monotonic() - started, daemon.items_file()


class TerminationTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon()

    def tearDown(self):
        self.daemon.close()

    def start_foreground(self):
        self.assertIsNotNone(self.daemon.start_running(), "it takes the lock")
        return self.daemon.proc

    def assert_orderly_end(self, status):
        self.assertEqual(status, 0, "exit status 0 within %d s" % STOP_WITHIN)
        self.assertFalse(lock_exists(), "the lock is removed")
        self.assertRegex(self.daemon.log(), CLOSING_COUNTS)

    def test_each_termination_signal_stops_the_foreground(self):
        for sig in TERMINATION_SIGNALS:
            with self.subTest(signal=sig.name):
                self.start_foreground()
                self.assert_orderly_end(self.daemon.stop(sig, timeout=STOP_WITHIN))

    def test_each_termination_signal_stops_the_daemon(self):
        for sig in TERMINATION_SIGNALS:
            with self.subTest(signal=sig.name):
                self.assertIsNotNone(self.daemon.start_running(debug=False))
                self.assert_orderly_end(self.daemon.stop_detached(sig, timeout=STOP_WITHIN))

    def test_signal_right_after_start(self):
        # Foreground: as soon as the lock exists the signal manager is installed,
        # but the status may not be registered and the signal thread not running yet.
        proc = self.daemon.start()
        self.assertTrue(wait_until(lock_exists, 10, step=0.002))
        proc.send_signal(signal.SIGTERM)
        self.assert_orderly_end(self.daemon.wait_exit(STOP_WITHIN))
        # Daemon: signalled as soon as the detached process exists, before its
        # signal thread has started.
        self.daemon.start(debug=False)
        self.assertIsNotNone(self.daemon.find_detached())
        status = self.daemon.stop_detached(signal.SIGTERM, timeout=STOP_WITHIN)
        self.assertEqual(self.daemon.wait_exit(10), 0)
        self.assert_orderly_end(status)

    def test_repeated_signals_stop_it_once(self):
        proc = self.start_foreground()
        for _ in range(5):
            proc.send_signal(signal.SIGTERM)
        self.assert_orderly_end(self.daemon.wait_exit(STOP_WITHIN))
        self.assertEqual(self.daemon.log().count(" warnings\n"), 1)

    def test_other_signals_keep_their_default(self):
        for sig in [signal.SIGHUP, signal.SIGUSR1]:
            with self.subTest(signal=sig.name):
                self.start_foreground()
                self.assertEqual(self.daemon.stop(sig, timeout=STOP_WITHIN), -sig)
                # Left behind and held by nobody: the next start takes it over.
                self.assertTrue(lock_exists() and not lock_held())


class RestartTest(unittest.TestCase):
    """A signal frees the lock promptly; the old instance's end never frees the new one's."""

    def setUp(self):
        self.old = Daemon()
        self.new = Daemon()
        self.third = Daemon()

    def tearDown(self):
        try:
            self.third.close()
            self.new.close()
        finally:
            self.old.close()

    def test_new_start_while_the_old_one_finishes(self):
        self.assertIsNotNone(self.old.start_running())
        old = self.old.proc
        old.send_signal(signal.SIGTERM)
        self.assertTrue(wait_until(lambda: not lock_exists(), LOCK_GONE_WITHIN),
                        "removed on the signal")

        new = self.new.start()
        self.assertTrue(wait_until(lambda: holds_lock(new.pid), 10), "the new start succeeds")
        if self.old.running():
            old.send_signal(signal.SIGTERM)  # a repeated signal to the old instance
        self.assertEqual(self.old.wait_exit(STOP_WITHIN), 0)
        self.assertTrue(holds_lock(new.pid) and lock_exists(), "the new lock stays")

        self.third.start()
        self.assertEqual(self.third.wait_exit(10), 0)
        self.assertEqual(self.third.stdout(), "Already running.\n")
        self.assertEqual(self.new.stop(timeout=STOP_WITHIN), 0)
        self.assertFalse(lock_exists())


class LastWriteTest(unittest.TestCase):
    """At an orderly stop the items file's last write ends before the lock goes, so a start
    that takes the lock at once loads every change that the old daemon took."""

    def setUp(self):
        self.old = Daemon(config={"System": {"forceguard": 0}})
        self.addCleanup(self.old.close)
        self.assertIsNotNone(self.old.start_running())
        self.assertTrue(peers.wait_answering(self.old))

    def program(self):
        program = peers.Program(self.old.command_key, self.old.port)
        self.addCleanup(program.close)
        return program

    def guard_of(self, sid):
        """The guard bits of the item of sid that the daemon holds, as its management port
        reports them."""
        raw = management.exchange(self.old.port,
                                  management.get_request("/checkUpdateConfig?sid=%d" % sid))
        return json.loads(management.split_reply(raw)[2] or b"{}").get("guard")

    def assert_prompt(self, took):
        self.assertIsNotNone(took, "the lock stayed")
        self.assertLess(took, LOCK_GONE_WITHIN, "the lock goes promptly")
        self.assertEqual(self.old.wait_exit(STOP_WITHIN), 0)

    def test_a_registration_answered_right_before_the_signal_is_loaded_by_the_next_start(self):
        program = self.program()
        item = peers.item("/opt/app/bin/app", program.port, guard=2, ginterval=1)
        # The next daemon, with the old one's items file and key, starts once the lock goes.
        new = Daemon(config={"System": {"items": self.old.items_path}})
        self.addCleanup(new.close)
        shutil.copy(os.path.join(self.old.dir, "cipher.ini"), new.dir)
        self.assertEqual(program.register(item)["data"], b"ok")
        took, _ = signal_and_wait_for_the_lock(self.old)
        new.start()
        self.assertTrue(wait_until(lambda: holds_lock(new.proc.pid), 10), "it takes the lock")
        self.assertTrue(program.wait_until(lambda: any(
            c.get("action") == peers.ACTION_UPSERVICE_GUARD and sender[1] == new.port
            for c, sender, _ in program.received), 10), "the new daemon probes the program")
        self.assert_prompt(took)

    def test_changes_that_wait_for_their_write_are_written_before_the_lock_goes(self):
        programs = [self.program(), self.program()]
        items = [peers.item("/opt/p%d/bin/p" % n, program.port, guard=3, sid=n + 1)
                 for n, program in enumerate(programs)]
        for program, item in zip(programs, items):
            self.assertEqual(program.register(item)["data"], b"ok")
        # Two stop guards a few milliseconds apart: the second's write waits for the spacing
        # of writes, and the signal comes meanwhile. A stop guard gets no answer; the
        # management port tells when the daemon has taken it.
        for program, item in zip(programs, items):
            program.notify(peers.ACTION_UPSERVICE_STOPGUARD, item["host"])
            self.assertTrue(wait_until(lambda: self.guard_of(item["sid"]) == 1, 5))
        took, text = signal_and_wait_for_the_lock(self.old)
        self.assertEqual([item["guard"] for item in json.loads(text or "null") or []], [1, 1],
                         "both stop guards are in the file when the lock goes")
        self.assert_prompt(took)


if __name__ == "__main__":
    unittest.main()
