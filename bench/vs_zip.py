#!/usr/bin/env python3
"""Benchmark: building archives with `kelo add` against Info-ZIP `zip`, and
extracting them with `kelo extract` against `unzip`, on the same tree in one
run. Prints the best time of several runs, the archive sizes and the ratios
(time zip / kelo above 1: kelo is faster; size kelo / zip below 1: kelo's
archive is smaller):

  kelo add -l 1 / zip -1,   kelo add -l 2 / zip -6,   kelo add -l 3 / zip -9
  kelo extract / unzip      on each tool's own level-2 / -6 archive

Usage: bench/vs_zip.py [KELO] [--megabytes N] [--runs N]

The tree is made from the benchmark corpus (../shared/corpus beside the
repository, when it is there) or from files under /usr, as in vs_unzip.py.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from vs_unzip import make_tree  # noqa: E402


def best_time(command, runs, cwd, before):
    best = None
    for _ in range(runs):
        before()
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, cwd=cwd)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kelo", nargs="?", default=os.path.join(HERE, "..", "build", "bin", "kelo"))
    parser.add_argument("--megabytes", type=int, default=64)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    kelo = os.path.abspath(args.kelo)
    work = tempfile.mkdtemp(prefix="kelo-bench-")
    try:
        tree, total = make_tree(work, args.megabytes)
        mb = total / (1 << 20)
        print(f"data: {mb:.0f} MiB in {sum(len(f) for _, _, f in os.walk(tree))} files")
        print(f"{'case':28} {'kelo s':>8} {'peer s':>8} {'peer/kelo':>10} "
              f"{'kelo MiB':>9} {'peer MiB':>9} {'kelo/peer':>10}")
        archives = {}
        for level, zip_level in ((1, 1), (2, 6), (3, 9)):
            ours = os.path.join(work, f"kelo{level}.zip")
            theirs = os.path.join(work, f"zip{zip_level}.zip")

            def clear(*paths):
                return lambda: [os.remove(p) for p in paths if os.path.exists(p)]

            t_kelo = best_time([kelo, "add", ours, "tree", "-l", str(level)], args.runs, work,
                               clear(ours))
            t_zip = best_time(["zip", "-q", "-r", f"-{zip_level}", theirs, "tree"], args.runs,
                              work, clear(theirs))
            s_kelo = os.path.getsize(ours) / (1 << 20)
            s_zip = os.path.getsize(theirs) / (1 << 20)
            print(f"{f'add -l {level} / zip -{zip_level}':28} {t_kelo:8.3f} {t_zip:8.3f} "
                  f"{t_zip / t_kelo:10.2f} {s_kelo:9.2f} {s_zip:9.2f} {s_kelo / s_zip:10.3f}")
            archives[level] = (ours, theirs)
        out = os.path.join(work, "out")

        def fresh_out():
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)

        for label, archive in (("extract kelo -l 2 archive", archives[2][0]),
                               ("extract zip -6 archive", archives[2][1])):
            t_kelo = best_time([kelo, "extract", archive, "-d", out, "-o"], args.runs, work,
                               fresh_out)
            t_unzip = best_time(["unzip", "-q", "-o", archive, "-d", out], args.runs, work,
                                fresh_out)
            print(f"{label:28} {t_kelo:8.3f} {t_unzip:8.3f} {t_unzip / t_kelo:10.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
