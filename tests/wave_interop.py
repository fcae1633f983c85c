#!/usr/bin/env python3
"""Python's standard wave module opens every file the programs write and
reads what they declare: mono, 8-bit, 22400 Hz, uncompressed, with as many
frames as the file's row in tests/programs.table gives it bytes of samples.

Settings (see harness.py): the programs, table=PATH and cow=PATH.
"""
import os
import sys
import unittest
import wave

import harness


class WaveModule(harness.TempFolder, unittest.TestCase):
    def test_reads_every_file_the_programs_write(self):
        runs, files = harness.run_programs(self.folder)
        for program, run in runs.items():
            self.assertEqual(run.status, 0, f"{program}: {run.err}")
        expected = {name: size - 44 for row in harness.table().values()
                    for name, size, _ in row.writes}
        inputs = {name for row in harness.table().values() for name in row.reads} | {"COW.WAV"}
        self.assertEqual(sorted(set(files) - inputs), sorted(expected),
                         "the files the programs wrote, against those their rows give")
        for name, frames in expected.items():
            with self.subTest(name), wave.open(self.path(name), "rb") as w:
                found = (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(),
                         w.getcomptype(), len(w.readframes(w.getnframes())))
                self.assertEqual(found, (1, 1, 22400, frames, "NONE", frames),
                                 "(channels, sample width, rate, frames, compression, bytes read)")


if __name__ == "__main__":
    sys.exit(harness.main(__name__))
