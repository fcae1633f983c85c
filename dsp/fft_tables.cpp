// The twiddle tables that fft keeps between calls.
#include "fft.h"
#include "fft_internal.h"
#include "fft_tables.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

// Entries k .. k + kTwiddleGroup - 1 of a stage, from a multiple of
// kTwiddleGroup: their cosines then their sines.
double* stageGroup(double* stage, int k)
{
    return stage + 2 * k;
}

} // namespace

// The top stage, N / 2 pairs, from the built-in factors or from
// fft_twiddle_table, in that stage's own place; the lower stages take every (N / 2h)-th of its entries, entry k of
// stage h having the bits of entry k N / (2h) of the top. Then the top is
// laid out as the others, a group of entries at a time, in place.
Twiddles::Twiddles(int N)
{
    t.n = N;
    t.stages = nullptr;
    memory = nullptr;
    double local[4][2];
    double (*top)[2] = local;
    if (N >= 16) {
        memory = static_cast<double*>(
            allocateOrAbort(allocateBlock, sizeof(double) * 2 * std::size_t(N - 8), "twiddle table", N));
        t.stages = memory;
        top = reinterpret_cast<double (*)[2]>(memory + 2 * std::size_t(N / 2 - 8));
    }
    if (N <= kBuiltInTwiddleLength) {
        const int stride = kBuiltInTwiddleLength / N;
        for (int k = 0; k < N / 2; ++k)
            std::copy(builtInTwiddles[k * stride], builtInTwiddles[k * stride] + 2, top[k]);
    } else {
        fft_twiddle_table(N, top);
    }
    for (int k = 0; k < 2; ++k)
        std::copy(top[k * (N / 4)], top[k * (N / 4)] + 2, t.w4[k]);
    for (int k = 0; k < 4 && N >= 8; ++k)
        std::copy(top[k * (N / 8)], top[k * (N / 8)] + 2, t.w8[k]);
    if (N < 16)
        return;
    for (int h = 8; h < N / 2; h *= 2) {
        double* stage = memory + 2 * std::size_t(h - 8);
        const int stride = N / (2 * h);
        for (int k = 0; k < h; ++k) {
            double* group = stageGroup(stage, k - k % kTwiddleGroup);
            group[k % kTwiddleGroup] = top[k * stride][0];
            group[kTwiddleGroup + k % kTwiddleGroup] = top[k * stride][1];
        }
    }
    for (int k = 0; k < N / 2; k += kTwiddleGroup) {
        double group[2 * kTwiddleGroup];
        for (int i = 0; i < kTwiddleGroup; ++i) {
            group[i] = top[k + i][0];
            group[kTwiddleGroup + i] = top[k + i][1];
        }
        std::copy(group, group + 2 * kTwiddleGroup, stageGroup(&top[0][0], k));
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
