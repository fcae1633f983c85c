#ifndef FFT_PASSES_H
#define FFT_PASSES_H

// The passes of the fast transform, written once for vectors of W doubles
// and included by one file per instruction set. Everything here has
// internal linkage, so that a function compiled for AVX2 cannot stand in for
// its SSE2 twin at link time.
//
// Each output is computed by the operations of fft_rec, in another order:
// the input in bit-reversed order, then stage after stage, where the stage
// of half h combines the transforms of h points at s + k and s + k + h with
// the butterfly of fft_rec and the twiddle factor fft_twiddle(k, 2h).
//
// Between the first pass and the last, the array is held in groups of W
// points, W real parts then W imaginary parts, so that every butterfly from
// the stage of half 8 up takes whole vectors, with no shuffle: a vector is
// the same part of W consecutive points, and its twiddle factors are W
// consecutive entries of the stage's table.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "fft_internal.h"
#include "twiddle_kernel.h"
#include "vector_lanes.h"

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

// The instruction sets this file is compiled for, of those that a path's
// check of the processor must then ask for.
constexpr const char* kCompiledFor = ""
#ifdef __AVX__
                                     " avx"
#endif
#ifdef __AVX2__
                                     " avx2"
#endif
#ifdef __FMA__
                                     " fma"
#endif
#ifdef __AVX512F__
                                     " avx512f"
#endif
#ifdef __AVX512DQ__
                                     " avx512dq"
#endif
#ifdef __AVX512VL__
                                     " avx512vl"
#endif
#ifdef __AVX512BW__
                                     " avx512bw"
#endif
#ifdef __AVX512CD__
                                     " avx512cd"
#endif
    ;

inline int log2Of(int n)
{
    return __builtin_ctz(static_cast<unsigned>(n));
}

// The stages of the cache blocks: those of halves up to kFftBlock / 2 run
// block after block of kFftBlock points (256 KiB), which stay in the
// processor's second-level cache.
const int kFftBlock = 16384;
const int kFftOuterBlock = 1 << 18;
// Measured on the development machine: up to 2^17 points the first pass is
// a quarter faster writing its outputs in order than reading its inputs in
// order; beyond, the two are within the noise.
const int kOrderedOutputs = 1 << 17;
// From this on, where the output array starts on a vector, the first pass
// reads its inputs in order and stores its outputs straight to memory,
// without reading the lines it fills: measured on the development machine,
// 20% faster at 2^18 and a third at 2^20. Not at 131072 points, whose
// arrays (2 MiB each) the last-level cache holds: freqmod, whose arrays
// were just written or read, takes 11-13% less time without it; fft + ifft
// alone take up to a quarter less where their arrays were used just before,
// and up to half as much again where 24 MiB went through the caches since.
const int kStreamedOutputs = 1 << 18;

inline const double* fftStage(const FftTables& t, int h)
{
    return t.stages + 2 * (static_cast<std::ptrdiff_t>(h) - 8);
}

// The facts of a path of W doubles a vector; everything else follows from
// them. The first pass takes W columns of 8 rows at once, so the passes
// start at 8 W points, and at kFftVectorPoints for the narrower paths. A
// vector's twiddle factors are W consecutive entries of one group of the
// stage's table (FftTables).
template <int W>
struct Width {
    static_assert(W == 2 || W == 4 || W == 8, "a path of 2, 4 or 8 doubles a vector");
    static_assert(kTwiddleGroup % W == 0, "a vector of factors lies within one group of the table");
    typedef double V __attribute__((vector_size(sizeof(double) * W)));
    typedef long long Integers __attribute__((vector_size(sizeof(double) * W)));
    static constexpr int kShortest = 8 * W > kFftVectorPoints ? 8 * W : kFftVectorPoints;
};

template <int W>
struct Passes {
    // Measured on the development machine: blocks of 64 points and more are
    // long enough for k to run inside them.
    static constexpr int kLongBlock = 64;
    // Outside the cache blocks, where each sweep goes to memory, three
    // stages a sweep, though the 16 vectors of a radix-8 butterfly are more
    // than the registers of the narrower paths hold; within them three where
    // the 32 registers of AVX-512 hold them, else two.
    static constexpr int kBlockStep = W >= 8 ? 3 : 2;
    static constexpr int kOuterStep = 3;
    typedef typename Width<W>::V V;
    typedef Lanes<V> L;

    static V load(const double* p)
    {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(double* p, V v) { std::memcpy(p, &v, sizeof v); }
    static V splat(double v)
    {
        V r;
        for (int l = 0; l < W; ++l)
            r[l] = v;
        return r;
    }

    // The W points from point p of X, p a multiple of W.
    struct Group {
        V re, im;
    };
    static Group loadGroup(const double* X, int p) { return {load(X + 2 * p), load(X + 2 * p + W)}; }
    static void storeGroup(double* X, int p, const Group& g)
    {
        store(X + 2 * p, g.re);
        store(X + 2 * p + W, g.im);
    }

    // Points p .. p + W - 1 as (re, im) pairs again, p any point.
    static void storePairs(double* X, int p, V re, V im)
    {
        V low, high;
        L::interleave(re, im, low, high);
        store(X + 2 * p, low);
        store(X + 2 * p + W, high);
    }

    template <bool kPairs>
    static void put(double* X, int p, const Group& g)
    {
        if constexpr (kPairs)
            storePairs(X, p, g.re, g.im);
        else
            storeGroup(X, p, g);
    }

    // fft_rec's butterfly: t = (cs o.re + sn o.im, cs o.im - sn o.re), then
    // e + t and e - t.
    static void butterfly(Group& e, Group& o, V cs, V sn)
    {
        const V re = cs * o.re + sn * o.im;
        const V im = cs * o.im - sn * o.re;
        o.re = e.re - re;
        o.im = e.im - im;
        e.re = e.re + re;
        e.im = e.im + im;
    }

    // The twiddle factors of entries k .. k + W - 1 of a stage's table
    // (FftTables), k a multiple of W: where W is kTwiddleGroup, the whole
    // group from k, which the compiler cannot always see for itself.
    static void factors(const double* stage, int k, V& cs, V& sn)
    {
        const double* at = W == kTwiddleGroup ? stage + 2 * k
                                              : stage + 2 * kTwiddleGroup * (k / kTwiddleGroup) + k % kTwiddleGroup;
        cs = load(at);
        sn = load(at + kTwiddleGroup);
    }

    // body(s, k) for every block s of span points and every k < h, a
    // multiple of W: k after k within each block where the blocks are long,
    // block after block for each k where they are short, so that the inner
    // loop is never a handful of turns and the factors of k stay at hand.
    template <class Body>
    __attribute__((always_inline)) static void sweep(int n, int span, int h, Body body)
    {
        if (h >= kLongBlock) {
            for (int s = 0; s < n; s += span)
                for (int k = 0; k < h; k += W)
                    body(s, k);
        } else {
            for (int k = 0; k < h; k += W)
                for (int s = 0; s < n; s += span)
                    body(s, k);
        }
    }

    template <bool kPairs>
    static void radix2(double* X, int n, int h, const double* w)
    {
        sweep(n, 2 * h, h, [&](int s, int k) __attribute__((always_inline)) {
            Group e = loadGroup(X, s + k);
            Group o = loadGroup(X, s + k + h);
            V cs, sn;
            factors(w, k, cs, sn);
            butterfly(e, o, cs, sn);
            put<kPairs>(X, s + k, e);
            put<kPairs>(X, s + k + h, o);
        });
    }

    // The stages of halves h and 2h in one pass over blocks of 4h points:
    // each quarter is read and written once for the four butterflies it
    // takes part in.
    template <bool kPairs>
    static void radix4(double* X, int n, int h, const double* w1, const double* w2)
    {
        sweep(n, 4 * h, h, [&](int s, int k) __attribute__((always_inline)) {
                const int p = s + k;
                Group a = loadGroup(X, p);
                Group b = loadGroup(X, p + h);
                Group c = loadGroup(X, p + 2 * h);
                Group d = loadGroup(X, p + 3 * h);
                V cs, sn;
                factors(w1, k, cs, sn);
                butterfly(a, b, cs, sn);
                butterfly(c, d, cs, sn);
                factors(w2, k, cs, sn);
                butterfly(a, c, cs, sn);
                factors(w2, k + h, cs, sn);
                butterfly(b, d, cs, sn);
                put<kPairs>(X, p, a);
                put<kPairs>(X, p + h, b);
                put<kPairs>(X, p + 2 * h, c);
                put<kPairs>(X, p + 3 * h, d);
        });
    }

    // The stages of halves h, 2h and 4h in one pass over blocks of 8h
    // points, with 7 twiddle vectors for 12 butterflies.
    template <bool kPairs>
    static void radix8(double* X, int n, int h, const double* w1, const double* w2, const double* w4)
    {
        sweep(n, 8 * h, h, [&](int s, int k) __attribute__((always_inline)) {
            const int p = s + k;
            Group v[8];
            for (int j = 0; j < 8; ++j)
                v[j] = loadGroup(X, p + j * h);
            V cs, sn;
            factors(w1, k, cs, sn);
            for (int j = 0; j < 8; j += 2)
                butterfly(v[j], v[j + 1], cs, sn);
            factors(w2, k, cs, sn);
            butterfly(v[0], v[2], cs, sn);
            butterfly(v[4], v[6], cs, sn);
            factors(w2, k + h, cs, sn);
            butterfly(v[1], v[3], cs, sn);
            butterfly(v[5], v[7], cs, sn);
            for (int j = 0; j < 4; ++j) {
                factors(w4, k + j * h, cs, sn);
                butterfly(v[j], v[j + 4], cs, sn);
            }
            for (int j = 0; j < 8; ++j)
                put<kPairs>(X, p + j * h, v[j]);
        });
    }

    // What the sweep that ends the transform leaves: groups, pairs, or the
    // pairs of ifft, reversed and scaled.
    enum End { kGroups, kPairs, kReversed };

    // The stages of halves h, 2h, ... below end, over blocks of n points,
    // up to maxStep at a time. For kReversed, end is n and the stage of half
    // n / 2 has a sweep of its own, which does ifft's end on the way.
    // The stages a sweep takes where left stages are left, up to maxStep.
    static int stepOf(int left, int maxStep)
    {
        const int sweeps = (left + maxStep - 1) / maxStep;
        return (left + sweeps - 1) / sweeps;
    }

    static void stages(const FftTables& t, double* X, int n, int h, int end, End finish, int maxStep)
    {
        if (finish == kReversed) {
            if (h <= n / 4) {
                stages(t, X, n, h, n / 4, kGroups, maxStep);
                lastReversed4(X, n, fftStage(t, n / 4), fftStage(t, n / 2));
                return;
            }
            stages(t, X, n, h, n / 2, kGroups, maxStep);
            lastReversed(X, n, fftStage(t, n / 2));
            return;
        }
        while (h < end) {
            // As few sweeps as maxStep allows, the longest first.
            const int left = log2Of(end / h);
            const int step = stepOf(left, maxStep);
            const bool pairs = finish == kPairs && left == step;
            // Two radix-8 sweeps in a row from the stage of half 8 on, none
            // of them the last: both run on each block of 512 points (8
            // KiB) in turn, which the first-level cache holds between them.
            // Measured on the development machine: 2-6% faster from 2048
            // to 65536 points, and up to a tenth slower where the first
            // pass streams its outputs past the caches.
            if (h == 8 && step == 3 && left > 6 && stepOf(left - 3, maxStep) == 3 && t.n >= 2048 &&
                t.n < kStreamedOutputs) {
                for (int s = 0; s < n; s += 512) {
                    radix8<false>(X + 2 * s, 512, 8, fftStage(t, 8), fftStage(t, 16), fftStage(t, 32));
                    radix8<false>(X + 2 * s, 512, 64, fftStage(t, 64), fftStage(t, 128), fftStage(t, 256));
                }
                h = 512;
                continue;
            }
            if (step == 1) {
                if (pairs)
                    radix2<true>(X, n, h, fftStage(t, h));
                else
                    radix2<false>(X, n, h, fftStage(t, h));
            } else if (step == 2) {
                if (pairs)
                    radix4<true>(X, n, h, fftStage(t, h), fftStage(t, 2 * h));
                else
                    radix4<false>(X, n, h, fftStage(t, h), fftStage(t, 2 * h));
            } else {
                if (pairs)
                    radix8<true>(X, n, h, fftStage(t, h), fftStage(t, 2 * h), fftStage(t, 4 * h));
                else
                    radix8<false>(X, n, h, fftStage(t, h), fftStage(t, 2 * h), fftStage(t, 4 * h));
            }
            h <<= step;
        }
    }

    // Points p .. p + W - 1 as pairs, scaled: the lanes of g reversed, or
    // those of g after its first and then the first of next (reversedAfter).
    // For eight lanes through Lanes::Spread, which saves half the shuffles
    // across the vector.
    static void storeReversed(double* X, int p, const Group& g, V scale)
    {
        if constexpr (W == 8)
            storeSpread(X, p, L::reversedSpread(g.re) * scale, L::reversedSpread(g.im) * scale);
        else
            storePairs(X, p, L::reversed(g.re) * scale, L::reversed(g.im) * scale);
    }
    static void storeReversedAfter(double* X, int p, const Group& g, const Group& next, V scale)
    {
        if constexpr (W == 8)
            storeSpread(X, p, L::reversedAfterSpread(g.re, next.re) * scale,
                        L::reversedAfterSpread(g.im, next.im) * scale);
        else
            storePairs(X, p, L::reversedAfter(g.re, next.re) * scale, L::reversedAfter(g.im, next.im) * scale);
    }
    // The pairs of re and im, spread as Lanes::Spread leaves them.
    static void storeSpread(double* X, int p, V re, V im)
    {
        store(X + 2 * p, L::evens(re, im));
        store(X + 2 * p + W, L::odds(re, im));
    }

    // The stage of half h = n / 2 with ifft's end: y = its outputs, x[m] =
    // y[n - m] / n and x[0] = y[0] / n, as pairs. The butterfly of k, whose
    // outputs are k and k + h, and that of h - k put their outputs in each
    // other's places, one point off: turn i takes the butterflies of k = iW
    // and of h - (i + 1)W, and that of (i + 1)W too, whose first points it
    // covers, which the next turn reuses. Every group is read before it is
    // written. Dividing by a power of two is exact, and so is multiplying
    // by its inverse.
    static void lastReversed(double* X, int n, const double* w)
    {
        const int h = n / 2;
        const double inverse = 1.0 / n;
        const V scale = splat(inverse);
        auto butterflyAt = [&](int k, Group& lo, Group& hi) __attribute__((always_inline)) {
            lo = loadGroup(X, k);
            hi = loadGroup(X, k + h);
            V cs, sn;
            factors(w, k, cs, sn);
            butterfly(lo, hi, cs, sn);
        };
        Group lo, hi;
        butterflyAt(0, lo, hi);
        X[0] = lo.re[0] * inverse;
        X[1] = lo.im[0] * inverse;
        X[2 * h] = hi.re[0] * inverse;
        X[2 * h + 1] = hi.im[0] * inverse;
        for (int i = 0; i < n / (4 * W); ++i) {
            Group nextLo, nextHi, backLo, backHi;
            butterflyAt(W * (i + 1), nextLo, nextHi);
            const int back = h - W * (i + 1);
            butterflyAt(back, backLo, backHi);
            storeReversed(X, W * i + 1, backHi, scale);
            storeReversed(X, h + W * i + 1, backLo, scale);
            storeReversedAfter(X, back + h, lo, nextLo, scale);
            storeReversedAfter(X, back, hi, nextHi, scale);
            lo = nextLo;
            hi = nextHi;
        }
    }

    // The stages of halves h = n / 4 and 2h with ifft's end, as lastReversed
    // does for the stage of half n / 2 alone: the sweep of k, whose outputs
    // are k + j h, j < 4, and that of h - W - k put their outputs in each
    // other's places, one point off: turn i takes the sweeps of k = iW (from
    // the turn before) and of h - (i + 1)W, and that of (i + 1)W, whose
    // first points it covers, which the next turn reuses. Every group is
    // read before it is written.
    static void lastReversed4(double* X, int n, const double* w1, const double* w2)
    {
        const int h = n / 4;
        const double inverse = 1.0 / n;
        const V scale = splat(inverse);
        auto sweepAt = [&](int k, Group (&v)[4]) __attribute__((always_inline)) {
            for (int j = 0; j < 4; ++j)
                v[j] = loadGroup(X, k + j * h);
            V cs, sn;
            factors(w1, k, cs, sn);
            butterfly(v[0], v[1], cs, sn);
            butterfly(v[2], v[3], cs, sn);
            factors(w2, k, cs, sn);
            butterfly(v[0], v[2], cs, sn);
            factors(w2, k + h, cs, sn);
            butterfly(v[1], v[3], cs, sn);
        };
        Group lo[4];
        sweepAt(0, lo);
        // The output j h goes to n - j h, and 0 to 0.
        for (int j = 0; j < 4; ++j) {
            const int to = (4 - j) % 4 * h;
            X[2 * to] = lo[j].re[0] * inverse;
            X[2 * to + 1] = lo[j].im[0] * inverse;
        }
        auto turn = [&](int i) __attribute__((always_inline)) {
            Group next[4], back[4];
            sweepAt(W * (i + 1), next);
            const int b = h - W * (i + 1);
            sweepAt(b, back);
            for (int j = 0; j < 4; ++j) {
                storeReversed(X, (3 - j) * h + W * i + 1, back[j], scale);
                storeReversedAfter(X, (3 - j) * h + b, lo[j], next[j], scale);
                lo[j] = next[j];
            }
        };
        if constexpr (W == 8) {
            // Two turns a turn of the loop, which leaves no copy of next to
            // lo between them: the 32 registers of AVX-512 hold both.
            // Measured on the development machine: 1-3% faster; with the
            // 16 registers of AVX2, no faster.
#pragma GCC unroll 2
            for (int i = 0; i < h / (2 * W); ++i)
                turn(i);
        } else {
            for (int i = 0; i < h / (2 * W); ++i)
                turn(i);
        }
    }

    // The bit-reversed copy of x with the first three stages, into groups.
    // Output points 8b .. 8b + 7 are the 8-point transform of column c =
    // reverse(b) of x seen as 8 rows of n / 8 points, the rows taken in the
    // order 0, 4, 2, 6, 1, 5, 3, 7. A vector holds W columns, c0 + column(l)
    // in lane l, as the pairs of x fall when split into parts: the even
    // lanes from the first W / 2 points, the odd ones from the next.
    static void firstPass(const FftTables& t, const double (*x)[2], double* X)
    {
        const int n = t.n;
        const int rowBits = log2Of(n) - 3;
        const int row = n / 8;
        const int rows[8] = {0, 4, 2, 6, 1, 5, 3, 7};
        V cs4[2], sn4[2], cs8[4], sn8[4];
        for (int k = 0; k < 2; ++k) {
            cs4[k] = splat(t.w4[k][0]);
            sn4[k] = splat(t.w4[k][1]);
        }
        for (int k = 0; k < 4; ++k) {
            cs8[k] = splat(t.w8[k][0]);
            sn8[k] = splat(t.w8[k][1]);
        }
        // Lane l of the columns from c0 goes to the points of b = reversed
        // + lane[l], reversed = reverse(c0).
        int lane[W];
        for (int l = 0; l < W; ++l)
            lane[l] = reverseBits(l % 2 == 0 ? l / 2 : W / 2 + l / 2, rowBits);
        // Turn i takes the columns from c0 = W column, column and reversed
        // being i and r, r the reverse of i over the bits of row / W and
        // stepped as a reversed counter: the outputs in order where the
        // arrays stay in the caches, the inputs in order beyond.
        const bool stream = n >= kStreamedOutputs && reinterpret_cast<std::uintptr_t>(X) % sizeof(V) == 0;
        const bool outputsInOrder = n <= kOrderedOutputs && !stream;
        int r = 0;
        for (int i = 0; i < row / W; ++i) {
            const int column = outputsInOrder ? r : i;
            const int reversed = outputsInOrder ? i : r;
            const int c0 = W * column;
            Group p[8];
            for (int j = 0; j < 8; ++j) {
                const double* in = x[rows[j] * row + c0];
                const V u0 = load(in), u1 = load(in + W);
                p[j].re = L::evens(u0, u1);
                p[j].im = L::odds(u0, u1);
            }
            for (int j = 0; j < 8; j += 2) {
                const Group a = p[j], b = p[j + 1];
                p[j] = {a.re + b.re, a.im + b.im};
                p[j + 1] = {a.re - b.re, a.im - b.im};
            }
            for (int j = 0; j < 8; j += 4) {
                butterfly(p[j], p[j + 2], cs4[0], sn4[0]);
                butterfly(p[j + 1], p[j + 3], cs4[1], sn4[1]);
            }
            for (int k = 0; k < 4; ++k)
                butterfly(p[k], p[k + 4], cs8[k], sn8[k]);
            if (stream)
                storeColumns<true>(X, p, reversed, lane);
            else
                storeColumns<false>(X, p, reversed, lane);
            // The next reverse: the ones above r's highest zero bit cleared
            // and that bit set, without a branch that depends on r, which
            // the processor could not foresee.
            const unsigned zeros = ~static_cast<unsigned>(r) & static_cast<unsigned>(row / W - 1);
            if (zeros != 0) {
                const unsigned bit = 1u << (31 - __builtin_clz(zeros));
                r = static_cast<int>((static_cast<unsigned>(r) & (bit - 1)) | bit);
            }
        }
        if (stream)
            _mm_sfence();
    }

    // Lane l of p[0 .. 7] to points 8b .. 8b + 7, b = reversed + lane[l]:
    // a transposition of each W by W block.
    template <bool kStream>
    static void storeColumns(double* X, const Group (&p)[8], int reversed, const int (&lane)[W])
    {
        for (int block = 0; block < 8 / W; ++block) {
            V re[W], im[W];
            for (int r = 0; r < W; ++r) {
                re[r] = p[W * block + r].re;
                im[r] = p[W * block + r].im;
            }
            L::transpose(re);
            L::transpose(im);
            for (int l = 0; l < W; ++l) {
                double* g = X + 2 * (8 * (reversed + lane[l]) + W * block);
                if constexpr (kStream) {
                    streamStore(g, re[l]);
                    streamStore(g + W, im[l]);
                } else {
                    store(g, re[l]);
                    store(g + W, im[l]);
                }
            }
        }
    }

    // A store that goes to memory without reading the line first.
    static void streamStore(double* p, V v)
    {
        if constexpr (W == 8)
            _mm512_stream_pd(p, v);
        else if constexpr (W == 4)
            _mm256_stream_pd(p, v);
        else
            _mm_stream_pd(p, v);
    }

    // All stages into X, which they leave as finish asks.
    static void transform(const FftTables& t, const double (*x)[2], double* X, End finish)
    {
        const int n = t.n;
        firstPass(t, x, X);
        if (n <= kFftBlock) {
            stages(t, X, n, 8, n, finish, kBlockStep);
            return;
        }
        // Beyond the cache blocks, the stages up to kFftOuterBlock / 2 run
        // block after block of kFftOuterBlock points, each block right after
        // its cache blocks, while it is still in the last-level cache.
        const int outer = n < kFftOuterBlock ? n : kFftOuterBlock;
        // Where the blocks would leave ifft one stage of its own before the
        // sweep of its last two (at 8 blocks), the blocks are twice as long,
        // which the second-level cache still holds.
        const int block = finish == kReversed && outer == n && n == 8 * kFftBlock ? 2 * kFftBlock : kFftBlock;
        for (int first = 0; first < n; first += outer) {
            for (int start = first; start < first + outer; start += block)
                stages(t, X + 2 * start, block, 8, block, kGroups, kBlockStep);
            if (outer < n)
                stages(t, X + 2 * first, outer, block, outer, kGroups, kOuterStep);
        }
        stages(t, X, n, outer < n ? outer : block, n, finish, kOuterStep);
    }

    static void forward(const FftTables& t, const double (*x)[2], double (*X)[2])
    {
        transform(t, x, &X[0][0], kPairs);
    }

    // The inverse: the forward transform y of X, then x[m] = y[N - m] / N,
    // x[0] = y[0] / N, as pairs, in the last sweep.
    static void inverse(const FftTables& t, double (*x)[2], const double (*X)[2])
    {
        transform(t, X, &x[0][0], kReversed);
    }

    static void twiddleRun(int first, int count, const TwiddleAngle& angle, const TwiddleAnchor& anchor, int j,
                           double (*out)[2])
    {
        TwiddleKernel<V, typename Width<W>::Integers>::evaluate(first, count, angle, anchor, j, out);
    }

    // What a path of this width runs.
    static constexpr FftKernels kernels() { return {W, kCompiledFor, Width<W>::kShortest, forward, inverse, twiddleRun}; }
};

} // namespace

#endif
