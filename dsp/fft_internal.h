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

namespace fft_avx2 {
void evaluateTwiddleRun(int first, int count, const TwiddleAngle& angle, const TwiddleAnchor& anchor, int j,
                        double (*out)[2]);
} // namespace fft_avx2

#endif
