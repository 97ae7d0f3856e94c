"""The bed of the update tests: one daemon for all the cases of a test class, its family
server naming one node server (peers.NodeServer), a package server, and helpers for the
guarded programs that the cases register. Each case uses versions and folders of its own
and removes its items at its end, so cases never see each other's traffic."""
import json
import os
import unittest

import packages
import peers
from daemon_harness import Daemon, wait_until


class UpdateBed(unittest.TestCase):
    daemon = None

    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon(config={"System": {"loglevel": 0}})
        cls.node = peers.NodeServer(cls.daemon.command_key)
        cls.family = peers.serve_family(cls.daemon, list_text=peers.server_list(cls.node.port))
        cls.packages = packages.PackageServer()
        try:
            if cls.daemon.start_running() is None:
                raise AssertionError("the daemon did not start:\n" + cls.daemon.log())
            # Programs register once the node server is known, so their first check has it.
            cls.family.wait_for(peers.ACTION_QUERY_SERVERLIST, timeout=10)
            if not peers.wait_answering(cls.daemon):
                raise AssertionError("the daemon does not answer")
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for peer in (cls.node, cls.family, cls.packages):
            peer.close()
        cls.daemon.close()

    def setUp(self):
        self.hosts = []

    def tearDown(self):
        remover = peers.Program(self.daemon.command_key, self.daemon.port)
        for program, host in self.hosts:
            remover.notify(peers.ACTION_UPSERVICE_REMOVESOFT, host)
        for host in {h for _, h in self.hosts}:
            self.assertTrue(self.daemon.wait_log("Remove soft from update service:" + host, 5))
        remover.close()
        for program in {p for p, _ in self.hosts}:
            program.close()

    def folder(self, name):
        """A program folder of this case, closed to group and others."""
        path = os.path.join(self.daemon.dir, name)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, 0o755)
        return path

    def program(self, **kwargs):
        return peers.Program(self.daemon.command_key, self.daemon.port, **kwargs)

    def register(self, program, host, ver, guard=3, **fields):
        """Registers a program checked and probed every second; the item."""
        item = peers.item(host, program.port, ver=ver, guard=guard, interval=1, ginterval=1,
                          **fields)
        # An earlier program's update may be unpacking its package on the daemon's loop
        # meanwhile, which on a crowded machine under the sanitizers takes seconds.
        answer = program.register(item, timeout=20)
        self.assertEqual(answer and answer.get("data"), b"ok", answer)
        self.hosts.append((program, host))
        return item

    def install(self, name, program, ver, guard=3):
        """A program folder with the program's executable at ver, registered; its folder."""
        folder = self.folder(name)
        host = os.path.join(folder, "program")
        item = peers.item(host, program.port, ver=ver, guard=guard, interval=1, ginterval=1)
        packages.install_program(folder, self.daemon, item, ver)
        self.register(program, host, ver, guard)
        return folder

    def update_answer(self, level, path, ver):
        return json.dumps({"ver": ver, "level": level, "urls": [self.packages.url(path)]})

    def wait_log(self, text, timeout=15):
        self.assertTrue(self.daemon.wait_log(text, timeout),
                        "not in the log: %s\n%s" % (text, self.daemon.log()[-4000:]))

    def assert_probing_goes_on(self, program, more=2, timeout=10):
        before = program.probes()
        self.assertTrue(wait_until(lambda: program.probes() >= before + more, timeout),
                        "probing stopped")
