// The tone's samples in vectors. A sample takes only the integer part of
// 10 (1 + sinf(x)), so sinf's value itself is not needed, only which side of
// each step between integers it falls on. Why the vectors' samples are
// sinf's, for 0 <= x < 2^20:
// - the sine s below is evaluated in double within 2^-36 of the exact sine;
// - sinf is within one unit of the float's last place (2^-24 below 1) of
//   the exact sine, as the C library promises, so within 2^-24 + 2^-36 of s,
//   and the margin m = 2^-22 has room to spare: s - m <= sinf(x) <= s + m,
//   and since sinf(x) is a float and rounding to the nearest float never
//   goes down as its input goes up, F- = RN(s - m) <= sinf(x) <= RN(s + m) =
//   F+ as floats;
// - the sample of a float F, int(10 (1 + F)) in single precision, is made of
//   roundings and a truncation that never go down as their input goes up,
//   so the sample of sinf(x) lies between those of F- and F+, computed here
//   by the very same single-precision operations (contraction is off);
// - where those two are equal, that is sinf's sample; where they differ,
//   about one sample in three thousand for the programs' tones, and for
//   arguments outside the range of the sine, sinf itself is called, after
//   the vectors, for the samples they left undecided.
// The functions are compiled for each vector path of the transform's list
// (dsp/CMakeLists.txt), and the calls take the path that the transform
// takes by default, of the highest priority that the processor has; the
// operations are the same on every path.
#include "tone.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "mono8.h"
#include "vector_paths.h"

namespace {

const int kLanes = 8;
typedef float Floats __attribute__((vector_size(4 * kLanes)));
typedef int Ints __attribute__((vector_size(4 * kLanes)));
typedef double Doubles __attribute__((vector_size(8 * kLanes)));
typedef long long Longs __attribute__((vector_size(8 * kLanes)));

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

typedef float EndFloats __attribute__((vector_size(8 * kLanes)));
typedef int EndInts __attribute__((vector_size(8 * kLanes)));
typedef signed char EndBytes __attribute__((vector_size(2 * kLanes)));
typedef signed char Bytes __attribute__((vector_size(kLanes)));

// What the vectors write for a sample that sinf must decide: no sample of
// a float between -1 and 1 is.
const char kUndecided = 0x7F;

// toneLevel(x[l]) to out[l], for the kLanes arguments x, or kUndecided where
// sinf must decide; kInside: whether every argument is known to lie in the
// sine's range. Both ends' samples in one vector of twice the lanes, and
// their low bytes compared eight at a time, with no branch.
template <bool kInside>
__attribute__((always_inline)) inline void levels(const Floats& x, char* out)
{
    Doubles s;
    sine(__builtin_convertvector(x, Doubles), s);
    const Floats low = __builtin_convertvector(s - kMargin, Floats);
    const Floats high = __builtin_convertvector(s + kMargin, Floats);
    const EndFloats ends = __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // The samples lie between 0 and 20, so their low bytes tell them apart.
    const EndBytes samples = __builtin_convertvector(__builtin_convertvector(10.0f * (1.0f + ends), EndInts), EndBytes);
    std::uint64_t lowSamples, highSamples;
    std::memcpy(&lowSamples, &samples, sizeof lowSamples);
    std::memcpy(&highSamples, reinterpret_cast<const char*>(&samples) + kLanes, sizeof highSamples);
    // 0xFF in each byte where the two differ.
    const std::uint64_t ones = 0x0101010101010101u;
    const std::uint64_t differ = lowSamples ^ highSamples;
    std::uint64_t undecided = (((((differ & 0x7F * ones) + 0x7F * ones) | differ) >> 7) & ones) * 0xFF;
    if constexpr (!kInside) {
        const Bytes outside = __builtin_convertvector((x < 0.0f) | (x >= 0x1p20f) | (x != x), Bytes);
        std::uint64_t outsideBytes;
        std::memcpy(&outsideBytes, &outside, sizeof outsideBytes);
        undecided |= outsideBytes;
    }
    const std::uint64_t bytes = (lowSamples & ~undecided) | (kUndecided * ones & undecided);
    std::memcpy(out, &bytes, sizeof bytes);
}

// Gives sinf the samples of out[0 .. count - 1] that the vectors left
// undecided, of the arguments argument(i).
template <class Argument>
__attribute__((always_inline)) inline void decideTheRest(char* out, int count, const Argument& argument)
{
    char* const end = out + count;
    for (char* at = out; (at = static_cast<char*>(std::memchr(at, kUndecided, static_cast<std::size_t>(end - at)))) != nullptr; ++at)
        *at = toneLevel(argument(static_cast<int>(at - out)));
}

// toneSamples, in the instruction sets of the function it is inlined in.
__attribute__((always_inline)) inline void samplesOfTone(float omega, int count, char* out)
{
    // Where omega >= 0 the arguments grow with i, up to the last one's.
    const bool inside = count > 0 && omega >= 0.0f && omega * (static_cast<float>(count - 1) / 22400.0f) < 0x1p20f;
    Ints index;
    for (int l = 0; l < kLanes; ++l)
        index[l] = l;
    const int whole = count / kLanes * kLanes;
    if (inside) {
        for (int i = 0; i < whole; i += kLanes, index += kLanes)
            levels<true>(omega * (__builtin_convertvector(index, Floats) / 22400.0f), out + i);
    } else {
        for (int i = 0; i < whole; i += kLanes, index += kLanes)
            levels<false>(omega * (__builtin_convertvector(index, Floats) / 22400.0f), out + i);
    }
    decideTheRest(out, whole, [omega](int i) { return omega * (static_cast<float>(i) / 22400.0f); });
    for (int i = whole; i < count; ++i)
        out[i] = toneSample(omega, i);
}

// toneLevels, likewise.
__attribute__((always_inline)) inline void levelsOfArguments(const float* x, int count, char* out)
{
    const int whole = count / kLanes * kLanes;
    for (int i = 0; i < whole; i += kLanes) {
        Floats arguments;
        std::memcpy(&arguments, x + i, sizeof arguments);
        levels<false>(arguments, out + i);
    }
    decideTheRest(out, whole, [x](int i) { return x[i]; });
    for (int i = whole; i < count; ++i)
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

struct ToneFunctions {
    void (*samples)(float omega, int count, char* out);
    void (*levels)(const float* x, int count, char* out);
};

#define TONE_PATH(NAME, name, doubles, priority, sets, words, available) \
    {VECTOR_PATH_ROW_HEAD(NAME, priority, available), {samples_##name, levels_##name}},
const VectorPathRow<ToneFunctions> kTonePaths[] = {VECTOR_PATH_LIST(TONE_PATH)};
#undef TONE_PATH

VectorPathChoice tonePaths(kTonePaths);

} // namespace

void toneSamples(float omega, int count, char* out)
{
    tonePaths.functions().samples(omega, count, out);
}

void toneLevels(const float* x, int count, char* out)
{
    tonePaths.functions().levels(x, count, out);
}

bool toneUsePath(const char* name)
{
    return tonePaths.use(name);
}

double toneSine(float x)
{
    Doubles s;
    sine(Doubles{} + x, s);
    return s[0];
}
