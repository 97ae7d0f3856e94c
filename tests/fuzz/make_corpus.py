"""Writes the seed corpus of frame_parser_fuzz into corpus_frame/ (run from anywhere):
    python3 tests/fuzz/make_corpus.py
Each seed: datagram size (0: one datagram), sender mask, then the received bytes."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import wire  # noqa: E402

KEY = b"fuzz-only-key"  # the fuzzer's throwaway key

REGISTRATION = {
    "action": 5915, "sessionid": 7, "exchangeid": 7, "order": 1700000000,
    "data": b'{"sid":12,"osid":2,"ver":10014,"guard":3,"host":"/opt/orvantis/client/bin/'
            b'orvantis_client","interval":18000,"ginterval":300,"port":9140}',
}
EVERY_FIELD = {"action": 5203, "clientid": 4294967295, "channel": 5, "exchangeid": 9,
               "sessionid": 4294967293, "order": 1, "result": -1, "flag": True,
               "data": b"data", "type": -7, "value": -(1 << 63), "extra": b"\0\1"}


def seed(frames, datagram_size=0, mask=0):
    return bytes([datagram_size, mask]) + frames


def main():
    clear = wire.pack_command({"action": 8000, "data": b"hi"}, KEY)
    reg = wire.pack_command(REGISTRATION, KEY)
    seeds = {
        "clear": seed(clear),
        "registration": seed(reg),
        "every_field": seed(wire.pack_command(EVERY_FIELD, KEY)),
        "two_frames": seed(clear + reg),
        "split_7": seed(reg + clear, datagram_size=7),
        "split_senders": seed(reg + clear, datagram_size=50, mask=0b0110),
        "unknown_fields": seed(wire.pack_command(
            {"action": 5913, "unknown": bytes.fromhex("6805 7a0141 6b08016c 8d0101020304")},
            KEY)),
        "zero_tag": seed(wire.frame(b"\0", wire.LUCK_CLEAR)),
        "bad_luck": seed(struct.pack("<II", 0x12345678, 7) + clear),
        "length_0": seed(struct.pack("<II", wire.LUCK_CLEAR, 0) + clear),
        "length_1501": seed(struct.pack("<II", wire.LUCK_CLEAR, 1501) + clear),
        "length_1500": seed(wire.frame(wire.encode_command(
            {"action": 8000, "data": b"x" * 1494}), wire.LUCK_CLEAR)),
        "bad_body": seed(wire.frame(b"\x08", wire.LUCK_CLEAR) + clear),
        "ciphered_8000": seed(wire.frame(wire.crypt(KEY, wire.encode_command(
            {"action": 8000})), wire.LUCK_CIPHERED)),
    }
    folder = os.path.join(HERE, "corpus_frame")
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
