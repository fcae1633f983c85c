#ifndef TWIDDLE_KERNEL_H
#define TWIDDLE_KERNEL_H

// The arithmetic of the fast twiddle table, included by one file per
// instruction set. Everything here has internal linkage, so that a function
// compiled for AVX2 cannot stand in for its SSE2 twin at link time.
//
// An entry's cosine and sine are evaluated in double-double arithmetic to
// about 2^-77, well beyond the 64 bits of the library's long double result,
// and kept only where no value within that error and the library's own error
// can round to another double; the doubtful rest, about one entry in 160, is
// left to fft_twiddle.

#include <cstring>

#include "fft.h"
#include "double_double.h"
#include "fft_internal.h"
#include "vector_lanes.h"

namespace {

// The anchor angles are j pi / kAnchors, j = 0 .. kAnchors.
const int kAnchors = 512;

// pi / 512 = kPiOver512High + kPiOver512Low to 2^-105, the high part with 43
// bits so that j kPiOver512High is exact for every anchor j <= 512.
const double kPiHigh = 0x1.921fb54442d18p+1;
const double kPiLow = 0x1.1a62633145c07p-53;
const double kPiOver512High = 0x1.921fb54442cp-8;
const double kPiOver512Low = ((kPiHigh - 0x1.921fb54442cp+1) + kPiLow) / 512;

// The angle p of a table of length N as the kernel takes it: p = high +
// low, as exactly as two doubles hold it, high in halves of 26 bits, and
// the length with its inverse (dividing by a power of two is exact, and so
// is multiplying by its inverse).
inline TwiddleAngle twiddleAngle(long double p, int N)
{
    TwiddleAngle angle;
    angle.high = static_cast<double>(p);
    angle.low = static_cast<double>(p - angle.high);
    split(angle.high, angle.highHigh, angle.highLow);
    angle.length = N;
    angle.inverseLength = 1.0 / N;
    return angle;
}

// Bounds the error of the evaluation, 2^-77 at most, with room to spare.
const double kEvaluationError = 0x1p-74;
// The library's long double cosine and sine are documented within 1 and 2
// units of their last bit; over the 2^24 angles of bench/twiddle_check, a
// margin of 1 already gives no difference, and none gives 8079.
const double kLibraryUnits = 3;

template <class Vd, class Vi>
struct TwiddleKernel {
    static constexpr int kLanes = sizeof(Vd) / sizeof(double);

    static Vd splat(double v) { return Vd{} + v; }

    static Vd abs(Vd v) { return (Vd)((Vi)v & 0x7fffffffffffffffLL); }

    // base + (x + y + small) as f + r, f the double nearest to the sum; x, y
    // and small are much smaller than base.
    static void combine(Vd base, Vd x, Vd y, Vd small, Vd& f, Vd& r)
    {
        Vd d, dError, h, hError;
        twoSum(x, y, d, dError);
        twoSum(base, d, h, hError);
        fastTwoSum(h, hError + (dError + small), f, r);
    }

    // Whether every long double within the evaluation's and the library's
    // errors of f + r rounds to f: whether f + r stays that far from the
    // midpoints between f and its neighbours. Zero and subnormal f never
    // pass.
    static Vi certain(Vd f, Vd r)
    {
        const Vd magnitude = (Vd)((Vi)f & 0x7ff0000000000000LL);
        const Vd unit = magnitude * 0x1p-52;
        // Below a power of two the neighbour is half as far.
        const Vi halfAsFar = (abs(f) == magnitude) & (f * r < 0.0);
        const Vd half = (Vd)((Vi)(unit * 0.5) - (halfAsFar & (1LL << 52)));
        const Vd margin = kEvaluationError + unit * (kLibraryUnits / 2048);
        return abs(r) + margin < half;
    }

    // The angle of entry k, RN64(k p) / N with RN64 the rounding to the
    // 64-bit mantissa of long double, as high + low exactly. k p = a + r
    // exactly, a = k high rounded and r = (k high - a) + k low: both parts
    // are multiples of 2^-61 below 2^-53 a, whose sum a double holds for
    // k < 2^30. The grid of long double at k p is g = 2^(e - 63), e the
    // exponent of k p: that of a, or one less where a is a power of two and
    // r negative. Adding and taking away 1.5 2^(e - 11) rounds r to a
    // multiple of g, ties to even, and a is a multiple of 2g.
    static void exactAngle(Vd k, const TwiddleAngle& p, Vd& high, Vd& low)
    {
        Vd kHigh, kLow;
        split(k, kHigh, kLow);
        const Vd a = k * p.high;
        const Vd r = productError(a, kHigh, kLow, splat(p.highHigh), splat(p.highLow)) + k * p.low;
        const Vd magnitude = (Vd)((Vi)a & 0x7ff0000000000000LL);
        const Vi below = (a == magnitude) & (r < 0.0);
        const Vd shift = (Vd)((Vi)(magnitude * 0x1.8p-11) - (below & (1LL << 52)));
        high = a * p.inverseLength;
        low = ((r + shift) - shift) * p.inverseLength;
    }

    static void evaluate(int first, int count, const TwiddleAngle& angle, const TwiddleAnchor& a, int j,
                         double (*out)[2])
    {
        // sin r = r - r^3/6 + r^5/120 - r^7/5040 and cos r = 1 - r^2/2 +
        // r^4/24 - r^6/720 + r^8/40320 leave out less than 2^-93 for
        // |r| <= pi / 1024.
        const double s3 = -1.0 / 6, s5 = 1.0 / 120, s7 = -1.0 / 5040;
        const double c4 = 1.0 / 24, c6 = -1.0 / 720, c8 = 1.0 / 40320;
        const double jHigh = j * kPiOver512High;
        const double jLow = j * kPiOver512Low;
        const Vd cosHi = splat(a.cosHi), sinHi = splat(a.sinHi);
        const Vd cosA = splat(a.cosA), sinA = splat(a.sinA);
        Vd k;
        for (int lane = 0; lane < kLanes; ++lane)
            k[lane] = first + lane;
        for (int i = 0; i < count; i += kLanes, k += kLanes) {
            Vd high, low;
            exactAngle(k, angle, high, low);

            // r = theta - j pi / 512 = rho + delta, rho of 26 bits;
            // high - jHigh is exact.
            Vd rh, rl, rho, rhoRest;
            twoSum(high - jHigh, low - jLow, rh, rl);
            split(rh, rho, rhoRest);
            const Vd delta = rhoRest + rl;
            const Vd z = rho * rho;

            // sin r = rho + sinLow; cos r = 1 + gammaA + gammaLow, gammaA of
            // 26 bits.
            const Vd q = rho * z * (s3 + z * (s5 + z * s7));
            const Vd sinLow = delta + (q - 0.5 * z * delta);
            Vd gammaA, gammaRest;
            split(-0.5 * z, gammaA, gammaRest);
            const Vd gammaLow = (gammaRest + z * z * (c4 + z * (c6 + z * c8))) - (delta * (rho + q) + 0.5 * delta * delta);
            const Vd gamma = gammaA + gammaLow;
            const Vd sinR = rho + sinLow;

            // cos theta = C cos r - S sin r and sin theta = S cos r + C sin r,
            // C = cosA + cosB and S = sinA + sinB in the products, of which
            // those of 26-bit halves are exact.
            Vd cs, csRest, sn, snRest;
            combine(cosHi, cosA * gammaA, -(sinA * rho),
                    a.cosLo + ((cosA * gammaLow + a.cosB * gamma) - (sinA * sinLow + a.sinB * sinR)), cs, csRest);
            combine(sinHi, sinA * gammaA, cosA * rho,
                    a.sinLo + ((sinA * gammaLow + a.sinB * gamma) + (cosA * sinLow + a.cosB * sinR)), sn, snRest);

            const Vi sure = certain(cs, csRest) & certain(sn, snRest);
            const int lanes = count - i < kLanes ? count - i : kLanes;
            if (lanes == kLanes) {
                storeInterleaved(out + i, cs, sn);
            } else {
                for (int lane = 0; lane < lanes; ++lane) {
                    out[i + lane][0] = cs[lane];
                    out[i + lane][1] = sn[lane];
                }
            }
            for (int lane = 0; lane < lanes; ++lane)
                if (sure[lane] == 0)
                    fft_twiddle(first + i + lane, angle.length, &out[i + lane][0], &out[i + lane][1]);
        }
    }

    // out[lane] = (cs[lane], sn[lane]).
    static void storeInterleaved(double (*out)[2], Vd cs, Vd sn)
    {
        Vd pairs[2];
        Lanes<Vd>::interleave(cs, sn, pairs[0], pairs[1]);
        std::memcpy(out, pairs, sizeof pairs);
    }
};

} // namespace

#endif
