#!/usr/bin/env python3
"""The extraction figure of scripts/bench: one package of about 200 MiB (a few thousand
small files and a few large ones, deflated, made here with zipfile) unpacked by
unzip_archive (bench/unzip_tool) and by Info-ZIP's unzip -q -o, each into a fresh folder,
alternately for a few rounds; the medians and their ratio make the rows.

    unzip_bench.py BENCH_DIR    prints the rows on their own
"""
import filecmp
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

SMALL_FILES = 3000
SMALL_SIZES = (512, 48 * 1024)
LARGE_FILES = 4
LARGE_SIZE = 64 * 1024 * 1024
ROUNDS = 3
WORDS = ("update guard daemon node server client terminal version package archive folder "
         "program socket address port status result request answer config item level "
         "script library binary image value table entry record").split()


class Content:
    """Bytes that deflate about as program files do: text, and binary blocks of which a
    part repeats."""

    def __init__(self, rng):
        self.rng = rng
        self.text = " ".join(rng.choice(WORDS) for _ in range(200000)).encode() + b"\n"

    def text_bytes(self, size):
        start = self.rng.randrange(len(self.text) - size)
        return self.text[start:start + size]

    def binary_bytes(self, size):
        pieces, left = [], size
        block = os.urandom(4096)
        while left > 0:
            piece = min(left, 64 * 1024)
            if self.rng.random() < 0.7:
                pieces.append(os.urandom(piece))
            else:
                pieces.append((block * (piece // 4096 + 1))[:piece])
                block = os.urandom(4096)
            left -= piece
        return b"".join(pieces)


def add_entry(zf, name, data, mode=0o644):
    """Adds a deflated file entry made on Unix, so that its mode counts."""
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.create_system = 3
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    zf.writestr(info, data)


def make_package(path):
    """Writes the package; gives (file count, unpacked bytes)."""
    rng = random.Random(16)
    content = Content(rng)
    count, unpacked = 0, 0
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as zf:
        def add(name, data, mode=0o644):
            nonlocal count, unpacked
            add_entry(zf, name, data, mode)
            count += 1
            unpacked += len(data)

        for n in range(SMALL_FILES):
            size = rng.randint(*SMALL_SIZES)
            folder = "webapp/%s/%02d" % (rng.choice(WORDS), n % 40)
            add("%s/file-%04d.txt" % (folder, n), content.text_bytes(size))
        for n in range(LARGE_FILES):
            add("bin/program-%d" % n, content.binary_bytes(LARGE_SIZE), 0o755)
    return count, unpacked


def timed(argv):
    os.sync()
    started = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, timeout=600)
    return time.monotonic() - started


def same_trees(left, right):
    """True when both folders hold the same names with the same bytes."""
    compared = filecmp.dircmp(left, right)
    if compared.left_only or compared.right_only or compared.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(left, right, compared.common_files, shallow=False)
    if mismatch or errors:
        return False
    return all(same_trees(os.path.join(left, d), os.path.join(right, d))
               for d in compared.common_dirs)


def measure(bench_dir):
    work = tempfile.mkdtemp(prefix="orv-unzip-bench-")
    try:
        package = os.path.join(work, "package.zip")
        count, unpacked = make_package(package)
        with open(package, "rb") as f:  # into the page cache, as a fresh download is
            while f.read(1 << 20):
                pass
        ours_argv = [os.path.join(bench_dir, "unzip_tool"), package]
        theirs_argv = ["unzip", "-q", "-o", package, "-d"]
        ours, theirs = [], []
        for round_number in range(ROUNDS):
            runs = [(ours, ours_argv), (theirs, theirs_argv)]
            if round_number % 2:
                runs.reverse()
            folders = []
            for times, argv in runs:
                folder = os.path.join(work, "out-%d-%d" % (round_number, len(folders)))
                times.append(timed(argv + [folder]))
                folders.append(folder)
            if round_number == 0 and not same_trees(*folders):
                raise RuntimeError("unzip_archive and unzip unpacked different trees")
            for folder in folders:
                shutil.rmtree(folder)
        return {"files": count, "unpacked": unpacked, "packed": os.path.getsize(package),
                "ours": ours, "theirs": theirs}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def rows(result):
    mib = 1024.0 * 1024.0
    ours, theirs = statistics.median(result["ours"]), statistics.median(result["theirs"])
    package = "%d files, %.0f MiB deflated, %.0f MiB unpacked" % (
        result["files"], result["packed"] / mib, result["unpacked"] / mib)
    return [
        ("unzip package (%s), unzip_archive, median of %d" % (package, ROUNDS),
         "%.2f s (%s)" % (ours, ", ".join("%.2f" % t for t in result["ours"])), ""),
        ("same package, Info-ZIP unzip -q -o, median of %d" % ROUNDS,
         "%.2f s (%s)" % (theirs, ", ".join("%.2f" % t for t in result["theirs"])), ""),
        ("unzip ratio unzip_archive / Info-ZIP", "%.2f" % (ours / theirs), "<= 1.00"),
    ]


def run(bench_dir):
    """The rows of the extraction figure."""
    return rows(measure(bench_dir))


if __name__ == "__main__":
    for row in run(os.path.abspath(sys.argv[1])):
        print(" | ".join(row))
