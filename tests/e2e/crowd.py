"""A port crowded by another user: processes of `nobody` hold many UDP sockets on one
port (a free one, or one given), each socket on an address of its own of 127/8 (127.1.0.1
on), and the first of them sends clear registrations (5915) to the daemon from some of
its sockets, one socket each, at a steady pace. Needs root; every process is ended by its
own pid.

    crowd = Crowd(daemon.port, wire_folder)
    try:
        crowd.start()
        crowd.send()
        crowd.wait_sent(timeout)
    finally:
        crowd.close()
"""
import os
import select
import subprocess
import time

import other_user

# Binds its sockets, the first to the port given (0: a free one, whose number it then
# prints as "port P"), and says "ready"; at a line on its input, sends one registration
# from each of its first sockets in turn, one every period seconds, says "sent N", and
# holds on until its input ends. Arguments: the wire code's folder, the daemon's port,
# the port, the number of its first address past 127.1.0.1, the sockets, the senders,
# the period.
HOLDER = r"""
import json, socket, struct, sys, time
sys.path.insert(0, sys.argv[1])
import wire
daemon, port, first, count, senders = (int(a) for a in sys.argv[2:7])
period = float(sys.argv[7])
base = struct.unpack("!I", socket.inet_aton("127.1.0.1"))[0]
held = []
for n in range(count):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((socket.inet_ntoa(struct.pack("!I", base + first + n)), port))
    held.append(sock)
    if port == 0:
        port = sock.getsockname()[1]
        print("port %d" % port, flush=True)
print("ready", flush=True)
sys.stdin.readline()
item = {"sid": 1, "osid": 4, "ver": 10014, "guard": 2, "interval": 18000, "ginterval": 1,
        "port": port}
start = time.monotonic()
for n in range(senders):
    data = json.dumps(dict(item, host="/opt/crowd%d/bin/crowd" % n)).encode()
    held[n].sendto(wire.frame(wire.encode_command(
        {"action": 5915, "exchangeid": n + 1, "data": data}), wire.LUCK_CLEAR),
        ("127.0.0.1", daemon))
    time.sleep(max(0.0, start + (n + 1) * period - time.monotonic()))
print("sent %d" % senders, flush=True)
sys.stdin.read()
"""


class Crowd:
    """processes processes of nobody with sockets sockets each on one port (self.port, a
    free one unless port is given); the first sends senders registrations, one every period
    seconds, at send()."""

    def __init__(self, daemon_port, wire_folder, processes=5, sockets=16000, senders=100,
                 period=0.1, timeout=60, port=0):
        self.daemon_port = daemon_port
        self.wire_folder = wire_folder
        self.processes = processes
        self.sockets = sockets
        self.senders = senders
        self.period = period
        self.timeout = timeout  # for the set-up, and for each process to end
        self.procs = []
        self.buffers = {}
        self.port = port

    def start(self):
        """Starts the processes and waits until every socket is bound; close() ends them,
        whether it succeeded or not."""
        deadline = time.monotonic() + self.timeout
        first = self._spawn(self.port, 0, self.senders)
        if not self.port:
            line = self._read_line(first, deadline)
            if not line.startswith("port "):
                raise RuntimeError("the first holder did not bind: %r" % line)
            self.port = int(line.split()[1])
        for n in range(1, self.processes):
            self._spawn(self.port, n * self.sockets, 0)
        for proc in self.procs:
            line = self._read_line(proc, deadline)
            if line != "ready":
                raise RuntimeError("a holder did not bind its sockets: %r" % line)

    def send(self):
        """Starts the registrations."""
        self.procs[0].stdin.write(b"go\n")
        self.procs[0].stdin.flush()

    def wait_sent(self, timeout):
        """Waits until every registration was sent; their count."""
        line = self._read_line(self.procs[0], time.monotonic() + timeout)
        if not line.startswith("sent "):
            raise RuntimeError("the registrations were not sent: %r" % line)
        return int(line.split()[1])

    def close(self):
        """Ends every process by its own pid: its input closed, then killed if it stays."""
        for proc in self.procs:
            try:
                proc.stdin.close()
            except OSError:
                pass
        for proc in self.procs:
            try:
                proc.wait(timeout=self.timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)
            proc.stdout.close()
        self.procs = []

    def _spawn(self, port, first, senders):
        argv = other_user.as_nobody(HOLDER, self.wire_folder, self.daemon_port, port, first,
                                    self.sockets, senders, self.period,
                                    descriptors=self.sockets + 100)
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.procs.append(proc)
        self.buffers[proc.pid] = b""
        return proc

    def _read_line(self, proc, deadline):
        """The next line of proc's output without its end; "" when none came by deadline
        or the output ended."""
        fd = proc.stdout.fileno()
        while b"\n" not in self.buffers[proc.pid]:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return ""
            chunk = os.read(fd, 4096)
            if not chunk:
                return ""
            self.buffers[proc.pid] += chunk
        line, self.buffers[proc.pid] = self.buffers[proc.pid].split(b"\n", 1)
        return line.decode("utf-8", "replace")
