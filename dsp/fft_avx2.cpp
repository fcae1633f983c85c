// The AVX2 path, four doubles a vector: compiled with -mavx2 alone and
// called only where the processor has AVX2.
#include "fft_passes.h"

namespace fft_avx2 {
extern const FftKernels kernels = Passes<4>::kernels();
}
