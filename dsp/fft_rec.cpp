/*
 * Checks lengths, computes the forward transform by recursive halving and turns a forward result
 * into an inverse one in place. The caller supplies the scratch array and runs reverseAndScale
 * only after the transform.
 */
#include "fft.h"
#include "fft_internal.h"

#include <cstdio>
#include <cstdlib>

void requirePowerOfTwo(const char* function, int N)
{
    // N & (N - 1) clears the lowest set bit: 12 & 11 leaves 8, so 12 aborts. Length 1 would pass
    // that test, hence N < 2.
    if (N < 2 || (N & (N - 1)) != 0) {
        std::fprintf(stderr, "%s: length %d is not a power of two of at least 2\n", function, N);
        std::abort();
    }
}

void reverseAndScale(int N, double (*x)[2])
{
    const double n = static_cast<double>(N);
    const int half = N / 2;
    for (int part = 0; part < 2; ++part) {
        // Entries 0 and N / 2 are their own mirrors, so they are only scaled; for N = 8 the loop
        // swaps 1-7, 2-6 and 3-5.
        x[0][part] /= n;
        x[half][part] /= n;
    }
    for (int i = 1; i < half; ++i) {
        for (int part = 0; part < 2; ++part) {
            const double t = x[i][part] / n;
            x[i][part] = x[N - i][part] / n;
            x[N - i][part] = t;
        }
    }
}

// Transforms the even-numbered and the odd-numbered points into XX, each
// half with X as its scratch, then combines the two halves into X with one
// butterfly per output pair.
void fft_rec(int N, int offset, int delta, const double (*x)[2], double (*X)[2], double (*XX)[2])
{
    requirePowerOfTwo("fft_rec", N);
    // Halving again would give length 1, which requirePowerOfTwo rejects.
    if (N == 2) {
        const double* a = x[offset];
        const double* b = x[offset + delta];
        const double re0 = a[0], im0 = a[1], re1 = b[0], im1 = b[1];
        X[offset + delta][0] = re0 - re1;
        X[offset + delta][1] = im0 - im1;
        X[offset][0] = re0 + re1;
        X[offset][1] = im0 + im1;
        return;
    }

    const int N2 = N / 2;
    // The halves share both arrays but touch alternate positions of this stride, so neither
    // overwrites the other.
    fft_rec(N2, offset, 2 * delta, x, XX, X);
    fft_rec(N2, offset + delta, 2 * delta, x, XX, X);

    for (int k = 0; k < N2; ++k) {
        // For N = 8, offset 0, delta 1 and k = 1, entries 2 and 3 of XX give outputs 1 and 5.
        const int k00 = offset + k * delta;
        const int k01 = k00 + N2 * delta;
        const int k10 = offset + 2 * k * delta;
        const int k11 = k10 + delta;
        double cs, sn;
        fft_twiddle(k, N, &cs, &sn);
        // Multiplies the odd term by cs - i sn, the forward direction.
        const double tmp0 = cs * XX[k11][0] + sn * XX[k11][1];
        const double tmp1 = cs * XX[k11][1] - sn * XX[k11][0];
        X[k01][0] = XX[k10][0] - tmp0;
        X[k01][1] = XX[k10][1] - tmp1;
        X[k00][0] = XX[k10][0] + tmp0;
        X[k00][1] = XX[k10][1] + tmp1;
    }
}
