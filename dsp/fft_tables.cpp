// The twiddle tables that fft keeps between calls.
#include "fft.h"
#include "fft_internal.h"
#include "fft_tables.h"

#include <algorithm>
#include <memory>
#include <mutex>

Twiddles::Twiddles(int N)
{
    const int lastStage = std::min(N / 2, kExpandedStages);
    const std::size_t topDoubles = std::size_t(N);
    const std::size_t expandedDoubles = 4 * std::size_t(2 * lastStage - 2);
    memory = static_cast<double*>(
        allocateOrAbort(allocateBlock, sizeof(double) * (topDoubles + expandedDoubles), "twiddle table", N));
    double (*top)[2] = reinterpret_cast<double (*)[2]>(memory);
    fft_twiddle_table(N, top);
    double* expanded = memory + topDoubles;
    for (int h = 2; h <= lastStage; h *= 2) {
        double* stage = expanded + 4 * (h - 2);
        const int stride = N / (2 * h);
        for (int k = 0; k < h; ++k) {
            const double* w = top[k * stride];
            double* pair = stage + 8 * (k / 2) + 2 * (k % 2);
            pair[0] = w[0];
            pair[1] = w[0];
            pair[4] = w[1];
            pair[5] = -w[1];
        }
    }
    t = {N, top, expanded, lastStage};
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
