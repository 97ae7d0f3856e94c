"""Termination signals stop the real daemon in an orderly way; others keep their default."""
import re
import signal
import unittest

from daemon_harness import Daemon, holds_lock, lock_exists, lock_held, wait_until

CLOSING_COUNTS = re.compile(r"\n\n\d+ warnings\n\d+ errors\n$")
STOP_WITHIN = 6  # seconds: the main loop sees a stop at its next 3-second tick
TERMINATION_SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGABRT]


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
    """A signal frees the lock at once; the old instance's end never frees the new one's."""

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
        self.assertTrue(wait_until(lambda: not lock_exists(), 5), "removed on the signal")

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


if __name__ == "__main__":
    unittest.main()
