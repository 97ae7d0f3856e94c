"""Loads on the daemon's check of a command's sender, for the black-box tests and the
bench: a process of `nobody` that binds a port beside a socket of root, sends and closes
at once, round after round; echoes of nobody sent as fast as they are answered; many UDP
sockets of nobody on distinct ports; commands of every kind from many sockets of nobody,
each under a new exchangeid; a burst of registrations from many sockets of root; a flood of
1-byte datagrams at a program's port; and a count of the items file's replacements. Needs
root; every process is ended by its own id.

    flood = version_flood(folder, daemon.port, item)
    with Replacements(daemon.items_path) as writes:
        flood.go()
        flood.wait_sent(30)
        writes.count()
"""
import ctypes
import json
import os
import struct
import time

import other_user
import peers
import root_programs
import wire

# Binds a socket of its own to address:port (port 0: a new one each round), sends the
# datagrams of its first input line (a JSON list of hex) to the daemon and closes it at
# once, every period seconds for rounds rounds, once a second line comes (none when its
# input ends first); then says "sent N", N the rounds whose datagrams all went, and holds
# on until its input ends.
# Arguments: the wire code's folder, the daemon's port, the address, the port, the
# period, the rounds.
BESIDE = r"""
import json, socket, sys, time
daemon, address, port = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
period, rounds = float(sys.argv[5]), int(sys.argv[6])
datagrams = [bytes.fromhex(d) for d in json.loads(sys.stdin.readline())]
print("ready", flush=True)
if not sys.stdin.readline():
    sys.exit()
start = time.monotonic()
sent = 0
for n in range(rounds):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.bind((address, port))
        for datagram in datagrams:
            sock.sendto(datagram, ("127.0.0.1", daemon))
        sent += 1
    except OSError:
        pass
    sock.close()
    time.sleep(max(0.0, start + (n + 1) * period - time.monotonic()))
print("sent %d" % sent, flush=True)
sys.stdin.read()
"""

# Keeps in_flight clear echoes under way from one socket, sending the next as each answer
# comes (all of them again after 50 ms without one), until its input ends; then says
# "answered N". Arguments: the wire code's folder, the daemon's port, the echo's frame in
# hex, in_flight.
ECHOES = r"""
import select, socket, sys
daemon, frame, in_flight = int(sys.argv[2]), bytes.fromhex(sys.argv[3]), int(sys.argv[4])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
sock.settimeout(0.05)
print("ready", flush=True)
answered = 0
while not select.select([sys.stdin], [], [], 0)[0]:
    for _ in range(in_flight):
        sock.sendto(frame, ("127.0.0.1", daemon))
    try:
        for _ in range(100000):
            sock.recv(65536)
            answered += 1
            sock.sendto(frame, ("127.0.0.1", daemon))
            if answered % 1000 == 0 and select.select([sys.stdin], [], [], 0)[0]:
                break
    except socket.timeout:
        pass
print("answered %d" % answered, flush=True)
"""

# Sends, every period seconds for rounds rounds, a clear registration from a new socket on
# 127.0.0.1, closed at once, each naming another program by a path of about 250 bytes, once
# a line comes on its input; then says "sent N". Arguments: the wire code's folder, the
# daemon's port, the period, the rounds.
NAMING = r"""
import json, socket, sys, time
sys.path.insert(0, sys.argv[1])
import wire
daemon, period, rounds = int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
print("ready", flush=True)
sys.stdin.readline()
start = time.monotonic()
for n in range(rounds):
    item = {"sid": 1, "osid": 4, "ver": 10014, "guard": 2, "interval": 18000, "ginterval": 1,
            "port": 9, "host": "/opt/" + "p" * 240 + "/%d" % n}
    datagram = wire.frame(wire.encode_command(
        {"action": 5915, "exchangeid": 1, "data": json.dumps(item).encode()}), wire.LUCK_CLEAR)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.sendto(datagram, ("127.0.0.1", daemon))
    sock.close()
    time.sleep(max(0.0, start + (n + 1) * period - time.monotonic()))
print("sent %d" % rounds, flush=True)
sys.stdin.read()
"""

# Sends the datagrams of its first input line (a JSON list of hex) to the daemon from one
# socket of its own on 127.0.0.1, every period seconds for rounds rounds, once a second line
# comes; then says "sent N" and holds on until its input ends. Arguments: the wire code's
# folder, the daemon's port, the period, the rounds.
ONE_SOCKET = r"""
import json, socket, sys, time
daemon, period, rounds = int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
datagrams = [bytes.fromhex(d) for d in json.loads(sys.stdin.readline())]
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
print("ready", flush=True)
if not sys.stdin.readline():
    sys.exit()
start = time.monotonic()
for n in range(rounds):
    for datagram in datagrams:
        sock.sendto(datagram, ("127.0.0.1", daemon))
    time.sleep(max(0.0, start + (n + 1) * period - time.monotonic()))
print("sent %d" % rounds, flush=True)
sys.stdin.read()
"""

# Binds count UDP sockets on 127.0.0.1, each on a port of its own from first on (ports
# taken already are passed over), says "ready N" and holds them until its input ends.
# Arguments: the wire code's folder, the first port, the count.
HOLDERS = r"""
import socket, sys
port, count = int(sys.argv[2]), int(sys.argv[3])
held = []
while len(held) < count and port < 65536:
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.bind(("127.0.0.1", port))
        held.append(sock)
    except OSError:
        sock.close()
    port += 1
print("ready %d" % len(held), flush=True)
sys.stdin.read()
"""

# Binds count UDP sockets on 127.0.0.1 and says "ready"; at a line on its input, sends the
# same registration (one exchangeid, so each is a copy of the first from its socket) from
# the first senders of them in turn, in bursts of 50 spread to make rate datagrams a
# second, for seconds; then says "sent N". Arguments: the wire code's folder, the
# daemon's port, the sockets, the senders, the seconds, the rate.
RESENT = r"""
import json, socket, sys, time
sys.path.insert(0, sys.argv[1])
import wire
port, count, senders, seconds, rate = (int(a) for a in sys.argv[2:7])
BURST = 50
held = []
for _ in range(count):
    held.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    held[-1].bind(("127.0.0.1", 0))
item = {"sid": 1, "osid": 4, "ver": 10014, "guard": 2, "host": "/opt/flood/bin/flood",
        "interval": 18000, "ginterval": 1, "port": 9}
datagram = wire.frame(wire.encode_command(
    {"action": 5915, "exchangeid": 1, "data": json.dumps(item).encode()}), wire.LUCK_CLEAR)
target = ("127.0.0.1", port)
print("ready", flush=True)
sys.stdin.readline()
start = time.monotonic()
sent, turn, deadline = 0, 0, start + seconds
while time.monotonic() < deadline:
    for sock in held[turn:turn + BURST]:
        sock.sendto(datagram, target)
    sent += BURST
    turn = (turn + BURST) % senders
    pause = start + sent / rate - time.monotonic()
    if pause > 0:
        time.sleep(pause)
print("sent %d" % sent, flush=True)
"""

# Opens count UDP sockets and says "ready"; at a line on its input, sends 1-byte datagrams
# from each in turn to 127.0.0.1 at the port, rate a second, until its input ends.
# Arguments: the wire code's folder, the port, the count, the rate.
PORT_FLOOD = r"""
import select, socket, sys
port, count, rate = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
held = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(count)]
for sock in held:
    sock.setblocking(False)
target = ("127.0.0.1", port)
print("ready", flush=True)
sys.stdin.readline()
# rate datagrams a second, a hundredth of them every 10 ms: a receiver that stops reading
# finds its queue full within a fraction of a second, and the cores stay free for others.
while not select.select([sys.stdin], [], [], 0.01)[0]:
    for n in range(max(1, rate // 100)):
        try:
            held[n % count].sendto(b"x", target)
        except OSError:
            pass
"""

# Binds count UDP sockets over many loopback addresses (127.<first>.0.1 on) and says "ready";
# at a line on its input, the command key's hex (empty for none), sends from
# them in turn datagrams of frames frames each, for seconds, as fast as they go: the commands
# of its first input line (a JSON list of [action, hex data]) in turn, each under a new
# exchangeid, in clear, and with the key every second round of them enciphered; then says
# "sent N", N the frames sent. Arguments: the wire code's folder, the daemon's port, the count,
# first, the frames, the seconds.
KINDS = r"""
import json, socket, sys, time
sys.path.insert(0, sys.argv[1])
import wire
daemon, count, first, frames, seconds = (int(a) for a in sys.argv[2:7])
held = []
for n in range(count):
    held.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    held[-1].bind(("127.%d.%d.1" % (first + n // 250, n % 250), 0))
kinds = [(wire.encode_field(1, "int32", action), wire.encode_field(9, "bytes", bytes.fromhex(data)),
          wire.is_ciphered_action(action)) for action, data in json.loads(sys.stdin.readline())]
print("ready", flush=True)
key = bytes.fromhex(sys.stdin.readline().strip())
stream = int.from_bytes(wire.crypt(key, bytes(wire.MAX_BODY)), "little") if key else 0
target = ("127.0.0.1", daemon)
sent, exchangeid, turn = 0, 1 << 28, 0
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    datagram = bytearray()
    for _ in range(frames):
        action, data, ciphered = kinds[exchangeid % len(kinds)]
        body = action + wire.encode_field(4, "uint32", exchangeid) + data
        ciphered = key and ciphered and exchangeid // len(kinds) % 2
        exchangeid += 1
        if ciphered:
            mask = (1 << 8 * len(body)) - 1
            body = (int.from_bytes(body, "little") ^ (stream & mask)).to_bytes(len(body), "little")
            datagram += wire.frame(body, wire.LUCK_CIPHERED)
        else:
            datagram += wire.frame(body, wire.LUCK_CLEAR)
    try:
        held[turn].sendto(datagram, target)
        sent += frames
    except OSError:
        pass
    turn = (turn + 1) % count
print("sent %d" % sent, flush=True)
sys.stdin.read()
"""

IN_NONBLOCK = os.O_NONBLOCK
IN_CLOEXEC = os.O_CLOEXEC
IN_MOVED_TO = 0x80
IN_Q_OVERFLOW = 0x4000
INOTIFY_EVENT = 16  # int wd; uint32_t mask, cookie, len; then len bytes of name


def clear(commands):
    """One datagram of the commands, each a frame in clear."""
    return b"".join(wire.frame(wire.encode_command(command), wire.LUCK_CLEAR)
                    for command in commands)


def echoes(count):
    return [{"action": peers.ACTION_UPSERVICE_ECHO, "exchangeid": n + 1, "data": b"echo"}
            for n in range(count)]


def registrations(item, count, first_id=1000):
    """count registrations of item, each with another "ver" (above the item's) and
    nothing else changed."""
    return [{"action": peers.ACTION_UPSERVICE_REGHOST, "exchangeid": first_id + n,
             "data": json.dumps(dict(item, ver=item["ver"] + n + 1)).encode()}
            for n in range(count)]


def stop_guard(host, exchangeid=5000):
    return {"action": peers.ACTION_UPSERVICE_STOPGUARD, "exchangeid": exchangeid,
            "data": host.encode()}


class _Script(root_programs._Process):
    """A script run as nobody, which says "ready" once set up."""

    def __init__(self, script, folder, *args, descriptors=1024, ready="ready"):
        super().__init__(other_user.as_nobody(script, folder, *args, descriptors=descriptors))
        self.ready = ready

    def wait_ready(self):
        """The ready line; the process is ended when it does not come."""
        line = self.wait_line(self.ready)
        if line is None:
            self.close()
            raise RuntimeError("a script of nobody did not get ready")
        return line

    def say(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()


class _Sender(_Script):
    """A script of nobody that sends from go() on, then says "sent N"."""

    def go(self):
        self.say("go")

    def wait_sent(self, timeout):
        """N, once all was sent; None when it had not been by timeout."""
        line = self.wait_line("sent ", timeout)
        return int(line.split()[1]) if line else None


class Beside(_Sender):
    """nobody sending datagrams from address:port (0: a new port each round) and closing
    at once, every period seconds for rounds rounds, from go() on; N counts the rounds."""

    def __init__(self, folder, daemon_port, address, port, datagrams, period, rounds):
        super().__init__(BESIDE, folder, daemon_port, address, port, period, rounds)
        self.say(json.dumps([datagram.hex() for datagram in datagrams]))
        self.wait_ready()


def version_flood(folder, daemon_port, item, period=0.3, rounds=50):
    """nobody beside the port of item's socket: every period seconds a datagram of 200
    echoes, to keep the daemon busy while it closes, then one of 180 registrations of item
    that change only "ver"."""
    return Beside(folder, daemon_port, "127.0.0.2", item["port"],
                  [clear(echoes(200)), clear(registrations(item, 180))], period, rounds)


def new_port_registrations(folder, daemon_port, period=0.0005, rounds=6000):
    """nobody sending a registration from a new socket every period seconds, so that each
    asks for a lookup of a port of its own."""
    registration = {"action": peers.ACTION_UPSERVICE_REGHOST, "exchangeid": 1,
                    "data": json.dumps(peers.item("/opt/lookup/bin/lookup", 9)).encode()}
    return Beside(folder, daemon_port, "127.0.0.1", 0, [clear([registration])], period,
                  rounds)


class Resent(_Sender):
    """nobody holding sockets UDP sockets and sending one registration over and over from
    senders of them in turn, rate datagrams a second for seconds, from go() on (N counts
    the datagrams): each socket's first waits for the lookup of its port while its copies
    come."""

    def __init__(self, folder, daemon_port, sockets, senders, seconds, rate):
        super().__init__(RESENT, folder, daemon_port, sockets, senders, seconds, rate,
                         descriptors=sockets + 100)
        self.wait_ready()


class KindsFlood(_Sender):
    """nobody holding sockets UDP sockets over many loopback addresses (127.<first>.0.1 on)
    and sending, from go(key) on, datagrams of frames frames from them in turn for seconds:
    commands (dicts of "action" and "data") in turn, each under a new exchangeid, every
    second enciphered action with key (None: all in clear); N counts the frames."""

    def __init__(self, folder, daemon_port, commands, sockets=500, first=10, frames=50,
                 seconds=25):
        super().__init__(KINDS, folder, daemon_port, sockets, first, frames, seconds,
                         descriptors=sockets + 100)
        self.say(json.dumps([[c["action"], c["data"].hex()] for c in commands]))
        self.wait_ready()

    def go(self, key=None):
        self.say(key.hex() if key else "")


def every_kind(item):
    """An echo, a registration of item, a stop guard and a removal of its program."""
    host = item["host"].encode()
    return [{"action": peers.ACTION_UPSERVICE_ECHO, "data": b"echo"},
            {"action": peers.ACTION_UPSERVICE_REGHOST, "data": json.dumps(item).encode()},
            {"action": peers.ACTION_UPSERVICE_STOPGUARD, "data": host},
            {"action": peers.ACTION_UPSERVICE_REMOVESOFT, "data": host}]


class EchoFlood(_Script):
    """nobody sending echoes from one socket as fast as they are answered, in_flight of
    them under way, until closed."""

    def __init__(self, folder, daemon_port, in_flight=1):
        frame = clear([{"action": peers.ACTION_UPSERVICE_ECHO, "exchangeid": 1,
                        "data": b"flood"}])
        super().__init__(ECHOES, folder, daemon_port, frame.hex(), in_flight)
        self.wait_ready()


class NamingFlood(_Sender):
    """nobody sending, from go() on, a registration from a new socket every period seconds
    for rounds rounds, each naming another program by a long path; N counts them."""

    def __init__(self, folder, daemon_port, period, rounds):
        super().__init__(NAMING, folder, daemon_port, period, rounds)
        self.wait_ready()


class PortFlood(_Script):
    """nobody sending 1-byte datagrams to 127.0.0.1 at port from sockets sockets in turn,
    rate a second, from go() on until closed: a receiver that stops reading finds its queue
    full at once (a few hundred of them fill it), and what does not fit is dropped."""

    def __init__(self, folder, port, sockets=4, rate=2000):
        super().__init__(PORT_FLOOD, folder, port, sockets, rate)
        self.wait_ready()

    def go(self):
        self.say("go")


class OneSocket(_Sender):
    """nobody sending datagrams from one socket of its own, every period seconds for rounds
    rounds, from go() on; N counts the rounds."""

    def __init__(self, folder, daemon_port, datagrams, period, rounds):
        super().__init__(ONE_SOCKET, folder, daemon_port, period, rounds)
        self.say(json.dumps([datagram.hex() for datagram in datagrams]))
        self.wait_ready()


def naming_listed(folder, daemon_port, hosts, period=0.02, rounds=500):
    """nobody sending, from one socket, a datagram every period seconds of clear
    registrations that name each of hosts (the listed programs)."""
    return OneSocket(folder, daemon_port,
                     [clear([{"action": peers.ACTION_UPSERVICE_REGHOST, "exchangeid": n + 1,
                              "data": json.dumps(peers.item(host, 9)).encode()}
                             for n, host in enumerate(hosts)])], period, rounds)


def listed_programs(built, daemon, count):
    """count programs of root, each a process of its own, that the daemon lists after their
    own registrations: their paths, the Relay of each (closed by the caller), the answers."""
    paths = [root_programs.install(built, os.path.join(daemon.dir, "listed-%d" % n))
             for n in range(count)]
    programs = []
    try:
        for path in paths:
            programs.append(root_programs.Relay(path, daemon))
        items = [peers.item(path, program.port, guard=2, ginterval=300)
                 for path, program in zip(paths, programs)]
        _, answers = root_programs.register_at_once(programs, items)
        return paths, programs, answers
    except BaseException:
        for program in programs:
            program.close()
        raise


class SocketHolders:
    """processes processes of nobody, each holding per_process UDP sockets on distinct
    ports of 127.0.0.1, from first on (each process in a range of its own)."""

    def __init__(self, folder, processes, per_process, first=1100):
        span = per_process + per_process // 20  # room for ports taken already
        self.scripts = []
        try:
            for n in range(processes):
                self.scripts.append(_Script(HOLDERS, folder, first + n * span, per_process,
                                            descriptors=per_process + 100, ready="ready "))
            self.held = sum(int(script.wait_ready().split()[1]) for script in self.scripts)
        except BaseException:
            self.close()
            raise

    def close(self):
        for script in self.scripts:
            script.close()
        self.scripts = []


class RegistrationBurst:
    """count programs, sockets of root, each registering from a socket and right after it
    again, with another "interval", from a second one: 2 * count datagrams from as many
    sockets, spacing seconds apart (for a daemon with program_check = 0)."""

    def __init__(self, daemon, count, spacing=0.005):
        self.spacing = spacing
        self.sockets = []
        self.sends = []  # (socket, command, item)
        for n in range(count):
            host = os.path.join(daemon.dir, "programs", "program-%d" % n)
            for interval in (18000, 18060):
                sock = peers.Program(daemon.command_key, daemon.port)
                self.sockets.append(sock)
                item = peers.item(host, sock.port, guard=2, ginterval=300, interval=interval)
                command = {"action": peers.ACTION_UPSERVICE_REGHOST,
                           "exchangeid": 100 + len(self.sends), "sessionid": 1,
                           "data": json.dumps(item).encode()}
                self.sends.append((sock, command, item))

    def run(self, timeout=10):
        """Sends every registration; (their answers in order, each None when it did not
        come within timeout, and the seconds from the first send to the last answer)."""
        started = time.monotonic()
        for sock, command, _ in self.sends:
            sock.send(command, sock.daemon)
            time.sleep(self.spacing)
        answers = [sock.wait_until(lambda: self._answer(sock, command), timeout)
                   for sock, command, _ in self.sends]
        last = max((at for at in (self._answered_at(sock, command) for sock, command, _
                                  in self.sends) if at), default=started)
        return answers, last - started

    def last_items(self):
        """The item of each program's second registration."""
        return [item for _, _, item in self.sends[1::2]]

    @staticmethod
    def _matches(sock, command):
        return [(c, at) for c, _, at in sock.received
                if c.get("action") == command["action"] and
                c.get("exchangeid") == command["exchangeid"]]

    def _answer(self, sock, command):
        found = self._matches(sock, command)
        return found[0][0] if found else None

    def _answered_at(self, sock, command):
        found = self._matches(sock, command)
        return found[0][1] if found else None

    def close(self):
        for sock in self.sockets:
            sock.close()


class Replacements:
    """The replacements of a file by a rename into its folder (inotify's IN_MOVED_TO of
    its name), counted from the start on."""

    def __init__(self, path):
        self.name = os.path.basename(path).encode()
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if self.libc.inotify_add_watch(self.fd, os.path.dirname(path).encode(), IN_MOVED_TO) < 0:
            os.close(self.fd)
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        self.seen = 0

    def count(self):
        """The replacements so far."""
        while True:
            try:
                events = os.read(self.fd, 65536)
            except BlockingIOError:
                return self.seen
            self._tally(events)

    def _tally(self, events):
        offset = 0
        while offset + INOTIFY_EVENT <= len(events):
            _, mask, _, length = struct.unpack_from("iIII", events, offset)
            if mask & IN_Q_OVERFLOW:
                raise RuntimeError("inotify's queue overflowed: too many events to count")
            name = events[offset + INOTIFY_EVENT:offset + INOTIFY_EVENT + length]
            if mask & IN_MOVED_TO and name.rstrip(b"\0") == self.name:
                self.seen += 1
            offset += INOTIFY_EVENT + length

    def close(self):
        os.close(self.fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
