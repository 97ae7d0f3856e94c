"""Discovery and the guarded programs' commands, against the real daemon and fake peers."""
import json
import re
import socket
import unittest

import peers
from daemon_harness import Daemon, wait_until


def non_loopback_address():
    """An IPv4 address of this machine outside 127.0.0.0/8, or None."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect(("192.0.2.1", 9))  # no datagram is sent; only a route is chosen
        address = probe.getsockname()[0]
    except OSError:
        return None
    finally:
        probe.close()
    return None if address.startswith("127.") else address


class DaemonCase(unittest.TestCase):
    """A daemon whose System.servers names one fake server of the family."""

    server_list = True
    address_data = None
    config = {"System": {"loglevel": 0}}
    items = None

    def setUp(self):
        self.peers = []
        self.server = None
        self.daemon = Daemon(config=self.config)
        list_text = peers.server_list(9) if self.server_list else None
        self.server = self.peer(peers.serve_family(self.daemon, list_text=list_text,
                                                   address_data=self.address_data))
        items = self.make_items()
        if items is not None:
            with open(self.daemon.items_path, "w") as f:
                f.write(peers.items_text(items))
        self.assertIsNotNone(self.daemon.start_running())
        self.assertTrue(peers.wait_answering(self.daemon), "the daemon never answered an echo")

    def tearDown(self):
        for peer in self.peers:
            peer.close()
        self.daemon.close()

    def make_items(self):
        """The items file to start with, or None for none."""
        return self.items

    def peer(self, peer):
        self.peers.append(peer)
        return peer

    def program(self, **kwargs):
        return self.peer(peers.Program(self.daemon.command_key, self.daemon.port, **kwargs))


class DiscoveryTest(DaemonCase):
    def test_address_then_list_then_no_items(self):
        asked = self.server.wait_for(peers.ACTION_QUERY_SERVERADDR)
        self.assertEqual(len(asked), 1)
        self.assertEqual(asked[0]["data"], ("127.0.0.1,%d" % self.server.port).encode())
        self.assertTrue(self.server.wait_for(peers.ACTION_QUERY_SERVERLIST))
        self.assertTrue(self.daemon.wait_log("No update item load yet!"), self.daemon.log())


class LoadItemsTest(DaemonCase):
    def make_items(self):
        # Guarded programs that answer, so each item's first probe is answered at once.
        self.programs = [self.program(), self.program()]
        self.items = [peers.item("/opt/a/bin/a", self.programs[0].port, guard=2),
                      peers.item("/opt/b/bin/b", self.programs[1].port, guard=2)]
        return self.items

    def test_items_of_the_file_load_after_the_server_list(self):
        self.assertTrue(self.daemon.wait_log("Load update item done!"), self.daemon.log())
        for program in self.programs:
            self.assertTrue(program.wait_for(peers.ACTION_UPSERVICE_GUARD))
        self.assertEqual(self.daemon.items_file(), peers.items_text(self.items), "loading never rewrites")


class CommandsTest(DaemonCase):
    def test_echo_comes_back_unchanged(self):
        program = self.program()
        answer = program.request(peers.ACTION_UPSERVICE_ECHO, "hello there")
        self.assertIsNotNone(answer)
        self.assertEqual(answer["action"], peers.ACTION_UPSERVICE_ECHO)
        self.assertEqual(answer["data"], b"hello there")

    def test_registration_is_saved_and_answered_ok(self):
        program = self.program()
        item = peers.item("/opt/app/bin/app", program.port)
        answer = program.register(item)
        self.assertIsNotNone(answer)
        self.assertEqual(answer.get("result", 0), 0)
        self.assertEqual(answer["data"], b"ok")
        self.assertEqual(self.daemon.items_file(), peers.items_text([item]))

    def test_bad_registrations_get_46_and_leave_the_file_alone(self):
        program = self.program()
        good = peers.item("/opt/app/bin/app", program.port)
        program.register(good)
        before = self.daemon.items_file()
        no_sid = peers.item("/opt/x/bin/x", 9)
        del no_sid["sid"]
        # Each with the line that names what to mend.
        bad = [("not json", "* Line 1, Column 1\\x0a  Syntax error"),
               (json.dumps(peers.item("/opt/x/bin/x", 9, ver=0)), '"ver" is 0'),
               (json.dumps(no_sid), '"sid" is missing'),
               (json.dumps(peers.item("bin/relative", 9)), "host is not an absolute path"),
               ("[1]", "Json value is not an object:[1]"),
               (json.dumps(peers.item("/opt/x/bin/x", "x")), "Bad json value for key:port,")]
        for data, field in bad:
            with self.subTest(data=data):
                answer = program.request(peers.ACTION_UPSERVICE_REGHOST, data)
                self.assertIsNotNone(answer)
                self.assertEqual(answer.get("result"), 46)
                self.assertEqual(answer["data"], data.encode())
                self.assertIn("[ERROR]: RegHost failed,bad format:%s\n"
                              "[ERROR]: RegHost failed,bad field:%s" % (data, field),
                              self.daemon.log())
        self.assertEqual(self.daemon.items_file(), before)

    def test_same_host_merges_in_place(self):
        program = self.program()
        first = peers.item("/opt/a/bin/a", program.port)
        second = peers.item("/opt/b/bin/b", program.port + 1)
        program.register(first)
        program.register(second)
        newer = dict(first, ver=10015, ginterval=60)
        self.assertEqual(program.register(newer)["data"], b"ok")
        self.assertEqual(self.daemon.items_file(), peers.items_text([newer, second]))
        self.assertIn("do_reghost but it was already guard:/opt/a/bin/a", self.daemon.log())

    def test_the_list_keeps_the_last_twenty_and_names_those_dropped(self):
        program = self.program()
        registered = [peers.item("/opt/p%02d/bin/p" % n, 20000 + n) for n in range(23)]
        # Together: more than 20 in a fifth of a second from single datagrams are refused.
        answers = program.register_together(registered)
        self.assertEqual([a["data"] for a in answers], [b"ok"] * len(registered))
        self.assertEqual(self.daemon.items_file(), peers.items_text(registered[3:]))
        # Named by its own line, or, when the registrations' lines fill their budget, by the
        # count of those left out, which comes within seconds.
        kind = "More than 20 items,dropped the oldest:"

        def named(host):
            log = self.daemon.log()
            return ("[WARNING]: %s%s\n" % (kind, host) in log or
                    re.search(r"Left out similar lines:\d+,like:%s,for:(?:[^\n]*,)?%s(?:,|\n)"
                              % (re.escape(kind), re.escape(host)), log) is not None)
        wait_until(lambda: all(named(item["host"]) for item in registered[:3]), 10)
        for n, item in enumerate(registered):
            self.assertEqual(named(item["host"]), n < 3, item["host"])

    def test_remove_takes_the_item_out_of_the_file(self):
        program = self.program()
        kept = peers.item("/opt/b/bin/b", program.port + 1)
        program.register(peers.item("/opt/a/bin/a", program.port))
        program.register(kept)
        program.notify(peers.ACTION_UPSERVICE_REMOVESOFT, "/opt/a/bin/a")
        self.assertTrue(wait_until(lambda: self.daemon.items_file() == peers.items_text([kept]), 5),
                        self.daemon.items_file())
        program.notify(peers.ACTION_UPSERVICE_REMOVESOFT, "/opt/b/bin/b")
        self.assertTrue(wait_until(lambda: self.daemon.items_file() == "null\n", 5), self.daemon.items_file())
        program.notify(peers.ACTION_UPSERVICE_REMOVESOFT, "/opt/none/bin/none")
        self.assertTrue(self.daemon.wait_log("No update service found:/opt/none/bin/none"))

    def test_stop_guard_is_skipped_while_guarding_is_forced(self):
        program = self.program()
        item = peers.item("/opt/a/bin/a", program.port)
        program.register(item)
        program.notify(peers.ACTION_UPSERVICE_STOPGUARD, "/opt/a/bin/a")
        self.assertTrue(self.daemon.wait_log(
            "Since it force guard,so skip process ACTION_UPSERVICE_STOPGUARD messages"),
            self.daemon.log())
        self.assertEqual(self.daemon.items_file(), peers.items_text([item]))

    def test_commands_from_outside_the_loopback_are_dropped(self):
        address = non_loopback_address()
        if address is None:
            self.skipTest("no address outside the loopback on this machine")
        stranger = self.program(address=address)
        stranger.daemon = (address, self.daemon.port)
        self.assertIsNone(stranger.register(peers.item("/opt/s/bin/s", stranger.port), timeout=1.5))
        self.assertIsNone(stranger.request(peers.ACTION_UPSERVICE_ECHO, "x", timeout=0.5))
        self.assertIsNone(self.daemon.items_file())


class BadAddressAnswerTest(DaemonCase):
    server_list = False
    address_data = "not an endpoint"

    def test_discovery_is_tried_again_on_the_same_port(self):
        self.assertTrue(self.daemon.wait_log("Bad response from server:"))
        # Discovery is tried again 20 seconds later.
        asked = self.server.wait_for(peers.ACTION_QUERY_SERVERADDR, count=2, timeout=30)
        self.assertEqual(len(asked), 2, self.daemon.log())
        program = self.program()
        self.assertIsNotNone(program.request(peers.ACTION_UPSERVICE_ECHO, "still here"))


if __name__ == "__main__":
    unittest.main()
