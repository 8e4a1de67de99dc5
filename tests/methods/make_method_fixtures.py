#!/usr/bin/env python3
"""Makes the archives the method suites read: entries of every method the
peers on this machine write, and AES-encrypted ones.

Usage: make_method_fixtures.py OUTPUT_FOLDER

OUTPUT_FOLDER/sources/NAME holds the bytes of each test file; every archive
has one entry per source, under the source's name:

    deflate64.zip      7-Zip, Deflate64 (method 9), at its strongest setting
    deflate64_fast.zip 7-Zip, Deflate64 at its fastest
    bzip2.zip          7-Zip, bzip2 (12)
    lzma.zip           7-Zip, LZMA (14)
    zipfile_bzip2.zip  Python's zipfile, bzip2
    zipfile_lzma.zip   Python's zipfile, LZMA (with the end marker, flag bit 1)
    zstd.zip           the zstd tool's frames, in entries of method 93
    xz.zip             the xz tool's streams, in entries of method 95
    zipfile_zeros.zip  Python's zipfile: 16 MiB of zeros in bzip2 and LZMA,
                       each in less than one buffer of input
    aes128.zip, aes192.zip, aes256.zip
                       7-Zip, Deflate encrypted with AES (password "Secret")
    aes256_stored.zip  7-Zip, stored and encrypted with AES-256
    zipcrypto_bzip2.zip
                       7-Zip, bzip2 under the traditional cipher (password "Secret")
    aes256_large.zip, aes256_large_stored.zip
                       7-Zip, AES-256 over Deflate and stored: one entry of
                       3.2 MiB, OUTPUT_FOLDER/large/large

The tests compare what they decode with the sources. OUTPUT_FOLDER/fuzz_seeds
holds the seed corpora of the pump's fuzz harnesses (fuzz/fuzz_pump.cpp):
each seed is 6 bytes of harness settings and an entry's data.
"""

import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib


def system_bytes(candidates, limit):
    """The first `limit` bytes of the first file of `candidates` that exists
    (real files every Debian machine has)."""
    for path in candidates:
        if os.path.isfile(path):
            with open(path, "rb") as f:
                return f.read(limit)
    raise SystemExit(f"none of {candidates} exists")


def make_sources():
    licences = sorted(
        os.path.join("/usr/share/common-licenses", name)
        for name in os.listdir("/usr/share/common-licenses")
        if os.path.isfile(os.path.join("/usr/share/common-licenses", name)))
    text = b"".join(open(path, "rb").read() for path in licences)[:400_000]
    rng = random.Random(22)
    noise = bytes(rng.getrandbits(8) for _ in range(90_000))
    # Long runs and repeats far apart: matches longer than 258 bytes (length
    # code 285 of Deflate64) and distances past 32 KiB (codes 30 and 31).
    far = noise[:20_000]
    runs = (b"a" * 70_000 + far + b"b" * 3 + noise[20_000:60_000] + far + b"xyz" * 30_000
            + far[::-1] + noise[60_000:] + far[::-1])
    return {
        "empty": b"",
        "small": b"Hello, old and new methods!\n",
        "text": text,
        "binary": system_bytes(["/usr/bin/bash", "/bin/bash", "/usr/bin/python3"], 300_000),
        "runs": runs,
        "noise": noise,
    }


def run(args, cwd):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL)


def seven_zip(archive, sources_dir, names, options):
    if os.path.exists(archive):
        os.remove(archive)
    run(["7z", "a", "-tzip", "-bd", *options, archive, *names], sources_dir)


def zipfile_archive(archive, sources, method):
    with zipfile.ZipFile(archive, "w", compression=method) as zf:
        for name, data in sources.items():
            zf.writestr(name, data)


def wrapped_archive(archive, entries):
    """A plain archive of (name, method, uncompressed bytes, data) entries,
    written here for the methods that no peer puts in a ZIP file."""
    out = bytearray()
    central = bytearray()
    for name, method, plain, data in entries:
        encoded = name.encode()
        crc = zlib.crc32(plain)
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0, method, 0, 33, crc, len(data),
                           len(plain), len(encoded), 0) + encoded + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 63, 63, 0, method, 0, 33, crc,
                               len(data), len(plain), len(encoded), 0, 0, 0, 0, 0,
                               offset) + encoded
    start = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central),
                       start, 0)
    with open(archive, "wb") as f:
        f.write(out)


def tool_output(args, data):
    return subprocess.run(args, input=data, check=True, stdout=subprocess.PIPE).stdout


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    sources_dir = os.path.join(out, "sources")
    shutil.rmtree(sources_dir, ignore_errors=True)
    os.makedirs(sources_dir)
    sources = make_sources()
    for name, data in sources.items():
        with open(os.path.join(sources_dir, name), "wb") as f:
            f.write(data)
    names = list(sources)

    def at(name):
        return os.path.join(out, name)

    seven_zip(at("deflate64.zip"), sources_dir, names, ["-mm=Deflate64", "-mx=9"])
    seven_zip(at("deflate64_fast.zip"), sources_dir, names, ["-mm=Deflate64", "-mx=1"])
    seven_zip(at("bzip2.zip"), sources_dir, names, ["-mm=BZip2"])
    seven_zip(at("lzma.zip"), sources_dir, names, ["-mm=LZMA"])
    zipfile_archive(at("zipfile_bzip2.zip"), sources, zipfile.ZIP_BZIP2)
    zipfile_archive(at("zipfile_lzma.zip"), sources, zipfile.ZIP_LZMA)
    with zipfile.ZipFile(at("zipfile_zeros.zip"), "w") as zf:
        zeros = bytes(16 << 20)
        zf.writestr("zeros_bzip2", zeros, compress_type=zipfile.ZIP_BZIP2)
        zf.writestr("zeros_lzma", zeros, compress_type=zipfile.ZIP_LZMA)
    wrapped_archive(at("zstd.zip"), [(name, 93, data, tool_output(["zstd", "-q", "-c", "-19"], data))
                                     for name, data in sources.items()])
    wrapped_archive(at("xz.zip"), [(name, 95, data, tool_output(["xz", "-c", "-6"], data))
                                   for name, data in sources.items()])
    for bits in (128, 192, 256):
        seven_zip(at(f"aes{bits}.zip"), sources_dir, names, [f"-mem=AES{bits}", "-pSecret"])
    seven_zip(at("aes256_stored.zip"), sources_dir, names, ["-mem=AES256", "-mm=Copy", "-pSecret"])
    seven_zip(at("zipcrypto_bzip2.zip"), sources_dir, names,
              ["-mem=ZipCrypto", "-mm=BZip2", "-pSecret"])
    # One AES entry of a few MiB, larger than the ring of the helper thread
    # that computes a large entry's code: text and noise, so that its Deflate
    # form is large too.
    large_dir = os.path.join(out, "large")
    shutil.rmtree(large_dir, ignore_errors=True)
    os.makedirs(large_dir)
    large = (sources["text"] * 4)[:1_500_000] + random.Random(23).randbytes(1_700_000)
    with open(os.path.join(large_dir, "large"), "wb") as f:
        f.write(large)
    seven_zip(at("aes256_large.zip"), large_dir, ["large"], ["-mem=AES256", "-pSecret"])
    seven_zip(at("aes256_large_stored.zip"), large_dir, ["large"],
              ["-mem=AES256", "-mm=Copy", "-pSecret"])
    write_fuzz_seeds(out, sources)


def write_fuzz_seeds(out, sources):
    """Seeds for the pump harnesses: settings (selector, input step, room
    step, declared size in 3 bytes) and small entries of each method."""
    seeds = os.path.join(out, "fuzz_seeds")
    shutil.rmtree(seeds, ignore_errors=True)
    small = sources["text"][:3000]

    def seed(target, name, selector, data, size):
        folder = os.path.join(seeds, target)
        os.makedirs(folder, exist_ok=True)
        settings = bytes([selector, 3, 7]) + min(size, 0xFFFFFF).to_bytes(3, "little")
        with open(os.path.join(folder, name), "wb") as f:
            f.write(settings + data)

    # Round trips of the legacy encoders (bit 7 of the selector).
    for target, selectors in (("shrink", (0x81,)), ("reduce", (0x80, 0x83, 0xFF)),
                              ("implode", (0x80, 0x82, 0x84, 0x86))):
        for selector in selectors:
            seed(target, f"roundtrip_{selector:02x}", selector, small, len(small))
    for name in ("text", "runs"):
        deflate64 = read_entry(os.path.join(out, "deflate64.zip"), name)
        seed("deflate64", name, 0, deflate64[:20000], len(sources[name]))
    library = (("bzip2", 0, "bzip2.zip"), ("lzma", 1, "lzma.zip"), ("zstd", 2, "zstd.zip"),
               ("xz", 3, "xz.zip"))
    for name, selector, archive in library:
        data = read_entry(os.path.join(out, archive), "text")
        seed("library_methods", name, selector | 2, data[:6000], len(sources["text"]))
        small_entry = {"bzip2": lambda d: tool_output(["bzip2", "-c"], d),
                       "lzma": None, "zstd": lambda d: tool_output(["zstd", "-q", "-c"], d),
                       "xz": lambda d: tool_output(["xz", "-c"], d)}[name]
        if small_entry is not None:
            seed("library_methods", name + "_small", selector, small_entry(small), len(small))


def read_entry(archive, name):
    """The compressed data of entry `name`, as the archive holds it."""
    with zipfile.ZipFile(archive) as zf:
        info = zf.getinfo(name)
    with open(archive, "rb") as f:
        f.seek(info.header_offset + 26)
        name_length, extra_length = struct.unpack("<HH", f.read(4))
        f.seek(info.header_offset + 30 + name_length + extra_length)
        return f.read(info.compress_size)


if __name__ == "__main__":
    main()
