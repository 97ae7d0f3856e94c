"""The management port against the real daemon, with a raw socket client: the exact bytes
of a reply and the callback rule, the path and parameter tables, "host" enciphered as the
family's pages do it, the read limits, and "/checkUpdate" and "/updateNow" driving a node
server of the family."""
import http.server
import json
import os
import socket
import threading

import management
import packages
import peers
from daemon_harness import wait_until
from management import expected_reply, failure, get_request, post_request
from update_bed import UpdateBed


class ManagementTest(UpdateBed):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.client = management.Client(cls.daemon)

    def register_idle(self, sid, ver, host=None, guard=3):
        """Registers a program probed and checked rarely, so that its state stays 0 once
        its first probe and check are answered; the item."""
        program = self.program()
        host = host or "/opt/management/%d/%d/program" % (sid, ver)
        item = peers.item(host, program.port, sid=sid, ver=ver, guard=guard)
        answer = program.register(item)
        self.assertEqual(answer and answer.get("data"), b"ok", answer)
        self.hosts.append((program, host))
        self.assertTrue(wait_until(lambda: self.client.state(sid) == 0, 10),
                        self.client.get("/queryUpdateStatus?sid=%d" % sid))
        return item

    def test_the_bytes_of_a_reply_and_the_callback_rule(self):
        self.register_idle(sid=3, ver=3000)
        value = {"success": True, "errorcode": 0, "state": 0, "guard": 3}
        # Asked for keep-alive, the connection is closed after the one reply all the same.
        raw = self.client.raw(b"GET /checkUpdateConfig?sid=3 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              b"Connection: keep-alive\r\n\r\n")
        self.assertEqual(raw, expected_reply(value))
        self.assertEqual(raw[-1:], b"}")
        good = ["cb", "$x", "_a.b_1$", "A" * 64]
        for name in good:
            raw = self.client.raw(get_request("/checkUpdateConfig?sid=3&callback=" + name))
            self.assertEqual(raw, expected_reply(value, name), name)
        refused = ["a(b", "A" * 65, "1cb", "cb;alert(1)//", "%3Cscript%3E", "a%0Ab", ".a"]
        for name in refused:
            raw = self.client.raw(get_request("/checkUpdateConfig?sid=3&callback=" + name))
            self.assertEqual(raw, expected_reply(failure(45)), name)
        # The callback of the body counts too.
        raw = self.client.raw(post_request("/checkUpdateConfig?sid=3", "callback=fromBody"))
        self.assertEqual(raw, expected_reply(value, "fromBody"))

    def test_the_path_table(self):
        self.register_idle(sid=4, ver=4000)
        cases = [
            # (target, reply)
            ("/QUERYUPDATESTATUS?sid=4", {"success": True, "errorcode": 0, "state": 0}),
            ("/queryupdatestatus?sid=4", {"success": True, "errorcode": 0, "state": 0}),
            ("/queryUpdateStatus/?sid=4", failure(106)),
            ("/queryUpdateStatus?sid=99", failure(117, state=117)),
            ("/checkUpdateConfig?sid=99", failure(117)),
            ("/checkUpdate?sid=99", failure(117)),
            ("/updateNow?sid=99", failure(117)),
            ("/restartService?sid=99", failure(45)),
            ("/", failure(106)),
            ("/checkUpdateConfigX?sid=4", failure(106)),
            ("/queryUpdateStatus", failure(117, state=117)),
            ("*", failure(106)),
        ]
        for target, value in cases:
            self.assertEqual(self.client.raw(get_request(target)), expected_reply(value), target)
        self.assertIn("[ERROR]: Wrong path used:/queryUpdateStatus/", self.daemon.log())
        self.assertIn("[ERROR]: Wrong restart service request,no 'sid' parameter found!",
                      self.daemon.log())

    def test_the_parameter_table(self):
        self.register_idle(sid=7, ver=7000)
        found = {"success": True, "errorcode": 0, "state": 0}
        none = failure(117, state=117)
        cases = [
            # (method, target, body, found the item)
            ("GET", "/queryUpdateStatus?SID=7", "", True),
            ("GET", "/queryUpdateStatus?a=1&&sid=7&b", "", True),
            ("GET", "/queryUpdateStatus?sid=%37", "", True),
            ("GET", "/queryUpdateStatus?%73id=7", "", True),
            ("GET", "/queryUpdateStatus?sid=7+", "", False),  # "+" is no blank
            ("GET", "/queryUpdateStatus?sid=abc", "", False),
            ("GET", "/queryUpdateStatus?sid=7%", "", False),
            ("GET", "/queryUpdateStatus?sid=%4", "", False),
            ("GET", "/queryUpdateStatus?sid=%zz", "", False),
            ("GET", "/queryUpdateStatus?sid=7=7", "", False),  # three parts: ignored
            ("POST", "/queryUpdateStatus", "sid=7", True),  # a body without "?"
            ("POST", "/queryUpdateStatus?x=1", "SiD=7", True),
            ("POST", "/queryUpdateStatus?sid=7", "sid=99", True),  # the query wins
            ("POST", "/queryUpdateStatus?sid=99", "sid=7", False),
            ("POST", "/queryUpdateStatus?sid=", "sid=7", False),
        ]
        for method, target, body, hit in cases:
            request = get_request(target) if method == "GET" else post_request(target, body)
            self.assertEqual(self.client.raw(request), expected_reply(found if hit else none),
                             (method, target, body))
        self.assertIn("[ERROR]: my_lexical_cast failed,but can not cache it!", self.daemon.log())

    def test_host_enciphered_as_the_pages_do_it(self):
        host = "/opt/management/host=/program"
        self.register_idle(sid=8, ver=8000, host=host)
        cipher = management.PageCipher(self.daemon)
        text = cipher.encipher(host)
        other = cipher.encipher("/opt/management/elsewhere/program")
        self.assertTrue(text.endswith("="), text)  # the case that needs %3D
        found = {"success": True, "errorcode": 0, "state": 0, "guard": 3}
        cases = [
            # (query, reply)
            ("host=" + text.replace("=", "%3D"), found),
            ("host=" + management.percent(text), found),
            # Unencoded, the "=" makes a pair of three parts, which is ignored.
            ("host=" + text, failure(117)),
            ("host=" + text + "&sid=8", found),
            # A host that names another program: "sid" is not looked at.
            ("host=" + other.replace("=", "%3D") + "&sid=8", failure(117)),
            # A host that does not decipher falls back to "sid".
            ("host=garbage%0Aline&sid=8", found),
            ("host=QUJDREVGR0hJSktMTU5PUA%3D%3D&sid=8", found),
        ]
        for query, value in cases:
            raw = self.client.raw(get_request("/checkUpdateConfig?" + query))
            self.assertEqual(raw, expected_reply(value), query)
        log = self.daemon.log()
        # Decoded text reaches the log with its control characters escaped.
        self.assertIn("[ERROR]: Deocde host path failed:garbage\\x0aline\n", log)
        self.assertNotIn("garbage\nline", log)

    def test_read_limits_and_bad_input(self):
        self.register_idle(sid=9, ver=9000)
        found = expected_reply({"success": True, "errorcode": 0, "state": 0})
        body = "sid=9&pad=" + "p" * (2000 - len("sid=9&pad="))
        self.assertEqual(self.client.raw(post_request("/queryUpdateStatus", body)), found)
        # A body that arrives in several reads, followed by a CR LF in the same chunk.
        request = post_request("/queryUpdateStatus", body, extra=b"\r\n")
        pieces = [request[:100], request[100:1500], request[1500:]]
        self.assertEqual(self.client.raw(pieces, pause=0.05), found)
        # 5000 bytes: dropped without a reply once the body is beyond 2000 bytes.
        big = "sid=9&pad=" + "p" * 4990
        self.assertEqual(self.client.raw(post_request("/queryUpdateStatus", big)), b"")
        self.assertTrue(self.daemon.wait_log("[ERROR]: Request body too long,maybe attack:\n", 5))
        self.assertEqual(self.client.raw(b"\x00\x01garbage\r\n\r\n"), b"")
        self.assertTrue(self.daemon.wait_log("[ERROR]: Parse http failed:", 5))
        with socket.create_connection(("127.0.0.1", self.daemon.port), timeout=5):
            pass
        self.assertTrue(self.daemon.wait_log("[ERROR]: Http read failed: ", 5))
        # An idle connection and one that stopped half-way do not hold others up.
        idle = socket.create_connection(("127.0.0.1", self.daemon.port), timeout=5)
        half = socket.create_connection(("127.0.0.1", self.daemon.port), timeout=5)
        half.sendall(b"GET /queryUpdateStatus?sid=9 HTTP/1.0\r\nHost: x")
        try:
            self.assertEqual(self.client.raw(get_request("/queryUpdateStatus?sid=9")), found)
        finally:
            idle.close()
            half.close()

    def test_check_update(self):
        self.register_idle(sid=10, ver=10000)
        self.node.plan(10000, latest=10005, once=False)
        raw = self.client.raw(get_request("/checkUpdate?sid=10&callback=cb"))
        self.assertEqual(raw, expected_reply(
            {"success": True, "errorcode": 0, "newVersion": 10005}, "cb"))
        self.node.plan(10000, latest=2 ** 32 + 10001, once=False)
        self.assertEqual(self.client.get("/checkUpdate?sid=10"),
                         {"success": True, "errorcode": 0, "newVersion": 10001})
        # The answer's result code comes through.
        self.node.plan(10000, latest=10005, check_result=45, once=False)
        self.assertEqual(self.client.get("/checkUpdate?sid=10"), failure(45))
        self.assertIn("[ERROR]: update_callback result failed:", self.daemon.log())
        del self.node.plans[10000]
        # The check left the state and the cycle as they were.
        self.assertEqual(self.client.state(10), 0)
        self.assertEqual(self.node.requests(peers.ACTION_NODE_AUTOUPDATE, 10000), [])

    def test_unanswered_check_and_update_request_give_1(self):
        self.register_idle(sid=12, ver=12000)
        self.register_idle(sid=13, ver=13000)
        answer = self.node.handler
        silent = (12000, 13000)

        def answer_others(command):
            try:
                if json.loads(command.get("data", b"{}")).get("ver") in silent:
                    return None
            except ValueError:
                pass
            return answer(command)
        self.node.handler = answer_others
        self.addCleanup(setattr, self.node, "handler", answer)
        replies = {}

        def ask(target):
            replies[target] = self.client.raw(get_request(target), timeout=40)
        threads = [threading.Thread(target=ask, args=(t,))
                   for t in ("/checkUpdate?sid=12", "/updateNow?sid=13")]
        for thread in threads:
            thread.start()
        # Meanwhile the daemon serves others at once.
        self.assertTrue(wait_until(lambda: self.client.state(13) == -89, 5))
        for thread in threads:
            thread.join(40)
        self.assertEqual(replies["/checkUpdate?sid=12"], expected_reply(failure(1)))
        self.assertEqual(replies["/updateNow?sid=13"], expected_reply(failure(1)))

    def test_update_now_through_its_states(self):
        program = self.program()
        folder = self.install("now", program, 11000)
        self.assertTrue(wait_until(lambda: self.client.state(1) == 0, 10))
        held = HeldDownload(packages.build_package([("new.txt", "new", 0o644)]))
        self.addCleanup(held.close)
        self.node.plan(11000, latest=11000, update=json.dumps(
            {"ver": 11001, "level": 2, "urls": [held.url]}))
        self.assertEqual(self.client.get("/updateNow?sid=1"), {"success": True, "errorcode": 0})
        self.assertTrue(held.asked.wait(10), "no download")
        self.assertEqual(self.client.state(1), -97)
        # Busy: the second request, a check and a restart are refused with the state.
        self.assertEqual(self.client.get("/updateNow?sid=1")["errorcode"], -97)
        self.assertEqual(self.client.get("/checkUpdate?sid=1")["errorcode"], -97)
        refused = self.client.get("/restartService?sid=6")  # no such kind: 45
        self.assertEqual(refused["errorcode"], 45)
        held.release.set()
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(folder, "new.txt")), 10))
        self.assertTrue(wait_until(lambda: self.client.state(1) == 0, 10),
                        self.client.get("/queryUpdateStatus?sid=1"))
        self.assertEqual(len(self.node.requests(peers.ACTION_NODE_AUTOUPDATE, 11000)), 1)

    def test_update_now_into_a_folder_opened_to_others_writes_nothing(self):
        folder = self.folder("opened")
        host = os.path.join(folder, "program")
        program = self.program()
        # Only kept current: its first check makes it idle, and 141 stays until the next one.
        answer = program.register(peers.item(host, program.port, sid=14, ver=14000, guard=1,
                                             interval=2))
        self.assertEqual(answer and answer.get("data"), b"ok", answer)
        self.hosts.append((program, host))
        self.assertTrue(wait_until(lambda: self.client.state(14) == 0, 10))
        os.chmod(folder, 0o777)  # after the registration: checked when the update begins
        self.packages.add("/opened.zip", packages.build_package([("new.txt", "new", 0o644)]))
        self.node.plan(14000, latest=14000, update=self.update_answer(0x02, "/opened.zip", 14001))
        self.assertEqual(self.client.get("/updateNow?sid=14"), {"success": True, "errorcode": 0})
        self.assertTrue(wait_until(lambda: self.client.state(14) == 141, 2, step=0.02),
                        self.client.get("/queryUpdateStatus?sid=14"))
        self.wait_log("[ERROR]: Auto update failed,will not write into the folder:%s,info:%s: "
                      "writable by group or others" % (folder, folder))
        self.assertEqual(os.listdir(folder), [], "no download file, no temp, no copied file")
        self.assertEqual(self.packages.requests("/opened.zip"), [])


class HeldDownload:
    """A package server that sends the headers and holds the body until release is set."""

    def __init__(self, body):
        self.asked = threading.Event()
        self.release = threading.Event()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.flush()
                owner.asked.set()
                owner.release.wait(20)
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = "http://127.0.0.1:%d/held.zip" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=5)
