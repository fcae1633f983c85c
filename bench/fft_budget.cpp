// Where the cycles of the AVX-512 path go: the rates of the core's vector
// units, and each pass of the transform timed alone, in the same unit.
//
//     fft_budget [--rounds N] [POINTS ...]
//
// The unit is the time of one cycle of eight independent chains of AVX-512
// additions, two additions a cycle on a core that has two adders; it moves
// with the clock, and with whatever shares the core, as the transform does,
// so that figures taken minutes apart compare. Every figure is the median
// over rounds, each round measuring its own unit. The rates: cycles a turn
// of independent chains of each kind of instruction and of mixes of them,
// long enough that no latency shows; among them the mixes of the passes'
// own operations (a turn of the first pass: 64 additions, 32
// multiplications, 32 vunpcklpd and 32 vshuff64x2; a sixteenth of fft +
// ifft of 1024 points: 464 additions, 304 multiplications, 80 vunpcklpd, 64
// vshuff64x2 and 32 vpermt2pd), the least time the passes could take for
// them on this core. The passes: the first pass (the
// reversed copy and the first three stages), each sweep that the lengths
// run, and the two ends of ifft, each called again and again on the same
// arrays; and fft + ifft as the calls run them, against the additions
// that 2 N log2 N a transform would take (the floor of fft_anchors) and
// against the additions, multiplications and shuffles that the passes of
// this transform do. fft + ifft run on the default path, the widest, which
// is AVX-512's where the processor has it. Pin it to one core (taskset -c
// N); it needs AVX-512.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "addition_unit.h"
#include "fft.h"
#include "fft_passes.h"
#include "fft_tables.h"

namespace {

int rounds = 21;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Units a call of f, the median over rounds of reps calls.
template <class F>
double units(F f, int reps)
{
    std::vector<double> all;
    for (int r = 0; r < rounds; ++r) {
        const double u = additionUnit();
        const double start = secondsNow();
        for (int m = 0; m < reps; ++m)
            f();
        all.push_back((secondsNow() - start) / reps / u);
    }
    return median(all);
}

// The rates. Each turn runs 16 independent instructions of each kind named,
// on registers that no other turn waits for before the next turn needs them
// (two turns apart at least), so that the units alone set the pace.
#define ADD16                                                                                                        \
    "vaddpd %%zmm30, %%zmm0, %%zmm0\n\tvaddpd %%zmm30, %%zmm1, %%zmm1\n\tvaddpd %%zmm30, %%zmm2, %%zmm2\n\t"         \
    "vaddpd %%zmm30, %%zmm3, %%zmm3\n\tvaddpd %%zmm30, %%zmm4, %%zmm4\n\tvaddpd %%zmm30, %%zmm5, %%zmm5\n\t"         \
    "vaddpd %%zmm30, %%zmm6, %%zmm6\n\tvaddpd %%zmm30, %%zmm7, %%zmm7\n\t"                                            \
    "vaddpd %%zmm30, %%zmm0, %%zmm0\n\tvaddpd %%zmm30, %%zmm1, %%zmm1\n\tvaddpd %%zmm30, %%zmm2, %%zmm2\n\t"         \
    "vaddpd %%zmm30, %%zmm3, %%zmm3\n\tvaddpd %%zmm30, %%zmm4, %%zmm4\n\tvaddpd %%zmm30, %%zmm5, %%zmm5\n\t"         \
    "vaddpd %%zmm30, %%zmm6, %%zmm6\n\tvaddpd %%zmm30, %%zmm7, %%zmm7\n\t"
#define ON16(OP)                                                                                                     \
    OP "%%zmm16\n\t" OP "%%zmm17\n\t" OP "%%zmm18\n\t" OP "%%zmm19\n\t" OP "%%zmm20\n\t" OP "%%zmm21\n\t" OP         \
       "%%zmm22\n\t" OP "%%zmm23\n\t" OP "%%zmm24\n\t" OP "%%zmm25\n\t" OP "%%zmm26\n\t" OP "%%zmm27\n\t" OP        \
       "%%zmm28\n\t" OP "%%zmm29\n\t" OP "%%zmm8\n\t" OP "%%zmm9\n\t"
#define MUL16 ON16("vmulpd %%zmm31, %%zmm30, ")
#define FMA16 ON16("vfmadd231pd %%zmm31, %%zmm30, ")
#define PERM16 ON16("vpermt2pd %%zmm31, %%zmm30, ")
#define SHUF16 ON16("vshuff64x2 $0x44, %%zmm31, %%zmm30, ")
#define UNPCK16 ON16("vunpcklpd %%zmm31, %%zmm30, ")
#define PERMIL16 ON16("vpermilpd $0x55, %%zmm30, ")
#define BLEND16 ON16("vblendmpd %%zmm31, %%zmm30, ")
#define LOAD16                                                                                                       \
    "vmovupd (%1), %%zmm10\n\tvmovupd 64(%1), %%zmm11\n\tvmovupd 128(%1), %%zmm12\n\tvmovupd 192(%1), %%zmm13\n\t"  \
    "vmovupd 256(%1), %%zmm14\n\tvmovupd 320(%1), %%zmm15\n\tvmovupd 384(%1), %%zmm10\n\tvmovupd 448(%1), %%zmm11\n\t" \
    "vmovupd 512(%1), %%zmm12\n\tvmovupd 576(%1), %%zmm13\n\tvmovupd 640(%1), %%zmm14\n\tvmovupd 704(%1), %%zmm15\n\t" \
    "vmovupd 768(%1), %%zmm10\n\tvmovupd 832(%1), %%zmm11\n\tvmovupd 896(%1), %%zmm12\n\tvmovupd 960(%1), %%zmm13\n\t"
#define BROADCAST16                                                                                                  \
    "vbroadcastf64x4 (%1), %%zmm10\n\tvbroadcastf64x4 64(%1), %%zmm11\n\tvbroadcastf64x4 128(%1), %%zmm12\n\t"    \
    "vbroadcastf64x4 192(%1), %%zmm13\n\tvbroadcastf64x4 256(%1), %%zmm14\n\tvbroadcastf64x4 320(%1), %%zmm15\n\t" \
    "vbroadcastf64x4 384(%1), %%zmm10\n\tvbroadcastf64x4 448(%1), %%zmm11\n\tvbroadcastf64x4 512(%1), %%zmm12\n\t" \
    "vbroadcastf64x4 576(%1), %%zmm13\n\tvbroadcastf64x4 640(%1), %%zmm14\n\tvbroadcastf64x4 704(%1), %%zmm15\n\t" \
    "vbroadcastf64x4 768(%1), %%zmm10\n\tvbroadcastf64x4 832(%1), %%zmm11\n\tvbroadcastf64x4 896(%1), %%zmm12\n\t" \
    "vbroadcastf64x4 960(%1), %%zmm13\n\t"
#define STORE16                                                                                                      \
    "vmovupd %%zmm31, 1024(%1)\n\tvmovupd %%zmm31, 1088(%1)\n\tvmovupd %%zmm31, 1152(%1)\n\t"                       \
    "vmovupd %%zmm31, 1216(%1)\n\tvmovupd %%zmm31, 1280(%1)\n\tvmovupd %%zmm31, 1344(%1)\n\t"                       \
    "vmovupd %%zmm31, 1408(%1)\n\tvmovupd %%zmm31, 1472(%1)\n\tvmovupd %%zmm31, 1536(%1)\n\t"                       \
    "vmovupd %%zmm31, 1600(%1)\n\tvmovupd %%zmm31, 1664(%1)\n\tvmovupd %%zmm31, 1728(%1)\n\t"                       \
    "vmovupd %%zmm31, 1792(%1)\n\tvmovupd %%zmm31, 1856(%1)\n\tvmovupd %%zmm31, 1920(%1)\n\t"                       \
    "vmovupd %%zmm31, 1984(%1)\n\t"

alignas(64) double scratch[512];

// Every register the turns use starts at zero, so that no subnormal value
// slows an instruction down.
#define ZERO ON16("vxorpd %%zmm30, %%zmm30, ")                                                                      \
    "vxorpd %%zmm0, %%zmm0, %%zmm0\n\tvxorpd %%zmm1, %%zmm1, %%zmm1\n\tvxorpd %%zmm2, %%zmm2, %%zmm2\n\t"         \
    "vxorpd %%zmm3, %%zmm3, %%zmm3\n\tvxorpd %%zmm4, %%zmm4, %%zmm4\n\tvxorpd %%zmm5, %%zmm5, %%zmm5\n\t"         \
    "vxorpd %%zmm6, %%zmm6, %%zmm6\n\tvxorpd %%zmm7, %%zmm7, %%zmm7\n\tvxorpd %%zmm30, %%zmm30, %%zmm30\n\t"     \
    "vxorpd %%zmm31, %%zmm31, %%zmm31\n\t"

#define RATE(NAME, BODY)                                                                                             \
    double NAME()                                                                                                    \
    {                                                                                                                \
        long left = 4000;                                                                                            \
        double* p = scratch;                                                                                         \
        asm volatile(ZERO "1:\n\t" BODY "sub $1, %0\n\tjnz 1b"                                                     \
                     : "+r"(left)                                                                                    \
                     : "r"(p)                                                                                        \
                     : "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",      \
                       "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19",     \
                       "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29",     \
                       "xmm30", "xmm31");                                                                            \
        return 0;                                                                                                    \
    }

RATE(adds, ADD16)
RATE(muls, MUL16)
RATE(fmas, FMA16)
RATE(addsMuls, ADD16 MUL16)
RATE(addsFmas, ADD16 FMA16)
RATE(perms, PERM16)
RATE(shufs, SHUF16)
RATE(unpcks, UNPCK16)
RATE(addsPerms, ADD16 PERM16)
RATE(mulsPerms, MUL16 PERM16)
RATE(addsUnpcks, ADD16 UNPCK16)
RATE(addsMulsUnpcks, ADD16 MUL16 UNPCK16)
RATE(addsPermils, ADD16 PERMIL16)
RATE(addsBlends, ADD16 BLEND16)
RATE(addsBroadcasts, ADD16 BROADCAST16)
RATE(loads, LOAD16)
RATE(stores, STORE16)
RATE(addsMulsLoads, ADD16 MUL16 LOAD16)
RATE(addsMulsStores, ADD16 MUL16 STORE16)
RATE(addsShufs, ADD16 SHUF16)
RATE(addsMulsShufs, ADD16 MUL16 SHUF16)
// The operations of one turn of the first pass, and a sixteenth of those of
// fft + ifft of 1024 points (Count below), interleaved evenly and none
// waiting on another's result: the pace of their mix alone, the least time
// the passes could take for them on this core.
RATE(firstPassMix, ADD16 MUL16 ADD16 UNPCK16 ADD16 SHUF16 ADD16 MUL16 UNPCK16 SHUF16)
#define MIX1024 \
    ADD16 MUL16 ADD16 UNPCK16 MUL16 ADD16 SHUF16 ADD16 \
    MUL16 ADD16 MUL16 ADD16 PERM16 ADD16 MUL16 ADD16 \
    MUL16 ADD16 UNPCK16 ADD16 MUL16 ADD16 SHUF16 ADD16 \
    MUL16 ADD16 MUL16 ADD16 UNPCK16 ADD16 MUL16 ADD16 \
    MUL16 ADD16 SHUF16 ADD16 MUL16 ADD16 MUL16 ADD16 \
    UNPCK16 ADD16 MUL16 ADD16 PERM16 MUL16 ADD16 ADD16 \
    MUL16 ADD16 SHUF16 MUL16 ADD16 UNPCK16 ADD16 MUL16 \
    ADD16 MUL16 ADD16
RATE(mix1024, MIX1024)

void showRates()
{
    struct Rate {
        const char* what;
        double (*run)();
    };
    const Rate all[] = {{"16 additions", adds},
                        {"16 multiplications", muls},
                        {"16 FMAs", fmas},
                        {"16 additions + 16 multiplications", addsMuls},
                        {"16 additions + 16 FMAs", addsFmas},
                        {"16 vpermt2pd", perms},
                        {"16 vshuff64x2", shufs},
                        {"16 vunpcklpd", unpcks},
                        {"16 additions + 16 vpermt2pd", addsPerms},
                        {"16 multiplications + 16 vpermt2pd", mulsPerms},
                        {"16 additions + 16 vunpcklpd", addsUnpcks},
                        {"16 additions + 16 multiplications + 16 vunpcklpd", addsMulsUnpcks},
                        {"16 additions + 16 vpermilpd", addsPermils},
                        {"16 additions + 16 vblendmpd", addsBlends},
                        {"16 additions + 16 vbroadcastf64x4 loads", addsBroadcasts},
                        {"16 loads", loads},
                        {"16 stores", stores},
                        {"16 additions + 16 multiplications + 16 loads", addsMulsLoads},
                        {"16 additions + 16 multiplications + 16 stores", addsMulsStores},
                        {"16 additions + 16 vshuff64x2", addsShufs},
                        {"16 additions + 16 multiplications + 16 vshuff64x2", addsMulsShufs},
                        {"a turn of the first pass's operations (below)", firstPassMix},
                        {"a sixteenth of 1024 points' operations (below)", mix1024}};
    std::printf("cycles a turn (units, two additions each):\n");
    for (const Rate& r : all)
        std::printf("  %-52s %6.2f\n", r.what, units(r.run, 1) / 4000);
}

using P = Passes<8>;

// The additions, multiplications and shuffles of fft + ifft of n points as
// the passes do them, in vectors: the butterflies of fft_rec, the shuffles
// of the first pass (16 splits and 48 transposition steps a turn of 64
// points), the pairs of the two ends (2 a group: across the vector for fft,
// within pairs of lanes for ifft) and ifft's reversal (2 a group, across the
// vector) and scaling (2 multiplications a group).
struct Count {
    double adds, muls, shuffles;
};

Count countOf(int n)
{
    const double bits = __builtin_ctz(static_cast<unsigned>(n));
    const double butterflies = n / 2.0 / 8, groups = n / 8.0;
    Count c;
    c.adds = 2 * (butterflies * 4 + butterflies * (bits - 1) * 6);
    c.muls = 2 * (butterflies * (bits - 1) * 4) + 2 * groups;
    c.shuffles = 2 * (n / 64.0 * 64) + 2 * groups + 4 * groups;
    return c;
}

void showPasses(int n)
{
    std::shared_ptr<const Twiddles> kept = n > kBuiltInTwiddleLength ? twiddlesFor(n) : nullptr;
    const FftTables t = kept ? kept->tables() : builtInTables(n);
    const fft_array x = fft_make_array(n), X = fft_make_array(n), y = fft_make_array(n);
    for (int i = 0; i < n; ++i) {
        x[i][0] = (i * 37) % 255 - 128;
        x[i][1] = (i * 11) % 7 - 3;
    }
    double* d = &X[0][0];
    const int reps = std::max(1, 200000 / n);
    const double floor = 2 * 2.0 * n * __builtin_ctz(static_cast<unsigned>(n)) / 16;
    const double whole = units(
        [&] {
            fft(n, x.get(), X.get());
            ifft(n, y.get(), X.get());
        },
        reps);
    const double forward = units([&] { P::forward(t, x.get(), X.get()); }, reps);
    const double inverse = units([&] { P::inverse(t, y.get(), X.get()); }, reps);
    const Count c = countOf(n);
    std::printf("\n%d points: fft + ifft %.0f units, %.2f times the additions floor (%.0f); forward %.0f, inverse "
                "%.0f\n",
                n, whole, whole / floor, floor, forward, inverse);
    std::printf("  the passes' vector operations: %.0f additions (%.0f units at two a cycle), %.0f multiplications, "
                "%.0f shuffles: %.2f operations a unit\n",
                c.adds, c.adds / 2, c.muls, c.shuffles, (c.adds + c.muls + c.shuffles) / whole);
    if (n == 1024) {
        const double mix = units(mix1024, 1) / 4000 * 16;
        std::printf("  at the pace of their mix, with none waiting on another: %.0f units; fft + ifft take %.2f "
                    "times that\n",
                    mix, whole / mix);
    }
    // Each pass alone; a sweep's butterflies are (n / 2) stages / 8 vectors.
    auto show = [&](const char* what, int stages, double u) {
        const double butterflies = n / 2.0 * stages / 8;
        std::printf("  %-34s %9.0f units, %5.2f a vector butterfly (6 additions: 3.00 at two a cycle)\n", what, u,
                    u / butterflies);
    };
    const double first = units([&] { P::firstPass(t, x.get(), d); }, reps);
    show("first pass (3 stages)", 3, first);
    const double firstMix = units(firstPassMix, 1) / 4000 * (n / 64);
    std::printf("  %-34s %9.0f units at the pace of its operations' mix, %.2f times that\n", "", firstMix,
                first / firstMix);
    for (int h = 8; 8 * h <= n && h <= kFftBlock / 8; h *= 8) {
        char what[64];
        std::snprintf(what, sizeof what, "radix-8 sweep, halves %d-%d", h, 4 * h);
        show(what, 3, units([&] { P::radix8<false>(d, n, h, fftStage(t, h), fftStage(t, 2 * h), fftStage(t, 4 * h)); },
                            reps));
    }
    show("radix-4 sweep, halves 8-16", 2,
         units([&] { P::radix4<false>(d, n, 8, fftStage(t, 8), fftStage(t, 16)); }, reps));
    show("radix-4 sweep that ends fft", 2,
         units([&] { P::radix4<true>(d, n, n / 4, fftStage(t, n / 4), fftStage(t, n / 2)); }, reps));
    show("radix-2 sweep, half 8", 1, units([&] { P::radix2<false>(d, n, 8, fftStage(t, 8)); }, reps));
    // The ends of ifft work in place and scale their outputs: each call
    // starts from the same spectrum, copied first, whose time is taken off.
    const fft_array spectrum = fft_make_array(n);
    P::forward(t, x.get(), spectrum.get());
    const std::size_t bytes = sizeof(fft_complex) * static_cast<std::size_t>(n);
    const double copy = units([&] { std::memcpy(d, spectrum.get(), bytes); }, reps);
    show("sweep that ends ifft (2 stages)", 2,
         units(
             [&] {
                 std::memcpy(d, spectrum.get(), bytes);
                 P::lastReversed4(d, n, fftStage(t, n / 4), fftStage(t, n / 2));
             },
             reps) -
             copy);
}

} // namespace

int main(int argc, char** argv)
{
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx512f")) {
        std::printf("fft_budget: this processor has no AVX-512\n");
        return 0;
    }
    std::vector<int> lengths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else
            lengths.push_back(std::atoi(argv[i]));
    }
    if (lengths.empty())
        lengths = {1024, 4096, 16384};
    showRates();
    for (int n : lengths)
        showPasses(n);
    return 0;
}
