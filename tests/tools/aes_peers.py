"""AES archives as the scripts check them: each encrypted entry as its bytes
hold it (method 99, the 0x9901 field with vendor version 2 in both headers,
version needed 5.1, no CRC, the overhead of salt, verifier and code in the
stored size), then read by the peers: `7z t` tests it and bsdtar extracts
it with the password, giving back what was added; with another password
both refuse it."""

import os
import shutil
import struct
import subprocess
import tempfile
import zipfile

from tally import check

AES_EXTRA_ID = 0x9901
STRENGTHS = {"aes128": 1, "aes192": 2, "aes256": 3}


def extra_block(extra, wanted):
    """The data of block `wanted` of an extra field; b"" when there is none."""
    at = 0
    while at + 4 <= len(extra):
        ident, size = struct.unpack_from("<HH", extra, at)
        if at + 4 + size > len(extra):
            break
        if ident == wanted:
            return extra[at + 4:at + 4 + size]
        at += 4 + size
    return b""


def local_record(data, offset):
    """The fields of the local record at `offset`: version, flags, method,
    CRC, sizes, extra field; and where its data start."""
    (signature, version, flags, method, _, _, crc, packed, size, name_length,
     extra_length) = struct.unpack_from("<IHHHHHIIIHH", data, offset)
    start = offset + 30 + name_length
    return {"signature": signature, "version": version, "flags": flags, "method": method,
            "crc": crc, "packed": packed, "size": size,
            "extra": data[start:start + extra_length], "data_at": start + extra_length}


def expect_aes_entries(label, archive, strength, contents, level=2):
    """Every file of `contents` (stored name -> bytes; folders: None) is an
    AES entry of `strength` (1, 2, 3); folders are not encrypted."""
    data = open(archive, "rb").read()
    with zipfile.ZipFile(archive) as zf:
        infos = {info.filename: info for info in zf.infolist()}
    check(sorted(infos) == sorted(contents), f"{label}: names {sorted(infos)}")
    for name, content in contents.items():
        info = infos.get(name)
        if info is None:
            continue
        local = local_record(data, info.header_offset)
        if content is None:
            check(info.flag_bits & 1 == 0 and info.compress_type == 0 and
                  extra_block(info.extra, AES_EXTRA_ID) == b"", f"{label}: folder {name}")
            continue
        method = 8 if level > 0 and len(content) >= 20 else 0
        field = struct.pack("<H2sBH", 2, b"AE", strength, method)
        overhead = 4 + 4 * strength + 2 + 10
        what = f"{label}: {name}"
        check(info.compress_type == 99 and info.flag_bits & 0x49 == 1 and
              info.extract_version == 51 and info.CRC == 0 and info.file_size == len(content),
              f"{what}: central record (method {info.compress_type}, flags {info.flag_bits:#x}, "
              f"version {info.extract_version}, CRC {info.CRC:#x})")
        check(extra_block(info.extra, AES_EXTRA_ID) == field,
              f"{what}: central 0x9901 field {extra_block(info.extra, AES_EXTRA_ID)!r}")
        check(local["signature"] == 0x04034B50 and local["version"] == 51 and
              local["flags"] == info.flag_bits and local["method"] == 99 and local["crc"] == 0 and
              local["packed"] == info.compress_size and local["size"] == len(content),
              f"{what}: local record {local}")
        check(extra_block(local["extra"], AES_EXTRA_ID) == field, f"{what}: local 0x9901 field")
        if method == 0:
            check(info.compress_size == len(content) + overhead,
                  f"{what}: stored size {info.compress_size}")
        else:
            check(info.compress_size >= overhead + 2, f"{what}: deflated size")


# 7-Zip takes AES passwords of at most 99 bytes (it refuses to write with
# longer ones, and reads nothing with them); bsdtar takes any length.
SEVEN_ZIP_LONGEST_AES_PASSWORD = 99


def expect_peers_read(label, archive, password, contents):
    """7-Zip tests the archive and bsdtar extracts `contents` (stored name ->
    bytes; folders: None) from it with `password`; with another one both
    refuse. 7-Zip only for passwords it takes."""
    if len(password.encode()) <= SEVEN_ZIP_LONGEST_AES_PASSWORD:
        run = subprocess.run(["7z", "t", "-p" + password, archive], capture_output=True)
        check(run.returncode == 0, f"{label}: 7z t: {run.stdout[-400:]!r}")
        run = subprocess.run(["7z", "t", "-p" + password + "x", archive], capture_output=True)
        check(run.returncode != 0, f"{label}: 7z t takes another password")
    out = tempfile.mkdtemp(prefix="kelo-bsdtar-")
    try:
        run = subprocess.run(["bsdtar", "--passphrase", password, "-xf", archive, "-C", out],
                             capture_output=True)
        check(run.returncode == 0, f"{label}: bsdtar -x: {run.stderr[-400:]!r}")
        for name, content in contents.items():
            path = os.path.join(out, name)
            if content is None:
                check(os.path.isdir(path), f"{label}: bsdtar: folder {name}")
            else:
                check(os.path.isfile(path) and open(path, "rb").read() == content,
                      f"{label}: bsdtar: {name}")
        shutil.rmtree(out)
        os.makedirs(out)
        run = subprocess.run(["bsdtar", "--passphrase", password + "x", "-xf", archive, "-C",
                              out], capture_output=True)
        check(run.returncode != 0, f"{label}: bsdtar takes another password")
    finally:
        shutil.rmtree(out, ignore_errors=True)
