#!/usr/bin/env python3
"""Python's standard wave module opens every file the three programs write
and reads what they declare: mono, 8-bit, 22400 Hz, uncompressed, with the
number of frames each program writes.

Settings (see harness.py): the programs and cow=PATH.
"""
import os
import sys
import unittest
import wave

import harness


class WaveModule(harness.TempFolder, unittest.TestCase):
    def test_reads_every_file_the_programs_write(self):
        runs, _ = harness.run_programs(self.folder)
        for program, run in runs.items():
            self.assertEqual(run.status, 0, f"{program}: {run.err}")
        with open(harness.config["cow"], "rb") as f:
            cow_samples = len(f.read()) - 44
        expected = {"cowfft.WAV": cow_samples, "modifreq.WAV": 89600, "purla.WAV": 224000, "purdo.WAV": 224000}
        for name, frames in expected.items():
            with self.subTest(name), wave.open(self.path(name), "rb") as w:
                found = (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(),
                         w.getcomptype(), len(w.readframes(w.getnframes())))
                self.assertEqual(found, (1, 1, 22400, frames, "NONE", frames),
                                 "(channels, sample width, rate, frames, compression, bytes read)")


if __name__ == "__main__":
    sys.exit(harness.main(__name__))
