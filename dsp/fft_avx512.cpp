// The AVX-512 path, eight doubles a vector: compiled with the flags of
// AVX-512F, DQ and VL alone and called only where the processor has them.
#include "fft_passes.h"

namespace fft_avx512 {
extern const FftKernels kernels = Passes<8>::kernels();
}
