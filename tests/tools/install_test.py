#!/usr/bin/env python3
"""The installed tree, used as another project uses it.

  1. `cmake --install BUILD --prefix STAGE` puts exactly the header, the
     library (libKelo.so with its soname links; or Kelo.dll, libKelo.dll.a and
     Kelo.lib), the tool and the package files in place: no test program, no
     static core. The tree is then moved, so that nothing in it may name the
     folder it was installed to.
  2. The installed tool runs from the moved tree and finds its library
     (through its run path, or beside it on Windows); its man page renders
     with `man -l` (on Linux); `kelo --version` shows
     the project's version.
  3. tests/consumer is configured with find_package(Kelo) against the moved
     tree, built and run on an archive that Info-ZIP zip makes here: a C
     program of both C headers (kelo.h and kelo_archive.h) and a C++17
     program of kelo.hpp.
  4. The same programs are built with `pkg-config --cflags --libs kelo`, and
     on Windows once more against Kelo.lib, the Visual C++ import library,
     which must bind the decorated names to the exports of Kelo.dll.

Usage: install_test.py BUILD SOURCE VERSION CC CXX PKG_CONFIG GENERATOR [TOOLCHAIN]
                       [-- EMULATOR...]

With a TOOLCHAIN file the build is the Windows one: programs run through the
EMULATOR (Wine), which finds Kelo.dll through WINEPATH.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

from tally import check, finish


def run(command, env=None, cwd=None):
    """Runs a command; its output, or None when it failed (the failure is shown)."""
    result = subprocess.run(command, capture_output=True, env=env, cwd=cwd, check=False,
                            stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        print(f"$ {' '.join(command)}\nexit {result.returncode}\n"
              f"{result.stdout.decode(errors='replace')}{result.stderr.decode(errors='replace')}")
        return None
    return result.stdout.decode("latin-1").replace("\r\n", "\n")


def installed_files(prefix):
    found = set()
    for folder, _, files in os.walk(prefix):
        for name in files:
            found.add(os.path.relpath(os.path.join(folder, name), prefix).replace(os.sep, "/"))
    return found


def main():
    args = sys.argv[1:]
    emulator = []
    if "--" in args:
        cut = args.index("--")
        args, emulator = args[:cut], args[cut + 1:]
    build, source, version, cc, cxx, pkg_config, generator = args[:7]
    toolchain = args[7] if len(args) > 7 else None
    windows = toolchain is not None
    major = version.split(".")[0]

    work = tempfile.mkdtemp(prefix="kelo-install-")
    try:
        stage = os.path.join(work, "stage")
        prefix = os.path.join(work, "moved")
        check(run(["cmake", "--install", build, "--prefix", stage]) is not None, "cmake --install")
        package = {"include/kelo.h", "include/kelo_archive.h", "include/kelo.hpp",
                   "lib/cmake/Kelo/KeloConfig.cmake",
                   "lib/cmake/Kelo/KeloConfigVersion.cmake", "lib/cmake/Kelo/KeloTargets.cmake",
                   "lib/pkgconfig/kelo.pc", "share/doc/Kelo/LICENSE"}
        if windows:
            expected = package | {"bin/Kelo.dll", "bin/kelo.exe", "lib/libKelo.dll.a",
                                  "lib/Kelo.lib"}
        else:
            expected = package | {"bin/kelo", "lib/libKelo.so", f"lib/libKelo.so.{major}",
                                  f"lib/libKelo.so.{version}", "share/man/man1/kelo.1"}
        found = installed_files(stage)
        # One file of imported locations per build type (KeloTargets-release.cmake).
        configs = {f for f in found if re.fullmatch(r"lib/cmake/Kelo/KeloTargets-\w+\.cmake", f)}
        check(len(configs) == 1, f"installed target locations: {sorted(configs)}")
        check(found - configs == expected,
              f"installed files: extra {sorted(found - configs - expected)}, "
              f"missing {sorted(expected - found)}")
        if not windows:
            so = os.path.join(stage, "lib", "libKelo.so")
            check(os.path.islink(so) and os.readlink(so) == f"libKelo.so.{major}",
                  "libKelo.so links to the soname")
            dynamic = run(["readelf", "-d", os.path.join(stage, "lib", f"libKelo.so.{version}")])
            check(dynamic is not None and f"[libKelo.so.{major}]" in dynamic,
                  f"soname libKelo.so.{major}")
        shutil.move(stage, prefix)

        # A small archive with a folder, made by Info-ZIP zip.
        data = os.path.join(work, "data")
        os.makedirs(os.path.join(data, "docs"))
        contents = {"readme.txt": b"Kelo, installed.\n", "docs/notes.txt": b"x" * 1000}
        for name, body in contents.items():
            with open(os.path.join(data, name), "wb") as f:
                f.write(body)
        archive = os.path.join(work, "made_by_zip.zip")
        check(run(["zip", "-qr", archive, "readme.txt", "docs"], cwd=data) is not None, "zip")
        listing = "".join(f"{name.replace('/', chr(92))} {size}\n" for name, size in
                          [("readme.txt", 17), ("docs/", 0), ("docs/notes.txt", 1000)])
        listing += "3 entries\n"
        # What the handle interface gives of the same archive.
        entries = ("readme.txt 17\ndocs/ 0\ndocs/notes.txt 1000\nreadme.txt says: Kelo, installed.\n"
                   "written: readme.txt docs/ added.txt\n")
        listing += "kelo_archive: 3 entries\n" + entries
        listing_cpp = "kelo.hpp: 3 entries\n" + entries

        env = dict(os.environ)
        if windows:
            env["WINEPATH"] = "Z:" + os.path.join(prefix, "bin")
            host_archive = "Z:" + archive
        else:
            env.pop("LD_LIBRARY_PATH", None)
            host_archive = archive

        def program(path, *program_args, program_env=None):
            return run(emulator + [path] + list(program_args), env=program_env or env)

        # The installed tool, from the moved tree, without help from the environment.
        tool = os.path.join(prefix, "bin", "kelo.exe" if windows else "kelo")
        tool_env = dict(env)
        tool_env.pop("WINEPATH", None)
        out = program(tool, "--version", program_env=tool_env)
        check(out == f"kelo {version}\n", f"installed kelo --version: {out!r}")
        out = program(tool, "list", host_archive, program_env=tool_env)
        check(out is not None and "docs/notes.txt" in out and "3 entries" in out,
              f"installed kelo list: {out!r}")
        if not windows:
            # The man page, where man finds it below the prefix.
            page = run(["man", "-l", os.path.join(prefix, "share/man/man1/kelo.1")],
                       env=dict(env, MANWIDTH="80", MANPAGER="cat", PAGER="cat"))
            check(page is not None and page.startswith("KELO(1)") and "EXIT STATUS" in page,
                  "the installed man page renders")

        # find_package(Kelo) against the moved tree.
        consumer = os.path.join(work, "consumer-cmake")
        configure = ["cmake", "-S", os.path.join(source, "tests", "consumer"), "-B", consumer,
                     "-G", generator, "-DCMAKE_BUILD_TYPE=Release"]
        if windows:
            # The cross toolchain searches packages below its own root only.
            configure += [f"-DCMAKE_TOOLCHAIN_FILE={toolchain}",
                          f"-DKelo_DIR={prefix}/lib/cmake/Kelo"]
        else:
            configure += [f"-DCMAKE_PREFIX_PATH={prefix}"]
        built = (run(configure) is not None
                 and run(["cmake", "--build", consumer]) is not None)
        check(built, "find_package(Kelo) consumers build")
        if built:
            suffix = ".exe" if windows else ""
            out = program(os.path.join(consumer, "kelo_consumer" + suffix), host_archive)
            check(out == listing, f"find_package(Kelo) C consumer lists {out!r}")
            out = program(os.path.join(consumer, "kelo_consumer_cpp" + suffix), host_archive)
            check(out == listing_cpp, f"find_package(Kelo) C++ consumer lists {out!r}")

        # pkg-config --cflags --libs kelo, with only the installed tree to look in.
        pc_env = dict(env, PKG_CONFIG_LIBDIR=os.path.join(prefix, "lib", "pkgconfig"))
        pc_env.pop("PKG_CONFIG_PATH", None)
        flags = run([pkg_config, "--cflags", "--libs", "kelo"], env=pc_env)
        modversion = run([pkg_config, "--modversion", "kelo"], env=pc_env)
        check(modversion == f"{version}\n", f"pkg-config --modversion kelo: {modversion!r}")
        consumer_c = os.path.join(source, "tests", "consumer", "consumer.c")
        consumer_cpp = os.path.join(source, "tests", "consumer", "consumer.cpp")
        # The C++ program takes its runtime along on Windows (Wine has none).
        cpp_flags = ["-std=c++17"] + (["-static"] if windows else [])
        consumers = [(cc, consumer_c, [], listing), (cxx, consumer_cpp, cpp_flags, listing_cpp)]
        if flags is not None:
            for compiler, source_file, extra, expected_out in consumers:
                exe = os.path.join(work, "consumer-pc-" + os.path.basename(source_file) +
                                   (".exe" if windows else ""))
                compiled = run([compiler, source_file, "-o", exe] + extra + flags.split()) is not None
                check(compiled, f"{os.path.basename(source_file)} built with {flags.strip()}")
                if compiled:
                    pc_run_env = env if windows else dict(env, LD_LIBRARY_PATH=f"{prefix}/lib")
                    out = program(exe, host_archive, program_env=pc_run_env)
                    check(out == expected_out,
                          f"pkg-config {os.path.basename(source_file)} consumer lists {out!r}")

        if windows:
            # Kelo.lib: what a Visual C++ project links. The mingw linker reads
            # that format too: the program must reach Kelo.dll through it.
            for compiler, source_file, extra, expected_out in consumers:
                exe = os.path.join(work, "consumer-lib-" + os.path.basename(source_file) + ".exe")
                compiled = run([compiler, source_file, "-o", exe] + extra +
                               [f"-I{prefix}/include", os.path.join(prefix, "lib", "Kelo.lib")]) is not None
                check(compiled, f"{os.path.basename(source_file)} linked against Kelo.lib")
                if compiled:
                    out = program(exe, host_archive)
                    check(out == expected_out,
                          f"Kelo.lib {os.path.basename(source_file)} consumer lists {out!r}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
