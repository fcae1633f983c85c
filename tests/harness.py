"""What the Python test modules share: each case of a unittest module runs as
a CTest test of its own, and the three programs run in a fresh folder.

    MODULE.py --list                  prints the cases, Class.method, one a line
    MODULE.py CASE [KEY=VALUE ...]    runs one case with those settings; exits
                                      with 0 when it passes, 77 when it skips
                                      and 1 when it fails

The settings name the programs (programs=NAME,NAME,..., the list of
programs/CMakeLists.txt, and NAME=PATH for each), their rows
(table=PATH, tests/programs.table), the bundled sample (cow=PATH) and
whatever else a module asks for.
"""
import ast
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SKIPPED = 77
config = {}


def main(module_name):
    module = sys.modules[module_name]
    loader = unittest.defaultTestLoader
    if sys.argv[1:] == ["--list"]:
        for test in iterate(loader.loadTestsFromModule(module)):
            print(test.id().split(".", 1)[1])
        return 0
    case = sys.argv[1]
    config.update(arg.split("=", 1) for arg in sys.argv[2:])
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(
        loader.loadTestsFromName(case, module))
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        print("skipped: " + result.skipped[0][1])
        return SKIPPED
    return 0


def iterate(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from iterate(test)
        else:
            yield test


class Run:
    """What one program did: exit status, standard output and error."""

    def __init__(self, completed):
        self.status = completed.returncode
        self.out = completed.stdout
        self.err = completed.stderr

    def __eq__(self, other):
        return (self.status, self.out, self.err) == (other.status, other.out, other.err)

    def __repr__(self):
        return f"Run(status={self.status}, out={self.out!r}, err={self.err!r})"


def programs():
    """The programs' names, as the build lists them."""
    return tuple(config["programs"].split(","))


class Row:
    """What one program is, as its row of tests/programs.table says (the
    table's own comment gives its format): its name, the files it reads,
    the files it writes in that order, each (name, bytes, hash), and its
    console text."""

    def __init__(self, name):
        self.name = name
        self.reads = []
        self.writes = []
        self.out = ""
        self.flushed_through = ""


def fnv1a(data):
    """The 64-bit FNV-1a hash of data, as tests/support/bytes.h computes it:
    what a row of tests/programs.table gives for each file."""
    value = 1469598103934665603
    for byte in data:
        value = ((value ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return value


def read_table(path):
    """The rows of the table at path, by program, in its order."""
    rows = {}
    row = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            key, _, rest = line.partition(" ")
            where = f"{path}:{number}"
            if key == "program":
                if rest in rows:
                    raise ValueError(f"{where}: a second row of {rest}")
                row = rows[rest] = Row(rest)
                continue
            if row is None:
                raise ValueError(f"{where}: a row starts with program NAME")
            if key == "reads":
                row.reads.append(rest)
            elif key == "writes":
                name, size, digest = rest.split(" ")
                row.writes.append((name, int(size), int(digest, 16)))
            elif key in ("prints", "flushed-through") and rest[:1] == rest[-1:] == '"':
                text = ast.literal_eval(rest)
                if key == "prints":
                    row.out += text
                else:
                    row.flushed_through = text
            else:
                raise ValueError(f"{where}: not understood: {line}")
    return rows


def table():
    """The rows of the programs of the list, by program, in the list's
    order; a program of the list without a row, or a row of no program of
    the list, is an error."""
    rows = read_table(config["table"])
    if sorted(rows) != sorted(programs()):
        raise AssertionError(f"the rows of {config['table']}, {sorted(rows)}, are not the "
                             f"programs of WAVTOOLS_PROGRAMS, {sorted(programs())}")
    return {p: rows[p] for p in programs()}


def run_programs(folder, commands=None, env=None):
    """Runs every program in folder, after a copy of the
    bundled sample as COW.WAV, and returns what each did and the folder's
    files by name. commands maps a program to what runs it (default: the
    build's own, from the settings)."""
    commands = commands or {p: config[p] for p in programs()}
    shutil.copy(config["cow"], os.path.join(folder, "COW.WAV"))
    runs = {p: Run(subprocess.run([commands[p]], cwd=folder, env=env, capture_output=True,
                                  text=True, timeout=120))
            for p in programs()}
    files = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            files[name] = f.read()
    return runs, files


class TempFolder:
    """A fresh folder for each test, removed afterwards."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="wavtools-")
        # Runs even when the rest of a setUp fails or skips.
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def fresh(self, name):
        os.mkdir(self.path(name))
        return self.path(name)
