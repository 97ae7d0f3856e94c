"""Other users of the machine: the guarded programs' commands that decide what the daemon
runs (registration, stop guard, removal) are taken only when every socket on the sender's
port belongs to root or to the daemon's own user; echo stays open to every sender. The
senders of another user run as `nobody` in a child process that drops its privileges, so
these tests need root."""
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

import other_user
import peers
import root_programs
from daemon_harness import Daemon, wait_until
from echo_watch import EchoWatch

NOBODY = other_user.NOBODY
HERE = os.path.dirname(os.path.abspath(__file__))

# Sends one command as another user from a socket of its own on 127.0.0.1 and prints, as
# JSON, its uid, its port and the answer with the command's exchangeid (None when none
# came within the wait). Arguments: this folder, the daemon's port, the command key, the
# action, the data, the seconds to keep the socket open, the uid.
SENDER = r"""
import json, os, socket, sys, time
sys.path.insert(0, sys.argv[1])
import wire
port, key, action, data = int(sys.argv[2]), sys.argv[3].encode(), int(sys.argv[4]), sys.argv[5]
wait, uid = float(sys.argv[6]), int(sys.argv[7])
os.setgroups([])
os.setgid(uid)
os.setuid(uid)
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
command = {"action": action, "exchangeid": 77, "sessionid": 77, "data": data.encode()}
sock.sendto(wire.pack_command(command, key), ("127.0.0.1", port))
answer = None
deadline = time.monotonic() + wait
while answer is None and time.monotonic() < deadline:
    sock.settimeout(max(0.01, deadline - time.monotonic()))
    try:
        datagram = sock.recv(65536)
    except socket.timeout:
        break
    for received in wire.unpack_frames(datagram, key):
        if received.get("action") == action and received.get("exchangeid") == 77:
            answer = {k: v.decode("latin-1") if isinstance(v, bytes) else v
                      for k, v in received.items() if k != "unknown"}
print(json.dumps({"uid": os.geteuid(), "port": sock.getsockname()[1], "answer": answer}))
"""

# A folder that every user may read, with a copy of the wire module for the scripts run as
# nobody: the checkout may be closed to other users.
READABLE = None


def setUpModule():
    global READABLE
    READABLE = other_user.wire_folder()


def tearDownModule():
    other_user.remove_wire_folder(READABLE)


# Runs a script as nobody, with room for descriptors descriptors.
def as_nobody(script, *args, descriptors=1024):
    return other_user.as_nobody(script, READABLE, *args, descriptors=descriptors)


# Sends clear commands (a JSON list) in one datagram from a socket on 127.0.0.2 at a port
# that a socket of root holds on 127.0.0.1, after as many clear echoes, and closes it at
# once; with "borrow", with a source address of 127.0.0.1 (IP_PKTINFO), so that it seems
# to come from root's socket. Arguments: this folder, the daemon's port, the port, the
# commands, the echoes, "borrow" or "own".
BORROWER = r"""
import json, socket, struct, sys
sys.path.insert(0, sys.argv[1])
import wire
daemon, port, commands = int(sys.argv[2]), int(sys.argv[3]), json.loads(sys.argv[4])
echoes, borrow = int(sys.argv[5]), sys.argv[6] == "borrow"
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.2", port))
commands = [{"action": 5913, "exchangeid": n + 1, "data": "echo"} for n in range(echoes)] + commands
datagram = b"".join(wire.frame(wire.encode_command(dict(command, data=command["data"].encode())),
                               wire.LUCK_CLEAR) for command in commands)
source = struct.pack("=i4s4s", 0, socket.inet_aton("127.0.0.1"), bytes(4))
control = [(socket.IPPROTO_IP, getattr(socket, "IP_PKTINFO", 8), source)] if borrow else []
sock.sendmsg([datagram], control, 0, ("127.0.0.1", daemon))
sock.close()
"""

# Holds sockets on 127.0.0.1 and says "ready"; at a line on its input, sends from one of
# them one datagram of clear registrations, says "sent", and holds on until its input
# ends. Arguments: this folder, the daemon's port, the sockets, the registrations.
HOLDER = r"""
import json, socket, sys
sys.path.insert(0, sys.argv[1])
import wire
daemon, count, frames = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
held = []
for _ in range(count):
    held.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    held[-1].bind(("127.0.0.1", 0))
print("ready", flush=True)
sys.stdin.readline()
item = {"sid": 1, "osid": 4, "ver": 10014, "guard": 2, "interval": 18000, "ginterval": 1,
        "port": 9}
datagram = b"".join(
    wire.frame(wire.encode_command({"action": 5915, "exchangeid": n + 1, "data": json.dumps(
        dict(item, host="/opt/h%d/bin/h" % n)).encode()}), wire.LUCK_CLEAR)
    for n in range(frames))
held[0].sendto(datagram, ("127.0.0.1", daemon))
print("sent", flush=True)
sys.stdin.read()
"""

# A guarded program whose executable is a Python interpreter: registers itself as host
# from a socket of its own and prints its port and the result (JSON); at a line on its
# input, prints the results of the registrations with exchangeid 78 answered to its
# socket within 5 seconds (a JSON list); ends with its input. Arguments: this folder, the
# command key, the daemon's port, the host.
SELF_REGISTERING = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import peers
key, daemon, host = sys.argv[2].encode(), int(sys.argv[3]), sys.argv[4]
program = peers.Program(key, daemon)
answer = program.register(peers.item(host, program.port, guard=2, ginterval=1))
print(json.dumps({"port": program.port, "result": answer and answer.get("result", 0)}),
      flush=True)


def borrowed():
    return [c.get("result", 0) for c in program.commands(peers.ACTION_UPSERVICE_REGHOST)
            if c.get("exchangeid") == 78]


for line in sys.stdin:
    deadline = time.monotonic() + 5
    while not borrowed() and time.monotonic() < deadline:
        time.sleep(0.05)
    print(json.dumps(borrowed()), flush=True)
program.close()
"""

# The body of a guarded program written in Python, as a script of its own: registers itself
# as host from a socket of its own and prints the result (JSON); then at each line on its
# input prints the number of probes it answered, and ends with its input. Arguments: this
# folder, the command key, the daemon's port, the host, the changes to its item (a JSON
# object, a null value leaving the field out), then any others.
SCRIPT_PROGRAM = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import peers
key, daemon, host = sys.argv[2].encode(), int(sys.argv[3]), sys.argv[4]
program = peers.Program(key, daemon)
item = peers.item(host, program.port, guard=2, ginterval=1)
for field, value in json.loads(sys.argv[5]).items():
    if value is None:
        del item[field]
    else:
        item[field] = value
answer = program.register(item)
print(json.dumps({"result": answer and answer.get("result", 0)}), flush=True)
for line in sys.stdin:
    print(program.probes(), flush=True)
program.close()
"""
SYSTEM_PYTHON = "/usr/bin/python3"

REFUSED = "Command refused, its sender is neither root nor the daemon's user:"
# A refusal for any other rule than another user's socket.
RULE_REFUSED = "Command refused:"

# The executable of a registration: records each start beside itself.
PROGRAM = "#!/bin/sh\necho started >> \"$(dirname \"$0\")/started\"\n"


def executable(daemon, text=PROGRAM):
    """A root-owned script in a root-owned folder: one the daemon would start."""
    folder = os.path.join(daemon.dir, "program")
    os.mkdir(folder, 0o755)
    path = os.path.join(folder, "run")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


class OtherUserTest(unittest.TestCase):
    """A daemon guarding one program of its items file, with stop guard allowed."""

    config = {"System": {"loglevel": 0, "forceguard": 0}}

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("only root can send as another user")
        self.peers = []
        self.daemon = Daemon(config=self.config)
        self.addCleanup(self.daemon.close)
        self.peer(peers.serve_family(self.daemon, list_text=peers.server_list(9)))
        self.guarded = self.peer(peers.Program(self.daemon.command_key, self.daemon.port))
        self.item = peers.item("/opt/a/bin/a", self.guarded.port, guard=3, ginterval=1)
        with open(self.daemon.items_path, "w") as f:
            f.write(peers.items_text([self.item]))
        self.assertIsNotNone(self.daemon.start_running())
        self.assertTrue(peers.wait_answering(self.daemon), "the daemon never answered an echo")

    def peer(self, peer):
        self.addCleanup(peer.close)
        return peer

    def send_as_nobody(self, action, data, wait=1.0):
        """What the sender of another user saw: {"uid", "port", "answer"}."""
        done = subprocess.run(
            [sys.executable, "-B", "-c", SENDER, HERE, str(self.daemon.port),
             self.daemon.command_key.decode("ascii"), str(action), data, str(wait), str(NOBODY)],
            capture_output=True, text=True, timeout=wait + 10, check=True)
        seen = json.loads(done.stdout)
        self.assertEqual(seen["uid"], NOBODY, "the sender runs as nobody")
        return seen

    def refusal(self, action, seen, program):
        return "[ERROR]: %s%d,program:%s,from:127.0.0.1:%d,uid:%d" % (
            REFUSED, action, program, seen["port"], NOBODY)

    def executable(self):
        return executable(self.daemon)

    def test_a_registration_from_another_user_is_refused_and_starts_nothing(self):
        path = self.executable()
        watcher = self.peer(peers.Program(self.daemon.command_key, self.daemon.port,
                                          answer_probes=False))
        item = peers.item(path, watcher.port, guard=2, ginterval=1)
        data = json.dumps(item)
        seen = self.send_as_nobody(peers.ACTION_UPSERVICE_REGHOST, data, wait=5)
        self.assertIsNotNone(seen["answer"], self.daemon.log())
        self.assertEqual(seen["answer"].get("result"), 46)
        self.assertEqual(seen["answer"]["data"], data, "the data comes back unchanged")
        self.assertTrue(self.daemon.wait_log(self.refusal(peers.ACTION_UPSERVICE_REGHOST, seen,
                                                          path)), self.daemon.log())
        time.sleep(1.5)
        self.assertEqual(watcher.probes(), 0, "nothing guarded for it")
        self.assertEqual(self.daemon.items_file(), peers.items_text([self.item]))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(path), "started")))

        # The same registration from root's socket is taken.
        answer = watcher.register(item)
        self.assertIsNotNone(answer)
        self.assertEqual(answer.get("result", 0), 0)
        self.assertEqual(answer["data"], b"ok")
        self.assertTrue(watcher.wait_for(peers.ACTION_UPSERVICE_GUARD, timeout=5))
        self.assertEqual(self.daemon.items_file(), peers.items_text([self.item, item]))

    def test_stop_guard_and_removal_from_another_user_change_nothing(self):
        self.assertTrue(wait_until(lambda: self.guarded.probes() > 0, 10))
        for action in (peers.ACTION_UPSERVICE_STOPGUARD, peers.ACTION_UPSERVICE_REMOVESOFT):
            with self.subTest(action=action):
                seen = self.send_as_nobody(action, self.item["host"])
                self.assertIsNone(seen["answer"], "neither is answered")
                self.assertTrue(self.daemon.wait_log(self.refusal(action, seen,
                                                                  self.item["host"])),
                                self.daemon.log())
        self.assertEqual(self.daemon.items_file(), peers.items_text([self.item]))
        probes = self.guarded.probes()
        self.assertTrue(wait_until(lambda: self.guarded.probes() >= probes + 2, 10),
                        "still guarded")

    def test_registrations_amid_many_sockets_of_another_user_leave_the_echoes_going(self):
        sockets = 10000
        holder = subprocess.Popen(
            as_nobody(HOLDER, self.daemon.port, sockets, 200, descriptors=sockets + 100),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait, 10)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline(), "ready\n")
        with EchoWatch(self.daemon) as watch:
            time.sleep(0.2)
            holder.stdin.write("go\n")
            holder.stdin.flush()
            self.assertEqual(holder.stdout.readline(), "sent\n")
            self.assertTrue(self.daemon.wait_log("[ERROR]: %s%d,program:" % (
                REFUSED, peers.ACTION_UPSERVICE_REGHOST)), self.daemon.log())
            time.sleep(0.7)
        self.assertLess(watch.longest_gap(), 0.5)
        self.assertEqual(self.daemon.items_file(), peers.items_text([self.item]))

    def test_an_echo_from_another_user_is_answered(self):
        seen = self.send_as_nobody(peers.ACTION_UPSERVICE_ECHO, "from nobody")
        self.assertIsNotNone(seen["answer"])
        self.assertEqual(seen["answer"]["data"], "from nobody")
        self.assertNotIn("Command refused", self.daemon.log())


class ProgramRuleTest(unittest.TestCase):
    """With the default rule, a registration, stop guard or removal is taken only from a
    process of root (or of the daemon's user) that runs the program named and holds a
    socket of the sender's port: a program registers only itself."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("only root can send as another user")
        self.daemon = root_programs.started_daemon(self)

    def test_a_registration_from_a_socket_closed_at_once_beside_a_root_socket_is_refused(self):
        path = executable(self.daemon)
        root = peers.UdpPeer(self.daemon.command_key)
        self.addCleanup(root.close)
        # Naming root's port: from there the program would answer the daemon's probes.
        command = {"action": peers.ACTION_UPSERVICE_REGHOST, "exchangeid": 78,
                   "data": json.dumps(peers.item(path, root.port, guard=3, ginterval=1))}
        for echoes, borrow, source in ((0, "borrow", "127.0.0.1"), (50, "own", "127.0.0.2")):
            with self.subTest(echoes=echoes, source=source):
                subprocess.run(as_nobody(BORROWER, self.daemon.port, root.port,
                                         json.dumps([command]), echoes, borrow),
                               timeout=10, check=True)
                # Refused for the socket of nobody, or, once it is closed, because root's is
                # held by another program than the one named (this test's).
                refusal = re.compile(
                    r"\[ERROR\]: Command refused(, its sender is neither root nor the daemon's "
                    r"user)?:%d,program:%s,from:%s:%d,(uid:%d|rule:the process on the port "
                    r"runs another executable:\"[^\n]*\")\n"
                    % (command["action"], re.escape(path), re.escape(source), root.port, NOBODY))
                self.assertTrue(wait_until(lambda: refusal.search(self.daemon.log()), 5),
                                self.daemon.log())
        answers = wait_until(lambda: root.commands(peers.ACTION_UPSERVICE_REGHOST), 5)
        self.assertTrue(answers, "the borrowed source's answer comes to root's socket")
        self.assertEqual(answers[0].get("result"), 46)
        time.sleep(1.5)
        self.assertEqual(root.commands(peers.ACTION_UPSERVICE_GUARD), [], "nothing probed")
        self.assertIsNone(self.daemon.items_file(), "nothing registered")
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(path), "started")))

    def script_program(self):
        """A guarded program of root written in Python, a script in a folder of its own; the
        folder and the script."""
        folder = os.path.join(self.daemon.dir, "p", "bin")
        os.makedirs(folder, 0o755)
        script = os.path.join(folder, "prog")
        with open(script, "w") as f:
            f.write("#!" + SYSTEM_PYTHON + "\n" + SCRIPT_PROGRAM)
        os.chmod(script, 0o755)
        return folder, script

    def test_a_registration_without_its_waits_is_probed_once_a_second_and_told_so(self):
        _, script = self.script_program()
        program = subprocess.Popen(
            [script, HERE, self.daemon.command_key.decode("ascii"), str(self.daemon.port), script,
             json.dumps({"guard": 3, "ginterval": None, "interval": None})],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(program.stdout.close)
        self.addCleanup(program.wait, 10)
        self.addCleanup(program.stdin.close)
        self.assertEqual(json.loads(program.stdout.readline())["result"], 0, self.daemon.log())
        started = time.monotonic()
        time.sleep(6)
        program.stdin.write("probes\n")
        program.stdin.flush()
        probes = int(program.stdout.readline())
        self.assertLessEqual(probes, time.monotonic() - started + 1.5, "at most one a second")
        self.assertGreaterEqual(probes, 3, "guarded all the same")
        self.assertIn('[WARNING]: RegHost lacks:"ginterval" (taken as 1 s) and "interval" '
                      '(taken as 3600 s),for:%s\n' % script, self.daemon.log())
        item = json.loads(self.daemon.items_file())[0]
        self.assertEqual((item["ginterval"], item["interval"]), (0, 0), "the file keeps them")
        self.assertLessEqual(self.daemon.log().count("No node server found"), 1,
                             "the first check alone, at the first answer")
        self.assertEqual(item["guard"], 3, "kept current too")

    def test_a_script_started_otherwise_than_by_its_path_is_refused_naming_how(self):
        folder, script = self.script_program()
        versioned = os.path.realpath(SYSTEM_PYTHON)
        self.assertNotEqual(versioned, SYSTEM_PYTHON)
        # How it was started, in its folder or elsewhere; and as the daemon starts it.
        starts = ((["python3", script], SYSTEM_PYTHON, None, '"python3" "%s"' % script),
                  (["./prog"], None, folder, '"%s" "./prog"' % SYSTEM_PYTHON),
                  (["python3", "prog"], SYSTEM_PYTHON, folder, '"python3" "prog"'),
                  ([versioned, script], None, None, '"%s" "%s"' % (versioned, script)),
                  ([script], None, None, None))
        for argv, executable, cwd, started_as in starts:
            with self.subTest(argv=argv):
                program = subprocess.Popen(
                    argv + [HERE, self.daemon.command_key.decode("ascii"), str(self.daemon.port),
                            script, "{}", "--token=not-for-the-log"],
                    executable=executable, cwd=cwd, stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE, text=True)
                try:
                    result = json.loads(program.stdout.readline())["result"]
                finally:
                    program.stdin.close()
                    program.wait(10)
                    program.stdout.close()
                if started_as is None:
                    self.assertEqual(result, 0, self.daemon.log()[-3000:])
                    continue
                self.assertEqual(result, 46)
                self.assertRegex(self.daemon.log(), r"\[ERROR\]: %s%d,program:%s,from:127\.0\.0\.1:"
                                 r"\d+,rule:the process on the port runs the program's file but "
                                 r"was started as:%s\n" % (re.escape(RULE_REFUSED),
                                                          peers.ACTION_UPSERVICE_REGHOST,
                                                          re.escape(script), re.escape(started_as)))
        self.assertNotIn("not-for-the-log", self.daemon.log())

    def test_a_program_started_through_a_link_registers_itself_and_no_other_link(self):
        # Installed as alternatives are: links of other names to a versioned file, here the
        # interpreter that runs the program.
        folder = os.path.join(self.daemon.dir, "program")
        os.mkdir(folder, 0o755)
        interpreter = os.path.realpath(sys.executable)
        link, other_link = os.path.join(folder, "prog"), os.path.join(folder, "prog2")
        for path in (link, other_link):
            os.symlink(interpreter, path)
        self.assertNotIn(os.path.basename(interpreter), ("prog", "prog2"))
        # Started as a shell starts it from PATH: under the link's name.
        program = subprocess.Popen(
            ["prog", "-B", "-c", SELF_REGISTERING, HERE, self.daemon.command_key.decode("ascii"),
             str(self.daemon.port), link],
            executable=link, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(program.wait, 10)
        self.addCleanup(program.kill)
        self.addCleanup(program.stdout.close)
        self.addCleanup(program.stdin.close)
        started = json.loads(program.stdout.readline())
        self.assertEqual(started["result"], 0, self.daemon.log())
        item = peers.item(link, started["port"], guard=2, ginterval=1)
        self.assertEqual(self.daemon.items_file(), peers.items_text([item]))

        # Another link to its file, named from the program's port on 127.0.0.2 with the
        # program's address as source. The daemon is held still while nobody sends and
        # closes, so that it meets the port with the program's socket alone.
        command = {"action": peers.ACTION_UPSERVICE_REGHOST, "exchangeid": 78,
                   "data": json.dumps(peers.item(other_link, started["port"], guard=2,
                                                 ginterval=1))}
        os.kill(self.daemon.proc.pid, signal.SIGSTOP)
        try:
            subprocess.run(as_nobody(BORROWER, self.daemon.port, started["port"],
                                     json.dumps([command]), 0, "borrow"),
                           timeout=10, check=True)
        finally:
            os.kill(self.daemon.proc.pid, signal.SIGCONT)
        program.stdin.write("answers\n")
        program.stdin.flush()
        self.assertEqual(json.loads(program.stdout.readline()), [46], self.daemon.log())
        self.assertIn("[ERROR]: %s%d,program:%s,from:127.0.0.1:%d,rule:the process on the port "
                      "runs the program's file but was started as:\"prog\"\n"
                      % (RULE_REFUSED, command["action"], other_link, started["port"]),
                      self.daemon.log())
        self.assertEqual(self.daemon.items_file(), peers.items_text([item]))


if __name__ == "__main__":
    unittest.main()
