// The tone's samples as tonegen makes them, ten seconds of each of its two
// tones: in vectors (toneSamples), and one sinf a sample (toneSample).
#include <vector>

#include <benchmark/benchmark.h>

#include "mono8.h"
#include "tone.h"

namespace {

const int kSamples = 224000;
const float kOmegas[] = {2763.2f, 1639.08f};

void BM_ToneSamples(benchmark::State& state)
{
    std::vector<char> out(kSamples);
    for (auto _ : state) {
        for (float omega : kOmegas)
            toneSamples(omega, kSamples, out.data());
        benchmark::ClobberMemory();
    }
}

void BM_ToneSampleBySinf(benchmark::State& state)
{
    std::vector<char> out(kSamples);
    for (auto _ : state) {
        for (float omega : kOmegas)
            for (int i = 0; i < kSamples; ++i)
                out[static_cast<std::size_t>(i)] = toneSample(omega, i);
        benchmark::ClobberMemory();
    }
}

} // namespace

BENCHMARK(BM_ToneSamples)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToneSampleBySinf)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
