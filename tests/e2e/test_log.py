"""The daemon's log file: opening lines, prefixes, echo, closing counts, set-up keys, and
a rotation by copy and truncation while the daemon runs."""
import os
import re
import shutil
import socket
import tempfile
import unittest

from daemon_harness import Daemon, wait_until
from peers import wait_answering

CLOSING = re.compile(r"\n\n(\d+) warnings\n(\d+) errors\n\Z")
PREFIXED = re.compile(r"^\[(INFO|NOTIFY|WARNING|ERROR|CRITICAL)\]: ", re.M)


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


class LogTest(unittest.TestCase):
    def start_daemon(self, system=None):
        self.daemon = Daemon(config={"System": system or {}})
        self.addCleanup(self.daemon.close)
        return self.daemon

    def run_failed_start(self, daemon):
        """Starts the daemon with its UDP port taken, which ends main normally."""
        blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        blocker.bind(("0.0.0.0", daemon.port))
        try:
            daemon.start()
            self.assertEqual(daemon.wait_exit(10), 0)
        finally:
            blocker.close()

    def opening(self, daemon, folder=None):
        folder = folder or daemon.dir
        return ("My logger Engine for Update\n"
                "Log file created at:%s\n" % os.path.join(folder, "Update.log"))

    def start_line(self, daemon):
        return ('[NOTIFY]: Start program:Update,using config file:"%s"\n'
                % os.path.join(daemon.dir, "config.ini"))

    def assert_counts_match_lines(self, text):
        match = CLOSING.search(text)
        self.assertIsNotNone(match, "the log ends with the closing counts")
        levels = PREFIXED.findall(text)
        self.assertEqual(int(match.group(1)), levels.count("WARNING"))
        self.assertEqual(int(match.group(2)), levels.count("ERROR") + levels.count("CRITICAL"))
        return match

    def test_orderly_end_writes_opening_lines_and_closing_counts(self):
        daemon = self.start_daemon()
        self.run_failed_start(daemon)
        text = daemon.log()
        self.assertTrue(text.startswith(self.opening(daemon) + self.start_line(daemon)), text)
        self.assertIn("[ERROR]: Auto update start failed!\n", text)
        self.assertNotIn("[INFO]: ", text, "INFO is below the default threshold")
        match = self.assert_counts_match_lines(text)
        self.assertGreaterEqual(int(match.group(2)), 1)

    def test_debug_echoes_every_log_line_but_not_the_opening_and_closing_lines(self):
        daemon = self.start_daemon({"loglevel": 0})
        self.run_failed_start(daemon)
        text = daemon.log()
        self.assertIn("[INFO]: ", text)
        lines = [line + "\n" for line in text.split("\n") if PREFIXED.match(line)]
        echoed = [line + "\n" for line in daemon.stdout().split("\n") if PREFIXED.match(line)]
        self.assertEqual(echoed, lines)
        self.assertNotIn("My logger Engine", daemon.stdout())
        self.assertNotIn(" warnings\n", daemon.stdout())
        self.assert_counts_match_lines(text)

    def test_threshold_three_writes_only_errors(self):
        daemon = self.start_daemon({"loglevel": 3})
        self.run_failed_start(daemon)
        text = daemon.log()
        self.assertTrue(text.startswith(self.opening(daemon) + "[ERROR]: "), text)
        self.assertEqual(set(PREFIXED.findall(text)) - {"ERROR", "CRITICAL"}, set())
        self.assertEqual(self.assert_counts_match_lines(text).group(1), "0")

    def test_logger_off_leaves_no_log_file(self):
        daemon = self.start_daemon({"logger": "OFF"})
        self.run_failed_start(daemon)
        self.assertFalse(os.path.exists(daemon.log_path))
        out = daemon.stdout()
        self.assertIn("Disbale logger for Update due to configuration.\n", out)
        self.assertIsNone(PREFIXED.search(out), "nothing is logged, so nothing is echoed")

    def test_log_path_and_kept_copy_of_the_previous_log(self):
        logs = tempfile.mkdtemp(prefix="orv-e2e-logs-")
        self.addCleanup(shutil.rmtree, logs, True)
        daemon = self.start_daemon({"logpath": logs, "keeplogs": 1})
        with open(os.path.join(logs, "Update.log"), "w") as f:
            f.write("previous run\n")
        self.run_failed_start(daemon)
        self.assertFalse(os.path.exists(daemon.log_path))
        kept = [n for n in os.listdir(logs) if re.fullmatch(r"Update_\d+\.log", n)]
        self.assertEqual(len(kept), 1, os.listdir(logs))
        self.assertEqual(read(os.path.join(logs, kept[0])), "previous run\n")
        text = read(os.path.join(logs, "Update.log"))
        self.assertTrue(text.startswith(self.opening(daemon, logs)), text)
        self.assert_counts_match_lines(text)

    def test_keeplogs_zero_overwrites_the_previous_log(self):
        daemon = self.start_daemon({"keeplogs": 0})
        with open(daemon.log_path, "w") as f:
            f.write("previous run\n")
        self.run_failed_start(daemon)
        self.assertEqual([n for n in os.listdir(daemon.dir) if n.startswith("Update_")], [])
        self.assertTrue(daemon.log().startswith(self.opening(daemon)))

    def bad_datagram(self, daemon):
        """Sends a datagram that is no frame: the daemon logs two ERROR lines for it."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.sendto(b"no frame at all", ("127.0.0.1", daemon.port))

    def test_after_a_copy_and_truncation_the_next_line_is_at_the_start_of_the_file(self):
        daemon = self.start_daemon()
        self.assertIsNotNone(daemon.start_running())
        # The log is open before the port is bound: a datagram sent earlier is lost.
        self.assertTrue(wait_answering(daemon), daemon.log())
        self.bad_datagram(daemon)
        self.assertTrue(daemon.wait_log("[ERROR]: parsed message failed!"), daemon.log())
        # logrotate's copytruncate: the file is copied, then cut to nothing in place.
        rotated = daemon.log_path + ".1"
        shutil.copyfile(daemon.log_path, rotated)
        os.truncate(daemon.log_path, 0)
        self.bad_datagram(daemon)
        self.assertTrue(daemon.wait_log("[ERROR]: parsed message failed!"), daemon.log())
        with open(daemon.log_path, "rb") as f:
            text = f.read()
        self.assertEqual(text.count(b"\0"), 0, "NUL bytes in the truncated file")
        self.assertTrue(text.startswith(b"[ERROR]: Invalid luck number:"), text[:200])
        self.assertTrue(read(rotated).startswith(self.opening(daemon) + self.start_line(daemon)))
        self.assertEqual(daemon.stop(), 0)
        with open(daemon.log_path, "rb") as f:
            text = f.read()
        self.assertEqual(text.count(b"\0"), 0, "NUL bytes in the truncated file")
        self.assertIsNotNone(CLOSING.search(text.decode("utf-8")), text)

    def test_a_second_start_begins_a_fresh_file_and_keeps_a_copy_of_the_first(self):
        daemon = self.start_daemon({"keeplogs": 1})
        self.run_failed_start(daemon)
        first = daemon.log()
        self.run_failed_start(daemon)
        second = daemon.log()
        self.assertTrue(second.startswith(self.opening(daemon) + self.start_line(daemon)), second)
        self.assertEqual(second.count("Start program:"), 1, second)
        self.assert_counts_match_lines(second)
        kept = [n for n in os.listdir(daemon.dir) if re.fullmatch(r"Update_\d+\.log", n)]
        self.assertEqual(len(kept), 1, os.listdir(daemon.dir))
        self.assertEqual(read(os.path.join(daemon.dir, kept[0])), first)


if __name__ == "__main__":
    unittest.main()
