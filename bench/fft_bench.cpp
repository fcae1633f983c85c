// fft + ifft at the programs' lengths: the fast path with a reused and with
// a fresh twiddle table, the reference recursion, and FFTW 3 (an ESTIMATE
// plan) as a yardstick.
#include <array>
#include <cstdlib>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include "fft.h"

namespace {

struct Arrays {
    explicit Arrays(int n) : x(n), X(n), y(n), scratch(n)
    {
        std::mt19937 gen(1);
        std::uniform_int_distribution<int> sample(-128, 127);
        for (auto& p : x)
            p = {static_cast<double>(sample(gen)), 0.0};
    }
    static double (*at(std::vector<std::array<double, 2>>& v))[2]
    {
        return reinterpret_cast<double (*)[2]>(v.data());
    }
    std::vector<std::array<double, 2>> x, X, y, scratch;
};

// The fast path, with the twiddle table kept from the previous call
// (fresh = 0) or computed afresh in every iteration (fresh = 1).
void BM_Fast(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const bool fresh = state.range(1) != 0;
    Arrays a(n);
    for (auto _ : state) {
        if (fresh)
            fft_release_tables();
        fft(n, Arrays::at(a.x), Arrays::at(a.X));
        ifft(n, Arrays::at(a.y), Arrays::at(a.X));
        benchmark::ClobberMemory();
    }
}

// The reference computes every twiddle factor afresh in every butterfly.
void BM_ReferenceRecursion(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    Arrays a(n);
    for (auto _ : state) {
        fft_rec(n, 0, 1, Arrays::at(a.x), Arrays::at(a.X), Arrays::at(a.scratch));
        fft_rec(n, 0, 1, Arrays::at(a.X), Arrays::at(a.y), Arrays::at(a.scratch));
        benchmark::ClobberMemory();
    }
}

void BM_Fftw3Estimate(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    Arrays a(n);
    fftw_complex* in = fftw_alloc_complex(n);
    fftw_complex* spectrum = fftw_alloc_complex(n);
    fftw_complex* out = fftw_alloc_complex(n);
    fftw_plan forward = fftw_plan_dft_1d(n, in, spectrum, FFTW_FORWARD, FFTW_ESTIMATE);
    fftw_plan backward = fftw_plan_dft_1d(n, spectrum, out, FFTW_BACKWARD, FFTW_ESTIMATE);
    for (int i = 0; i < n; ++i) {
        in[i][0] = a.x[i][0];
        in[i][1] = a.x[i][1];
    }
    for (auto _ : state) {
        fftw_execute(forward);
        fftw_execute(backward);
        benchmark::ClobberMemory();
    }
    fftw_destroy_plan(forward);
    fftw_destroy_plan(backward);
    fftw_free(in);
    fftw_free(spectrum);
    fftw_free(out);
}

} // namespace

BENCHMARK(BM_Fast)->ArgNames({"points", "fresh"})->ArgsProduct({{65536, 131072}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fftw3Estimate)->Arg(65536)->Arg(131072)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceRecursion)->Arg(65536)->Arg(131072)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
