#!/usr/bin/env python3
"""Whole sizes: an entry of 5 GiB (Deflate of zeros, in a Zip64 archive made
here, 5 MiB on disk) shows its 64-bit size in `kelo list` and `kelo list -v`,
as zipfile, unzip -l and 7z l read it, and `kelo test` decodes it whole and
counts its bytes in the summary.

Usage: kelo_sizes_test.py KELO [EMULATOR...] -- FIXTURE_FOLDER [FIXTURE_PREFIX]
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

from tally import check, finish

BIG = 5 << 30  # bytes of the big entry: past 4 GiB, its low 32 bits are 1 GiB
CHUNK = 1 << 20


def big_archive(path):
    """An archive of a 5 GiB entry of zeros (Deflate, Zip64 sizes in both
    headers) and a small stored one after it. Deflate blocks ended by a full
    flush are the same for every MiB of zeros: one is made and repeated."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = compressor.compress(bytes(CHUNK)) + compressor.flush(zlib.Z_FULL_FLUSH)
    again = compressor.compress(bytes(CHUNK)) + compressor.flush(zlib.Z_FULL_FLUSH)
    assert block == again
    end = compressor.flush(zlib.Z_FINISH)
    crc = 0
    zero = bytes(CHUNK)
    for _ in range(BIG // CHUNK):
        crc = zlib.crc32(zero, crc)
    packed = len(block) * (BIG // CHUNK) + len(end)
    small = b"after the big one\n"
    with open(path, "wb") as f:
        records = []
        # The big entry: sizes in its Zip64 field.
        offset = f.tell()
        name = b"zeros.bin"
        extra = struct.pack("<HHQQ", 1, 16, BIG, packed)
        f.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 8, 0, 0x5B21, crc,
                            0xFFFFFFFF, 0xFFFFFFFF, len(name), len(extra)) + name + extra)
        for _ in range(BIG // CHUNK):
            f.write(block)
        f.write(end)
        central_extra = struct.pack("<HHQQ", 1, 16, BIG, packed)
        records.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, 8, 0, 0x5B21, crc,
                                   0xFFFFFFFF, 0xFFFFFFFF, len(name), len(central_extra), 0, 0,
                                   0, 0, offset) + name + central_extra)
        # The small entry, past 4 GiB: its offset in a Zip64 field.
        offset = f.tell()
        name = b"small.txt"
        small_crc = zlib.crc32(small)
        f.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x5B21, small_crc,
                            len(small), len(small), len(name), 0) + name + small)
        central_extra = struct.pack("<HHQ", 1, 8, offset)
        records.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, 0, 0, 0x5B21,
                                   small_crc, len(small), len(small), len(name),
                                   len(central_extra), 0, 0, 0, 0, 0xFFFFFFFF) +
                       name + central_extra)
        directory = f.tell()
        for record in records:
            f.write(record)
        size = f.tell() - directory
        zip64_end = f.tell()
        f.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, 2, 2, size, directory))
        f.write(struct.pack("<IIQI", 0x07064B50, 0, zip64_end, 1))
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                            0xFFFFFFFF, 0))
    return packed, len(small)


def main():
    cut = sys.argv.index("--")
    command = sys.argv[1:cut]
    fixtures = sys.argv[cut + 1]
    prefix = sys.argv[cut + 2] if len(sys.argv) > cut + 2 else fixtures
    under_wine = prefix != fixtures

    def host_path(path):
        return "Z:" + path if under_wine else path

    def kelo(*args):
        run = subprocess.run(command + list(args), capture_output=True, check=False,
                             stdin=subprocess.DEVNULL)
        return (run.returncode, run.stdout.decode("utf-8", "replace").replace("\r\n", "\n"),
                run.stderr.decode("utf-8", "replace"))

    work = tempfile.mkdtemp(prefix="kelo-sizes-")
    try:
        archive = os.path.join(work, "big.zip")
        packed, small = big_archive(archive)
        with zipfile.ZipFile(archive) as zf:
            infos = zf.infolist()
        check([(i.filename, i.file_size, i.compress_size) for i in infos] ==
              [("zeros.bin", BIG, packed), ("small.txt", small, small)],
              f"zipfile reads the archive made here: {infos}")
        listed = subprocess.run(["unzip", "-l", archive], capture_output=True).stdout.decode()
        check(f"{BIG}  " in listed, f"unzip -l shows {BIG}: {listed!r}")
        seven = subprocess.run(["7z", "l", archive], capture_output=True).stdout.decode()
        check(f" {BIG} " in seven, f"7z l shows {BIG}: {seven!r}")

        code, out, err = kelo("list", host_path(archive))
        lines = out.splitlines()
        check(code == 0 and lines[2].split()[:2] == [str(BIG), str(packed)] and
              lines[3].split()[:2] == [str(small), str(small)],
              f"list: {code} {lines} {err!r}")
        check(lines[-1].split()[:2] == [str(BIG + small), str(packed + small)],
              f"list: total {lines[-1]!r}")
        code, out, err = kelo("list", "-v", host_path(archive))
        lines = out.splitlines()
        check(code == 0 and lines[2].split()[:3] == [str(BIG), "Deflate", str(packed)] and
              lines[-1].split()[:2] == [str(BIG + small), str(packed + small)],
              f"list -v: {code} {lines} {err!r}")
        code, out, err = kelo("test", host_path(archive))
        check(code == 0 and out.splitlines() == [f"tested 2 entries, {BIG + small} bytes: all Ok"],
              f"test: {code} {out!r} {err!r}")
        code, out, err = kelo("test", host_path(archive), "small.txt", "-v")
        check(code == 0 and out.splitlines() == ["small.txt Ok.",
                                                 f"tested 1 entry, {small} bytes: all Ok"],
              f"test of the entry past 4 GiB: {code} {out!r} {err!r}")
        code, out, err = kelo("cat", host_path(archive), "small.txt")
        check(code == 0 and out == "after the big one\n", f"cat past 4 GiB: {code} {out!r}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
