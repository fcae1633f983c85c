#ifndef FFT_INTERNAL_H
#define FFT_INTERNAL_H

// What the files of the transform share beyond fft.h. Only plain data and
// declarations: a function defined here would be compiled once for each
// instruction set, and the linker could keep the AVX2 copy for every caller.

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

// Entries first .. first + count - 1 of the twiddle table of a length whose
// angles, as fft_twiddle computes them, all lie within pi / 1024 of the
// anchor angle j pi / 512: writes each entry's cosine and sine to out[i],
// by fft_twiddle where the library's value may round to another double.
typedef void (*TwiddleRunFunction)(int first, int count, const TwiddleAngle& angle, const TwiddleAnchor& anchor,
                                   int j, double (*out)[2]);

// The fast transform's stages that combine halves of up to kFftBlock / 2
// points are done block after block, each block of kFftBlock points (512
// KiB) staying in the cache; they read their twiddle factors from vectors
// laid out for them. The larger stages, one or two for the programs'
// lengths, read the top table.
const int kFftBlock = 32768;
const int kExpandedStages = kFftBlock / 2;

// The twiddle factors of one length n >= 4, as the passes read them. top[k]
// is fft_twiddle(k, n) as (cs, sn), for k < n / 2. expanded holds the
// stages h = 2, 4, ..., lastExpanded, stage h, which combines halves of h
// points, at expanded + 4 (h - 2): for each pair of entries k, k + 1, k
// even, cs_k, cs_k, cs_k+1, cs_k+1, sn_k, -sn_k, sn_k+1, -sn_k+1, the
// vectors of the butterfly.
struct FftTables {
    int n;
    const double (*top)[2];
    const double* expanded;
    int lastExpanded;
};

namespace fft_avx2 {
// The transform of n >= 64 points and the end of ifft, on AVX2.
void forward(const FftTables& tables, const double (*x)[2], double (*X)[2]);
void reverseAndScale(int n, double (*x)[2]);

void evaluateTwiddleRun(int first, int count, const TwiddleAngle& angle, const TwiddleAnchor& anchor, int j,
                        double (*out)[2]);
} // namespace fft_avx2

#endif
