"""Runs the real daemon binary from a temporary folder of its own.

Each Daemon copies the executable into a fresh folder, writes its config.ini
beside it (with a free port), starts it, and stops it by its own process id.
"""
import fcntl
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BINARY = os.environ.get("ORV_DAEMON", "")
EXE_NAME = "orvantis_update"
MACHINE_LOCK = "/tmp/orvantis-e2e.lock"
_machine_lock = None


def hold_machine_lock():
    """Serialises daemon tests machine-wide, across test runs and build trees: the
    daemon's single-instance lock is machine-wide. Held until this process ends."""
    global _machine_lock
    if _machine_lock is None:
        _machine_lock = open(MACHINE_LOCK, "a")
        fcntl.flock(_machine_lock, fcntl.LOCK_EX)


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
        self.dir = tempfile.mkdtemp(prefix="orv-e2e-")
        self.exe = os.path.join(self.dir, EXE_NAME)
        shutil.copy2(BINARY, self.exe)
        self.port = free_port()
        sections = {"System": {"loglevel": 1}, "Update": {"port": self.port}}
        for section, keys in (config or {}).items():
            sections.setdefault(section, {}).update(keys)
        self.config = sections
        write_ini(os.path.join(self.dir, "config.ini"), sections)
        # A throwaway key for the command body cipher, made for this daemon alone.
        self.command_key = secrets.token_hex(24).encode("ascii")
        write_ini(os.path.join(self.dir, "cipher.ini"),
                  {"Cipher": {"commandkey": self.command_key.decode("ascii"),
                              "passphrase": secrets.token_hex(8),
                              "salt": secrets.token_hex(5)}})
        self.proc = None
        self.stdout_path = os.path.join(self.dir, "stdout.txt")

    @property
    def log_path(self):
        return os.path.join(self.dir, "Update.log")

    def start(self, *args, debug=True, argv0=None):
        """Starts the executable with --debug (unless debug is False) and args."""
        argv = [argv0 or self.exe] + (["--debug"] if debug else []) + list(args)
        out = open(self.stdout_path, "ab")
        self.proc = subprocess.Popen(argv, executable=self.exe, cwd=self.dir, stdout=out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     env=self.environment())
        out.close()
        return self.proc

    def environment(self):
        """The daemon's environment: sanitizer reports go to files in its folder,
        since a detached daemon's standard streams lead to /dev/null."""
        env = dict(os.environ)
        report = "log_path=" + os.path.join(self.dir, "sanitizer")
        env["ASAN_OPTIONS"] = report + ":detect_leaks=1"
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

    def close_process(self):
        """Ends the started process by its own id, whatever state it is in."""
        if self.running():
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)

    def close(self):
        """Ends the process and removes the folder; fails on any sanitizer report."""
        self.close_process()
        reports = self.sanitizer_reports()
        shutil.rmtree(self.dir, ignore_errors=True)
        if reports:
            raise AssertionError("sanitizer report:\n" + reports)
