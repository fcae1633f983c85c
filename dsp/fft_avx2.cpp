// The transform's AVX2 code, compiled with -mavx2 alone and called only
// where the processor has AVX2.
#include <immintrin.h>

#include "fft_internal.h"
#include "twiddle_kernel.h"

void fft_avx2::evaluateTwiddleRun(int first, int count, const TwiddleAngle& angle, const TwiddleAnchor& anchor, int j,
                                  double (*out)[2])
{
    typedef double Vd __attribute__((vector_size(32)));
    typedef long long Vi __attribute__((vector_size(32)));
    TwiddleKernel<Vd, Vi>::evaluate(first, count, angle, anchor, j, out);
}
