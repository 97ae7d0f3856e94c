"""A program in the foreground, as the daemon starts it: its executable is a Python script
in a folder of the daemon's (closed to others, as the daemon wants it), whose "mode" file
says how it behaves, and whose starts, registrations and notices are noted beside it.

    program = ForegroundProgram(daemon, "program-answer")
    program.write("mode", "answer")
    ... program.starts() ...
    program.end_all()
"""
import json
import os
import signal

import peers
from daemon_harness import process_gone, reap_quietly, wait_until
from guarded_program import SCRIPT_HEAD, install_script


# The program's executable, which stays in the foreground as "mode" beside it says:
#   ticker    writes a line ten times a second, and the time of its last write to tick-<pid>
#   answer    registers at once, answers probes and the stop, and ends after the stop
#   hang      registers, then ignores SIGTERM and answers nothing
# Every start notes "start <pid> <pids of earlier starts still running, or ->" in journal,
# and every 5907 it hears "<pid> <data>" in notices.
PROGRAM_SCRIPT = SCRIPT_HEAD + """

def read(name):
    with open(os.path.join(folder, name)) as f:
        return f.read().strip()


try:
    earlier = [line.split()[1] for line in open(os.path.join(folder, "journal"))]
except FileNotFoundError:
    earlier = []
alive = [pid for pid in earlier if runs(pid)]
note("journal", "start %%d %%s" %% (os.getpid(), ",".join(alive) or "-"))
mode = read("mode")
if mode == "ticker":
    while True:
        print("tick %%f" %% time.time(), flush=True)
        # Replaced whole, so that a reader never meets the file cut to nothing.
        tick = os.path.join(folder, "tick-%%d" %% os.getpid())
        with open(tick + ".new", "w") as f:
            f.write("%%f" %% time.time())
        os.replace(tick + ".new", tick)
        time.sleep(0.1)
stopped = threading.Event()


hang = mode == "hang"


def on_notice(command):
    data = command.get("data", b"")
    note("notices", "%%d %%s" %% (os.getpid(), data.decode("latin-1")))
    if data == peers.STOP_REQUEST and not hang:
        stopped.set()


if hang:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
program = peers.Program(read("key").encode(), int(read("daemon_port")),
                        answer_probes=not hang, answer_stops=not hang, on_notice=on_notice)
item = json.loads(read("item"))
item["port"] = program.port
print("registering", flush=True)
answer = program.register(item, timeout=3)
note("registrations", "%%d %%s" %% (os.getpid(), answer and answer.get("result", 0)))
stopped.wait(300 if not hang else None)
time.sleep(0.2)  # the answer to the stop goes out
os._exit(0)
"""


class ForegroundProgram:
    """The program's folder and executable, registered as kind 6 and guarded (its item;
    the port is the one it registers from)."""

    def __init__(self, daemon, name):
        self.folder = os.path.join(daemon.dir, name)
        self.executable = install_script(self.folder, PROGRAM_SCRIPT)
        self.item = peers.item(self.executable, 0, sid=6, guard=2, ginterval=300)
        for name, text in (("key", daemon.command_key.decode("ascii")),
                           ("daemon_port", str(daemon.port)), ("item", json.dumps(self.item))):
            self.write(name, text)

    def write(self, name, text):
        with open(os.path.join(self.folder, name), "w") as f:
            f.write(text)

    def lines(self, name):
        try:
            with open(os.path.join(self.folder, name)) as f:
                return [line.split() for line in f]
        except FileNotFoundError:
            return []

    def starts(self):
        """[pid, pids of earlier starts still running then] of every start."""
        return [[int(pid), alive] for _, pid, alive in self.lines("journal")]

    def last_tick(self, pid):
        """The time.time() of the last line that process pid wrote, or 0."""
        try:
            with open(os.path.join(self.folder, "tick-%d" % pid)) as f:
                return float(f.read())
        except (FileNotFoundError, ValueError):
            return 0

    def end_all(self):
        """Ends every process that a start noted, by its own id."""
        for pid, _ in self.starts():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                continue
            wait_until(lambda: process_gone(pid), 10)
            reap_quietly(pid)
