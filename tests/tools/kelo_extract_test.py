#!/usr/bin/env python3
"""`kelo extract` and `kelo test` on peer-made stored archives: the files
written, -d, -o, -J, -p, -v, -j N (the same files, lines and archives
whatever N), names and patterns, the summary (how many
entries came out Ok, how many were skipped for which reason) and the exit
status (0 all Ok, 1 some skipped, 2 a failure); extraction going on past
entries of a method it cannot decode, and a full disk told as such.

Usage: kelo_extract_test.py KELO [EMULATOR...] -- FIXTURE_FOLDER [FIXTURE_PREFIX]

FIXTURE_PREFIX is how the tool names the fixture folder (for a tool under
Wine, the Windows form of it, such as Z:/...).
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

from tally import check, finish


def raw_controls(text):
    """The control bytes of `text` other than its line ends."""
    return [c for c in text if (ord(c) < 0x20 and c != "\n") or ord(c) == 0x7F]


def control_names(kelo, work, host_path):
    """Names with control bytes reach the terminal escaped, in the listing, in
    the result lines and in the error text; bytes above 127 as they are."""
    archive = os.path.join(work, "controls.zip")
    names = ["esc\x1b[2Jred.txt", "bell\x07.txt", "fake Ok.\nline", "caf\xe9.txt"]
    with zipfile.ZipFile(archive, "w") as zf:
        for name in names:
            zf.writestr(name, b"data")
        info = zipfile.ZipInfo("old\x1b.bin")
        zf.writestr(info, b"packed")
    # The last entry claims method 19 (IBM LZ77, which no build decodes): its
    # name comes back in the error text.
    data = bytearray(open(archive, "rb").read())
    for signature, at in ((b"PK\x03\x04", 8), (b"PK\x01\x02", 10)):
        data[data.rindex(signature) + at] = 19
    open(archive, "wb").write(bytes(data))

    code, text, _ = kelo("list", host_path(archive))
    check(code == 0 and not raw_controls(text), f"list: control bytes shown raw: {text!r}")
    check("esc\\x1b[2Jred.txt" in text and "bell\\x07.txt" in text and
          "fake Ok.\\x0aline" in text, f"list: names not escaped: {text!r}")
    check("caf\xc3\xa9.txt" in text, f"list: bytes above 127 changed: {text!r}")  # UTF-8 é

    out = host_path(os.path.join(work, "ctl"))
    code, text, err = kelo("extract", host_path(archive), "-d", out, "-v")
    err = err.decode("latin-1").replace("\r\n", "\n")
    check(code == 1 and not raw_controls(text) and not raw_controls(err),
          f"extract -v: control bytes shown raw: {text!r} {err!r}")
    lines = [line for line in text.splitlines() if line.endswith(" Ok.")]
    check(len(lines) == len(names), f"extract -v: {len(lines)} Ok lines for {len(names)} entries")
    # Escaped by the tool, or (on Windows) already replaced in the output name.
    check("not supported old method" in err and ("old\\x1b.bin" in err or "old_.bin" in err),
          f"extract: error text {err!r}")


def code_page_names(kelo, work, host_path, windows):
    """A name that is not UTF-8 (code page 437, without the flag) reaches a
    Linux terminal as \\xHH escapes, a UTF-8 one as it is; through a pipe
    on Windows the bytes stay as stored."""
    archive = os.path.join(work, "codepage.zip")
    with zipfile.ZipFile(archive, "w") as zf:
        zf.writestr("Xbersicht.txt", b"code page")
        zf.writestr("\u00dcbersicht.txt", b"utf-8")
    data = open(archive, "rb").read().replace(b"Xbersicht", b"\x9abersicht")
    open(archive, "wb").write(data)
    code, text, _ = kelo("list", host_path(archive))
    cp437 = "\x9abersicht.txt" if windows else "\\x9abersicht.txt"
    check(code == 0 and cp437 in text and "\xc3\x9cbersicht.txt" in text,
          f"list: names in the terminal's encoding: {text!r}")


def set_method(archive, name, method):
    """Gives the entry `name` another method number in both its headers."""
    with zipfile.ZipFile(archive) as zf:
        infos = zf.infolist()
    data = bytearray(open(archive, "rb").read())
    central = data.index(b"PK\x01\x02")
    for info in infos:
        if info.filename == name:
            data[info.header_offset + 8] = method
            data[central + 10] = method
        name_length, extra_length, comment_length = struct.unpack_from("<HHH", data, central + 28)
        central += 46 + name_length + extra_length + comment_length
    open(archive, "wb").write(bytes(data))


def unsupported_goes_on(kelo, work, host_path):
    """An entry of a method the library cannot decode is named and skipped;
    the entries after it are still extracted (or tested), and the summary
    tells why it was skipped; exit status 1."""
    archive = os.path.join(work, "methods.zip")
    contents = {"first.txt": b"first", "lz77.bin": b"x" * 50, "middle.txt": b"middle",
                "wavpack.bin": b"y" * 60, "last.txt": b"last"}
    with zipfile.ZipFile(archive, "w") as zf:
        for name, content in contents.items():
            zf.writestr(name, content)
    set_method(archive, "lz77.bin", 19)
    set_method(archive, "wavpack.bin", 97)
    out = os.path.join(work, "methods")
    code, text, err = kelo("extract", host_path(archive), "-d", host_path(out))
    err = err.decode("latin-1")
    check(code == 1 and "lz77.bin is compressed with not supported old method!" in err and
          "wavpack.bin is compressed with not supported old method!" in err,
          f"unsupported methods: exit {code}, {err!r}")
    check(text.splitlines() == ["extracted 3 of 5 entries",
                                "2 skipped: their compression method is not supported"],
          f"unsupported methods: summary {text.splitlines()}")
    found = sorted(os.listdir(out)) if os.path.isdir(out) else []
    check(found == ["first.txt", "last.txt", "middle.txt"], f"unsupported methods: {found}")
    for name in found:
        check(open(os.path.join(out, name), "rb").read() == contents[name],
              f"unsupported methods: {name}")
    code, text, _ = kelo("test", host_path(archive), "-v")
    lines = text.splitlines()
    check(code == 1 and lines[-2:] == ["tested: 3 of 5 entries Ok",
                                       "2 skipped: their compression method is not supported"],
          f"unsupported methods, test: exit {code} {lines}")
    check([line.split()[0] for line in lines[:5]] == list(contents),
          f"unsupported methods, test -v: one line per entry in order {lines}")
    # A selection that holds only the refused entry.
    code, text, _ = kelo("test", host_path(archive), "wavpack.bin")
    check(code == 1 and text.splitlines() == ["tested: 0 of 1 entry Ok",
                                              "1 skipped: its compression method is not supported"],
          f"unsupported method alone: exit {code} {text!r}")


def threads_agree(kelo, work, host_path):
    """-j N changes nothing but the speed: `add` writes the archive byte for
    byte as -j 1 does; `extract -v` and `test -v` give the same result lines,
    summary, exit status and files, for an archive whose entries meet (the
    same name twice, a file and a folder of one name), with damaged and
    unsupported entries among them, and over files already there."""
    tree = os.path.join(work, "jtree")
    for k in range(120):
        folder = os.path.join(tree, f"part{k % 7}", f"sub{k % 3}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"file{k}.c"), "wb") as f:
            f.write(b"".join(b"int value_%d = %d;\n" % (k * 31 + n, n) for n in range(k * 40)))
    archives = {}
    for threads in ("1", "3", "8"):
        archive = os.path.join(work, f"j{threads}.zip")
        code, _, err = kelo("add", host_path(archive), host_path(tree), "-j", threads, "-l", "1",
                            "-q")
        check(code == 0, f"add -j {threads}: exit {code} {err!r}")
        archives[threads] = open(archive, "rb").read()
    check(archives["3"] == archives["1"] and archives["8"] == archives["1"],
          "add -j N: the archive of -j 1, byte for byte")

    # Entries that meet, a damaged and an unsupported one, among many.
    mixed = os.path.join(work, "jmixed.zip")
    with zipfile.ZipFile(mixed, "w", zipfile.ZIP_DEFLATED) as zf:
        for k in range(60):
            zf.writestr(f"many/entry{k}.txt", b"line of text %d\n" % k * (k * 50 + 1))
            if k == 20:
                zf.writestr("twice.txt", b"first")
                zf.writestr("name", b"a file")
                zf.writestr("damaged.txt", b"d" * 5000)
                zf.writestr("odd.bin", b"o" * 70)
            if k == 40:
                zf.writestr("twice.txt", b"second")
                zf.writestr("name/", b"")
                zf.writestr("Case.txt", b"mixed")
                zf.writestr("CASE.txt", b"upper")
    with zipfile.ZipFile(mixed) as zf:
        info = zf.getinfo("damaged.txt")
    data = bytearray(open(mixed, "rb").read())
    data[info.header_offset + 30 + len("damaged.txt") + 10] ^= 0x55
    open(mixed, "wb").write(bytes(data))
    set_method(mixed, "odd.bin", 6)

    for archive in (os.path.join(work, "j1.zip"), mixed):
        for overwrite in ((), ("-o",)):
            seen = {}
            for threads in ("1", "2", "8"):
                out = os.path.join(work, f"jout-{os.path.basename(archive)}-{len(overwrite)}-{threads}")
                os.makedirs(out)
                with open(os.path.join(out, "twice.txt"), "wb") as f:
                    f.write(b"was there")
                code, text, err = kelo("extract", host_path(archive), "-d", host_path(out), "-v",
                                       "-j", threads, *overwrite)
                files = {}
                for root, dirs, names in os.walk(out):
                    for name in dirs + names:
                        path = os.path.join(root, name)
                        files[os.path.relpath(path, out)] = (
                            None if os.path.isdir(path) else open(path, "rb").read())
                tested = kelo("test", host_path(archive), "-v", "-j", threads)
                seen[threads] = (code, text, err, files, tested)
            for threads in ("2", "8"):
                check(seen[threads] == seen["1"],
                      f"extract/test -j {threads} {os.path.basename(archive)} {overwrite}: "
                      f"as -j 1 ({seen[threads][:2]} against {seen['1'][:2]})")
    code, _, err = kelo("test", host_path(mixed), "-j", "0")
    check(code == 2 and b"-j takes a number" in err, f"test -j 0: exit {code} {err!r}")


def cannot_create(kelo, work, host_path):
    """A file that cannot be created (a folder has its name) stops the
    library's run at that entry: the tool names it, counts it and goes on
    with the entries after it."""
    archive = os.path.join(work, "create.zip")
    with zipfile.ZipFile(archive, "w") as zf:
        for name in ("a.txt", "b.txt", "c.txt"):
            zf.writestr(name, name.encode())
    out = os.path.join(work, "create")
    os.makedirs(os.path.join(out, "b.txt"))
    code, text, err = kelo("extract", host_path(archive), "-d", host_path(out), "-v")
    lines = text.splitlines()
    check(code == 1 and b"Error creating file" in err and b"b.txt" in err,
          f"cannot create: exit {code} {err!r}")
    check(lines[0] == "a.txt Ok." and lines[2] == "c.txt Ok." and
          lines[3:] == ["extracted 2 of 3 entries", "1 skipped: its file cannot be created"],
          f"cannot create: lines {lines}")
    check(open(os.path.join(out, "c.txt"), "rb").read() == b"c.txt", "cannot create: c.txt")


def no_space(command, work):
    """A full disk stops the extraction with its true reason, not as damaged
    data; the file it was writing is not left behind. The destination is a
    small tmpfs mounted in a user namespace of its own (skipped where the
    system allows none)."""
    probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True)
    if probe.returncode != 0:
        print("no_space: skipped (no user namespaces here)")
        return
    archive = os.path.join(work, "big.zip")
    with zipfile.ZipFile(archive, "w") as zf:
        zf.writestr("a.txt", b"small")
        zf.writestr("big.bin", bytes(range(256)) * 4096)  # 1 MiB, stored
        zf.writestr("z.txt", b"last")
    dest = os.path.join(work, "full")
    os.makedirs(dest)
    script = 'mount -t tmpfs -o size=256k tmpfs "$1" && shift && exec "$@"'

    def extract(threads):
        run = subprocess.run(["unshare", "-rm", "sh", "-c", script, "sh", dest] + command +
                             ["extract", archive, "-d", dest + "/", "-v", "-j", threads],
                             capture_output=True, stdin=subprocess.DEVNULL)
        return run.returncode, run.stdout.decode("latin-1").splitlines(), run.stderr.decode("latin-1")

    # One thread: the entries in archive order, the big one fills the disk.
    code, text, err = extract("1")
    check(code == 2 and "Error writing to file big.bin !" in err,
          f"no space: exit {code} {err!r}")
    check(text == ["a.txt Ok.", "Error writing to file big.bin !",
                   "extracted 1 of 3 entries", "2 not extracted: no space left on the device"],
          f"no space: lines {text}")
    # Several threads take the big entry first, so which small file finds
    # the disk full depends on their timing; the reason does not.
    code, text, err = extract("4")
    check(code == 2 and "Error writing to file" in err and
          text[-1].endswith("not extracted: no space left on the device"),
          f"no space -j 4: exit {code} {err!r} {text}")


def main():
    cut = sys.argv.index("--")
    command = sys.argv[1:cut]
    fixtures = sys.argv[cut + 1]
    prefix = sys.argv[cut + 2] if len(sys.argv) > cut + 2 else fixtures
    tree = os.path.join(fixtures, "tree")
    stored = "infozip_stored.zip"
    with zipfile.ZipFile(os.path.join(fixtures, stored)) as zf:
        infos = zf.infolist()
    names = [i.filename for i in infos]
    ascii_files = [n for n in names if not n.endswith("/") and n.isascii()]
    folders = sum(1 for n in names if n.endswith("/"))
    files = len(names) - folders
    total = sum(i.file_size for i in infos)
    all_extracted = f"extracted {len(names)} entries, {total} bytes"

    def kelo(*args, cwd=None):
        run = subprocess.run(command + list(args), capture_output=True, cwd=cwd, check=False,
                             stdin=subprocess.DEVNULL)
        return run.returncode, run.stdout.decode("latin-1").replace("\r\n", "\n"), run.stderr

    def host_path(folder):  # the scratch folder as the tool names it
        return folder if prefix == fixtures else "Z:" + folder

    work = tempfile.mkdtemp(prefix="kelo-tool-")
    try:
        code_page_names(kelo, work, host_path, prefix != fixtures)
        out = os.path.join(work, "out")
        code, text, _ = kelo("extract", f"{prefix}/{stored}", "-d", host_path(out), "-v")
        check(code == 0, f"extract: exit {code}")
        for name in ascii_files:
            same = open(os.path.join(out, name), "rb").read() == open(os.path.join(tree, name),
                                                                      "rb").read()
            check(same, f"extract: {name} differs")
        check(os.path.isdir(os.path.join(out, "empty_folder")), "extract: empty folder")
        # Result lines name folders with the system's separator.
        separator = "\\" if prefix != fixtures else "/"
        check(f"docs{separator}license.txt Ok." in text, f"extract -v: result lines {text!r}")
        check(text.splitlines()[-1:] == [all_extracted], f"extract: summary {text.splitlines()[-1:]}")

        open(os.path.join(out, "docs", "license.txt"), "wb").write(b"changed")
        code, text, _ = kelo("extract", f"{prefix}/{stored}", "-d", host_path(out))
        check(code == 1, f"extract again: exit {code}, expected 1 (skipped)")
        # The folders exist and are used as they are: they count as extracted.
        check(text.splitlines() == [f"extracted {folders} of {len(names)} entries",
                                    f"{files} skipped: they exist; -o overwrites"],
              f"extract again: summary {text.splitlines()}")
        code, text, _ = kelo("extract", f"{prefix}/{stored}", "-d", host_path(out),
                             "docs/license.txt")
        check(code == 1 and text.splitlines() == ["extracted 0 of 1 entry",
                                                  "1 skipped: it exists; -o overwrites"],
              f"extract one existing file: exit {code}, summary {text.splitlines()}")
        check(open(os.path.join(out, "docs", "license.txt"), "rb").read() == b"changed",
              "extract again: an existing file was replaced without -o")
        code, text, _ = kelo("extract", f"{prefix}/{stored}", "-d", host_path(out), "-o")
        check(code == 0 and text.splitlines() == [all_extracted],
              f"extract -o: exit {code}, summary {text.splitlines()}")
        check(open(os.path.join(out, "docs", "license.txt"), "rb").read() ==
              open(os.path.join(tree, "docs", "license.txt"), "rb").read(), "extract -o")

        junk = os.path.join(work, "junk")
        code, text, _ = kelo("extract", f"{prefix}/{stored}", "-d", host_path(junk), "-J",
                             "docs/*", "bin/tool.bi?")
        check(code == 0, f"extract -J NAME...: exit {code}")
        check(sorted(os.listdir(junk)) == ["empty.txt", "license.txt", "tool.bin"],
              f"extract -J NAME...: {sorted(os.listdir(junk))}")
        # A pattern that matches nothing is named; the others go on.
        code, _, err = kelo("extract", f"{prefix}/{stored}", "-d", host_path(junk), "nothing*")
        check(code == 1 and b"no entry matches 'nothing*'" in err, f"no match: exit {code} {err!r}")

        code, text, _ = kelo("test", f"{prefix}/{stored}")
        check(code == 0 and text.splitlines() == [f"tested {len(names)} entries, {total} bytes: "
                                                  "all Ok"], f"test: exit {code} {text}")
        code, text, _ = kelo("test", f"{prefix}/infozip_stored_encrypted.zip", "-p", "secret")
        check(code == 0, f"test -p: exit {code}")
        check("secret" not in text, "the password shows in the output")
        code, text, _ = kelo("test", f"{prefix}/infozip_stored_encrypted.zip", "-v")
        check(code == 1 and "skipped. Incorrect password.!" in text,
              f"test without password: exit {code}")
        # The result lines come first, the summary after them.
        check(text.splitlines()[-2:] == [f"tested: {folders} of {len(names)} entries Ok",
                                         f"{files} skipped: wrong or missing password; "
                                         "-p gives it"],
              f"test without password: summary {text.splitlines()[-2:]}")
        for deflated, password in (("deflate_zip9.zip", []), ("deflate_7z9.zip", []),
                                   ("infozip_encrypted.zip", ["-p", "secret"])):
            code, text, _ = kelo("test", f"{prefix}/{deflated}", *password)
            check(code == 0 and text.endswith(": all Ok\n"), f"test {deflated}: exit {code} {text}")

        # One stored entry with a changed data byte fails its CRC check; a
        # second extraction into the same folder skips the others as existing.
        damaged = os.path.join(work, "damaged.zip")
        archive = bytearray(open(os.path.join(fixtures, stored), "rb").read())
        victim = next(i for i in infos if i.filename == "docs/license.txt")
        offset = victim.header_offset
        name_length, extra_length = struct.unpack_from("<HH", archive, offset + 26)
        archive[offset + 30 + name_length + extra_length] ^= 0x20
        open(damaged, "wb").write(archive)
        bad_crc = "1 skipped: its data is damaged (bad CRC)"
        code, text, _ = kelo("test", host_path(damaged))
        check(code == 1 and text.splitlines() == [f"tested: {len(names) - 1} of {len(names)} "
                                                  "entries Ok", bad_crc],
              f"test damaged: exit {code}, summary {text.splitlines()}")
        twice = os.path.join(work, "twice")
        kelo("extract", host_path(damaged), "-d", host_path(twice))
        code, text, _ = kelo("extract", host_path(damaged), "-d", host_path(twice))
        check(code == 1 and text.splitlines() == [f"extracted {folders} of {len(names)} entries",
                                                  f"{files - 1} skipped: they exist; -o overwrites",
                                                  bad_crc],
              f"extract damaged again: exit {code}, summary {text.splitlines()}")
        code, text, err = kelo("test", f"{prefix}/deflate64.zip")
        check(code == 0 and text.splitlines() == ["tested 1 entry, 35149 bytes: all Ok"],
              f"Deflate64: exit {code} {text!r} {err!r}")
        code, _, err = kelo("test", f"{prefix}/missing.zip")
        check(code == 2 and b"Can not open file" in err, f"missing archive: exit {code}")
        code, _, _ = kelo("extract")
        check(code == 2, f"usage error: exit {code}")

        control_names(kelo, work, host_path)
        unsupported_goes_on(kelo, work, host_path)
        threads_agree(kelo, work, host_path)
        cannot_create(kelo, work, host_path)
        if prefix == fixtures:
            no_space(command, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
