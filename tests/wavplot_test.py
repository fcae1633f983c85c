#!/usr/bin/env python3
"""scripts/wavplot.py, run as README runs it: on the programs' files, on
files made here in every sample format it reads, and on files it must
refuse.

Settings (see harness.py): the programs, cow=PATH, script=PATH (wavplot.py)
and readme=PATH.
"""
import math
import os
import re
import struct
import subprocess
import sys
import unittest
import wave
import zlib

import harness

# What wavplot.py draws on: 10 x 6.5 inches at 100 dots per inch.
PICTURE_SIZE = (1000, 650)
LINE = re.compile(r"^(?P<name>.+): (?P<seconds>\d+\.\d{3}) s, (?P<samples>\d+) samples,"
                  r" (?:peak (?P<peak>\d+\.\d) Hz|no peak)$")
DIFF_LINE = re.compile(r"^(?P<a>.+) -> (?P<b>.+): (?P<count>\d+) of (?P<samples>\d+) samples differ"
                       r"(?:, by (?P<low>[+-]\d+) to (?P<high>[+-]\d+))?$")


def interpreter():
    with open(harness.config["script"]) as f:
        return f.readline()[2:].split()


def wavplot(*args, cwd=None):
    """Runs the script by its own name, as README does."""
    return subprocess.run([harness.config["script"], *args], cwd=cwd, capture_output=True,
                          text=True, timeout=300)


def png_chunks(path):
    """The chunks of a PNG file, each (type, body), after checking its
    signature and every chunk's CRC."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path}: no PNG signature")
    chunks = []
    at = 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            raise AssertionError(f"{path}: bad CRC in chunk {kind!r}")
        chunks.append((kind, body))
        at += 12 + length
    return chunks


class Pictures:
    def assert_picture(self, path):
        """A complete PNG of PICTURE_SIZE, whose pixel rows all decode, and
        which names no software version."""
        chunks = png_chunks(path)
        kinds = [kind for kind, _ in chunks]
        self.assertEqual((kinds[0], kinds[-1]), (b"IHDR", b"IEND"), path)
        width, height, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
        self.assertEqual((width, height), PICTURE_SIZE, path)
        channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
        pixels = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
        self.assertEqual(len(pixels), height * (1 + width * channels * depth // 8), path)
        texts = [body.split(b"\0")[0] for kind, body in chunks if kind in (b"tEXt", b"iTXt")]
        self.assertNotIn(b"Software", texts, path)

    def assert_only_pictures(self, folder, names):
        self.assertEqual(sorted(os.listdir(folder)), sorted(names))
        for name in names:
            self.assert_picture(os.path.join(folder, name))


class NeedsPlotting:
    def setUp(self):
        probe = subprocess.run(interpreter() + ["-c", "import numpy, matplotlib"],
                               capture_output=True)
        if probe.returncode != 0:
            self.skipTest(f"numpy or matplotlib is missing for {interpreter()[0]}"
                          " (Debian: python3-numpy python3-matplotlib)")
        super().setUp()


def parse(test, stdout, pattern, count):
    lines = stdout.splitlines()
    test.assertEqual(len(lines), count, stdout)
    matches = [pattern.match(line) for line in lines]
    test.assertTrue(all(matches), stdout)
    return matches


class WavPlotProgramFiles(NeedsPlotting, Pictures, harness.TempFolder, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.run_folder = self.fresh("run")
        runs, self.files = harness.run_programs(self.run_folder)
        self.assertEqual({p: r.status for p, r in runs.items()}, {p: 0 for p in harness.programs()})
        self.pictures = self.path("pictures")

    def input(self, name):
        return os.path.join(self.run_folder, name)

    def test_tone_peaks_durations_and_counts(self):
        result = wavplot("-o", self.pictures, self.input("purla.WAV"), self.input("purdo.WAV"))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        la, do = parse(self, result.stdout, LINE, 2)
        for match, name, peak in ((la, "purla.WAV", 439.8), (do, "purdo.WAV", 260.9)):
            with self.subTest(file=name):
                self.assertEqual(match["name"], self.input(name))
                self.assertEqual((match["seconds"], match["samples"]), ("10.000", "224000"))
                self.assertAlmostEqual(float(match["peak"]), peak, delta=0.5)
        self.assert_only_pictures(self.pictures, ["purla.png", "purdo.png"])

    def test_readme_command_draws_the_three_pictures(self):
        result = wavplot("-o", self.pictures, self.input("purla.WAV"), self.input("modifreq.WAV"),
                         "--diff", self.input("COW.WAV"), self.input("cowfft.WAV"))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 3, result.stdout)
        self.assertEqual(lines[0], f"{self.input('purla.WAV')}: 10.000 s, 224000 samples, peak 439.8 Hz")
        self.assertRegex(lines[1], rf"^{re.escape(self.input('modifreq.WAV'))}: 4\.000 s, 89600 samples, ")
        self.assertRegex(lines[2], DIFF_LINE)
        self.assert_only_pictures(self.pictures, ["purla.png", "modifreq.png", "COW-cowfft.png"])

    def test_writes_into_the_current_folder_by_default(self):
        result = wavplot("purdo.WAV", cwd=self.run_folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("purdo.WAV: 10.000 s, 224000 samples, peak 260."))
        self.assert_picture(self.input("purdo.png"))

    def test_diff_counts_the_samples_that_roundtrip_moved(self):
        before = self.files["COW.WAV"][44:]
        after = self.files["cowfft.WAV"][44:]
        moved = [b - a for a, b in zip(before, after) if a != b]
        self.assertGreater(len(moved), 0)
        result = wavplot("-o", self.pictures, "--diff", self.input("COW.WAV"), self.input("cowfft.WAV"))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        (match,) = parse(self, result.stdout, DIFF_LINE, 1)
        self.assertEqual((int(match["count"]), int(match["samples"])), (len(moved), len(before)))
        self.assertEqual((int(match["low"]), int(match["high"])), (min(moved), max(moved)))
        self.assert_only_pictures(self.pictures, ["COW-cowfft.png"])

    def test_diff_of_a_file_with_itself_finds_none(self):
        result = wavplot("-o", self.pictures, "--diff", self.input("purla.WAV"), self.input("purla.WAV"))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        (match,) = parse(self, result.stdout, DIFF_LINE, 1)
        self.assertEqual((match["count"], match["samples"], match["low"]), ("0", "224000", None))


def tone(count, rate, parts):
    """Samples of a sum of sines, parts being (amplitude, frequency) pairs."""
    return [sum(a * math.sin(2 * math.pi * f * i / rate) for a, f in parts) for i in range(count)]


def encode(values, width):
    if width == 1:
        return bytes(round(128 + v) for v in values)
    return b"".join(round(v).to_bytes(width, "little", signed=True) for v in values)


def write_wav(path, rate, width, channels):
    """Writes channels (lists of values around 0) as a PCM WAV file."""
    frames = b"".join(encode(frame, width) for frame in zip(*channels))
    with wave.open(path, "wb") as w:
        w.setnchannels(len(channels))
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(frames)


class WavPlotSampleFormats(NeedsPlotting, Pictures, harness.TempFolder, unittest.TestCase):
    # (name, rate, sample width, channels, printed line after the name)
    CASES = [
        # Read as signed, the bytes of this tone would peak at its third
        # harmonic, 1500 Hz.
        ("unsigned8.wav", 8000, 1, [tone(8000, 8000, [(120, 500)])],
         "1.000 s, 8000 samples, peak 500.0 Hz"),
        ("signed16.wav", 8000, 2, [tone(4000, 8000, [(20000, 1234), (9000, 100)])],
         "0.500 s, 4000 samples, peak 1234.0 Hz"),
        ("signed24.wav", 48000, 3, [tone(4800, 48000, [(-3e6, 7000)])],
         "0.100 s, 4800 samples, peak 7000.0 Hz"),
        ("signed32.wav", 44100, 4, [tone(4410, 44100, [(2e9, 440)])],
         "0.100 s, 4410 samples, peak 440.0 Hz"),
        # The first channel is the one drawn, the louder second is not.
        ("stereo.wav", 8000, 1, [tone(800, 8000, [(30, 300)]), tone(800, 8000, [(90, 900)])],
         "0.100 s, 800 samples, peak 300.0 Hz"),
        # A constant level is no peak, once the mean is removed.
        ("offset.wav", 22400, 1, [[72] * 2240], "0.100 s, 2240 samples, no peak"),
        ("empty.wav", 22400, 1, [[]], "0.000 s, 0 samples, no peak"),
    ]

    def test_every_sample_format(self):
        pictures = self.path("pictures")
        for name, rate, width, channels, wanted in self.CASES:
            with self.subTest(file=name):
                write_wav(self.path(name), rate, width, channels)
                result = wavplot("-o", pictures, self.path(name))
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(result.stdout, f"{self.path(name)}: {wanted}\n")
                self.assert_picture(os.path.join(pictures, name[:-4] + ".png"))


class WavPlotRefusals(NeedsPlotting, harness.TempFolder, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.pictures = self.path("pictures")
        write_wav(self.path("good.wav"), 8000, 1, [tone(800, 8000, [(50, 400)])])
        with open(self.path("good.wav"), "rb") as f:
            self.good = f.read()

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def assert_refused(self, result, path, reason):
        """Status 1, one line naming the file with its reason, no traceback."""
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, rf"^wavplot\.py: {re.escape(path)}: {reason}[^\n]*\n\Z")

    def test_refuses_what_it_cannot_read(self):
        float_format = bytearray(self.good)
        float_format[20:22] = (3).to_bytes(2, "little")
        cases = [
            ("missing.wav", None, "cannot open: No such file or directory"),
            ("folder.wav", "folder", "cannot open: Is a directory"),
            ("empty.wav", b"", "not a PCM WAV file"),
            ("text.wav", b"not a sound file at all, but long enough for a header", "not a PCM WAV file"),
            ("cut.wav", self.good[:30], "not a PCM WAV file"),
            ("float.wav", bytes(float_format), "not a PCM WAV file: unknown format: 3"),
            ("short.wav", self.good[:-10], "truncated: 790 of the 800 sample bytes its header declares"),
        ]
        for name, data, reason in cases:
            with self.subTest(file=name):
                if data == "folder":
                    os.mkdir(self.path(name))
                elif data is not None:
                    self.write(name, data)
                result = wavplot("-o", self.pictures, self.path(name))
                self.assertEqual(result.stdout, "")
                self.assert_refused(result, self.path(name), re.escape(reason))
                self.assertEqual(os.listdir(self.pictures), [])

    def test_refuses_to_compare_files_of_different_lengths(self):
        longer = self.write("longer.wav", self.good)
        write_wav(self.path("shorter.wav"), 8000, 1, [tone(700, 8000, [(50, 400)])])
        result = wavplot("-o", self.pictures, "--diff", longer, self.path("shorter.wav"))
        self.assert_refused(result, self.path("shorter.wav"), f"cannot compare with {re.escape(longer)}")
        self.assertEqual(os.listdir(self.pictures), [])

    def test_still_draws_the_files_it_can_read(self):
        good = self.path("good.wav")
        result = wavplot("-o", self.pictures, self.path("missing.wav"), good)
        self.assert_refused(result, self.path("missing.wav"), "cannot open")
        self.assertEqual(result.stdout, f"{good}: 0.100 s, 800 samples, peak 400.0 Hz\n")
        self.assertEqual(os.listdir(self.pictures), ["good.png"])

    def test_refuses_a_second_file_of_the_same_name(self):
        os.mkdir(self.path("other"))
        again = self.write(os.path.join("other", "good.wav"), self.good)
        result = wavplot("-o", self.pictures, self.path("good.wav"), again)
        self.assert_refused(result, again, "its picture would replace ")
        self.assertEqual(len(result.stdout.splitlines()), 1)

    def test_refuses_an_output_folder_it_cannot_make(self):
        blocked = os.path.join(self.write("file", b""), "pictures")
        result = wavplot("-o", blocked, self.path("good.wav"))
        self.assert_refused(result, blocked, "cannot make the folder")
        self.assertEqual(result.stdout, "")

    def test_says_what_is_missing_without_numpy(self):
        # -S leaves out the site folders, where numpy and matplotlib are.
        result = subprocess.run(interpreter() + ["-S", harness.config["script"], self.path("good.wav")],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, r"^wavplot\.py: numpy is missing for .* \(Debian: apt-get"
                                        r" install python3-numpy python3-matplotlib\)\n\Z")


class ReadmePictures(Pictures, unittest.TestCase):
    def test_are_committed_pictures_of_the_scripts_size(self):
        folder = os.path.dirname(harness.config["readme"])
        with open(harness.config["readme"], encoding="utf-8") as f:
            shown = re.findall(r"!\[[^\]]*\]\(([^)]+\.png)\)", f.read())
        self.assertGreaterEqual(len(shown), 3)
        for picture in shown:
            with self.subTest(picture=picture):
                self.assert_picture(os.path.join(folder, picture))


if __name__ == "__main__":
    sys.exit(harness.main(__name__))
