"""The README's description of the wire, for the authors of programs, against the black-box
tests' own program peer (wire.py): every constant it gives is the one the peer uses.
No daemon is started."""
import os
import re
import unittest

import wire

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
SECTION = "## Guarded programs"
LEAD = "What a program in any language needs on the wire:"


def wire_text():
    """The README's wire paragraph and its list, joined into one line of text."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split(SECTION + "\n", 1)[1].split("\n## ", 1)[0]
    paragraphs = section.split("\n\n")
    start = next(n for n, paragraph in enumerate(paragraphs) if paragraph.startswith(LEAD))
    taken = [paragraphs[start]]
    for paragraph in paragraphs[start + 1:]:
        if not paragraph.startswith("- "):
            break
        taken.append(paragraph)
    return " ".join(" ".join(taken).split())


def number(text):
    return int(text.replace(",", ""))


def accepted(length):
    """Whether the peer takes a frame whose body has length bytes."""
    try:
        wire.unpack_frames(wire.frame(bytes(length), wire.LUCK_CLEAR), b"k")
        return True
    except ValueError:
        return False


class ReadmeWireTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = wire_text()

    def find(self, pattern):
        found = re.search(pattern, self.text)
        self.assertIsNotNone(found, "%r not in: %s" % (pattern, self.text))
        return found.groups()

    def test_frame_head(self):
        body = b"\x08\x01"
        head = wire.frame(body, wire.LUCK_CLEAR)[:-len(body)]
        luck_size = 4
        length_size = len(head) - luck_size
        order = "little" if head[luck_size:] == len(body).to_bytes(length_size, "little") else "big"
        self.assertEqual(head[:luck_size], wire.LUCK_CLEAR.to_bytes(luck_size, order))
        self.assertEqual(head[luck_size:], len(body).to_bytes(length_size, order))
        self.assertEqual(number(self.find(r"luck number of (\d+) bytes")[0]), luck_size)
        self.assertEqual(number(self.find(r"length in (\d+) bytes")[0]), length_size)
        self.assertIn("both %s-endian" % order, self.text)
        for luck, how in [(wire.LUCK_CLEAR, "clear"), (wire.LUCK_CIPHERED, "enciphered")]:
            luck_bytes = wire.frame(body, luck)[:4].hex(" ")
            self.find(r"0x%08x \((the bytes )?%s\) when [^,.;]*\b%s\b" % (luck, luck_bytes, how))

    def test_body_limits(self):
        low, high = (number(n) for n in self.find(r"the body, of ([\d,]+) to ([\d,]+) bytes"))
        self.assertEqual(high, wire.MAX_BODY)
        self.assertEqual((accepted(low - 1), accepted(low)), (False, True))
        self.assertEqual((accepted(high), accepted(high + 1)), (True, False))
        self.assertIn("several frames may follow one another in one datagram", self.text.lower())

    def test_enciphered_actions(self):
        ciphered = [a for a in range(-10000, 100000) if wire.is_ciphered_action(a)]
        low, high = ciphered[0], ciphered[-1]
        left_out = sorted(set(range(low, high + 1)) - set(ciphered))
        found = self.find(r"action from (\d+) to (\d+), except (\d+) and (\d+)")
        self.assertEqual([int(n) for n in found], [low, high] + left_out)

    def test_envelope_fields(self):
        self.assertIn("`ExchangeCommand_` of `common/protocol.proto`", self.text)
        for name in ("action", "exchangeid", "result", "data"):
            field, kind = self.find(r"`%s` \(field (\d+), (\w+)\)" % name)
            self.assertEqual(int(field), wire.NUMBERS[name], name)
            self.assertEqual(kind, wire.FIELDS[wire.NUMBERS[name]][1], name)

    def test_command_key(self):
        counted = int(self.find(r"only the key's first (\d+) bytes count")[0])
        key = bytes(n % 256 for n in range(counted))
        body = bytes(wire.MAX_BODY)
        self.assertEqual(wire.crypt(key + b"more", body), wire.crypt(key, body))
        self.assertNotEqual(wire.crypt(key[:-1] + b"x", body), wire.crypt(key, body))
        self.assertIn("`commandkey` of the daemon's key file", self.text)


if __name__ == "__main__":
    unittest.main()
