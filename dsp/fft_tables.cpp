// The twiddle tables that fft keeps between calls.
#include "fft.h"
#include "fft_internal.h"
#include "fft_tables.h"

#include <memory>
#include <mutex>

// Up to the built-in length, the stages are the built-in ones, since stage
// h holds the same factors at every length; beyond it, the top stage from
// fft_twiddle_table, and the others laid out from it. The first pass's
// factors are entries of the stage of half 8, fft_twiddle(k, 16).
namespace {

FftTables tablesOf(int N, const double* stages)
{
    FftTables t;
    t.n = N;
    t.stages = stages;
    for (int k = 0; k < 2; ++k) {
        t.w4[k][0] = stages[4 * k];
        t.w4[k][1] = stages[kTwiddleGroup + 4 * k];
    }
    for (int k = 0; k < 4; ++k) {
        t.w8[k][0] = stages[2 * k];
        t.w8[k][1] = stages[kTwiddleGroup + 2 * k];
    }
    return t;
}

} // namespace

FftTables builtInTables(int N)
{
    return tablesOf(N, builtInTwiddleStages);
}

Twiddles::Twiddles(int N)
{
    memory = nullptr;
    if (N <= kBuiltInTwiddleLength) {
        t = builtInTables(N);
    } else {
        memory = static_cast<double*>(
            allocateOrAbort(allocateBlock, sizeof(double) * 2 * std::size_t(N - 8), "twiddle table", N));
        fft_twiddle_table(N, reinterpret_cast<double (*)[2]>(memory + 2 * std::size_t(N / 2 - 8)));
        layOutStages(N, memory);
        t = tablesOf(N, memory);
    }
}

Twiddles::~Twiddles()
{
    releaseBlock(memory);
}

namespace {

// The tables of the most recent lengths, shared by the calls that transform
// at those lengths, from any thread.
std::mutex recentMutex;
std::shared_ptr<const Twiddles> recent[2];

} // namespace

std::shared_ptr<const Twiddles> twiddlesFor(int N)
{
    {
        std::lock_guard<std::mutex> lock(recentMutex);
        if (recent[0] && recent[0]->tables().n == N)
            return recent[0];
        if (recent[1] && recent[1]->tables().n == N) {
            recent[0].swap(recent[1]);
            return recent[0];
        }
    }
    auto made = std::make_shared<const Twiddles>(N);
    std::lock_guard<std::mutex> lock(recentMutex);
    recent[1] = recent[0];
    recent[0] = made;
    return made;
}

void fft_release_tables()
{
    std::lock_guard<std::mutex> lock(recentMutex);
    recent[0].reset();
    recent[1].reset();
}
