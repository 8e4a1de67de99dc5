#!/usr/bin/env python3
"""Ctrl-C (SIGINT), SIGTERM and SIGHUP cancel `kelo add` and `kelo extract`
cleanly, natively:

  - add: the signal comes while the build runs (its temporary file is
    there, beside the archive); the tool ends as killed by that signal, says "User break!", the
    temporary file is gone and the old archive is byte for byte as it was;
  - extract: the signal comes while the entries are written; every file
    left is complete (the entry being written is not left half), the
    summary tells how many were not extracted and why.

The signal is sent once the operation is seen running (the temporary file
of the build, the first extracted files), so nothing depends on timing.
A signal ignored by the parent (as a shell ignores SIGINT for a background
job) stays ignored. Under Wine, which turns SIGINT into the console's Ctrl-C
event, kelo.exe is cancelled by Ctrl-C: it ends with the status of a
process ended by Ctrl-C (0xC000013A, of which a Linux parent sees the low
byte), the build's temporary file beside the archive gone.

Usage: kelo_cancel_test.py KELO [EMULATOR...] -- FIXTURE_FOLDER [FIXTURE_PREFIX]
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

from tally import check, finish

SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


def wait_for(condition, process, what):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and process.poll() is None:
        if condition():
            return True
        time.sleep(0.002)
    check(False, f"{what}: never seen (exit {process.poll()})")
    return False


class Tool:
    """How to start the tool so that the signal reaches it: an emulator
    command of the form `cmake -E env NAME=VALUE... wine` becomes an
    environment for Popen and the wine command itself."""

    def __init__(self, command):
        self.env = dict(os.environ)
        self.wine = False
        if len(command) > 3 and command[1:3] == ["-E", "env"]:
            command = command[3:]
            while command and "=" in command[0]:
                name, value = command.pop(0).split("=", 1)
                self.env[name] = value
        self.command = command
        self.wine = any(os.path.basename(part).startswith("wine") for part in command[:-1])

    def temp_folders(self, work, sig):
        """Where the build's temporary file goes (beside the archive, in its
        folder); the environment for that."""
        return [work], self.env

    def ended_by(self, sig):
        return 0xC000013A & 0xFF if self.wine else -sig

    def path(self, path):
        return "Z:" + path if self.wine else path


def temporary_files(folders):
    return [name for folder in folders for name in os.listdir(folder)
            if name.startswith("ke") and name.endswith(".tmp")]


def cancel_add(tool, work, sig):
    folders, env = tool.temp_folders(work, sig)
    left_before = temporary_files(folders)
    archive = os.path.join(work, "old.zip")
    before = open(archive, "rb").read()
    process = subprocess.Popen(tool.command + ["add", tool.path(archive), "big.txt", "-l", "3"],
                               cwd=work, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if wait_for(lambda: len(temporary_files(folders)) > len(left_before), process,
                f"add, {sig.name}: the build's temporary file"):
        process.send_signal(sig)
    out, err = process.communicate(timeout=60)
    check(process.returncode == tool.ended_by(sig),
          f"add, {sig.name}: ended by {process.returncode}")
    check(b"kelo: User break!" in err, f"add, {sig.name}: {err!r}")
    check(temporary_files(folders) == left_before,
          f"add, {sig.name}: left {temporary_files(folders)}")
    check(open(archive, "rb").read() == before, f"add, {sig.name}: the old archive changed")


def cancel_new_archive(tool, work, sig):
    """A new archive is written by a writer of the handle interface: the
    signal stops it just the same, and no archive and no temporary file is
    left."""
    folders, env = tool.temp_folders(work, sig)
    left_before = temporary_files(folders)
    archive = os.path.join(work, f"new-{sig.name}.zip")
    process = subprocess.Popen(tool.command + ["add", tool.path(archive), "big.txt", "-l", "3"],
                               cwd=work, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if wait_for(lambda: len(temporary_files(folders)) > len(left_before), process,
                f"add to a new archive, {sig.name}: the writer's temporary file"):
        process.send_signal(sig)
    out, err = process.communicate(timeout=60)
    check(process.returncode == tool.ended_by(sig),
          f"add to a new archive, {sig.name}: ended by {process.returncode}")
    check(b"User break!" in err, f"add to a new archive, {sig.name}: {err!r}")
    check(temporary_files(folders) == left_before,
          f"add to a new archive, {sig.name}: left {temporary_files(folders)}")
    check(not os.path.exists(archive), f"add to a new archive, {sig.name}: an archive is left")


def cancel_extract(tool, work, archive, contents, sig):
    dest = os.path.join(work, f"out-{sig.name}")
    process = subprocess.Popen(tool.command + ["extract", tool.path(archive), "-d",
                                               tool.path(dest)],
                               cwd=work, env=tool.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if wait_for(lambda: os.path.isdir(dest) and len(os.listdir(dest)) > 50, process,
                f"extract, {sig.name}: the first files"):
        process.send_signal(sig)
    out, err = process.communicate(timeout=60)
    check(process.returncode == tool.ended_by(sig),
          f"extract, {sig.name}: ended by {process.returncode}")
    check(b"kelo: User break!" in err, f"extract, {sig.name}: {err!r}")
    found = os.listdir(dest)
    check(0 < len(found) < len(contents), f"extract, {sig.name}: {len(found)} files")
    check(all(open(os.path.join(dest, name), "rb").read() == contents[name] for name in found),
          f"extract, {sig.name}: a file left incomplete")
    lines = out.decode().replace("\r\n", "\n").splitlines()
    check(len(lines) == 2 and lines[0] == f"extracted {len(found)} of {len(contents)} entries" and
          lines[1].endswith(" not extracted: cancelled") and
          int(lines[1].split()[0]) == len(contents) - len(found),
          f"extract, {sig.name}: summary {lines}")


def ignored_stays_ignored(tool, work):
    """A SIGINT ignored by the parent does not stop the run."""
    archive = os.path.join(work, "ignored.zip")
    process = subprocess.Popen(tool.command + ["add", archive, "big.txt", "-l", "1"], cwd=work,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    time.sleep(0.2)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=120)
    check(process.returncode == 0 and b"added: 1 files" in out,
          f"an ignored SIGINT: {process.returncode} {err!r}")


def main():
    cut = sys.argv.index("--")
    command = sys.argv[1:cut]
    command[-1] = os.path.abspath(command[-1])
    tool = Tool(command)
    signals = [signal.SIGINT] if tool.wine else SIGNALS
    work = tempfile.mkdtemp(prefix="kelo-cancel-")
    try:
        # Text that compresses slowly at level 3: seconds of work.
        with open(os.path.join(work, "big.txt"), "wb") as f:
            f.write(os.urandom(8 << 20).hex().encode())
        with open(os.path.join(work, "small.txt"), "wb") as f:
            f.write(b"small")
        run = subprocess.run(tool.command + ["add", "old.zip", "small.txt"], cwd=work,
                             env=tool.env, capture_output=True)
        check(run.returncode == 0, "the old archive")
        for sig in signals:
            cancel_add(tool, work, sig)
            cancel_new_archive(tool, work, sig)

        archive = os.path.join(work, "many.zip")
        contents = {f"f{i:05}.txt": (b"%05d " % i) * 200 for i in range(50000)}
        with zipfile.ZipFile(archive, "w") as zf:
            for name, content in contents.items():
                zf.writestr(name, content)
        for sig in signals:
            cancel_extract(tool, work, archive, contents, sig)
        if not tool.wine:
            ignored_stays_ignored(tool, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
