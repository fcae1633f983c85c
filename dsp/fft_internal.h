#ifndef FFT_INTERNAL_H
#define FFT_INTERNAL_H

// What the files of the transform share beyond fft.h. Only plain data and
// declarations: a function defined here would be compiled once for each
// instruction set, and the linker could keep the AVX2 copy for every caller.

#include <cstddef>

#include "fft.h"

// Aborts with a line on standard error unless N is a power of two of at
// least 2; function names the caller in that line.
void requirePowerOfTwo(const char* function, int N);

// Turns the forward transform of X, held in x, into the inverse one: the
// output indices reversed, n -> N - n, and every value divided by N.
void reverseAndScale(int N, double (*x)[2]);

// Zeroed memory of bytes bytes, 64-byte aligned, released with
// releaseBlock; blocks of kLargeBlock bytes or more are mapped apart on
// whole large pages. Null when the memory cannot be had.
void* allocateBlock(std::size_t bytes);
void releaseBlock(void* memory);

// Blocks of this size or more are mapped apart and rounded up to whole large
// pages.
const std::size_t kLargePage = std::size_t(2) << 20;
const std::size_t kLargeBlock = kLargePage / 4;

// Memory from allocate(bytes). While it cannot be had, the installed
// new-handler is called and the allocation tried again, as operator new
// does; with no handler the failure is reported, naming what of N points,
// and the program aborts.
void* allocateOrAbort(void* (*allocate)(std::size_t), std::size_t bytes, const char* what, int N);

// e^(i j pi / 512) in double-double, cos = cosHi + cosLo and sin = sinHi +
// sinLo; for products, also cos = cosA + cosB to 2^-79 with cosA of 26
// bits, and sin = sinA + sinB likewise.
struct TwiddleAnchor {
    double cosHi, cosLo, sinHi, sinLo;
    double cosA, cosB, sinA, sinB;
};

// fft_twiddle's 2 pi, p = high + low exactly, with the 26-bit halves of
// high; the length and its inverse.
struct TwiddleAngle {
    double high, low, highHigh, highLow;
    int length;
    double inverseLength;
};

// The entries of a stage's table come in groups of this many, as many as the
// widest path's vectors hold.
const int kTwiddleGroup = 8;

// The twiddle factors of one length n >= 4, as the passes read them: w4[k]
// = fft_twiddle(k, 4) and w8[k] = fft_twiddle(k, 8) as (cs, sn), for the
// first pass; stages holds, for n >= 16, the stages h = 8, 16, ..., n / 2,
// stage h, which combines halves of h points with fft_twiddle(k, 2h), k <
// h, at stages + 2 (h - 8): for each kTwiddleGroup entries from a multiple
// of kTwiddleGroup, their cosines then their sines.
struct FftTables {
    int n;
    double w4[2][2];
    double w8[4][2];
    const double* stages;
};

// Lays out the stages of a length N >= 16 as FftTables holds them, in
// stages, 2 (N - 8) doubles, that hold the top stage's N / 2 pairs (cs, sn)
// of fft_twiddle(k, N) at stages + 2 (N / 2 - 8).
void layOutStages(int N, double* stages);

// What one vector path runs.
struct FftKernels {
    // The doubles in each of its vectors.
    int width;
    // The instruction sets its file was compiled for, of those a path's
    // processor check must ask for, as words ("avx avx2").
    const char* compiledFor;
    // fft and ifft of n >= shortest points.
    int shortest;
    void (*forward)(const FftTables& tables, const double (*x)[2], double (*X)[2]);
    void (*inverse)(const FftTables& tables, double (*x)[2], const double (*X)[2]);
    // Entries first .. first + count - 1 of the twiddle table of a length
    // whose angles, as fft_twiddle computes them, all lie within pi / 1024
    // of the anchor angle j pi / 512: writes each entry's cosine and sine to
    // out[i], by fft_twiddle where the library's value may round to another
    // double.
    void (*twiddleRun)(int first, int count, const TwiddleAngle& angle, const TwiddleAnchor& anchor, int j,
                       double (*out)[2]);
};

// One row of the table of vector paths, path i at row i, from the list in
// CMakeLists.txt: its name, whether this processor has it, its kernels, the
// doubles in their vectors, its priority and the instruction sets it needs,
// as words.
struct FftPathRow {
    const char* name;
    bool (*available)();
    const FftKernels* kernels;
    int width;
    int priority;
    const char* instructionSets;
};

// The table, in fft_paths.cpp. Not const, so that a test can put counting
// kernels in a row.
extern FftPathRow fftPaths[];
extern const int fftPathCount;

// The kernels of the path the calls take.
const FftKernels& fftKernels();

// The paths' kernels take lengths from this on, or from their own shortest
// if longer; fft and ifft do the shorter ones themselves.
const int kFftVectorPoints = 32;

#endif
