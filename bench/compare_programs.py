#!/usr/bin/env python3
"""Times roundtrip and freqmod against the same programs built with the
reference transform, alternating runs in one go, with their page faults and
peak memory, and measures roundtrip's peak memory on a short and a long
input. bench/roundtrip_scale.py times roundtrip on long inputs. With --sox,
times each program against sox instead, where sox is installed: tonegen
and freqmod against a 10-second tone, `sox -n -r 22400 -b 8 -c 1 -e
unsigned t.wav synth 10 sine 440`, and roundtrip on COW.WAV against `sox
COW.WAV out.wav`, as ratios of sox's median time to the program's.

    python3 bench/compare_programs.py [--build build] [--runs 7] [--folder DIR] [--sox]

The programs run in fresh folders under DIR (the system's temporary folder by
default). Each saves through a sync to the disk, which a folder on tmpfs,
such as /dev/shm, leaves out of the figures.
"""
import argparse
import os
import re
import shutil
import statistics
import struct
import subprocess
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SAMPLES = os.path.join(ROOT, "samples", "COW.WAV")


def roundtrip_block():
    """roundtrip's block length, as its header defines it."""
    with open(os.path.join(ROOT, "programs", "roundtrip_block.h")) as f:
        return int(re.search(r"kRoundtripBlock = (\d+);", f.read()).group(1))


BLOCK = roundtrip_block()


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
    resident KiB, page faults)."""
    done = subprocess.run([measure, executable], cwd=folder, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    lines = done.stderr.strip().splitlines()
    if done.returncode != 0 or not lines:
        raise SystemExit(f"{executable} failed with {done.returncode}: {done.stderr}")
    seconds, peak, faults = lines[-1].split()
    return float(seconds), int(peak), int(faults)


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
    faults = {"fast": [], "reference": []}
    peaks = {"fast": 0, "reference": 0}
    for _ in range(runs):
        for kind, executable in (("fast", fast), ("reference", reference)):
            seconds, peak, count = run(measure, executable, folders[kind])
            times[kind].append(seconds)
            faults[kind].append(count)
            peaks[kind] = max(peaks[kind], peak)
    same = output_of(program, folders["fast"]) == output_of(program, folders["reference"])
    fast_ms = statistics.median(times["fast"]) * 1000
    reference_ms = statistics.median(times["reference"]) * 1000
    label = program if cow is None else f"{program}, {(len(cow) - 44) // BLOCK} blocks"
    print(f"{label:<22} {fast_ms:8.1f} ms {reference_ms:8.1f} ms {reference_ms / fast_ms:7.1f}x"
          f" {statistics.median(faults['fast']):7.0f} {statistics.median(faults['reference']):7.0f}"
          f" {peaks['fast'] / 1024:7.1f} MiB {peaks['reference'] / 1024:7.1f} MiB"
          f"   {'identical' if same else 'OUTPUTS DIFFER'}")
    return same


SOX_TONE = ["-n", "-r", "22400", "-b", "8", "-c", "1", "-e", "unsigned", "t.wav", "synth", "10", "sine", "440"]


def against_sox(build, measure, runs, scratch):
    """Each program and its sox peer in turn, run after run, in folders of
    their own with COW.WAV."""
    sox = shutil.which("sox")
    if sox is None:
        raise SystemExit("--sox needs sox")
    with open(SAMPLES, "rb") as f:
        cow = f.read()
    pairs = (("tonegen", [], SOX_TONE), ("freqmod", [], SOX_TONE), ("roundtrip", [], ["COW.WAV", "out.wav"]))
    print(f"{'program':<12} {'program ms':>11} {'sox ms':>9} {'sox / program':>14}")
    for program, arguments, sox_arguments in pairs:
        folders = [folder_with(os.path.join(scratch, f"sox-{program}-{kind}"), cow) for kind in ("program", "sox")]
        times = ([], [])
        commands = ([os.path.join(build, "programs", program)] + arguments, [sox] + sox_arguments)
        for _ in range(runs):
            for which in (0, 1):
                done = subprocess.run([measure] + commands[which], cwd=folders[which], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, text=True)
                if done.returncode != 0:
                    raise SystemExit(f"{commands[which]} failed with {done.returncode}: {done.stderr}")
                times[which].append(float(done.stderr.strip().splitlines()[-1].split()[0]))
        ours, theirs = (statistics.median(t) * 1000 for t in times)
        print(f"{program:<12} {ours:11.2f} {theirs:9.2f} {theirs / ours:13.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="the CMake build folder")
    parser.add_argument("--runs", type=int, default=7, help="runs of each program, alternating")
    parser.add_argument("--folder", default=None, help="where the programs run (default: the temporary folder)")
    parser.add_argument("--sox", action="store_true", help="time each program against sox instead")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    measure = os.path.join(build, "bench", "measure")

    scratch = tempfile.mkdtemp(prefix="wavtools-bench-", dir=args.folder)
    if args.sox:
        try:
            print(f"in {scratch}: median of {args.runs} alternating runs\n")
            against_sox(build, measure, args.runs, scratch)
        finally:
            shutil.rmtree(scratch)
        return
    try:
        print(f"in {scratch}: median of {args.runs} alternating runs, median page faults, peak resident memory\n")
        print(f"{'program':<22} {'fast':>11} {'reference':>11} {'ratio':>8} {'faults':>7} {'(ref)':>7}"
              f" {'peak':>11} {'(ref)':>11}   output")
        same = compare(build, measure, "freqmod", None, args.runs, scratch)
        same &= compare(build, measure, "roundtrip", cow_of_length(3 * BLOCK), args.runs, scratch)

        print("\nroundtrip's peak memory against its input (fast build):")
        fast = os.path.join(build, "programs", "roundtrip")
        peaks = []
        for label, count in (("1 second", 22400), ("10 minutes", 22400 * 600)):
            folder = folder_with(os.path.join(scratch, "memory-" + label.replace(" ", "-")), cow_of_length(count))
            seconds, peak, _ = run(measure, fast, folder)
            peaks.append((count, peak))
            print(f"  {label:<11} {count:>9} samples  peak {peak / 1024:7.1f} MiB  {seconds * 1000:8.1f} ms")
        (short, short_peak), (long, long_peak) = peaks
        growth = (long_peak - short_peak) * 1024 / (long - short)
        print(f"  growth: {growth:.2f} bytes of peak memory per added sample byte"
              " (the mapped samples, and 2 MiB for each thread that a long input runs on)")
    finally:
        shutil.rmtree(scratch)
    if not same:
        raise SystemExit("the fast and the reference builds wrote different files")


if __name__ == "__main__":
    main()
