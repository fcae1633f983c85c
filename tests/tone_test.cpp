#include "mono8.h"
#include "tone.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "vector_path_names.h"

namespace {

// What sinf gives in this test (the build links it in place of the
// library's): the library's value, or the lowest or the highest float within
// one unit of the last place of the exact sine, the bound the library
// promises; and the arguments it was asked for, where they are collected.
enum class Sinf { library, lowestInBound, highestInBound };
Sinf sinfGives = Sinf::library;
std::vector<float>* sinfArguments = nullptr;

float endOfTheBound(float x, int side)
{
    const long double exact = std::sin(static_cast<long double>(x));
    const long double unit = std::ldexp(1.0L, std::max(std::ilogb(exact), -126) - 23);
    const long double end = exact + side * unit;
    float f = static_cast<float>(end);
    if (side > 0 && f > end)
        f = std::nextafter(f, -INFINITY);
    if (side < 0 && f < end)
        f = std::nextafter(f, INFINITY);
    return f;
}

} // namespace

extern "C" float __real_sinf(float x);
extern "C" float __wrap_sinf(float x)
{
    if (sinfArguments != nullptr)
        sinfArguments->push_back(x);
    switch (sinfGives) {
    case Sinf::lowestInBound:
        return endOfTheBound(x, -1);
    case Sinf::highestInBound:
        return endOfTheBound(x, 1);
    case Sinf::library:
        break;
    }
    return __real_sinf(x);
}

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

const long double kPi = 3.141592653589793238462643383279502884L;

// The floats from `before` below the float nearest to x to `after` above it.
void addFloatsAround(long double x, int before, int after, std::vector<float>& out)
{
    float f = static_cast<float>(x);
    for (int i = 0; i < before; ++i)
        f = std::nextafter(f, -INFINITY);
    for (int i = 0; i <= before + after; ++i, f = std::nextafter(f, INFINITY))
        out.push_back(f);
}

// The vector sine keeps its bound where its error is largest: at every float
// of the last 2^17 below 2^20, where the reduction leaves most, and around
// every odd multiple of pi / 2 up to 2^20, where the series leaves out most,
// and every multiple of pi, where the rest changes sign.
TEST(ToneSine, StaysWithin2ToTheMinus36OfTheSineWhereItsErrorIsLargest)
{
    std::vector<float> arguments;
    for (float x = 0x1p20f - 0x1p17f; x < 0x1p20f; x = std::nextafter(x, INFINITY))
        arguments.push_back(x);
    for (int half = 0; half * kPi / 2 < 0x1p20L; ++half)
        addFloatsAround(half * kPi / 2, half == 0 ? 0 : 4, 4, arguments);
    long double worst = 0;
    float at = 0;
    for (float x : arguments) {
        if (x >= 0x1p20f)
            continue;
        const long double error = std::fabs(toneSine(x) - std::sin(static_cast<long double>(x)));
        if (error > worst) {
            worst = error;
            at = x;
        }
    }
    EXPECT_LE(worst, 0x1p-36L) << "at " << at << ", over " << arguments.size() << " arguments";
}

// The smallest float from which toneLevel's arithmetic gives step, or more.
float stepFrom(int step)
{
    float low = -1.0f, high = 1.0f;
    const auto levelOf = [](float f) { return static_cast<int>(10.0f * (1.0f + f)); };
    while (std::nextafter(low, INFINITY) < high) {
        const float middle = low + (high - low) / 2;
        (levelOf(middle) >= step ? high : low) = middle;
    }
    return levelOf(low) >= step ? low : high;
}

// Arguments whose sine lies at a step between two samples, from 0 up to
// 2^20 and on past it: around both arguments of each turn where the sine
// crosses each step, every turn below 2^13 and one turn in 29 beyond, the
// float nearest the crossing and the four on each side.
std::vector<float> argumentsAtTheSteps()
{
    std::vector<float> arguments;
    for (int step = 1; step <= 20; ++step) {
        const long double first = std::asin(static_cast<long double>(stepFrom(step)));
        for (long long turn = 0; 2 * kPi * turn < 0x1.2p20L; turn += 2 * kPi * turn < 0x1p13L ? 1 : 29) {
            for (long double crossing : {first, kPi - first}) {
                const long double x = 2 * kPi * turn + crossing;
                if (x > 4)
                    addFloatsAround(x, 4, 4, arguments);
            }
        }
    }
    // Whole vectors, so that none falls to the scalar tail.
    arguments.resize(arguments.size() / 8 * 8);
    return arguments;
}

struct SinfCase {
    const char* what;
    Sinf gives;
};

class ToneLevelsAtTheSteps : public testing::TestWithParam<SinfCase> {
protected:
    void TearDown() override { sinfGives = Sinf::library; }
};

// At the arguments where the sine crosses a step between samples, the
// samples are those of sinf whatever value it gives within its bound: the
// margin around the vector sine covers both sinf's bound and its own.
TEST_P(ToneLevelsAtTheSteps, AreSinfsWhereverWithinItsBoundItLies)
{
    static const std::vector<float> arguments = argumentsAtTheSteps();
    sinfGives = GetParam().gives;
    std::vector<char> levels(arguments.size());
    toneLevels(arguments.data(), static_cast<int>(arguments.size()), levels.data());
    int differences = 0;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (levels[i] != toneLevel(arguments[i]) && ++differences <= 5)
            ADD_FAILURE() << "argument " << arguments[i] << ": " << int(levels[i]) << " for sinf's "
                          << int(toneLevel(arguments[i]));
    }
    EXPECT_EQ(differences, 0) << "of " << arguments.size() << " arguments";
}

INSTANTIATE_TEST_SUITE_P(Tone, ToneLevelsAtTheSteps, testing::Values(
    SinfCase{"the library's sinf", Sinf::library},
    SinfCase{"sinf at the low end of its bound", Sinf::lowestInBound},
    SinfCase{"sinf at the high end of its bound", Sinf::highestInBound}),
    RowName());

// The arguments outside the vector sine's range, from 2^20 up and below 0,
// are each given to sinf, wherever they lie among the vectors.
TEST(ToneLevels, GiveEveryArgumentOutsideTheSinesRangeToSinf)
{
    const float outside[] = {0x1p20f, std::nextafter(0x1p20f, INFINITY), 0x1.8p20f, 0x1p21f, 6.0e7f, 3.0e38f,
                             -0x1p-149f, -0.5f, -2763.2f, -1.0e30f};
    const float inside[] = {0.0f, -0.0f, 1.0f, 12345.6f, std::nextafter(0x1p20f, 0.0f)};
    std::vector<float> arguments;
    for (int round = 0; round < 8; ++round) {
        for (float x : inside)
            arguments.push_back(x);
        arguments.push_back(outside[round % std::size(outside)]);
        arguments.push_back(outside[(round + 3) % std::size(outside)]);
    }
    arguments.resize(arguments.size() / 8 * 8);
    std::map<float, int> expected;
    for (float x : arguments)
        if (!(x >= 0.0f && x < 0x1p20f))
            ++expected[x];
    std::vector<float> asked;
    std::vector<char> levels(arguments.size());
    sinfArguments = &asked;
    toneLevels(arguments.data(), static_cast<int>(arguments.size()), levels.data());
    sinfArguments = nullptr;
    std::map<float, int> given;
    for (float x : asked)
        if (expected.count(x) != 0)
            ++given[x];
    EXPECT_EQ(given, expected);
    for (std::size_t i = 0; i < arguments.size(); ++i)
        EXPECT_EQ(levels[i], toneLevel(arguments[i])) << arguments[i];
}

// So do the tone's arguments outside the range, those of a tone whose
// arguments pass 2^20 on the way and those of a negative one.
TEST(ToneSamples, GiveEveryArgumentOutsideTheSinesRangeToSinf)
{
    const int count = 4000;
    for (float omega : {1.5f * 0x1p20f * 22400.0f / count, -2763.2f}) {
        std::multiset<float> expected;
        for (int i = 0; i < count / 8 * 8; ++i) {
            const float x = omega * (static_cast<float>(i) / 22400.0f);
            if (!(x >= 0.0f && x < 0x1p20f))
                expected.insert(x);
        }
        ASSERT_GT(expected.size(), 100u) << omega;
        std::vector<float> asked;
        std::vector<char> samples(count);
        sinfArguments = &asked;
        toneSamples(omega, count, samples.data());
        sinfArguments = nullptr;
        std::multiset<float> given;
        for (float x : asked)
            if (!(x >= 0.0f && x < 0x1p20f))
                given.insert(x);
        EXPECT_EQ(given, expected) << "omega " << omega;
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(samples[static_cast<std::size_t>(i)], toneSample(omega, i)) << "omega " << omega << ", sample " << i;
    }
}

// Runs each test on one vector path, where the processor has it, and goes
// back to the one the calls take by default.
class TonePath : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        if (!toneUsePath(GetParam()))
            GTEST_SKIP() << "this processor has no " << GetParam();
    }
    void TearDown() override
    {
        ASSERT_TRUE(toneUsePath(preferredVectorPathName()));
    }
};

// Every path gives sinf's samples: for the programs' tones, for arguments
// outside the vector sine's range, and at the steps between samples.
TEST_P(TonePath, GivesSinfsSamples)
{
    for (const ToneCase& tone : {ToneCase{"440 Hz", 2763.2f, 224000}, ToneCase{"261 Hz", 1639.08f, 224000},
                                 ToneCase{"past the range", 6.0e7f, 4000}, ToneCase{"negative", -2763.2f, 4000},
                                 ToneCase{"past whole vectors", 2763.2f, 13}})
        EXPECT_EQ(firstDifference(tone.omega, tone.count), -1) << tone.what;
    static const std::vector<float> arguments = argumentsAtTheSteps();
    std::vector<char> levels(arguments.size());
    toneLevels(arguments.data(), static_cast<int>(arguments.size()), levels.data());
    std::size_t differences = 0;
    for (std::size_t i = 0; i < arguments.size(); ++i)
        differences += levels[i] != toneLevel(arguments[i]);
    EXPECT_EQ(differences, 0u) << "at the steps";
}

INSTANTIATE_TEST_SUITE_P(, TonePath, testing::ValuesIn(vectorPathNames()),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST(TonePaths, AreFoundByNameAndTakenOnlyWhereTheProcessorHasThem)
{
    for (const VectorPathFacts& path : kVectorPathFacts)
        EXPECT_EQ(toneUsePath(path.name), path.available()) << path.name;
    EXPECT_FALSE(toneUsePath("none"));
    EXPECT_TRUE(toneUsePath(preferredVectorPathName()));
}

} // namespace
