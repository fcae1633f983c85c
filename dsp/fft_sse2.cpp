// The SSE2 path, which every x86-64 processor has: two doubles a vector.
#include "fft_passes.h"

namespace fft_sse2 {
extern const FftKernels kernels = Passes<2>::kernels();
}
