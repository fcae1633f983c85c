#!/usr/bin/env python3
"""Prints the row of tests/programs.table for a built program, from one run
in a fresh folder beside the bundled sample, for a maintainer to check
line by line and paste: what it writes, with sizes and hashes, and what it
prints. The files it reads (reads FILE) and where its first save begins
(flushed-through) are for the maintainer to add.

    tests/program_row.py build/programs/NAME
"""
import os
import shutil
import subprocess
import sys
import tempfile

from harness import fnv1a

SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples", "COW.WAV")


def quoted(line):
    return '"' + line.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def main(program):
    program = os.path.abspath(program)
    with tempfile.TemporaryDirectory(prefix="wavtools-row-") as folder:
        shutil.copy(SAMPLE, os.path.join(folder, "COW.WAV"))
        run = subprocess.run([program], cwd=folder, capture_output=True, text=True, timeout=120)
        if run.returncode != 0 or run.stderr:
            print(f"{program} exited with {run.returncode}: {run.stderr}", file=sys.stderr)
            return 1
        # In the order of their saves' banners.
        files = [name for name in os.listdir(folder) if name != "COW.WAV"]
        banners = [run.stdout.find(f'Save file: "{name}"') for name in files]
        written = [name for _, name in sorted(zip(banners, files), key=lambda b: (b[0] < 0, b))]
        print(f"program {os.path.basename(program)}")
        for name in written:
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
            print(f"writes {name} {len(data)} {fnv1a(data):016x}")
        for line in run.stdout.splitlines(keepends=True):
            print(f"prints {quoted(line)}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
