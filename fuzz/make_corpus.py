#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus into fuzz/corpus: small valid files and
broken ones, made here from the canonical layout."""
import os
import struct


def wav(samples, channels=1, rate=22400, bits=8, file_size=None, bloc_size=16, data_size=None):
    block = channels * bits // 8
    header = (b"RIFF" + struct.pack("<I", len(samples) + 36 if file_size is None else file_size)
              + b"WAVEfmt " + struct.pack("<IHHIIHH", bloc_size, 1, channels, rate, rate * block, block, bits)
              + b"data" + struct.pack("<I", len(samples) if data_size is None else data_size))
    return header + samples


SEEDS = {
    "mono8": wav(bytes(range(0, 250, 10))),
    "empty-data": wav(b""),
    "stereo16": wav(bytes(range(16)), channels=2, rate=44100, bits=16),
    "trailing-bytes": wav(b"abc") + b"LIST\x04\x00\x00\x00junk",
    "file-size-off": wav(b"abcd", file_size=1000),
    "bloc-size-18": wav(b"abcd", bloc_size=18),
    "truncated-data": wav(b"abcd", data_size=40),
    "data-size-max": wav(b"abcd", data_size=0xFFFFFFFF),
    "rifx": b"RIFX" + wav(b"ab")[4:],
    "cut-after-data-id": wav(b"")[:40],
    "cut-in-header": wav(b"")[:22],
    "empty": b"",
}


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name + ".wav"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
