// Two versions of the passes of the AVX-512 path against each other, in
// one process, taking turns, so that the noise of a shared machine falls on
// both alike: A/fft_passes.h and B/fft_passes.h (each with its own
// vector_lanes.h) under the folder that bench/fft_ab.sh builds it in.
//
//     fft_ab [--mode M] [--rounds N] [--reps R] [--thrash MiB] [POINTS ...]
//
// Mode 0 times fft + ifft of each version, 1 the first pass alone, 2 the
// radix-8 sweep of halves 8-32, 3 the radix-4 sweep of halves 8-16, 6 the
// forward transform, 7 the inverse one. Times are in units of eight chains
// of additions (two a cycle), as fft_budget's; B/A is the median over
// rounds of B's time over A's in the same round. --thrash writes that many
// MiB between turns, so that each turn starts with its arrays out of the
// caches, as among the contenders of fft_anchors.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <immintrin.h>

#include "addition_unit.h"
#include "fft.h"
#include "fft_internal.h"
#include "fft_tables.h"
#include "twiddle_kernel.h"

namespace va {
#include "A/fft_passes.h"
}
namespace vb {
#include "B/fft_passes.h"
}

namespace {

template <class P, class Stage>
void run(int mode, const FftTables& t, Stage stage, const double (*x)[2], double (*X)[2], double (*y)[2])
{
    const int n = t.n;
    double* d = &X[0][0];
    switch (mode) {
    case 1:
        P::firstPass(t, x, d);
        break;
    case 2:
        P::template radix8<false>(d, n, 8, stage(t, 8), stage(t, 16), stage(t, 32));
        break;
    case 3:
        P::template radix4<false>(d, n, 8, stage(t, 8), stage(t, 16));
        break;
    case 6:
        P::forward(t, x, X);
        break;
    case 7:
        P::inverse(t, y, X);
        break;
    default:
        P::forward(t, x, X);
        P::inverse(t, y, X);
    }
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 31, mode = 0, reps = 0;
    std::size_t thrash = 0;
    std::vector<int> lengths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mode") == 0 && i + 1 < argc)
            mode = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--thrash") == 0 && i + 1 < argc)
            thrash = static_cast<std::size_t>(std::atoi(argv[++i])) << 20;
        else
            lengths.push_back(std::atoi(argv[i]));
    }
    if (lengths.empty())
        lengths = {1024, 4096, 16384};
    std::vector<char> junk(thrash + 64);
    for (int n : lengths) {
        std::shared_ptr<const Twiddles> kept = n > kBuiltInTwiddleLength ? twiddlesFor(n) : nullptr;
        const FftTables t = kept ? kept->tables() : builtInTables(n);
        const fft_array x = fft_make_array(n), X = fft_make_array(n), y = fft_make_array(n);
        for (int i = 0; i < n; ++i) {
            x[i][0] = (i * 37) % 255 - 128;
            x[i][1] = (i * 11) % 7 - 3;
        }
        const int calls = reps ? reps : std::max(1, 300000 / n);
        std::vector<double> a, b, ratio;
        for (int r = 0; r < rounds; ++r) {
            double time[2];
            for (int turn = 0; turn < 2; ++turn) {
                const int which = (turn + r) % 2;
                for (std::size_t q = 0; q < thrash; q += 64)
                    junk[q] = static_cast<char>(junk[q] + 1);
                asm volatile("" ::"r"(junk.data()) : "memory");
                const double u = additionUnit();
                const double start = secondsNow();
                for (int m = 0; m < calls; ++m) {
                    if (which == 0)
                        run<va::Passes<8>>(mode, t, va::fftStage, x.get(), X.get(), y.get());
                    else
                        run<vb::Passes<8>>(mode, t, vb::fftStage, x.get(), X.get(), y.get());
                }
                time[which] = (secondsNow() - start) / calls / u;
            }
            a.push_back(time[0]);
            b.push_back(time[1]);
            ratio.push_back(time[1] / time[0]);
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        std::printf("%8d  A %10.0f  B %10.0f units  B/A %.3f\n", n, median(a), median(b), median(ratio));
        std::fflush(stdout);
    }
    return 0;
}
