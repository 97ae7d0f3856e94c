"""The daemon's peers over real UDP sockets on 127.0.0.1: a server of the family that
answers discovery and the server list, and a guarded program. Wire code is wire.py's."""
import json
import socket
import threading
import time

import wire

ACTION_QUERY_SERVERADDR = 5107
ACTION_QUERY_SERVERLIST = 5115
ACTION_NODE_CHECKVERSION = 5203
ACTION_NODE_AUTOUPDATE = 5205
ACTION_UPSERVICE_GUARD = 5903
ACTION_UPSERVICE_UPDATESTOP = 5907
ACTION_UPSERVICE_ECHO = 5913
ACTION_UPSERVICE_REGHOST = 5915
ACTION_UPSERVICE_STOPGUARD = 5917
ACTION_UPSERVICE_REMOVESOFT = 5919


def server_list(node_port, stun_ips=("127.0.0.1",)):
    """A server-list answer naming one node server on 127.0.0.1 at node_port."""
    stuns = [{"id": n + 1, "ip": ip, "ports": [3478]} for n, ip in enumerate(stun_ips)]
    return json.dumps({"group": {"id": 1, "name": "test", "desc": "", "other": 0},
                       "servers": [{"id": 1, "ip": "127.0.0.1", "port": node_port}],
                       "stuns": json.dumps(stuns)})


def reply_to(request, **fields):
    """The request envelope sent back, as a replier does, with fields changed."""
    reply = {k: v for k, v in request.items() if k != "unknown"}
    reply.update(fields)
    return reply


class UdpPeer:
    """A socket on 127.0.0.1 whose thread records every command it receives and sends
    back what handler returns for it (a command dict, or None for silence)."""

    def __init__(self, key, handler=None, address="127.0.0.1", clear=False):
        self.key = key
        self.handler = handler
        self.clear = clear  # every frame sent with its body in clear, whatever its action
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.received = []  # (command, sender, time)
        self.errors = []
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                datagram, sender = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                commands = wire.unpack_frames(datagram, self.key)
            except ValueError as e:
                self.errors.append(str(e))
                continue
            for command in commands:
                with self.lock:
                    self.received.append((command, sender, time.monotonic()))
                    self.arrived.notify_all()
                answer = self.handler(command) if self.handler else None
                if answer is not None:
                    self.send(answer, sender)

    def send(self, command, destination):
        self.sock.sendto(self.pack(command), destination)

    def pack(self, command):
        """The frame of command as this peer sends it."""
        if self.clear:
            return wire.frame(wire.encode_command(command), wire.LUCK_CLEAR)
        return wire.pack_command(command, self.key)

    def commands(self, action=None):
        with self.lock:
            return self._commands(action)

    def wait_until(self, predicate, timeout):
        """Waits until predicate() holds of what came, or timeout seconds have passed;
        the last value of predicate()."""
        deadline = time.monotonic() + timeout
        with self.arrived:
            while True:
                value = predicate()
                remaining = deadline - time.monotonic()
                if value or remaining <= 0:
                    return value
                self.arrived.wait(remaining)

    def _commands(self, action):
        return [c for c, _, _ in self.received if action is None or c.get("action") == action]

    def wait_for(self, action, count=1, timeout=10):
        """The received commands of action once there are count of them, else what came."""
        self.wait_until(lambda: len(self._commands(action)) >= count, timeout)
        return self.commands(action)

    def close(self):
        self.running = False
        self.thread.join(timeout=2)
        self.sock.close()


class FamilyServer(UdpPeer):
    """A query server that names itself as the server to use (or answers the address
    query with address_result when that is not 0), and serves the server list;
    list_text None leaves the list request unanswered."""

    def __init__(self, key, list_text=None, address_data=None, list_result=0,
                 address_result=0, clear=False):
        self.list_text = list_text
        self.address_data = address_data
        self.list_result = list_result
        self.address_result = address_result
        super().__init__(key, self._answer, clear=clear)

    def _answer(self, command):
        action = command.get("action")
        if action == ACTION_QUERY_SERVERADDR:
            data = self.address_data or "127.0.0.1,%d" % self.port
            return reply_to(command, result=self.address_result, data=data.encode())
        if action == ACTION_QUERY_SERVERLIST and self.list_text is not None:
            return reply_to(command, result=self.list_result, data=self.list_text.encode())
        return None


class NodeServer(UdpPeer):
    """A node server of the family. It tells the programs it knows by the "ver" of the
    soft version ({"osid","sid","ver"}) that a check (5203) or an update request (5205)
    carries; plan() says what it answers them. A version without a plan is the latest."""

    def __init__(self, key):
        self.plans = {}
        super().__init__(key, self._answer)

    def plan(self, ver, latest, update="", check_result=0, update_result=0, once=True):
        """For a program at version ver: checks are answered with check_result and latest
        in field 11, update requests with update_result and the text update; once, the
        checks after the first update request answer ver itself (nothing newer)."""
        self.plans[ver] = {"latest": latest, "update": update, "check_result": check_result,
                           "update_result": update_result, "once": once, "asked": False}

    def _answer(self, command):
        action = command.get("action")
        if action not in (ACTION_NODE_CHECKVERSION, ACTION_NODE_AUTOUPDATE):
            return None
        try:
            ver = json.loads(command.get("data", b"{}"))["ver"]
        except (ValueError, KeyError, TypeError):
            return None
        plan = self.plans.get(ver)
        if action == ACTION_NODE_CHECKVERSION:
            if plan is None or (plan["once"] and plan["asked"]):
                return reply_to(command, result=0, value=ver)
            return reply_to(command, result=plan["check_result"], value=plan["latest"])
        if plan is None:
            return reply_to(command, result=0, data=b'{"ver":0,"level":0}')
        plan["asked"] = True
        return reply_to(command, result=plan["update_result"], data=plan["update"].encode())

    def requests(self, action, ver):
        """The requests of action from the program at version ver, every send counted."""
        found = []
        for command in self.commands(action):
            try:
                if json.loads(command.get("data", b"{}")).get("ver") == ver:
                    found.append(command)
            except ValueError:
                pass
        return found


def serve_family(daemon, **kwargs):
    """A FamilyServer for daemon, named in its System.servers; the caller closes it."""
    server = FamilyServer(daemon.command_key, **kwargs)
    daemon.config["System"]["servers"] = json.dumps(["127.0.0.1:%d" % server.port])
    daemon.rewrite_config()
    return server


STOP_REQUEST = b"Will updating the service..."
RESTART_NOTICE = b"Will restart the service..."


class Program(UdpPeer):
    """A guarded program: sends its commands to the daemon and awaits the answers; it
    answers guard probes with answer_probes(command) (result 0 by default), and an
    update's stop requests (5907 "Will updating the service...") with result 0 while
    answer_stops. on_notice(command), when set, sees every 5907 before it is answered."""

    def __init__(self, key, daemon_port, answer_probes=True, address="127.0.0.1",
                 answer_stops=True, on_notice=None):
        self.daemon = ("127.0.0.1", daemon_port)
        self.answer_probes = answer_probes
        self.answer_stops = answer_stops
        self.on_notice = on_notice
        self.next_id = 1000
        super().__init__(key, self._answer, address)

    def _answer(self, command):
        """answer_probes: True answers with result 0, a number answers with that result."""
        action = command.get("action")
        if action == ACTION_UPSERVICE_UPDATESTOP:
            if self.on_notice:
                self.on_notice(command)
            if command.get("data") == STOP_REQUEST and self.answer_stops:
                return reply_to(command, result=0)
            return None
        if action != ACTION_UPSERVICE_GUARD or self.answer_probes is False:
            return None
        result = 0 if self.answer_probes is True else self.answer_probes
        return reply_to(command, result=result)

    def probes(self):
        return len(self.commands(ACTION_UPSERVICE_GUARD))

    def stop_requests(self):
        """The stop requests received, each once however often it was sent."""
        return len({c.get("exchangeid") for c in self.commands(ACTION_UPSERVICE_UPDATESTOP)
                    if c.get("data") == STOP_REQUEST})

    def request(self, action, data, timeout=5):
        """Sends a command with its own exchangeid; the answer with that id, or None."""
        self.next_id += 1
        exchangeid = self.next_id
        self.send({"action": action, "exchangeid": exchangeid, "sessionid": exchangeid,
                   "data": data.encode() if isinstance(data, str) else data}, self.daemon)
        def answer():
            for command, _, _ in reversed(self.received):
                if command.get("action") == action and command.get("exchangeid") == exchangeid:
                    return command
            return None

        return self.wait_until(answer, timeout)

    def notify(self, action, data):
        """Sends a command that gets no answer."""
        self.send({"action": action, "data": data.encode()}, self.daemon)

    def register(self, item, timeout=5):
        return self.request(ACTION_UPSERVICE_REGHOST, json.dumps(item), timeout)

    def register_together(self, items, timeout=5):
        """Registers items in one datagram (the daemon looks the owners of the sending
        port up once for it); their answers in order, or None unless all came."""
        ids, frames = [], []
        for item in items:
            self.next_id += 1
            ids.append(self.next_id)
            frames.append(self.pack({"action": ACTION_UPSERVICE_REGHOST, "exchangeid": self.next_id,
                                     "sessionid": self.next_id, "data": json.dumps(item).encode()}))
        self.sock.sendto(b"".join(frames), self.daemon)

        def answers():
            found = {c.get("exchangeid"): c for c, _, _ in self.received
                     if c.get("action") == ACTION_UPSERVICE_REGHOST}
            got = [found.get(n) for n in ids]
            return None if None in got else got

        return self.wait_until(answers, timeout)


def item(host, port, **fields):
    """A registration item."""
    value = {"sid": 1, "osid": 4, "ver": 10014, "guard": 3, "host": host,
             "interval": 18000, "ginterval": 300, "port": port}
    value.update(fields)
    return value


def items_text(items):
    """The items file's content for these items: compact, keys in byte order, a newline."""
    if not items:
        return "null\n"
    return json.dumps(items, sort_keys=True, separators=(",", ":"), ensure_ascii=False) + "\n"


def wait_answering(daemon, timeout=10):
    """True once the daemon's UDP port answers an echo."""
    probe = Program(daemon.command_key, daemon.port)
    try:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if probe.request(ACTION_UPSERVICE_ECHO, "ready", timeout=0.2):
                return True
        return False
    finally:
        probe.close()
