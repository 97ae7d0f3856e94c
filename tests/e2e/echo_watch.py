"""Echoes (5913) sent to the daemon every few milliseconds by a thread of their own while
something else goes on, and what the answers tell: the longest time without an answer
and the median time of an echo.

    with EchoWatch(daemon) as watch:
        ...
    watch.longest_gap(), watch.median_echo()
"""
import statistics
import threading
import time

import peers


class EchoWatch(peers.UdpPeer):
    def __init__(self, daemon, period=0.01):
        super().__init__(daemon.command_key)
        self.target = ("127.0.0.1", daemon.port)
        self.period = period
        self.sent = {}  # exchangeid: time of the send
        self.began = self.ended = None
        self.stopping = threading.Event()
        self.sender = threading.Thread(target=self._send, daemon=True)

    def __enter__(self):
        self.began = time.monotonic()
        self.sender.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.sender.join(timeout=5)
        self.ended = time.monotonic()
        time.sleep(min(0.5, 20 * self.period))  # the last answers on their way
        self.close()
        return False

    def _send(self):
        number = 0
        while not self.stopping.is_set():
            number += 1
            with self.lock:
                self.sent[number] = time.monotonic()
            self.send({"action": peers.ACTION_UPSERVICE_ECHO, "exchangeid": number,
                       "sessionid": number, "data": b"gap"}, self.target)
            self.stopping.wait(self.period)

    def _answers(self):
        """(exchangeid, time of the answer) of every echo answered while watching."""
        with self.lock:
            return [(c.get("exchangeid"), t) for c, _, t in self.received
                    if c.get("action") == peers.ACTION_UPSERVICE_ECHO and t <= self.ended]

    def answered(self):
        return len(self._answers())

    def longest_gap(self):
        """The longest time in seconds between two answers, the watch's start and end
        included."""
        times = [self.began] + sorted(t for _, t in self._answers()) + [self.ended]
        return max(b - a for a, b in zip(times, times[1:]))

    def median_echo(self):
        """The median time in seconds from an echo's send to its answer."""
        with self.lock:
            sent = dict(self.sent)
        echoes = [t - sent[n] for n, t in self._answers() if n in sent]
        return statistics.median(echoes) if echoes else float("inf")
