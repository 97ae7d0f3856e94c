"""The reader of a started program's output says what it is: its command line names the
daemon's executable, start-output and the program, whatever name the daemon was started
under; only the daemon itself carries the daemon's name as its process name (what
pgrep -x matches)."""
import os
import unittest

import management
import peers
from daemon_harness import Daemon, EXE_NAME, all_pids, process_gone, wait_until


def read_proc(pid, name):
    """/proc/<pid>/<name> as bytes; b"" once the process has gone."""
    try:
        with open("/proc/%d/%s" % (pid, name), "rb") as f:
            return f.read()
    except OSError:
        return b""


def readers():
    """The processes named start-output."""
    return [pid for pid in all_pids() if read_proc(pid, "comm") == b"start-output\n"]


class StartOutputTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon()
        self.program = None
        self.started = None

    def tearDown(self):
        if self.started:
            self.daemon.kill(self.started)
        if self.program:
            self.program.close()
        self.daemon.close()

    def test_the_reader_of_a_start_shows_start_output_with_the_daemon_under_a_short_name(self):
        self.assertIsNotNone(self.daemon.start_running(argv0="u"))
        self.assertTrue(peers.wait_answering(self.daemon))
        folder = os.path.join(self.daemon.dir, "program folder")
        os.mkdir(folder, 0o755)
        host = os.path.join(folder, "program")
        pid_file = os.path.join(folder, "pid")
        with open(host, "w") as f:
            f.write('#!/bin/sh\necho $$ > "%s"\nexec sleep 30\n' % pid_file)
        os.chmod(host, 0o755)
        self.program = peers.Program(self.daemon.command_key, self.daemon.port)
        item = peers.item(host, self.program.port, sid=4, guard=2)
        self.assertEqual(self.program.register(item)["data"], b"ok")
        # A web front end's restart is answered at once, and its start comes 2 s later.
        reply = management.Client(self.daemon).get("/restartService?sid=4")
        self.assertEqual(reply.get("errorcode"), 0, reply)
        self.assertTrue(wait_until(lambda: os.path.exists(pid_file), 10), self.daemon.log())
        with open(pid_file) as f:
            self.started = int(f.read())
        found = wait_until(readers, 5)
        self.assertEqual(len(found), 1, "one reader for the one start")
        reader = found[0]
        # ps shows "orvantis_update: start-output of <program>"; the program is an argument of
        # its own, so that the first names no program (pidof matches its last path name).
        self.assertEqual(read_proc(reader, "cmdline").rstrip(b"\0").split(b"\0"),
                         [("%s: start-output of" % EXE_NAME).encode(), host.encode()],
                         "nothing of the daemon's command line is left")
        daemon = self.daemon.proc.pid
        self.assertEqual(read_proc(daemon, "cmdline"), b"u\0--debug\0", "the daemon's own stays")
        self.assertEqual([pid for pid in all_pids()
                          if read_proc(pid, "comm") == (EXE_NAME + "\n").encode()], [daemon])
        # It ends with the program's side of its pipe.
        self.daemon.kill(self.started)
        self.started = None
        self.assertTrue(wait_until(lambda: process_gone(reader), 5))


if __name__ == "__main__":
    unittest.main()
