"""Download throughput of the HTTP client against curl (called by run_bench.py).

One nginx from Debian (one worker, a throwaway configuration on a free loopback port)
serves a 1 GiB file made here in a temporary folder; http_download (http_get_to_file)
and `curl -s -o` fetch it in turns, ROUNDS times each, into the same folder. Times are
wall times of the whole process, start-up included. Peak resident memory (VmHWM) is
read from /proc for both; a 16 MiB download shows that ours does not grow with the file.

    rows = download_bench.rows(download_bench.measure(bench_dir))
"""
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import time

FILE_SIZE = 1 << 30
SMALL_SIZE = 16 << 20
ROUNDS = 3
NGINX = "/usr/sbin/nginx"
CONFIG = """worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    sendfile on;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {dir}/www;
    }}
}}
"""


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def make_file(path, size):
    """size bytes of a repeated random MiB (not sparse, so nginx reads real pages)."""
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size // len(block)):
            f.write(block)


def wait_listening(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nginx does not listen on port %d" % port)


def peak_rss_kib(pid):
    """VmHWM of a running process in KiB, 0 once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def timed(argv, out_path):
    """(seconds, peak RSS in KiB, stdout) of one download. The peak is read from /proc
    while the tool runs (the rusage of a child also counts the forking parent)."""
    if os.path.exists(out_path):
        os.remove(out_path)
    started = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    peak = 0
    while child.poll() is None:
        peak = max(peak, peak_rss_kib(child.pid))
        time.sleep(0.005)
    seconds = time.monotonic() - started
    stdout = child.stdout.read()
    if child.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (argv[0], child.returncode, stdout))
    reported = stdout.split()
    if "hwm_kib" in reported:
        peak = max(peak, int(reported[reported.index("hwm_kib") + 1]))
    return seconds, peak, stdout


def same_content(left, right):
    with open(left, "rb") as a, open(right, "rb") as b:
        while True:
            x, y = a.read(1 << 22), b.read(1 << 22)
            if x != y:
                return False
            if not x:
                return True


class Nginx:
    """nginx in the foreground from a folder of its own, serving its www/ folder."""

    def __init__(self, folder):
        self.folder = folder
        self.port = free_tcp_port()
        os.makedirs(os.path.join(folder, "www"))
        config = os.path.join(folder, "nginx.conf")
        with open(config, "w") as f:
            f.write(CONFIG.format(dir=folder, port=self.port))
        self.process = subprocess.Popen([NGINX, "-p", folder, "-c", config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port)

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def measure(bench_dir):
    """Median seconds and the largest peak RSS of each tool over ROUNDS 1 GiB downloads."""
    driver = os.path.join(bench_dir, "http_download")
    folder = tempfile.mkdtemp(prefix="orv-download-bench-")
    os.chmod(folder, 0o755)  # nginx's worker runs as an unprivileged user
    server = None
    try:
        server = Nginx(folder)
        www = os.path.join(folder, "www")
        make_file(os.path.join(www, "big.bin"), FILE_SIZE)
        make_file(os.path.join(www, "small.bin"), SMALL_SIZE)
        ours_out = os.path.join(folder, "ours.bin")
        curl_out = os.path.join(folder, "curl.bin")
        ours, curl = [], []
        for round_number in range(ROUNDS):
            ours.append(timed([driver, server.url("big.bin"), ours_out, "10"], ours_out))
            curl.append(timed(["curl", "-s", "-o", curl_out, server.url("big.bin")], curl_out))
            if round_number == 0 and not (os.path.getsize(ours_out) == FILE_SIZE
                                          and same_content(ours_out, curl_out)):
                raise RuntimeError("the downloaded files differ")
        small = timed([driver, server.url("small.bin"), ours_out, "10"], ours_out)
        return {"ours": [r[0] for r in ours], "curl": [r[0] for r in curl],
                "ours_hwm": max(r[1] for r in ours), "curl_hwm": max(r[1] for r in curl),
                "small_hwm": small[1]}
    finally:
        if server:
            server.close()
        shutil.rmtree(folder, ignore_errors=True)


def rows(result):
    """Rows of run_bench.py's table: (figure, measured, aim)."""
    mib = FILE_SIZE / float(1 << 20)
    ours = mib / statistics.median(result["ours"])
    curl = mib / statistics.median(result["curl"])
    return [
        ("download 1 GiB from nginx on loopback, http_get_to_file (median of %d)" % ROUNDS,
         "%.0f MiB/s, peak RSS %.1f MiB" % (ours, result["ours_hwm"] / 1024.0), ""),
        ("download 1 GiB from nginx on loopback, curl -s -o (median of %d)" % ROUNDS,
         "%.0f MiB/s, peak RSS %.1f MiB" % (curl, result["curl_hwm"] / 1024.0), ""),
        ("download ratio http_get_to_file / curl", "%.2f" % (ours / curl), ">= 0.90"),
        ("http_get_to_file peak RSS, 16 MiB / 1 GiB file",
         "%.1f / %.1f MiB" % (result["small_hwm"] / 1024.0, result["ours_hwm"] / 1024.0),
         "no growth with the file"),
    ]


if __name__ == "__main__":
    import sys
    for row in rows(measure(sys.argv[1])):
        print(" | ".join(row))
