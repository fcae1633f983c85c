// The tone's samples in vectors. A sample takes only the integer part of
// 10 (1 + sinf(x)), so sinf's value itself is not needed, only which side of
// each step between integers it falls on: the sine s is evaluated in
// double, within 2^-36 of the exact sine, and sinf, within one unit of the
// float's last place (2^-24 below 1) of the exact sine too, lies between
// s - 2^-22 and s + 2^-22 rounded to floats, which moves them by 2^-24 at
// most. The steps of the single precision arithmetic that follows never go
// down as their input goes up, so where both ends give the same sample,
// sinf's gives it as well; where they differ, about one sample in three
// thousand for the programs' tones, and for arguments outside the range of
// the sine below, sinf is called. The vectors are as wide as the
// processor's: the functions are compiled for each vector path of the
// transform's list (dsp/CMakeLists.txt), and the calls take the path that
// the transform takes by default, of the highest priority that the
// processor has; contraction is off, so the operations are the same on
// every path.
#include "tone.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "mono8.h"
#include "vector_paths.h"

namespace {

const int kLanes = 8;
typedef float Floats __attribute__((vector_size(4 * kLanes)));
typedef int Ints __attribute__((vector_size(4 * kLanes)));
typedef double Doubles __attribute__((vector_size(8 * kLanes)));
typedef long long Longs __attribute__((vector_size(8 * kLanes)));
typedef char Bytes __attribute__((vector_size(kLanes)));
typedef char ByteLanes __attribute__((vector_size(4 * kLanes)));

// pi in three parts, to 2^-120; the first two of at most 32 bits, so that
// their products with a count of half turns below 2^20 are exact.
const double kPi1 = 0x1.921fb544p+1;
const double kPi2 = 0x1.0b4611a6p-33;
const double kPi3 = 0x1.3198a2e037073p-68;
const double kOneOverPi = 0x1.45f306dc9c883p-2;
const double kRound = 0x1.8p52;

// Bounds the distance between the sine below and sinf's value, both taken
// from the exact sine, with room to spare.
const double kMargin = 0x1p-22;

// sin x for 0 <= x < 2^20 to better than 2^-36: the count n of half turns
// and the rest r = x - n pi, |r| <= pi / 2 and a little, which the
// reduction leaves within 2^-50; then the Taylor series of sin r, which
// leaves out less than 2^-37 past its term in r^15, negated for n odd. (The
// vectors go by reference: wider than the baseline's registers, they would
// change the calling convention.)
__attribute__((always_inline)) inline void sine(const Doubles& x, Doubles& sin)
{
    const Doubles shifted = x * kOneOverPi + kRound;
    const Doubles n = shifted - kRound;
    const Longs odd = (Longs)shifted << 63;
    const Doubles r = ((x - n * kPi1) - n * kPi2) - n * kPi3;
    // The series' terms in pairs, so that the chain of products is short.
    const Doubles z = r * r;
    const Doubles z2 = z * z;
    const Doubles z4 = z2 * z2;
    const Doubles low = (-1.0 / 6 + z * (1.0 / 120)) + z2 * (-1.0 / 5040 + z * (1.0 / 362880));
    const Doubles high = (-1.0 / 39916800 + z * (1.0 / 6227020800)) + z2 * (-1.0 / 1307674368000);
    const Doubles s = r + (r * z) * (low + z4 * high);
    sin = (Doubles)((Longs)s ^ odd);
}

// The integer part of 10 (1 + s), as toneLevel takes it.
__attribute__((always_inline)) inline void level(const Doubles& s, Ints& out)
{
    const Floats single = __builtin_convertvector(s, Floats);
    out = __builtin_convertvector(10.0f * (1.0f + single), Ints);
}

// toneLevel(x[l]) to out[l], for the kLanes arguments x.
__attribute__((always_inline)) inline void levels(const Floats& x, char* out)
{
    Doubles s;
    sine(__builtin_convertvector(x, Doubles), s);
    Ints low, high;
    level(s - kMargin, low);
    level(s + kMargin, high);
    const Ints inside = (x >= 0.0f) & (x < 0x1p20f);
    high = (high & inside) | ((low + 1) & ~inside);
    // The low byte of each lane, the first of its four.
    static_assert(kLanes == 8, "the shuffle below takes eight lanes");
    const ByteLanes lanes = (ByteLanes)low;
    const Bytes bytes = __builtin_shufflevector(lanes, lanes, 0, 4, 8, 12, 16, 20, 24, 28);
    std::memcpy(out, &bytes, sizeof bytes);
    if (std::memcmp(&low, &high, sizeof low) != 0) {
        for (int l = 0; l < kLanes; ++l)
            if (low[l] != high[l])
                out[l] = toneLevel(x[l]);
    }
}

// toneSamples, in the instruction sets of the function it is inlined in.
__attribute__((always_inline)) inline void samplesOfTone(float omega, int count, char* out)
{
    Ints index;
    for (int l = 0; l < kLanes; ++l)
        index[l] = l;
    int i = 0;
    for (; i + kLanes <= count; i += kLanes, index += kLanes) {
        const Floats t = __builtin_convertvector(index, Floats) / 22400.0f;
        levels(omega * t, out + i);
    }
    for (; i < count; ++i)
        out[i] = toneSample(omega, i);
}

// toneLevels, likewise.
__attribute__((always_inline)) inline void levelsOfArguments(const float* x, int count, char* out)
{
    int i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        Floats arguments;
        std::memcpy(&arguments, x + i, sizeof arguments);
        levels(arguments, out + i);
    }
    for (; i < count; ++i)
        out[i] = toneLevel(x[i]);
}

// Both, compiled for the instruction sets of each vector path.
#define TONE_FUNCTIONS(NAME, name, doubles, priority, sets, words, available)                            \
    __attribute__((target(sets))) void samples_##name(float omega, int count, char* out)               \
    {                                                                                                     \
        samplesOfTone(omega, count, out);                                                                 \
    }                                                                                                     \
    __attribute__((target(sets))) void levels_##name(const float* x, int count, char* out)             \
    {                                                                                                     \
        levelsOfArguments(x, count, out);                                                                 \
    }
VECTOR_PATH_LIST(TONE_FUNCTIONS)
#undef TONE_FUNCTIONS

struct TonePath {
    const char* name;
    bool (*available)();
    int priority;
    void (*samples)(float omega, int count, char* out);
    void (*levels)(const float* x, int count, char* out);
};

#define TONE_PATH(NAME, name, doubles, priority, sets, words, available) \
    {#NAME,                                                              \
     [] {                                                                \
         __builtin_cpu_init();                                           \
         return available;                                               \
     },                                                                  \
     priority, samples_##name, levels_##name},
const TonePath kTonePaths[] = {VECTOR_PATH_LIST(TONE_PATH)};
#undef TONE_PATH

const int kTonePathCount = sizeof kTonePaths / sizeof kTonePaths[0];

// The path the calls take, null until the first chooses. SSE2, which every
// x86-64 processor has, is on the list: some path is always available.
std::atomic<const TonePath*> chosenPath{nullptr};

const TonePath& tonePath()
{
    const TonePath* path = chosenPath.load();
    if (path == nullptr) {
        const TonePath* unset = nullptr;
        chosenPath.compare_exchange_strong(unset, &kTonePaths[preferredVectorPath(kTonePaths, kTonePathCount)]);
        path = chosenPath.load();
    }
    return *path;
}

} // namespace

void toneSamples(float omega, int count, char* out)
{
    tonePath().samples(omega, count, out);
}

void toneLevels(const float* x, int count, char* out)
{
    tonePath().levels(x, count, out);
}

bool toneUsePath(const char* name)
{
    for (const TonePath& path : kTonePaths) {
        if (std::strcmp(path.name, name) == 0 && path.available()) {
            chosenPath.store(&path);
            return true;
        }
    }
    return false;
}

double toneSine(float x)
{
    Doubles s;
    sine(Doubles{} + x, s);
    return s[0];
}
