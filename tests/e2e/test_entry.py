"""The command line, the main loop and the settings of the real daemon."""
import os
import socket
import unittest

import peers
from daemon_harness import Daemon, blocking_udp_port

DEFAULT_PORT = 9139


class VersionTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon()

    def tearDown(self):
        self.daemon.close()

    def run_version(self, args, argv0=None):
        proc = self.daemon.start(*args, debug=False, argv0=argv0)
        status = self.daemon.wait_exit(10)
        return status, self.daemon.stdout()

    def test_version_anywhere_wins_and_starts_nothing(self):
        cases = [["--version"], ["--debug", "--version"], ["--version", "--debug"],
                 ["x", "--version", "y"]]
        for args in cases:
            with self.subTest(args=args):
                open(self.daemon.stdout_path, "wb").close()
                status, out = self.run_version(args)
                self.assertEqual(status, 1)
                self.assertEqual(out, "Version is:10014\n")
        self.assertEqual(self.daemon.log(), "", "the version answer opens no log")

    def test_version_as_program_name(self):
        status, out = self.run_version([], argv0="--version")
        self.assertEqual(status, 1)
        self.assertEqual(out, "Version is:10014\n")

    def test_near_misses_are_ignored(self):
        for arg in ["--Version", "-version", "--version=1", "--version ", " --version", "version"]:
            with self.subTest(arg=arg):
                open(self.daemon.stdout_path, "wb").close()
                self.daemon.start(arg)
                self.assertIsNone(self.daemon.wait_exit(1.5), "a near miss must not end the daemon")
                self.daemon.close_process()
                self.assertNotIn("Version is:", self.daemon.stdout())


class MainLoopTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon()

    def tearDown(self):
        self.daemon.close()

    def test_runs_until_stopped(self):
        self.daemon.start()
        self.assertIsNone(self.daemon.wait_exit(4), "the loop keeps the daemon running")
        self.assertIsNotNone(self.daemon.stop(timeout=10))

    def start_on_the_default_port(self):
        """Starts the daemon, which then answers on the default port, UDP and TCP."""
        self.assertIsNotNone(self.daemon.start_running())
        # This test's network namespace is its own: nothing else holds the default port.
        self.daemon.port = DEFAULT_PORT
        self.assertTrue(peers.wait_answering(self.daemon), self.daemon.log())
        with socket.create_connection(("127.0.0.1", DEFAULT_PORT), timeout=5):
            pass

    def test_a_port_beyond_sixteen_bits_takes_the_default(self):
        self.daemon.config["Update"]["port"] = 99999
        self.daemon.rewrite_config()
        self.start_on_the_default_port()
        self.assertIn("[WARNING]: Port out of range 0 to 65535,take the default 9139 for "
                      "key:Update.port,value:99999\n", self.daemon.log())

    def test_a_commented_port_takes_the_default_with_a_warning_as_do_the_logs_own_keys(self):
        self.daemon.config["Update"]["port"] = "9200 # our port"
        self.daemon.config["System"]["keeplogs"] = "1 # keep the last"
        self.daemon.rewrite_config()
        self.start_on_the_default_port()
        log = self.daemon.log()
        for line in ("[WARNING]: Not a whole number,take the default 9139 for "
                     "key:Update.port,value:9200 # our port\n",
                     "[WARNING]: Not a whole number,take the default 1 for "
                     "key:System.keeplogs,value:1 # keep the last\n"):
            self.assertEqual(log.count(line), 1, log)

    def test_a_file_that_does_not_parse_says_once_that_every_key_takes_its_default(self):
        with open(os.path.join(self.daemon.dir, "config.ini"), "a") as f:
            f.write("[Update]\nport = %d\n" % self.daemon.port)  # a second section
        self.start_on_the_default_port()
        log = self.daemon.log()
        self.assertIn("[ERROR]: Parse ini error:duplicate section name,filename:config.ini\n"
                      "[WARNING]: The configure file was not read,every key takes its "
                      "default:config.ini\n", log)
        self.assertEqual(log.count("every key takes its default"), 1, log)

    def test_failed_start_is_reported_and_ends_normally(self):
        with blocking_udp_port(self.daemon.port):
            self.daemon.start()
            self.assertEqual(self.daemon.wait_exit(10), 0)
        self.assertIn("Auto update start failed!\n", self.daemon.stdout())
        self.assertIn("[ERROR]: Auto update start failed!\n", self.daemon.log())


if __name__ == "__main__":
    unittest.main()
