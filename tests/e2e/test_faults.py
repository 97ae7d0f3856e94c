"""Faults and leaks: a daemon killed while it saves registrations never loses its items
file; a registration answered while the disk is full reaches the file once there is room;
a program that dies and comes back keeps one service; load leaves nothing behind."""
import errno
import json
import os
import random
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import peers
from daemon_harness import Daemon, fd_targets, rss_kib, wait_until, zombie_children

SEED = int(os.environ.get("ORV_SEED", "20261215"))


class FaultCase(unittest.TestCase):
    config = {}

    def setUp(self):
        self.daemon = Daemon(config=self.config)
        self.server = peers.serve_family(self.daemon, list_text=peers.server_list(9))
        self.closing = []

    def tearDown(self):
        for peer in self.closing:
            peer.close()
        self.server.close()
        self.daemon.close()

    def start(self):
        self.assertIsNotNone(self.daemon.start_running())
        self.assertTrue(peers.wait_answering(self.daemon))

    def program(self):
        program = peers.Program(self.daemon.command_key, self.daemon.port)
        self.closing.append(program)
        return program


class KillTest(FaultCase):
    def test_a_kill_while_saving_leaves_the_old_or_the_new_list(self):
        rng = random.Random(SEED)
        listed = []  # the items file's list as the daemon last saved it
        serial = 0
        for round_number in range(12):
            self.start()
            program = self.program()
            acked = list(listed)
            in_flight = []
            stop = threading.Event()

            def register_many():
                # Ten a datagram: the daemon looks the owners of a port up at most 20
                # times in a fifth of a second, and refuses (46) beyond.
                nonlocal serial
                while not stop.is_set():
                    batch = []
                    for _ in range(10):
                        serial += 1
                        batch.append(peers.item("/opt/k%04d/bin/k" % serial,
                                                30000 + serial % 1000, guard=1))
                    in_flight[:] = batch
                    answers = program.register_together(batch, timeout=2)
                    if answers is None or stop.is_set():
                        return
                    acked.extend(item for item, answer in zip(batch, answers)
                                 if answer.get("result", 0) == 0)
                    del acked[:-20]
                    in_flight[:] = []

            worker = threading.Thread(target=register_many)
            worker.start()
            time.sleep(rng.uniform(0.1, 0.6))
            os.kill(self.daemon.proc.pid, signal.SIGKILL)
            self.daemon.proc.wait(timeout=10)
            stop.set()
            worker.join(timeout=5)
            program.close()
            self.closing.remove(program)
            # The lock object stays behind: the next round's start takes it over.

            text = self.daemon.items_file()
            where = "seed %d, round %d" % (SEED, round_number)
            document = json.loads(text) if text is not None else None
            # Each registration of a datagram is saved on its own.
            possible = [peers.items_text((acked + in_flight[:n])[-20:])
                        for n in range(len(in_flight) + 1)]
            if text is None:
                self.assertEqual(acked, [], where)
            else:
                self.assertIn(text, possible, where)
            listed = document or []
        self.assertGreater(serial, 12, "registrations were made")


class FullDiskTest(FaultCase):
    """The items file on a small tmpfs of its own (the test's namespaces are its own)."""

    def setUp(self):
        super().setUp()
        self.disk = tempfile.mkdtemp(prefix="orv-e2e-disk-")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", self.disk],
                       check=True)
        self.addCleanup(os.rmdir, self.disk)
        self.addCleanup(subprocess.run, ["umount", self.disk], check=True)
        self.items = os.path.join(self.disk, "items.json")
        self.daemon.config["System"]["items"] = self.items
        self.daemon.rewrite_config()

    def items_file(self):
        with open(self.items, encoding="utf-8") as f:
            return f.read()

    def fill_disk(self):
        """Fills the tmpfs up; the path of the file that fills it."""
        filler = os.path.join(self.disk, "filler")
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"x" * 4096)
            except OSError as e:
                self.assertEqual(e.errno, errno.ENOSPC)
        return filler

    def test_a_registration_answered_on_a_full_disk_is_written_once_there_is_room(self):
        self.start()
        program = self.program()
        first = peers.item("/opt/first/bin/first", program.port, guard=1)
        self.assertEqual(program.register(first)["data"], b"ok")
        self.assertEqual(self.items_file(), peers.items_text([first]))
        filler = self.fill_disk()
        second = peers.item("/opt/second/bin/second", program.port + 1, guard=1)
        answer = program.register(second)
        self.assertEqual((answer.get("result", 0), answer["data"]), (0, b"ok"),
                         "in effect, and the file follows")
        # Tried again 1 s after the failure, then every 2 s, with no further command.
        self.assertTrue(wait_until(lambda: self.daemon.log().count(
            "[ERROR]: Save update items failed:No space left on device") >= 3, 5),
            self.daemon.log()[-2000:])
        self.assertEqual(self.items_file(), peers.items_text([first]))
        os.unlink(filler)
        self.assertTrue(wait_until(lambda: self.items_file() == peers.items_text([first, second]),
                                   5), self.daemon.log()[-2000:])
        self.assertTrue(self.daemon.wait_log("[NOTIFY]: Save update items done,after failed tries:"))
        # Nothing that was answered is lost by a kill now.
        self.daemon.proc.send_signal(signal.SIGKILL)
        self.daemon.proc.wait(timeout=10)
        self.assertEqual(self.items_file(), peers.items_text([first, second]))


class ComebackTest(FaultCase):
    config = {"System": {"loglevel": 0}}

    def test_a_program_that_keeps_coming_back_has_one_service(self):
        self.start()
        pid = self.daemon.proc.pid
        host = "/opt/comeback/bin/comeback"
        for life in range(8):
            program = peers.Program(self.daemon.command_key, self.daemon.port)
            answer = program.register(peers.item(host, program.port, guard=2, ginterval=1))
            self.assertEqual(answer["data"], b"ok", "life %d" % life)
            time.sleep(0.8)
            program.close()  # the program dies, and comes back on another port
        program = self.program()
        self.assertEqual(program.register(peers.item(host, program.port, guard=2,
                                                     ginterval=1))["data"], b"ok")
        # A probe already sent to the last port times out first; then the probes come here.
        self.assertTrue(wait_until(lambda: len(program.commands(peers.ACTION_UPSERVICE_GUARD)) >= 2,
                                   40), self.daemon.log()[-3000:])
        start = len(program.commands(peers.ACTION_UPSERVICE_GUARD))
        time.sleep(4)
        probes = len(program.commands(peers.ACTION_UPSERVICE_GUARD)) - start
        # One service probes about once a second; a second one would double that.
        self.assertTrue(2 <= probes <= 6, probes)
        self.assertEqual(self.daemon.log().count("Will add item:" + host), 1)
        self.assertEqual(zombie_children(pid), [])


class LeakTest(FaultCase):
    def test_load_leaves_no_descriptor_memory_or_child_behind(self):
        # Freed memory held back by the address sanitizer would look like growth.
        self.daemon.asan_options = ":quarantine_size_mb=0"
        self.start()
        pid = self.daemon.proc.pid
        program = self.program()
        # Ten a datagram: the daemon looks the owners of a port up at most 20 times in a
        # fifth of a second.
        for n in range(0, 30, 10):
            program.register_together([peers.item("/opt/warm%02d/bin/w" % k, 40000 + k, guard=1)
                                       for k in range(n, n + 10)])
        for _ in range(200):
            program.request(peers.ACTION_UPSERVICE_ECHO, "warm up")
        fds_before, rss_before = len(fd_targets(pid)), rss_kib(pid)

        for n in range(0, 300, 10):
            program.register_together([peers.item("/opt/load%03d/bin/l" % k, 41000 + k, guard=1)
                                       for k in range(n, n + 10)])
        for _ in range(2000):
            program.request(peers.ACTION_UPSERVICE_ECHO, "x" * 200)
        for n in range(290, 300):
            program.notify(peers.ACTION_UPSERVICE_REMOVESOFT, "/opt/load%03d/bin/l" % n)
        self.assertTrue(wait_until(lambda: json.loads(self.daemon.items_file()) is not None and
                                   len(json.loads(self.daemon.items_file())) == 10, 10))
        self.assertTrue(wait_until(lambda: len(fd_targets(pid)) <= fds_before, 5),
                        "descriptors %d -> %d" % (fds_before, len(fd_targets(pid))))
        self.assertLess(rss_kib(pid) - rss_before, 4096, "resident memory grew")
        self.assertEqual(zombie_children(pid), [])


if __name__ == "__main__":
    unittest.main()
