#!/usr/bin/env python3
"""The pump's methods and AES against their peers, in one run, every process
pinned to one core with taskset; natively and (with --wine) Kelo's code as
Kelo.dll's build runs it under Wine.

Usage: methods_bench.py BUILD [--wine BUILD_WIN]... [--cpu N] [--second-cpu N]
                        [--rounds N] [--aes-mib N] [--min-mib N] [--only TEXT]
                        [--primitives] [FILE...]

--wine may be given more than once (builds of Kelo.dll with other method
libraries, say): each gets its columns, all in the same run.

The data: FILE..., else ../shared/corpus beside the repository when it is
there, topped up with the machine's shared libraries to --min-mib MiB
(default 48), joined into one file. Cases:

    Deflate64     7-Zip's Deflate64 entry of the data: our pump vs `7z t`;
                  beside it our Inflate (the library's own test of 7-Zip's
                  Deflate entry of the data) vs `7z t`, the speed class
    bzip2, xz, zstd, LZMA
                  the data compressed by the tool (LZMA by `xz --format=lzma`,
                  rewrapped in its ZIP form): our glue vs `TOOL -dc > /dev/null`
    AES-256       a stored AES-256 entry of --aes-mib MiB (default 256):
                  decryption, authentication and CRC vs `7z t -p`

Then the stored AES-256 entry of --aes-mib MiB through `kelo test` twice:
with -j 1 pinned to one core against `7z t -p` on that core, and with the
default -j pinned to two cores (--cpu and --second-cpu), where the entry's
authentication code runs on a second thread beside its decryption, against
`7z t -p` pinned to the same two cores.

Then the whole extraction, as a host sees it: `kelo test` of one ZIP entry
of the data per method (7-Zip's Deflate64, bzip2, LZMA, Deflate, and
AES-256 over Deflate; xz and zstd streams of the tools in entries of
methods 95 and 93) against `7z t` of the same archive (for xz and zstd,
whose ZIP entries this 7-Zip does not test cleanly, against `TOOL -dc` of
the same stream), natively and, with --wine, kelo.exe under Wine. The
tool's whole process is timed, start-up included.

Our time includes reading the input file and the CRC-32 of the output, as
extraction does; each time is the best of --rounds rounds (default 3), the
peer's and ours taken in turn. The ratio is ours / peer's: below 1, ours is
faster. --only runs the cases whose name holds TEXT (e.g. --only AES).

--primitives first prints what the platform's cryptography costs on its own
(natively OpenSSL's libcrypto, under Wine Windows CNG as Wine provides it):
AES-ECB and HMAC-SHA1 throughput by the size of a call, the keys of an entry
(PBKDF2), and the module's decryption and authentication as a whole; what
the AES case can reach is bounded by the first two.
"""

import argparse
import glob
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time


def best_time(command, rounds, cpu):
    best = None
    for _ in range(rounds):
        start = time.perf_counter()
        subprocess.run(["taskset", "-c", str(cpu), *command], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def ours(program, arguments, rounds, cpu, wine_prefix=None):
    command = ["taskset", "-c", str(cpu)]
    env = dict(os.environ)
    if wine_prefix:
        env.update(WINEPREFIX=wine_prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        command += ["wine", program]
        arguments = ["Z:" + a if os.path.isabs(a) else a for a in arguments]
    else:
        command += [program]
    out = subprocess.run(command + ["--rounds", str(rounds), *arguments], check=True, env=env,
                         stdout=subprocess.PIPE, text=True).stdout.split()
    return float(out[0])


def primitives(program, rounds, cpu, wine_prefix=None):
    """The program's table of the platform's primitives, pinned like the rest."""
    command = ["taskset", "-c", str(cpu)]
    env = dict(os.environ)
    if wine_prefix:
        env.update(WINEPREFIX=wine_prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        command.append("wine")
    return subprocess.run(command + [program, "--rounds", str(rounds), "primitives"], check=True,
                          env=env, stdout=subprocess.PIPE, text=True).stdout.replace("\r", "").rstrip()


def corpus_files(explicit, min_mib):
    """The files of the data: those given, else the corpus beside the
    repository, topped up with the machine's shared libraries (in name order)
    to at least `min_mib` MiB so that no time is a process's start-up."""
    if explicit:
        return explicit
    here = os.path.dirname(os.path.abspath(__file__))
    shared = os.path.join(here, "..", "..", "shared", "corpus")
    files = sorted(p for p in glob.glob(os.path.join(shared, "**", "*"), recursive=True)
                   if os.path.isfile(p))
    total = sum(os.path.getsize(p) for p in files)
    for p in sorted(glob.glob("/usr/lib/x86_64-linux-gnu/*.so*")):
        if total >= min_mib << 20:
            break
        if os.path.isfile(p) and not os.path.islink(p):
            files.append(p)
            total += os.path.getsize(p)
    return files


def wrapped_zip(path, name, method, plain, data):
    """A ZIP file of one entry of `method` whose compressed data is `data`."""
    import struct
    import zlib
    encoded = name.encode()
    crc = zlib.crc32(plain)
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0, method, 0, 33, crc, len(data),
                        len(plain), len(encoded), 0) + encoded
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 63, 63, 0, method, 0, 33, crc,
                          len(data), len(plain), len(encoded), 0, 0, 0, 0, 0, 0) + encoded
    with open(path, "wb") as f:
        f.write(local)
        f.write(data)
        f.write(central)
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central),
                            len(local) + len(data), 0))


def kelo_test_time(kelo, archive, password, cpu, wine_prefix=None, options=()):
    """One pinned run of `kelo test` (under Wine for kelo.exe), in seconds;
    `cpu` is a core or a list of them as taskset takes it."""
    command = ["taskset", "-c", str(cpu)]
    env = dict(os.environ)
    if wine_prefix:
        env.update(WINEPREFIX=wine_prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        command.append("wine")
        archive = "Z:" + archive
    command += [kelo, "test", archive, *options] + (["-p", password] if password else [])
    start = time.perf_counter()
    subprocess.run(command, check=True, env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def lzma_zip_form(alone):
    """A .lzma file (5 property bytes, 8-byte size, data) in the ZIP form:
    version, properties size, properties, data (with its end marker)."""
    return bytes([16, 2, 5, 0]) + alone[:5] + alone[13:]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--wine", metavar="BUILD_WIN", action="append", default=[])
    parser.add_argument("--cpu", type=int, default=2)
    parser.add_argument("--second-cpu", type=int, default=None)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--aes-mib", type=int, default=256)
    parser.add_argument("--min-mib", type=int, default=48)
    parser.add_argument("--only", default="")
    parser.add_argument("--primitives", action="store_true")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="kelo-methods-bench-")
    try:
        data = b"".join(open(p, "rb").read() for p in corpus_files(args.files, args.min_mib))
        source = os.path.join(work, "data")
        with open(source, "wb") as f:
            f.write(data)
        print(f"data: {len(data) / 2**20:.1f} MiB; core {args.cpu}; best of {args.rounds}")

        def run(command, **kw):
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kw)

        def wanted(label):
            return args.only.lower() in label.lower()

        cases = []  # (label, our arguments, peer command, MiB of output)
        if wanted("Deflate64 vs 7z t"):
            d64 = os.path.join(work, "d64.zip")
            run(["7z", "a", "-tzip", "-mm=Deflate64", "-mx=5", d64, source])
            cases.append(("Deflate64 vs 7z t", ["zip", d64], ["7z", "t", d64], len(data)))
        if wanted("(our Inflate, Deflate) vs 7z t"):
            deflate = os.path.join(work, "deflate.zip")
            run(["7z", "a", "-tzip", "-mm=Deflate", "-mx=5", deflate, source])
            cases.append(("(our Inflate, Deflate) vs 7z t", ["inflate", deflate],
                          ["7z", "t", deflate], len(data)))
        for label, method, flags, compress, suffix, peer in (
                ("bzip2 vs bzip2 -dc", 12, 0, ["bzip2", "-9", "-k", "-f"], ".bz2", ["bzip2", "-dc"]),
                ("xz vs xz -dc", 95, 0, ["xz", "-6", "-k", "-f"], ".xz", ["xz", "-dc"]),
                ("zstd vs zstd -dc", 93, 0, ["zstd", "-19", "-q", "-k", "-f"], ".zst", ["zstd", "-dc"]),
                ("LZMA vs xz --format=lzma -dc", 14, 2, ["xz", "--format=lzma", "-6", "-k", "-f"],
                 ".lzma", ["xz", "--format=lzma", "-dc"])):
            if not wanted(label):
                continue
            run(compress + [source])
            compressed = source + suffix
            ours_file = compressed
            if method == 14:
                ours_file = compressed + ".zipform"
                with open(compressed, "rb") as f, open(ours_file, "wb") as g:
                    g.write(lzma_zip_form(f.read()))
            cases.append((label, ["raw", str(method), str(flags), str(len(data)), ours_file],
                          peer + [compressed], len(data)))
        if args.aes_mib > 0 and wanted(f"AES-256 {args.aes_mib} MiB vs 7z t -p"):
            big = os.path.join(work, "aes_data")
            rng = random.Random(256)
            with open(big, "wb") as f:
                block = bytes(rng.getrandbits(8) for _ in range(1 << 20))
                for i in range(args.aes_mib):
                    f.write(block[i % 7:] + block[:i % 7])
            aes = os.path.join(work, "aes.zip")
            run(["7z", "a", "-tzip", "-mm=Copy", "-mem=AES256", "-pSecret", aes, big])
            os.remove(big)
            cases.append((f"AES-256 {args.aes_mib} MiB vs 7z t -p", ["aes", aes, "Secret"],
                          ["7z", "t", "-pSecret", aes], args.aes_mib << 20))

        native = os.path.join(args.build, "bin", "methods_bench")
        # Every Wine build shares the first one's prefix (it holds Wine's
        # state, not ours).
        prefix = os.path.join(os.path.abspath(args.wine[0]), "wineprefix") if args.wine else None
        windows = [os.path.join(w, "bin", "methods_bench.exe") for w in args.wine]
        if args.primitives:
            for name, program, wine_prefix in [("natively", native, None)] + [
                    (f"under Wine ({w})", p, prefix) for w, p in zip(args.wine, windows)]:
                print(f"the platform's cryptography {name}:")
                print(primitives(program, args.rounds, args.cpu, wine_prefix), flush=True)
        header = f"{'case':36} {'peer s':>8} {'ours s':>8} {'ratio':>6}"
        for k in range(len(windows)):
            header += f" {'Wine' + str(k + 1) + ' s':>8} {'ratio':>6}"
        if windows:
            header += "   (Wine" + ", Wine".join(f"{k + 1}: {w}" for k, w in enumerate(args.wine)) + ")"
        print(header)
        for label, arguments, peer, size in cases:
            # Rounds of the peer and ours in turn, so that a busy moment of the
            # machine falls on both; the best of each.
            peer_time = our_time = float("inf")
            wine_times = [float("inf")] * len(windows)
            for _ in range(args.rounds):
                peer_time = min(peer_time, best_time(peer, 1, args.cpu))
                our_time = min(our_time, ours(native, arguments, 1, args.cpu))
                for k, program in enumerate(windows):
                    wine_times[k] = min(wine_times[k], ours(program, arguments, 1, args.cpu, prefix))
            line = f"{label:36} {peer_time:8.3f} {our_time:8.3f} {our_time / peer_time:6.2f}"
            for wine_time in wine_times:
                line += f" {wine_time:8.3f} {wine_time / peer_time:6.2f}"
            print(line + f"   ({size / 2**20 / our_time:.0f} MiB/s ours)", flush=True)

        # The whole extraction through the tool, in test mode: (label,
        # archive, password, peer command, cores, the tool's options, MiB).
        one_core = str(args.cpu)
        two_cores = f"{args.cpu},{args.second_cpu if args.second_cpu is not None else args.cpu + 1}"
        tool_cases = []
        aes = os.path.join(work, "aes.zip")
        if os.path.exists(aes):
            peer = ["7z", "t", "-pSecret", aes]
            tool_cases.append((f"kelo test -j 1: AES-256 stored, 1 core", aes, "Secret", peer,
                               one_core, ["-j", "1"], args.aes_mib << 20))
            tool_cases.append((f"kelo test: AES-256 stored, 2 cores", aes, "Secret", peer,
                               two_cores, [], args.aes_mib << 20))
        for label, options in (("Deflate64", ["-mm=Deflate64", "-mx=5"]),
                               ("bzip2", ["-mm=BZip2"]), ("LZMA", ["-mm=LZMA"]),
                               ("Deflate", ["-mm=Deflate", "-mx=5"]),
                               ("AES-256 Deflate", ["-mem=AES256", "-pSecret"])):
            full = f"kelo test: {label} vs 7z t"
            if not wanted(full):
                continue
            archive = os.path.join(work, f"tool_{label.replace(' ', '_')}.zip")
            run(["7z", "a", "-tzip", *options, archive, source])
            password = "Secret" if "AES" in label else None
            peer = ["7z", "t"] + (["-pSecret"] if password else []) + [archive]
            tool_cases.append((full, archive, password, peer, one_core, [], len(data)))
        for label, method, compress, suffix, peer in (
                ("xz", 95, ["xz", "-6", "-k", "-f"], ".xz", ["xz", "-dc"]),
                ("zstd", 93, ["zstd", "-19", "-q", "-k", "-f"], ".zst", ["zstd", "-dc"])):
            full = f"kelo test: {label} vs {' '.join(peer)}"
            if not wanted(full):
                continue
            compressed = source + suffix
            if not os.path.exists(compressed):
                run(compress + [source])
            archive = os.path.join(work, f"tool_{label}.zip")
            with open(compressed, "rb") as f:
                wrapped_zip(archive, "data", method, data, f.read())
            tool_cases.append((full, archive, None, peer + [compressed], one_core, [], len(data)))
        kelo_native = os.path.join(args.build, "bin", "kelo")
        kelo_windows = [os.path.join(w, "bin", "kelo.exe") for w in args.wine]
        kelo_windows = [k for k in kelo_windows if os.path.exists(k)]
        if tool_cases:
            print()
            print(header)
        for label, archive, password, peer, cores, options, size in tool_cases:
            peer_time = our_time = float("inf")
            wine_times = [float("inf")] * len(kelo_windows)
            for _ in range(args.rounds):
                peer_time = min(peer_time, best_time(peer, 1, cores))
                our_time = min(our_time, kelo_test_time(kelo_native, archive, password, cores,
                                                        options=options))
                for k, program in enumerate(kelo_windows):
                    wine_times[k] = min(wine_times[k], kelo_test_time(
                        program, archive, password, cores, prefix, options=options))
            line = f"{label:36} {peer_time:8.3f} {our_time:8.3f} {our_time / peer_time:6.2f}"
            for wine_time in wine_times:
                line += f" {wine_time:8.3f} {wine_time / peer_time:6.2f}"
            print(line + f"   ({size / 2**20 / our_time:.0f} MiB/s ours)", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
