#include "fft_internal.h"

#include <algorithm>
#include <cstddef>

// The lower stages take every (N / 2h)-th entry of the top, entry k of stage
// h having the bits of entry k N / (2h) of the top; then the top is laid out
// as the others, a group of entries at a time, in place.
void layOutStages(int N, double* stages)
{
    const double (*top)[2] = reinterpret_cast<const double (*)[2]>(stages + 2 * std::size_t(N / 2 - 8));
    for (int h = 8; h < N / 2; h *= 2) {
        double* stage = stages + 2 * std::size_t(h - 8);
        const int stride = N / (2 * h);
        for (int k = 0; k < h; ++k) {
            double* group = stage + 2 * (k - k % kTwiddleGroup);
            group[k % kTwiddleGroup] = top[k * stride][0];
            group[kTwiddleGroup + k % kTwiddleGroup] = top[k * stride][1];
        }
    }
    double* topStage = stages + 2 * std::size_t(N / 2 - 8);
    for (int k = 0; k < N / 2; k += kTwiddleGroup) {
        double group[2 * kTwiddleGroup];
        for (int i = 0; i < kTwiddleGroup; ++i) {
            group[i] = topStage[2 * (k + i)];
            group[kTwiddleGroup + i] = topStage[2 * (k + i) + 1];
        }
        std::copy(group, group + 2 * kTwiddleGroup, topStage + 2 * k);
    }
}
