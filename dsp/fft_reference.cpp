// The reference build of fft and ifft: the recursion itself, as plainly as
// it is written, which computes every twiddle factor in every butterfly.
// Linked instead of fft.cpp and fft_tables.cpp, for comparisons.
#include "fft.h"
#include "fft_internal.h"

#include <cstdlib>

void fft_release_tables() {}

void fft(int N, const double (*x)[2], double (*X)[2])
{
    requirePowerOfTwo("fft", N);
    auto scratch = static_cast<double (*)[2]>(
        allocateOrAbort(std::malloc, sizeof(double[2]) * std::size_t(N), "scratch array", N));
    fft_rec(N, 0, 1, x, X, scratch);
    std::free(scratch);
}

// The inverse is the forward transform with the output indices reversed,
// n -> N - n, and divided by N.
void ifft(int N, double (*x)[2], const double (*X)[2])
{
    requirePowerOfTwo("ifft", N);
    fft(N, X, x);
    reverseAndScale(N, x);
}
