"""What bounds an update against the real daemon: relative redirections are followed, a
package server that trickles its answer is cut off, and a package's Lua script can
neither end the daemon nor keep it from stopping (SIGTERM ends the script's process
with the daemon). Peers over loopback: the family's servers and guarded programs of
peers.py, package servers of packages.py and a trickling HTTP server of this file."""
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import packages
import peers
from daemon_harness import process_gone, wait_until
from update_bed import UpdateBed

# The download's bound on a slow answer: fewer than 1024 bytes in 30 seconds end it.
TRICKLE_ENDS_WITHIN = 35
STOP_WITHIN = 5
ECHO_GAP_LIMIT = 0.5


def lua_chunk(source):
    """The script as the family's packages carry it: precompiled by luac5.2 (the daemon
    also takes a text chunk, which stands in where luac5.2 is missing)."""
    luac = shutil.which("luac5.2")
    if not luac:
        return source.encode()
    folder = tempfile.mkdtemp(prefix="orv-lua-")
    try:
        path = os.path.join(folder, "script.lua")
        with open(path, "w") as f:
            f.write(source)
        subprocess.run([luac, "-o", path + ".bin", path], check=True)
        with open(path + ".bin", "rb") as f:
            return f.read()
    finally:
        shutil.rmtree(folder)


class TrickleServer:
    """An HTTP server on 127.0.0.1: to every request it sends head at once, then the bytes
    of body one at a time, pause seconds apart, and then holds the connection. It keeps
    when each request came and when its client closed the connection."""

    def __init__(self, head=b"", body=b"", pause=5.0):
        self.head = head
        self.body = body
        self.pause = pause
        self.arrived = []
        self.closed = []
        self.stopping = threading.Event()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def _accept(self):
        while not self.stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            thread = threading.Thread(target=self._serve, args=(connection,), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _serve(self, connection):
        with connection:
            request = b""
            connection.settimeout(10)
            try:
                while b"\r\n\r\n" not in request:
                    chunk = connection.recv(4096)
                    if not chunk:
                        return
                    request += chunk
                self.arrived.append(time.monotonic())
                connection.sendall(self.head)
                for n in range(len(self.body)):
                    if self._client_left(connection, self.pause):
                        return
                    connection.sendall(self.body[n:n + 1])
                while not self._client_left(connection, 0.2):
                    if self.stopping.is_set():
                        return
            except OSError:
                self.closed.append(time.monotonic())

    def _client_left(self, connection, seconds):
        """Waits up to seconds; True (and kept) once the client has closed."""
        readable, _, _ = select.select([connection], [], [], seconds)
        if readable and not connection.recv(4096):
            self.closed.append(time.monotonic())
            return True
        return self.stopping.is_set()

    def close(self):
        self.stopping.set()
        self.listener.close()
        for thread in self.threads:
            thread.join(timeout=10)


class EchoWatch:
    """Echoes the daemon one after the other from a socket of its own while it runs;
    gap() is the longest time between two answers (or from the start to the first)."""

    def __init__(self, daemon):
        self.program = peers.Program(daemon.command_key, daemon.port)
        self.answers = [time.monotonic()]
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            if self.program.request(peers.ACTION_UPSERVICE_ECHO, "gap", timeout=2):
                self.answers.append(time.monotonic())
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join(timeout=5)
        self.program.close()
        self.answers.append(time.monotonic())
        return max(b - a for a, b in zip(self.answers, self.answers[1:]))


class LimitsTest(UpdateBed):
    def test_relative_locations_are_followed(self):
        body = packages.build_package([("relative.txt", "followed", 0o644)])
        self.packages.redirect("/rel/a/first.zip", "other.zip")
        self.packages.redirect("/rel/a/other.zip", "../c.zip")
        self.packages.redirect("/rel/c.zip", "?y=2")
        self.packages.add("/rel/c.zip?y=2", body)
        folder = self.folder("relative")
        self.node.plan(3000, latest=3001, update=self.update_answer(0x02, "/rel/a/first.zip", 3001))
        program = self.program()
        self.register(program, os.path.join(folder, "program"), 3000)
        self.wait_log("[INFO]: Copy success from:" + os.path.join(folder, "temp"))
        with open(os.path.join(folder, "relative.txt")) as f:
            self.assertEqual(f.read(), "followed")
        self.assertEqual([len(self.packages.requests(p)) for p in
                          ("/rel/a/first.zip", "/rel/a/other.zip", "/rel/c.zip", "/rel/c.zip?y=2")],
                         [1, 1, 1, 1])
        self.assertTrue(wait_until(lambda: packages.work_files_left(folder) == [], 5))
        self.assert_probing_goes_on(program)

    def test_a_trickling_package_server_ends_the_download_and_the_loop_keeps_serving(self):
        head = b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"
        servers = {
            "headers": TrickleServer(body=head + b"x" * 100),
            "body": TrickleServer(head=head, body=b"x" * 100),
        }
        echoes = EchoWatch(self.daemon)
        try:
            cases = []
            for n, (name, server) in enumerate(sorted(servers.items())):
                ver = 3100 + 10 * n
                folder = self.folder("trickle-" + name)
                url = server.url("/%s.zip" % name)
                answer = '{"ver":%d,"level":2,"urls":["%s"]}' % (ver + 1, url)
                self.node.plan(ver, latest=ver + 1, update=answer)
                program = self.program()
                self.register(program, os.path.join(folder, "program"), ver)
                cases.append((name, server, folder, url, program))
            for name, server, folder, url, program in cases:
                self.assertTrue(wait_until(lambda: server.arrived, 15), name + ": no request")
                ended = wait_until(lambda: server.closed, server.arrived[0] +
                                   TRICKLE_ENDS_WITHIN - time.monotonic())
                self.assertTrue(ended, "%s: the download still runs after %d s" %
                                (name, TRICKLE_ENDS_WITHIN))
                self.wait_log("[ERROR]: Response too slow,url:%s,less than 1024 bytes in "
                              "30000 ms" % url, 5)
                self.assertTrue(wait_until(lambda: packages.work_files_left(folder) == [], 5),
                                packages.work_files_left(folder))
            self.assertEqual(self.daemon.log().count("[ERROR]: Download update file failed:"), 2)
            for name, server, folder, url, program in cases:
                self.assert_probing_goes_on(program)
                self.assertEqual(len(server.arrived), 1, name + ": not downloaded again")
        finally:
            gap = echoes.stop()
            for server in servers.values():
                server.close()
        self.assertLess(gap, ECHO_GAP_LIMIT, "echoes went unanswered meanwhile")

    def test_a_script_calling_os_exit_fails_the_update_and_the_daemon_goes_on(self):
        shell = 'echo ran > "$(dirname "$0")/../shell-ran"\n'
        cases = [
            # (folder, the script, whether the update goes on to its shell script)
            ("lua-exit", "os.exit(3)\n", False),
            ("lua-good", "io.open(getUpdateContext():dir() .. '/lua-ran', 'w'):close()\n", True),
        ]
        programs = []
        for n, (name, script, _) in enumerate(cases):
            ver = 3200 + 10 * n
            path = "/%s.zip" % name
            self.packages.add(path, packages.build_package([
                ("update.lua.bin", lua_chunk(script), 0o644),
                ("update.shell.bin", shell, 0o644)]))
            self.node.plan(ver, latest=ver + 1, update=self.update_answer(0x0C, path, ver + 1))
            program = self.program()
            self.register(program, os.path.join(self.folder(name), "program"), ver)
            programs.append(program)
        self.wait_log("Execute script failed: os.exit is not available to update scripts.")
        self.wait_log("[ERROR]: Execute lau script failed:update.lua.bin")
        self.assertTrue(self.daemon.running(), "the daemon ended")
        self.assertTrue(peers.wait_answering(self.daemon, timeout=5), "echoes go unanswered")
        for (name, _, goes_on), program in zip(cases, programs):
            folder = os.path.join(self.daemon.dir, name)
            self.assertEqual(bool(wait_until(
                lambda: os.path.exists(os.path.join(folder, "shell-ran")), 10 if goes_on else 2)),
                goes_on, name)
            self.assertTrue(wait_until(lambda: packages.work_files_left(folder) == [], 5),
                            packages.work_files_left(folder))
            self.assert_probing_goes_on(program)
        self.assertTrue(os.path.exists(os.path.join(self.daemon.dir, "lua-good", "lua-ran")))


class StopBed(UpdateBed):
    """A daemon for one case, which stops it with SIGTERM while an update is under way."""

    def tearDown(self):
        for program in {p for p, _ in self.hosts}:
            program.close()

    def start_update(self, entries, level, url=None):
        """Offers an update of level whose package holds entries, from url when given;
        the program folder."""
        if url is None:
            self.packages.add("/stop.zip", packages.build_package(entries))
            url = self.packages.url("/stop.zip")
        self.node.plan(3300, latest=3301,
                       update='{"ver":3301,"level":%d,"urls":["%s"]}' % (level, url))
        folder = self.folder("stop")
        self.register(self.program(), os.path.join(folder, "program"), 3300)
        return folder

    def assert_stops_within(self, seconds):
        status = self.daemon.stop(signal.SIGTERM, timeout=seconds)
        self.assertEqual(status, 0, "still running %d s after SIGTERM:\n%s" %
                         (seconds, self.daemon.log()[-3000:]))
        self.assertRegex(self.daemon.log(), r"\n\d+ warnings\n\d+ errors\n$")


# The Lua text that writes the script's process id into the file "running" of its folder.
WRITE_PID = ("io.open(getUpdateContext():dir() .. '/running', 'w')"
             ":write(io.open('/proc/self/stat'):read('*n')):close()\n")


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read())
    except (FileNotFoundError, ValueError):
        return None


class StopDuringABusyScriptTest(StopBed):
    def test_sigterm_ends_a_script_that_never_returns(self):
        folder = self.start_update(
            [("update.lua.bin", lua_chunk(WRITE_PID + "while true do end\n"), 0o644)], 0x04)
        running = os.path.join(folder, "running")
        self.assertTrue(wait_until(lambda: read_pid(running), 15), self.daemon.log()[-3000:])
        self.assert_stops_within(STOP_WITHIN)
        self.assertTrue(wait_until(lambda: process_gone(read_pid(running)), 5),
                        "the script's process ended with the daemon")


class StopDuringAScriptsWaitTest(StopBed):
    def test_sigterm_ends_a_script_waiting_for_an_answer(self):
        silent = TrickleServer()
        try:
            script = ("local request = velmorahttp.new()\n"
                      "request:setTimeout(1000)\n"
                      "request:get('%s')\n" % silent.url("/answer"))
            self.start_update([("update.lua.bin", lua_chunk(script), 0o644)], 0x04)
            self.assertTrue(wait_until(lambda: silent.arrived, 15), self.daemon.log()[-3000:])
            self.assert_stops_within(STOP_WITHIN)
            self.assertTrue(wait_until(lambda: silent.closed, 5),
                            "the script's request ended with the daemon")
        finally:
            silent.close()


class StopDuringADownloadTest(StopBed):
    def test_sigterm_ends_the_daemon_during_a_trickling_download(self):
        server = TrickleServer(body=b"HTTP/1.1 200 OK\r\n")
        try:
            self.start_update([], 0x02, url=server.url("/pkg.zip"))
            self.assertTrue(wait_until(lambda: server.arrived, 15), self.daemon.log()[-3000:])
            self.assert_stops_within(STOP_WITHIN)
        finally:
            server.close()


if __name__ == "__main__":
    import unittest
    unittest.main()
