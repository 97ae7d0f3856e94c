"""The whole road of an update against the real daemon: version check, update request,
download, unpack, the stop request, the copy, the package's Lua and shell scripts, the
restart of the program and its registration with the new version; a failed script; a
program that never answers the stop request."""
import os
import threading
import time

import packages
import peers
from daemon_harness import wait_until
from update_bed import UpdateBed

# Appends what the update context says to the program folder's journal, and whether the
# copy came first.
LUA_SCRIPT = """local c = getUpdateContext()
local copied = io.open(c:dir() .. "/data.txt")
local f = assert(io.open(c:dir() .. "/journal.txt", "a"))
f:write("lua ", c:dir(), " ", c:temp(), " ", c:level(), " ", c:sid(), " ", c:version(), " ",
        c:oldversion(), " ", c:executable(), " ", copied and copied:read("*a") or "not copied",
        "\\n")
f:close()
"""
SHELL_SCRIPT = 'echo shell >> "$(dirname "$0")/../journal.txt"\n'


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class UpdateRoadTest(UpdateBed):
    def journaling_program(self, folder_name, **kwargs):
        """A program whose stop requests and restart notices go into the journal of the
        folder folder_name, in the order they come."""
        path = os.path.join(self.daemon.dir, folder_name, "journal.txt")

        def note(command):
            line = "stop" if command.get("data") == peers.STOP_REQUEST else "notice"
            with open(path, "a") as f:
                f.write(line + "\n")
        return self.program(on_notice=note, **kwargs)

    def test_a_whole_update_replaces_the_program_and_restarts_it(self):
        program = self.journaling_program("road")
        package = packages.build_package([
            ("program", packages.program_script(101), 0o755),
            ("data.txt", "new data", 0o644),
            ("lib/more.txt", "more", 0o644),
            ("update.lua.bin", LUA_SCRIPT, 0o644),
            ("update.shell.bin", SHELL_SCRIPT, 0o644),
        ])
        self.packages.add("/road.zip", package)
        self.node.plan(100, latest=101, update=self.update_answer(0x0F, "/road.zip", 101))
        folder = self.install("road", program, 100)
        host = os.path.join(folder, "program")

        self.wait_log("Received service echo,so restart success!", 20)
        self.assertTrue(wait_until(lambda: '"ver":101' in (self.daemon.items_file() or ""), 5),
                        "registered again with the new version")
        temp = os.path.join(folder, "temp")
        # The notice follows the end of the start, which may come after the registration.
        wait_until(lambda: len(packages.journal(folder)) >= 5, 5)
        self.assertEqual(packages.journal(folder), [
            "stop",
            "lua %s %s 15 1 101 100 %s new data" % (folder, temp, host),
            "shell",
            "start 101",
            "notice",
        ], self.daemon.log()[-4000:])
        with open(os.path.join(folder, "lib", "more.txt")) as f:
            self.assertEqual(f.read(), "more")
        self.assertEqual(os.stat(host).st_mode & 0o777, 0o755, "still executable")
        self.assertEqual(packages.work_files_left(folder), [])
        self.assertEqual(len(self.packages.requests("/road.zip")), 1)
        self.assertEqual(program.stop_requests(), 1)
        self.assert_probing_goes_on(program)
        log = self.daemon.log()
        self.assertIn("[INFO]: Found new version:101,will update now!", log)
        self.assertIn("[INFO]: Copy success from:%s,to:%s" % (temp, folder), log)

    @staticmethod
    def started_after_stop(folder, ver):
        lines = packages.journal(folder)
        return "stop" in lines and "start %d" % ver in lines[lines.index("stop"):]

    def test_a_failed_shell_script_fails_the_update_and_the_program_runs_again(self):
        package = packages.build_package([("update.shell.bin", "echo failing\nexit 3\n", 0o644)])
        self.packages.add("/exit3.zip", package)
        folders = {}
        for guard, ver in ((3, 200), (1, 210)):
            self.node.plan(ver, latest=ver + 1, update=self.update_answer(0x09, "/exit3.zip", ver + 1))
            name = "exit3-guard%d" % guard
            folders[guard] = self.install(name, self.journaling_program(name), ver, guard)
        for guard, ver in ((3, 200), (1, 210)):
            # Started again after the stop; the restart's notice may follow the start.
            self.assertTrue(wait_until(lambda: self.started_after_stop(folders[guard], ver), 20),
                "guard %d: %s\n%s" % (guard, packages.journal(folders[guard]),
                                      self.daemon.log()[-4000:]))
        self.assertIn("[ERROR]: execute shell failed,exit status:3", self.daemon.log())
        self.wait_log("Will not restart service due to NO guard the service:" +
                      os.path.join(folders[1], "program"))
        self.wait_log("[INFO]: Started the service once after the update:" +
                      os.path.join(folders[1], "program"))
        for folder in folders.values():
            self.assertEqual(packages.work_files_left(folder), [])

    def test_an_unanswered_stop_request_ends_in_time_and_the_daemon_goes_on(self):
        program = self.program(answer_stops=False)
        self.packages.add("/silent.zip", packages.build_package([("silent.txt", "s", 0o644)]))
        self.node.plan(300, latest=301, update=self.update_answer(0x03, "/silent.zip", 301))
        folder = self.install("silent", program, 300)
        self.assertTrue(wait_until(lambda: program.stop_requests() == 1, 15), self.daemon.log()[-3000:])
        asked = time.monotonic()
        cpu_before = cpu_seconds(self.daemon.proc.pid)

        echoes = {"sent": 0, "answered": 0}
        done = threading.Event()

        def echo():
            prober = self.program()
            while not done.is_set():
                echoes["sent"] += 1
                if prober.request(peers.ACTION_UPSERVICE_ECHO, "still there", timeout=1):
                    echoes["answered"] += 1
                time.sleep(0.5)
            prober.close()
        thread = threading.Thread(target=echo)
        thread.start()
        try:
            copied = wait_until(lambda: os.path.exists(os.path.join(folder, "silent.txt")), 30)
            waited = time.monotonic() - asked
        finally:
            done.set()
            thread.join(timeout=5)
        cpu = cpu_seconds(self.daemon.proc.pid) - cpu_before
        self.assertTrue(copied, self.daemon.log()[-3000:])
        self.assertLess(waited, 25)
        self.assertGreater(echoes["sent"], 10)
        self.assertEqual(echoes["answered"], echoes["sent"], "echoes answered during the wait")
        # A wait that spun would take one core for all of it.
        self.assertLess(cpu, 0.25 * waited, "CPU during the wait: %.2f s of %.1f s" % (cpu, waited))
        # The exchange's own time-out and the wait's bound end at about the same time.
        log = self.daemon.log()
        self.assertTrue("[ERROR]: update_stop_response failed:" in log or
                        "[ERROR]: Wait failed:no answer to the stop request within the bound" in log)
        self.wait_log("Received service echo,so restart success!")


if __name__ == "__main__":
    import unittest
    unittest.main()
