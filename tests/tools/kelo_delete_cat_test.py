#!/usr/bin/env python3
"""`kelo delete` and `kelo cat` on archives made by Info-ZIP zip, 7-Zip and
Python's zipfile.

delete: the entries named (by name or pattern, -x keeping some) are gone,
every other entry keeps its central record (but its offset), its local
record, data and data descriptor byte for byte and its order; the archive
comment stays; unzip -t, 7z t and zipfile read the result. A pattern that
matches nothing is named (exit status 1); an archive with a program in front
of it, a file that is no archive and a missing one are refused and left as
they were (exit status 2).

cat: the entries' bytes on standard output, as zipfile reads them, in
archive order, byte for byte (line ends and ^Z included, also under Wine);
a wrong password and a method the library cannot decode are named and
skipped (1), damaged data is a failure (2).

Usage: kelo_delete_cat_test.py KELO [EMULATOR...] -- FIXTURE_FOLDER [FIXTURE_PREFIX]
"""

import fnmatch
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

from kelo_update_test import parse, peers_read, unmoved
from tally import check, finish


# (fixture, NAME arguments, the stored names expected gone, password,
#  whether unzip and zipfile decode every entry)
DELETE_CASES = [
    ("infozip_unix.zip", ["run.sh"], ["run.sh"], "", True),
    ("infozip_tree.zip", ["docs/*", "-x", "docs/"], None, "", True),
    ("sevenzip_aes.zip", ["sub/numbers.txt"], ["sub/numbers.txt"], "Secret", False),
    ("sevenzip_bzip2.zip", ["private.txt"], ["private.txt"], "", True),
    ("python_utf8_stream.zip", ["Latin/*"], None, "", True),
    ("python_extras.zip", ["first.txt", "folder/sub/"], ["first.txt", "folder/sub/"], "", True),
    ("infozip_zip64.zip", ["a/*"], None, "", True),
    ("infozip_encrypted.zip", ["*.txt"], None, "secret", True),
]


def stored(info):
    """The name's bytes as stored, as the command line gives them."""
    return os.fsdecode(info.filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437"))


def names_of(archive):
    with zipfile.ZipFile(archive) as zf:
        return [i.filename for i in zf.infolist()]


def deleting(kelo, work, fixtures, host_path):
    for fixture, args, gone, password, decodes in DELETE_CASES:
        archive = os.path.join(work, "del-" + fixture)
        shutil.copyfile(os.path.join(fixtures, fixture), archive)
        before_names = names_of(archive)
        include, exclude, k = [], [], 0
        while k < len(args):
            if args[k] == "-x":
                exclude.append(args[k + 1])
                k += 2
            else:
                include.append(args[k])
                k += 1
        if gone is None:  # what the patterns select ('*' also matches '/', as in fnmatch)
            gone = [n for n in before_names
                    if any(fnmatch.fnmatchcase(n, p) for p in include) and
                    not any(fnmatch.fnmatchcase(n, p) for p in exclude)]
        check(0 < len(gone) < len(before_names), f"{fixture}: {gone} is a real case")
        before = parse(open(archive, "rb").read())
        code, out, err = kelo("delete", host_path(archive), *args)
        check(code == 0 and err == "" and
              f"deleted {len(gone)} entr" in out, f"{fixture} {args}: {code} {out!r} {err!r}")
        after = parse(open(archive, "rb").read())
        kept = [e for e, n in zip(before["entries"], before_names) if n not in gone]
        check(names_of(archive) == [n for n in before_names if n not in gone],
              f"{fixture}: names after {names_of(archive)}")
        check(len(after["entries"]) == len(kept), f"{fixture}: {len(after['entries'])} entries")
        check(after["comment"] == before["comment"], f"{fixture}: archive comment")
        check(after["shift"] == 0 and after["front"] == b"", f"{fixture}: nothing in front")
        for old, new in zip(kept, after["entries"]):
            name = old["name"].decode("latin-1")
            check(unmoved(new) == unmoved(old), f"{fixture}: central record of {name}")
            check(new["sizes"] == old["sizes"], f"{fixture}: sizes of {name}")
            check(new["local"] == old["local"], f"{fixture}: local record and data of {name}")
        peers_read(f"{fixture} after delete", archive, password, decodes, decodes)

    # -v names each entry deleted; -q says nothing; deleting every entry
    # leaves an empty archive that the peers open.
    archive = os.path.join(work, "all.zip")
    shutil.copyfile(os.path.join(fixtures, "python_extras.zip"), archive)
    code, out, err = kelo("delete", host_path(archive), "*", "-v")
    lines = out.splitlines()
    check(code == 0 and lines[:-1] == [f"deleted: {n}" for n in names_of(
        os.path.join(fixtures, "python_extras.zip"))] and
          lines[-1].startswith("deleted 6 entries; 0 entries left"), f"delete all -v: {out!r}")
    check(names_of(archive) == [], "delete all: no entry left")
    with zipfile.ZipFile(archive) as zf:
        check(zf.comment == b"archive comment from zipfile", "delete all: the comment stays")
    archive = os.path.join(work, "quiet.zip")
    shutil.copyfile(os.path.join(fixtures, "infozip_unix.zip"), archive)
    code, out, err = kelo("delete", "-q", host_path(archive), "private.txt")
    check(code == 0 and out == "" and err == "", f"delete -q: {code} {out!r} {err!r}")

    # Refusals leave the file as it was.
    cases = [
        ("a pattern that matches nothing", "infozip_unix.zip", ["nothing*"], 1,
         "no entry matches 'nothing*'"),
        ("a program in front", "stub_cat.zip", ["a/*"], 2, "bytes before its first entry"),
        ("a program in front, offsets adjusted", "stub_adjusted.zip", ["a/*"], 2,
         "bytes before its first entry"),
    ]
    for label, fixture, args, status, text in cases:
        archive = os.path.join(work, "refused-" + fixture)
        shutil.copyfile(os.path.join(fixtures, fixture), archive)
        data = open(archive, "rb").read()
        code, out, err = kelo("delete", host_path(archive), *args)
        check(code == status and text in err, f"delete, {label}: {code} {out!r} {err!r}")
        check(open(archive, "rb").read() == data, f"delete, {label}: the archive changed")
    bogus = os.path.join(work, "bogus.zip")
    open(bogus, "wb").write(b"not an archive")
    code, _, err = kelo("delete", host_path(bogus), "x")
    check(code == 2 and open(bogus, "rb").read() == b"not an archive", f"delete, no archive: {err!r}")
    code, _, err = kelo("delete", host_path(os.path.join(work, "missing.zip")), "x")
    check(code == 2 and "missing.zip" in err, f"delete, missing archive: {code} {err!r}")
    code, _, err = kelo("delete", host_path(archive))
    check(code == 2 and len(err.strip().splitlines()) == 1 and "no entry named" in err,
          f"delete, no NAME: {code} {err!r}")
    leftovers = [n for n in os.listdir(work) if not n.endswith(".zip")]
    check(leftovers == [], f"delete leaves no temporary file: {leftovers}")


def catting(kelo_bytes, work, fixtures, host_path):
    # Contents that a text mode would change: line ends, ^Z, NUL, all bytes.
    odd = b"line\r\nline\n\x1a\x00" + bytes(range(256)) * 40
    archive = os.path.join(work, "cat.zip")
    with zipfile.ZipFile(archive, "w") as zf:
        zf.writestr("odd.bin", odd, compress_type=zipfile.ZIP_DEFLATED)
        zf.writestr("stored.bin", odd[::-1], compress_type=zipfile.ZIP_STORED)
        zf.writestr("folder/", b"")
        zf.writestr("folder/in.txt", b"in the folder\n", compress_type=zipfile.ZIP_DEFLATED)
        zf.writestr("empty.txt", b"")
    with zipfile.ZipFile(archive) as zf:
        content = {i.filename: zf.read(i) for i in zf.infolist()}

    cases = [
        (["odd.bin"], content["odd.bin"]),
        (["stored.bin", "odd.bin"], content["odd.bin"] + content["stored.bin"]),  # archive order
        (["folder/*"], content["folder/in.txt"]),  # the folder itself gives nothing
        (["*", "-x", "*.bin"], content["folder/in.txt"]),
        (["empty.txt"], b""),
    ]
    for args, expected in cases:
        code, out, err = kelo_bytes("cat", host_path(archive), *args)
        check(code == 0 and out == expected and err == b"",
              f"cat {args}: exit {code}, {len(out)} bytes for {len(expected)}, {err!r}")

    # Peers' archives: every entry as zipfile reads it.
    for fixture, password in (("infozip_zip64.zip", ""), ("infozip_encrypted.zip", "secret"),
                              ("python_utf8_stream.zip", ""), ("sevenzip.zip", ""),
                              ("deflate_7z9.zip", "")):
        path = os.path.join(work, "cat-" + fixture)
        shutil.copyfile(os.path.join(fixtures, fixture), path)
        with zipfile.ZipFile(path) as zf:
            zf.setpassword(password.encode() or None)
            infos = [i for i in zf.infolist() if not i.is_dir()]
            for info in infos:
                args = [stored(info)] + (["-p", password] if password else [])
                code, out, err = kelo_bytes("cat", host_path(path), *args)
                check(code == 0 and out == zf.read(info),
                      f"cat {fixture} {info.filename}: exit {code} {err!r}")

    # Skipped and failed entries.
    code, out, err = kelo_bytes("cat", host_path(os.path.join(fixtures, "..", "missing.zip")), "x")
    check(code == 2 and out == b"", f"cat, missing archive: {code} {err!r}")
    code, out, err = kelo_bytes("cat", host_path(archive), "odd.bin", "nothing*")
    check(code == 1 and out == content["odd.bin"] and b"no entry matches 'nothing*'" in err,
          f"cat, a pattern that matches nothing: {code} {err!r}")
    encrypted = os.path.join(work, "cat-infozip_encrypted.zip")
    with zipfile.ZipFile(encrypted) as zf:
        first = next(stored(i) for i in zf.infolist() if not i.is_dir() and i.flag_bits & 1)
    code, out, err = kelo_bytes("cat", host_path(encrypted), first, "-p", "wrong")
    check(code == 1 and out == b"" and b"skipped" in err, f"cat, wrong password: {code} {err!r}")
    code, out, err = kelo_bytes("cat", host_path(encrypted), first)
    check(code == 1 and out == b"" and b"skipped" in err, f"cat, no password: {code} {err!r}")
    # A method no one decodes (97, WavPack, given to a stored entry).
    unknown = os.path.join(work, "cat-unknown-method.zip")
    data = bytearray(open(archive, "rb").read())
    with zipfile.ZipFile(archive) as zf:
        local = zf.getinfo("stored.bin").header_offset
    central = data.index(b"PK\x01\x02")
    while data[central + 46:central + 56] != b"stored.bin":
        central = data.index(b"PK\x01\x02", central + 4)
    data[local + 8] = data[central + 10] = 97
    open(unknown, "wb").write(data)
    code, out, err = kelo_bytes("cat", host_path(unknown), "stored.bin", "odd.bin")
    check(code == 1 and out == content["odd.bin"] and b"stored.bin: skipped" in err,
          f"cat, a method not supported: {code} {err!r}")

    # A changed data byte of a stored entry: its bytes went out, its CRC
    # fails at the end, the entries after it still come (exit status 2).
    damaged = os.path.join(work, "damaged.zip")
    data = bytearray(open(archive, "rb").read())
    at = data.index(odd[::-1][:64])
    data[at + 100] ^= 0x01
    open(damaged, "wb").write(data)
    code, out, err = kelo_bytes("cat", host_path(damaged), "stored.bin", "folder/in.txt")
    check(code == 2 and b"stored.bin" in err and out.endswith(content["folder/in.txt"]),
          f"cat, damaged: {code} {err!r}")
    code, _, err = kelo_bytes("cat", host_path(archive))
    check(code == 2 and b"no entry named" in err, f"cat, no NAME: {code} {err!r}")


def main():
    cut = sys.argv.index("--")
    command = sys.argv[1:cut]
    command[-1] = os.path.abspath(command[-1])  # the tool runs in a scratch folder
    fixtures = sys.argv[cut + 1]
    prefix = sys.argv[cut + 2] if len(sys.argv) > cut + 2 else fixtures
    under_wine = prefix != fixtures

    def host_path(path):  # a path as the tool names it
        return "Z:" + path if under_wine else path

    work = tempfile.mkdtemp(prefix="kelo-delete-")

    def kelo_bytes(*args):
        run = subprocess.run(command + list(args), capture_output=True, cwd=work, check=False,
                             stdin=subprocess.DEVNULL)
        return run.returncode, run.stdout, run.stderr

    def kelo(*args):
        code, out, err = kelo_bytes(*args)
        return (code, out.decode("utf-8", "replace").replace("\r\n", "\n"),
                err.decode("utf-8", "replace").replace("\r\n", "\n"))

    try:
        deleting(kelo, work, fixtures, host_path)
        catting(kelo_bytes, work, fixtures, host_path)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
