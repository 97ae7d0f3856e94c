"""A soak of updates: 20 guarded programs, to each of which a node server announces a new
version every few seconds, in turn, for a bounded time. Most packages are good (some with
a shell script, so the daemon runs children), a few are cut short. Afterwards the daemon
holds no more descriptors, memory or child processes than after the warm-up, every update
ended (copied, or failed at the unpacking), and every program is idle again: checked and
probed once the announcements stop."""
import json
import os
import time
import unittest

import packages
import peers
from daemon_harness import Daemon, fd_targets, rss_kib, stat_fields, all_pids, wait_until

PROGRAMS = 20
# Each program is offered an update once in every period, the programs in turn.
PERIOD = 4.0
WARM_UP = 6.0
SOAK = float(os.environ.get("ORV_SOAK_SECONDS", "26"))
BASE_VERSION = 7000
GOOD = packages.build_package([("a.txt", "a", 0o644), ("lib/b.txt", "b", 0o644),
                               ("c.bin", "c" * 65536, 0o644)])
WITH_SCRIPT = packages.build_package([("a.txt", "a", 0o644),
                                      ("update.shell.bin", "exit 0\n", 0o644)])
KINDS = {"copy": (0x02, GOOD), "script": (0x0A, WITH_SCRIPT), "cut": (0x02, GOOD[:len(GOOD) // 2])}


def kind_of(n):
    return "cut" if n % 5 == 4 else "script" if n % 5 == 2 else "copy"


def children(pid):
    """Live and ended children of pid."""
    found = []
    for child in all_pids():
        try:
            if int(stat_fields(child)[1]) == pid:
                found.append(child)
        except OSError:
            pass
    return found


class AnnouncingNode(peers.UdpPeer):
    """A node server that tells program n (at version BASE_VERSION + n) of a newer version
    once in every PERIOD, program n's period starting n * PERIOD / PROGRAMS later than the
    first one's; until quiet() is called."""

    def __init__(self, key, url):
        self.url = url
        self.start = time.monotonic()
        self.updated_in = {}  # program -> the last period whose update it asked for
        self.quiet_from = None
        super().__init__(key, self._answer)

    def quiet(self):
        self.quiet_from = time.monotonic()

    def period(self, n):
        return int((time.monotonic() - self.start - n * PERIOD / PROGRAMS) // PERIOD)

    def _answer(self, command):
        action = command.get("action")
        try:
            ver = json.loads(command.get("data", b"{}"))["ver"]
        except (ValueError, KeyError, TypeError):
            return None
        n = ver - BASE_VERSION
        announced = self.quiet_from is None and self.period(n) > self.updated_in.get(n, -1)
        if action == peers.ACTION_NODE_CHECKVERSION:
            return peers.reply_to(command, result=0, value=ver + 1 if announced else ver)
        if action != peers.ACTION_NODE_AUTOUPDATE:
            return None
        if not announced:
            return peers.reply_to(command, result=0, data=b'{"ver":0,"level":0}')
        self.updated_in[n] = self.period(n)
        level = KINDS[kind_of(n)][0]
        answer = {"ver": ver + 1, "level": level, "urls": [self.url(kind_of(n))]}
        return peers.reply_to(command, result=0, data=json.dumps(answer).encode())

    def checks(self, n):
        return len([c for c in self.commands(peers.ACTION_NODE_CHECKVERSION)
                    if json.loads(c.get("data", b"{}")).get("ver") == BASE_VERSION + n])


class UpdateSoakTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon(config={"System": {"loglevel": 0}})
        # Freed memory held back by the address sanitizer would look like growth.
        self.daemon.asan_options = ":quarantine_size_mb=0"
        self.packages = packages.PackageServer()
        for kind, (_, package) in KINDS.items():
            self.packages.add("/%s.zip" % kind, package)
        self.node = AnnouncingNode(self.daemon.command_key,
                                   lambda kind: self.packages.url("/%s.zip" % kind))
        self.family = peers.serve_family(self.daemon, list_text=peers.server_list(self.node.port))
        self.programs = []

    def tearDown(self):
        for peer in self.programs + [self.node, self.family, self.packages]:
            peer.close()
        self.daemon.close()

    def folder(self, n):
        return os.path.join(self.daemon.dir, "p%02d" % n)

    def test_updates_in_turn_leave_nothing_behind_and_every_program_idle(self):
        pid = self.daemon.start_running()
        self.assertIsNotNone(pid)
        self.assertTrue(peers.wait_answering(self.daemon))
        self.family.wait_for(peers.ACTION_QUERY_SERVERLIST, timeout=10)
        for n in range(PROGRAMS):
            os.makedirs(self.folder(n), mode=0o755)
            program = peers.Program(self.daemon.command_key, self.daemon.port)
            self.programs.append(program)
            item = peers.item(os.path.join(self.folder(n), "program"), program.port,
                              ver=BASE_VERSION + n, guard=3, interval=1, ginterval=1)
            self.assertEqual(program.register(item)["data"], b"ok")

        time.sleep(WARM_UP)  # a bounded soak: the time is the load
        fds_before, rss_before = len(fd_targets(pid)), rss_kib(pid)
        time.sleep(max(0.0, SOAK - WARM_UP))
        self.node.quiet()

        # Every program is idle again: a program that is still busy is never checked.
        checks = [self.node.checks(n) for n in range(PROGRAMS)]
        probes = [p.probes() for p in self.programs]
        self.assertTrue(wait_until(lambda: all(
            self.node.checks(n) >= checks[n] + 2 and self.programs[n].probes() >= probes[n] + 2
            for n in range(PROGRAMS)), 20),
            "not checked and probed again: %s" % [
                n for n in range(PROGRAMS) if self.node.checks(n) < checks[n] + 2 or
                self.programs[n].probes() < probes[n] + 2])

        log = self.daemon.log()
        updates = 0
        for n in range(PROGRAMS):
            folder = self.folder(n)
            begun = log.count('Begin to download patch into:"%s/temp"' % folder)
            ended = log.count("Copy success from:%s/temp" % folder) if kind_of(n) != "cut" else \
                log.count("Auto update failed,due to unzip failed:%s/" % folder)
            self.assertGreaterEqual(begun, 3, "program %d was updated %d times" % (n, begun))
            self.assertEqual(begun, ended, "program %d: %d updates begun, %d ended" %
                             (n, begun, ended))
            self.assertEqual(packages.work_files_left(folder), [], n)
            updates += begun
        self.assertEqual(log.count("execute shell:"), sum(
            log.count('Begin to download patch into:"%s/temp"' % self.folder(n))
            for n in range(PROGRAMS) if kind_of(n) == "script"))

        self.assertTrue(wait_until(lambda: len(fd_targets(pid)) <= fds_before, 5),
                        "descriptors %d -> %d" % (fds_before, len(fd_targets(pid))))
        self.assertLess(rss_kib(pid) - rss_before, 4096, "resident memory grew")
        self.assertEqual(children(pid), [])
        print("soak: %d updates, descriptors %d, resident %d -> %d KiB" %
              (updates, fds_before, rss_before, rss_kib(pid)))


if __name__ == "__main__":
    unittest.main()
