#!/usr/bin/env python3
"""Opens every file the three programs write with Python's standard wave
module and checks what it reads: mono, 8-bit, 22400 Hz, uncompressed, and
the number of frames each program writes.

    wave_interop.py TONEGEN ROUNDTRIP FREQMOD COW.WAV
"""
import os
import shutil
import subprocess
import sys
import tempfile
import wave


def main():
    tonegen, roundtrip, freqmod, cow = sys.argv[1:5]
    with open(cow, "rb") as f:
        cow_samples = len(f.read()) - 44
    expected = {
        "cowfft.WAV": cow_samples,
        "modifreq.WAV": 89600,
        "purla.WAV": 224000,
        "purdo.WAV": 224000,
    }
    passed = failed = 0
    with tempfile.TemporaryDirectory() as folder:
        shutil.copy(cow, os.path.join(folder, "COW.WAV"))
        for program in (roundtrip, freqmod, tonegen):
            subprocess.run([program], cwd=folder, check=True, stdout=subprocess.DEVNULL)
        for name, frames in expected.items():
            with wave.open(os.path.join(folder, name), "rb") as w:
                found = (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(),
                         w.getcomptype(), len(w.readframes(w.getnframes())))
            wanted = (1, 1, 22400, frames, "NONE", frames)
            if found == wanted:
                passed += 1
            else:
                failed += 1
                print(f"{name}: (channels, sample width, rate, frames, compression, bytes read)"
                      f" = {found}, expected {wanted}")
    print(f"wave interop: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
