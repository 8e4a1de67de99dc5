#!/usr/bin/env python3
"""`kelo add` into archives that exist: every entry the update does not
replace keeps its central record (every field, every extra field, its
comment; only the offset and a Zip64 field that carries it may change), its
local record, data and data descriptor byte for byte, in its old order; the
archive comment and a self-extractor's program in front stay. Archives made
by Info-ZIP zip (Unix modes, a link stored as a link, UT/ux fields, entry and
archive comments), 7-Zip (AES-256, bzip2), zipfile (UTF-8 names, data
descriptors) and by kelo itself; afterwards unzip -t, 7z t and zipfile read
them. Passwords longer than 30 characters, read by unzip, 7z and zipfile.

Usage: kelo_update_test.py KELO [EMULATOR...] -- FIXTURE_FOLDER [FIXTURE_PREFIX]

FIXTURE_PREFIX tells whether the tool runs under Wine (a Windows form of
the fixture folder, such as Z:/...): paths are then given as Z:/...
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

from aes_peers import expect_peers_read, extra_block
from tally import check, finish


def parse(data):
    """The archive's central records (whole, and their fields), each entry's
    bytes up to the next entry, the bytes in front, the comment."""
    end = data.rfind(b"PK\x05\x06")
    assert end >= 0, "no end record"
    count, dir_size, dir_offset, comment_length = struct.unpack_from("<HIIH", data, end + 10)
    record_at = end
    if end >= 20 and data[end - 20:end - 16] == b"PK\x06\x07":
        z = struct.unpack_from("<Q", data, end - 12)[0]
        if data[z:z + 4] != b"PK\x06\x06":
            z = end - 20 - 56
        count, _, dir_size, dir_offset = struct.unpack_from("<QQQQ", data, z + 24)
        record_at = z
    shift = record_at - dir_size - dir_offset
    at = dir_offset + shift
    entries = []
    for _ in range(count):
        assert data[at:at + 4] == b"PK\x01\x02", "central record"
        (made, needed, flags, method, mtime, mdate, crc, csize, usize, nlen, xlen, clen, _disk,
         iattr, eattr, offset) = struct.unpack_from("<HHHHHHIIIHHHHHII", data, at + 4)
        name = data[at + 46:at + 46 + nlen]
        extra = data[at + 46 + nlen:at + 46 + nlen + xlen]
        comment = data[at + 46 + nlen + xlen:at + 46 + nlen + xlen + clen]
        record = data[at:at + 46 + nlen + xlen + clen]
        zip64 = extra_block(extra, 1)
        values = [usize, csize, offset]
        used = 0
        for i in range(3):
            if values[i] == 0xFFFFFFFF:
                values[i] = struct.unpack_from("<Q", zip64, used)[0]
                used += 8
        entries.append({"record": record, "name": name, "extra": extra, "comment": comment,
                        "made": made, "needed": needed, "offset": values[2] + shift,
                        "sizes": values[:2]})
        at += len(record)
    starts = sorted(e["offset"] for e in entries)
    dir_start = dir_offset + shift
    for e in entries:
        later = [s for s in starts if s > e["offset"]]
        e["local"] = data[e["offset"]:later[0] if later else dir_start]
    first = starts[0] if starts else dir_start
    return {"entries": entries, "comment": data[end + 22:end + 22 + comment_length],
            "front": data[:first], "shift": shift}


def without(extra, unwanted):
    kept, at = b"", 0
    while at + 4 <= len(extra):
        kind, size = struct.unpack_from("<HH", extra, at)
        if at + 4 + size > len(extra):
            break
        if kind != unwanted:
            kept += extra[at:at + 4 + size]
        at += 4 + size
    return kept + extra[at:]


def unmoved(entry):
    """The central record without its offset and its Zip64 field."""
    head = bytearray(entry["record"][:46])
    head[42:46] = b"\0\0\0\0"
    head[30:32] = b"\0\0"
    return bytes(head) + entry["name"] + without(entry["extra"], 1) + entry["comment"]


def expect_kept(label, before, after, added):
    entries = after["entries"]
    check(len(entries) == len(before["entries"]) + added,
          f"{label}: {len(entries)} entries after, {len(before['entries'])} before")
    check(after["comment"] == before["comment"], f"{label}: archive comment {after['comment']!r}")
    check(after["shift"] == 0, f"{label}: offsets from the start of the file")
    check(after["front"][:len(before["front"])] == before["front"],
          f"{label}: the bytes in front of the archive")
    for old, new in zip(before["entries"], entries[added:]):
        name = old["name"].decode("latin-1")
        check(unmoved(new) == unmoved(old), f"{label}: central record of {name}")
        check(new["sizes"] == old["sizes"], f"{label}: sizes of {name}")
        check(new["local"] == old["local"], f"{label}: local record and data of {name}")


def peers_read(label, archive, password="", unzip_decodes=True, zipfile_decodes=True):
    run = subprocess.run(["unzip", "-tqq" if unzip_decodes else "-lqq"] +
                         (["-P", password] if password and unzip_decodes else []) + [archive],
                         capture_output=True)
    check(run.returncode == 0, f"{label}: unzip: {run.stdout!r} {run.stderr!r}")
    run = subprocess.run(["7z", "t", "-p" + password, archive], capture_output=True)
    check(run.returncode == 0, f"{label}: 7z t: {run.stdout[-300:]!r}")
    try:
        with zipfile.ZipFile(archive) as zf:
            if zipfile_decodes:
                zf.setpassword(password.encode() or None)
                check(zf.testzip() is None, f"{label}: zipfile testzip")
            else:
                check(zf.namelist(), f"{label}: zipfile lists")
    except Exception as error:  # noqa: BLE001 - any failure of the peer is the finding
        check(False, f"{label}: zipfile: {error}")


def main():
    cut = sys.argv.index("--")
    command = sys.argv[1:cut]
    command[-1] = os.path.abspath(command[-1])  # the tool runs in a scratch folder
    fixtures = sys.argv[cut + 1]
    prefix = sys.argv[cut + 2] if len(sys.argv) > cut + 2 else fixtures
    under_wine = prefix != fixtures

    def host_path(path):  # a path as the tool names it
        return "Z:" + path if under_wine else path

    work = tempfile.mkdtemp(prefix="kelo-update-")

    def kelo(*args):
        run = subprocess.run(command + list(args), capture_output=True, cwd=work, check=False,
                             stdin=subprocess.DEVNULL)
        return run.returncode, run.stdout.decode("latin-1"), run.stderr.decode("latin-1")

    try:
        with open(os.path.join(work, "added.txt"), "wb") as f:
            f.write(b"added by an update\n" * 300)
        cases = [
            ("infozip_unix.zip", "", True, True),
            ("sevenzip_aes.zip", "Secret", False, False),
            ("sevenzip_bzip2.zip", "", True, True),
            ("python_utf8_stream.zip", "", True, True),
            ("python_extras.zip", "", True, True),
            ("infozip_zip64.zip", "", True, True),
            ("deflate64.zip", "", False, False),
            ("stub_adjusted.zip", "", True, True),
            ("stub_cat.zip", "", True, True),
        ]
        for fixture, password, unzip_decodes, zipfile_decodes in cases:
            archive = os.path.join(work, fixture)
            shutil.copyfile(os.path.join(fixtures, fixture), archive)
            before = parse(open(archive, "rb").read())
            code, out, err = kelo("add", host_path(archive), "added.txt")
            check(code == 0, f"{fixture}: exit {code} {out} {err}")
            after = parse(open(archive, "rb").read())
            expect_kept(fixture, before, after, 1)
            check(after["entries"][0]["name"] == b"added.txt", f"{fixture}: the new entry first")
            peers_read(fixture, archive, password, unzip_decodes, zipfile_decodes)

        # What unzip makes of zip's Unix metadata after the update.
        if not under_wine:
            archive = os.path.join(work, "infozip_unix.zip")
            x = os.path.join(work, "x")
            subprocess.run(["unzip", "-qq", "-d", x, archive], check=True)
            check(os.stat(os.path.join(x, "run.sh")).st_mode & 0o777 == 0o755, "run.sh mode")
            check(os.stat(os.path.join(x, "private.txt")).st_mode & 0o777 == 0o600,
                  "private.txt mode")
            check(os.path.islink(os.path.join(x, "link")) and
                  os.readlink(os.path.join(x, "link")) == "run.sh", "the link stays a link")
            shutil.rmtree(x)

        # kelo's own archive of UTF-8 names, updated by kelo.
        if not under_wine:  # the Windows tool stores ANSI names
            names = ["intl/Gr\u00fc\u00dfe.txt", "intl/\u6771\u4eac.txt", "intl/plain.txt"]
            for name in names:
                os.makedirs(os.path.join(work, "intl"), exist_ok=True)
                with open(os.path.join(work, name), "wb") as f:
                    f.write(name.encode("utf-8"))
            archive = os.path.join(work, "own.zip")
            code, _, err = kelo("add", host_path(archive), "intl")
            check(code == 0, f"own archive: exit {code} {err}")
            before = parse(open(archive, "rb").read())
            code, _, err = kelo("add", host_path(archive), "added.txt")
            check(code == 0, f"own archive update: exit {code} {err}")
            after = parse(open(archive, "rb").read())
            expect_kept("own archive", before, after, 1)
            listed = subprocess.run(["unzip", "-Z1", archive], capture_output=True,
                                    env=dict(os.environ, LC_ALL="C.UTF-8")).stdout.decode()
            check(all(name in listed for name in names), f"own archive: unzip lists {listed!r}")
            peers_read("own archive", archive)

        # Passwords beyond 30 characters, as typed: the traditional cipher,
        # which the tool reads back, and AES-256, which 7-Zip and bsdtar do.
        added = open(os.path.join(work, "added.txt"), "rb").read()
        for length in (31, 80, 200):
            password = "".join(chr(ord("a") + i % 26) for i in range(length))
            archive = os.path.join(work, f"pw{length}.zip")
            code, _, err = kelo("add", host_path(archive), "added.txt", "-p", password,
                                "--encryption", "zipcrypto")
            check(code == 0, f"password of {length}: exit {code} {err}")
            peers_read(f"password of {length}", archive, password)
            code, out, err = kelo("test", host_path(archive), "-p", password)
            check(code == 0, f"password of {length}: kelo test: {code} {out} {err}")
            code, out, err = kelo("test", host_path(archive), "-p", password[:30])
            check(code != 0, f"password of {length}: its first 30 characters are not it")
            archive = os.path.join(work, f"pw{length}-aes.zip")
            code, _, err = kelo("add", host_path(archive), "added.txt", "-p", password)
            # Past 99 bytes the tool says that 7-Zip will not open the entries.
            warned = "7-Zip" in err
            check(code == 0 and warned == (length > 99),
                  f"AES password of {length}: exit {code} {err!r}")
            expect_peers_read(f"AES password of {length}", archive, password,
                              {"added.txt": added})
            run = subprocess.run(["bsdtar", "--passphrase", password[:30], "-xOf", archive],
                                 capture_output=True)
            check(run.returncode != 0, f"AES password of {length}: its first 30 characters")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
