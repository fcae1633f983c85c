// fft_twiddle, the definition of every twiddle factor, and
// fft_twiddle_table, which gives its bits for a whole length at once.
#include "fft.h"
#include "fft_internal.h"
#include "twiddle_kernel.h"

#include <algorithm>
#include <cmath>

namespace {

// 2 pi rounded to the 64-bit mantissa of long double.
const long double kTwoPi = 6.283185307179586477L;

} // namespace

void fft_twiddle(int k, int N, double* cs, double* sn)
{
    const long double theta = static_cast<long double>(k) * kTwoPi /
                              static_cast<long double>(static_cast<double>(N));
    *cs = static_cast<double>(std::cos(theta));
    *sn = static_cast<double>(std::sin(theta));
}

namespace {

// The anchors e^(i j pi / 512), j = 0 .. 512: those up to pi / 4 as powers
// of the first, whose cosine and sine are summed from their Taylor series,
// the others by the symmetries of the exact values. About 2^-96 at worst.
struct AnchorTable {
    TwiddleAnchor entries[kAnchors + 1];

    AnchorTable()
    {
        const DoubleDouble x = {kPiHigh / kAnchors, kPiLow / kAnchors};
        const DoubleDouble xx = x * x;
        DoubleDouble sinTerm = x, cosTerm = {1.0, 0.0};
        DoubleDouble step[2] = {cosTerm, sinTerm};
        for (int n = 2; n <= 16; n += 2) {
            cosTerm = -(cosTerm * xx) / double((n - 1) * n);
            sinTerm = -(sinTerm * xx) / double(n * (n + 1));
            step[0] = step[0] + cosTerm;
            step[1] = step[1] + sinTerm;
        }
        DoubleDouble power[2] = {{1.0, 0.0}, {0.0, 0.0}};
        const int eighth = kAnchors / 4;
        for (int j = 0; j <= eighth; ++j) {
            set(entries[j], power[0], power[1]);
            const DoubleDouble c = power[0] * step[0] + -(power[1] * step[1]);
            const DoubleDouble s = power[0] * step[1] + power[1] * step[0];
            power[0] = c;
            power[1] = s;
        }
        for (int j = eighth + 1; j <= 2 * eighth; ++j) {
            const TwiddleAnchor& mirror = entries[2 * eighth - j];
            set(entries[j], {mirror.sinHi, mirror.sinLo}, {mirror.cosHi, mirror.cosLo});
        }
        for (int j = 2 * eighth + 1; j <= kAnchors; ++j) {
            const TwiddleAnchor& mirror = entries[kAnchors - j];
            set(entries[j], {-mirror.cosHi, -mirror.cosLo}, {mirror.sinHi, mirror.sinLo});
        }
    }

    static void set(TwiddleAnchor& a, DoubleDouble cos, DoubleDouble sin)
    {
        a.cosHi = cos.hi;
        a.cosLo = cos.lo;
        a.sinHi = sin.hi;
        a.sinLo = sin.lo;
        double rest;
        split(a.cosHi, a.cosA, rest);
        a.cosB = rest + a.cosLo;
        split(a.sinHi, a.sinA, rest);
        a.sinB = rest + a.sinLo;
    }
};

const TwiddleAnchor* anchors()
{
    static const AnchorTable table;
    return table.entries;
}

// The first entry whose angle is nearer to anchor j than to anchor j - 1:
// 2 pi k / N >= (j - 1/2) pi / 512.
int firstOfAnchor(int j, int N)
{
    if (j == 0)
        return 0;
    return static_cast<int>(((2 * static_cast<long long>(j) - 1) * N + 4 * kAnchors - 1) / (4 * kAnchors));
}

} // namespace

// Entry 0 by fft_twiddle, then the entries nearest to each anchor in one run.
void fft_twiddle_table(int N, double (*table)[2])
{
    requirePowerOfTwo("fft_twiddle_table", N);
    fft_twiddle(0, N, &table[0][0], &table[0][1]);
    const int half = N / 2;
    const auto evaluate = fftKernels().twiddleRun;
    const TwiddleAnchor* anchor = anchors();
    const TwiddleAngle angle = twiddleAngle(kTwoPi, N);
    for (int j = 0; j <= kAnchors; ++j) {
        const int first = j == 0 ? 1 : firstOfAnchor(j, N);
        const int end = std::min(half, firstOfAnchor(j + 1, N));
        if (first < end)
            evaluate(first, end - first, angle, anchor[j], j, table + first);
    }
}

