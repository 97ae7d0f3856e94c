"""Guarding against the real daemon: probes, restarts and stop guard, with a fake
guarded program whose executable is a small script."""
import json
import os
import subprocess
import sys
import time
import unittest

import peers
from daemon_harness import Daemon, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))

# The guarded program's executable: records each start and, while the register marker
# exists, goes on in the background and registers itself from a socket of its own, as a
# real program does when it starts: it answers the probes unless its pid is in
# "silent", and notes each registration (pid, port, result), each probe it answers (pid)
# and each notice (data).
PROGRAM_SCRIPT = """#!%(python)s
import json, os, sys, time
sys.path.insert(0, %(here)r)
import peers
folder = os.path.dirname(os.path.abspath(__file__))


def note(name, text):
    with open(os.path.join(folder, name), "a") as f:
        f.write(text + "\\n")


def silent():
    try:
        with open(os.path.join(folder, "silent")) as f:
            return str(os.getpid()) in f.read().split()
    except FileNotFoundError:
        return False


class Guarded(peers.Program):
    def _answer(self, command):
        action = command.get("action")
        if action == peers.ACTION_UPSERVICE_GUARD:
            if silent():
                return None
            note("probes", str(os.getpid()))
        elif action == peers.ACTION_UPSERVICE_UPDATESTOP:
            note("notices", command.get("data", b"").decode("latin-1"))
        return super()._answer(command)


note("runs.txt", "%%f" %% time.time())
if not os.path.exists(os.path.join(folder, "register")):
    sys.exit(0)
# It runs on in the background, so that its start ends.
if os.fork() > 0:
    os._exit(0)
os.setsid()
quiet = os.open(os.devnull, os.O_WRONLY)
os.dup2(quiet, 1)
os.dup2(quiet, 2)
with open(os.path.join(folder, "key"), "rb") as f:
    key = f.read()
with open(os.path.join(folder, "register")) as f:
    daemon_port = json.load(f)["daemon_port"]
program = Guarded(key, daemon_port)
answer = program.register(peers.item(sys.argv[0], program.port, guard=2, ginterval=1), timeout=3)
note("registrations", "%%d %%d %%s" %% (os.getpid(), program.port,
                                         answer and answer.get("result", 0)))
while True:
    time.sleep(1)
"""


class GuardCase(unittest.TestCase):
    config = {"System": {"loglevel": 0}}

    def setUp(self):
        self.daemon = Daemon(config=self.config)
        self.server = peers.serve_family(self.daemon, list_text=peers.server_list(9))
        self.assertIsNotNone(self.daemon.start_running())
        self.assertTrue(peers.wait_answering(self.daemon))
        self.programs = []

    def tearDown(self):
        for program in self.programs:
            program.close()
        self.server.close()
        self.daemon.close()

    def program(self):
        program = peers.Program(self.daemon.command_key, self.daemon.port)
        self.programs.append(program)
        return program

    def executable(self):
        """The path of a program script in the daemon's folder. The daemon starts only what
        no other user can change: the folders above it (the daemon's own, made by mkdtemp,
        and the system's temporary folder) and the script are closed to group and others
        whatever this process's umask."""
        folder = os.path.join(self.daemon.dir, "program folder")
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "program")
        with open(path, "w") as f:
            f.write(PROGRAM_SCRIPT % {"python": sys.executable, "here": HERE})
        os.chmod(path, 0o755)
        with open(os.path.join(folder, "key"), "wb") as f:
            f.write(self.daemon.command_key)
        return path

    def runs(self, executable):
        try:
            with open(os.path.join(os.path.dirname(executable), "runs.txt")) as f:
                return [float(line) for line in f]
        except FileNotFoundError:
            return []

    def probe_times(self, program):
        with program.lock:
            return [t for c, _, t in program.received if c.get("action") == peers.ACTION_UPSERVICE_GUARD]


class ProbeTest(GuardCase):
    def test_probes_follow_ginterval_at_the_programs_port(self):
        program = self.program()
        program.register(peers.item("/opt/a/bin/a", program.port, guard=2, ginterval=1))
        self.assertTrue(wait_until(lambda: len(self.probe_times(program)) >= 4, 15))
        times = self.probe_times(program)
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertTrue(all(0.5 < gap < 3 for gap in gaps[1:]), gaps)

    def test_a_new_registration_moves_the_probes_to_the_new_port(self):
        first = self.program()
        second = self.program()
        item = peers.item("/opt/a/bin/a", first.port, guard=2, ginterval=1)
        first.register(item)
        self.assertTrue(wait_until(lambda: self.probe_times(first), 10))
        first.register(dict(item, port=second.port))
        self.assertTrue(wait_until(lambda: len(self.probe_times(second)) >= 2, 10))

    def test_removal_ends_the_probes(self):
        program = self.program()
        program.register(peers.item("/opt/a/bin/a", program.port, guard=2, ginterval=1))
        self.assertTrue(wait_until(lambda: self.probe_times(program), 10))
        program.notify(peers.ACTION_UPSERVICE_REMOVESOFT, "/opt/a/bin/a")
        self.assertTrue(self.daemon.wait_log("Remove soft from update service:/opt/a/bin/a"))
        time.sleep(0.5)
        count = len(self.probe_times(program))
        time.sleep(2.5)
        self.assertEqual(len(self.probe_times(program)), count, "no probe after the removal")

    def test_an_error_answer_ends_the_cycle_until_the_program_registers_again(self):
        program = self.program()
        program.answer_probes = 45
        item = peers.item("/opt/a/bin/a", program.port, guard=2, ginterval=1)
        program.register(item)
        self.assertTrue(self.daemon.wait_log("Wait guard response error:"))
        count = len(self.probe_times(program))
        time.sleep(2.5)
        self.assertEqual(len(self.probe_times(program)), count, "the cycle has ended")
        program.answer_probes = True
        program.register(item)
        self.assertTrue(wait_until(lambda: len(self.probe_times(program)) >= count + 2, 10))


class StopGuardTest(GuardCase):
    config = {"System": {"loglevel": 0, "forceguard": 0}}

    def test_stop_guard_clears_the_guard_bit_and_ends_the_probes(self):
        program = self.program()
        item = peers.item("/opt/a/bin/a", program.port, guard=3, ginterval=1)
        program.register(item)
        self.assertTrue(wait_until(lambda: self.probe_times(program), 10))
        for _ in range(2):  # a second request leaves the bit cleared
            program.notify(peers.ACTION_UPSERVICE_STOPGUARD, "/opt/a/bin/a")
            self.assertTrue(wait_until(
                lambda: self.daemon.items_file() == peers.items_text([dict(item, guard=1)]), 5),
                self.daemon.items_file())
        time.sleep(0.5)
        count = len(self.probe_times(program))
        time.sleep(2.5)
        self.assertEqual(len(self.probe_times(program)), count, "no probe after stop guard")


class RestartTest(GuardCase):
    """A guarded program that is a process of its own, under the default rule: it registers
    itself, and the starts of the daemon register it anew."""

    config = {"System": {"loglevel": 0}, "Update": {"program_check": None}}

    def notes(self, executable, name):
        try:
            with open(os.path.join(os.path.dirname(executable), name)) as f:
                return [line.split() for line in f]
        except FileNotFoundError:
            return []

    def probed(self, executable, pid):
        return [line for line in self.notes(executable, "probes") if line == [str(pid)]]

    def test_a_silent_program_is_restarted_until_it_registers_again(self):
        executable = self.executable()
        folder = os.path.dirname(executable)
        marker = os.path.join(folder, "register")
        with open(marker, "w") as f:
            json.dump({"daemon_port": self.daemon.port}, f)
        subprocess.run([executable], stdin=subprocess.DEVNULL, timeout=10, check=True)
        self.assertTrue(wait_until(lambda: self.notes(executable, "registrations"), 10))
        first, _, result = self.notes(executable, "registrations")[0]
        self.addCleanup(self.daemon.kill, int(first))
        self.assertEqual(result, "0", self.daemon.log()[-3000:])
        self.assertTrue(wait_until(lambda: len(self.probed(executable, first)) >= 2, 10))

        # Silent from now on, and the starts of the daemon do not register it.
        os.unlink(marker)
        with open(os.path.join(folder, "silent"), "w") as f:
            f.write(first + "\n")
        silent_since = time.time()
        self.assertTrue(wait_until(lambda: len(self.runs(executable)) > 1, 120),
                        self.daemon.log()[-3000:])
        first_start = self.runs(executable)[1] - silent_since
        # Four probes of six sends each go unanswered before the first start.
        self.assertTrue(60 < first_start < 100, first_start)

        self.assertTrue(wait_until(lambda: len(self.runs(executable)) >= 4, 10))
        notices = wait_until(lambda: self.notes(executable, "notices")[1:], 5)
        self.assertTrue(notices, "the silent program heard of the restart")
        self.assertEqual(self.notes(executable, "notices")[0], ["Will", "restart", "the",
                                                                "service..."])

        # The next start registers the program again, which ends the restart.
        with open(marker, "w") as f:
            json.dump({"daemon_port": self.daemon.port}, f)
        self.assertTrue(self.daemon.wait_log("Received service echo,so restart success!", 10),
                        self.daemon.log()[-3000:])
        pid, port, result = self.notes(executable, "registrations")[1]
        self.addCleanup(self.daemon.kill, int(pid))
        self.assertEqual(result, "0")
        self.assertEqual([(entry["host"], entry["port"])
                          for entry in json.loads(self.daemon.items_file())],
                         [(executable, int(port))])
        runs = len(self.runs(executable))
        self.assertTrue(wait_until(lambda: len(self.probed(executable, pid)) >= 2, 10),
                        "the program started by the daemon is guarded")
        time.sleep(1.5)
        self.assertEqual(len(self.runs(executable)), runs, "no start after the registration")


class ItemsFileTest(unittest.TestCase):
    def test_an_item_after_one_only_kept_current_is_probed_at_the_start(self):
        daemon = Daemon(config={"System": {"loglevel": 0}})
        self.addCleanup(daemon.close)
        server = peers.serve_family(daemon, list_text=peers.server_list(9))
        kept = peers.Program(daemon.command_key, daemon.port)
        guarded = peers.Program(daemon.command_key, daemon.port)
        for peer in (server, kept, guarded):
            self.addCleanup(peer.close)
        with open(daemon.items_path, "w") as f:
            f.write(peers.items_text([
                peers.item("/opt/kept/bin/kept", kept.port, guard=1, interval=3600),
                peers.item("/opt/guarded/bin/guarded", guarded.port, guard=2, ginterval=1),
            ]))
        self.assertIsNotNone(daemon.start_running())
        self.assertTrue(guarded.wait_for(peers.ACTION_UPSERVICE_GUARD, timeout=3),
                        daemon.log()[-3000:])
        with kept.lock:
            self.assertEqual(kept._commands(peers.ACTION_UPSERVICE_GUARD), [],
                             "an item only kept current is never probed")


if __name__ == "__main__":
    unittest.main()
