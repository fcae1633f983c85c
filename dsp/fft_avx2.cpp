// The AVX2 path, two points per vector: compiled with -mavx2 alone and
// called only where the processor has AVX2.
#include <immintrin.h>

#include "fft_internal.h"
#include "fft_passes.h"
#include "twiddle_kernel.h"

namespace {

// Two points per vector.
struct Avx2 {
    typedef __m256d Vector;
    static constexpr int kPoints = 2;

    static Vector load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, Vector v) { _mm256_storeu_pd(p, v); }
    static Vector add(Vector a, Vector b) { return _mm256_add_pd(a, b); }
    static Vector sub(Vector a, Vector b) { return _mm256_sub_pd(a, b); }
    static Vector mul(Vector a, Vector b) { return _mm256_mul_pd(a, b); }
    static Vector splat(double v) { return _mm256_set1_pd(v); }
    static Vector swapParts(Vector v) { return _mm256_permute_pd(v, 0x5); }
    static Vector reverse(Vector v) { return _mm256_permute2f128_pd(v, v, 1); }
    static void storeLanes(double* at, std::ptrdiff_t step, Vector v)
    {
        _mm_storeu_pd(at, _mm256_castpd256_pd128(v));
        _mm_storeu_pd(at + 2 * step, _mm256_extractf128_pd(v, 1));
    }

    static void expanded(const double* stage, int k, Vector& cs, Vector& sn)
    {
        cs = load(stage + 4 * k);
        sn = load(stage + 4 * k + 4);
    }
    static void broadcast(const double* stage, int k, Vector& cs, Vector& sn)
    {
        const double* pair = stage + 8 * (k >> 1) + 2 * (k & 1);
        cs = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(pair));
        sn = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(pair + 4));
    }
    static void strided(const double (*top)[2], int stride, int k, Vector& cs, Vector& sn)
    {
        const Vector w = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(top[k * stride])),
                                              _mm_loadu_pd(top[(k + 1) * stride]), 1);
        cs = _mm256_unpacklo_pd(w, w);
        sn = _mm256_xor_pd(_mm256_unpackhi_pd(w, w), _mm256_set_pd(-0.0, 0.0, -0.0, 0.0));
    }
};

void twiddleRun(int first, int count, const TwiddleAngle& angle, const TwiddleAnchor& anchor, int j,
                double (*out)[2])
{
    typedef double Vd __attribute__((vector_size(32)));
    typedef long long Vi __attribute__((vector_size(32)));
    TwiddleKernel<Vd, Vi>::evaluate(first, count, angle, anchor, j, out);
}

} // namespace

namespace fft_avx2 {
extern const FftKernels kernels = {Passes<Avx2>::forward, Passes<Avx2>::reverseAndScale, twiddleRun};
}
