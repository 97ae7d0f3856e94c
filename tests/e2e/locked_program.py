"""A real program of root with a lock of its own, as the daemon expects a guarded program to
be: its executable is a Python script in a folder of the daemon's (closed to others), a
start that finds the lock held prints "Already running." and ends, and an instance is one
process that registers itself from a socket of its own and answers there, started by hand
(a process of the test) or by the daemon. How it behaves is set in "behaviour" beside it,
read afresh at every step; what each process did is noted beside it.

    program = LockedProgram(daemon, "program-1", detach=True)
    instance = program.start_by_hand()
    pid = program.wait_registered(instance.pid)
    program.hang(pid)
    ... program.signals(pid), program.registrations() ...
    program.end_all()

The behaviour, a JSON object:
    detach       a start that takes the lock goes on in the background (it forks, the
                 child leads a session of its own, the start ends), else it stays
    stop_after   seconds from its answer to a stop request to its end; null: never ends
    term         "end": SIGTERM ends it; "ignore": SIGTERM is noted and changes nothing
    answer_to    a port of 127.0.0.1 to which it sends its answers to probes, in place of
                 the probe's sender (one where nothing listens); null: the sender
    serve        [s, w]: it serves its socket for s seconds, then waits w seconds in one
                 blocking call, over and over, as a program waiting on a slow backend
                 does (read at the start of each round); null: it serves throughout
A process whose number is in "hang" stops at its next step: it reads nothing more, answers
nothing, and keeps its socket and its lock, asleep. "program idle" runs a process of the
same file that takes no lock and holds no socket.

Notes, a line each: journal "start <pid> <pids of earlier starts still running, or ->",
refused "<pid> <time>" (each start that found the lock held), registrations "<pid> <port>
<result> <time>", stops "<pid> <time>" (each stop request answered), signals "<pid>
<signal> <time>", idle "<pid>", startup "<pid> <seconds from its process's start to its first
registration sent>"; times are time.time().
"""
import json
import os
import signal
import subprocess

import peers
from daemon_harness import process_gone, reap_quietly, wait_until
from guarded_program import SCRIPT_HEAD, install_script

PROGRAM_SCRIPT = SCRIPT_HEAD + """
import fcntl, select, socket
import wire


def path(name):
    return os.path.join(folder, name)


def behaviour():
    with open(path("behaviour")) as f:
        return json.load(f)


def hung():
    try:
        with open(path("hang")) as f:
            return str(os.getpid()) in f.read().split()
    except FileNotFoundError:
        return False


if sys.argv[1:] == ["idle"]:
    note("idle", str(os.getpid()))
    while True:
        time.sleep(3600)

lock = os.open(path("lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
try:
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
except BlockingIOError:
    note("refused", "%%d %%f" %% (os.getpid(), time.time()))
    print("Already running.", flush=True)
    sys.exit(0)
if behaviour()["detach"]:
    # The lock stays with the child, which shares its open file.
    if os.fork() > 0:
        os._exit(0)
    os.setsid()
    quiet = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(quiet, fd)
pid = os.getpid()
try:
    earlier = [line.split()[1] for line in open(path("journal"))]
except FileNotFoundError:
    earlier = []
note("journal", "start %%d %%s" %% (pid, ",".join(p for p in earlier if runs(p)) or "-"))


def on_term(signum, frame):
    note("signals", "%%d %%d %%f" %% (pid, signum, time.time()))
    if behaviour()["term"] != "ignore":
        os._exit(0)


signal.signal(signal.SIGTERM, on_term)
with open(path("key"), "rb") as f:
    key = f.read()
with open(path("item")) as f:
    item = json.load(f)
daemon = ("127.0.0.1", int(open(path("daemon_port")).read()))
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
port = sock.getsockname()[1]
item["port"] = port
registration = {"action": peers.ACTION_UPSERVICE_REGHOST, "exchangeid": pid, "sessionid": pid,
                "data": json.dumps(item).encode()}
sock.sendto(wire.pack_command(registration, key), daemon)
sent = time.monotonic()
# How long the interpreter took from this process's start to its first registration.
with open("/proc/self/stat") as f:
    ticks = int(f.read().rsplit(")", 1)[1].split()[19])
with open("/proc/stat") as f:
    boot = [int(line.split()[1]) for line in f if line.startswith("btime ")][0]
note("startup", "%%d %%f" %% (pid, time.time() - boot - ticks / os.sysconf("SC_CLK_TCK")))
registered = False
ends_at = None
serve = behaviour()["serve"]
round_ends = time.monotonic() + serve[0] if serve else None
while True:
    if hung():
        while True:
            time.sleep(3600)
    if round_ends is not None and time.monotonic() >= round_ends:
        time.sleep(serve[1])
        serve = behaviour()["serve"]
        round_ends = time.monotonic() + serve[0] if serve else None
    if ends_at is not None and time.monotonic() >= ends_at:
        os._exit(0)
    if not registered and time.monotonic() - sent > 3:
        registration["channel"] = registration.get("channel", 0) + 1
        sock.sendto(wire.pack_command(registration, key), daemon)
        sent = time.monotonic()
    if not select.select([sock], [], [], 0.1)[0]:
        continue
    datagram, sender = sock.recvfrom(65536)
    try:
        commands = wire.unpack_frames(datagram, key)
    except ValueError:
        continue
    for command in commands:
        action = command.get("action")
        if (action == peers.ACTION_UPSERVICE_REGHOST and command.get("exchangeid") == pid
                and not registered):
            registered = True
            note("registrations", "%%d %%d %%s %%f" %% (pid, port, command.get("result", 0),
                                                   time.time()))
        elif action == peers.ACTION_UPSERVICE_GUARD:
            answer_to = behaviour()["answer_to"]
            sock.sendto(wire.pack_command(dict(command, result=0), key),
                        ("127.0.0.1", answer_to) if answer_to else sender)
        elif (action == peers.ACTION_UPSERVICE_UPDATESTOP
              and command.get("data") == peers.STOP_REQUEST):
            sock.sendto(wire.pack_command(dict(command, result=0), key), sender)
            note("stops", "%%d %%f" %% (pid, time.time()))
            after = behaviour()["stop_after"]
            if after is not None and ends_at is None:
                ends_at = time.monotonic() + after
"""


class LockedProgram:
    """The program in the folder name of the daemon's, registered as kind 6 and guarded at
    "ginterval" 1 (its item; the port is the one it registers from)."""

    def __init__(self, daemon, name, detach=True, stop_after=0.2, term="end", answer_to=None,
                 serve=None):
        self.daemon = daemon
        self.folder = os.path.join(daemon.dir, name)
        self.executable = install_script(self.folder, PROGRAM_SCRIPT)
        with open(self.path("key"), "wb") as f:
            f.write(daemon.command_key)
        self.write("daemon_port", str(daemon.port))
        self.write("item", json.dumps(peers.item(self.executable, 0, sid=6, guard=2,
                                                 ginterval=1)))
        self.behave(detach=detach, stop_after=stop_after, term=term, answer_to=answer_to,
                    serve=serve)
        self.by_hand = []

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, text):
        """Writes the file name beside the program whole, in one step."""
        with open(self.path(name) + ".new", "w") as f:
            f.write(text)
        os.rename(self.path(name) + ".new", self.path(name))

    def behave(self, **changes):
        """Changes the behaviour of every process of the program from its next step on."""
        try:
            with open(self.path("behaviour")) as f:
                current = json.load(f)
        except FileNotFoundError:
            current = {}
        current.update(changes)
        self.write("behaviour", json.dumps(current))

    def lines(self, name):
        try:
            with open(self.path(name)) as f:
                return [line.split() for line in f]
        except FileNotFoundError:
            return []

    def start_by_hand(self, *args):
        """Starts the program by hand, in a session of its own, as its owner might; the
        process started."""
        process = subprocess.Popen([self.executable] + list(args), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, start_new_session=True)
        self.by_hand.append(process)
        return process

    def start_instance_by_hand(self, timeout=20):
        """Starts an instance by hand and waits until it registered; its pid (the
        background process's when it detaches), or None."""
        count = len(self.instances())
        self.start_by_hand()
        if not wait_until(lambda: len(self.instances()) > count, timeout):
            return None
        return self.wait_registered(self.instances()[count], timeout)

    def starts(self):
        """[pid, pids of earlier starts still running then] of every instance, in order."""
        return [[int(pid), alive] for _, pid, alive in self.lines("journal")]

    def instances(self):
        """The pids of every instance so far."""
        return [pid for pid, _ in self.starts()]

    def registrations(self):
        """[pid, port, result, time] of every registration answered, as numbers."""
        return [[int(pid), int(port), int(result), float(at)]
                for pid, port, result, at in self.lines("registrations")]

    def startup(self, pid):
        """The seconds that the process pid took from its start to its first registration
        sent, or None."""
        return next((float(seconds) for noted, seconds in self.lines("startup")
                     if int(noted) == pid), None)

    def refused(self):
        """The times of the starts that found the lock held."""
        return [float(at) for _, at in self.lines("refused")]

    def registered(self, pid):
        return any(entry[0] == pid and entry[2] == 0 for entry in self.registrations())

    def wait_registered(self, pid=None, timeout=20):
        """The pid of the instance that registered (pid, or any but those by hand when
        None), once its registration was answered 0 within timeout; else None."""
        def found():
            for entry in self.registrations():
                if entry[2] == 0 and (entry[0] == pid or pid is None):
                    return entry[0]
            return None
        return found() if wait_until(found, timeout) else None

    def signals(self, pid=None):
        """[pid, signal, time] of every signal a process of it noted (of pid alone when
        given)."""
        return [[int(p), int(number), float(at)] for p, number, at in self.lines("signals")
                if pid is None or int(p) == pid]

    def stops(self, pid):
        """The times at which process pid answered a stop request."""
        return [float(at) for p, at in self.lines("stops") if int(p) == pid]

    def idle(self):
        return [int(line[0]) for line in self.lines("idle")]

    def hang(self, pid):
        """Process pid hangs from its next step on."""
        with open(self.path("hang"), "a") as f:
            f.write("%d\n" % pid)

    def end_all(self):
        """Ends every process of the program, by its own id."""
        pids = set(self.instances()) | set(self.idle())
        for pid in pids:
            try:
                os.kill(pid, signal.SIGCONT)
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                continue
            wait_until(lambda: process_gone(pid), 10)
            reap_quietly(pid)
        for process in self.by_hand:
            if process.poll() is None:
                process.kill()
            process.wait(10)
