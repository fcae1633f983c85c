#!/usr/bin/env python3
"""Times roundtrip on long inputs, on every core the process may use and on
one, with its peak memory: minimum, median and maximum of repeated runs.

    python3 bench/roundtrip_scale.py [--build build] [--against OTHER_BUILD]
        [--runs 5] [--folder /dev/shm] [--inputs 1min,10min,1GiB] [--cpus 0]
        [--no-lease]

Each input is the bundled sample repeated to its length: 1min (1344000
samples), 10min (13440000), 1GiB (1073741824), 3blocks (three of roundtrip's blocks) and cow (the
bundled sample itself). With --against, the roundtrip of another build runs
in alternation with this one on the same input, and their outputs are
compared byte for byte. "one core" runs under taskset -c CPUS. With
--no-lease, COW.WAV is held open for writing while roundtrip runs, so that
the system grants it no lease and it reads every block again to check it.
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import tempfile

from compare_programs import BLOCK

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SAMPLES = os.path.join(ROOT, "samples", "COW.WAV")


INPUTS = {
    "cow": None,
    "3blocks": 3 * BLOCK,
    "1min": 22400 * 60,
    "10min": 22400 * 600,
    "1GiB": 1 << 30,
}


def write_input(path, count):
    """COW.WAV at path: the bundled sample, or its samples repeated to count."""
    with open(SAMPLES, "rb") as f:
        cow = f.read()
    if count is None:
        with open(path, "wb") as f:
            f.write(cow)
        return
    moo = cow[44:]
    chunk = moo * ((1 << 24) // len(moo) + 1)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", count + 36) + b"WAVEfmt "
                + struct.pack("<IHHIIHH", 16, 1, 1, 22400, 22400, 1, 8)
                + b"data" + struct.pack("<I", count))
        left = count
        while left > 0:
            # Whole repetitions of the sample, so that every chunk continues the last.
            piece = chunk[:min(left, len(chunk) // len(moo) * len(moo))]
            f.write(piece)
            left -= len(piece)


def run(measure, command, folder):
    """(seconds, peak resident KiB) of command run in folder through measure."""
    done = subprocess.run([measure] + command, cwd=folder, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    lines = done.stderr.strip().splitlines()
    if done.returncode != 0 or not lines:
        raise SystemExit(f"{command} failed with {done.returncode}: {done.stderr}")
    seconds, peak, _ = lines[-1].split()
    return float(seconds), int(peak)


def spread(values, scale, unit, digits):
    low, mid, high = min(values) * scale, statistics.median(values) * scale, max(values) * scale
    return f"{low:.{digits}f} / {mid:.{digits}f} / {high:.{digits}f} {unit}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="the CMake build folder")
    parser.add_argument("--against", default=None, help="another build folder to compare with")
    parser.add_argument("--runs", type=int, default=5, help="runs of each case")
    parser.add_argument("--folder", default="/dev/shm", help="where the programs run")
    parser.add_argument("--inputs", default="1min,10min,1GiB", help="comma-separated, of " + ",".join(INPUTS))
    parser.add_argument("--cpus", default="0", help="the processors of the one-core runs, for taskset -c")
    parser.add_argument("--no-lease", action="store_true",
                        help="hold COW.WAV open for writing, so that roundtrip checks what it read instead")
    args = parser.parse_args()
    builds = [("this", os.path.abspath(args.build))]
    if args.against:
        builds.append(("against", os.path.abspath(args.against)))
    measure = os.path.join(builds[0][1], "bench", "measure")

    scratch = tempfile.mkdtemp(prefix="wavtools-scale-", dir=args.folder)
    try:
        print(f"in {scratch}: min / median / max of {args.runs} runs, alternating the builds\n")
        identical = True
        for name in args.inputs.split(","):
            count = INPUTS[name]
            folders = {}
            for kind, _ in builds:
                folders[kind] = os.path.join(scratch, kind)
                os.makedirs(folders[kind], exist_ok=True)
            write_input(os.path.join(folders["this"], "COW.WAV"), count)
            for kind, _ in builds[1:]:
                os.link(os.path.join(folders["this"], "COW.WAV"), os.path.join(folders[kind], "COW.WAV"))
            samples = os.path.getsize(os.path.join(folders["this"], "COW.WAV")) - 44
            # The builds' inputs are links to one file: one writer for all.
            writer = open(os.path.join(folders["this"], "COW.WAV"), "r+b") if args.no_lease else None
            for cores, prefix in (("all cores", []), (f"cpu {args.cpus}", [shutil.which("taskset"), "-c", args.cpus])):
                times = {kind: [] for kind, _ in builds}
                peaks = {kind: [] for kind, _ in builds}
                for _ in range(args.runs):
                    for kind, build in builds:
                        seconds, peak = run(measure, prefix + [os.path.join(build, "programs", "roundtrip")],
                                            folders[kind])
                        times[kind].append(seconds)
                        peaks[kind].append(peak)
                for kind, build in builds:
                    print(f"{name:>8} {samples:>11} samples  {cores:<9}  {kind:<7}  "
                          f"{spread(times[kind], 1000, 'ms', 1):<32}  {spread(peaks[kind], 1 / 1024, 'MiB', 1):<26}"
                          f"  {max(peaks[kind]) * 1024 / samples:.2f} B/sample")
            if writer:
                writer.close()
            if len(builds) > 1:
                with open(os.path.join(folders["this"], "cowfft.WAV"), "rb") as a, \
                        open(os.path.join(folders["against"], "cowfft.WAV"), "rb") as b:
                    while True:
                        x, y = a.read(1 << 24), b.read(1 << 24)
                        if x != y:
                            identical = False
                            print(f"{name}: OUTPUTS DIFFER")
                            break
                        if not x:
                            break
            for folder in folders.values():
                shutil.rmtree(folder)
        if not identical:
            raise SystemExit("the builds wrote different files")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
