#!/usr/bin/env python3
"""The folder walk of `kelo add`, against Info-ZIP zip on the same trees:

  - links are followed as `zip -r` follows them and stored under the link's
    own name (a link to a file holds the target's bytes, a link to a folder
    is walked under the link's name, a link to /etc/hostname is a file of
    the tree, not etc/hostname);
  - a link to a folder above it (where zip would never end), a dangling
    link, a FIFO (which must not block), a socket and an unreadable file
    are named on standard error and skipped, the rest is archived, exit 1;
  - paths are resolved lexically and there is one entry per stored name
    (d/../d/x is d/x; the same file given twice is stored once; another
    file of a name already taken is named);
  - options anywhere, "--", -x on add.

Under Wine (kelo.exe) the links of the host are what Wine shows of them;
the checks that apply there run too, plus names of the ANSI code page,
names outside it, and paths longer than the classic limit.

Usage: kelo_add_walk_test.py KELO [EMULATOR...] -- FIXTURE_FOLDER [FIXTURE_PREFIX]
"""

import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import zipfile

from kelo_update_test import expect_kept, parse, peers_read

from tally import check, finish


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)


def entries(archive):
    """Stored name -> content (None for folders) of an archive, by zipfile."""
    with zipfile.ZipFile(archive) as zf:
        return {i.filename: (None if i.filename.endswith("/") else zf.read(i))
                for i in zf.infolist()}


def names_in_order(archive):
    with zipfile.ZipFile(archive) as zf:
        return [i.filename for i in zf.infolist()]


def make_link_tree(root):
    """links/: a library with its soname link, docs with a folder below, a
    link to the docs folder, a link to a system file. What zip and kelo
    both archive."""
    write(os.path.join(root, "links/lib/libfoo.so.1"), b"shared object 1\n")
    os.symlink("libfoo.so.1", os.path.join(root, "links/lib/libfoo.so"))
    write(os.path.join(root, "links/docs/README"), b"read me\n")
    write(os.path.join(root, "links/docs/sub/x.txt"), b"x" * 100)
    os.symlink("docs", os.path.join(root, "links/docslink"))
    if os.path.isfile("/etc/hostname"):
        os.symlink("/etc/hostname", os.path.join(root, "links/host"))


def add_the_unarchivable(root, readable_by_tool):
    """What kelo skips and names: a link back to a folder above it, a
    dangling link, a FIFO, a socket and (where the tool cannot read it) a
    file of mode 0000. Returns the paths, relative to root."""
    skipped = ["links/docs/up", "links/dangling", "links/fifo", "links/sock"]
    os.symlink("..", os.path.join(root, "links/docs/up"))
    os.symlink("nowhere", os.path.join(root, "links/dangling"))
    os.mkfifo(os.path.join(root, "links/fifo"))
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(os.path.join(root, "links/sock"))
    sock.close()
    write(os.path.join(root, "links/locked"), b"secret")
    os.chmod(os.path.join(root, "links/locked"), 0)
    if not readable_by_tool:
        skipped.append("links/locked")
    return skipped


def as_other_user():
    """A command prefix that runs a program as an unprivileged user, for a
    root test run (root reads a file of mode 0000); [] when not root; None
    when root and no way to drop the rights."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None
    return [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"]


def native(kelo, work):
    # zip -r on the tree without the unarchivable items: the oracle.
    make_link_tree(work)
    code = subprocess.run(["zip", "-qr", os.path.join(work, "zip.zip"), "links"], cwd=work,
                          capture_output=True).returncode
    check(code == 0, f"zip -r: exit {code}")
    expected = entries(os.path.join(work, "zip.zip"))

    code, out, err = kelo("add", "kelo.zip", "links")
    check(code == 0, f"links: exit {code} {err}")
    got = entries(os.path.join(work, "kelo.zip"))
    check(got == expected, f"links: kelo {sorted(got)} against zip {sorted(expected)}")
    check(got.get("links/lib/libfoo.so") == b"shared object 1\n", "links: a file link")
    check(got.get("links/docslink/README") == b"read me\n", "links: a folder link")
    if os.path.isfile("/etc/hostname"):
        check(got.get("links/host") == open("/etc/hostname", "rb").read() and
              not any("etc/" in name for name in got), "links: /etc/hostname")

    # A link given on the command line: followed, stored under its name.
    code, _, err = kelo("add", "given.zip", "links/docslink", "links/lib/libfoo.so")
    check(code == 0 and names_in_order(os.path.join(work, "given.zip")) ==
          ["links/docslink/", "links/docslink/README", "links/docslink/sub/",
           "links/docslink/sub/x.txt", "links/lib/libfoo.so"], f"given links: {err}")
    # The unarchivable ones: named, skipped, the rest archived; exit 1.
    # Nothing may block on the FIFO: the run has a deadline.
    prefix = as_other_user()
    skipped = add_the_unarchivable(work, readable_by_tool=prefix is None)
    if prefix:
        os.chmod(work, 0o777)
    code, out, err = kelo("add", "skips.zip", "links", prefix=prefix or [])
    check(code == 1, f"skips: exit {code} {err!r}")
    for path in skipped:
        check(f"kelo: {path}: skipped: " in err, f"skips: {path} not named in {err!r}")
    check("kelo: links/docs/up: skipped: a link to a folder above it" in err and
          "kelo: links/dangling: skipped: a link that leads nowhere" in err and
          "kelo: links/fifo: skipped: a FIFO (named pipe)" in err and
          "kelo: links/sock: skipped: a socket" in err, f"skips: reasons {err!r}")
    if prefix is not None:
        check("kelo: links/locked: skipped: cannot be read (Permission denied)" in err,
              f"skips: unreadable {err!r}")
    got = entries(os.path.join(work, "skips.zip"))
    want = dict(expected)
    if prefix is None:
        want["links/locked"] = b"secret"
    check(got == want, f"skips: {sorted(got)} against {sorted(want)}")
    # The link above is reached twice: as docs/up and as docslink/up.
    check("kelo: links/docslink/up: skipped: a link to a folder above it" in err,
          f"skips: the link above through the folder link {err!r}")
    check("2 skipped: links to a folder above them" in out and "1 skipped: a dangling link" in out
          and "2 skipped: not files or folders (FIFOs, sockets or devices)" in out,
          f"skips: summary {out!r}")
    if prefix is not None:
        check("1 skipped: cannot be read" in out, f"skips: summary of the unreadable {out!r}")
        # zip agrees: it warns about the same file and archives the rest
        # (given the files: on the tree it would follow the link above
        # itself for ever).
        run = subprocess.run((prefix or []) + ["zip", "zipskips.zip", "links/locked",
                                               "links/docs/README"], cwd=work,
                             capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        told = run.stdout + run.stderr
        check(run.returncode == 18 and b"could not open for reading: links/locked" in told and
              entries(os.path.join(work, "zipskips.zip")) == {"links/docs/README": b"read me\n"},
              f"zip on the unreadable file: {run.returncode} {told!r}")

    code, _, err = kelo("add", "up.zip", "links/docs/up")
    check(code == 2 and "links/docs/up: skipped: a link to a folder above it" in err and
          "nothing to add" in err, f"a cycle given: {code} {err!r}")


def lexical(kelo, work, host_path):
    write(os.path.join(work, "plain/d/README"), b"plain read me")
    write(os.path.join(work, "plain/d/sub/x.txt"), b"x")
    write(os.path.join(work, "plain/e.txt"), b"e")
    # d/../d/README is d/README; ./x is x; the same file twice is stored once.
    code, _, err = kelo("add", "dup.zip", "plain/d/../d/README", "./plain/d/README", "plain/d",
                        "plain/d/README", "plain/./d/")
    check(code == 0 and err == "", f"lexical: exit {code} {err!r}")
    check(names_in_order(os.path.join(work, "dup.zip")) ==
          ["plain/d/README", "plain/d/", "plain/d/sub/", "plain/d/sub/x.txt"],
          f"lexical: {names_in_order(os.path.join(work, 'dup.zip'))}")
    # Another file under a stored name already taken: named, the first kept.
    inner = os.path.join(work, "inner")
    write(os.path.join(inner, "plain/d/README"), b"the inner one")
    code, _, err = kelo("add", host_path(os.path.join(work, "taken.zip")), "plain/d/README",
                        "../plain/d/README", cwd=inner)
    check(code == 1 and "its stored name plain/d/README is that of" in err,
          f"a name taken: exit {code} {err!r}")
    check(entries(os.path.join(work, "taken.zip")) == {"plain/d/README": b"the inner one"},
          "a name taken: the first file stays")

    # Options anywhere: before the archive, between paths, bundled, with
    # attached values; "--" lets a name start with '-'.
    write(os.path.join(work, "-x.txt"), b"dash")
    code, _, err = kelo("add", "-ql0", "opts.zip", "plain/e.txt", "-u", "--", "-x.txt")
    check(code == 0 and not os.path.exists(os.path.join(work, "-u")) and
          not os.path.exists(os.path.join(work, "-ql0")),
          f"options anywhere: exit {code} {err!r}")
    check(names_in_order(os.path.join(work, "opts.zip")) == ["plain/e.txt", "-x.txt"],
          f"options anywhere: {names_in_order(os.path.join(work, 'opts.zip'))}")
    with zipfile.ZipFile(os.path.join(work, "opts.zip")) as zf:
        check(all(i.compress_type == 0 for i in zf.infolist()), "options anywhere: -l0 stores")

    # -x leaves out what it matches: a folder by its name with '/', and
    # what its contents' names match.
    code, out, err = kelo("add", "x.zip", "plain", "-x", "*.txt", "-x", "plain/d/sub/*")
    check(code == 0, f"-x: exit {code} {err!r}")
    check(names_in_order(os.path.join(work, "x.zip")) == ["plain/", "plain/d/", "plain/d/README"],
          f"-x: {names_in_order(os.path.join(work, 'x.zip'))}")


def name_order(kelo, work):
    """The contents of a folder go in the order of their names' bytes:
    names alike in their first eight bytes and apart later, a name that
    begins another, capitals before small letters, bytes past 0x7F (UTF-8)
    after ASCII; each folder before what it holds."""
    names = ["abcdefgh1", "abcdefgh", "abcdefgh0", "abcdefgi", "abcdefg", "a", "ab", "B",
             "b\u00e9", "\u6771", "Z", "_x", "abcdefghij-longer-name", "abcdefghij"]
    for name in names:
        write(os.path.join(work, "order", name), name.encode())
    write(os.path.join(work, "order", "abcdefgh2", "inside"), b"in")
    code, _, err = kelo("add", "order.zip", "order")
    check(code == 0, f"name order: exit {code} {err!r}")
    want = ["order/"]
    for name in sorted(names + ["abcdefgh2"]):
        want += (["order/abcdefgh2/", "order/abcdefgh2/inside"] if name == "abcdefgh2"
                 else [f"order/{name}"])
    got = names_in_order(os.path.join(work, "order.zip"))
    check(got == want, f"name order: {got} against {want}")


def byte_names(kelo, work):
    """On Linux a name is bytes: one that is well-formed UTF-8 is stored as
    UTF-8 with the flag that says so, one that is not is stored as its bytes
    (the bad bytes anywhere: after a long run of ASCII, a surrogate, an
    overlong form, a sequence cut short), and the archive holds every file."""
    def flagged(archive):
        with zipfile.ZipFile(os.path.join(work, archive)) as zf:
            return {i.filename: bool(i.flag_bits & 0x800) for i in zf.infolist()}

    good = ["long-ascii-prefix-\u00e9\u6771.txt", "\U0001f600-after.txt", "plain-ascii-name.txt"]
    for name in good:
        write(os.path.join(work, "utf8", name), name.encode())
    code, _, err = kelo("add", "utf8.zip", "utf8")
    got = flagged("utf8.zip")
    check(code == 0 and all(got.get(f"utf8/{name}") == (not name.isascii()) for name in good),
          f"UTF-8 names: exit {code} {err!r} {got}")

    # Each in a folder of its own: one such name is enough to decide how
    # the archive is written.
    bad = [b"abcdefghijklmnop\xff.txt", b"caf\xe9.txt", b"\xed\xa0\x80.txt", b"\xc0\xaf.txt",
           b"cut-short-\xe6\x9d", b"abcdefghijklm\xc3(.txt"]
    for k, name in enumerate(bad):
        folder = os.path.join(os.fsencode(work), b"bytes%d" % k)
        os.makedirs(folder)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(name)
        archive = f"bytes{k}.zip"
        code, _, err = kelo("add", archive, f"bytes{k}")
        with zipfile.ZipFile(os.path.join(work, archive)) as zf:
            stored = {(i.filename.encode("utf-8") if i.flag_bits & 0x800 else
                       i.filename.encode("cp437")): zf.read(i) for i in zf.infolist()
                      if not i.filename.endswith("/")}
        check(code == 0 and stored == {b"bytes%d/" % k + name: name},
              f"byte names: {name!r}: exit {code} {err!r} {sorted(stored)}")


WINDOWS_NAMES = [
    # (stored name, content): names of the ANSI code page and beyond it,
    # characters outside the Basic Multilingual Plane, punctuation Windows
    # allows, and a path past the classic limit of 260 characters made of
    # non-ASCII folder names.
    ("latin/Gr\u00fc\u00dfe.txt", b"greetings"),
    ("latin/\u6771\u4eac.txt", b"not ANSI"),
    ("latin/\U0001f600 a;b,c=d[e]{f}+g'h~!@#$%^&().txt", b"punctuation"),
    ("latin/\u0391\u03b8\u03ae\u03bd\u03b1/\u041c\u043e\u0441\u043a\u0432\u0430.txt",
     b"greek and cyrillic"),
    ("deep/" + "/".join(["d" * 60, "\u00e9" * 60, "\u6771" * 60, "\u0416" * 60,
                         "\u00fc" * 60]) + "/leaf.txt", b"deep leaf"),
    ("deep/" + "/".join(["d" * 60] * 5) + "/leaf.txt", b"deep ascii leaf"),
]


def windows_names(kelo, work, host_path):
    """kelo.exe adds folders holding names of any kind Windows allows and
    paths of any length: each stored in UTF-8 with the UTF-8 flag (ASCII
    names without it), as zipfile and unzip read them; the archive's own name
    may be outside the ANSI code page too; and kelo.exe extracts the same
    names and contents back."""
    for name, content in WINDOWS_NAMES:
        write(os.path.join(work, name), content)
    archive = "\u6771\u4eac \U0001f600.zip"
    code, out, err = kelo("add", archive, "latin", "deep")
    check(code == 0 and err == "", f"windows names: exit {code} {err!r}")
    check(f"entries in {archive}" in out, f"windows names: summary {out!r}")
    path = os.path.join(work, archive)
    got = entries(path)
    for name, content in WINDOWS_NAMES:
        check(got.get(name) == content, f"windows names: {name!r} not stored, {sorted(got)}")
    check(len(WINDOWS_NAMES[4][0].encode("utf-16-le")) // 2 > 260, "the long path is long")
    with zipfile.ZipFile(path) as zf:
        for info in zf.infolist():
            flag = info.flag_bits & 0x800
            check(flag == (0 if info.filename.isascii() else 0x800),
                  f"windows names: flag {flag:#x} of {info.filename!r}")
    utf8 = dict(os.environ, LC_ALL="C.UTF-8")
    listed = subprocess.run(["unzip", "-l", path], capture_output=True, env=utf8)
    shown = listed.stdout.decode("utf-8", "replace")
    check(listed.returncode == 0 and all(name in shown for name, _ in WINDOWS_NAMES),
          f"windows names: unzip -l shows {shown!r}")
    check(subprocess.run(["unzip", "-tq", path], capture_output=True).returncode == 0,
          "windows names: unzip -t")
    code, out, err = kelo("extract", archive, "-d", "back")
    check(code == 0, f"windows names: extract back: exit {code} {err!r}")
    for name, content in WINDOWS_NAMES:
        back = os.path.join(work, "back", name)
        check(os.path.isfile(back) and open(back, "rb").read() == content,
              f"windows names: {name!r} not extracted back")

    # The archive exists: names beyond the ANSI code page go in all the same
    # (through a writer, before the entries kept, which are copied as they
    # were); -u adds a newer file and a new one only, -f nothing that is not
    # newer.
    more = [("more/\u0416\u0443\u043a.txt", b"beetle"), ("more/plain.txt", b"plain")]
    for name, content in more:
        write(os.path.join(work, name), content)
    before = parse(open(path, "rb").read())
    code, out, err = kelo("add", archive, "more")
    check(code == 0 and "added: 3 files" in out and
          f"{len(before['entries']) + 3} entries" in out, f"update: {code} {out!r} {err!r}")
    after = parse(open(path, "rb").read())
    expect_kept("update with names beyond the ANSI code page", before, after, 3)
    check(names_in_order(path)[:3] == ["more/", more[1][0], more[0][0]],  # in name order
          f"update: order {names_in_order(path)[:4]}")
    peers_read("update", path)
    later = time.time() + 10
    os.utime(os.path.join(work, more[0][0]), (later, later))
    write(os.path.join(work, "more/\u6771.txt"), b"east")
    before = parse(open(path, "rb").read())
    code, out, err = kelo("add", archive, "more", "-u")
    check(code == 0 and "added: 2 files" in out and "2 not added" in out,
          f"update -u: {code} {out!r} {err!r}")
    check(names_in_order(path)[:2] == [more[0][0], "more/\u6771.txt"],
          f"update -u: order {names_in_order(path)[:3]}")
    after = parse(open(path, "rb").read())
    check(len(after["entries"]) == len(before["entries"]) + 1, "update -u: one entry more")
    code, out, err = kelo("add", archive, "more", "-f")
    check(code == 0 and "added: 0 files" in out, f"update -f: {code} {out!r} {err!r}")
    check(entries(path)[more[0][0]] == b"beetle", "update -u: content")


def main():
    cut = sys.argv.index("--")
    command = sys.argv[1:cut]
    command[-1] = os.path.abspath(command[-1])  # the tool runs in a scratch folder
    fixtures = sys.argv[cut + 1]
    prefix = sys.argv[cut + 2] if len(sys.argv) > cut + 2 else fixtures
    under_wine = prefix != fixtures

    def host_path(path):
        return "Z:" + path if under_wine else path

    work = tempfile.mkdtemp(prefix="kelo-walk-")

    def kelo(*args, cwd=None, prefix=()):
        run = subprocess.run(list(prefix) + command + list(args), capture_output=True,
                             cwd=cwd or work, check=False, stdin=subprocess.DEVNULL, timeout=120)
        return (run.returncode, run.stdout.decode("utf-8", "replace").replace("\r\n", "\n"),
                run.stderr.decode("utf-8", "replace").replace("\r\n", "\n").replace("\\", "/"))

    try:
        lexical(kelo, work, host_path)
        name_order(kelo, work)
        if under_wine:
            windows_names(kelo, work, host_path)
        else:
            native(kelo, work)
            byte_names(kelo, work)
    finally:
        for folder, _, _ in os.walk(work):
            os.chmod(folder, 0o755)
        shutil.rmtree(work, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
