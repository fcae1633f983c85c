#!/bin/sh
# fft_ab.sh FOLDER [COMPILER FLAGS ...]: builds FOLDER/fft_ab, which times the
# passes of FOLDER/A against those of FOLDER/B (bench/fft_ab.cpp), from a
# build folder's libdsp.a (BUILD, build by default). Each of FOLDER/A and
# FOLDER/B holds a copy of dsp/fft_passes.h and dsp/vector_lanes.h, the
# second changed as the comparison asks:
#
#     mkdir -p /tmp/ab/A /tmp/ab/B
#     cp dsp/fft_passes.h dsp/vector_lanes.h /tmp/ab/A
#     cp dsp/fft_passes.h dsp/vector_lanes.h /tmp/ab/B   # then change B
#     bench/fft_ab.sh /tmp/ab && taskset -c 13 /tmp/ab/fft_ab 1024 4096
set -eu
folder=$1
shift
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
# The copies' include guards, made their own, so that both are read.
for side in A B; do
  sed -i -E "s/^(#ifndef|#define) [AB_]*(FFT_PASSES_H|VECTOR_LANES_H)$/\1 ${side}_\2/" \
    "$folder/$side/fft_passes.h" "$folder/$side/vector_lanes.h"
done
${CXX:-g++} -O3 -DNDEBUG -std=c++17 -ffp-contract=off -mavx512f -mavx512dq -mavx512vl "$@" \
  -I "$folder" -I "$here/dsp" -o "$folder/fft_ab" "$here/bench/fft_ab.cpp" "$build/dsp/libdsp.a"
