#!/usr/bin/env python3
"""The conventions of zip and unzip users, in every command of `kelo`:

  - a usage error is one line on standard error naming the problem and
    pointing to `kelo --help`, exit 2, nothing else printed;
  - `kelo --help`, `kelo help`, `kelo help COMMAND`, `kelo COMMAND --help`;
  - NAME patterns and -x PATTERN on list, test and extract select the same
    entries as unzip's (unzip -Z1 is the oracle); a pattern that matches
    nothing is named and makes the exit status 1; -q quiet;
  - names with C1 controls and bidirectional overrides and isolates are
    shown escaped (\\u{...}) in the listing and the result lines;
  - on a terminal (a pseudo-terminal here, natively): a wrong password is
    asked again, three times at most; `add -e` asks twice and again when
    the two differ, and writes AES-256 unless --encryption says otherwise;
  - the man page renders with `man -l` and describes every option that
    the commands' help lists.

Usage: kelo_cli_test.py KELO [EMULATOR...] -- FIXTURE_FOLDER [FIXTURE_PREFIX]
"""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

from aes_peers import expect_aes_entries, expect_peers_read
from tally import check, finish

USAGE_ERRORS = [  # arguments, what the line names
    ([], "no command given"),
    (["frob"], "unknown command 'frob'"),
    (["add", "-z", "a.zip", "t"], "unknown option '-z'"),
    (["add", "-ovz", "a.zip", "t"], "unknown option '-o' in '-ovz'"),
    (["add"], "no archive named"),
    (["add", "a.zip"], "no file or folder to add"),
    (["add", "a.zip", "t", "-l", "4"], "-l takes a level from 0 to 3, not '4'"),
    (["add", "a.zip", "t", "-l"], "option -l needs a value"),
    (["add", "a.zip", "t", "-p", "x", "-e"], "-p and -e cannot go together"),
    (["add", "a.zip", "t", "-u", "-f"], "-u and -f cannot go together"),
    (["add", "a.zip", "t", "-p", "x", "--encryption", "des"],
     "--encryption takes aes256, aes192, aes128 or zipcrypto, not 'des'"),
    (["add", "a.zip", "t", "-p", "x", "--encryption"], "option --encryption needs a value"),
    (["add", "a.zip", "t", "--encryption=aes128"],
     "--encryption chooses the cipher of -p or -e, and neither is given"),
    (["add", "a.zip", "t", "-p", "x", "--encrypt=aes128"], "unknown option '--encrypt'"),
    (["extract", "a.zip", "--encryption", "aes128"], "unknown option '--encryption'"),
    (["extract", "a.zip", "-l", "1"], "unknown option '-l'"),
    (["test", "a.zip", "-d", "out"], "unknown option '-d'"),
    (["list", "a.zip", "--frob"], "unknown option '--frob'"),
    (["list"], "no archive named"),
    (["extract", "-x"], "option -x needs a value"),
    (["help", "frob"], "no command 'frob' to help with"),
    (["--version", "now"], "--version takes no arguments"),
]

PATTERN_CASES = [  # NAME patterns, -x patterns
    (["*.txt"], []),
    (["a/*"], ["*.log"]),
    (["?/t*"], []),
    ([], ["a/*"]),
    (["*"], ["*/*.txt", "c/*"]),
    (["b/three.txt", "a/one.txt"], []),
]


def make_archive(path):
    contents = {"a/one.txt": b"one", "a/two.log": b"two" * 10, "b/three.txt": b"three",
                "c/sub/four.txt": b"four" * 3}
    with zipfile.ZipFile(path, "w") as zf:
        for name, content in contents.items():
            zf.writestr(name, content)
    return contents


def on_a_terminal(command, answers, cwd):
    """Runs `command` with a pseudo-terminal as standard input and pipes for
    its output, typing each answer once the next password prompt shows on
    standard error. Returns exit status, stdout, stderr."""
    import pty
    master, slave = pty.openpty()
    process = subprocess.Popen(command, stdin=slave, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd=cwd)
    os.close(slave)
    err = b""
    out = b""
    prompts = 0
    deadline = time.monotonic() + 60
    streams = {process.stdout.fileno(): "out", process.stderr.fileno(): "err"}
    while streams and time.monotonic() < deadline:
        ready, _, _ = select.select(list(streams), [], [], 1.0)
        for fd in ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                del streams[fd]
            elif streams[fd] == "out":
                out += chunk
            else:
                err += chunk
        shown = err.count(b"Password")
        while prompts < shown and prompts < len(answers):
            os.write(master, answers[prompts].encode() + b"\n")
            prompts += 1
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:  # waiting for input that never came
        process.kill()
        process.wait()
        err += b"\n(killed: it waited for more input)"
    os.close(master)
    return process.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def main():
    cut = sys.argv.index("--")
    command = sys.argv[1:cut]
    command[-1] = os.path.abspath(command[-1])
    fixtures = sys.argv[cut + 1]
    prefix = sys.argv[cut + 2] if len(sys.argv) > cut + 2 else fixtures
    under_wine = prefix != fixtures
    work = tempfile.mkdtemp(prefix="kelo-cli-")

    def kelo(*args):
        run = subprocess.run(command + list(args), capture_output=True, cwd=work, check=False,
                             stdin=subprocess.DEVNULL, timeout=120)
        return (run.returncode, run.stdout.decode("utf-8", "replace").replace("\r\n", "\n"),
                run.stderr.decode("utf-8", "replace").replace("\r\n", "\n"))

    try:
        os.makedirs(os.path.join(work, "t"))
        for args, problem in USAGE_ERRORS:
            code, out, err = kelo(*args)
            lines = err.splitlines()
            check(code == 2 and out == "" and len(lines) == 1 and problem in lines[0] and
                  "kelo --help" in lines[0], f"usage error {args}: {code} {out!r} {err!r}")
        check(not os.path.exists(os.path.join(work, "a.zip")), "usage errors: no archive made")

        code, out, _ = kelo("--help")
        check(code == 0 and all(f"Usage: kelo {c} ARCHIVE" in out
                                for c in ("list", "test", "extract", "add")) and
              "Exit status" in out, f"--help: {code}")
        code, same, _ = kelo("help")
        check(code == 0 and same == out, "help: the same text as --help")
        for name in ("list", "test", "extract", "add"):
            for args in ((name, "--help"), ("help", name), (name, "x.zip", "-h", "-q")):
                code, text, err = kelo(*args)
                check(code == 0 and text.startswith(f"Usage: kelo {name} ") and err == "" and
                      "Usage: kelo " not in text[1:].replace(f"Usage: kelo {name} ", "", 1),
                      f"{args}: {code} {text[:60]!r}")

        # Patterns, against unzip's choice of entries.
        archive = os.path.join(work, "p.zip")
        contents = make_archive(archive)
        tool_archive = "Z:" + archive if under_wine else archive
        for names, excluded in PATTERN_CASES:
            x = [arg for pattern in excluded for arg in ("-x", pattern)]
            unzip = subprocess.run(["unzip", "-Z1", archive] + names +
                                   (["-x"] + excluded if excluded else []),
                                   capture_output=True).stdout.decode().split()
            code, text, err = kelo("list", tool_archive, "-q", *names, *x)
            shown = [line.split()[-1] for line in text.splitlines()]
            check(code == 0 and shown == unzip, f"list {names} -x {excluded}: {shown} vs {unzip}")
            code, text, _ = kelo("test", tool_archive, *names, *x)
            total = sum(len(contents[n]) for n in unzip)
            check(code == 0 and text.splitlines() ==
                  [f"tested {len(unzip)} {'entry' if len(unzip) == 1 else 'entries'}, "
                   f"{total} bytes: all Ok"], f"test {names} -x {excluded}: {code} {text!r}")
        out_dir = os.path.join(work, "x")
        code, text, _ = kelo("extract", tool_archive, "-d", ("Z:" if under_wine else "") + out_dir,
                             "-x", "*.txt")
        found = [os.path.relpath(os.path.join(d, f), out_dir).replace(os.sep, "/")
                 for d, _, fs in os.walk(out_dir) for f in fs]
        check(code == 0 and found == ["a/two.log"], f"extract -x: {found}")

        # A pattern that matches nothing: named, the others go on, exit 1.
        for verb in ("list", "test", "extract"):
            args = [verb, tool_archive, "nothing*", "b/*", "-q"]
            if verb == "extract":
                args += ["-d", ("Z:" if under_wine else "") + os.path.join(work, "y")]
            code, text, err = kelo(*args)
            check(code == 1 and err.splitlines() == ["kelo: no entry matches 'nothing*'"],
                  f"{verb}: unmatched pattern: {code} {err!r}")
        code, text, _ = kelo("list", tool_archive, "nothing*", "b/*")
        check("b/three.txt" in text and "1 entry" in text, f"list: the others listed {text!r}")

        # Quiet: nothing on standard output; skips told on standard error.
        code, text, err = kelo("test", tool_archive, "-q")
        check(code == 0 and text == "" and err == "", f"test -q: {code} {text!r} {err!r}")
        code, text, err = kelo("extract", tool_archive, "-q", "-d",
                               ("Z:" if under_wine else "") + out_dir)
        check(code == 1 and text == "" and "1 skipped: it exists; -o overwrites" in err,
              f"extract -q with a skip: {code} {text!r} {err!r}")
        code, text, err = kelo("add", "-q", ("Z:" if under_wine else "") +
                               os.path.join(work, "q.zip"), "t")
        check(code == 0 and text == "" and err == "", f"add -q: {code} {text!r} {err!r}")

        # Controls that a terminal acts on, in names of the UTF-8 kind: shown
        # escaped, as the C0 controls are.
        tricky = os.path.join(work, "tricky.zip")
        names = {"csi\u009b2J.txt": "csi\\u{009b}2J.txt",
                 "invoice\u202etxt.exe": "invoice\\u{202e}txt.exe",
                 "iso\u2066late\u2069.txt": "iso\\u{2066}late\\u{2069}.txt",
                 "nel\u0085x.txt": "nel\\u{0085}x.txt",
                 "caf\u00e9 \u2014 ok.txt": "caf\u00e9 \u2014 ok.txt"}
        with zipfile.ZipFile(tricky, "w") as zf:
            for name in names:
                zf.writestr(name, b"data")
        tool_tricky = ("Z:" if under_wine else "") + tricky
        code, text, _ = kelo("list", tool_tricky)
        check(code == 0 and all(shown in text for shown in names.values()) and
              not any(c in text for c in "\u009b\u202e\u2066\u2069\u0085"),
              f"list: C1 and bidirectional controls {text!r}")
        code, text, _ = kelo("test", tool_tricky, "-v")
        check(code == 0 and all(f"{shown} Ok." in text for shown in names.values()) and
              not any(c in text for c in "\u009b\u202e\u2066\u2069\u0085"),
              f"test -v: C1 and bidirectional controls {text!r}")

        if not under_wine:
            passwords(command, work)
            man_page(kelo)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()


def man_page(kelo):
    """The man page renders without warnings and names every option that a
    command's help lists."""
    page = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "kelo",
                        "kelo.1")
    if shutil.which("man") is None:
        print("man_page: skipped (no man here)")
        return
    run = subprocess.run(["man", "-l", "--warnings", page], capture_output=True,
                         env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat"))
    text = run.stdout.decode()
    check(run.returncode == 0 and run.stderr == b"" and text.startswith("KELO(1)"),
          f"man -l: {run.returncode} {run.stderr!r}")
    source = open(page).read()
    for name in ("list", "test", "extract", "add"):
        _, help_text, _ = kelo(name, "--help")
        options = [line.split()[0] for line in help_text.splitlines()
                   if line.startswith("  -")]
        for option in options:
            written = option.replace("-", "\\-")  # as roff writes the dashes
            check(f".B {written}" in source or f".BI {written}" in source,
                  f"man page: {name} {option} not described")


def pkware_check_bytes(archive, password):
    """The check byte that `password` decrypts from the encryption header of
    each entry of `archive` encrypted by the traditional cipher, with the
    two values it may be compared with (CRC and time), by an
    implementation of the cipher written here."""
    def crc_step(reg, byte):
        reg ^= byte
        for _ in range(8):
            reg = (reg >> 1) ^ (0xEDB88320 if reg & 1 else 0)
        return reg
    data = open(archive, "rb").read()
    found = []
    with zipfile.ZipFile(archive) as zf:
        for info in zf.infolist():
            if not info.flag_bits & 1:
                continue
            at = info.header_offset
            name_length = int.from_bytes(data[at + 26:at + 28], "little")
            extra_length = int.from_bytes(data[at + 28:at + 30], "little")
            start = at + 30 + name_length + extra_length
            keys = [0x12345678, 0x23456789, 0x34567890]
            def update(byte):
                keys[0] = crc_step(keys[0], byte)
                keys[1] = ((keys[1] + (keys[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
                keys[2] = crc_step(keys[2], keys[1] >> 24)
            for byte in password.encode():
                update(byte)
            plain = 0
            for byte in data[start:start + 12]:
                t = (keys[2] & 0xFFFF) | 2
                plain = byte ^ (((t * (t ^ 1)) >> 8) & 0xFF)
                update(plain)
            year, month, day, hour, minute, second = info.date_time
            dos_time = (hour << 11) | (minute << 5) | (second // 2)
            found.append((plain, info.CRC >> 24, dos_time >> 8))
    return found


def refused(archive, base):
    """A wrong password that the one check byte of the traditional cipher
    refuses for every entry of `archive`: `base`, or `base` followed by the
    first number that makes it so. (The encryption headers are random, and
    a wrong password passes the check of an entry one time in 256; the
    entry then fails as damaged instead.)"""
    for n in range(100000):
        candidate = base if n == 0 else f"{base}{n}"
        if all(plain not in (crc, time) for plain, crc, time in pkware_check_bytes(archive, candidate)):
            return candidate
    raise AssertionError(f"no password is refused by every entry of {archive}")


def passwords(command, work):
    """On a terminal: extraction asks again after a wrong password (three
    tries); add -e asks twice and again when the two differ."""
    tree = os.path.join(work, "secret")
    os.makedirs(tree)
    with open(os.path.join(tree, "s.txt"), "wb") as f:
        f.write(b"the secret text " * 100)
    archive = os.path.join(work, "e.zip")
    # The traditional cipher, so that the tool and unzip read it back below.
    code, out, err = on_a_terminal(command + ["add", archive, "secret", "-e", "--encryption",
                                              "zipcrypto"],
                                   ["right", "wrong", "right", "right"], work)
    check(code == 0 and err.count("Password: ") == 2 and err.count("Password again: ") == 2 and
          "the two passwords differ; try again" in err, f"add -e: {code} {err!r}")
    unzip = subprocess.run(["unzip", "-tqq", "-P", "right", archive], capture_output=True)
    check(unzip.returncode == 0, "add -e: unzip -t with the password typed twice")
    with zipfile.ZipFile(archive) as zf:
        check(all(i.flag_bits & 1 for i in zf.infolist() if not i.filename.endswith("/")),
              "add -e: encrypted")
    check("right" not in out + err and "wrong" not in out + err, "add -e: no echo")

    out_dir = os.path.join(work, "e-out")
    code, out, err = on_a_terminal(command + ["extract", archive, "-d", out_dir],
                                   [refused(archive, "wrong"), refused(archive, "also wrong"),
                                    "right"], work)
    check(code == 0 and err.count("Password: ") == 3 and
          err.count("kelo: wrong password; try again") == 2 and
          open(os.path.join(out_dir, "secret", "s.txt"), "rb").read() == b"the secret text " * 100,
          f"extract, asked again: {code} {out!r} {err!r}")
    code, out, err = on_a_terminal(command + ["test", archive],
                                   [refused(archive, name) for name in "abcd"], work)
    check(code == 1 and err.count("Password: ") == 3 and "kelo: wrong password\n" in err and
          "1 skipped: wrong or missing password; -p gives it" in out,
          f"test, three wrong: {code} {out!r} {err!r}")
    # Given with -p, a wrong password is not asked again.
    code, out, err = on_a_terminal(command + ["test", archive, "-p", refused(archive, "nope")],
                                   ["right"], work)
    check(code == 1 and "Password" not in err, f"test -p wrong: {code} {err!r}")

    # Without --encryption, -e writes AES-256 with the password typed.
    archive = os.path.join(work, "e-aes.zip")
    code, out, err = on_a_terminal(command + ["add", archive, "secret", "-e"],
                                   ["typed", "typed"], work)
    check(code == 0 and err.count("Password again: ") == 1, f"add -e, AES: {code} {err!r}")
    expect_aes_entries("add -e, AES", archive, 3,
                       {"secret/": None, "secret/s.txt": b"the secret text " * 100})
    expect_peers_read("add -e, AES", archive, "typed",
                      {"secret/": None, "secret/s.txt": b"the secret text " * 100})


if __name__ == "__main__":
    main()
