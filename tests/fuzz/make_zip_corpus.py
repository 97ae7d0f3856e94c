"""Writes the seed corpus of unzip_archive_fuzz into corpus_zip/ (run from anywhere):
    python3 tests/fuzz/make_zip_corpus.py
Small archives from Python's zipfile, some of them patched into hostile ones."""
import io
import os
import struct
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
LOCAL, CENTRAL = b"PK\x03\x04", b"PK\x01\x02"


def archive(entries, comment=b""):
    """entries: (name or ZipInfo, data, compression)."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as zf:
        zf.comment = comment
        for name, data, compression in entries:
            info = name if isinstance(name, zipfile.ZipInfo) else zipfile.ZipInfo(name)
            info.compress_type = compression
            zf.writestr(info, data)
    return out.getvalue()


def unix_info(name, mode):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = mode << 16
    return info


def streamed(entries):
    """An archive written to a stream that cannot seek: sizes follow in data descriptors."""
    class Unseekable(io.RawIOBase):
        def __init__(self):
            self.data = bytearray()

        def writable(self):
            return True

        def write(self, b):
            self.data += b
            return len(b)

    out = Unseekable()
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        for name, data in entries:
            with zf.open(name, "w") as f:
                f.write(data)
    return bytes(out.data)


def patched(data, header, offset, fmt, value):
    """Sets a field at offset in every header of that signature."""
    data = bytearray(data)
    at = data.find(header)
    while at >= 0:
        struct.pack_into(fmt, data, at + offset, value)
        at = data.find(header, at + 4)
    return bytes(data)


def main():
    text = b"line of text\n" * 40
    binary = bytes(range(256)) * 4
    D, S = zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED
    nested = archive([("a/b/c.txt", text, D), ("d/", b"", S), ("bin/data.bin", binary, S),
                      (unix_info("run.sh", 0o104755), b"#!/bin/sh\n", D),
                      ("empty.txt", b"", S)], comment=b"archive comment")
    bad_crc = archive([("f.txt", text, D)])
    crc = struct.pack("<I", zlib.crc32(text))
    seeds = {
        "nested": nested,
        "hostile_names": archive([("ok.txt", b"ok", S), ("x/../../evil", b"evil", S),
                                  ("/abs/inside.txt", b"abs", S), ("../up", b"up", D)]),
        "streamed": streamed([("s/one.txt", text), ("two.bin", binary)]),
        "empty": archive([]),
        "bad_crc": bad_crc.replace(crc, bytes(b ^ 0x55 for b in crc)),
        "encrypted": patched(patched(archive([("f.txt", text, S)]), LOCAL, 6, "<H", 1),
                             CENTRAL, 8, "<H", 1),
        "unknown_method": patched(patched(archive([("f.txt", text, S)]), LOCAL, 8, "<H", 14),
                                  CENTRAL, 10, "<H", 14),
        "directory_flag": patched(archive([("dir", b"", S)]), CENTRAL, 38, "<I", 0x10),
    }
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as zf:
        with zf.open("z64.txt", "w", force_zip64=True) as f:
            f.write(text)
    seeds["zip64"] = out.getvalue()

    folder = os.path.join(HERE, "corpus_zip")
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name + ".zip"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
