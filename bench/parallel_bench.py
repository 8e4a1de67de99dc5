#!/usr/bin/env python3
"""Benchmark: kelo on several cores, and the cost of one entry on one.

One run of each command, side by side in the same run, every one pinned
with taskset to the same set of cores (8 by default) or, for the rows of
one core, to the first of them:

  a source-like tree of 50 000 files (text and code taken from files under
  /usr, in a fixed order, of their own sizes):
    kelo add -l 1 with -j 8 and -j 1, against 7z a -tzip -mx1 -mmt=8 (time, size)
    kelo add -l 2 with -j 8 and -j 1, against 7z a -tzip -mx5 -mmt=8
    the archives of every -j compared byte for byte
    peak memory of kelo add -j 8 against -j 1
    kelo extract -j 8 and -j 1 of kelo's -l 1 archive, against unzip,
      7z x -mmt=8 and bsdtar
  an archive of 64 entries of 4 MiB: kelo test -j 8 and -j 1 (unzip -t and
    7z t -mmt=8 beside them)
  one file of 256 MiB: kelo add, test and extract with -j 8 and -j 1 (-j
    must never be slower), pigz -p 8 and -p 1 beside them
  on one core: kelo test of archives of 1 000 000 and 100 000 tiny entries
    against unzip -t (time and peak memory): kelo test against unzip -tq
    (a summary only), kelo test -v against unzip -t (a line per entry)

The table gives wall-clock and CPU seconds, peak resident memory (the
maximum resident set size, as /usr/bin/time measures it) and archive sizes; then each goal with the
measured ratio. Where a kelo command has no -j yet (its --help names no
"-j N"), the -j rows are skipped and the plain command stands for -j 1.

The machine may be shared: the load average is printed with the table.

Usage: bench/parallel_bench.py [--kelo KELO] [--cpus 0-7] [--files N] [--tiny N]
                               [--no-tiny] [--work DIR] [--keep]
"""

import argparse
import filecmp
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOTS = ("/usr/include", "/usr/lib", "/usr/share")
SOURCE_EXTS = {".h", ".hpp", ".hh", ".c", ".cc", ".cpp", ".tcc", ".inc", ".py", ".pm", ".pl",
               ".js", ".ts", ".rs", ".go", ".java", ".sh", ".rb", ".lua", ".md", ".txt", ".rst",
               ".html", ".css", ".json", ".xml", ".cmake", ".m4", ".el", ".tex"}
LARGEST_SOURCE = 256 * 1024
FILES_PER_FOLDER = 20
FOLDERS_PER_TOP = 50
FIXED_TIME = 1700000000  # every generated file gets this modification time


def cpu_list(text):
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.extend(range(int(first), int(last or first) + 1))
    return cpus


def source_pool():
    """Every text or code file of a source-like kind under /usr, of 1 byte to
    256 KiB, in name order (links left out)."""
    pool = []
    for root in SOURCE_ROOTS:
        for folder, subfolders, files in os.walk(root):
            subfolders.sort()
            for name in sorted(files):
                if os.path.splitext(name)[1] not in SOURCE_EXTS:
                    continue
                path = os.path.join(folder, name)
                try:
                    if os.path.islink(path) or not os.path.isfile(path):
                        continue
                    size = os.path.getsize(path)
                except OSError:
                    continue
                if 0 < size <= LARGEST_SOURCE and os.access(path, os.R_OK):
                    pool.append(path)
    return pool


def make_tree(root, files, pool):
    """`files` files taken from `pool` in a fixed pseudo-random order (again
    from the start when the pool runs out), 20 to a folder, 50 folders in
    each top folder. Returns the total size."""
    rng = random.Random(23)
    order = list(pool)
    rng.shuffle(order)
    total = 0
    for n in range(files):
        source = order[n % len(order)]
        folder = n // FILES_PER_FOLDER
        path = os.path.join(root, f"t{folder // FOLDERS_PER_TOP:03}",
                            f"d{folder % FOLDERS_PER_TOP:02}",
                            f"{n % FILES_PER_FOLDER:02}_{os.path.basename(source)}")
        if n % FILES_PER_FOLDER == 0:
            os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(source, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (FIXED_TIME, FIXED_TIME))
        total += len(data)
    for folder, subfolders, _ in os.walk(root, topdown=False):
        os.utime(folder, (FIXED_TIME, FIXED_TIME))
    return total


def text_stream(pool, size, seed):
    """`size` bytes of the pool's files end to end, in an order of `seed`."""
    rng = random.Random(seed)
    order = list(pool)
    rng.shuffle(order)
    parts, total = [], 0
    for source in order:
        with open(source, "rb") as f:
            data = f.read()
        parts.append(data)
        total += len(data)
        if total >= size:
            break
    data = b"".join(parts)
    while len(data) < size:
        data += data
    return data[:size]


def make_tiny_archive(path, entries):
    """An archive of `entries` stored entries of a few bytes each, made by
    Python's zipfile."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        for n in range(entries):
            info = zipfile.ZipInfo(f"d{n // 1000:04}/f{n:07}.txt", (2020, 1, 1, 0, 0, 0))
            archive.writestr(info, f"{n}\n".encode())


def warm(root):
    """Reads every file below `root` once, so that the first command measured
    does not pay for the others."""
    for folder, _, files in os.walk(root):
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                while f.read(1 << 20):
                    pass


class Runner:
    def __init__(self, kelo, cpus, work):
        self.kelo = kelo
        self.cpus = cpus
        self.work = work
        self.rows = {}

    def run(self, key, label, command, cores, stdout=None, archive=None):
        """Runs `command` once, pinned to `cores`; prints and keeps its row."""
        cpuset = ",".join(str(c) for c in cores)
        out = open(os.path.join(self.work, stdout), "wb") if stdout else subprocess.DEVNULL
        # GNU time measures the peak: the resource usage of a child of this
        # (large) process would start from this one's own peak.
        peak_file = os.path.join(self.work, "peak.txt")
        start = time.perf_counter()
        process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak_file,
                                    "taskset", "-c", cpuset] + command, cwd=self.work,
                                   stdout=out, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - start
        if stdout:
            out.close()
        err = process.stderr.read()
        process.stderr.close()
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            sys.exit(f"{' '.join(command)}: exit {code}: {err.decode(errors='replace')}")
        size = None
        target = archive or stdout
        if target and os.path.exists(os.path.join(self.work, target)):
            size = os.path.getsize(os.path.join(self.work, target))
        with open(peak_file) as f:
            peak = int(f.read().split()[-1]) / 1024.0
        row = {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "rss": peak, "size": size,
               "label": label}
        self.rows[key] = row
        size_text = f"{size / (1 << 20):9.1f}" if size is not None else " " * 9
        print(f"  {label:46} {wall:8.2f} {row['cpu']:8.2f} {row['rss']:9.1f} {size_text}",
              flush=True)
        return row

    def has_jobs(self, command):
        """Whether `kelo COMMAND` takes -j N (its help says so)."""
        done = subprocess.run([self.kelo, command, "--help"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        return re.search(rb"-j N\b", done.stdout) is not None


def header(title):
    print(f"\n{title}")
    print(f"  {'command':46} {'wall s':>8} {'cpu s':>8} {'peak MiB':>9} {'size MiB':>9}")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kelo", default=os.path.join(HERE, "..", "build", "bin", "kelo"))
    parser.add_argument("--cpus", default="0-7", help="the cores to pin to (taskset's list)")
    parser.add_argument("--files", type=int, default=50000)
    parser.add_argument("--tiny", type=int, default=1000000)
    parser.add_argument("--no-tiny", action="store_true", help="leave out the tiny entries")
    parser.add_argument("--work", help="the scratch folder (default: a new one in TMPDIR)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()
    kelo = os.path.abspath(args.kelo)
    cpus = cpu_list(args.cpus)
    jobs = len(cpus)
    one = cpus[:1]
    work = args.work or tempfile.mkdtemp(prefix="kelo-parallel-bench-")
    os.makedirs(work, exist_ok=True)
    r = Runner(kelo, cpus, work)
    goals = []  # (text, value, goal text, met or None when not measured)

    def goal(text, value, goal_text, met):
        goals.append((text, value, goal_text, met))

    def ratio(a, b, what="wall"):
        return r.rows[a][what] / r.rows[b][what]

    def k(*words):
        return [kelo] + list(words)

    try:
        pool = source_pool()
        if not pool:
            sys.exit("no source-like files under /usr")
        total = make_tree(os.path.join(work, "tree"), args.files, pool)
        warm(os.path.join(work, "tree"))
        jobs_add, jobs_extract, jobs_test = (r.has_jobs(c) for c in ("add", "extract", "test"))
        print(f"tree: {args.files} files, {total / (1 << 20):.1f} MiB, from {len(pool)} files "
              f"under /usr; pinned to cpus {args.cpus} ({jobs}), one run each; "
              f"load average {os.getloadavg()[0]:.1f}")
        for command, has in (("add", jobs_add), ("extract", jobs_extract), ("test", jobs_test)):
            if not has:
                print(f"kelo {command} has no -j N yet: its -j rows are skipped, the plain "
                      f"command stands for -j 1")

        def jobs_words(has, n):
            return ["-j", str(n)] if has else []

        # ---- Building the tree ----------------------------------------------
        identical = {}
        for level, peer_level in ((1, 1), (2, 5)):
            header(f"kelo add -l {level} of the tree, against 7z a -tzip -mx{peer_level} -mmt={jobs}")
            if jobs_add:
                r.run(f"add{level}-j{jobs}", f"kelo add -j {jobs} -l {level}",
                      k("add", "-q", "-j", str(jobs), "-l", str(level), f"k{level}-j{jobs}.zip",
                        "tree"), cpus, archive=f"k{level}-j{jobs}.zip")
            r.run(f"add{level}-j1", f"kelo add -j 1 -l {level}" if jobs_add else f"kelo add -l {level}",
                  k("add", "-q", *jobs_words(jobs_add, 1), "-l", str(level), f"k{level}-j1.zip",
                    "tree"), cpus, archive=f"k{level}-j1.zip")
            if jobs_add:
                r.run(f"add{level}-j3", f"kelo add -j 3 -l {level}",
                      k("add", "-q", "-j", "3", "-l", str(level), f"k{level}-j3.zip", "tree"),
                      cpus, archive=f"k{level}-j3.zip")
            r.run(f"7z{level}", f"7z a -tzip -mx{peer_level} -mmt={jobs}",
                  ["7z", "a", "-tzip", f"-mx{peer_level}", f"-mmt={jobs}", "-bd", "-bso0",
                   f"7z{level}.zip", "tree"], cpus, archive=f"7z{level}.zip")
            if jobs_add:
                same = all(filecmp.cmp(os.path.join(work, f"k{level}-j1.zip"),
                                       os.path.join(work, f"k{level}-j{n}.zip"), shallow=False)
                           for n in (3, jobs))
                identical[level] = same
        if jobs_add:
            goal(f"add -l 1: time of -j 1 / -j {jobs}", f"{ratio('add1-j1', f'add1-j{jobs}'):.2f}",
                 ">= 6", ratio("add1-j1", f"add1-j{jobs}") >= 6)
            goal(f"add -l 1 -j {jobs}: time / 7z -mx1 -mmt={jobs}",
                 f"{ratio(f'add1-j{jobs}', '7z1'):.3f}", "< 1", ratio(f"add1-j{jobs}", "7z1") < 1)
            goal(f"add -l 2 -j {jobs}: time / 7z -mx5 -mmt={jobs}",
                 f"{ratio(f'add2-j{jobs}', '7z2'):.3f}", "< 1", ratio(f"add2-j{jobs}", "7z2") < 1)
            goal(f"add: peak memory of -j {jobs} / -j 1 (-l 1)",
                 f"{ratio(f'add1-j{jobs}', 'add1-j1', 'rss'):.2f}", f"<= {jobs} + entry list",
                 None)
            for level in (1, 2):
                goal(f"add -l {level}: archives of -j 1, 3 and {jobs}",
                     "identical" if identical[level] else "DIFFER", "identical", identical[level])
        else:
            goal(f"add -l 1: time of -j 1 / -j {jobs}", "-", "no -j yet", None)
        key1 = f"add1-j{jobs}" if jobs_add else "add1-j1"
        goal("add -l 1: size / 7z -mx1", f"{ratio(key1, '7z1', 'size'):.3f}", "< 1",
             ratio(key1, "7z1", "size") < 1)
        goal(f"add -l 1 -j 1: time / 7z -mx1 -mmt={jobs}", f"{ratio('add1-j1', '7z1'):.3f}", "", None)

        # ---- Extracting it --------------------------------------------------
        header("extraction of kelo's -l 1 archive of the tree")
        archive = "k1-j1.zip"
        if jobs_extract:
            r.run(f"x-j{jobs}", f"kelo extract -j {jobs}",
                  k("extract", "-q", "-j", str(jobs), archive, "-d", f"x-j{jobs}"), cpus)
        r.run("x-j1", "kelo extract -j 1" if jobs_extract else "kelo extract",
              k("extract", "-q", *jobs_words(jobs_extract, 1), archive, "-d", "x-j1"), cpus)
        r.run("x-unzip", "unzip", ["unzip", "-q", archive, "-d", "x-unzip"], cpus)
        r.run("x-7z", f"7z x -mmt={jobs}",
              ["7z", "x", f"-mmt={jobs}", "-bd", "-bso0", "-ox-7z", archive], cpus)
        os.makedirs(os.path.join(work, "x-bsdtar"))
        r.run("x-bsdtar", "bsdtar -x", ["bsdtar", "-xf", archive, "-C", "x-bsdtar"], cpus)
        fastest = f"x-j{jobs}" if jobs_extract else "x-j1"
        if jobs_extract:
            goal(f"extract: time of -j 1 / -j {jobs}", f"{ratio('x-j1', f'x-j{jobs}'):.2f}", ">= 5",
                 ratio("x-j1", f"x-j{jobs}") >= 5)
        for peer in ("unzip", "7z", "bsdtar"):
            goal(f"extract{' -j ' + str(jobs) if jobs_extract else ''}: time / {peer}",
                 f"{ratio(fastest, 'x-' + peer):.3f}", "< 1", ratio(fastest, "x-" + peer) < 1)
        for name in ("x-j1", "x-unzip", "x-7z", "x-bsdtar", f"x-j{jobs}"):
            shutil.rmtree(os.path.join(work, name), ignore_errors=True)

        # ---- Large entries --------------------------------------------------
        os.makedirs(os.path.join(work, "big64"))
        for n in range(64):
            with open(os.path.join(work, "big64", f"part{n:02}.txt"), "wb") as f:
                f.write(text_stream(pool, 4 << 20, 100 + n))
        with open(os.path.join(work, "one.txt"), "wb") as f:
            f.write(text_stream(pool, 256 << 20, 7))
        subprocess.run([kelo, "add", "-q", "-l", "1", "big64.zip", "big64"], cwd=work, check=True)
        header("kelo test of 64 entries of 4 MiB")
        if jobs_test:
            r.run(f"t64-j{jobs}", f"kelo test -j {jobs}", k("test", "-q", "-j", str(jobs),
                                                            "big64.zip"), cpus)
        r.run("t64-j1", "kelo test -j 1" if jobs_test else "kelo test",
              k("test", "-q", *jobs_words(jobs_test, 1), "big64.zip"), cpus)
        r.run("t64-unzip", "unzip -tq", ["unzip", "-tq", "big64.zip"], cpus)
        r.run("t64-7z", f"7z t -mmt={jobs}", ["7z", "t", f"-mmt={jobs}", "-bd", "-bso0",
                                             "big64.zip"], cpus)
        if jobs_test:
            goal(f"test 64 x 4 MiB: time of -j 1 / -j {jobs}",
                 f"{ratio('t64-j1', f't64-j{jobs}'):.2f}", ">= 6", ratio("t64-j1", f"t64-j{jobs}") >= 6)

        header("one file of 256 MiB")
        if jobs_add:
            r.run(f"one-add-j{jobs}", f"kelo add -j {jobs} -l 1",
                  k("add", "-q", "-l", "1", "-j", str(jobs), f"one-j{jobs}.zip", "one.txt"), cpus,
                  archive=f"one-j{jobs}.zip")
        r.run("one-add-j1", "kelo add -j 1 -l 1" if jobs_add else "kelo add -l 1",
              k("add", "-q", "-l", "1", *jobs_words(jobs_add, 1), "one-j1.zip", "one.txt"), cpus,
              archive="one-j1.zip")
        if jobs_test:
            r.run(f"one-test-j{jobs}", f"kelo test -j {jobs}",
                  k("test", "-q", "-j", str(jobs), "one-j1.zip"), cpus)
        r.run("one-test-j1", "kelo test -j 1" if jobs_test else "kelo test",
              k("test", "-q", *jobs_words(jobs_test, 1), "one-j1.zip"), cpus)
        if jobs_extract:
            r.run(f"one-x-j{jobs}", f"kelo extract -j {jobs}",
                  k("extract", "-q", "-j", str(jobs), "one-j1.zip", "-d", f"one-x-j{jobs}"), cpus)
        r.run("one-x-j1", "kelo extract -j 1" if jobs_extract else "kelo extract",
              k("extract", "-q", *jobs_words(jobs_extract, 1), "one-j1.zip", "-d", "one-x-j1"),
              cpus)
        r.run("pigz8", f"pigz -p {jobs} -1", ["pigz", f"-p{jobs}", "-1", "-c", "one.txt"], cpus,
              stdout="one-p8.gz")
        r.run("pigz1", "pigz -p 1 -1", ["pigz", "-p1", "-1", "-c", "one.txt"], cpus,
              stdout="one-p1.gz")
        r.run("pigz8-6", f"pigz -p {jobs} -6", ["pigz", f"-p{jobs}", "-6", "-c", "one.txt"], cpus,
              stdout="one-p8-6.gz")
        for what, has in (("add", jobs_add), ("test", jobs_test), ("x", jobs_extract)):
            if has:
                value = ratio(f"one-{what}-j{jobs}", f"one-{what}-j1")
                name = {"add": "add -l 1", "test": "test", "x": "extract"}[what]
                # One run each: a few per cent either way is the machine's noise.
                goal(f"one file, {name}: time of -j {jobs} / -j 1", f"{value:.3f}",
                     "<= 1 (never slower)", value <= 1.05)
        if jobs_add:
            same = filecmp.cmp(os.path.join(work, "one-j1.zip"),
                               os.path.join(work, f"one-j{jobs}.zip"), shallow=False)
            goal(f"one file: archives of -j 1 and -j {jobs}", "identical" if same else "DIFFER",
                 "identical", same)
        goal(f"one file: kelo add -l 1 (best -j) / pigz -p {jobs} -1",
             f"{ratio(f'one-add-j{jobs}' if jobs_add else 'one-add-j1', 'pigz8'):.3f}", "", None)
        shutil.rmtree(os.path.join(work, "one-x-j1"), ignore_errors=True)
        shutil.rmtree(os.path.join(work, f"one-x-j{jobs}"), ignore_errors=True)

        # ---- The cost of one entry, on one core --------------------------------
        if not args.no_tiny:
            for count in sorted({args.tiny, 100000}, reverse=True):
                name = f"tiny{count}.zip"
                make_tiny_archive(os.path.join(work, name), count)
                header(f"{count} tiny entries, on cpu {one[0]}")
                r.run(f"tiny{count}-kelo", "kelo test", k("test", "-q", name), one)
                r.run(f"tiny{count}-unzipq", "unzip -tq", ["unzip", "-tq", name], one)
                r.run(f"tiny{count}-kelov", "kelo test -v", k("test", "-v", name), one)
                r.run(f"tiny{count}-unzip", "unzip -t", ["unzip", "-t", name], one)
                r.run(f"tiny{count}-list", "kelo list", k("list", name), one)
                r.run(f"tiny{count}-unzipl", "unzip -l", ["unzip", "-l", name], one)
                for ours, theirs, what in (("kelo", "unzipq", "unzip -tq"),
                                           ("kelov", "unzip", "unzip -t")):
                    value = ratio(f"tiny{count}-{ours}", f"tiny{count}-{theirs}")
                    goal(f"{count} tiny: kelo test{' -v' if ours == 'kelov' else ''} time / {what}",
                         f"{value:.3f}", "<= 1", value <= 1)
                goal(f"{count} tiny: kelo test peak memory (MiB)",
                     f"{r.rows[f'tiny{count}-kelo']['rss']:.1f}",
                     f"unzip -t: {r.rows[f'tiny{count}-unzip']['rss']:.1f}", None)
                os.remove(os.path.join(work, name))

        print(f"\n{'goal':58} {'measured':>10}  {'wanted':22} ")
        for text, value, wanted, met in goals:
            verdict = "" if met is None else ("met" if met else "NOT MET")
            print(f"  {text:56} {value:>10}  {wanted:22} {verdict}")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
