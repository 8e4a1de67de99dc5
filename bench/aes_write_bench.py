#!/usr/bin/env python3
"""Writing an AES-256 archive of one large file: `kelo add -p` against
`7z a -tzip -mem=AES256` at comparable levels, in one run, every process
pinned to one core with taskset (7-Zip also told -mmt=1); natively and
(with --wine) kelo.exe over Kelo.dll under Wine. A report, with no goal.

Usage: aes_write_bench.py [--kelo KELO] [--wine KELO_EXE] [--cpu N]
                          [--rounds N] [--mib N] [FILE...]

The data: FILE..., else ../shared/corpus beside the repository when it is
there, else the machine's shared libraries, joined and repeated into one
file of --mib MiB (default 256). Rows, each the best of --rounds rounds
(default 3), ours and the peer's taken in turn, the archive deleted before
each run:

    -l 0 / -mx0   stored: reading, AES-256 and writing alone
    -l 1 / -mx1, -l 2 / -mx3, -l 3 / -mx5
                  Deflate; the archive sizes show how comparable the levels
                  are

Beside each row, our own time for the same level without a password and
with the traditional cipher (--encryption zipcrypto, which makes a second
pass over each entry): what AES adds to writing. Ratios are ours / the
peer's: below 1, ours is faster.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

LEVELS = [(0, 0), (1, 1), (2, 3), (3, 5)]  # kelo -l, 7z -mx
PASSWORD = "bench-password"


def data_file(path, explicit, mib):
    here = os.path.dirname(os.path.abspath(__file__))
    files = list(explicit)
    if not files:
        shared = os.path.join(here, "..", "..", "shared", "corpus")
        files = sorted(p for p in glob.glob(os.path.join(shared, "**", "*"), recursive=True)
                       if os.path.isfile(p))
    if not files:
        files = sorted(p for p in glob.glob("/usr/lib/x86_64-linux-gnu/*.so*")
                       if os.path.isfile(p) and not os.path.islink(p))[:200]
    want = mib << 20
    with open(path, "wb") as out:
        written = 0
        while written < want:
            for p in files:
                block = open(p, "rb").read()[:want - written]
                out.write(block)
                written += len(block)
                if written >= want:
                    break


def timed(command, archive, cpu, env=None):
    if os.path.exists(archive):
        os.remove(archive)
    start = time.perf_counter()
    subprocess.run(["taskset", "-c", str(cpu), *command], check=True, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start, os.path.getsize(archive)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelo", default="build/bin/kelo")
    parser.add_argument("--wine", help="kelo.exe of the Windows build")
    parser.add_argument("--cpu", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    if shutil.which("7z") is None or shutil.which("taskset") is None:
        sys.exit("aes_write_bench: needs 7z and taskset")

    work = tempfile.mkdtemp(prefix="kelo-aes-bench-")
    try:
        source = os.path.join(work, "data.bin")
        data_file(source, args.files, args.mib)
        archive = os.path.join(work, "out.zip")
        hosts = [("native", [os.path.abspath(args.kelo)], lambda p: p, None)]
        if args.wine:
            prefix = os.path.join(os.path.dirname(os.path.abspath(args.wine)), "..", "wineprefix")
            env = dict(os.environ, WINEPREFIX=os.path.abspath(prefix), WINEDEBUG="-all",
                       WINEDLLOVERRIDES="mscoree,mshtml=")
            hosts.append(("Wine", ["wine", os.path.abspath(args.wine)], lambda p: "Z:" + p, env))
        print(f"one file of {args.mib} MiB, best of {args.rounds}, on CPU {args.cpu}")
        for host, kelo, path, env in hosts:
            print(f"\n{host}: kelo add -p (AES-256) vs 7z a -tzip -mem=AES256 -mmt=1")
            print(f"{'levels':<12}{'kelo s':>9}{'7z s':>9}{'ratio':>7}{'kelo MiB':>10}"
                  f"{'7z MiB':>9}{'plain s':>9}{'zipcrypto s':>13}{'AES adds':>10}")
            for level, mx in LEVELS:
                base = kelo + ["add", path(archive), path(source), "-q", "-l", str(level)]
                runs = {
                    "aes": base + ["-p", PASSWORD],
                    "7z": ["7z", "a", "-tzip", f"-mx{mx}", "-mmt=1", "-mem=AES256",
                           "-p" + PASSWORD, archive, source],
                    "plain": base,
                    "zipcrypto": base + ["-p", PASSWORD, "--encryption", "zipcrypto"],
                }
                best = {}
                size = {}
                for _ in range(args.rounds):
                    for name, command in runs.items():
                        seconds, bytes_ = timed(command, archive, args.cpu,
                                                None if name == "7z" else env)
                        best[name] = min(best.get(name, seconds), seconds)
                        size[name] = bytes_
                print(f"{f'-l {level} / -mx{mx}':<12}{best['aes']:>9.2f}{best['7z']:>9.2f}"
                      f"{best['aes'] / best['7z']:>7.2f}{size['aes'] / 2**20:>10.1f}"
                      f"{size['7z'] / 2**20:>9.1f}{best['plain']:>9.2f}{best['zipcrypto']:>13.2f}"
                      f"{best['aes'] / best['plain'] - 1:>9.0%}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
