#ifndef FFT_PASSES_H
#define FFT_PASSES_H

// The passes of the fast transform, written once for the vectors of any
// instruction set V and included by one file per instruction set.
// Everything here has internal linkage, so that a function compiled for
// AVX2 cannot stand in for its SSE2 twin at link time.
//
// Each output is computed by the operations of fft_rec, in another order:
// the input in bit-reversed order, then stage after stage, where the stage
// of half h combines the transforms of h points at s + k and s + k + h with
// the butterfly of fft_rec and the twiddle factor fft_twiddle(k, 2h).
//
// V provides, for a vector of kPoints complex points: load, store, add, sub,
// mul, splat, swapParts (re and im of each point), reverse (the order of the
// points), storeLanes (point l to at + l step), and the twiddle vectors
// (cs, cs) and (sn, -sn) of kPoints consecutive k: expanded (from a stage of
// the expanded table, k even where kPoints is 2), strided (from the top
// table) and broadcast (one k in every point).

#include <cstddef>

#include "fft_internal.h"

namespace {

// Reverses the lowest `bits` bits of i.
inline int reverseBits(int i, int bits)
{
    int r = 0;
    for (int b = 0; b < bits; ++b) {
        r = (r << 1) | (i & 1);
        i >>= 1;
    }
    return r;
}

inline int log2Of(int n)
{
    return __builtin_ctz(static_cast<unsigned>(n));
}

inline const double* expandedStage(const FftTables& t, int h)
{
    return t.expanded + 4 * (static_cast<std::size_t>(h) - 2);
}

template <class V>
struct Passes {
    using T = typename V::Vector;
    static constexpr int kPoints = V::kPoints;

    // fft_rec's butterfly: t = (cs o.re + sn o.im, cs o.im - sn o.re), then
    // e + t and e - t. The subtraction is the addition of -(sn o.re), which
    // IEEE arithmetic defines as the same.
    static void butterfly(T& e, T& o, T cs, T sn)
    {
        const T t = V::add(V::mul(cs, o), V::mul(sn, V::swapParts(o)));
        o = V::sub(e, t);
        e = V::add(e, t);
    }

    // The factors of one stage: from its run of the expanded table where
    // the table has one, else from the top table, entry k N / (2h) for
    // stage h, since the angle of k at length 2h has the bits of the angle
    // of k N / (2h) at length N.
    struct Factors {
        const double* stage;
        const double (*top)[2];
        int stride;
        void get(int k, T& cs, T& sn) const
        {
            if (stage != nullptr)
                V::expanded(stage, k, cs, sn);
            else
                V::strided(top, stride, k, cs, sn);
        }
    };

    static Factors factors(const FftTables& t, int h)
    {
        return {h <= t.lastExpanded ? expandedStage(t, h) : nullptr, t.top, t.n / (2 * h)};
    }

    static void radix2(double (*X)[2], int n, int h, const Factors& w)
    {
        for (int s = 0; s < n; s += 2 * h) {
            for (int k = 0; k < h; k += kPoints) {
                T cs, sn;
                w.get(k, cs, sn);
                T e = V::load(X[s + k]);
                T o = V::load(X[s + k + h]);
                butterfly(e, o, cs, sn);
                V::store(X[s + k], e);
                V::store(X[s + k + h], o);
            }
        }
    }

    // The stages of halves h and 2h in one pass over blocks of 4h points:
    // each quarter is read and written once for the four butterflies it
    // takes part in.
    static void radix4(double (*X)[2], int n, int h, const Factors& inner, const Factors& outer)
    {
        for (int s = 0; s < n; s += 4 * h) {
            for (int k = 0; k < h; k += kPoints) {
                double (*p)[2] = X + s + k;
                T a = V::load(p[0]);
                T b = V::load(p[h]);
                T c = V::load(p[2 * h]);
                T d = V::load(p[3 * h]);
                T cs, sn;
                inner.get(k, cs, sn);
                butterfly(a, b, cs, sn);
                butterfly(c, d, cs, sn);
                outer.get(k, cs, sn);
                butterfly(a, c, cs, sn);
                outer.get(k + h, cs, sn);
                butterfly(b, d, cs, sn);
                V::store(p[0], a);
                V::store(p[h], b);
                V::store(p[2 * h], c);
                V::store(p[3 * h], d);
            }
        }
    }

    // The stages of halves h, 2h and 4h in one pass over blocks of 8h
    // points, with 7 twiddle factors for 12 butterflies.
    static void radix8(double (*X)[2], int n, int h, const Factors& w1, const Factors& w2, const Factors& w4)
    {
        for (int s = 0; s < n; s += 8 * h) {
            for (int k = 0; k < h; k += kPoints) {
                double (*p)[2] = X + s + k;
                T v[8];
                for (int j = 0; j < 8; ++j)
                    v[j] = V::load(p[j * h]);
                T cs, sn;
                w1.get(k, cs, sn);
                for (int j = 0; j < 8; j += 2)
                    butterfly(v[j], v[j + 1], cs, sn);
                w2.get(k, cs, sn);
                butterfly(v[0], v[2], cs, sn);
                butterfly(v[4], v[6], cs, sn);
                w2.get(k + h, cs, sn);
                butterfly(v[1], v[3], cs, sn);
                butterfly(v[5], v[7], cs, sn);
                for (int j = 0; j < 4; ++j) {
                    w4.get(k + j * h, cs, sn);
                    butterfly(v[j], v[j + 4], cs, sn);
                }
                for (int j = 0; j < 8; ++j)
                    V::store(p[j * h], v[j]);
            }
        }
    }

    // The stages of halves h, 2h, ... below end, over blocks of n points,
    // three or two at a time.
    static void stages(const FftTables& t, double (*X)[2], int n, int h, int end)
    {
        while (h < end) {
            const int left = log2Of(end / h);
            if (left == 1) {
                radix2(X, n, h, factors(t, h));
                h *= 2;
            } else if (left == 2 || left == 4) {
                radix4(X, n, h, factors(t, h), factors(t, 2 * h));
                h *= 4;
            } else {
                radix8(X, n, h, factors(t, h), factors(t, 2 * h), factors(t, 4 * h));
                h *= 8;
            }
        }
    }

    // X[reverse(i)] = x[i] with the first three stages, for n >= 64. The
    // index is hi, mid, lo with hi and lo 3 bits each, and its reverse is
    // reverse(lo), reverse(mid), reverse(hi): the 8 points of one mid and
    // one lo are the 8 consecutive outputs of an 8-point transform, read from
    // 8 rows of x, whose lo run consecutively. A vector takes kPoints of
    // them, one for each lo.
    static void firstPass(const FftTables& t, const double (*x)[2], double (*X)[2])
    {
        const int bits = log2Of(t.n);
        const int midBits = bits - 6;
        const std::ptrdiff_t row = std::ptrdiff_t(1) << (bits - 3);
        const int reversed[8] = {0, 4, 2, 6, 1, 5, 3, 7};
        T cs2[2], sn2[2], cs4[4], sn4[4];
        for (int k = 0; k < 2; ++k)
            V::broadcast(expandedStage(t, 2), k, cs2[k], sn2[k]);
        for (int k = 0; k < 4; ++k)
            V::broadcast(expandedStage(t, 4), k, cs4[k], sn4[k]);
        for (int mid = 0; mid < (1 << midBits); ++mid) {
            const double (*rows)[2] = x + (mid << 3);
            double (*runs)[2] = X + (reverseBits(mid, midBits) << 3);
            for (int lo = 0; lo < 8; lo += kPoints) {
                T p[8];
                for (int j = 0; j < 8; ++j)
                    p[j] = V::load(rows[reversed[j] * row + lo]);
                for (int j = 0; j < 8; j += 2) {
                    const T a = p[j], b = p[j + 1];
                    p[j] = V::add(a, b);
                    p[j + 1] = V::sub(a, b);
                }
                for (int j = 0; j < 8; j += 4) {
                    butterfly(p[j], p[j + 2], cs2[0], sn2[0]);
                    butterfly(p[j + 1], p[j + 3], cs2[1], sn2[1]);
                }
                for (int k = 0; k < 4; ++k)
                    butterfly(p[k], p[k + 4], cs4[k], sn4[k]);
                // The run of lo + 1 is 4 rows after that of lo.
                double (*run)[2] = runs + reversed[lo] * row;
                for (int j = 0; j < 8; ++j)
                    V::storeLanes(run[j], 4 * row, p[j]);
            }
        }
    }

    // The transform of n >= 64 points: the first pass; the stages whose
    // blocks fit in the cache, block after block; the others over the whole
    // array, reading the top table.
    static void forward(const FftTables& t, const double (*x)[2], double (*X)[2])
    {
        const int n = t.n;
        firstPass(t, x, X);
        const int block = n < kFftBlock ? n : kFftBlock;
        for (int start = 0; start < n; start += block)
            stages(t, X + start, block, 8, block);
        stages(t, X, n, block, n);
    }

    // ifft's end: x[n] becomes x[N - n] / N, x[0] and x[N/2] stay in place.
    // Dividing by a power of two is exact, and so is multiplying by its
    // inverse.
    static void reverseAndScale(int n, double (*x)[2])
    {
        const double inverse = 1.0 / n;
        const T scale = V::splat(inverse);
        const int half = n / 2;
        for (int part = 0; part < 2; ++part) {
            x[0][part] *= inverse;
            x[half][part] *= inverse;
        }
        int i = 1;
        for (; i + kPoints <= half - (kPoints - 1); i += kPoints) {
            double (*mirror)[2] = x + n - i - (kPoints - 1);
            const T a = V::load(x[i]);
            const T b = V::load(mirror[0]);
            V::store(x[i], V::mul(V::reverse(b), scale));
            V::store(mirror[0], V::mul(V::reverse(a), scale));
        }
        for (; i < half; ++i) {
            for (int part = 0; part < 2; ++part) {
                const double t = x[i][part] * inverse;
                x[i][part] = x[n - i][part] * inverse;
                x[n - i][part] = t;
            }
        }
    }
};

} // namespace

#endif
