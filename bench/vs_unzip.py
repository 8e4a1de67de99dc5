#!/usr/bin/env python3
"""Benchmark: the `kelo` tool against Info-ZIP `unzip` on the same large
archives, in one run. Prints both times (best of several runs) and the ratio
unzip / kelo (above 1: kelo is faster) for:

  stored     `kelo extract` against `unzip`, an archive made with `zip -0`
  deflated   `kelo test` against `unzip -t`, an archive made with `zip -6`
  encrypted  `kelo test -p` against `unzip -t -P`, made with `zip -6 -P`

and, for each tool, its encrypted test time over its plain one. Run it
pinned (taskset -c N bench/vs_unzip.py) on an otherwise quiet machine.

Usage: bench/vs_unzip.py [KELO] [--megabytes N] [--runs N]

The archives are made from the benchmark corpus (../shared/corpus beside the
repository, when it is there) or from files under /usr, copied until they
hold about N megabytes (default 256).
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def source_files():
    corpus = os.path.join(HERE, "..", "..", "shared", "corpus")
    files = [f for f in glob.glob(os.path.join(corpus, "*")) if not f.endswith(".md")]
    if not files:
        files = [f for f in glob.glob("/usr/share/common-licenses/*") if os.path.isfile(f)]
        files += [f for f in glob.glob("/usr/bin/*") if os.path.isfile(f)][:40]
    return files


def make_tree(work, megabytes):
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    files = source_files()
    total, copy = 0, 0
    while total < megabytes << 20:
        folder = os.path.join(tree, f"copy{copy:03}")
        os.makedirs(folder)
        for f in files:
            shutil.copyfile(f, os.path.join(folder, os.path.basename(f)))
            total += os.path.getsize(f)
        copy += 1
    return tree, total


def make_archive(tree, archive, options):
    subprocess.run(["zip", "-q", "-r"] + options + [archive, "."], cwd=tree, check=True)


def best_time(command, runs, out):
    best = None
    for _ in range(runs):
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kelo", nargs="?", default=os.path.join(HERE, "..", "build", "bin", "kelo"))
    parser.add_argument("--megabytes", type=int, default=256)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="kelo-bench-")
    try:
        tree, total = make_tree(work, args.megabytes)
        out = os.path.join(work, "out")
        stored = os.path.join(work, "stored.zip")
        deflated = os.path.join(work, "deflated.zip")
        encrypted = os.path.join(work, "encrypted.zip")
        make_archive(tree, stored, ["-0"])
        make_archive(tree, deflated, ["-6"])
        make_archive(tree, encrypted, ["-6", "-P", "bench-password"])
        shutil.rmtree(tree)
        runs = [
            ("stored, extract", [args.kelo, "extract", stored, "-d", out, "-o"],
             ["unzip", "-q", "-o", stored, "-d", out]),
            ("deflated, test", [args.kelo, "test", deflated], ["unzip", "-tq", deflated]),
            ("encrypted, test", [args.kelo, "test", encrypted, "-p", "bench-password"],
             ["unzip", "-tq", "-P", "bench-password", encrypted]),
        ]
        mb = total / (1 << 20)
        print(f"data: {mb:.0f} MiB in each archive")
        print(f"{'case':18} {'kelo s':>8} {'unzip s':>8} {'kelo MiB/s':>11} {'unzip/kelo':>11}")
        times = {}
        for name, kelo_command, unzip_command in runs:
            kelo = best_time(kelo_command, args.runs, out)
            unzip = best_time(unzip_command, args.runs, out)
            times[name] = (kelo, unzip)
            print(f"{name:18} {kelo:8.3f} {unzip:8.3f} {mb / kelo:11.0f} {unzip / kelo:11.2f}")
        kelo_plain, unzip_plain = times["deflated, test"]
        kelo_encrypted, unzip_encrypted = times["encrypted, test"]
        print(f"encrypted / deflated test time: kelo {kelo_encrypted / kelo_plain:.2f}, "
              f"unzip {unzip_encrypted / unzip_plain:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
