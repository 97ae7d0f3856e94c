"""What a flood of another user's commands can do to the daemon's memory, with the default
rule and listed programs of root that are processes of their own, each with a lock of its
own, guarded every second: `nobody`, holding the command key as every installation does,
sends every kind of command (5913, 5915, 5917, 5919) naming them, in clear and enciphered,
each under a new exchangeid, from 1,000 sockets over many loopback addresses for 25 s. The
daemon's peak stays within what the README's table says its full structures cost, its
resident memory stops growing, a listed program's copies of its own registration are
answered from memory throughout (but for those that the kernel dropped at the daemon's full
socket), and no program is started again. Needs root."""
import json
import os
import re
import time
import unittest

import peers
import root_programs
import sender_loads
from daemon_harness import Daemon, rss_kib, status_field, wait_until
from locked_program import LockedProgram

FLOOD_SECONDS = 25
STEADY_FROM = 10
# The most VmRSS may differ between STEADY_FROM and the flood's end.
STEADY_KIB = 512
PROGRAMS = 3
# Two processes of nobody, 500 sockets each, sending datagrams of as many frames as the
# daemon reads of one.
SENDERS = 2
FRAMES = 200
# A copy of the program's is sent again, as a program does, after this without its answer
# (a datagram of its or of the answer may be lost in a full socket), at most SENDS times.
RESEND_AFTER = 0.5
SENDS = 4
# How long the daemon remembers a command: a copy after that is a new first, carried out
# again (and its registration written to the items file again).
MEMORY = 25
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")

BED = root_programs.ModuleBed()
setUpModule, tearDownModule = BED.set_up, BED.tear_down


def full_structures_kib():
    """The sum of what the README's table of the structures that senders' commands add to
    says each costs when full (rows without a figure count nothing)."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    table = text.split("| what senders' commands add to |", 1)[1].split("\n\n", 1)[0]
    return sum(int(cost.replace(",", "")) for cost in re.findall(r"\| ([\d,]+) KiB \|", table))


def socket_drops(port):
    """The datagrams that the kernel dropped so far at the UDP socket bound to port, as
    /proc/net/udp counts them (its last column)."""
    with open("/proc/net/udp", encoding="ascii") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[1].endswith(":%04X" % port):
                return int(fields[-1])
    return 0


class SenderMemoryTest(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon(config={"Update": {"program_check": None}})
        # Freed memory held back by the address sanitizer would look like growth, and so
        # would the pages that its allocator gives back to the system and takes again.
        self.daemon.asan_options = ":quarantine_size_mb=0:allocator_release_to_os_interval_ms=-1"
        self.addCleanup(self.daemon.close)
        self.pid = self.daemon.start_running()
        self.assertIsNotNone(self.pid)
        self.assertTrue(peers.wait_answering(self.daemon), "the daemon never answered an echo")

    def held(self, process):
        self.addCleanup(process.close)
        return process

    def guarded_programs(self):
        """Programs of root with a lock of their own, guarded every second, each started by
        hand and registered."""
        programs = []
        for n in range(PROGRAMS):
            program = LockedProgram(self.daemon, "locked-%d" % n)
            self.addCleanup(program.end_all)
            self.assertIsNotNone(program.start_instance_by_hand(), self.daemon.log()[-3000:])
            programs.append(program)
        return programs

    def relay(self):
        """A program of root kept current, not guarded, that sends what the test says: (it,
        its item, the exchangeid of its registration, when that was sent)."""
        path = root_programs.install(BED.built, os.path.join(self.daemon.dir, "relay"))
        relay = self.held(root_programs.Relay(path, self.daemon))
        item = peers.item(path, relay.port, guard=1)
        sent = time.monotonic()
        exchangeid = relay.register(item)
        answer = relay.wait_answer(exchangeid)
        self.assertIsNotNone(answer, self.daemon.log()[-3000:])
        self.assertEqual((answer[0].get("result", 0), answer[0].get("data")), (0, b"ok"))
        return relay, item, exchangeid, sent

    def test_a_flood_of_every_kind_of_command_keeps_memory_within_the_full_structures(self):
        bound = full_structures_kib()
        self.assertGreater(bound, 0, "the README's table gives no cost")
        programs = self.guarded_programs()
        # Registered last, and its copies all sent, their last send too, within the memory's
        # 25 s of its first, which the daemon remembers from its arrival, before its answer.
        relay, item, exchangeid, first_sent = self.relay()
        copies_until = first_sent + MEMORY - SENDS * RESEND_AFTER - 1
        items = self.daemon.items_file()
        # The flood names the listed programs, from sockets of nobody.
        commands = [command for listed in json.loads(items)
                    for command in sender_loads.every_kind(listed)]
        floods = [self.held(sender_loads.KindsFlood(BED.readable, self.daemon.port, commands,
                                                    sockets=500, first=10 + 2 * n,
                                                    frames=FRAMES, seconds=FLOOD_SECONDS))
                  for n in range(SENDERS)]
        registration = {"action": peers.ACTION_UPSERVICE_REGHOST, "exchangeid": exchangeid,
                        "sessionid": exchangeid, "data": json.dumps(item).encode()}
        start_rss = rss_kib(self.pid)
        began = time.monotonic()
        for flood in floods:
            flood.go(self.daemon.command_key)
        rounds, answered, dropped, missed, steady_rss = 0, 0, [], [], None
        # A copy a second, within the memory's 25 s of the first, and VmRSS at STEADY_FROM.
        while time.monotonic() < min(began + FLOOD_SECONDS - 2, copies_until):
            rounds += 1
            at = "%.1f" % (time.monotonic() - first_sent)
            drops = socket_drops(self.daemon.port)
            if self.copy_answered(relay, registration, rounds):
                answered += 1
            elif socket_drops(self.daemon.port) > drops:
                # The flood kept the daemon's socket full: the kernel may have dropped every
                # send of the copy, as it drops any datagram that finds the queue full.
                dropped.append(at)
            else:
                missed.append(at)
            if steady_rss is None and time.monotonic() >= began + STEADY_FROM:
                steady_rss = rss_kib(self.pid)
            time.sleep(max(0.0, began + rounds - time.monotonic()))
        sent = [flood.wait_sent(FLOOD_SECONDS + 30) for flood in floods]
        end_rss, peak = rss_kib(self.pid), int(status_field(self.pid, "VmHWM"))
        self.assertNotIn(None, sent, "a flood did not end")
        report = ("%d frames sent; VmRSS %d KiB, at %d s %d KiB, at the end %d KiB; VmHWM %d "
                  "KiB; %d of %d copies answered; unanswered, those sent %s s after the first "
                  "while the daemon's socket dropped datagrams, %s s after it otherwise"
                  % (sum(sent), start_rss, STEADY_FROM, steady_rss, end_rss, peak, answered,
                     rounds, ", ".join(dropped) or "none", ", ".join(missed) or "none"))
        print(report)
        with self.subTest("the peak within the full structures"):
            self.assertLessEqual(peak - start_rss, bound, report)
        with self.subTest("no growth once the flood has gone on for a while"):
            self.assertLessEqual(abs(end_rss - steady_rss), STEADY_KIB, report)
        with self.subTest("the program's copies answered from memory during the flood"):
            self.assertEqual(missed, [], report)
            self.assertGreaterEqual(answered, rounds // 2, report)
        self.assertEqual(self.daemon.items_file(), items, "nothing of nobody's was carried out")
        self.assertEqual([len(program.starts()) for program in programs], [1] * PROGRAMS,
                         "a guarded program was started again")

    def copy_answered(self, relay, registration, round_):
        """Whether a copy of registration, sent again as a program does until its answer
        comes, was answered "ok"."""
        def answers():
            return len([command for command, _ in relay.received()
                        if command.get("action") == peers.ACTION_UPSERVICE_REGHOST and
                        command.get("exchangeid") == registration["exchangeid"] and
                        command.get("data") == b"ok"])
        before = answers()
        for send in range(SENDS):
            relay.send_as_is(dict(registration, channel=round_ * SENDS + send))
            if wait_until(lambda: answers() > before, RESEND_AFTER, step=0.01):
                return True
        return False


if __name__ == "__main__":
    unittest.main()
