#!/usr/bin/env python3
"""`kelo list` on peer-made archives: one line per entry with the size, the
packed size, the date and time, the encrypted mark and the stored name, as
Python's zipfile reads them, then a total line; a failure goes to standard
error with exit status 2.

Usage: kelo_list_test.py KELO [EMULATOR...] -- FIXTURE_FOLDER [FIXTURE_PREFIX]

FIXTURE_PREFIX is how the tool itself names the fixture folder (for a tool
that runs under Wine, the Windows form of the same folder).
"""

import stat
import subprocess
import sys
import zipfile

UTF8_FLAG = 0x800

METHODS = {0: "Stored", 8: "Deflate", 9: "Deflate64", 12: "BZip2", 14: "LZMA", 93: "Zstd",
           95: "XZ", 98: "PPMd"}
HOSTS = {0: "FAT", 3: "Unix", 10: "NTFS", 19: "OS X"}


def expected_mode(info):
    """The mode column: ls's form of a Unix mode, else the DOS attributes."""
    if info.create_system == 3 and info.external_attr >> 16:
        mode = stat.filemode(info.external_attr >> 16)
        return mode if info.external_attr >> 28 else "?" + mode[1:]  # no type: as zipinfo
    dos = info.external_attr & 0xFF
    return "dos:" + "".join(letter if dos & bit else "-"
                            for letter, bit in zip("rhsda", (1, 2, 4, 16, 32)))


def verbose_listing(command, fixtures, prefix, archive):
    """`kelo list -v`: per entry the size, the method (with the encryption),
    the packed size, the date, the CRC-32, the mode, the system and version
    that made it and the name, then its comment; zipfile, unzip -v (CRC-32)
    and zipinfo (mode and version) as oracles. Returns the failures."""
    failures = 0
    result = subprocess.run(command + ["list", "-v", prefix + "/" + archive], capture_output=True,
                            check=False)
    lines = result.stdout.decode("latin-1").replace("\r\n", "\n").splitlines()
    with zipfile.ZipFile(fixtures + "/" + archive) as zf:
        infos = zf.infolist()
        archive_comment = zf.comment
    if result.returncode != 0 or not lines[0].split()[:3] == ["Size", "Method", "Packed"]:
        print(f"{archive}: list -v: exit {result.returncode} {lines[:2]}")
        return 1
    body = lines[2:]
    crcs = {}
    for line in subprocess.run(["unzip", "-v", fixtures + "/" + archive], capture_output=True,
                               check=False).stdout.decode("latin-1").splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[0].isdigit() and len(fields[6]) == 8:
            crcs.setdefault(int(fields[6], 16), 0)
            crcs[int(fields[6], 16)] += 1
    zipinfo = [line.split()[:3] for line in subprocess.run(
        ["unzip", "-Z", fixtures + "/" + archive], capture_output=True,
        check=False).stdout.decode("latin-1").splitlines()[2:-1]]
    at = 0
    for number, info in enumerate(infos):
        line = body[at]
        at += 1
        raw = info.orig_filename.encode("utf-8" if info.flag_bits & UTF8_FLAG else "cp437")
        fields = line.split()
        # An AES entry shows its real method (zipfile gives 99 for it).
        method = METHODS.get(info.compress_type, f"method{info.compress_type}")
        if info.compress_type == 99:
            method = fields[1].split("+")[0] if fields[1].endswith("+AES256") else "AES"
        made = f"{HOSTS.get(info.create_system, 'host' + str(info.create_system))}"
        version = f"{info.create_version // 10}.{info.create_version % 10}"
        y, mo, d, h, mi, sec = info.date_time
        ok = (fields[0] == str(info.file_size) and fields[1].split("+")[0] == method and
              fields[2] == str(info.compress_size) and
              f"{y:04}-{mo:02}-{d:02} {h:02}:{mi:02}:{sec:02}" in line and
              fields[6] == f"{info.CRC:08x}" and fields[7] == expected_mode(info) and
              fields[8] == made and fields[9] == version and
              line.endswith(("*" if info.flag_bits & 1 else " ") + raw.decode("latin-1")) and
              ("+" in fields[1]) == bool(info.flag_bits & 1))
        if not ok:
            print(f"{archive}: list -v line {line!r} does not show {info!r} ({expected_mode(info)})")
            failures += 1
        if info.CRC not in crcs:
            print(f"{archive}: unzip -v shows no CRC {info.CRC:08x}")
            failures += 1
        if info.create_system == 3 and number < len(zipinfo) and \
                zipinfo[number][:2] != [fields[7], version]:
            print(f"{archive}: zipinfo shows {zipinfo[number]} for {line!r}")
            failures += 1
        if info.comment:
            if body[at].strip() != "comment: " + info.comment.decode("latin-1"):
                print(f"{archive}: comment line {body[at]!r} for {info.comment!r}")
                failures += 1
            at += 1
    total = sum(i.file_size for i in infos)
    tail = body[at + 1:]
    if not tail or tail[0].split()[0] != str(total) or f"{len(infos)} entr" not in tail[0]:
        print(f"{archive}: list -v total {tail[:1]}, expected {total} and {len(infos)}")
        failures += 1
    if archive_comment and tail[1:] != ["archive comment: " + archive_comment.decode("latin-1")]:
        print(f"{archive}: list -v archive comment {tail[1:]}")
        failures += 1
    return failures


def main():
    cut = sys.argv.index("--")
    command = sys.argv[1:cut]
    fixtures = sys.argv[cut + 1]
    prefix = sys.argv[cut + 2] if len(sys.argv) > cut + 2 else fixtures
    failures = 0
    for archive in ("infozip_tree.zip", "infozip_encrypted.zip", "sevenzip.zip",
                    "python_extras.zip"):
        result = subprocess.run(command + ["list", prefix + "/" + archive],
                                capture_output=True, check=False)
        if result.returncode != 0:
            print(f"{archive}: exit {result.returncode}: {result.stderr!r}")
            failures += 1
            continue
        lines = result.stdout.decode("latin-1").replace("\r\n", "\n").splitlines()
        body = lines[2:-2]
        with zipfile.ZipFile(fixtures + "/" + archive) as zf:
            infos = zf.infolist()
        if len(body) != len(infos):
            print(f"{archive}: {len(body)} lines for {len(infos)} entries")
            failures += 1
            continue
        for line, info in zip(body, infos):
            raw = info.orig_filename.encode("utf-8" if info.flag_bits & UTF8_FLAG else "cp437")
            y, mo, d, h, mi, s = info.date_time
            stamp = f"{y:04}-{mo:02}-{d:02} {h:02}:{mi:02}:{s:02}"
            mark = "*" if info.flag_bits & 1 else " "
            fields = line.split()
            ok = (fields[0] == str(info.file_size) and fields[1] == str(info.compress_size)
                  and stamp in line and line.endswith(mark + raw.decode("latin-1")))
            if not ok:
                print(f"{archive}: line {line!r} does not show {info!r}")
                failures += 1
        total = sum(i.file_size for i in infos)
        last = lines[-1].split()
        if last[0] != str(total) or f"{len(infos)} entr" not in lines[-1]:
            print(f"{archive}: total line {lines[-1]!r}, expected {total} and {len(infos)}")
            failures += 1

    for archive in ("infozip_tree.zip", "infozip_encrypted.zip", "sevenzip.zip",
                    "python_extras.zip", "infozip_unix.zip", "sevenzip_aes.zip",
                    "sevenzip_bzip2.zip", "python_zip64.zip"):
        failures += verbose_listing(command, fixtures, prefix, archive)

    missing = subprocess.run(command + ["list", prefix + "/missing.zip"], capture_output=True,
                             check=False)
    if missing.returncode != 2 or b"Can not open file " not in missing.stderr:
        print(f"missing archive: exit {missing.returncode}, stderr {missing.stderr!r}")
        failures += 1
    help_run = subprocess.run(command + ["--help"], capture_output=True, check=False)
    if help_run.returncode != 0 or b"list ARCHIVE" not in help_run.stdout:
        print(f"--help: exit {help_run.returncode}")
        failures += 1
    print(f"{0 if failures else 1} passed, {failures} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
