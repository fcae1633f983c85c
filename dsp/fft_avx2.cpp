// The AVX2 path, four doubles a vector: compiled with -mavx2 alone and
// called only where the processor has AVX2.
#include "fft_internal.h"
#include "fft_passes.h"
#include "twiddle_kernel.h"

namespace {

void twiddleRun(int first, int count, const TwiddleAngle& angle, const TwiddleAnchor& anchor, int j,
                double (*out)[2])
{
    typedef double Vd __attribute__((vector_size(32)));
    typedef long long Vi __attribute__((vector_size(32)));
    TwiddleKernel<Vd, Vi>::evaluate(first, count, angle, anchor, j, out);
}

} // namespace

namespace fft_avx2 {
extern const FftKernels kernels = {Passes<4>::forward, Passes<4>::inverse, twiddleRun};
}
