"""Update packages for black-box tests: ZIP archives built at test time, an HTTP server on
127.0.0.1 that serves them (and redirections) by path and records every request, and the
executable of a fake guarded program."""
import http.server
import io
import json
import os
import sys
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def build_package(entries):
    """A ZIP archive of (name, data, mode) entries, made on Unix so the mode counts."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.create_system = 3
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    return buffer.getvalue()


class Hold:
    """The pause of a held answer: reached once its first half is sent, release ends it."""

    def __init__(self):
        self.reached = threading.Event()
        self.release = threading.Event()


class PackageServer:
    """An HTTP/1.1 server on 127.0.0.1 in a thread of its own: each path is served as
    add(), add_held() or redirect() said, others get 404; requests() lists (path, time) of
    every request, in the order they came."""

    def __init__(self):
        self.routes = {}
        self.holds = {}
        self.lock = threading.Lock()
        self._requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                with server.lock:
                    server._requests.append((self.path, time.monotonic()))
                status, headers, body = server.routes.get(self.path, (404, {}, b"missing"))
                hold = server.holds.get(self.path)
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                if hold is None:
                    self.wfile.write(body)
                    return
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                hold.reached.set()
                hold.release.wait(30)
                try:
                    self.wfile.write(body[len(body) // 2:])
                except OSError:
                    pass  # the client went away meanwhile

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def add(self, path, body, status=200):
        self.holds.pop(path, None)
        self.routes[path] = (status, {}, body)

    def add_held(self, path, body):
        """Serves body at path in two halves: after the first, the answer waits until
        the returned hold is released (hold.reached tells that the first half is out)."""
        hold = Hold()
        self.add(path, body)
        self.holds[path] = hold
        return hold

    def redirect(self, path, location, status=302):
        self.routes[path] = (status, {"Location": location}, b"")

    def requests(self, path=None):
        with self.lock:
            return [r for r in self._requests if path is None or r[0] == path]

    def close(self):
        for hold in self.holds.values():
            hold.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=5)


# The guarded program's executable. Each start appends "start <version>" to journal.txt
# beside it; then, as the family's programs do, it goes on detached (its foreground
# process ends at once) and registers itself with its version, from register.json and key
# beside it.
PROGRAM_SCRIPT = """#!%(python)s
import json, os, sys
folder = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(folder, "journal.txt"), "a") as f:
    f.write("start %(version)d\\n")
if os.fork() == 0:
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    sys.path.insert(0, %(here)r)
    import peers
    with open(os.path.join(folder, "register.json")) as f:
        item = json.load(f)
    with open(os.path.join(folder, "key"), "rb") as f:
        key = f.read()
    program = peers.Program(key, item.pop("daemon_port"))
    item["ver"] = %(version)d
    program.register(item, timeout=3)
    program.close()
    os._exit(0)
"""


def program_script(version):
    """The text of the program's executable at version."""
    return PROGRAM_SCRIPT % {"python": sys.executable, "here": HERE, "version": version}


def install_program(folder, daemon, item, version):
    """Makes folder (mode 0755, as the daemon starts only what nobody else can change)
    with the program's executable "program" at version and what it needs to register
    item; returns the executable's path."""
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o755)
    path = os.path.join(folder, "program")
    with open(path, "w") as f:
        f.write(program_script(version))
    os.chmod(path, 0o755)
    with open(os.path.join(folder, "key"), "wb") as f:
        f.write(daemon.command_key)
    with open(os.path.join(folder, "register.json"), "w") as f:
        json.dump(dict(item, daemon_port=daemon.port), f)
    return path


def journal(folder):
    """The lines of journal.txt in folder."""
    try:
        with open(os.path.join(folder, "journal.txt")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def work_files_left(folder):
    """The download files ("*.tmp") in folder and the regular files below its "temp"."""
    left = [name for name in os.listdir(folder) if name.endswith(".tmp")]
    temp = os.path.join(folder, "temp")
    if os.path.isdir(temp) and not os.path.islink(temp):
        for root, _, names in os.walk(temp):
            left += [os.path.join(root, n) for n in names
                     if os.path.isfile(os.path.join(root, n))]
    return left
