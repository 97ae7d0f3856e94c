"""The daemon's log file: opening lines, prefixes, echo, closing counts, set-up keys."""
import os
import re
import shutil
import socket
import tempfile
import unittest

from daemon_harness import Daemon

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


if __name__ == "__main__":
    unittest.main()
