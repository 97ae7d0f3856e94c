"""The log of a daemon offline: its server names do not resolve (the built-in query servers),
so discovery fails every 20 seconds, and a program of its items file is gone, so its probes
time out and every restart fails. Every one of their lines is written for the first 5 minutes
of its repeats; after that the repeats are folded, and the next line written after some left
out is preceded by how many. The lines that come together (a failed lookup's, a time-out and
its PARAMS line, a restart's) are written or left out together. About six minutes."""
import re
import time
import unittest

import peers
from daemon_harness import Daemon, free_port, wait_until

GONE = "/opt/gone/bin/gone"
FIRST_MINUTES = 300
# The built-in query servers: each failed discovery writes these lines at one moment.
BUILT_IN = 6
ROUND = ["Resolve host:"] * BUILT_IN + ["No server address found!",
                                        "Find server address failed,"]
LEFT_OUT = re.compile(r"^\[(?:ERROR|WARNING)\]: Left out similar lines:(\d+),like:(.*)$")
RESTART = ["[WARNING]: Wait guard response timeout,will try to restart the host.",
           "[ERROR]: Will not start, not safe to run:",
           "[ERROR]: execute start command:\"%s\",failed:" % GONE,
           "[ERROR]: Start failed for:%s,result:" % GONE]


def kind(line):
    """The discovery text that begins line (after its level), or None."""
    text = line.split("]: ", 1)[-1]
    return next((k for k in ROUND if text.startswith(k)), None)


class LogRepeatsTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon(config={"System": {"servers": None}})
        self.addCleanup(self.daemon.close)
        self.port = free_port()  # nobody answers the probes there
        with open(self.daemon.items_path, "w") as f:
            f.write(peers.items_text([peers.item(GONE, self.port, guard=3, ginterval=1)]))
        self.seen = []  # (seconds since the start, line), as the lines appeared

    def follow(self):
        """Takes the lines that appeared since the last look, with the time."""
        lines = self.daemon.log().split("\n")[:-1]
        now = time.monotonic() - self.started
        self.seen += [(now, line) for line in lines[len(self.seen):]]
        return self.seen

    def folded(self, timeout_left_out):
        """True once both first counts are in the log, and the round after the first count
        of discovery is written whole."""
        lines = [line for _, line in self.follow()]
        counts = [n for n, line in enumerate(lines) if line.endswith(",like:Resolve host:")]
        return (any(line.endswith(timeout_left_out) for line in lines) and bool(counts) and
                [kind(line) for line in lines[counts[0] + 1:]].count(ROUND[-1]) >= 1)

    def test_repeats_are_all_written_for_five_minutes_and_then_folded(self):
        self.assertIsNotNone(self.daemon.start_running())
        self.started = time.monotonic()
        timeout_left_out = "Send timeout for command:,for:127.0.0.1:%d" % self.port
        # The first repeats left out: a round of discovery at about 300 s, counted at 320 s;
        # a time-out of the program's probe at about 330 s, counted 18 s later.
        self.assertTrue(wait_until(lambda: self.folded(timeout_left_out), FIRST_MINUTES + 120,
                                   step=0.5), self.daemon.log()[-3000:])
        time.sleep(1)
        lines = [line for _, line in self.follow()]

        # Discovery: 15 whole rounds, 20 s apart, within the first 5 minutes; the next round
        # left out, and its 8 lines counted before the round after it, which is whole.
        counts = [n for n, line in enumerate(lines) if line.endswith(",like:Resolve host:")]
        first = counts[0]
        self.assertEqual([kind(line) for line in lines[:first] if kind(line)], ROUND * 15)
        times = [t for t, line in self.seen[:first] if kind(line) == ROUND[-1]]
        self.assertLess(times[-1] - times[0], FIRST_MINUTES)
        self.assertEqual(LEFT_OUT.match(lines[first]).groups(), ("8", "Resolve host:"))
        after = lines[first + 1:counts[1]] if len(counts) > 1 else lines[first + 1:]
        self.assertEqual([kind(line) for line in after if kind(line)], ROUND)
        self.assertGreater(self.seen[first][0] - times[-1], 30, "a round was left out")

        # The program's probes: each time-out with its PARAMS line; the first left out is
        # counted before the next one written.
        pairs = [(a, b) for a, b in zip(lines, lines[1:])
                 if a.startswith("[ERROR]: Send timeout for command:")]
        self.assertGreaterEqual(len(pairs), 17)
        self.assertTrue(all(b.startswith("[ERROR]: PARAMS of try_max_times_:") for _, b in pairs))
        self.assertEqual([line for line in lines if line.endswith(timeout_left_out)],
                         ["[ERROR]: Left out similar lines:2,like:" + timeout_left_out])
        # Its restarts, about 75 s apart: each one's four lines, none left out yet.
        restarts = [[line for line in lines if line.startswith(text)] for text in RESTART]
        self.assertGreaterEqual(len(restarts[0]), 3)
        self.assertEqual({len(found) for found in restarts}, {len(restarts[0])})


if __name__ == "__main__":
    unittest.main()
