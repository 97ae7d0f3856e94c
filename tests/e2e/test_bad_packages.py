"""Bad update packages against the real daemon, one daemon for all: truncated archives,
damaged data and CRCs, names that lead out of the folder, more entries than the daemon
takes, thousands of entries before a bad one, entries nested too deep, and a "temp" that
is a link to the program folder itself. Each update fails (141) at the unpacking, nothing
is copied: the program folder keeps its files byte for byte, no work file stays, and the
program is probed and checked again."""
import io
import json
import os
import struct
import zipfile

import packages
import peers
from daemon_harness import wait_until
from update_bed import UpdateBed

OLD_FILES = {"program": b"#!/bin/sh\nexit 0\n", "data.txt": b"old data", "lib/old.txt": b"old lib"}


def stored(entries):
    """A ZIP archive of (name, data) entries kept as they are (no compression)."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
        for name, data in entries:
            archive.writestr(zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0)), data)
    return buffer.getvalue()


def data_offset(archive, name):
    """Where the data of entry name begins in archive."""
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        info = z.getinfo(name)
    name_length, extra_length = struct.unpack("<HH", archive[info.header_offset + 26:
                                                             info.header_offset + 30])
    return info.header_offset + 30 + name_length + extra_length, info.compress_size


def flip(archive, offset):
    return archive[:offset] + bytes([archive[offset] ^ 0xFF]) + archive[offset + 1:]


def good_then(*entries):
    """Good entries first ("data.txt" among them, so a copy would show), then entries."""
    return [("data.txt", b"new data"), ("new.txt", b"new")] + list(entries)


def damaged_data():
    archive = stored(good_then(("bad.bin", b"B" * 4000)))
    offset, size = data_offset(archive, "bad.bin")
    return flip(archive, offset + size // 2)


def damaged_deflate():
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in good_then(("bad.txt", os.urandom(2000).hex().encode())):
            archive.writestr(name, data)
    archive = buffer.getvalue()
    offset, size = data_offset(archive, "bad.txt")
    for at in range(offset + 4, offset + size - 4, 7):
        archive = flip(archive, at)
    return archive


def wrong_central_crc():
    archive = stored(good_then(("bad.bin", b"C" * 100)))
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        crc = z.getinfo("bad.bin").CRC
    central = archive.rindex(struct.pack("<I", crc))  # the central directory comes last
    return archive[:central] + struct.pack("<I", crc ^ 1) + archive[central + 4:]


def many_entries(count, last=None):
    entries = [("many/%d/%d" % (n % 100, n), b"") for n in range(count)]
    return stored(good_then(*(entries + ([last] if last else []))))


class BadPackageTest(UpdateBed):
    def install_old_files(self, name):
        folder = self.folder(name)
        for path, data in OLD_FILES.items():
            os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
            with open(os.path.join(folder, path), "wb") as f:
                f.write(data)
        return folder

    def test_every_bad_package_fails_and_leaves_the_program_folder_as_it_was(self):
        whole = stored(good_then(("last.txt", b"last")))
        cases = [
            # (name, package, the error line, ahead of the folder's path)
            ("half", whole[:len(whole) // 2], "unzip"),
            ("no-end-record", whole[:-10], "unzip"),
            ("only-the-start", whole[:30], "unzip"),
            ("damaged-data", damaged_data(), "unzip"),
            ("damaged-deflate", damaged_deflate(), "unzip"),
            ("wrong-central-crc", wrong_central_crc(), "unzip"),
            ("dot-dot", stored(good_then(("../escaped.txt", b"out"))), "unzip"),
            ("deep-dot-dot", stored(good_then(("lib/../../../escaped.txt", b"out"))), "unzip"),
            ("long-name", stored(good_then(("x" * 200 + "/" + "y" * 900, b"cut"))), "unzip"),
            ("too-many-entries", many_entries(100001), "unzip"),
            ("thousands-then-dot-dot", many_entries(5000, ("../late.txt", b"out")), "unzip"),
            ("temp-links-home", whole, "temp"),
        ]
        programs = []
        for number, (name, package, _) in enumerate(cases):
            ver = 5000 + 10 * number
            folder = self.install_old_files(name)
            if name == "temp-links-home":
                os.symlink(".", os.path.join(folder, "temp"))
            self.packages.add("/%s.zip" % name, package)
            self.node.plan(ver, latest=ver + 1, update=self.update_answer(0x02, "/%s.zip" % name,
                                                                          ver + 1))
            program = self.program()
            self.register(program, os.path.join(folder, "program"), ver)
            programs.append((program, folder, ver))
        for (name, _, failure), (program, folder, ver) in zip(cases, programs):
            if failure == "unzip":
                self.wait_log("[ERROR]: Auto update failed,due to unzip failed:" + folder + "/", 30)
            else:
                self.wait_log("[ERROR]: update failed,create temp folder failed:" +
                              os.path.join(folder, "temp"))
            self.assertTrue(wait_until(lambda: packages.work_files_left(folder) == [], 10),
                            "%s: %s" % (name, packages.work_files_left(folder)))
            self.assertEqual(self.files_outside_temp(folder), OLD_FILES, name)
        # Back in the cycle: probed, and checked again at the next interval.
        probes = [program.probes() for program, _, _ in programs]
        self.assertTrue(wait_until(lambda: all(
            program.probes() >= before + 2 and
            len(self.node.requests(peers.ACTION_NODE_CHECKVERSION, ver)) >= 2
            for (program, _, ver), before in zip(programs, probes)), 15),
            "probed and checked again: %s" % [
                (name, program.probes() - before,
                 len(self.node.requests(peers.ACTION_NODE_CHECKVERSION, ver)))
                for (name, _, _), (program, _, ver), before in zip(cases, programs, probes)])
        self.assertFalse(os.path.lexists(os.path.join(self.daemon.dir, "escaped.txt")))
        self.assertFalse(os.path.lexists(os.path.join(self.daemon.dir, "late.txt")))
        log = self.daemon.log()
        self.assertEqual([name for (name, _, _), (_, folder, _) in zip(cases, programs)
                          if "Copy success from:" + os.path.join(folder, "temp") in log], [])

    def test_an_absolute_name_lands_inside_the_folder(self):
        outside = os.path.join(self.daemon.dir, "outside")
        os.makedirs(outside)
        folder = self.install_old_files("absolute")
        target = os.path.join(outside, "abs.txt")
        self.packages.add("/abs.zip", stored([(target, b"inside")]))
        self.node.plan(5900, latest=5901, update=self.update_answer(0x02, "/abs.zip", 5901))
        program = self.program()
        self.register(program, os.path.join(folder, "program"), 5900)
        self.wait_log("[INFO]: Copy success from:" + os.path.join(folder, "temp"))
        self.assertEqual(os.listdir(outside), [])
        with open(os.path.join(folder, target.lstrip("/")), "rb") as f:
            self.assertEqual(f.read(), b"inside")
        self.assertTrue(wait_until(lambda: packages.work_files_left(folder) == [], 5))
        self.assert_probing_goes_on(program)

    def test_a_package_nested_too_deep_fails_before_anything_is_written(self):
        folder = self.install_old_files("deep")
        deep = stored(good_then(("d/" * 100 + "deep.txt", b"deep")))
        self.packages.add("/deep.zip", deep)
        self.node.plan(6000, latest=6001, update=self.update_answer(0x02, "/deep.zip", 6001))
        program = self.program()
        self.register(program, os.path.join(folder, "program"), 6000)
        self.wait_log("[ERROR]: Auto update failed,due to unzip failed:" + folder + "/")
        self.assertEqual(os.listdir(os.path.join(folder, "temp")), [], "nothing unpacked")
        self.assertTrue(wait_until(lambda: packages.work_files_left(folder) == [], 10))
        self.assertEqual(self.files_outside_temp(folder), OLD_FILES)

        # The next update starts from an empty "temp" and goes through.
        self.packages.add("/good.zip", stored(good_then()))
        self.node.plan(6000, latest=6001, update=self.update_answer(0x02, "/good.zip", 6001))
        self.wait_log("[INFO]: Copy success from:" + os.path.join(folder, "temp"))
        self.assertEqual(self.files_outside_temp(folder),
                         dict(OLD_FILES, **{"data.txt": b"new data", "new.txt": b"new"}))
        self.assertTrue(wait_until(lambda: packages.work_files_left(folder) == [], 5))
        self.assert_probing_goes_on(program)

    def files_outside_temp(self, folder):
        """{relative path: content} of the regular files of folder, "temp" left out."""
        found = {}
        for root, folders, names in os.walk(folder):
            if root == folder:
                folders[:] = [f for f in folders if f != "temp"]
            for name in names:
                path = os.path.join(root, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        found[os.path.relpath(path, folder)] = f.read()
        return found


if __name__ == "__main__":
    import unittest
    unittest.main()
