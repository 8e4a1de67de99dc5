#!/usr/bin/env python3
"""Benchmark: `kelo add` and `kelo extract` on a generated tree of many
small files (100 000 by default), against Info-ZIP zip and unzip, 7-Zip,
a host that queues the same files through the exports without a walk of
its own (bench/queue_host.c), and one that writes them through a writer of
the handle interface (bench/writer_host.c), as kelo add writes a new
archive. Every command is pinned to one core with taskset; a round runs
each of them once, one after the other, and the rounds (--rounds, 6 by
default) follow one another, so that a drift of the machine's speed meets
every command alike. Every other round runs the commands in the reverse
order, so that no command is always the one that follows, say, an
extraction of 100 000 files; before each command the system's written
data goes to the disk (sync). The table shows each command's median
wall-clock and CPU seconds over the rounds, and the ratios, each the
median of the ratios taken round by round (a pair run close together):

  kelo add -l 0 / zip -r -0,  kelo add -l 0 / 7z a -tzip -mx0,  kelo add -l 0 / queue_host 0
  kelo add -l 1 / zip -r -1,  kelo add -l 1 / queue_host 1
  kelo add -l N / writer_host N,  writer_host N / queue_host N
  kelo extract / unzip        on zip's -1 archive and on kelo's -l 1 archive

A ratio below 1 means kelo took less time. kelo / queue_host is what the
tool's folder walk and queueing add to what the library itself takes;
kelo / writer_host is what the walk adds to the writer, writer_host /
queue_host what the writer's calls cost beside the addition queue. The
load average before and after the run is printed with the table: on a
machine that other work shares, the figures mean little when it is high.

Usage: bench/vs_zip_tree.py [--kelo KELO] [--host QUEUE_HOST] [--writer-host WRITER_HOST]
                            [--files N] [--cpu N] [--rounds N]
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WORDS = ("archive entry folder name level store deflate window match literal length "
         "distance header record central local stream block table code bits").split()


def make_tree(root, files):
    """`files` files of 100 to 2 000 bytes of text in folders of 100 files,
    ten folders in each of the top ones. Returns the total size."""
    rng = random.Random(21)
    total = 0
    per_folder = 100
    for n in range(files):
        folder = n // per_folder
        path = os.path.join(root, f"top{folder // 10:04}", f"sub{folder % 10}",
                            f"file{n % per_folder:03}.txt")
        if n % per_folder == 0:
            os.makedirs(os.path.dirname(path), exist_ok=True)
        size = rng.randrange(100, 2000)
        text = " ".join(rng.choice(WORDS) for _ in range(size // 5)).encode()[:size]
        with open(path, "wb") as f:
            f.write(text)
        total += len(text)
    return total


def queue_list(base, top):
    """The items kelo add queues for `top`, in its order (each folder, then
    its contents by name), as queue_host reads them."""
    lines = []

    def walk(path, stored):
        lines.append(f"{path}/\t{stored}\\")
        for entry in sorted(os.scandir(os.path.join(base, path)), key=lambda e: e.name):
            child, child_stored = f"{path}/{entry.name}", f"{stored}\\{entry.name}"
            if entry.is_dir():
                walk(child, child_stored)
            else:
                lines.append(f"{child}\t{child_stored}")

    walk(top, top)
    return "\n".join(lines) + "\n"


def timed(command, cpu, cwd):
    """Wall-clock and CPU seconds of one run of `command` pinned to `cpu`."""
    start = time.perf_counter()
    process = subprocess.Popen(["taskset", "-c", str(cpu)] + command, cwd=cwd,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    err = process.stderr.read()
    process.stderr.close()
    if process.returncode != 0:
        sys.exit(f"{' '.join(command)}: exit {process.returncode}: {err.decode()}")
    return wall, usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kelo", default=os.path.join(HERE, "..", "build", "bin", "kelo"))
    parser.add_argument("--host", default=os.path.join(HERE, "..", "build", "bin", "queue_host"))
    parser.add_argument("--writer-host",
                        default=os.path.join(HERE, "..", "build", "bin", "writer_host"))
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--cpu", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=6)
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds takes a number from 1 on")
    kelo, host = os.path.abspath(args.kelo), os.path.abspath(args.host)
    whost = os.path.abspath(args.writer_host)
    work = tempfile.mkdtemp(prefix="kelo-tree-bench-")
    try:
        total = make_tree(os.path.join(work, "tree"), args.files)
        with open(os.path.join(work, "list.txt"), "w") as f:
            f.write(queue_list(work, "tree"))
        # The tree in the caches (its bytes, names and inodes) before anything
        # is measured, as the library itself goes through it: the first
        # command measured does not pay for the others.
        subprocess.run([host, "warm.zip", "list.txt", "0"], cwd=work, stdout=subprocess.DEVNULL,
                       check=True)
        os.remove(os.path.join(work, "warm.zip"))
        load = os.getloadavg()
        print(f"tree: {args.files} files, {total / (1 << 20):.1f} MiB; {args.rounds} rounds, "
              f"pinned to cpu {args.cpu}; load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")

        # (key, archive or folder the command makes, command)
        commands = [
            ("kelo0", "kelo0.zip", [kelo, "add", "-q", "-l", "0", "kelo0.zip", "tree"]),
            ("host0", "host0.zip", [host, "host0.zip", "list.txt", "0"]),
            ("whost0", "whost0.zip", [whost, "whost0.zip", "list.txt", "0"]),
            ("zip0", "zip0.zip", ["zip", "-q", "-r", "-0", "zip0.zip", "tree"]),
            ("7z0", "7z0.zip", ["7z", "a", "-tzip", "-mx0", "-bd", "-bso0", "7z0.zip", "tree"]),
            ("kelo1", "kelo1.zip", [kelo, "add", "-q", "-l", "1", "kelo1.zip", "tree"]),
            ("host1", "host1.zip", [host, "host1.zip", "list.txt", "1"]),
            ("whost1", "whost1.zip", [whost, "whost1.zip", "list.txt", "1"]),
            ("zip1", "zip1.zip", ["zip", "-q", "-r", "-1", "zip1.zip", "tree"]),
        ]
        for archive in ("zip1.zip", "kelo1.zip"):
            commands.append((f"kx-{archive}", f"kx-{archive}",
                             [kelo, "extract", "-q", archive, "-d", f"kx-{archive}"]))
            commands.append((f"ux-{archive}", f"ux-{archive}",
                             ["unzip", "-q", archive, "-d", f"ux-{archive}"]))

        def clear(made):
            """What a command makes goes before it runs again: an archive that
            is there would be updated, a folder extracted into would hold the
            files already."""
            path = os.path.join(work, made)
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.remove(path)

        t = {key: [] for key, _, _ in commands}
        sizes = {}
        for round_number in range(args.rounds):
            # The first round makes the archives that extraction reads; a
            # reversed round extracts those of the round before.
            for key, made, command in commands if round_number % 2 == 0 else commands[::-1]:
                clear(made)
                # What the commands before wrote (an extraction writes
                # 100 000 files) goes to the disk first, so that no command
                # runs while the system writes back another's output.
                os.sync()
                t[key].append(timed(command, args.cpu, work))
                if made.endswith(".zip") and os.path.isfile(os.path.join(work, made)):
                    sizes[key] = os.path.getsize(os.path.join(work, made))

        def shown(command):
            return " ".join(os.path.basename(c) if c in (kelo, host, whost) else c
                            for c in command)

        for key, _, command in commands:
            wall = statistics.median(w for w, _ in t[key])
            cpu = statistics.median(c for _, c in t[key])
            size = f"{sizes[key] / (1 << 20):8.1f}" if key in sizes else ""
            print(f"  {shown(command):52} {wall:7.2f} s {cpu:7.2f} s cpu {size}")

        load = os.getloadavg()
        print(f"\n{'ratio (time of kelo / time of the other)':44} {'wall':>6} {'cpu':>6}"
              f"   (load average now {load[0]:.2f} {load[1]:.2f} {load[2]:.2f})")
        for label, ours, theirs in (
                ("kelo add -l 0 / zip -r -0", "kelo0", "zip0"),
                ("kelo add -l 0 / 7z a -tzip -mx0", "kelo0", "7z0"),
                ("kelo add -l 1 / zip -r -1", "kelo1", "zip1"),
                ("kelo add -l 0 / queue_host 0 (walk+queue)", "kelo0", "host0"),
                ("kelo add -l 1 / queue_host 1 (walk+queue)", "kelo1", "host1"),
                ("kelo add -l 0 / writer_host 0 (the walk)", "kelo0", "whost0"),
                ("kelo add -l 1 / writer_host 1 (the walk)", "kelo1", "whost1"),
                ("writer_host 0 / queue_host 0 (the writer)", "whost0", "host0"),
                ("writer_host 1 / queue_host 1 (the writer)", "whost1", "host1"),
                ("kelo extract / unzip (zip -1 archive)", "kx-zip1.zip", "ux-zip1.zip"),
                ("kelo extract / unzip (kelo -l 1 archive)", "kx-kelo1.zip", "ux-kelo1.zip")):
            wall = statistics.median(a[0] / b[0] for a, b in zip(t[ours], t[theirs]))
            cpu = statistics.median(a[1] / b[1] for a, b in zip(t[ours], t[theirs]))
            print(f"{label:44} {wall:6.3f} {cpu:6.3f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
