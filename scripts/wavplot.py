#!/usr/bin/python3
"""Draws WAV files as PNG pictures and prints what they hold.

    wavplot.py [-o DIR] [FILE ...] [--diff A B ...]

For each FILE, writes DIR/NAME.png (NAME being the file's name without its
extension) with a short window of its waveform and its magnitude spectrum,
and prints its name, duration, number of samples and the frequency of its
spectrum's strongest peak. With --diff A B, draws B - A sample by sample as
DIR/A-B.png and prints how many samples differ. A file that cannot be read
is reported on one line and the others are still drawn; the exit status is
then 1.

Runs on Debian's Python, for which python3-numpy and python3-matplotlib
provide numpy and matplotlib.
"""
import argparse
import logging
import os
import struct
import sys
import wave

PROGRAM = os.path.basename(sys.argv[0])
# Standard error carries this script's own lines only: matplotlib's advice,
# such as where it keeps its cache when the home folder cannot be written,
# stays out.
logging.getLogger("matplotlib").setLevel(logging.ERROR)

try:
    import numpy as np
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError as missing:
    sys.exit(f"{PROGRAM}: {missing.name} is missing for {sys.executable}"
             " (Debian: apt-get install python3-numpy python3-matplotlib)")

WINDOW_SECONDS = 0.02
FIGURE_INCHES = (10, 6.5)
DPI = 100
# Matplotlib would write its version into every picture.
PNG_METADATA = {"Software": None}


class Unreadable(Exception):
    def __init__(self, path, reason):
        super().__init__(f"{path}: {reason}")


class Sound:
    """One file's samples, as values around 0 (8-bit samples are unsigned
    with 128 the middle; wider ones are signed), the first channel only."""

    def __init__(self, path):
        self.path = path
        try:
            with wave.open(path, "rb") as w:
                self.channels = w.getnchannels()
                self.width = w.getsampwidth()
                self.rate = w.getframerate()
                declared = w.getnframes()
                raw = w.readframes(declared)
        except OSError as e:
            raise Unreadable(path, f"cannot open: {e.strerror or e}")
        except (wave.Error, EOFError, struct.error) as e:
            raise Unreadable(path, f"not a PCM WAV file: {e or 'it ends inside its header'}")
        frame = self.channels * self.width
        if len(raw) < declared * frame:
            raise Unreadable(path, f"truncated: {len(raw)} of the {declared * frame}"
                             " sample bytes its header declares")
        if self.rate <= 0:
            raise Unreadable(path, "not a PCM WAV file: its sample rate is 0")
        self.values = decode(raw, self.width)[::self.channels]
        self.full_scale = float(1 << (8 * self.width - 1))

    def __len__(self):
        return len(self.values)

    def seconds(self, first=0, count=None):
        count = len(self) - first if count is None else count
        return (first + np.arange(count)) / self.rate

    def describe(self):
        bits = 8 * self.width
        layout = "mono" if self.channels == 1 else f"{self.channels} channels, first shown"
        return f"{bits}-bit, {layout}, {self.rate} Hz"


def decode(raw, width):
    if width == 1:
        return np.frombuffer(raw, np.uint8).astype(np.int32) - 128
    if width == 3:
        b = np.frombuffer(raw, np.uint8).reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        return np.where(v >= 1 << 23, v - (1 << 24), v)
    return np.frombuffer(raw, {2: "<i2", 4: "<i4"}[width]).astype(np.int64)


def spectrum(sound):
    """Frequencies, magnitudes in dB of full scale, and the strongest peak's
    frequency (None for silence), with the mean removed first."""
    x = sound.values.astype(np.float64)
    if len(x) < 2:
        return np.zeros(0), np.zeros(0), None
    magnitude = np.abs(np.fft.rfft(x - x.mean())) * 2 / len(x) / sound.full_scale
    frequencies = np.fft.rfftfreq(len(x), 1 / sound.rate)
    db = 20 * np.log10(np.maximum(magnitude, 1e-12))
    strongest = int(np.argmax(magnitude))
    peak = frequencies[strongest] if magnitude[strongest] > 1e-9 else None
    return frequencies, db, peak


def plot_sound(sound, out):
    frequencies, db, peak = spectrum(sound)
    count = min(len(sound), max(2, round(WINDOW_SECONDS * sound.rate)))
    first = max(0, (len(sound) - count) // 2)
    name = os.path.basename(sound.path)

    fig, (wave_ax, spectrum_ax) = plt.subplots(2, 1, figsize=FIGURE_INCHES, dpi=DPI)
    fig.suptitle(f"{name}: {sound.describe()}")
    wave_ax.plot(sound.seconds(first, count), sound.values[first:first + count],
                 ".-", lw=0.8, ms=2.5)
    wave_ax.set_title(f"waveform, {1000 * count / sound.rate:.0f} ms"
                      f" from {first / sound.rate:.3f} s")
    wave_ax.set_xlabel("time (s)")
    wave_ax.set_ylabel(f"sample ({sound.full_scale:.0f} = full scale)")
    wave_ax.grid(alpha=0.3)

    spectrum_ax.plot(frequencies[1:], db[1:], lw=0.5)
    spectrum_ax.set_title("magnitude spectrum, mean removed")
    spectrum_ax.set_xlabel("frequency (Hz)")
    spectrum_ax.set_ylabel("magnitude (dB of full scale)")
    # A logarithmic axis shows a slow drift of the level as well as the tones.
    spectrum_ax.set_xscale("log")
    spectrum_ax.set_xlim(sound.rate / max(len(sound), 4), sound.rate / 2)
    spectrum_ax.grid(alpha=0.3)
    if peak is not None:
        top = db.max()
        spectrum_ax.set_ylim(max(db.min(), top - 120) - 5, top + 10)
        spectrum_ax.annotate(f"{peak:.1f} Hz", (peak, top), xytext=(8, -4),
                         textcoords="offset points")
    save(fig, out)
    peak_text = "no peak" if peak is None else f"peak {peak:.1f} Hz"
    return f"{sound.path}: {len(sound) / sound.rate:.3f} s, {len(sound)} samples, {peak_text}"


def plot_difference(a, b, out):
    if (a.width, a.channels, len(a)) != (b.width, b.channels, len(b)):
        raise Unreadable(b.path, f"cannot compare with {a.path}: {b.describe()}, {len(b)} samples"
                         f" against {a.describe()}, {len(a)} samples")
    difference = b.values - a.values
    moved = np.flatnonzero(difference)
    times = a.seconds()

    fig, (time_ax, value_ax) = plt.subplots(2, 1, figsize=FIGURE_INCHES, dpi=DPI)
    fig.suptitle(f"{os.path.basename(b.path)} - {os.path.basename(a.path)}:"
                 f" {len(moved)} of {len(a)} samples differ")
    time_ax.plot(times, a.values, color="0.75", lw=0.4)
    marks = time_ax.scatter(times[moved], a.values[moved], c=difference[moved], s=3,
                            cmap="coolwarm", linewidths=0)
    fig.colorbar(marks, ax=time_ax, label="difference (steps)")
    time_ax.set_title(f"{os.path.basename(a.path)}, the samples that differ marked")
    time_ax.set_xlabel("time (s)")
    time_ax.set_ylabel(f"sample ({a.full_scale:.0f} = full scale)")
    time_ax.set_xlim(0, len(a) / a.rate)
    value_ax.plot(a.values[moved], difference[moved], ".", ms=3)
    value_ax.set_title("the samples that differ, by how much")
    value_ax.set_xlabel(f"sample in {os.path.basename(a.path)} ({a.full_scale:.0f} = full scale)")
    value_ax.set_ylabel("difference (steps)")
    for ax in (time_ax, value_ax):
        ax.grid(alpha=0.3)
    save(fig, out)

    line = f"{a.path} -> {b.path}: {len(moved)} of {len(a)} samples differ"
    if len(moved):
        line += f", by {difference.min():+d} to {difference.max():+d}"
    return line


def save(fig, out):
    fig.tight_layout()
    try:
        fig.savefig(out, metadata=PNG_METADATA)
    finally:
        plt.close(fig)


def stem(path):
    return os.path.splitext(os.path.basename(path))[0]


def main():
    parser = argparse.ArgumentParser(
        description="Draws each WAV file's waveform and spectrum as NAME.png, and prints"
                    " its duration, number of samples and strongest frequency.")
    parser.add_argument("files", nargs="*", metavar="FILE", help="a WAV file to draw")
    parser.add_argument("--diff", nargs=2, action="append", default=[], metavar=("A", "B"),
                        help="draw B - A sample by sample as A-B.png and count the samples that differ")
    parser.add_argument("-o", dest="folder", default=".", metavar="DIR",
                        help="where the pictures go (default: the current folder)")
    args = parser.parse_intermixed_args()
    if not args.files and not args.diff:
        parser.error("name a FILE or --diff A B")

    try:
        os.makedirs(args.folder, exist_ok=True)
    except OSError as e:
        sys.exit(f"{PROGRAM}: {args.folder}: cannot make the folder: {e.strerror}")

    jobs = [(stem(f), plot_sound, [f]) for f in args.files]
    jobs += [(f"{stem(a)}-{stem(b)}", plot_difference, [a, b]) for a, b in args.diff]
    written = {}
    failed = False
    for name, draw, paths in jobs:
        out = os.path.join(args.folder, name + ".png")
        try:
            if out in written:
                raise Unreadable(paths[-1], f"its picture would replace {out}, drawn for {written[out]}")
            line = draw(*[Sound(path) for path in paths], out)
        except Unreadable as e:
            print(f"{PROGRAM}: {e}", file=sys.stderr)
            failed = True
            continue
        except OSError as e:
            print(f"{PROGRAM}: {out}: cannot write: {e.strerror or e}", file=sys.stderr)
            failed = True
            continue
        written[out] = " and ".join(paths)
        print(line, flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
