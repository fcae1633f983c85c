#!/usr/bin/env python3
"""Times roundtrip and freqmod against the same programs built with the
reference transform, alternating runs in one go, and measures roundtrip's
peak memory on a short and a long input.

    python3 bench/compare_programs.py [--build build] [--runs 7]
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import tempfile

SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples", "COW.WAV")


def mono8_wav(samples):
    header = (b"RIFF" + struct.pack("<I", len(samples) + 36) + b"WAVEfmt "
              + struct.pack("<IHHIIHH", 16, 1, 1, 22400, 22400, 1, 8)
              + b"data" + struct.pack("<I", len(samples)))
    return header + samples


def cow_of_length(count):
    """The bundled sample's bytes repeated to count samples."""
    with open(SAMPLES, "rb") as f:
        moo = f.read()[44:]
    return mono8_wav((moo * (count // len(moo) + 1))[:count])


def run(measure, executable, folder):
    """Runs executable in folder through measure; returns (seconds, peak
    resident KiB)."""
    done = subprocess.run([measure, executable], cwd=folder, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    lines = done.stderr.strip().splitlines()
    if done.returncode != 0 or not lines:
        raise SystemExit(f"{executable} failed with {done.returncode}: {done.stderr}")
    seconds, peak = lines[-1].split()
    return float(seconds), int(peak)


def folder_with(path, cow):
    """Makes the folder path, with cow as its COW.WAV unless cow is None."""
    os.makedirs(path)
    if cow is not None:
        with open(os.path.join(path, "COW.WAV"), "wb") as f:
            f.write(cow)
    return path


def output_of(program, folder):
    name = {"roundtrip": "cowfft.WAV", "freqmod": "modifreq.WAV"}[program]
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


def compare(build, measure, program, cow, runs, scratch):
    fast = os.path.join(build, "programs", program)
    reference = os.path.join(build, "bench", program + "_reference")
    folders = {kind: folder_with(os.path.join(scratch, f"{program}-{kind}"), cow)
               for kind in ("fast", "reference")}
    times = {"fast": [], "reference": []}
    peaks = {"fast": 0, "reference": 0}
    for _ in range(runs):
        for kind, executable in (("fast", fast), ("reference", reference)):
            seconds, peak = run(measure, executable, folders[kind])
            times[kind].append(seconds)
            peaks[kind] = max(peaks[kind], peak)
    same = output_of(program, folders["fast"]) == output_of(program, folders["reference"])
    fast_ms = statistics.median(times["fast"]) * 1000
    reference_ms = statistics.median(times["reference"]) * 1000
    print(f"{program:<24} {fast_ms:9.1f} ms {reference_ms:9.1f} ms {reference_ms / fast_ms:8.1f}x"
          f" {peaks['fast'] / 1024:8.1f} MiB {peaks['reference'] / 1024:8.1f} MiB"
          f"   {'identical' if same else 'OUTPUTS DIFFER'}")
    return same


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="the CMake build folder")
    parser.add_argument("--runs", type=int, default=7, help="runs of each program, alternating")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    measure = os.path.join(build, "bench", "measure")

    scratch = tempfile.mkdtemp(prefix="wavtools-bench-")
    try:
        print(f"median of {args.runs} alternating runs; peak resident memory\n")
        print(f"{'program':<24} {'fast':>12} {'reference':>12} {'ratio':>9} {'peak fast':>12} {'peak ref':>12}   output")
        same = compare(build, measure, "freqmod", None, args.runs, scratch)
        same &= compare(build, measure, "roundtrip", cow_of_length(3 * 65536), args.runs, scratch)

        print("\nroundtrip's peak memory against its input (fast build):")
        fast = os.path.join(build, "programs", "roundtrip")
        peaks = []
        for label, count in (("1 second", 22400), ("10 minutes", 22400 * 600)):
            folder = folder_with(os.path.join(scratch, "memory-" + label.replace(" ", "-")), cow_of_length(count))
            seconds, peak = run(measure, fast, folder)
            peaks.append((count, peak))
            print(f"  {label:<11} {count:>9} samples  peak {peak / 1024:7.1f} MiB  {seconds * 1000:8.1f} ms")
        (short, short_peak), (long, long_peak) = peaks
        growth = (long_peak - short_peak) * 1024 / (long - short)
        print(f"  growth: {growth:.2f} bytes of peak memory per added sample byte"
              " (the loaded samples and the samples written)")
    finally:
        shutil.rmtree(scratch)
    if not same:
        raise SystemExit("the fast and the reference builds wrote different files")


if __name__ == "__main__":
    main()
