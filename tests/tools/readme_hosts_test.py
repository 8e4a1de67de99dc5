#!/usr/bin/env python3
"""The hosts of README.md, compiled and run as they are printed there, so
that the README stays true: the listing host, the host that builds and
updates an archive, the hosts that read an entry into memory through the
handle interface (in C, and in C++ through kelo.hpp), the host that builds
an archive in memory and writes it out (C), the one that updates an archive
by copies of its entries in memory (C++), and (Windows build) the host that
loads Kelo.dll at run time. Each block is the fenced C or C++
code after a comment line naming it ("readme_hosts_test.py compiles and runs
this block as NAME.c" or NAME.cpp).

What the build host writes is read back by Python's zipfile and tested by
Info-ZIP unzip; an update replaces an entry; a failure (a file that does not
exist) leaves the archive as it was and prints the library's text.

Usage: readme_hosts_test.py README CC CXX INCLUDE LINK_FILE RUNTIME_FILE CFLAGS
                             [-- EMULATOR...]

LINK_FILE is what a host links (libKelo.so, libKelo.dll.a), RUNTIME_FILE
the library it loads (copied beside the hosts for Windows), CFLAGS more
flags of the compiler (one word, may be empty); an EMULATOR runs the
Windows hosts.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
import zlib

from tally import check, finish

MARK = re.compile(r"<!-- readme_hosts_test\.py compiles and runs this block as (\S+\.(c|cpp))\b")


def blocks(readme):
    """Host name -> its C or C++ code, from the README."""
    text = open(readme, encoding="utf-8").read()
    found = {}
    for match in MARK.finditer(text):
        fence = "```" + match.group(2) + "\n"
        start = text.index(fence, match.end()) + len(fence)
        found[match.group(1)] = text[start:text.index("```", start)]
    return found


def main():
    args = sys.argv[1:]
    emulator = []
    if "--" in args:
        cut = args.index("--")
        args, emulator = args[:cut], args[cut + 1:]
    readme, cc, cxx, include, link_file, runtime_file, cflags = args
    windows = bool(emulator) or link_file.endswith(".dll.a")
    hosts = blocks(readme)
    check(set(hosts) == {"list_host.c", "build_host.c", "dll_host.c", "read_host.c",
                         "read_host.cpp", "write_host.c", "update_host.cpp"},
          f"README blocks: {sorted(hosts)}")
    work = tempfile.mkdtemp(prefix="kelo-readme-")
    try:
        programs = {}
        for name, code in hosts.items():
            if name == "dll_host.c" and not windows:
                continue
            source = os.path.join(work, name)
            with open(source, "w") as f:
                f.write(code)
            stem, language = name.rsplit(".", 1)
            if language == "cpp":
                stem += "_cpp"
                # The C++ runtime goes into the program: under Wine there is none beside it.
                compiler = [cxx, "-std=c++17"] + (["-static"] if windows else [])
            else:
                compiler = [cc, "-std=c99"]
            program = os.path.join(work, stem + (".exe" if windows else ""))
            command = compiler + ["-Wall", "-Wextra", "-Werror", "-I", include, source, "-o",
                                  program] + cflags.split()
            if name != "dll_host.c":
                command.append(link_file)
            if not windows:
                command.append("-Wl,-rpath," + os.path.dirname(os.path.realpath(runtime_file)))
            run = subprocess.run(command, capture_output=True)
            check(run.returncode == 0, f"{name} compiles: {run.stderr.decode()}")
            programs[stem] = program
        if windows:
            shutil.copy(runtime_file, work)

        def host(name, *host_args):
            run = subprocess.run(emulator + [programs[name]] + list(host_args), cwd=work,
                                 capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
            return (run.returncode, run.stdout.decode("latin-1").replace("\r\n", "\n"),
                    run.stderr.decode("latin-1"))

        os.makedirs(os.path.join(work, "sub"))
        files = {"a.txt": b"first text\n" * 50, "sub/b.txt": b"b" * 3000}
        for name, content in files.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(content)

        archive = os.path.join(work, "out.zip")
        code, out, err = host("build_host", "out.zip", "a.txt", "sub/", "sub/b.txt")
        # The result lines name the sources as the host gave them.
        check(code == 0 and out.splitlines() == ["a.txt Ok.", "sub/ Ok.",
                                                 "sub/b.txt Ok.", "3 entries in out.zip"],
              f"build_host: {code} {out!r} {err!r}")
        with zipfile.ZipFile(archive) as zf:
            check([i.filename for i in zf.infolist()] == ["a.txt", "sub/", "sub/b.txt"],
                  f"build_host: names {zf.namelist()}")
            check(all(zf.read(name) == content for name, content in files.items()),
                  "build_host: contents")
        check(subprocess.run(["unzip", "-tqq", archive]).returncode == 0, "build_host: unzip -t")

        # An update replaces the entry of the same name and keeps the others.
        with open(os.path.join(work, "a.txt"), "wb") as f:
            f.write(b"second text\n")
        code, out, _ = host("build_host", "out.zip", "a.txt")
        with zipfile.ZipFile(archive) as zf:
            check(code == 0 and "3 entries in out.zip" in out and
                  zf.read("a.txt") == b"second text\n" and zf.read("sub/b.txt") == files["sub/b.txt"],
                  f"build_host update: {code} {out!r}")
        before = open(archive, "rb").read()
        code, out, err = host("build_host", "out.zip", "missing.txt")
        check(code == 1 and "Can not open file missing.txt !" in err and
              open(archive, "rb").read() == before, f"build_host failure: {code} {err!r}")

        # An entry read into memory, in C and in C++ (and as a stream).
        crc = zlib.crc32(b"second text\n")
        code, out, err = host("read_host", "out.zip", "a.txt")
        check(code == 0 and out == f"a.txt, 12 bytes, CRC {crc:08x}:\nsecond text\n",
              f"read_host: {code} {out!r} {err!r}")
        code, out, err = host("read_host", "out.zip", "missing.txt")
        check(code == 1 and "no entry of that name" in err and "missing.txt" in err,
              f"read_host of a missing entry: {code} {err!r}")
        code, out, err = host("read_host_cpp", "out.zip", "sub\\b.txt")
        check(code == 0 and out == "sub/b.txt, 3000 bytes:\n" + "b" * 3000 + "3000 bytes streamed\n",
              f"read_host_cpp: {code} {out[:80]!r} {err!r}")
        code, out, err = host("read_host_cpp", "missing.zip", "a.txt")
        check(code == 1 and "cannot open the file" in err and "missing.zip" in err,
              f"read_host_cpp of a missing archive: {code} {err!r}")

        # An archive built in memory and written out (C), then updated by
        # copies in memory (C++): one entry dropped, the others as they were,
        # one added.
        texts = {"hello.txt": "Hello", "docs/todo.txt": "write the docs " * 20,
                 "docs/done.txt": "nothing yet"}
        args = [part for name, text in texts.items() for part in (name, text)]
        code, out, err = host("write_host", "memory.zip", *args)
        memory_zip = os.path.join(work, "memory.zip")
        check(code == 0 and out == f"3 entries, {os.path.getsize(memory_zip)} bytes\n",
              f"write_host: {code} {out!r} {err!r}")
        with zipfile.ZipFile(memory_zip) as zf:
            check(zf.namelist() == list(texts) and zf.comment == b"made by write_host" and
                  all(zf.read(n) == t.encode() for n, t in texts.items()) and
                  zf.testzip() is None, f"write_host: {zf.namelist()} {zf.comment!r}")
            check(zf.getinfo("docs/todo.txt").compress_type == zipfile.ZIP_DEFLATED,
                  "write_host: deflated")
        check(subprocess.run(["unzip", "-tqq", memory_zip]).returncode == 0, "write_host: unzip -t")
        code, out, err = host("write_host", "odd.zip", "a.txt", "text", "b.txt")
        check(code == 2, f"write_host with an odd argument count: {code}")

        code, out, err = host("update_host_cpp", "memory.zip", "updated.zip", "hello.txt")
        updated = os.path.join(work, "updated.zip")
        check(code == 0 and out == f"{os.path.getsize(updated)} bytes\n",
              f"update_host_cpp: {code} {out!r} {err!r}")
        with zipfile.ZipFile(updated) as zf, zipfile.ZipFile(memory_zip) as old:
            check(zf.namelist() == ["docs/todo.txt", "docs/done.txt", "added.txt"] and
                  zf.read("added.txt") == b"added by update_host\n" and zf.testzip() is None,
                  f"update_host_cpp: {zf.namelist()}")
            for name in ("docs/todo.txt", "docs/done.txt"):
                a, b = zf.getinfo(name), old.getinfo(name)
                check((a.CRC, a.compress_size, a.compress_type, a.date_time, a.flag_bits,
                       a.external_attr, a.extra) ==
                      (b.CRC, b.compress_size, b.compress_type, b.date_time, b.flag_bits,
                       b.external_attr, b.extra), f"update_host_cpp: {name} as it was")
        check(subprocess.run(["unzip", "-tqq", updated]).returncode == 0,
              "update_host_cpp: unzip -t")
        code, out, err = host("update_host_cpp", "missing.zip", "updated.zip", "a.txt")
        check(code == 1 and "missing.zip" in err, f"update_host_cpp of a missing archive: {err!r}")

        code, out, err = host("list_host", "out.zip")
        lines = out.splitlines()
        check(code == 0 and len(lines) == 4 and lines[0].split() == ["12", "a.txt"] and
              lines[2].split() == ["3000", "sub\\b.txt"] and lines[3] == "3 entries, 3012 bytes",
              f"list_host: {code} {out!r} {err!r}")
        if windows:
            code, out, err = host("dll_host", "out.zip")
            check(code == 0 and out.splitlines()[2].split() == ["3000", "sub\\b.txt"],
                  f"dll_host: {code} {out!r} {err!r}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
