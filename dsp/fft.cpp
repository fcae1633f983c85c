// fft and ifft: the length's kept tables, then the kernels of the path.
#include "fft.h"
#include "fft_internal.h"
#include "fft_tables.h"

#include <emmintrin.h>

void fft(int N, const double (*x)[2], double (*X)[2])
{
    requirePowerOfTwo("fft", N);
    if (N == 2) {
        const __m128d a = _mm_loadu_pd(x[0]);
        const __m128d b = _mm_loadu_pd(x[1]);
        _mm_storeu_pd(X[1], _mm_sub_pd(a, b));
        _mm_storeu_pd(X[0], _mm_add_pd(a, b));
        return;
    }
    const std::shared_ptr<const Twiddles> twiddles = twiddlesFor(N);
    if (N < 64)
        fftSmallForward(twiddles->tables(), x, X);
    else
        fftKernels().forward(twiddles->tables(), x, X);
}

void ifft(int N, double (*x)[2], const double (*X)[2])
{
    requirePowerOfTwo("ifft", N);
    fft(N, X, x);
    fftKernels().reverseAndScale(N, x);
}
