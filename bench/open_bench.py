#!/usr/bin/env python3
"""Opening benchmark: zOpenZipFile against Python's zipfile on the same
archive of 200 000 entries, made here at run time; then the resident memory
of an opening of 65 000 entries against `unzip -l` on the same archive.

Usage: open_bench.py OPEN_HOST [--wine OPEN_HOST_EXE]

OPEN_HOST is build/bin/open_host (libKelo.so); OPEN_HOST_EXE is
build-win/bin/open_host.exe (Kelo.dll), run under Wine with the prefix of
the Windows build. Times are the best of 5 openings in one process."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile


def make_archive(path, entries):
    with zipfile.ZipFile(path, "w") as zf:
        for i in range(entries):
            zf.writestr(f"folder{i // 1000:03}/file{i:06}.txt", b"x" if i % 10 else b"")


def zipfile_best(path, repetitions=5):
    best = None
    for _ in range(repetitions):
        start = time.perf_counter()
        with zipfile.ZipFile(path) as zf:
            count = len(zf.infolist())
        elapsed = (time.perf_counter() - start) * 1000
        best = elapsed if best is None else min(best, elapsed)
    return count, best


def host_best(command, path):
    out = subprocess.run(command + [path, "5"], check=True, capture_output=True,
                         text=True).stdout.split()
    return int(out[1]), float(out[3])


def max_rss_kib(command):
    """Peak resident memory of one run of `command`, in KiB, as GNU time
    reports it (a child forked from this interpreter would count its copy)."""
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, check=True)
    return int(done.stderr.strip().splitlines()[-1])


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    native = [os.path.abspath(sys.argv[1])]
    wine = None
    if len(sys.argv) > 3 and sys.argv[2] == "--wine":
        exe = os.path.abspath(sys.argv[3])
        prefix = os.path.join(os.path.dirname(os.path.dirname(exe)), "wineprefix")
        os.environ.update(WINEPREFIX=prefix, WINEDEBUG="-all",
                          WINEDLLOVERRIDES="mscoree,mshtml=")
        wine = ["wine", exe]
    folder = tempfile.mkdtemp(prefix="kelo-open-bench-")
    try:
        big = os.path.join(folder, "entries200000.zip")
        make_archive(big, 200000)
        count, python_ms = zipfile_best(big)
        kelo_count, kelo_ms = host_best(native, big)
        assert kelo_count == count, (kelo_count, count)
        print(f"opening {count} entries: zOpenZipFile {kelo_ms:.1f} ms, zipfile {python_ms:.1f} ms,"
              f" ratio {kelo_ms / python_ms:.3f} (native)")
        if wine:
            host_best(wine, "Z:" + big)  # starts the prefix's services
            wine_count, wine_ms = host_best(wine, "Z:" + big)
            assert wine_count == count, (wine_count, count)
            print(f"opening {count} entries: Kelo.dll under Wine {wine_ms:.1f} ms, zipfile"
                  f" {python_ms:.1f} ms, ratio {wine_ms / python_ms:.3f}")

        small = os.path.join(folder, "entries65000.zip")
        empty = os.path.join(folder, "one.zip")
        make_archive(small, 65000)
        make_archive(empty, 1)  # unzip refuses an empty archive
        kelo_all = max_rss_kib(native + [small, "1"])
        unzip_all = max_rss_kib(["unzip", "-l", small])
        kelo = kelo_all - max_rss_kib(native + [empty, "1"])
        unzip = unzip_all - max_rss_kib(["unzip", "-l", empty])
        print(f"peak resident memory with 65000 entries: open_host {kelo_all} KiB, unzip -l"
              f" {unzip_all} KiB, ratio {kelo_all / unzip_all:.2f}; above one entry:"
              f" {kelo * 1024 / 65000:.0f} bytes an entry against {unzip * 1024 / 65000:.0f}")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
