"""A guarded program that is a process of its own, as the default program rule wants it:
its executable is a script in a folder of the daemon's, each start of which is recorded,
and it registers itself from a socket of its own and answers the probes there.

    program, pid = start_registered(test, "silent program")
    program.stop_registering()
    program.silence(pid)
    ... program.runs() ...

RestartCase checks the restarts of such programs in the server setting of a subclass.
"""
import json
import os
import subprocess
import sys
import time
import unittest

import peers
from daemon_harness import Daemon, reap_quietly, wait_until
from echo_watch import EchoWatch

HERE = os.path.dirname(os.path.abspath(__file__))
# With the servers answering, a program that stops answering is first started again at
# most 100 s later (four probes of six sends each go unanswered first); 5 s more at most
# in any other setting.
RESTART_BOUND = 105
# Echoes of the test's own socket: one every ECHO_PERIOD seconds, and never ECHO_WAIT
# seconds without an answer (loose enough for tests running side by side).
ECHO_PERIOD = 0.2
ECHO_WAIT = 2.0

# The beginning of a program script: the test's modules on its path, its folder, and
# note(name, text), which appends a line to a file of that folder.
SCRIPT_HEAD = """#!%(python)s
import json, os, signal, sys, threading, time
sys.path.insert(0, %(here)r)
import peers
folder = os.path.dirname(os.path.abspath(__file__))


def note(name, text):
    with open(os.path.join(folder, name), "a") as f:
        f.write(text + "\\n")


def runs(pid):
    try:
        with open("/proc/%%s/stat" %% pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
"""

# The executable: records each start and, while the register marker exists, goes on in the
# background and registers itself (guard 2, ginterval 1) from a socket of its own, as a
# real program does when it starts. It answers the probes unless its pid is in "silent",
# the marker's "delay" seconds after each came, and notes each registration (pid, port,
# result), each probe it answers (pid) and each notice (data).
PROGRAM_SCRIPT = SCRIPT_HEAD + """

def silent():
    try:
        with open(os.path.join(folder, "silent")) as f:
            return str(os.getpid()) in f.read().split()
    except FileNotFoundError:
        return False


class Guarded(peers.Program):
    delay = 0

    def _answer(self, command):
        action = command.get("action")
        if action == peers.ACTION_UPSERVICE_GUARD:
            if silent():
                return None
            note("probes", str(os.getpid()))
            if self.delay:
                late = threading.Timer(self.delay, self.send,
                                       (super()._answer(command), self.daemon))
                late.daemon = True
                late.start()
                return None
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
    marker = json.load(f)
program = Guarded(key, marker["daemon_port"])
program.delay = marker["delay"]
answer = program.register(peers.item(sys.argv[0], program.port, guard=2, ginterval=1), timeout=3)
note("registrations", "%%d %%d %%s" %% (os.getpid(), program.port,
                                         answer and answer.get("result", 0)))
while True:
    time.sleep(1)
"""


def install_script(folder, script):
    """The executable "program" in folder (made when missing) whose text is script with
    this interpreter and this folder put in; the folder and the script closed to group and
    others, as the daemon wants what it starts."""
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o755)
    executable = os.path.join(folder, "program")
    with open(executable, "w") as f:
        f.write(script % {"python": sys.executable, "here": HERE})
    os.chmod(executable, 0o755)
    return executable


class GuardedProgram:
    """The program whose executable is "program" in the folder folder_name of the daemon's.
    The daemon starts only what no other user can change: the folders above it (the
    daemon's own, made by mkdtemp, and the system's temporary folder) and the script are
    closed to group and others whatever this process's umask."""

    def __init__(self, daemon, folder_name="program folder"):
        self.daemon = daemon
        self.folder = os.path.join(daemon.dir, folder_name)
        self.executable = install_script(self.folder, PROGRAM_SCRIPT)
        with open(self._path("key"), "wb") as f:
            f.write(daemon.command_key)

    def _path(self, name):
        return os.path.join(self.folder, name)

    def register_starts(self, delay=0):
        """From now on each start registers the program, which then answers every probe
        delay seconds after it came."""
        with open(self._path("register"), "w") as f:
            json.dump({"daemon_port": self.daemon.port, "delay": delay}, f)

    def stop_registering(self):
        """From now on a start only records itself and ends."""
        os.unlink(self._path("register"))

    def start(self):
        """Starts the executable as the daemon does, and waits for its start to end."""
        subprocess.run([self.executable], stdin=subprocess.DEVNULL, timeout=10, check=True)

    def silence(self, pid):
        """The process pid answers no probe from now on."""
        with open(self._path("silent"), "a") as f:
            f.write("%s\n" % pid)

    def notes(self, name):
        """The lines of a note file, each split in words."""
        try:
            with open(self._path(name)) as f:
                return [line.split() for line in f]
        except FileNotFoundError:
            return []

    def runs(self):
        """The time of every start of the executable so far (time.time())."""
        return [float(line[0]) for line in self.notes("runs.txt")]

    def registrations(self):
        """[pid, port, result] of every registration so far, as text."""
        return self.notes("registrations")

    def wait_registration(self, count, timeout):
        """The count-th registration ([pid, port, result]), or None when it did not come
        within timeout seconds."""
        if wait_until(lambda: len(self.registrations()) >= count, timeout):
            return self.registrations()[count - 1]
        return None

    def probed(self, pid):
        """The probes that process pid took to answer so far (its delay later), one ([pid])
        each."""
        return [line for line in self.notes("probes") if line == [str(pid)]]

    def kill(self, pid):
        """Ends process pid at once: its socket closes with it."""
        self.daemon.kill(int(pid))
        reap_quietly(int(pid))

    def close(self):
        """Ends every process that registered, by its own id."""
        for pid, _, _ in self.registrations():
            self.kill(pid)


def wait_first_restart(program, since, timeout):
    """The seconds from since (time.time()) to the first start of program's executable
    after since, or None when none came within timeout seconds of since."""
    def restarted():
        return [run for run in program.runs() if run > since]
    if wait_until(restarted, since + timeout - time.time(), step=0.2):
        return restarted()[0] - since
    return None


def start_registered(test, folder_name="program folder", delay=0):
    """Starts the program in folder_name of test.daemon's, which answers each probe delay
    seconds late, and waits until it registered and answered two probes; the program and
    the pid of its process, which test's cleanup ends."""
    log = test.daemon.log
    program = GuardedProgram(test.daemon, folder_name)
    test.addCleanup(program.close)
    program.register_starts(delay)
    program.start()
    registration = program.wait_registration(1, 10)
    test.assertIsNotNone(registration, log()[-3000:])
    pid, _, result = registration
    test.assertEqual(result, "0", log()[-3000:])
    test.assertTrue(wait_until(lambda: len(program.probed(pid)) >= 2, 10), log()[-3000:])
    return program, pid


class RestartCase(unittest.TestCase):
    """Two guarded programs of the default program rule, in the server setting of a
    subclass: system (the daemon's System keys; "servers": None for the built-in query
    servers) and serve()."""

    system = {}

    def serve(self):
        """Starts the servers of the setting, before the daemon; none by default."""

    def setUp(self):
        self.daemon = Daemon(config={"System": dict({"loglevel": 0}, **self.system),
                                     "Update": {"program_check": None}})
        self.addCleanup(self.daemon.close)
        self.serve()
        self.assertIsNotNone(self.daemon.start_running())
        self.assertTrue(peers.wait_answering(self.daemon), "the daemon never answered an echo")

    def check_restarts(self):
        """One program goes silent, the other's process is killed (its socket closes with
        it), and the starts of the daemon register neither: each is started again within
        RESTART_BOUND seconds, and echoes are answered throughout."""
        silent, silent_pid = start_registered(self, "silent program")
        killed, killed_pid = start_registered(self, "killed program")
        with EchoWatch(self.daemon, period=ECHO_PERIOD) as watch:
            for program in (silent, killed):
                program.stop_registering()
            silent.silence(silent_pid)
            silent_since = time.time()
            killed.kill(killed_pid)
            killed_since = time.time()
            waited = {"silent": wait_first_restart(silent, silent_since, RESTART_BOUND),
                      "killed": wait_first_restart(killed, killed_since, RESTART_BOUND)}
        self.assertEqual([name for name, seconds in waited.items() if seconds is None], [],
                         "seconds to the first start again: %s\n%s"
                         % (waited, self.daemon.log()[-3000:]))
        self.assertLess(watch.longest_gap(), ECHO_WAIT, "%d echoes answered" % watch.answered())
