#!/usr/bin/env python3
"""`kelo list` on peer-made archives: one line per entry with the size, the
packed size, the date and time, the encrypted mark and the stored name, as
Python's zipfile reads them, then a total line; a failure goes to standard
error with exit status 2.

Usage: kelo_list_test.py KELO [EMULATOR...] -- FIXTURE_FOLDER [FIXTURE_PREFIX]

FIXTURE_PREFIX is how the tool itself names the fixture folder (for a tool
that runs under Wine, the Windows form of the same folder).
"""

import subprocess
import sys
import zipfile

UTF8_FLAG = 0x800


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
