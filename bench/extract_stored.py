#!/usr/bin/env python3
"""Benchmark: `kelo extract` against Info-ZIP `unzip` on the same large
stored archive, in one run. Prints both times (best of several runs) and the
ratio unzip / kelo (above 1: kelo is faster).

Usage: bench/extract_stored.py [KELO] [--megabytes N] [--runs N]

The archive is made with `zip -0` from the benchmark corpus (../shared/corpus
beside the repository, when it is there) or from text files under /usr/share,
copied until it holds about N megabytes (default 256).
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


def make_archive(work, megabytes):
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
    archive = os.path.join(work, "stored.zip")
    subprocess.run(["zip", "-q", "-r", "-0", archive, "."], cwd=tree, check=True)
    shutil.rmtree(tree)
    return archive, total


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
        archive, total = make_archive(work, args.megabytes)
        out = os.path.join(work, "out")
        kelo = best_time([args.kelo, "extract", archive, "-d", out, "-o"], args.runs, out)
        unzip = best_time(["unzip", "-q", "-o", archive, "-d", out], args.runs, out)
        mb = total / (1 << 20)
        print(f"stored archive: {mb:.0f} MiB")
        print(f"kelo extract: {kelo:.3f} s ({mb / kelo:.0f} MiB/s)")
        print(f"unzip:        {unzip:.3f} s ({mb / unzip:.0f} MiB/s)")
        print(f"ratio unzip/kelo: {unzip / kelo:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
