#!/usr/bin/env python3
"""Reads the version resource back from a built Windows executable or DLL and
checks it against the project's version:

  - the fixed part: its signature, file and product version as four 16-bit
    numbers (MAJOR.MINOR.PATCH.0), the file type (application or DLL);
  - the U.S. English Unicode strings: FileVersion and ProductVersion equal
    the version, ProductName "Kelo", a FileDescription, and OriginalFilename
    the file's own name.

Usage: check_version_resource.py VERSION FILE...

The PE file is read here directly: section table, resource tree (type 16,
RT_VERSION), then the VS_VERSIONINFO block and its children.
"""

import os
import struct
import sys

RT_VERSION = 16
FIXED_SIGNATURE = 0xFEEF04BD
VFT_APP, VFT_DLL = 1, 2


class PeFile:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + (96 if magic == 0x10B else 112)
        self.resource_rva, self.resource_size = struct.unpack_from("<II", data, directories + 16)
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            virtual_size, rva, raw_size, raw_offset = struct.unpack_from(
                "<IIII", data, table + 40 * i + 8)
            self.sections.append((rva, max(virtual_size, raw_size), raw_offset))

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} is in no section")

    def resource(self, type_id):
        """The data of the first resource of type_id (any name, any language)."""
        if self.resource_rva == 0:
            return None
        base = self.offset(self.resource_rva)
        directory = base
        for level in range(3):
            named, numbered = struct.unpack_from("<HH", self.data, directory + 12)
            entries = [struct.unpack_from("<II", self.data, directory + 16 + 8 * i)
                       for i in range(named + numbered)]
            if level == 0:
                entries = [e for e in entries if e[0] == type_id]
            if not entries:
                return None
            target = entries[0][1]
            if level < 2:
                if not target & 0x80000000:
                    return None
                directory = base + (target & 0x7FFFFFFF)
            else:
                data_rva, size = struct.unpack_from("<II", self.data, base + target)
                start = self.offset(data_rva)
                return self.data[start:start + size]
        return None


def align4(offset):
    return (offset + 3) & ~3


def parse_block(data, offset):
    """One version block: (key, value bytes, value is text, children, end offset)."""
    length, value_length, is_text = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key_end = offset + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[offset + 6:key_end].decode("utf-16-le")
    position = align4(key_end + 2)
    value_bytes = value_length * 2 if is_text else value_length
    value = data[position:min(position + value_bytes, end)]
    position = align4(position + value_bytes)
    children = []
    while position < end:
        child = parse_block(data, position)
        children.append(child)
        position = align4(child[4])
    return key, value, is_text, children, end


def text_of(value):
    return value.decode("utf-16-le").split("\0", 1)[0]


def check_file(path, version):
    failures = []
    data = open(path, "rb").read()
    info = PeFile(data).resource(RT_VERSION)
    if info is None:
        return [f"{path}: no version resource"]
    key, fixed, _, children, _ = parse_block(info, 0)
    if key != "VS_VERSION_INFO" or len(fixed) < 52:
        return [f"{path}: the version resource starts with {key!r}"]
    (signature, _, file_ms, file_ls, product_ms, product_ls, _, _, _, file_type,
     _) = struct.unpack_from("<11I", fixed)
    numbers = [int(part) for part in version.split(".")] + [0]
    packed = ((numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3])
    if signature != FIXED_SIGNATURE:
        failures.append(f"{path}: fixed part signature {signature:#x}")
    if (file_ms, file_ls) != packed or (product_ms, product_ls) != packed:
        failures.append(f"{path}: fixed versions {file_ms:#x}.{file_ls:#x}, "
                        f"{product_ms:#x}.{product_ls:#x}, expected {version}")
    expected_type = VFT_DLL if path.lower().endswith(".dll") else VFT_APP
    if file_type != expected_type:
        failures.append(f"{path}: file type {file_type}, expected {expected_type}")

    strings = {}
    for child_key, _, _, tables, _ in children:
        if child_key != "StringFileInfo":
            continue
        for table_key, _, _, rows, _ in tables:
            if table_key.lower() == "040904b0":
                strings = {name: text_of(value) for name, value, _, _, _ in rows}
    wanted = {"FileVersion": version, "ProductVersion": version, "ProductName": "Kelo",
              "OriginalFilename": os.path.basename(path)}
    for name, value in wanted.items():
        if strings.get(name) != value:
            failures.append(f"{path}: {name} is {strings.get(name)!r}, expected {value!r}")
    if not strings.get("FileDescription"):
        failures.append(f"{path}: no FileDescription")
    return failures


def main():
    version = sys.argv[1]
    failures = []
    for path in sys.argv[2:]:
        found = check_file(path, version)
        failures += found
        print(f"{path}: {'version ' + version if not found else 'FAILED'}")
    for failure in failures:
        print("FAILED:", failure)
    sys.exit(1 if failures or len(sys.argv) < 3 else 0)


if __name__ == "__main__":
    main()
