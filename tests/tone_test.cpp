#include "mono8.h"
#include "tone.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"

namespace {

// The first sample, if any, of toneSamples(omega, count) that is not
// toneSample's, or -1.
int firstDifference(float omega, int count)
{
    std::vector<char> samples(static_cast<std::size_t>(count) + 1, 'x');
    toneSamples(omega, count, samples.data());
    for (int i = 0; i < count; ++i)
        if (samples[static_cast<std::size_t>(i)] != toneSample(omega, i))
            return i;
    return samples[static_cast<std::size_t>(count)] == 'x' ? -1 : count;
}

struct ToneCase {
    const char* what;
    float omega;
    int count;
};

class ToneSamples : public testing::TestWithParam<ToneCase> {};

// Every argument the programs give the sine, and a count that leaves a
// few samples past the last whole vector: the same bytes as sinf's, and
// nothing written past count.
TEST_P(ToneSamples, AreSinfsForEveryArgumentOfTheTone)
{
    EXPECT_EQ(firstDifference(GetParam().omega, GetParam().count), -1);
}

INSTANTIATE_TEST_SUITE_P(Programs, ToneSamples, testing::Values(
    ToneCase{"tonegen's and freqmod's 440 Hz", 2763.2f, 224000},
    ToneCase{"tonegen's 261 Hz", 1639.08f, 224000},
    ToneCase{"a count past whole vectors", 2763.2f, 13},
    ToneCase{"fewer samples than a vector", 1639.08f, 3},
    ToneCase{"no samples", 2763.2f, 0},
    ToneCase{"arguments past the vector sine's range", 6.0e7f, 4000},
    ToneCase{"negative arguments", -2763.2f, 4000}),
    RowName());

// The bound that makes the samples exact does not rest on the programs'
// two tones: other tones, up to arguments of 300000, agree as well.
TEST(ToneSamplesOfOtherTones, AreSinfs)
{
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> omega(1.0f, 30000.0f);
    for (int round = 0; round < 40; ++round) {
        const float w = omega(gen);
        EXPECT_EQ(firstDifference(w, 224000), -1) << "omega " << w;
    }
}

} // namespace
