#!/usr/bin/env python3
"""Archives that a host writes through the library (tests/writer/aes_host.c:
the exports with zSetEncryption, the writer handles with each encryption
kind), natively or through Kelo.dll under Wine, read by the peers here:
AES entries as their bytes hold them, tested by 7-Zip and extracted by
bsdtar with their password, refused by both with another; the traditional
cipher where the host left it (a fresh library, or chosen again), tested
by Info-ZIP unzip.

Usage: aes_written_test.py HOST [EMULATOR...] -- FOLDER [FOLDER_FOR_HOST]

FOLDER_FOR_HOST is FOLDER as the host names it (Z:/... under Wine).
"""

import os
import shutil
import subprocess
import sys
import zipfile

from aes_peers import STRENGTHS, expect_aes_entries, expect_peers_read
from tally import check, finish


def main():
    cut = sys.argv.index("--")
    command = sys.argv[1:cut]
    folder = sys.argv[cut + 1]
    host_folder = sys.argv[cut + 2] if len(sys.argv) > cut + 2 else folder
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    run = subprocess.run(command + [host_folder], capture_output=True, stdin=subprocess.DEVNULL)
    out = run.stdout.decode("latin-1")
    check(run.returncode == 0, f"the host: {run.returncode} {out!r} {run.stderr[-600:]!r}")
    sources = {}
    for name in sorted(os.listdir(os.path.join(folder, "src"))):
        with open(os.path.join(folder, "src", name), "rb") as f:
            sources[name] = f.read()
    check(len(sources) == 8 and len(sources.get("large.bin", b"")) == 3 << 20,
          f"the sources: {sorted(sources)}")
    lines = open(os.path.join(folder, "manifest.txt")).read().splitlines()
    check(len(lines) == 14, f"the manifest: {len(lines)} archives")
    for line in lines:
        name, cipher, level, password = line.split(" ")
        archive = os.path.join(folder, name)
        label = f"{name} ({cipher}, level {level})"
        if cipher == "zipcrypto":
            with zipfile.ZipFile(archive) as zf:
                infos = zf.infolist()
            check(sorted(i.filename for i in infos) == sorted(sources) and
                  all(i.flag_bits & 1 and i.compress_type in (0, 8) for i in infos),
                  f"{label}: the traditional cipher")
            run = subprocess.run(["unzip", "-tqq", "-P", password, archive], capture_output=True)
            check(run.returncode == 0, f"{label}: unzip -t {run.stdout[-300:]!r}")
            run = subprocess.run(["7z", "t", "-p" + password, archive], capture_output=True)
            check(run.returncode == 0, f"{label}: 7z t")
            continue
        expect_aes_entries(label, archive, STRENGTHS[cipher], sources, int(level))
        expect_peers_read(label, archive, password, sources)
    finish()


if __name__ == "__main__":
    main()
