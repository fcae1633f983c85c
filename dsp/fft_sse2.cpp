// The SSE2 path, which every x86-64 processor has: one point per vector.
#include <emmintrin.h>

#include "fft_internal.h"
#include "fft_passes.h"
#include "twiddle_kernel.h"

namespace {

struct Sse2 {
    typedef __m128d Vector;
    static constexpr int kPoints = 1;

    static Vector load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, Vector v) { _mm_storeu_pd(p, v); }
    static Vector add(Vector a, Vector b) { return _mm_add_pd(a, b); }
    static Vector sub(Vector a, Vector b) { return _mm_sub_pd(a, b); }
    static Vector mul(Vector a, Vector b) { return _mm_mul_pd(a, b); }
    static Vector splat(double v) { return _mm_set1_pd(v); }
    static Vector swapParts(Vector v) { return _mm_shuffle_pd(v, v, 1); }
    static Vector reverse(Vector v) { return v; }
    static void storeLanes(double* at, std::ptrdiff_t, Vector v) { store(at, v); }

    static void expanded(const double* stage, int k, Vector& cs, Vector& sn)
    {
        const double* pair = stage + 8 * (k >> 1) + 2 * (k & 1);
        cs = load(pair);
        sn = load(pair + 4);
    }
    static void broadcast(const double* stage, int k, Vector& cs, Vector& sn) { expanded(stage, k, cs, sn); }
    static void strided(const double (*top)[2], int stride, int k, Vector& cs, Vector& sn)
    {
        const Vector w = load(top[k * stride]);
        cs = _mm_unpacklo_pd(w, w);
        sn = _mm_xor_pd(_mm_unpackhi_pd(w, w), _mm_set_pd(-0.0, 0.0));
    }
};

void twiddleRun(int first, int count, const TwiddleAngle& angle, const TwiddleAnchor& anchor, int j,
                double (*out)[2])
{
    typedef double Vd __attribute__((vector_size(16)));
    typedef long long Vi __attribute__((vector_size(16)));
    TwiddleKernel<Vd, Vi>::evaluate(first, count, angle, anchor, j, out);
}

} // namespace

void fftSmallForward(const FftTables& t, const double (*x)[2], double (*X)[2])
{
    const int n = t.n;
    const int bits = log2Of(n);
    for (int i = 0; i < n; ++i)
        _mm_storeu_pd(X[reverseBits(i, bits)], _mm_loadu_pd(x[i]));
    for (int s = 0; s < n; s += 2) {
        const __m128d a = _mm_loadu_pd(X[s]);
        const __m128d b = _mm_loadu_pd(X[s + 1]);
        _mm_storeu_pd(X[s], _mm_add_pd(a, b));
        _mm_storeu_pd(X[s + 1], _mm_sub_pd(a, b));
    }
    for (int h = 2; h < n; h *= 2)
        Passes<Sse2>::radix2(X, n, h, Passes<Sse2>::factors(t, h));
}

namespace fft_sse2 {
extern const FftKernels kernels = {Passes<Sse2>::forward, Passes<Sse2>::reverseAndScale, twiddleRun};
}
