#!/usr/bin/env python3
"""`kelo add`: archives built from a tree at every level, with and without a
password, read back by Info-ZIP unzip, 7-Zip and Python's zipfile (and by
`kelo test` and `kelo extract`); AES-256 by default for -p and every
--encryption kind, read by 7-Zip and bsdtar; the stored names, -u and -f,
the summary line and the exit status.

Usage: kelo_add_test.py KELO [EMULATOR...] -- FIXTURE_FOLDER [FIXTURE_PREFIX]

FIXTURE_PREFIX tells whether the tool runs under Wine (a Windows form of
the fixture folder, such as Z:/...): paths are then given as Z:/...
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

from aes_peers import STRENGTHS, expect_aes_entries, expect_peers_read
from tally import check, finish


def make_tree(root):
    """A tree with folders, an empty file, files of 19 and 20 bytes, text and
    pseudo-random bytes. Returns stored name -> content (folders: None)."""
    text = b"".join(b"line %d of the text\n" % (i % 89) for i in range(4000))
    noise = bytes((i * 2654435761 >> 13) & 0xFF for i in range(50000))
    files = {
        "tree/": None,
        "tree/empty.txt": b"",
        "tree/n19.txt": b"a" * 19,
        "tree/n20.txt": b"b" * 20,
        "tree/sub/": None,
        "tree/sub/deeper/": None,
        "tree/sub/noise.bin": noise,
        "tree/sub/text.txt": text,
    }  # in the order the tool queues them: by name, a folder before its contents
    write_files(root, files)
    return files


def write_files(root, files):
    """Makes `files` (stored name -> content; folders: None) below `root`."""
    for name, content in files.items():
        path = os.path.join(root, name)
        if content is None:
            os.makedirs(path, exist_ok=True)
        else:
            with open(path, "wb") as f:
                f.write(content)


def utf8_names(kelo, work, host_path):
    """On Linux, names are UTF-8: the tool's archive flags the ones that are
    not plain ASCII (bit 11) and puts the name in a Unicode Path field too, so
    that zipfile, 7z l and unzip -l show them (Debian's unzip reads the names
    of entries made on a DOS host in the OEM code page, flag or not, and
    takes the field's name instead)."""
    names = ["intl/\u00dcbersicht.txt", "intl/\u6771\u4eac/\u5730\u56f3.png", "intl/plain.txt"]
    for name in names:
        os.makedirs(os.path.dirname(os.path.join(work, name)), exist_ok=True)
        with open(os.path.join(work, name), "wb") as f:
            f.write(name.encode("utf-8"))
    archive = os.path.join(work, "intl.zip")
    code, _, err = kelo("add", host_path(archive), "intl")
    check(code == 0, f"utf-8 names: exit {code} {err}")
    with zipfile.ZipFile(archive) as zf:
        flags = {i.filename: i.flag_bits & 0x800 for i in zf.infolist()}
    check(flags.get(names[0]) == 0x800 and flags.get(names[1]) == 0x800 and
          flags.get(names[2]) == 0 and flags.get("intl/") == 0,
          f"utf-8 names: flags {flags}")
    utf8 = dict(os.environ, LC_ALL="C.UTF-8")
    shown = subprocess.run(["7z", "l", archive], capture_output=True, env=utf8).stdout
    shown = shown.decode("utf-8", "replace")
    check(all(name in shown for name in names), f"utf-8 names: 7z l shows {shown!r}")
    shown = subprocess.run(["unzip", "-l", archive], capture_output=True, env=utf8).stdout
    shown = shown.decode("utf-8", "replace")
    check(all(name in shown for name in names), f"utf-8 names: unzip -l shows {shown!r}")
    check(subprocess.run(["unzip", "-tq", archive], capture_output=True).returncode == 0,
          "utf-8 names: unzip -t")


def aes(kelo, work, host_path, files):
    """-p writes AES-256 unless --encryption says otherwise: every kind at
    two levels, sizes around 20 bytes and a large file, read by 7-Zip and
    bsdtar, refused by them with another password."""
    sizes = {"sizes/": None}
    for size in (0, 1, 19, 20, 21):
        sizes[f"sizes/s{size}.txt"] = b"".join(b"%d," % i for i in range(size))[:size]
    sizes["sizes/large.bin"] = (b"".join(b"row %d of the large file\n" % i for i in range(90000)) +
                                bytes((i * 2246822519 >> 11) & 0xFF for i in range(1 << 20)))
    write_files(work, sizes)
    everything = dict(files)
    everything.update(sizes)
    for kind in (None, "aes128", "aes192", "aes256"):
        for level in (0, 2):
            label = f"AES ({kind or 'the default'}), level {level}"
            archive = os.path.join(work, f"aes-{kind or 'default'}-{level}.zip")
            password = f"pass {kind} {level}"
            args = ["add", host_path(archive), "tree", "sizes", "-l", str(level), "-p", password]
            if kind:
                args += ["--encryption", kind] if level == 0 else [f"--encryption={kind}"]
            code, out, err = kelo(*args)
            check(code == 0 and "0 not added; 15 entries" in out, f"{label}: {code} {out!r} {err}")
            expect_aes_entries(label, archive, STRENGTHS[kind or "aes256"], everything, level)
            expect_peers_read(label, archive, password, everything)
            # The tool reads its own AES back: tested, extracted, and
            # refused with another password.
            code, out, err = kelo("test", host_path(archive), "-p", password)
            check(code == 0 and "tested 15 entries" in out and "all Ok" in out,
                  f"{label}: kelo test {code} {out!r} {err!r}")
            code, out, err = kelo("test", host_path(archive), "-p", password + "x")
            encrypted = sum(content is not None for content in everything.values())
            check(code == 1 and f"{encrypted} skipped: wrong or missing password" in out,
                  f"{label}: kelo test, another password: {code} {out!r} {err!r}")
            out_dir = os.path.join(work, f"aes-out-{kind or 'default'}-{level}")
            code, out, err = kelo("extract", host_path(archive), "-p", password, "-d",
                                  host_path(out_dir))
            check(code == 0, f"{label}: kelo extract {code} {out!r} {err!r}")
            for name, content in everything.items():
                path = os.path.join(out_dir, name)
                check(os.path.isdir(path) if content is None else
                      os.path.isfile(path) and open(path, "rb").read() == content,
                      f"{label}: kelo extract: {name}")
    # An update with another cipher keeps the AES entries and adds
    # traditional ones, which unzip reads.
    archive = os.path.join(work, "aes-default-2.zip")
    password = "pass None 2"
    with open(os.path.join(work, "late.txt"), "wb") as f:
        f.write(b"added later, with the traditional cipher")
    code, out, err = kelo("add", host_path(archive), "late.txt", "-p", password,
                          "--encryption", "zipcrypto")
    check(code == 0 and "16 entries" in out, f"AES, then zipcrypto: {code} {out!r} {err}")
    run = subprocess.run(["unzip", "-tqq", "-P", password, archive, "late.txt"],
                         capture_output=True)
    check(run.returncode == 0, f"AES, then zipcrypto: unzip -t late.txt {run.stdout!r}")
    with zipfile.ZipFile(archive) as zf:
        methods = {i.filename: i.compress_type for i in zf.infolist()}
    check(methods.pop("late.txt", None) == 8 and
          all(method == (0 if everything[name] is None else 99)
              for name, method in methods.items()),
          f"AES, then zipcrypto: methods {methods}")
    everything["late.txt"] = b"added later, with the traditional cipher"
    expect_peers_read("AES, then zipcrypto", archive, password, everything)
    # Refused: a kind that names no cipher, and --encryption without -p or -e.
    code, _, err = kelo("add", host_path(archive), "late.txt", "-p", "x", "--encryption", "aes")
    check(code == 2 and "--encryption takes aes256, aes192, aes128 or zipcrypto, not 'aes'" in err,
          f"--encryption aes: {code} {err!r}")
    code, _, err = kelo("add", host_path(archive), "late.txt", "--encryption", "aes128")
    check(code == 2 and "neither is given" in err, f"--encryption alone: {code} {err!r}")


def main():
    cut = sys.argv.index("--")
    command = sys.argv[1:cut]
    command[-1] = os.path.abspath(command[-1])  # the tool runs in a scratch folder
    fixtures = sys.argv[cut + 1]
    prefix = sys.argv[cut + 2] if len(sys.argv) > cut + 2 else fixtures
    under_wine = prefix != fixtures

    def host_path(path):  # a path as the tool names it
        return "Z:" + path if under_wine else path

    work = tempfile.mkdtemp(prefix="kelo-add-")

    def kelo(*args):
        run = subprocess.run(command + list(args), capture_output=True, cwd=work, check=False,
                             stdin=subprocess.DEVNULL)
        return run.returncode, run.stdout.decode("latin-1").replace("\r\n", "\n"), \
            run.stderr.decode("latin-1")

    try:
        files = make_tree(work)
        if not under_wine:  # the writer stores ANSI names on Windows
            utf8_names(kelo, work, host_path)
        for level in (0, 1, 2, 3):
            for password in ("", "s3cret"):
                label = f"level {level}{' with a password' if password else ''}"
                archive = os.path.join(work, f"l{level}{'p' if password else ''}.zip")
                args = ["add", host_path(archive), "tree", "-l", str(level), "-v"]
                if password:
                    # The traditional cipher, which every peer here reads.
                    args += ["-p", password, "--encryption", "zipcrypto"]
                code, out, err = kelo(*args)
                check(code == 0, f"{label}: exit {code} {err}")
                check(f"added: 8 files, " in out and "0 not added; 8 entries" in out,
                      f"{label}: summary {out!r}")
                # Python's zipfile: names, methods, flags, the same bytes.
                with zipfile.ZipFile(archive) as zf:
                    infos = zf.infolist()
                    check([i.filename for i in infos] == list(files), f"{label}: names")
                    for info in infos:
                        content = files[info.filename]
                        if content is None:
                            # The DOS attributes in the low half (on Linux the
                            # folder's mode in the high one).
                            check(info.compress_type == 0 and
                                  info.external_attr & 0xFFFF == 16 and
                                  info.CRC == 0 and info.flag_bits == 0,
                                  f"{label}: folder {info.filename}")
                            continue
                        deflated = level > 0 and len(content) >= 20
                        check(info.compress_type == (8 if deflated else 0),
                              f"{label}: method of {info.filename}")
                        check(info.flag_bits == (1 if password else 0),
                              f"{label}: flags of {info.filename}")
                        check(info.create_version == 20 and info.extract_version == 20,
                              f"{label}: versions of {info.filename}")
                        data = zf.read(info, pwd=password.encode() or None)
                        check(data == content, f"{label}: zipfile reads {info.filename}")
                        if password and not content:
                            check(info.compress_size == 12, f"{label}: empty encrypted size")
                # Info-ZIP unzip and 7-Zip test it.
                unzip = ["unzip", "-tqq"] + (["-P", password] if password else []) + [archive]
                check(subprocess.run(unzip, capture_output=True).returncode == 0,
                      f"{label}: unzip -t")
                seven = ["7z", "t", f"-p{password}", archive]
                check(subprocess.run(seven, capture_output=True).returncode == 0,
                      f"{label}: 7z t")
                # And the tool itself.
                test = ["test", host_path(archive)] + (["-p", password] if password else [])
                code, out, _ = kelo(*test)
                check(code == 0 and "tested 8 entries" in out and "all Ok" in out,
                      f"{label}: kelo test {code} {out!r}")

        aes(kelo, work, host_path, files)

        # Extracting what was added gives the tree back.
        archive = os.path.join(work, "l2.zip")
        code, _, _ = kelo("extract", host_path(archive), "-d", host_path(os.path.join(work, "x")))
        check(code == 0, "extract: exit")
        for name, content in files.items():
            path = os.path.join(work, "x", name)
            if content is None:
                check(os.path.isdir(path), f"extract: folder {name}")
            else:
                check(open(path, "rb").read() == content, f"extract: {name}")

        # -f with nothing newer adds nothing; -u adds a new file and a newer
        # one, keeping everything else as it was.
        code, out, _ = kelo("add", host_path(archive), "tree", "-f")
        check(code == 0 and "added: 0 files" in out and "8 not added" in out,
              f"-f, nothing newer: {out!r}")
        later = time.time() + 10
        os.utime(os.path.join(work, "tree/n19.txt"), (later, later))
        with open(os.path.join(work, "tree/sub/new.txt"), "wb") as f:
            f.write(b"new file")
        code, out, _ = kelo("add", host_path(archive), "tree", "-u", "-v")
        check(code == 0 and "added: 2 files" in out and "9 entries" in out,
              f"-u: {out!r}")
        with zipfile.ZipFile(archive) as zf:
            names = zf.namelist()
            check(names[:2] == ["tree/n19.txt", "tree/sub/new.txt"], f"-u: order {names}")
            check(zf.testzip() is None, "-u: zipfile reads the update")
        code, out, _ = kelo("add", host_path(archive), "tree/sub/new.txt", "-f")
        check(code == 0 and "added: 0 files" in out, f"-f, not newer: {out!r}")

        # Result lines name files on disk, which may hold control bytes
        # (Windows names cannot): -v shows them escaped, as the listing does.
        if not under_wine:
            os.makedirs(os.path.join(work, "odd"))
            with open(os.path.join(work, "odd", "esc\x1b[2Jred.txt"), "wb") as f:
                f.write(b"odd")
            code, out, _ = kelo("add", host_path(os.path.join(work, "odd.zip")), "odd", "-v")
            check(code == 0 and "esc\\x1b[2Jred.txt Ok." in out and "\x1b" not in out,
                  f"-v: control bytes not escaped: {out!r}")

        # Failures: a missing path, a bad level, a target that is no archive.
        code, _, err = kelo("add", host_path(archive), "no-such-file")
        check(code == 2 and "no-such-file" in err, f"missing path: {code} {err!r}")
        code, _, _ = kelo("add", host_path(archive), "tree", "-l", "4")
        check(code == 2, "level 4 is refused")
        bogus = os.path.join(work, "bogus.zip")
        with open(bogus, "wb") as f:
            f.write(b"not an archive")
        code, _, err = kelo("add", host_path(bogus), "tree")
        check(code == 2 and "not a ZIP file" in err, f"not an archive: {err!r}")
        check(open(bogus, "rb").read() == b"not an archive", "not an archive: unchanged")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    finish()


if __name__ == "__main__":
    main()
