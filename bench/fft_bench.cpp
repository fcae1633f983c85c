// fft + ifft at the programs' lengths and others: on each vector path,
// with the twiddle table kept from the previous call or computed afresh; the
// twiddle table alone, fast and by its definition (one long double sine and
// cosine an entry); the reference recursion; and FFTW 3 as a yardstick, with
// an ESTIMATE and a MEASURE plan (fftw_best compares with its best plans).
#include <array>
#include <cstdlib>
#include <random>
#include <string>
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

// Takes the vector path of the benchmark's argument, a path's number, or
// skips the benchmark where the processor lacks it.
bool usePath(benchmark::State& state, int64_t row)
{
    const int path = static_cast<int>(row);
    state.SetLabel(fft_path_name(path));
    if (fft_use_path(path))
        return true;
    state.SkipWithError((std::string("this processor has no ") + fft_path_name(path)).c_str());
    return false;
}

// Every path's number.
std::vector<int64_t> allPaths()
{
    std::vector<int64_t> rows;
    for (int row = 0; row < fft_path_count(); ++row)
        rows.push_back(row);
    return rows;
}

// The fast path, with the twiddle table kept from the previous call
// (fresh = 0) or made afresh in every iteration (fresh = 1), which computes
// it only beyond the built-in tables' 2^17 points.
void BM_Fast(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const bool fresh = state.range(1) != 0;
    if (!usePath(state, state.range(2)))
        return;
    Arrays a(n);
    for (auto _ : state) {
        if (fresh)
            fft_release_tables();
        fft(n, Arrays::at(a.x), Arrays::at(a.X));
        ifft(n, Arrays::at(a.y), Arrays::at(a.X));
        benchmark::ClobberMemory();
    }
}

// The table of the top stage alone, into memory already touched.
void BM_TwiddleTable(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    if (!usePath(state, state.range(1)))
        return;
    std::vector<std::array<double, 2>> table(static_cast<std::size_t>(n / 2));
    for (auto _ : state) {
        fft_twiddle_table(n, reinterpret_cast<double (*)[2]>(table.data()));
        benchmark::ClobberMemory();
    }
}

// The same table by its definition: N/2 calls of fft_twiddle.
void BM_TwiddleDefinition(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<std::array<double, 2>> table(static_cast<std::size_t>(n / 2));
    for (auto _ : state) {
        for (int k = 0; k < n / 2; ++k)
            fft_twiddle(k, n, &table[k][0], &table[k][1]);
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

// measure = 0: an ESTIMATE plan; 1: a MEASURE plan, made before the timing.
void BM_Fftw3(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const unsigned flags = state.range(1) != 0 ? FFTW_MEASURE : FFTW_ESTIMATE;
    Arrays a(n);
    // Plans of every kind use what earlier plans of the process measured.
    fftw_forget_wisdom();
    fftw_complex* in = fftw_alloc_complex(n);
    fftw_complex* spectrum = fftw_alloc_complex(n);
    fftw_complex* out = fftw_alloc_complex(n);
    fftw_plan forward = fftw_plan_dft_1d(n, in, spectrum, FFTW_FORWARD, flags);
    fftw_plan backward = fftw_plan_dft_1d(n, spectrum, out, FFTW_BACKWARD, flags);
    // A MEASURE plan overwrites its arrays while it is made.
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

BENCHMARK(BM_Fast)
    ->ArgNames({"points", "fresh", "path"})
    ->ArgsProduct({{1024, 4096, 16384, 65536, 131072, 1 << 20}, {0, 1}, allPaths()})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fftw3)->ArgNames({"points", "measure"})->ArgsProduct({{65536, 131072}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwiddleTable)->ArgNames({"points", "path"})->ArgsProduct({{65536, 131072}, allPaths()})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwiddleDefinition)->ArgName("points")->Arg(65536)->Arg(131072)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceRecursion)->Arg(65536)->Arg(131072)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
