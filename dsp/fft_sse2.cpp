// The SSE2 path, which every x86-64 processor has: two doubles a vector.
#include "fft_internal.h"
#include "fft_passes.h"
#include "twiddle_kernel.h"

namespace {

void twiddleRun(int first, int count, const TwiddleAngle& angle, const TwiddleAnchor& anchor, int j,
                double (*out)[2])
{
    typedef double Vd __attribute__((vector_size(16)));
    typedef long long Vi __attribute__((vector_size(16)));
    TwiddleKernel<Vd, Vi>::evaluate(first, count, angle, anchor, j, out);
}

} // namespace

namespace fft_sse2 {
extern const FftKernels kernels = {Passes<2>::forward, Passes<2>::inverse, twiddleRun};
}
