#!/bin/sh
# Makes COW.WAV, the bundled sample input: a spoken "moo" from espeak-ng,
# resampled by sox to mono 8-bit 22400 Hz, without dither so that the same
# tools give the same bytes.
#   apt-get install espeak-ng sox
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp --suffix=.wav)
trap 'rm -f "$tmp"' EXIT
espeak-ng -s 90 -w "$tmp" "moooooo"
sox -D "$tmp" -r 22400 -c 1 -b 8 -e unsigned-integer COW.WAV
