"""The Python reference of the wire format against the format's own known bytes, so that
black-box peers built on it speak the family's protocol (no daemon is started)."""
import unittest

import wire


class CipherTest(unittest.TestCase):
    def test_known_vectors(self):
        self.assertEqual(wire.crypt(b"Key", b"Plaintext").hex(" "), "bb f3 16 e8 d9 40 af 0a d3")
        zeros = wire.crypt(b"Key", bytes(32))
        self.assertEqual(zeros[21], 0x4B)
        self.assertEqual(wire.rc4(b"Key", bytes(32))[21], 0x17)
        self.assertEqual(zeros[:21], wire.rc4(b"Key", bytes(32))[:21])

    def test_own_inverse_and_only_256_key_bytes(self):
        key = bytes(range(256))
        body = b"any body at all"
        self.assertEqual(wire.crypt(key, wire.crypt(key, body)), body)
        self.assertEqual(wire.crypt(key + b"tail", body), wire.crypt(key, body))
        self.assertNotEqual(wire.crypt(b"a\0", body), wire.crypt(b"a", body))


class CommandTest(unittest.TestCase):
    def test_encoding(self):
        cases = [({"action": 5903}, "088f2e"), ({"value": -1}, "5801"), ({"value": 1}, "5802"),
                 ({"result": -1}, "38" + "ff" * 9 + "01"),
                 ({"extra": b"x", "action": 1, "unknown": bytes.fromhex("6805")},
                  "0801620178" + "6805")]
        for command, expected in cases:
            self.assertEqual(wire.encode_command(command).hex(), expected, command)

    def test_decoding(self):
        cases = [("", {}), ("0801001005", {"action": 1}), ("08010c1005", {"action": 1}),
                 ("6805 0801", {"action": 1, "unknown": bytes.fromhex("6805")}),
                 ("0a0141", {"unknown": bytes.fromhex("0a0141")}),
                 ("38ffffffff0f", {"result": -1}), ("5803", {"value": -2}),
                 ("10ffffffff0f", {"clientid": 4294967295})]
        for data, expected in cases:
            self.assertEqual(wire.decode_command(bytes.fromhex(data)), expected, data)
        for bad in ["08", "4a0541", "6b0801", "08" + "ff" * 10 + "01"]:
            with self.assertRaises(ValueError, msg=bad):
                wire.decode_command(bytes.fromhex(bad))


class FrameTest(unittest.TestCase):
    KEY = b"throwaway"

    def test_luck_number_by_action(self):
        for action, luck in [(5913, "04688648"), (8000, "03688648"), (2090, "03688648")]:
            frame = wire.pack_command({"action": action}, self.KEY)
            self.assertEqual(frame[:4].hex(), luck)
            self.assertEqual(int.from_bytes(frame[4:8], "little"), len(frame) - 8)

    def test_frames_round_trip(self):
        commands = [{"action": 5915, "sessionid": 7, "data": b"{}"}, {"action": 8000}]
        datagram = b"".join(wire.pack_command(c, self.KEY) for c in commands)
        self.assertEqual(wire.unpack_frames(datagram, self.KEY), commands)
        with self.assertRaises(ValueError):
            wire.unpack_frames(datagram[:-1], self.KEY)
        with self.assertRaises(ValueError):
            wire.unpack_frames(wire.frame(b"x" * 1501, wire.LUCK_CLEAR), self.KEY)


if __name__ == "__main__":
    unittest.main()
