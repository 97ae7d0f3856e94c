"""Clients of the management port that send one request again and again: a number of
connections from each of several loopback addresses, each waiting for its reply (or for
the daemon to close it) and then opening the next one, all in one thread.

    with RequestFlood(port, request, addresses, per_address) as flood:
        ...
    flood.replies, flood.closed
"""
import errno
import selectors
import socket
import threading


class RequestFlood:
    def __init__(self, port, request, addresses, per_address):
        self.target = ("127.0.0.1", port)
        self.request = request
        self.sources = [address for address in addresses for _ in range(per_address)]
        self.replies = 0  # connections that got a reply
        self.closed = 0  # connections closed by the daemon without one
        self.selector = selectors.DefaultSelector()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        for source in self.sources:
            self._open(source)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(timeout=5)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()
        return False

    def _open(self, source):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.bind((source, 0))
        error = sock.connect_ex(self.target)
        if error not in (0, errno.EINPROGRESS):
            sock.close()
            raise OSError(error, "connect from %s failed" % source)
        state = {"source": source, "unsent": self.request, "answer": b""}
        self.selector.register(sock, selectors.EVENT_WRITE, state)

    def _run(self):
        while not self.stopping.is_set():
            for key, _ in self.selector.select(timeout=0.1):
                self._step(key.fileobj, key.data)

    def _step(self, sock, state):
        try:
            if state["unsent"]:
                sent = sock.send(state["unsent"])
                state["unsent"] = state["unsent"][sent:]
                if not state["unsent"]:
                    self.selector.modify(sock, selectors.EVENT_READ, state)
                return
            data = sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""  # reset by the daemon
        if data:
            state["answer"] += data
            return
        if state["answer"]:
            self.replies += 1
        else:
            self.closed += 1
        self.selector.unregister(sock)
        sock.close()
        self._open(state["source"])
