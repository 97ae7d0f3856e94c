"""A command that another user plants under a program's address, with the very exchangeid
and data that the program sends next, never becomes the answer to the program's own: with
the default rule, programs of root that are processes of their own, and `nobody` binding
127.0.0.2 at the program's port, sending with a source of 127.0.0.1 (IP_PKTINFO) and
closing its socket half a second later. The planted command is refused for nobody's
socket; the program's own copies, sent once a second, are looked at again and taken soon
after nobody's socket has closed. Needs root."""
import json
import os
import subprocess
import time
import unittest

import other_user
import peers
import root_programs
import wire
from daemon_harness import Daemon, wait_until

# Four times the aim of 2 s from the planted socket's close to the program's command taken,
# counted here from the first of the program's own sends.
TAKEN_WITHIN = 8
HOLD = 0.5

# Binds 127.0.0.2 at a port, sends one datagram (hex) to the daemon with a source address
# of 127.0.0.1, says "sent", holds the socket for a while, closes it and says "closed".
# Arguments: the wire code's folder, the daemon's port, the port, the datagram, the hold.
PLANTER = r"""
import socket, struct, sys, time
daemon, port, datagram, hold = (int(sys.argv[2]), int(sys.argv[3]), bytes.fromhex(sys.argv[4]),
                                float(sys.argv[5]))
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.2", port))
source = struct.pack("=i4s4s", 0, socket.inet_aton("127.0.0.1"), bytes(4))
control = [(socket.IPPROTO_IP, getattr(socket, "IP_PKTINFO", 8), source)]
sock.sendmsg([datagram], control, 0, ("127.0.0.1", daemon))
print("sent", flush=True)
time.sleep(hold)
sock.close()
print("closed", flush=True)
"""

BED = root_programs.ModuleBed()
setUpModule, tearDownModule = BED.set_up, BED.tear_down


class PlantedCopyTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon(config={"Update": {"program_check": None}})
        self.addCleanup(self.daemon.close)
        self.assertIsNotNone(self.daemon.start_running())
        self.assertTrue(peers.wait_answering(self.daemon), "the daemon never answered an echo")

    def program(self, name):
        path = root_programs.install(BED.built, os.path.join(self.daemon.dir, name))
        relay = root_programs.Relay(path, self.daemon)
        self.addCleanup(relay.close)
        return path, relay

    def plant(self, port, command):
        """nobody sends command under 127.0.0.1:port; its process, once it has sent."""
        datagram = wire.pack_command(command, self.daemon.command_key)
        planter = subprocess.Popen(
            other_user.as_nobody(PLANTER, BED.readable, self.daemon.port, port, datagram.hex(),
                                 HOLD),
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(planter.wait, 10)
        self.addCleanup(planter.stdout.close)
        self.assertEqual(planter.stdout.readline().strip(), "sent")
        return planter

    def send_until(self, relay, command, taken):
        """The program sends command again once a second, its channel raised, until taken()
        holds; the seconds from its first send."""
        started = time.monotonic()
        for channel in range(TAKEN_WITHIN):
            relay.send_as_is(dict(command, channel=channel, sessionid=channel + 1))
            if wait_until(taken, 1):
                return time.monotonic() - started
        return None

    def registration(self, relay, exchangeid, item):
        return {"action": peers.ACTION_UPSERVICE_REGHOST, "exchangeid": exchangeid,
                "data": json.dumps(item).encode()}

    def answered_ok(self, relay, exchangeid):
        return lambda: any(command.get("result", 0) == 0 and command.get("data") == b"ok"
                           for command, _ in relay.received()
                           if command.get("action") == peers.ACTION_UPSERVICE_REGHOST
                           and command.get("exchangeid") == exchangeid)

    def test_a_planted_copy_of_a_registration_never_keeps_the_program_out(self):
        new_path, new = self.program("new")
        listed_path, listed = self.program("listed")
        listed_item = peers.item(listed_path, listed.port, guard=2, ginterval=300)
        first = listed.wait_answer(listed.register(listed_item))
        self.assertEqual(first and first[0].get("result", 0), 0, self.daemon.log()[-3000:])
        cases = (("a new program", new, peers.item(new_path, new.port, guard=2, ginterval=300)),
                 ("a listed program changing its interval", listed,
                  dict(listed_item, interval=9000)))
        items = [listed_item]
        for name, relay, item in cases:
            with self.subTest(name):
                command = self.registration(relay, 41, item)
                planter = self.plant(relay.port, command)
                seconds = self.send_until(relay, command, self.answered_ok(relay, 41))
                planter.wait(10)
                self.assertIsNotNone(seconds, self.daemon.log()[-3000:])
                items = [i for i in items if i["host"] != item["host"]] + [item]
                self.assertEqual(json.loads(self.daemon.items_file()),
                                 sorted(items, key=lambda i: i["host"] != listed_path),
                                 "written")
        self.assertIn(",uid:%d\n" % other_user.NOBODY, self.daemon.log(),
                      "the planted commands were refused")

    def test_a_planted_copy_of_a_stop_guard_never_keeps_the_program_out(self):
        path, relay = self.program("program")
        answer = relay.wait_answer(relay.register(peers.item(path, relay.port, guard=2)))
        self.assertEqual(answer and answer[0].get("result", 0), 0, self.daemon.log()[-3000:])
        command = {"action": peers.ACTION_UPSERVICE_STOPGUARD, "exchangeid": 42,
                   "data": path.encode()}
        planter = self.plant(relay.port, command)
        # Guarding is forced by default: the program's stop guard, once carried out, says so.
        carried_out = "[WARNING]: Since it force guard,so skip process ACTION_UPSERVICE_STOPGUARD"
        seconds = self.send_until(relay, command, lambda: carried_out in self.daemon.log())
        planter.wait(10)
        self.assertIsNotNone(seconds, self.daemon.log()[-3000:])


if __name__ == "__main__":
    unittest.main()
