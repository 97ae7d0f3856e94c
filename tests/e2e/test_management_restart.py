""""/restartService" against the real daemon: the credentials of a client (plain and
enciphered stored passwords) and of a terminal, the limit of failed user checks per
address, the deferred restart of a web front end, a restart ended by the program's
registration and one ended after the eleven starts, the refusal while a restart is under
way, and restarts of a program whose probe was answered with an error and of one that
answers nothing. A daemon without node servers answers "/checkUpdate" and "/updateNow"
with 108 at once. No password reaches the log. A management port in use fails the
start."""
import os
import signal
import socket
import threading
import unittest

import management
import packages
import peers
from daemon_harness import Daemon, process_gone, write_ini, wait_until
from management import failure, get_request

PASSWORD = "s3cret-Pass"
SILENT_PROGRAM = '#!/bin/sh\necho start >> "$(dirname "$0")/journal.txt"\n'
# Stays in the foreground and never registers again; its journal line names its process.
FOREGROUND_PROGRAM = '#!/bin/sh\necho "start $$" >> "$(dirname "$0")/journal.txt"\nexec sleep 60\n'


class RestartTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # No server of the family answers, so no node server is ever known.
        cls.daemon = Daemon(config={"System": {"loglevel": 0}})
        try:
            if cls.daemon.start_running() is None:
                raise AssertionError("the daemon did not start:\n" + cls.daemon.log())
            if not peers.wait_answering(cls.daemon):
                raise AssertionError("the daemon does not answer")
        except Exception:
            cls.daemon.close()
            raise
        cls.client = management.Client(cls.daemon)
        cls.cipher = management.PageCipher(cls.daemon)
        cls.programs = []

    @classmethod
    def tearDownClass(cls):
        for program in cls.programs:
            program.close()
        log = cls.daemon.log()
        cls.daemon.close()
        for secret in (PASSWORD, "wrong-" + PASSWORD):
            assert secret not in log, "a password in the log"

    def install(self, name, sid, guard=3, script=None, state=0, ginterval=300, **answers):
        """A program folder with its executable, registered as kind sid and probed every
        ginterval seconds by a program that answers as answers say (peers.Program), once
        its state is state; (folder, host, program)."""
        program = peers.Program(self.daemon.command_key, self.daemon.port, **answers)
        self.programs.append(program)
        folder = os.path.join(self.daemon.dir, name)
        host = os.path.join(folder, "program")
        item = peers.item(host, program.port, sid=sid, guard=guard, ginterval=ginterval)
        packages.install_program(folder, self.daemon, item, 10014)
        if script:
            with open(host, "w") as f:
                f.write(script)
        answer = program.register(item)
        self.assertEqual(answer and answer.get("data"), b"ok", answer)
        self.assertTrue(wait_until(lambda: self.status(host).get("state") == state, 10),
                        self.status(host))
        return folder, host, program

    def query(self, host):
        return "host=" + self.cipher.encipher(host).replace("=", "%3D")

    def status(self, host):
        return self.client.get("/queryUpdateStatus?" + self.query(host))

    def restart(self, host, source="127.0.0.1", **params):
        """The reply to a restart of host asked from the loopback address source."""
        target = "/restartService?" + self.query(host) + "".join(
            "&%s=%s" % (k, management.percent(v)) for k, v in params.items())
        return self.client.raw(get_request(target), timeout=40, source=source)

    def restart_ignoring_reply(self, host):
        try:
            self.restart(host)
        except OSError:
            pass  # the daemon ended first

    def test_no_node_server_gives_108_at_once(self):
        _, host, _ = self.install("offline", sid=3)
        self.assertEqual(self.client.get("/checkUpdate?" + self.query(host)), failure(108))
        self.assertEqual(self.client.get("/updateNow?" + self.query(host)), failure(108))

    def test_client_credentials(self):
        plain_folder, plain_host, _ = self.install("client-plain", sid=1)
        write_ini(os.path.join(plain_folder, "config.ini"),
                  {"User": {"username": "admin", "password": PASSWORD, "plainpass": 1}})
        ciphered_folder, ciphered_host, _ = self.install("client-ciphered", sid=1)
        stored = self.cipher.encipher(PASSWORD)
        write_ini(os.path.join(ciphered_folder, "config.ini"),
                  {"User": {"username": "admin", "password": stored}})
        bare_folder, bare_host, _ = self.install("client-no-config", sid=1)
        refused = management.expected_reply(failure(8))
        cases = [
            # (host, parameters)
            (plain_host, {}),
            (plain_host, {"password": PASSWORD}),
            (plain_host, {"username": "admin"}),
            (plain_host, {"username": "Admin", "password": PASSWORD}),
            (plain_host, {"username": "admin", "password": "wrong-" + PASSWORD}),
            (plain_host, {"username": "admin", "password": PASSWORD[:-1]}),
            (ciphered_host, {"username": "admin", "password": stored}),
            (bare_host, {"username": "admin", "password": PASSWORD}),
        ]
        # Each from an address of its own: five failures stop an address's checks.
        for n, (host, params) in enumerate(cases):
            source = "127.0.1.%d" % (n + 1)
            self.assertEqual(self.restart(host, source, **params), refused, (host, params))
        log = self.daemon.log()
        for line in ("[WARNING]: Params has no 'username' field,valid false.",
                     "[WARNING]: Input password is empty,valid false",
                     "[WARNING]: username not matched,input:Admin",
                     "[WARNING]: Password not match,valid false",
                     "[ERROR]: Start client failed due to wrong password or username.",
                     '[ERROR]: Can not find config:"%s/config.ini"' % bare_folder):
            self.assertIn(line, log)
        # The right ones: the program is stopped, started again and registers.
        for folder, host in ((plain_folder, plain_host), (ciphered_folder, ciphered_host)):
            reply = self.restart(host, username="admin", password=PASSWORD)
            self.assertEqual(reply, management.expected_reply({"success": True, "errorcode": 0}))
            self.assertEqual(packages.journal(folder), ["start 10014"])

    def test_five_failed_user_checks_stop_the_checks_of_that_address(self):
        folder, host, _ = self.install("guessed", sid=1)
        write_ini(os.path.join(folder, "config.ini"),
                  {"User": {"username": "admin", "password": PASSWORD, "plainpass": 1}})
        refused = management.expected_reply(failure(8))
        guesser = "127.0.2.1"
        for n in range(5):
            guess = "wrong-%s-%d" % (PASSWORD, n)
            self.assertEqual(self.restart(host, guesser, username="admin", password=guess),
                             refused, n)
        # Within the minute the right password is not even compared from that address.
        for _ in range(3):
            self.assertEqual(self.restart(host, guesser, username="admin", password=PASSWORD),
                             refused)
        self.assertEqual(packages.journal(folder), [])
        warning = "[WARNING]: Too many failed user checks,refuse the address for a while:" \
                  + guesser + "\n"
        self.assertEqual(self.daemon.log().count(warning), 1)
        # Another address is checked as before.
        self.assertEqual(self.restart(host, "127.0.2.2", username="admin", password=PASSWORD),
                         management.expected_reply({"success": True, "errorcode": 0}))
        self.assertEqual(packages.journal(folder), ["start 10014"])

    def test_restart_of_a_program_whose_probe_was_answered_with_an_error(self):
        folder, host, program = self.install("probe-error", sid=6, ginterval=1)
        program.answer_probes = 5
        self.assertTrue(wait_until(lambda: self.status(host).get("state") == 5, 10),
                        self.status(host))
        self.assertEqual(self.restart(host), management.expected_reply(
            {"success": True, "errorcode": 0}))
        self.assertEqual(packages.journal(folder), ["start 10014"])
        self.assertEqual(program.stop_requests(), 1)

    def test_restart_of_a_silent_program_supersedes_its_probe(self):
        # It answers neither probes nor the stop request: the probe stays in flight.
        folder, host, program = self.install("unanswering", sid=6, ginterval=1, state=-99,
                                             answer_probes=False, answer_stops=False)
        self.assertEqual(self.restart(host), management.expected_reply(
            {"success": True, "errorcode": 0}))
        self.assertEqual(packages.journal(folder), ["start 10014"])
        self.assertEqual(program.stop_requests(), 1)

    def test_terminal_without_its_user_file(self):
        folder, host, _ = self.install("terminal", sid=2)
        write_ini(os.path.join(folder, "config.ini"), {"System": {"mgruser": "users.json"}})
        self.assertEqual(self.restart(host, username="admin", password=PASSWORD),
                         management.expected_reply(failure(8)))
        self.assertIn('[ERROR]: Can not find json file:"%s/users.json"' % folder,
                      self.daemon.log())
        self.assertIn("[ERROR]: Start terminal failed due to wrong password or username.",
                      self.daemon.log())

    def test_deferred_restart_of_a_web_front_end(self):
        folder, host, program = self.install("front-end", sid=4)
        self.assertEqual(self.restart(host), management.expected_reply(
            {"success": True, "errorcode": 0}))
        # Until the deferred start has run, another restart is refused.
        self.assertEqual(self.client.json(self.restart(host))["errorcode"], -85)
        self.assertEqual(packages.journal(folder), [])
        self.assertTrue(wait_until(lambda: packages.journal(folder) == ["start 10014"], 6))
        self.assertEqual(program.stop_requests(), 0)

    def test_restart_ended_after_the_eleven_starts(self):
        folder, host, program = self.install("silent", sid=6, script=SILENT_PROGRAM)
        replies = []
        thread = threading.Thread(target=lambda: replies.append(self.restart(host)))
        thread.start()
        self.assertTrue(wait_until(lambda: packages.journal(folder), 10))
        # While it runs, a further restart is refused with the state.
        self.assertEqual(self.client.json(self.restart(host))["errorcode"], -85)
        thread.join(30)
        self.assertEqual(replies, [management.expected_reply(failure(1))])
        self.assertEqual(packages.journal(folder), ["start"] * 11)
        self.assertEqual(program.stop_requests(), 1)

    def test_a_second_restart_ends_the_instance_that_the_first_left_running(self):
        folder, host, _ = self.install("foreground", sid=6, script=FOREGROUND_PROGRAM)
        self.addCleanup(end_journal_processes, folder)
        # Its first start stays: the other ten are skipped, and no registration comes.
        self.assertEqual(self.restart(host), management.expected_reply(failure(1)))
        self.assertEqual(len(packages.journal(folder)), 1)
        first = int(packages.journal(folder)[0].split()[1])
        # The second one's reply (after its eleven polls) is not waited for.
        threading.Thread(target=self.restart_ignoring_reply, args=(host,), daemon=True).start()
        skipped = "[WARNING]: The last start still runs, so skip this start of:" + host + "\n"
        self.assertEqual(self.daemon.log().count(skipped), 10)
        # The second restart's stop is answered (by the test's socket): the first instance has
        # 10 s to end by itself, then the restart ends it (SIGTERM), and only then starts anew.
        self.assertTrue(wait_until(lambda: len(packages.journal(folder)) > 1, 20),
                        self.daemon.log()[-3000:])
        self.assertIn("[INFO]: The program answered the stop,wait for it to end:" + host
                      + ",the daemon's own start\n", self.daemon.log())
        self.assertTrue(process_gone(first), "the first instance still runs beside the second")
        self.assertEqual(len(packages.journal(folder)), 2)
        self.assertIn("[WARNING]: The last start still runs, so end it before this restart of:"
                      + host + "\n", self.daemon.log())


def end_journal_processes(folder):
    """Ends the processes that the journal's "start <pid>" lines name."""
    for line in packages.journal(folder):
        try:
            os.kill(int(line.split()[1]), signal.SIGKILL)
        except (IndexError, ValueError, ProcessLookupError):
            pass


class ListenerStartTest(unittest.TestCase):
    def test_a_management_port_in_use_fails_the_start(self):
        daemon = Daemon()
        self.addCleanup(daemon.close)
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", daemon.port))
        holder.listen(1)
        daemon.start()
        self.assertEqual(daemon.wait_exit(10), 0)
        self.assertIn("Auto update start failed!\n", daemon.stdout())
        self.assertIn("[ERROR]: Bind failed:", daemon.log())
