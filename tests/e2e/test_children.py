"""The daemon never waits for a child: echoes are answered while a program that stays in
the foreground is restarted, while an update's 20-second shell script runs and while its
Lua script computes for 12 seconds in a process of its own; the program starts again
only once the script's group has ended; SIGTERM during a shell script or a Lua script
ends the daemon at once and the script's group gets SIGTERM, and what the Lua script
logged is in the log and its closing counts; "/restartService" starts a program that is
not guarded, and its checks go on."""
import os
import re
import signal
import socket
import threading
import time

import management
import packages
import peers
from daemon_harness import process_gone, reap_quietly, stat_fields, wait_until
from echo_watch import EchoWatch
from update_bed import UpdateBed

LONGEST_GAP = 0.5  # seconds without an echo answer
SCRIPT_SECONDS = 20
LUA_SECONDS = 12
# Busy states in which a management request is refused for a moment: a probe or a check
# in flight.
MOMENTARILY_BUSY = (-99, -98)


def write_executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def closed_port():
    """A loopback port on which nothing listens."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_pids(path):
    try:
        with open(path) as f:
            return [int(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


class ChildBed(UpdateBed):
    def setUp(self):
        super().setUp()
        self.client = management.Client(self.daemon)
        self.cipher = management.PageCipher(self.daemon)
        self.left_running = []  # files of pids of the programs the daemon left running

    def tearDown(self):
        self.end_left_running()
        super().tearDown()

    def end_left_running(self):
        """Ends what the daemon left running, by pid, while it is still the daemon's child
        or was left to this process."""
        for path in self.left_running:
            for pid in read_pids(path):
                try:
                    if int(stat_fields(pid)[1]) in (self.daemon.proc.pid, os.getpid()):
                        os.kill(pid, signal.SIGKILL)
                except (OSError, ValueError):
                    pass
                reap_quietly(pid)

    def query(self, host):
        return "host=" + self.cipher.encipher(host).replace("=", "%3D")

    def managed(self, path, host, timeout=10):
        """The reply to path for host, asked again while the item is busy for a moment."""
        deadline = time.monotonic() + timeout
        while True:
            reply = self.client.json(self.client.raw(
                management.get_request(path + "?" + self.query(host)), timeout=40))
            if reply.get("errorcode") not in MOMENTARILY_BUSY or time.monotonic() > deadline:
                return reply
            time.sleep(0.05)

    def install_kind(self, name, program, ver, guard, sid=3):
        """A program of kind sid (no credentials needed) installed and registered; its
        folder and executable."""
        folder = self.folder(name)
        host = os.path.join(folder, "program")
        item = peers.item(host, program.port, ver=ver, guard=guard, interval=1, ginterval=1,
                          sid=sid)
        packages.install_program(folder, self.daemon, item, ver)
        self.register(program, host, ver, guard, sid=sid)
        return folder, host

    def assert_answered_throughout(self, watch):
        self.assertGreater(watch.answered(), 0)
        self.assertLess(watch.longest_gap(), LONGEST_GAP,
                        "echoes went unanswered\n" + self.daemon.log()[-3000:])


class WhileChildrenRunTest(ChildBed):
    def test_echoes_are_answered_while_a_foreground_program_is_restarted(self):
        program = self.program()
        folder = self.folder("foreground")
        host = os.path.join(folder, "program")
        pids = os.path.join(folder, "pids")
        self.left_running.append(pids)
        write_executable(host, '#!/bin/sh\necho $$ >> "%s"\nexec sleep 40\n' % pids)
        item = peers.item(host, program.port, sid=3, guard=2, ver=61000)
        self.assertEqual(program.register(item).get("data"), b"ok")
        self.hosts.append((program, host))
        self.assertTrue(wait_until(lambda: program.probes() >= 1, 10))
        replies = []
        restart = threading.Thread(
            target=lambda: replies.append(self.managed("/restartService", host)), daemon=True)
        with EchoWatch(self.daemon) as watch:
            restart.start()
            self.assertTrue(wait_until(lambda: read_pids(pids), 10), self.daemon.log()[-3000:])
            time.sleep(11)  # past the 10 seconds that a start may take
        self.assertEqual(program.stop_requests(), 1, "stopped first")
        self.assert_answered_throughout(watch)
        self.assertEqual(len(read_pids(pids)), 1, "a start that still runs is not made again")
        self.assertEqual(replies, [], "the restart goes on until its polls have run out")

    def test_echoes_are_answered_during_a_long_shell_script_and_the_program_starts_after_it(self):
        ver = 62000
        program = self.program()
        folder = self.install("long-script", program, ver)
        # The executable tells whether the script had ended when it started, then goes on
        # as the installed program (which registers again).
        os.rename(os.path.join(folder, "program"), os.path.join(folder, "registers"))
        write_executable(os.path.join(folder, "program"),
                         '#!/bin/sh\nd=$(dirname "$0")\n'
                         'if [ -e "$d/script.end" ]; then echo after; else echo before; fi'
                         ' >> "$d/order.txt"\nexec "$d/registers"\n')
        script = ('d="$(dirname "$0")/.."\necho $$ > "$d/script.pid"\nsleep %d\n'
                  'touch "$d/script.end"\n' % SCRIPT_SECONDS)
        self.packages.add("/long-script.zip", packages.build_package(
            [("update.shell.bin", script.encode(), 0o644)]))
        self.node.plan(ver, ver + 1, update=self.update_answer(0x09, "/long-script.zip", ver + 1))
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(folder, "script.pid")),
                                   15), self.daemon.log()[-3000:])
        with EchoWatch(self.daemon) as watch:
            self.assertTrue(wait_until(
                lambda: os.path.exists(os.path.join(folder, "order.txt")), SCRIPT_SECONDS + 10),
                self.daemon.log()[-3000:])
        self.assert_answered_throughout(watch)
        self.assertEqual(program.stop_requests(), 1)
        with open(os.path.join(folder, "order.txt")) as f:
            self.assertEqual(f.read().split(), ["after"])
        log = self.daemon.log()
        self.assertIn("[INFO]: execute shell:", log)
        self.assertNotIn("execute shell failed", log)
        self.assertEqual(packages.work_files_left(folder), [])
        self.assert_probing_goes_on(program)

    def test_echoes_are_answered_while_a_lua_script_computes_and_the_update_succeeds(self):
        ver = 62500
        folder = self.folder("lua-compute")
        script = ("local dir = getUpdateContext():dir()\n"
                  "io.open(dir .. '/lua.started', 'w'):close()\n"
                  "local t0 = os.clock() while os.clock() - t0 < %d do end\n"
                  "io.open(dir .. '/lua.ended', 'w'):close()\n" % LUA_SECONDS)
        self.packages.add("/lua-compute.zip", packages.build_package(
            [("update.lua.bin", script.encode(), 0o644)]))
        self.node.plan(ver, ver + 1, update=self.update_answer(0x04, "/lua-compute.zip", ver + 1))
        program = self.program()
        self.register(program, os.path.join(folder, "program"), ver)
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(folder, "lua.started")),
                                   15), self.daemon.log()[-3000:])
        # The script counts processor time, which on a busy machine comes slower than the
        # clock's.
        with EchoWatch(self.daemon) as watch:
            self.assertTrue(wait_until(lambda: packages.work_files_left(folder) == [] and
                                       os.path.exists(os.path.join(folder, "lua.ended")),
                                       LUA_SECONDS * 4 + 10), self.daemon.log()[-3000:])
        self.assert_answered_throughout(watch)
        self.assertNotIn("Execute lau script failed", self.daemon.log())
        self.assert_probing_goes_on(program)

    def test_a_restart_of_a_program_not_guarded_starts_it_and_its_checks_go_on(self):
        ver = 63000
        program = self.program()
        folder, host = self.install_kind("not-guarded", program, ver, guard=1)
        self.assertTrue(wait_until(lambda: self.node.requests(peers.ACTION_NODE_CHECKVERSION,
                                                              ver), 10))
        reply = self.managed("/restartService", host, timeout=20)
        self.assertEqual(reply, {"success": True, "errorcode": 0}, self.daemon.log()[-3000:])
        self.assertEqual(program.stop_requests(), 1, "it was stopped")
        self.assertEqual(packages.journal(folder), ["start %d" % ver], "and started")
        checked = self.managed("/checkUpdate", host)
        self.assertEqual(checked, {"success": True, "errorcode": 0, "newVersion": ver})


class StopDuringScriptTest(ChildBed):
    def tearDown(self):
        # The daemon has ended: its items go with it.
        self.end_left_running()
        for program in {p for p, _ in self.hosts}:
            program.close()

    def test_sigterm_during_a_shell_script_ends_the_daemon_and_the_scripts_group(self):
        ver = 64000
        program = self.program()
        folder = self.install("stopped-script", program, ver)
        script = ('d="$(dirname "$0")/.."\ntrap \'echo term > "$d/term.marker"; exit 1\' TERM\n'
                  'sleep %d &\necho $! > "$d/member.pid"\nwait\n' % SCRIPT_SECONDS)
        self.packages.add("/stopped-script.zip", packages.build_package(
            [("update.shell.bin", script.encode(), 0o644)]))
        self.node.plan(ver, ver + 1, update=self.update_answer(0x08, "/stopped-script.zip",
                                                               ver + 1))
        member = os.path.join(folder, "member.pid")
        self.left_running.append(member)
        self.assertTrue(wait_until(lambda: read_pids(member), 15), self.daemon.log()[-3000:])
        asked = time.monotonic()
        self.assertEqual(self.daemon.stop(signal.SIGTERM, timeout=10), 0)
        self.assertLess(time.monotonic() - asked, 3.5, "ended at once")
        marker = os.path.join(folder, "term.marker")
        self.assertTrue(wait_until(lambda: os.path.exists(marker), 5), "the script got SIGTERM")
        self.assertTrue(wait_until(lambda: process_gone(read_pids(member)[0]), 5),
                        "and so did the rest of its group")


class StopDuringALuaScriptTest(ChildBed):
    def tearDown(self):
        # The daemon has ended: its items go with it.
        self.end_left_running()
        for program in {p for p, _ in self.hosts}:
            program.close()

    def test_sigterm_during_os_execute_ends_the_daemon_the_group_and_keeps_the_lines(self):
        ver = 64500
        folder = self.folder("lua-stopped")
        member = os.path.join(folder, "member.pid")
        marker = os.path.join(folder, "term.marker")
        self.left_running.append(member)
        url = "http://127.0.0.1:%d/warned" % closed_port()
        shell = "trap 'echo term > %s; exit 1' TERM; sleep 60 & echo $! > %s; wait" % (
            marker, member)
        script = ("velmorahttp.new():get('%s')\n"  # a WARNING (and the client's ERRORs)
                  "filemgr.new()\n"  # an ERROR: no webapp folder
                  "os.execute(\"%s\")\n" % (url, shell))
        self.packages.add("/lua-stopped.zip", packages.build_package(
            [("update.lua.bin", script.encode(), 0o644)]))
        self.node.plan(ver, ver + 1, update=self.update_answer(0x04, "/lua-stopped.zip", ver + 1))
        self.register(self.program(), os.path.join(folder, "program"), ver)
        self.assertTrue(wait_until(lambda: read_pids(member), 15), self.daemon.log()[-3000:])
        sleeper = read_pids(member)[0]
        asked = time.monotonic()
        self.assertEqual(self.daemon.stop(signal.SIGTERM, timeout=5), 0,
                         "still running 5 s after SIGTERM:\n" + self.daemon.log()[-3000:])
        self.assertLess(time.monotonic() - asked, 3.5, "ended at once")
        self.assertTrue(wait_until(lambda: os.path.exists(marker), 5), "the script got SIGTERM")
        self.assertTrue(wait_until(lambda: process_gone(sleeper), 5),
                        "and so did the rest of its group")
        log = self.daemon.log()
        self.assertIn("[WARNING]: Http request get failed for:" + url, log)
        self.assertIn("[ERROR]: webapp not exist:", log)
        counts = re.search(r"\n\n(\d+) warnings\n(\d+) errors\n$", log)
        self.assertTrue(counts, log[-1000:])
        self.assertEqual(int(counts.group(1)), len(re.findall(r"^\[WARNING\]", log, re.M)))
        self.assertEqual(int(counts.group(2)),
                         len(re.findall(r"^\[(ERROR|CRITICAL)\]", log, re.M)))


if __name__ == "__main__":
    import unittest
    unittest.main()
