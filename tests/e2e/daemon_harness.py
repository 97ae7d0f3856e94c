"""Runs the real daemon binary from a temporary folder of its own.

Each Daemon copies the executable into a fresh folder, writes its config.ini
beside it (with a free port), starts it, and stops it by its own process id. A
daemon that detached is found by its executable's path (unique to its folder)
and is ended by its own process id too.
"""
import contextlib
import ctypes
import fcntl
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BINARY = os.environ.get("ORV_DAEMON", "")
EXE_NAME = "orvantis_update"
# In /run, where only root writes: private to a test run in namespaces of its own
# (tests/e2e/isolated), machine-wide otherwise.
MACHINE_LOCK = "/run/orvantis-e2e.lock"
_machine_lock = None
# The daemon's machine-wide single-instance lock: a POSIX shared-memory object that the
# running daemon holds with an exclusive flock.
INSTANCE_LOCK = "/dev/shm/5C3E9A71-2B4D-4F86-A1E7-93D0B6C8F214"
PR_SET_CHILD_SUBREAPER = 36
_subreaper = None


def hold_machine_lock():
    """Serialises daemon tests machine-wide (the namespaces of tests/e2e/isolated are a
    machine of their own), across test runs and build trees: the daemon's single-instance
    lock is machine-wide. Held until this process ends."""
    global _machine_lock
    if _machine_lock is None:
        _machine_lock = open(MACHINE_LOCK, "a")
        fcntl.flock(_machine_lock, fcntl.LOCK_EX)


def become_subreaper():
    """Makes this process the reaper of its orphaned descendants, so that a detached
    daemon's exit status can be collected here."""
    global _subreaper
    if _subreaper is None:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER) failed")
        _subreaper = True


def lock_exists():
    return os.path.exists(INSTANCE_LOCK)


def fd_targets(pid):
    """{descriptor number: target} of a process; empty when it is gone."""
    targets = {}
    base = "/proc/%d/fd" % pid
    try:
        names = os.listdir(base)
    except OSError:
        return targets
    for name in names:
        try:
            targets[int(name)] = os.readlink(os.path.join(base, name))
        except OSError:
            pass
    return targets


def lock_fds(pid):
    """The descriptors of pid that lead to the lock object."""
    return [fd for fd, target in fd_targets(pid).items() if target == INSTANCE_LOCK]


def holds_lock(pid):
    """True when pid has the lock object open (the daemon keeps it open while it runs)."""
    return bool(lock_fds(pid))


def holds_flock(pid):
    """True when a descriptor of pid to the lock object holds its flock. Read from the
    descriptor's fdinfo, which shows the flock whoever took it: /proc/locks, in a namespace
    of process ids of its own, leaves out a flock whose taker has ended (as the started
    process of a daemon that detached has)."""
    for fd in lock_fds(pid):
        try:
            with open("/proc/%d/fdinfo/%d" % (pid, fd)) as info:
                if any(line.startswith("lock:") and " FLOCK " in line for line in info):
                    return True
        except OSError:
            pass
    return False


def lock_held():
    """True when a live process holds the flock of the lock object. Read from /proc, so
    that looking never takes the lock from a daemon that is starting."""
    return lock_exists() and any(holds_flock(pid) for pid in all_pids())


def lock_holders():
    """Process ids that hold the instance lock: those that have its object open while its
    flock is held (the flock ends with the last of them)."""
    if not lock_held():
        return []
    return [pid for pid in all_pids() if holds_lock(pid)]


def remove_stale_lock():
    """Removes a lock object whose flock nobody holds (left by a killed daemon). The next
    start would take it over anyway; this keeps the machine as tests found it."""
    if lock_exists() and not lock_held():
        try:
            os.unlink(INSTANCE_LOCK)
        except FileNotFoundError:
            pass


def all_pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def pids_running(exe):
    """Live processes (zombies excluded) whose executable is exe."""
    found = []
    for pid in all_pids():
        try:
            if os.readlink("/proc/%d/exe" % pid) == exe:
                found.append(pid)
        except OSError:
            pass
    return found


def status_field(pid, name):
    """The first word of a field of /proc/PID/status ("Umask", "VmRSS", ...), or None."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split()[1]
    return None


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name: state, parent, ..."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def cpu_seconds(pid):
    """The CPU time of a process so far, user and system, in seconds."""
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def umask_of(pid):
    """The file mode creation mask of a process, as the text of /proc status."""
    return status_field(pid, "Umask")


def rss_kib(pid):
    """The resident memory of a process, in KiB."""
    return int(status_field(pid, "VmRSS"))


def zombie_children(pid):
    """Children of pid that have ended and were never reaped."""
    found = []
    for child in all_pids():
        try:
            fields = stat_fields(child)
        except OSError:
            continue
        if fields[0] == "Z" and int(fields[1]) == pid:
            found.append(child)
    return found


def process_gone(pid):
    """True when pid has ended (reaped, or a zombie)."""
    try:
        return stat_fields(pid)[0] == "Z"
    except OSError:
        return True


def reap(pid, timeout):
    """Waits for a descendant that was reparented to this process (the subreaper) to
    end; its exit status, or None when it did not end within timeout."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
        except ChildProcessError:
            # Not reparented yet: its parent, the intermediate process, still runs.
            if process_gone(pid) and not os.path.exists("/proc/%d" % pid):
                raise AssertionError("process %d ended elsewhere" % pid)
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.05)


def reap_quietly(pid):
    """Collects pid when it has ended and is a child of this process."""
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


def reap_orphans():
    """Collects the descendants that ended and were left to this subreaper; their exit
    statuses by process id."""
    statuses = {}
    for pid in zombie_children(os.getpid()):
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            continue
        if done:
            statuses[done] = os.waitstatus_to_exitcode(status)
    return statuses


def free_port():
    """A port number free for UDP and TCP on all addresses."""
    for _ in range(50):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("0.0.0.0", 0))
        port = udp.getsockname()[1]
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            tcp.bind(("0.0.0.0", port))
            return port
        except OSError:
            continue
        finally:
            tcp.close()
            udp.close()
    raise RuntimeError("no free port")


@contextlib.contextmanager
def blocking_udp_port(port):
    """Holds the UDP port on all addresses, so that the daemon's start fails."""
    blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    blocker.bind(("0.0.0.0", port))
    try:
        yield
    finally:
        blocker.close()


def write_ini(path, sections):
    with open(path, "w", encoding="utf-8") as f:
        for section, keys in sections.items():
            f.write("[%s]\n" % section)
            for key, value in keys.items():
                f.write("%s = %s\n" % (key, value))
            f.write("\n")


def wait_until(predicate, timeout, step=0.05):
    """Polls predicate until it is true or timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(step)


class Daemon:
    """One daemon in a folder of its own."""

    def __init__(self, config=None):
        if not BINARY:
            raise RuntimeError("ORV_DAEMON is not set")
        hold_machine_lock()
        remove_stale_lock()
        self.dir = tempfile.mkdtemp(prefix="orv-e2e-")
        self.exe = os.path.join(self.dir, EXE_NAME)
        shutil.copy2(BINARY, self.exe)
        self.port = free_port()
        # Discovery asks the loopback's discard port, where nothing answers, unless a test
        # names a server of its own: the built-in query servers are host names, and a test
        # never looks a name up. A privileged port is never another daemon's.
        silent = json.dumps(["127.0.0.1:9"])
        # The beds' programs are mostly sockets of the test process, which runs none of the
        # programs they name: their commands are taken without a process of the program.
        # A test of that rule sets program_check to None, which leaves the key out.
        sections = {"System": {"loglevel": 1, "servers": silent},
                    "Update": {"port": self.port, "program_check": 0}}
        for section, keys in (config or {}).items():
            sections.setdefault(section, {}).update(keys)
        for keys in sections.values():
            for key in [key for key, value in keys.items() if value is None]:
                del keys[key]
        self.config = sections
        write_ini(os.path.join(self.dir, "config.ini"), sections)
        # A throwaway key for the command body cipher, made for this daemon alone.
        self.command_key = secrets.token_hex(24).encode("ascii")
        write_ini(os.path.join(self.dir, "cipher.ini"),
                  {"Cipher": {"commandkey": self.command_key.decode("ascii"),
                              "passphrase": secrets.token_hex(8),
                              "salt": secrets.token_hex(5)}})
        self.proc = None
        # More address-sanitizer options for this daemon, each starting with ":".
        self.asan_options = ""
        self.daemon_pid = None
        self.intermediate_pid = None
        self.stdout_path = os.path.join(self.dir, "stdout.txt")

    def rewrite_config(self):
        """Writes config.ini again from self.config."""
        write_ini(os.path.join(self.dir, "config.ini"), self.config)

    @property
    def log_path(self):
        return os.path.join(self.dir, "Update.log")

    @property
    def items_path(self):
        return os.path.join(self.dir, "items.json")

    def items_file(self):
        """The items file's text, or None while there is none."""
        try:
            with open(self.items_path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def start(self, *args, debug=True, argv0=None, user=None):
        """Starts the executable with --debug (unless debug is False) and args; when
        user (a uid) is given, as that user, in the group of the same number alone."""
        become_subreaper()
        argv = [argv0 or self.exe] + (["--debug"] if debug else []) + list(args)
        out = open(self.stdout_path, "ab")
        as_user = {} if user is None else {"user": user, "group": user, "extra_groups": []}
        self.proc = subprocess.Popen(argv, executable=self.exe, cwd=self.dir, stdout=out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     env=self.environment(), **as_user)
        out.close()
        return self.proc

    def environment(self):
        """The daemon's environment: sanitizer reports go to files in its folder,
        since a detached daemon's standard streams lead to /dev/null."""
        env = dict(os.environ)
        report = "log_path=" + os.path.join(self.dir, "sanitizer")
        env["ASAN_OPTIONS"] = report + ":detect_leaks=1" + self.asan_options
        env["UBSAN_OPTIONS"] = report + ":print_stacktrace=1"
        return env

    def sanitizer_reports(self):
        """The text of every sanitizer report the daemon wrote."""
        texts = []
        for name in sorted(os.listdir(self.dir)):
            if name.startswith("sanitizer"):
                with open(os.path.join(self.dir, name), "rb") as f:
                    texts.append(f.read().decode("utf-8", "replace"))
        return "".join(texts)

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=10):
        """True once text appears in the log."""
        return bool(wait_until(lambda: text in self.log(), timeout))

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_exit(self, timeout=10):
        """The exit status, or None when the process still runs after timeout."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Sends sig to the process and returns its exit status (None if it stayed)."""
        if not self.running():
            return self.proc.returncode if self.proc else None
        os.kill(self.proc.pid, sig)
        return self.wait_exit(timeout)

    def start_running(self, *args, debug=True, user=None, argv0=None):
        """Starts in the foreground (debug) or as a daemon, under the name argv0 when given,
        and waits until the running process holds the lock and has opened its log; its
        process id, or None."""
        self.start(*args, debug=debug, user=user, argv0=argv0)
        if debug:
            pid = self.proc.pid
        elif self.wait_exit(10) == 0:
            pid = self.find_detached()
        else:
            return None
        if pid and wait_until(lambda: holds_lock(pid) and lock_held(), 10) and \
                self.wait_log("Log file created at:"):
            return pid
        return None

    def find_detached(self, timeout=10):
        """The process id of the detached daemon: it runs this folder's executable, in
        a session of its own that it does not lead; None when none shows up."""
        own_session = os.getsid(0)

        def detached():
            for pid in pids_running(self.exe):
                try:
                    session = os.getsid(pid)
                except OSError:
                    continue
                if session not in (pid, own_session):
                    return pid
            return None
        self.daemon_pid = wait_until(detached, timeout, step=0.005)
        if self.daemon_pid:
            # The session leader: the intermediate process, ended by now or soon.
            self.intermediate_pid = os.getsid(self.daemon_pid)
        return self.daemon_pid

    def stop_detached(self, sig=signal.SIGTERM, timeout=10):
        """Sends sig to the detached daemon by its pid; its exit status, or None when
        it still runs after timeout."""
        os.kill(self.daemon_pid, sig)
        return self.wait_detached_exit(timeout)

    def wait_detached_exit(self, timeout=10):
        """The detached daemon's exit status, None when it still runs after timeout."""
        return reap(self.daemon_pid, timeout)

    def wait_detached_end(self, timeout=10):
        """For a detached daemon that may end before it can be found: waits until no
        process runs this folder's executable and the log is closed; the exit statuses
        of the processes left to this subreaper (the daemon and its intermediate
        process), or None when one still runs after timeout."""
        if not wait_until(lambda: not pids_running(self.exe) and
                          re.search(r"\n\d+ errors\n$", self.log()), timeout):
            return None
        statuses = {}
        wait_until(lambda: statuses.update(reap_orphans()) or len(statuses) >= 2, 2)
        return statuses

    def kill(self, pid):
        """Ends pid at once (its lock object stays; the next start takes it over)."""
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            return
        wait_until(lambda: process_gone(pid), 10)

    def close_process(self):
        """Ends the started process by its own id, whatever state it is in."""
        if self.running():
            self.kill(self.proc.pid)
            self.proc.wait(timeout=10)

    def close(self):
        """Ends the processes (started and detached) and removes the folder; fails on
        any sanitizer report."""
        self.close_process()
        for pid in pids_running(self.exe):
            self.kill(pid)
            reap_quietly(pid)
        if self.intermediate_pid:
            reap_quietly(self.intermediate_pid)
        remove_stale_lock()
        reports = self.sanitizer_reports()
        shutil.rmtree(self.dir, ignore_errors=True)
        if reports:
            raise AssertionError("sanitizer report:\n" + reports)
