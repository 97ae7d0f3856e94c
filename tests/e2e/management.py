"""A client of the daemon's management port over raw TCP sockets: requests written byte
for byte, replies read until the daemon closes the connection and split into status line,
headers and body; and the cipher of the family's pages for the "host" parameter (AES-128
-CBC under a key and IV derived from the daemon's pass phrase and salt, in Base64)."""
import base64
import configparser
import hashlib
import json
import os
import select
import socket
import subprocess
import time

JSON_TYPE = "application/javascript; charset=utf-8"
# The status texts that the replies carry in "errorMsg".
STATUS_TEXTS = {
    1: "等待超时",
    8: "用户名认证失败",
    45: "数据不合法",
    106: "访问服务被禁止(用户设置)",
    108: "不能连接互联网",
    117: "配置禁止自动更新",
}


def connect(port, source="127.0.0.1", timeout=10):
    """A connection to the daemon's management port from the loopback address source."""
    return socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                    source_address=(source, 0))


def exchange(port, data, timeout=10, pause=None, source="127.0.0.1"):
    """Sends data (bytes, or a list of pieces sent pause seconds apart) from the loopback
    address source and returns all the bytes the daemon sent until it closed the
    connection (b"" when it closed it without a reply)."""
    pieces = data if isinstance(data, list) else [data]
    with connect(port, source, timeout) as sock:
        for n, piece in enumerate(pieces):
            if n and pause:
                time.sleep(pause)
            try:
                sock.sendall(piece)
            except (BrokenPipeError, ConnectionResetError):
                break
        return read_to_end(sock)


def closed_by_daemon(sockets):
    """The sockets of the list that the daemon has closed (their end or a reset is
    waiting to be read); what else they have to read is read and dropped."""
    poller = select.poll()
    by_fd = {}
    for sock in sockets:
        poller.register(sock, select.POLLIN)
        by_fd[sock.fileno()] = sock
    closed = []
    for fd, _ in poller.poll(0):
        try:
            ended = by_fd[fd].recv(65536) == b""
        except OSError:
            ended = True
        if ended:
            closed.append(by_fd[fd])
    return closed


def open_sending(port, data, sources, timeout=10):
    """A connection from each of sources in turn, each of which has sent data (or found
    itself closed by the daemon already)."""
    sockets = []
    for source in sources:
        sock = connect(port, source, timeout)
        sockets.append(sock)
        try:
            sock.sendall(data)
        except OSError:
            pass  # closed by the daemon already
    return sockets


class ClosedCount:
    """Called, how many of the sockets the daemon has closed so far (closed_by_daemon)."""

    def __init__(self, sockets):
        self.sockets = sockets
        self.closed = set()

    def __call__(self):
        self.closed.update(closed_by_daemon([s for s in self.sockets if s not in self.closed]))
        return len(self.closed)


def read_to_end(sock):
    received = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return received
        if not chunk:
            return received
        received += chunk


def split_reply(raw):
    """(status line, [(name, value)], body) of a reply's bytes."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
    return lines[0], headers, body


def get_request(target, headers=()):
    lines = ["GET %s HTTP/1.0" % target] + ["%s: %s" % h for h in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def post_request(target, body, extra=b""):
    body = body.encode() if isinstance(body, str) else body
    head = "POST %s HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n" \
           "Content-Length: %d\r\n\r\n" % (target, len(body))
    return head.encode("latin-1") + body + extra


def json_text(value):
    """The daemon's compact JSON form: keys in byte order, no blanks, UTF-8."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def expected_reply(value, callback=""):
    """The whole reply the daemon writes for a JSON value."""
    body = json_text(value).encode("utf-8")
    if callback:
        body = callback.encode() + b"(" + body + b");"
    return b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\nContent-Type: %s\r\n\r\n" % (
        len(body), JSON_TYPE.encode()) + body


def failure(code, **members):
    value = {"success": False, "errorcode": code, "errorMsg": STATUS_TEXTS[code]}
    value.update(members)
    return value


class Client:
    """Requests to one daemon's management port, with their JSON replies."""

    def __init__(self, daemon):
        self.port = daemon.port

    def raw(self, data, **kwargs):
        return exchange(self.port, data, **kwargs)

    def get(self, target):
        return self.json(self.raw(get_request(target)))

    def post(self, target, body):
        return self.json(self.raw(post_request(target, body)))

    @staticmethod
    def json(raw):
        status, headers, body = split_reply(raw)
        if status != "HTTP/1.0 200 OK":
            raise AssertionError("no reply: %r" % raw)
        return json.loads(body)

    def state(self, sid):
        return self.get("/queryUpdateStatus?sid=%d" % sid).get("state")


class PageCipher:
    """The cipher of the family's pages for the daemon's pass phrase and salt."""

    def __init__(self, daemon):
        config = configparser.ConfigParser()
        config.read(os.path.join(daemon.dir, "cipher.ini"))
        passphrase = config["Cipher"]["passphrase"].encode()
        salt = config["Cipher"]["salt"].encode()[:8]
        self.key, self.iv = bytes_to_key(passphrase, salt, 10)

    def encipher(self, plain):
        """Base64 of the AES-128-CBC cipher text, made by the openssl tool."""
        out = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", self.key.hex(),
                              "-iv", self.iv.hex()], input=plain.encode(),
                             capture_output=True, check=True, timeout=10).stdout
        return base64.b64encode(out).decode()


def bytes_to_key(data, salt, rounds):
    """OpenSSL's EVP_BytesToKey with MD5: a 16-byte key and a 16-byte IV."""
    derived, block = b"", b""
    while len(derived) < 32:
        block = hashlib.md5(block + data + salt).digest()
        for _ in range(rounds - 1):
            block = hashlib.md5(block).digest()
        derived += block
    return derived[:16], derived[16:32]


def percent(text):
    """Every byte of text percent-encoded."""
    return "".join("%%%02X" % b for b in text.encode())
