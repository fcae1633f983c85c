// fft and ifft: the length's kept tables, then the kernels of the path, or
// for the shortest lengths the butterflies one by one.
#include "fft.h"
#include "fft_internal.h"
#include "fft_tables.h"

namespace {

int reverseBits(int i, int bits)
{
    int r = 0;
    for (int b = 0; b < bits; ++b) {
        r = (r << 1) | (i & 1);
        i >>= 1;
    }
    return r;
}

// The transform of the lengths shorter than the path's kernels take: the
// bit-reversed copy, then stage after stage.
void shortForward(int n, const FftTables* t, const double (*x)[2], double (*X)[2])
{
    const int bits = __builtin_ctz(static_cast<unsigned>(n));
    for (int i = 0; i < n; ++i) {
        const int r = reverseBits(i, bits);
        X[r][0] = x[i][0];
        X[r][1] = x[i][1];
    }
    for (int s = 0; s < n; s += 2) {
        const double re0 = X[s][0], im0 = X[s][1], re1 = X[s + 1][0], im1 = X[s + 1][1];
        X[s + 1][0] = re0 - re1;
        X[s + 1][1] = im0 - im1;
        X[s][0] = re0 + re1;
        X[s][1] = im0 + im1;
    }
    for (int h = 2; h < n; h *= 2) {
        for (int s = 0; s < n; s += 2 * h) {
            for (int k = 0; k < h; ++k) {
                double cs, sn;
                if (h == 2) {
                    cs = t->w4[k][0];
                    sn = t->w4[k][1];
                } else if (h == 4) {
                    cs = t->w8[k][0];
                    sn = t->w8[k][1];
                } else {
                    const double* group = t->stages + 2 * (h - 8) + 2 * (k - k % kTwiddleGroup);
                    cs = group[k % kTwiddleGroup];
                    sn = group[kTwiddleGroup + k % kTwiddleGroup];
                }
                double* e = X[s + k];
                double* o = X[s + k + h];
                const double tmp0 = cs * o[0] + sn * o[1];
                const double tmp1 = cs * o[1] - sn * o[0];
                o[0] = e[0] - tmp0;
                o[1] = e[1] - tmp1;
                e[0] = e[0] + tmp0;
                e[1] = e[1] + tmp1;
            }
        }
    }
}

} // namespace

namespace {

void forwardWith(const FftTables& tables, const double (*x)[2], double (*X)[2])
{
    const FftKernels& kernels = fftKernels();
    if (tables.n < kernels.shortest)
        shortForward(tables.n, &tables, x, X);
    else
        kernels.forward(tables, x, X);
}

} // namespace

// Up to the built-in length the tables are on the stack, which spares the
// lock and the counts of the kept ones: a tenth of the time of 1024 points.
void fft(int N, const double (*x)[2], double (*X)[2])
{
    requirePowerOfTwo("fft", N);
    if (N == 2) {
        shortForward(N, nullptr, x, X);
        return;
    }
    if (N <= kBuiltInTwiddleLength) {
        forwardWith(builtInTables(N), x, X);
        return;
    }
    const std::shared_ptr<const Twiddles> twiddles = twiddlesFor(N);
    forwardWith(twiddles->tables(), x, X);
}

// The inverse is the forward transform with the output indices reversed,
// n -> N - n, and divided by N; the paths fold that into their last sweep.
void ifft(int N, double (*x)[2], const double (*X)[2])
{
    requirePowerOfTwo("ifft", N);
    const FftKernels& kernels = fftKernels();
    if (N >= kernels.shortest) {
        if (N <= kBuiltInTwiddleLength)
            kernels.inverse(builtInTables(N), x, X);
        else
            kernels.inverse(twiddlesFor(N)->tables(), x, X);
        return;
    }
    fft(N, X, x);
    reverseAndScale(N, x);
}
