#!/usr/bin/env python3
"""Times the start of a process as each way of linking the C++ runtime
gives it: empty programs, C and C++ with <iostream>, built with the
programs' hardening flags and each link option in turn, run in alternation
through bench/measure, with the medians of their whole-process times.

    taskset -c 12 python3 bench/startup.py [--build build] [--runs 301]

An empty C program is the floor; the programs link their C++ runtime in
(HACKING.md, "Start-up and the C++ runtime").
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile

HARDENED = ["-O2", "-fstack-protector-strong", "-fstack-clash-protection", "-fcf-protection",
            "-D_FORTIFY_SOURCE=2", "-fPIE", "-pie", "-Wl,-z,relro", "-Wl,-z,now"]
STATIC = ["-static-libstdc++", "-static-libgcc"]

# (label, compiler, source, extra flags)
VARIANTS = [
    ("empty C", "cc", "c", []),
    ("C++ <iostream>, shared runtime", "c++", "iostream", []),
    ("  with -Wl,--as-needed", "c++", "iostream", ["-Wl,--as-needed"]),
    ("  with -Wl,-O1 -Wl,--hash-style=gnu", "c++", "iostream", ["-Wl,-O1", "-Wl,--hash-style=gnu"]),
    ("  with -Wl,-z,pack-relative-relocs", "c++", "iostream", ["-Wl,-z,pack-relative-relocs"]),
    ("  with lazy binding (-Wl,-z,lazy)", "c++", "iostream", ["-Wl,-z,lazy"]),
    ("C++ without <iostream>, shared runtime", "c++", "plain", []),
    ("C++ <iostream>, runtime linked in", "c++", "iostream", STATIC + ["-Wl,--gc-sections"]),
    ("C++ without <iostream>, runtime linked in", "c++", "plain", STATIC + ["-Wl,--gc-sections"]),
]

SOURCES = {
    "c": ("empty.c", "int main(void) { return 0; }\n"),
    "iostream": ("iostream.cpp", "#include <iostream>\nint main() { return 0; }\n"),
    "plain": ("plain.cpp", "#include <string>\nint main() { std::string s; return static_cast<int>(s.size()); }\n"),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="the CMake build folder, for bench/measure")
    parser.add_argument("--runs", type=int, default=301, help="runs of each, alternating")
    args = parser.parse_args()
    measure = os.path.join(os.path.abspath(args.build), "bench", "measure")
    scratch = tempfile.mkdtemp(prefix="wavtools-startup-")
    try:
        for name, text in SOURCES.values():
            with open(os.path.join(scratch, name), "w") as f:
                f.write(text)
        programs = []
        for i, (label, compiler, source, flags) in enumerate(VARIANTS):
            program = os.path.join(scratch, f"variant{i}")
            subprocess.run([compiler] + HARDENED + flags + [os.path.join(scratch, SOURCES[source][0]), "-o", program],
                           check=True)
            programs.append((label, program))
        times = {label: [] for label, _ in programs}
        for _ in range(args.runs):
            for label, program in programs:
                done = subprocess.run([measure, program], stderr=subprocess.PIPE, text=True, check=True)
                times[label].append(float(done.stderr.split()[0]))
        print(f"median of {args.runs} alternating runs, whole process")
        for label, _ in programs:
            print(f"{label:<45} {statistics.median(times[label]) * 1000:6.3f} ms")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
