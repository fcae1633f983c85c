// fft + ifft with the tables kept, on the default path, against the fastest
// transforms this machine has, where they are installed: FFTW 3 built with
// its AVX-512 codelets (EXHAUSTIVE plans up to 131072 points, PATIENT
// beyond, its wisdom kept in a file) and MKL's DFTI, sequential. Each is
// named where it is missing. Beside them, two floors measured on this
// machine: the additions floor, 2 N log2 N additions a transform at the
// vector additions this core does in a second (timed with eight independent
// chains), and the memory floor, transforms that read and write their arrays
// in two passes (a copy into the output, then the output read and written
// again in place), on arrays as many and as long as those of fft + ifft.
//
//     fft_anchors [--wisdom FILE] [--rounds N] [POINTS ...]
//
// Rounds alternate the contenders; for each length it prints the median over
// rounds of each one's microseconds per fft + ifft and of this transform's
// time over the other's (below 1: this transform is faster). Pin it to one
// core (taskset -c N). On AMD processors MKL takes a generic branch unless
// its processor check is answered "Intel"; the line it prints says which
// branch it took.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#ifdef HAVE_FFTW_ANCHOR
#include <fftw3.h>
#endif
#ifdef HAVE_MKL_ANCHOR
#include <mkl_dfti.h>
#include <mkl_service.h>
#endif

#include "addition_unit.h"
#include "fft.h"

namespace {

struct Contender {
    Contender(std::string name, std::function<void()> run) : name(std::move(name)), run(std::move(run)) {}
    std::string name;
    std::function<void()> run;
    std::vector<double> times, ratios;
};

std::vector<double> sampleInput(int n)
{
    std::mt19937 gen(1);
    std::uniform_int_distribution<int> sample(-128, 127);
    std::vector<double> x(2 * static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i)
        x[2 * static_cast<std::size_t>(i)] = sample(gen);
    return x;
}

// Vector additions a second on this core, eight independent chains of
// additions of its widest vectors, 8 doubles with AVX-512, else 4 with
// AVX2, else 2 (two a cycle where the processor adds two vectors a cycle);
// returned as double additions a second. The clock, from a chain of
// dependent integer additions (one a cycle).
const long kAddTurns = 20000000;

__attribute__((target("avx512f"))) double wideAdds()
{
    long left = kAddTurns;
    const double start = secondsNow();
    asm volatile(ADDITION_CHAINS("zmm") : "+r"(left)::ADDITION_CHAINS_CLOBBERS);
    return 8.0 * 8 * kAddTurns / (secondsNow() - start);
}

__attribute__((target("avx2"))) double narrowAdds()
{
    long left = kAddTurns;
    const double start = secondsNow();
    asm volatile(ADDITION_CHAINS("ymm") : "+r"(left)::ADDITION_CHAINS_CLOBBERS);
    return 8.0 * 4 * kAddTurns / (secondsNow() - start);
}

double sse2Adds()
{
    long left = kAddTurns;
    const double start = secondsNow();
    // The chains start from zero after the clock's call, as in
    // ADDITION_CHAINS, with the instructions of SSE2.
    asm volatile("xorpd %%xmm0, %%xmm0\n\txorpd %%xmm1, %%xmm1\n\txorpd %%xmm2, %%xmm2\n\txorpd %%xmm3, %%xmm3\n\t"
                 "xorpd %%xmm4, %%xmm4\n\txorpd %%xmm5, %%xmm5\n\txorpd %%xmm6, %%xmm6\n\txorpd %%xmm7, %%xmm7\n\t"
                 "xorpd %%xmm8, %%xmm8\n\t"
                 "1:\n\taddpd %%xmm8, %%xmm0\n\taddpd %%xmm8, %%xmm1\n\taddpd %%xmm8, %%xmm2\n\t"
                 "addpd %%xmm8, %%xmm3\n\taddpd %%xmm8, %%xmm4\n\taddpd %%xmm8, %%xmm5\n\t"
                 "addpd %%xmm8, %%xmm6\n\taddpd %%xmm8, %%xmm7\n\tsub $1, %0\n\tjnz 1b"
                 : "+r"(left)::ADDITION_CHAINS_CLOBBERS);
    return 8.0 * 2 * kAddTurns / (secondsNow() - start);
}

double doubleAddsPerSecond(int& lanes)
{
    __builtin_cpu_init();
    lanes = __builtin_cpu_supports("avx512f") ? 8 : __builtin_cpu_supports("avx2") ? 4 : 2;
    return lanes == 8 ? wideAdds() : lanes == 4 ? narrowAdds() : sse2Adds();
}

double clockHz()
{
    const long turns = 100000000;
    long left = turns, sum = 0;
    const double start = secondsNow();
    asm volatile("1:\n\tadd $1, %1\n\tadd $1, %1\n\tadd $1, %1\n\tadd $1, %1\n\tsub $4, %0\n\tjnz 1b"
                 : "+r"(left), "+r"(sum));
    return turns / (secondsNow() - start);
}

// The memory floor of fft + ifft of n points, with the arrays of the
// transforms: for each, the input copied into the output, then the output
// read and written in place.
struct MemoryFloor {
    explicit MemoryFloor(int n) : n(n), x(fft_make_array(n)), X(fft_make_array(n)), y(fft_make_array(n)) {}
    void run()
    {
        const std::size_t bytes = sizeof(fft_complex) * static_cast<std::size_t>(n);
        std::memcpy(X.get(), x.get(), bytes);
        pass(&X[0][0], 2 * static_cast<std::size_t>(n));
        std::memcpy(y.get(), X.get(), bytes);
        pass(&y[0][0], 2 * static_cast<std::size_t>(n));
        asm volatile("" ::"r"(X.get()), "r"(y.get()) : "memory");
    }
    __attribute__((target_clones("avx512f", "avx2", "default"), noinline)) static void pass(double* a,
                                                                                           std::size_t count)
    {
        // Adding 0 keeps every value but -0, and the compiler may not leave
        // it out, as it may a multiplication by 1.
        for (std::size_t i = 0; i < count; ++i)
            a[i] = a[i] + 0.0;
    }
    int n;
    fft_array x, X, y;
};

} // namespace

int main(int argc, char** argv)
{
    std::string wisdom = "fftw_avx512_wisdom.txt";
    int rounds = 31;
    std::vector<int> lengths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--wisdom") == 0 && i + 1 < argc)
            wisdom = argv[++i];
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else
            lengths.push_back(std::atoi(argv[i]));
    }
    if (lengths.empty())
        lengths = {1024, 4096, 16384, 65536, 131072, 1 << 20};

    std::printf("this transform: path %s\n", fft_path_name(fft_current_path()));
#ifdef HAVE_FFTW_ANCHOR
    std::printf("FFTW with AVX-512: %s", fftw_version);
    if (fftw_import_wisdom_from_filename(wisdom.c_str()))
        std::printf(", wisdom read from %s", wisdom.c_str());
    std::printf("\n");
#else
    std::printf("FFTW with AVX-512: not installed (configure with -DFFT_ANCHORS=FOLDER, see bench/README.md)\n");
#endif
#ifdef HAVE_MKL_ANCHOR
    {
        char version[256];
        mkl_get_version_string(version, sizeof version);
        const int branch = mkl_cbwr_get_auto_branch();
        std::printf("MKL: %s, branch %s\n", version,
                    branch >= MKL_CBWR_AVX512 ? "AVX-512"
                    : branch == MKL_CBWR_AVX2 ? "AVX2"
                                              : "generic (preload the shim that answers \"Intel\")");
    }
#else
    std::printf("MKL: not installed (libmkl-dev)\n");
#endif
    int lanes = 0;
    const double adds = doubleAddsPerSecond(lanes);
    const double hz = clockHz();
    std::printf("clock %.2f GHz (dependent integer additions); %.1f G double additions a second, %.2f vectors of %d "
                "a cycle\n",
                hz / 1e9, adds / 1e9, adds / lanes / hz, lanes);
    std::printf("%8s %24s %18s %18s %18s %18s\n", "points", "this transform us", "FFTW-AVX512 ratio", "MKL ratio",
                "adds floor ratio", "memory floor ratio");

    for (int n : lengths) {
        std::vector<Contender> all;
        fft_array x(fft_make_array(n)), X(fft_make_array(n)), y(fft_make_array(n));
        const std::vector<double> input = sampleInput(n);
        std::memcpy(x.get(), input.data(), input.size() * sizeof(double));
        all.emplace_back("this", [&] {
                           fft(n, x.get(), X.get());
                           ifft(n, y.get(), X.get());
                       });
#ifdef HAVE_FFTW_ANCHOR
        fftw_complex* fin = fftw_alloc_complex(n);
        fftw_complex* fmid = fftw_alloc_complex(n);
        fftw_complex* fout = fftw_alloc_complex(n);
        const unsigned flags = n <= 131072 ? FFTW_EXHAUSTIVE : FFTW_PATIENT;
        fftw_plan forward = fftw_plan_dft_1d(n, fin, fmid, FFTW_FORWARD, flags);
        fftw_plan backward = fftw_plan_dft_1d(n, fmid, fout, FFTW_BACKWARD, flags);
        fftw_export_wisdom_to_filename(wisdom.c_str());
        std::memcpy(fin, input.data(), input.size() * sizeof(double));
        all.emplace_back("fftw", [&] {
                           fftw_execute(forward);
                           fftw_execute(backward);
                       });
#endif
#ifdef HAVE_MKL_ANCHOR
        DFTI_DESCRIPTOR_HANDLE descriptor = nullptr;
        fft_array min(fft_make_array(n)), mmid(fft_make_array(n)), mout(fft_make_array(n));
        std::memcpy(min.get(), input.data(), input.size() * sizeof(double));
        bool mkl = DftiCreateDescriptor(&descriptor, DFTI_DOUBLE, DFTI_COMPLEX, 1, static_cast<MKL_LONG>(n)) == 0 &&
                   DftiSetValue(descriptor, DFTI_PLACEMENT, DFTI_NOT_INPLACE) == 0 &&
                   DftiSetValue(descriptor, DFTI_BACKWARD_SCALE, 1.0 / n) == 0 &&
                   DftiSetValue(descriptor, DFTI_THREAD_LIMIT, 1) == 0 && DftiCommitDescriptor(descriptor) == 0;
        if (mkl)
            all.emplace_back("mkl", [&] {
                               DftiComputeForward(descriptor, min.get(), mmid.get());
                               DftiComputeBackward(descriptor, mmid.get(), mout.get());
                           });
        else
            std::printf("%8d MKL: no descriptor\n", n);
#endif
        MemoryFloor memory(n);
        all.emplace_back("memory", [&] { memory.run(); });

        for (Contender& c : all)
            for (int r = 0; r < 3; ++r)
                c.run();
        const double start = secondsNow();
        all[0].run();
        const int reps = std::max(1, static_cast<int>(2e-3 / std::max(secondsNow() - start, 1e-9)));
        for (int r = 0; r < rounds; ++r) {
            std::vector<double> t(all.size());
            for (std::size_t j = 0; j < all.size(); ++j) {
                const std::size_t k = (j + static_cast<std::size_t>(r)) % all.size();
                const double begin = secondsNow();
                for (int m = 0; m < reps; ++m)
                    all[k].run();
                t[k] = (secondsNow() - begin) / reps;
            }
            for (std::size_t k = 0; k < all.size(); ++k) {
                all[k].times.push_back(t[k] * 1e6);
                all[k].ratios.push_back(t[0] / t[k]);
            }
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        auto ratioOf = [&](const char* name) {
            for (const Contender& c : all)
                if (c.name == name)
                    return median(c.ratios);
            return std::nan("");
        };
        const double ours = median(all[0].times);
        const double addsFloor = 2 * 2.0 * n * std::log2(static_cast<double>(n)) / adds * 1e6;
        auto show = [](double ratio) {
            char text[32];
            if (std::isnan(ratio))
                std::snprintf(text, sizeof text, "-");
            else
                std::snprintf(text, sizeof text, "%.3f", ratio);
            return std::string(text);
        };
        std::printf("%8d %24.2f %18s %18s %18.2f %18.2f\n", n, ours, show(ratioOf("fftw")).c_str(),
                    show(ratioOf("mkl")).c_str(), ours / addsFloor, ratioOf("memory"));
        std::fflush(stdout);
#ifdef HAVE_FFTW_ANCHOR
        fftw_destroy_plan(forward);
        fftw_destroy_plan(backward);
        fftw_free(fin);
        fftw_free(fmid);
        fftw_free(fout);
#endif
#ifdef HAVE_MKL_ANCHOR
        if (descriptor != nullptr)
            DftiFreeDescriptor(&descriptor);
#endif
    }
    return 0;
}
