"""Programs of root that are processes of their own, for the default program rule: copies
of a small C program (root_program.c, built here with cc), each copy a program of its
own, that register themselves from their own sockets; and crowds of other processes for
the daemon's search of /proc to walk past. Every process is ended by its own pid (or,
when it does not end, by its process group). Needs root for the copies to be programs
that the daemon would start.

    built = root_programs.build(folder)
    path = root_programs.install(built, os.path.join(daemon.dir, "program-1"))
    with root_programs.Spawner(path, 3000) as workers, \\
            root_programs.Relay(path, daemon) as program:
        program.register(peers.item(path, program.port))
"""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import other_user
import peers
import wire
from daemon_harness import Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "root_program.c")
# For a start, and for a process to end.
TIMEOUT = 120


def build(folder):
    """The program built from its source into folder."""
    path = os.path.join(folder, "root_program")
    subprocess.run(["cc", "-std=c11", "-O2", "-Wall", "-Wextra", "-Werror", "-o", path,
                    SOURCE], check=True, timeout=120)
    return path


class ModuleBed:
    """What the tests of a module share: the program built into a folder of its own
    (self.built) and a copy of the wire code that every user may read, for the scripts
    run as nobody (self.readable).

        BED = root_programs.ModuleBed()
        setUpModule, tearDownModule = BED.set_up, BED.tear_down
    """

    def __init__(self):
        self.build_folder = self.built = self.readable = None

    def set_up(self):
        """Skips the module unless it runs as root."""
        if os.geteuid() != 0:
            raise unittest.SkipTest("only root runs the programs that the daemon would start")
        self.build_folder = tempfile.mkdtemp(prefix="orv-program-")
        self.built = build(self.build_folder)
        self.readable = other_user.wire_folder()

    def tear_down(self):
        if self.build_folder:
            shutil.rmtree(self.build_folder, ignore_errors=True)
        if self.readable:
            other_user.remove_wire_folder(self.readable)


def install(built, folder, name="program"):
    """A copy of the built program in a new folder: a program of its own, which the daemon
    would start (root's file, in a folder that only root may write)."""
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    path = os.path.join(folder, name)
    shutil.copyfile(built, path)
    os.chmod(path, 0o755)
    return path


class _Process:
    """A process of the program in a session of its own, whose output lines a thread
    collects, each with the time it came."""

    def __init__(self, argv):
        self.lines = []  # (text, time)
        self.lock = threading.RLock()
        self.arrived = threading.Condition(self.lock)
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append((line.decode("ascii", "replace").rstrip("\n"),
                                   time.monotonic()))
                self.arrived.notify_all()

    def wait_line(self, prefix, timeout=TIMEOUT):
        """The text of the first line starting with prefix; None when none came in time."""
        deadline = time.monotonic() + timeout
        with self.arrived:
            while True:
                found = [text for text, _ in self.lines if text.startswith(prefix)]
                left = deadline - time.monotonic()
                if found or left <= 0 or self.proc.poll() is not None:
                    return found[0] if found else None
                self.arrived.wait(min(left, 0.5))

    def close(self):
        """Ends the process: its input closed, then its process group killed if it stays."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
        self.reader.join(timeout=10)
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Spawner(_Process):
    """count workers of program: children that wait, holding no socket, and end with it;
    with user (a uid), all of them processes of that user (program must be open to it)."""

    def __init__(self, program, count, user=None):
        as_user = [] if user is None else ["setpriv", "--reuid=%d" % user, "--regid=%d" % user,
                                           "--clear-groups"]
        super().__init__(as_user + [program, "spawn", str(count)])
        if self.wait_line("ready") is None:
            self.close()
            raise RuntimeError("%d processes did not start" % count)


class _Holder(_Process):
    """A process that holds a UDP socket on 127.0.0.1 at self.port."""

    def __init__(self, argv):
        super().__init__(argv)
        line = self.wait_line("port ")
        if line is None:
            self.close()
            raise RuntimeError("the program did not bind its socket")
        self.port = int(line.split()[1])


class Connected(_Holder):
    """program holding a socket on 127.0.0.1 connected to address:port, as a process does
    while it asks a name server."""

    def __init__(self, program, address, port):
        super().__init__([program, "connected", address, str(port)])


class Relay(_Holder):
    """program sending commands to the daemon from its own socket, as a program registers
    itself; the commands it receives are kept with their times."""

    def __init__(self, program, daemon):
        self.key = daemon.command_key
        self.next_id = 0
        super().__init__([program, "relay", str(daemon.port)])

    def send(self, command):
        """Sends command; its exchangeid, given one of its own."""
        self.next_id += 1
        self.send_as_is(dict(command, exchangeid=self.next_id, sessionid=self.next_id))
        return self.next_id

    def send_as_is(self, command):
        """Sends command with the exchangeid and channel it has, as a program sends a command
        again until its answer comes."""
        self.proc.stdin.write(wire.pack_command(command, self.key).hex().encode() + b"\n")
        self.proc.stdin.flush()

    def register(self, item):
        """Sends the registration of item; its exchangeid."""
        return self.send({"action": peers.ACTION_UPSERVICE_REGHOST,
                          "data": json.dumps(item).encode()})

    def received(self):
        """(command, time) of every command received so far."""
        with self.lock:
            lines = [(text, at) for text, at in self.lines if text.startswith("recv ")]
        return [(command, at) for text, at in lines
                for command in wire.unpack_frames(bytes.fromhex(text[5:]), self.key)]

    def answer(self, exchangeid, action=peers.ACTION_UPSERVICE_REGHOST):
        """(command, time) of the answer with exchangeid, or None."""
        for command, at in self.received():
            if command.get("action") == action and command.get("exchangeid") == exchangeid:
                return command, at
        return None

    def register_in_turn(self, item, count, period, timeout=10):
        """Sends count registrations of item, period seconds apart; the answers, each
        (command, time) or None when it had not come timeout seconds after the sends."""
        started = time.monotonic()
        sent = []
        for n in range(count):
            sent.append(self.register(item))
            time.sleep(max(0.0, started + (n + 1) * period - time.monotonic()))
        return [self.wait_answer(exchangeid, timeout) for exchangeid in sent]

    def wait_answer(self, exchangeid, timeout=10):
        """(command, time) of the answer with exchangeid once it came, or None."""
        deadline = time.monotonic() + timeout
        with self.arrived:
            while True:
                found = self.answer(exchangeid)
                left = deadline - time.monotonic()
                if found or left <= 0:
                    return found
                self.arrived.wait(min(left, 0.5))


def register_at_once(programs, items, timeout=10):
    """Sends the registration of each item from its program, one after the other at once;
    the time of the first send, and the answers, each (command, time) or None when it did
    not come within timeout."""
    started = time.monotonic()
    sent = [program.register(item) for program, item in zip(programs, items)]
    return started, [program.wait_answer(exchangeid, timeout)
                     for program, exchangeid in zip(programs, sent)]


def results(answers):
    """The result of each answer (0 when it carries none), None for one that did not come."""
    return [answer[0].get("result", 0) if answer else None for answer in answers]


def started_daemon(case):
    """A daemon of the default rule (program_check left out), started for a test case and
    closed at its end, with no server reachable, as on an offline machine: what the rule
    lets through may not depend on the servers."""
    daemon = Daemon(config={"System": {"loglevel": 0}, "Update": {"program_check": None}})
    case.addCleanup(daemon.close)
    case.assertIsNotNone(daemon.start_running())
    case.assertTrue(peers.wait_answering(daemon), "the daemon never answered an echo")
    return daemon
