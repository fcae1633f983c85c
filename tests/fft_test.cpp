#include "fft.h"
#include "fft_internal.h"
#include "fft_tables.h"
#include "twiddle_kernel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <random>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cases.h"
#include "prerequisites.h"

namespace {

using Complex = std::vector<std::array<double, 2>>;

double (*ptr(Complex& v))[2]
{
    return reinterpret_cast<double (*)[2]>(v.data());
}

Complex randomComplex(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    Complex v(n);
    for (auto& p : v)
        p = {value(gen), value(gen)};
    return v;
}

Complex forward(Complex x)
{
    Complex X(x.size());
    fft(static_cast<int>(x.size()), ptr(x), ptr(X));
    return X;
}

Complex inverse(Complex X)
{
    Complex x(X.size());
    ifft(static_cast<int>(X.size()), ptr(x), ptr(X));
    return x;
}

// The definition of the transform, summed in extended precision.
Complex bruteForceDft(const Complex& x)
{
    const std::size_t n = x.size();
    Complex X(n);
    for (std::size_t k = 0; k < n; ++k) {
        long double re = 0, im = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const long double angle = -2.0L * 3.14159265358979323846264338327950288L *
                                      static_cast<long double>((k * j) % n) / static_cast<long double>(n);
            re += x[j][0] * std::cos(angle) - x[j][1] * std::sin(angle);
            im += x[j][0] * std::sin(angle) + x[j][1] * std::cos(angle);
        }
        X[k] = {static_cast<double>(re), static_cast<double>(im)};
    }
    return X;
}

double maxDifference(const Complex& a, const Complex& b)
{
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (int part = 0; part < 2; ++part)
            worst = std::max(worst, std::fabs(a[i][part] - b[i][part]));
    return worst;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Lowers the address space the process may take to 256 MiB, far below what
// the allocations of 2^26 points below ask for; they are never reached.
void limitAddressSpace()
{
    rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = rlim_t(256) << 20;
    setrlimit(RLIMIT_AS, &limit);
}

void liftAddressSpaceLimit()
{
    rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_AS, &limit);
}

const int kHuge = 1 << 26;

// What each allocation of the module is called in its error line, and a call
// that needs it at a length the limit leaves no room for.
struct Allocation {
    const char* what;
    void (*run)();
};
const Allocation kAllocations[] = {
    {"complex array", [] { fft_free(fft_alloc(kHuge)); }},
    {"twiddle table", [] { fft(kHuge, nullptr, nullptr); }},
};

const int kHandlerStatus = 3;

[[noreturn]] void reportAndExit()
{
    static const char text[] = "new-handler called\n";
    (void)!write(STDERR_FILENO, text, sizeof text - 1);
    _exit(kHandlerStatus);
}

int handlerCalls = 0;

// Makes room, as a handler that releases a reserve would, and steps aside.
void liftLimitAndStepAside()
{
    ++handlerCalls;
    liftAddressSpaceLimit();
    std::set_new_handler(nullptr);
}
#endif
} // namespace

TEST(Fft, TwoPointsAreSumAndDifference)
{
    const Complex X = forward({{{1.5, -2.0}}, {{0.25, 4.0}}});
    EXPECT_EQ(X[0][0], 1.75);
    EXPECT_EQ(X[0][1], 2.0);
    EXPECT_EQ(X[1][0], 1.25);
    EXPECT_EQ(X[1][1], -6.0);
}

TEST(Fft, ImpulseGivesAFlatSpectrum)
{
    for (int n : {4, 64, 65536}) {
        Complex x(n, {0.0, 0.0});
        x[0] = {1.0, 0.0};
        const Complex X = forward(x);
        for (int k = 0; k < n; ++k) {
            ASSERT_EQ(X[k][0], 1.0) << "n " << n << " k " << k;
            ASSERT_EQ(X[k][1], 0.0) << "n " << n << " k " << k;
        }
    }
}

TEST(Fft, ConstantGoesToBinZero)
{
    const int n = 1024;
    const Complex X = forward(Complex(n, {-3.0, 0.0}));
    EXPECT_EQ(X[0][0], -3.0 * n);
    EXPECT_EQ(X[0][1], 0.0);
    for (int k = 1; k < n; ++k) {
        ASSERT_NEAR(X[k][0], 0.0, 1e-10) << k;
        ASSERT_NEAR(X[k][1], 0.0, 1e-10) << k;
    }
}

TEST(Fft, RealInputHasAConjugateSymmetricSpectrum)
{
    const int n = 4096;
    Complex x = randomComplex(n, 1);
    for (auto& p : x)
        p[1] = 0.0;
    const Complex X = forward(x);
    EXPECT_NEAR(X[0][1], 0.0, 1e-12);
    for (int k = 1; k < n; ++k) {
        ASSERT_NEAR(X[n - k][0], X[k][0], 1e-11) << k;
        ASSERT_NEAR(X[n - k][1], -X[k][1], 1e-11) << k;
    }
}

TEST(Fft, AgreesWithTheDefinition)
{
    for (int n : {2, 4, 8, 16, 32, 128}) {
        const Complex x = randomComplex(n, static_cast<unsigned>(n));
        EXPECT_LT(maxDifference(forward(x), bruteForceDft(x)), 1e-13 * n) << "n " << n;
    }
}

TEST(Fft, InverseAfterForwardGivesTheInputBack)
{
    for (int n : {2, 8, 1024, 65536, 131072}) {
        const Complex x = randomComplex(n, 7);
        EXPECT_LT(maxDifference(inverse(forward(x)), x), 1e-14) << "n " << n;
    }
}

TEST(Fft, InverseOfAShiftedImpulseIsAPhasor)
{
    const int n = 16;
    Complex X(n, {0.0, 0.0});
    X[1] = {static_cast<double>(n), 0.0};
    const Complex x = inverse(X);
    for (int j = 0; j < n; ++j) {
        const double angle = 2.0 * M_PI * j / n;
        EXPECT_NEAR(x[j][0], std::cos(angle), 1e-15) << j;
        EXPECT_NEAR(x[j][1], std::sin(angle), 1e-15) << j;
    }
}

TEST(FftDeathTest, RefusesLengthsThatAreNotPowersOfTwo)
{
    Complex a(16), b(16), c(16);
    for (int n : {-4, 0, 1, 3, 6, 12}) {
        const std::string message = "length " + std::to_string(n) + " is not a power of two of at least 2";
        EXPECT_DEATH(fft(n, ptr(a), ptr(b)), "fft: " + message);
        EXPECT_DEATH(ifft(n, ptr(a), ptr(b)), "ifft: " + message);
        EXPECT_DEATH(fft_rec(n, 0, 1, ptr(a), ptr(b), ptr(c)), "fft_rec: " + message);
        EXPECT_DEATH(fft_twiddle_table(n, ptr(a)), "fft_twiddle_table: " + message);
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Address space limits cannot be tested under the sanitizers, which reserve
// far more address space than the limits leave.
TEST(FftDeathTest, RefusesWhenItsWorkingMemoryCannotBeHad)
{
    for (const Allocation& allocation : kAllocations) {
        const std::string line = std::string("fft: cannot allocate the ") + allocation.what + " of " + std::to_string(kHuge) + " points";
        EXPECT_DEATH(
            {
                limitAddressSpace();
                allocation.run();
            },
            line)
            << allocation.what;
    }
}

// As operator new does, the allocator hands a failure to the installed
// new-handler, which the programs use to report it and exit.
TEST(FftDeathTest, HandsAFailedAllocationToTheNewHandler)
{
    for (const Allocation& allocation : kAllocations) {
        EXPECT_EXIT(
            {
                std::set_new_handler(reportAndExit);
                limitAddressSpace();
                allocation.run();
            },
            testing::ExitedWithCode(kHandlerStatus), "new-handler called")
            << allocation.what;
    }
}

// A handler that returns has made room: the allocation is tried again.
TEST(FftDeathTest, TriesAgainAfterTheNewHandlerReturns)
{
    EXPECT_EXIT(
        {
            std::set_new_handler(liftLimitAndStepAside);
            limitAddressSpace();
            fft_complex* points = fft_alloc(kHuge);
            // Zeroed, and the memory is there: its first, middle and last
            // points hold what is written to them.
            bool usable = points != nullptr && reinterpret_cast<std::uintptr_t>(points) % 64 == 0;
            for (int i : {0, kHuge / 2, kHuge - 1}) {
                usable = usable && points[i][0] == 0.0 && points[i][1] == 0.0;
                if (usable) {
                    points[i][0] = i;
                    points[i][1] = -i;
                    usable = points[i][0] == i && points[i][1] == -i;
                }
            }
            std::fprintf(stderr, "allocated after %d handler call, %s\n", handlerCalls, usable ? "usable" : "not usable");
            fft_free(points);
            _exit(0);
        },
        testing::ExitedWithCode(0), "allocated after 1 handler call, usable\n");
}
#endif

// Memory given back and taken again at the same size comes back zeroed,
// small arrays from the heap and large ones mapped apart alike.
TEST(FftAlloc, GivesZerosAlsoWhenItReusesMemory)
{
    for (int n : {1, 1000, 32767, 32768, 131072, 200000}) {
        for (int round = 0; round < 3; ++round) {
            const fft_array points = fft_make_array(n);
            const unsigned char* bytes = reinterpret_cast<const unsigned char*>(points.get());
            const std::size_t size = sizeof(fft_complex) * static_cast<std::size_t>(n);
            ASSERT_EQ(std::count(bytes, bytes + size, 0), static_cast<std::ptrdiff_t>(size)) << "n " << n << " round " << round;
            std::memset(points.get(), 0xA5, size);
        }
    }
}

namespace {

// Where a table of FftTables holds the factors fft_twiddle(k, 2h) of stage
// h, as (cs, sn) with their bits, or the first of them that differs.
std::string stagesDifferFromTheDefinition(const FftTables& t, int n)
{
    std::ostringstream differs;
    for (int k = 0; k < 2 && n >= 4; ++k) {
        double cs, sn;
        fft_twiddle(k, 4, &cs, &sn);
        if (std::memcmp(t.w4[k], &cs, sizeof cs) != 0 || std::memcmp(&t.w4[k][1], &sn, sizeof sn) != 0)
            differs << "w4 k " << k;
    }
    for (int k = 0; k < 4 && n >= 8; ++k) {
        double cs, sn;
        fft_twiddle(k, 8, &cs, &sn);
        if (std::memcmp(t.w8[k], &cs, sizeof cs) != 0 || std::memcmp(&t.w8[k][1], &sn, sizeof sn) != 0)
            differs << "w8 k " << k;
    }
    for (int h = 8; h < n && differs.str().empty(); h *= 2) {
        const double* stage = t.stages + 2 * (h - 8);
        for (int k = 0; k < h; ++k) {
            const double* group = stage + 2 * (k - k % kTwiddleGroup);
            double cs, sn;
            fft_twiddle(k, 2 * h, &cs, &sn);
            if (std::memcmp(&group[k % kTwiddleGroup], &cs, sizeof cs) != 0 ||
                std::memcmp(&group[kTwiddleGroup + k % kTwiddleGroup], &sn, sizeof sn) != 0) {
                differs << "stage " << h << " k " << k;
                break;
            }
        }
    }
    return differs.str();
}

} // namespace

// The kept tables hold, for every stage, the factors of the stage's own
// length, in the groups the passes read, though they are made from the top
// stage's alone: from the built-in factors up to their length, computed
// beyond it.
TEST(FftTables, EveryStageHoldsTheFactorsOfItsOwnLength)
{
    for (int n = 4; n <= 2 * kBuiltInTwiddleLength; n *= 2) {
        const std::shared_ptr<const Twiddles> twiddles = twiddlesFor(n);
        ASSERT_EQ(twiddles->tables().n, n);
        EXPECT_EQ(stagesDifferFromTheDefinition(twiddles->tables(), n), "") << "length " << n;
    }
}

// Threads that all ask at once for lengths that are not kept each get
// whole tables of the length they asked for, which stay whole while they
// hold them though other threads replace the kept ones.
TEST(FftTables, ThreadsAskingAtOnceForNewLengthsGetWholeTables)
{
    const int lengths[] = {16, 32, 64, 128, 256};
    const int kThreads = 8;
    const int kRounds = 3000;
    std::vector<int> wrong(kThreads, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (int round = 0; round < kRounds; ++round) {
                const int n = lengths[(t + round) % 5];
                const std::shared_ptr<const Twiddles> twiddles = twiddlesFor(n);
                const std::shared_ptr<const Twiddles> again = twiddlesFor(lengths[(t + round + 1) % 5]);
                if (twiddles->tables().n != n || !stagesDifferFromTheDefinition(twiddles->tables(), n).empty())
                    ++wrong[static_cast<std::size_t>(t)];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

namespace {

// The recursion, straight from its definition, with its own scratch.
Complex reference(Complex x)
{
    const int n = static_cast<int>(x.size());
    Complex X(n), scratch(n);
    fft_rec(n, 0, 1, ptr(x), ptr(X), ptr(scratch));
    return X;
}

// The reference inverse: the reference forward transform, reversed and
// divided by N.
Complex referenceInverse(const Complex& X)
{
    const int n = static_cast<int>(X.size());
    const Complex y = reference(X);
    Complex x(n);
    for (int i = 0; i < n; ++i)
        for (int part = 0; part < 2; ++part)
            x[i][part] = y[(n - i) % n][part] / n;
    return x;
}

bool sameBits(const Complex& a, const Complex& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0;
}

// Inputs of the kinds the programs and users give: random complex values,
// real-only values, and small integers with signed zeros among them.
std::vector<std::pair<const char*, Complex>> identityInputs(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> sample(-128, 127);
    Complex real = randomComplex(n, seed);
    for (auto& p : real)
        p[1] = 0.0;
    Complex integers(n);
    for (int i = 0; i < n; ++i) {
        const int v = sample(gen) % 4 == 0 ? 0 : sample(gen);
        integers[i] = {static_cast<double>(v), i % 3 == 0 ? -0.0 : (i % 5 == 0 ? static_cast<double>(v) : 0.0)};
        if (i % 7 == 0)
            integers[i][0] = -0.0;
    }
    return {{"random complex", randomComplex(n, seed)}, {"real", real}, {"integers", integers}};
}

} // namespace

namespace {

// Every row of the table of paths, available or not.
std::vector<int> allPaths()
{
    std::vector<int> paths;
    for (int i = 0; i < fft_path_count(); ++i)
        paths.push_back(i);
    return paths;
}

// Runs each test on one vector path, where the processor has it.
class FftPath : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        if (!fft_path_available(GetParam()))
            GTEST_SKIP() << "this processor has no " << fft_path_name(GetParam());
        ASSERT_TRUE(fft_use_path(GetParam()));
    }
    void TearDown() override { fft_use_path(defaultPath); }

    const int defaultPath = fft_current_path();
};

} // namespace

INSTANTIATE_TEST_SUITE_P(, FftPath, testing::ValuesIn(allPaths()),
                         [](const testing::TestParamInfo<int>& info) { return std::string(fft_path_name(info.param)); });

// A path is taken only where the processor has it; SSE2 is everywhere. Each
// path is found by its name, and no two share one.
TEST(FftPaths, AreTakenOnlyWhereTheProcessorHasThem)
{
    const int before = fft_current_path();
    for (const char* name : {"SSE2", "AVX2", "AVX512"})
        EXPECT_STREQ(fft_path_name(fft_find_path(name)), name);
    EXPECT_TRUE(fft_path_available(fft_find_path("SSE2")));
    EXPECT_EQ(fft_find_path("none"), -1);
    for (int path : allPaths()) {
        EXPECT_EQ(fft_find_path(fft_path_name(path)), path);
        const int current = fft_current_path();
        const bool available = fft_path_available(path);
        EXPECT_EQ(fft_use_path(path), available) << fft_path_name(path);
        EXPECT_EQ(fft_current_path(), available ? path : current) << fft_path_name(path);
    }
    for (int path : {fft_path_count(), -1}) {
        EXPECT_FALSE(fft_path_available(path));
        EXPECT_FALSE(fft_use_path(path));
        EXPECT_STREQ(fft_path_name(path), "none");
    }
    fft_use_path(before);
}

namespace {

// fft of x and ifft of its output in arrays from fft_alloc, which start on
// 64 bytes, where the first pass of the long lengths stores whole
// vectors straight to memory.
std::pair<Complex, Complex> transformsInAlignedArrays(const Complex& x)
{
    const int n = static_cast<int>(x.size());
    const std::size_t bytes = x.size() * sizeof x[0];
    const fft_array in = fft_make_array(n), spectrum = fft_make_array(n), back = fft_make_array(n);
    std::memcpy(in.get(), x.data(), bytes);
    fft(n, in.get(), spectrum.get());
    ifft(n, back.get(), spectrum.get());
    Complex X(x.size()), y(x.size());
    std::memcpy(X.data(), spectrum.get(), bytes);
    std::memcpy(y.data(), back.get(), bytes);
    return {X, y};
}

} // namespace

// Every vector path gives the recursion's bits: the transform through all
// its passes, and the table it reads, in arrays of any alignment and in
// arrays from fft_alloc.
TEST_P(FftPath, GivesTheRecursionsBitsAtEveryLength)
{
    for (int n = 2; n <= 131072; n *= 2) {
        for (const auto& [kind, x] : identityInputs(n, static_cast<unsigned>(n))) {
            const Complex X = forward(x);
            const Complex expected = reference(x);
            ASSERT_TRUE(sameBits(X, expected)) << kind << ", fft of " << n;
            const Complex expectedInverse = referenceInverse(X);
            ASSERT_TRUE(sameBits(inverse(X), expectedInverse)) << kind << ", ifft of " << n;
            const auto [alignedX, alignedY] = transformsInAlignedArrays(x);
            ASSERT_TRUE(sameBits(alignedX, expected)) << kind << ", fft of " << n << " from fft_alloc";
            ASSERT_TRUE(sameBits(alignedY, expectedInverse)) << kind << ", ifft of " << n << " from fft_alloc";
        }
    }
}

// The longest lengths, where the stages outside the cache blocks are
// several, on one kind of input (the reference takes seconds there), in
// arrays of any alignment and in arrays from fft_alloc.
TEST_P(FftPath, GivesTheRecursionsBitsAtTheLongestLengths)
{
    for (int n = 1 << 18; n <= 1 << 20; n *= 2) {
        const Complex x = randomComplex(n, static_cast<unsigned>(n));
        const Complex X = forward(x);
        const Complex expected = reference(x);
        ASSERT_TRUE(sameBits(X, expected)) << "fft of " << n;
        const Complex expectedInverse = referenceInverse(X);
        ASSERT_TRUE(sameBits(inverse(X), expectedInverse)) << "ifft of " << n;
        const auto [alignedX, alignedY] = transformsInAlignedArrays(x);
        ASSERT_TRUE(sameBits(alignedX, expected)) << "fft of " << n << " from fft_alloc";
        ASSERT_TRUE(sameBits(alignedY, expectedInverse)) << "ifft of " << n << " from fft_alloc";
    }
}

// Threads that transform at once, at lengths that evict each other's kept
// tables, still get the reference's bits.
TEST(FftIdentity, ConcurrentTransformsAtSeveralLengths)
{
    const int lengths[] = {512, 1024, 2048, 4096};
    std::vector<Complex> inputs, expected;
    for (int n : lengths) {
        inputs.push_back(randomComplex(n, static_cast<unsigned>(n) + 1));
        expected.push_back(reference(inputs.back()));
    }
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                const std::size_t which = static_cast<std::size_t>(t + round) % inputs.size();
                if (!sameBits(forward(inputs[which]), expected[which]))
                    ++mismatches[static_cast<std::size_t>(t)];
                if (round % 7 == 0)
                    fft_release_tables();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST_P(FftPath, TwiddleTableHasTheBitsOfTheDefinitionAtEveryLength)
{
    for (int n = 2; n <= 1 << 20; n *= 2) {
        std::vector<std::array<double, 2>> table(static_cast<std::size_t>(n / 2));
        fft_twiddle_table(n, reinterpret_cast<double (*)[2]>(table.data()));
        for (int k = 0; k < n / 2; ++k) {
            double cs, sn;
            fft_twiddle(k, n, &cs, &sn);
            ASSERT_EQ(std::memcmp(&table[k][0], &cs, sizeof cs), 0) << "cosine, length " << n << " k " << k;
            ASSERT_EQ(std::memcmp(&table[k][1], &sn, sizeof sn), 0) << "sine, length " << n << " k " << k;
        }
    }
}

namespace {

// Kernels that count their calls and hand them to the kernels of the row
// they stand in for; rows up to kCountedRows.
const int kCountedRows = 8;

struct Calls {
    int forward = 0, inverse = 0, twiddleRun = 0;
    bool operator==(const Calls& o) const
    {
        return forward == o.forward && inverse == o.inverse && twiddleRun == o.twiddleRun;
    }
};
Calls calls[kCountedRows];
const FftKernels* original[kCountedRows];

template <int Row>
struct Counting {
    static void forward(const FftTables& t, const double (*x)[2], double (*X)[2])
    {
        ++calls[Row].forward;
        original[Row]->forward(t, x, X);
    }
    static void inverse(const FftTables& t, double (*x)[2], const double (*X)[2])
    {
        ++calls[Row].inverse;
        original[Row]->inverse(t, x, X);
    }
    static void twiddleRun(int first, int count, const TwiddleAngle& angle, const TwiddleAnchor& anchor, int j,
                           double (*out)[2])
    {
        ++calls[Row].twiddleRun;
        original[Row]->twiddleRun(first, count, angle, anchor, j, out);
    }
    // Takes the shortest length of the row's own kernels.
    static FftKernels kernels;
};

template <int Row>
FftKernels Counting<Row>::kernels = {0, "", 0, forward, inverse, twiddleRun};

template <int... Rows>
constexpr std::array<FftKernels*, sizeof...(Rows)> countingKernels(std::integer_sequence<int, Rows...>)
{
    return {&Counting<Rows>::kernels...};
}

// Puts counting kernels in every row of the table of paths while it lives.
class CountedPaths {
public:
    CountedPaths()
    {
        static constexpr auto counting = countingKernels(std::make_integer_sequence<int, kCountedRows>());
        for (int row = 0; row < fftPathCount && row < kCountedRows; ++row) {
            original[row] = fftPaths[row].kernels;
            FftKernels* standIn = counting[static_cast<std::size_t>(row)];
            standIn->width = original[row]->width;
            standIn->compiledFor = original[row]->compiledFor;
            standIn->shortest = original[row]->shortest;
            fftPaths[row].kernels = standIn;
            calls[row] = Calls();
        }
    }
    ~CountedPaths()
    {
        for (int row = 0; row < fftPathCount && row < kCountedRows; ++row)
            fftPaths[row].kernels = original[row];
    }
    CountedPaths(const CountedPaths&) = delete;
    CountedPaths& operator=(const CountedPaths&) = delete;
};

// The transform's calls of a length whose table is made afresh: each of the
// path's kernels runs.
void transformAfresh(int n)
{
    fft_release_tables();
    const Complex X = forward(randomComplex(n, 3));
    inverse(X);
}

// The rows whose kernels ran, as "SSE2 AVX2".
std::string rowsThatRan()
{
    std::string ran;
    for (int row = 0; row < fftPathCount && row < kCountedRows; ++row)
        if (!(calls[row] == Calls()))
            ran += std::string(ran.empty() ? "" : " ") + fftPaths[row].name;
    return ran;
}

} // namespace

// fft, ifft and fft_twiddle_table run the kernels of the path chosen, and
// only those.
TEST_P(FftPath, RunsTheKernelsOfThePathChosen)
{
    ASSERT_LE(fftPathCount, kCountedRows) << "kCountedRows needs a row for each path";
    const CountedPaths counted;
    transformAfresh(4096);
    std::vector<std::array<double, 2>> table(512);
    fft_twiddle_table(1024, reinterpret_cast<double (*)[2]>(table.data()));
    const Calls& mine = calls[GetParam()];
    EXPECT_EQ(mine.forward, 1);
    EXPECT_EQ(mine.inverse, 1);
    // The table of 4096 points and that of 1024 each take several runs.
    EXPECT_GT(mine.twiddleRun, 2);
    EXPECT_EQ(rowsThatRan(), fft_path_name(GetParam()));
}

// Each row runs kernels of its own: built for as many doubles a vector as
// the row names, taking lengths from 8 vectors of points on and from
// kFftVectorPoints at least. Every path gives the same bits, so only this
// tells a row that runs another's kernels, or kernels built narrower.
TEST(FftPaths, EachRowHasKernelsOfItsOwnWidth)
{
    for (int row = 0; row < fftPathCount; ++row) {
        const FftPathRow& path = fftPaths[row];
        EXPECT_EQ(path.kernels->width, path.width) << path.name;
        EXPECT_EQ(path.kernels->shortest, std::max(8 * path.width, kFftVectorPoints)) << path.name;
        for (int other = 0; other < row; ++other)
            EXPECT_NE(path.kernels, fftPaths[other].kernels) << path.name << " and " << fftPaths[other].name;
    }
}

// A path's kernels transform every length from their shortest on; below,
// fft and ifft do it themselves.
TEST_P(FftPath, RunsItsKernelsFromTheirShortestLength)
{
    ASSERT_LE(fftPathCount, kCountedRows) << "kCountedRows needs a row for each path";
    const CountedPaths counted;
    const int shortest = fftPaths[GetParam()].kernels->shortest;
    for (int n : {shortest / 2, shortest, 2 * shortest}) {
        calls[GetParam()] = Calls();
        transformAfresh(n);
        const int expected = n >= shortest ? 1 : 0;
        EXPECT_EQ(calls[GetParam()].forward, expected) << "fft of " << n;
        EXPECT_EQ(calls[GetParam()].inverse, expected) << "ifft of " << n;
    }
}

// The first call of a process takes, of the paths the processor has, the
// one of the highest priority, wherever its row lies: with the priorities
// as listed, with each path given the highest in turn, and with that path
// lacked, which is then passed over. Each in a process of its own, since
// other tests choose paths.
TEST(FftPathsDeathTest, ByDefaultTheAvailablePathOfTheHighestPriorityRuns)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int highest = 0;
    for (int path : allPaths())
        highest = std::max(highest, fft_path_priority(path));
    struct Case {
        int top;     // the path given the highest priority, -1 for none
        bool lacked; // whether the processor is made to lack it
    };
    std::vector<Case> cases = {{-1, false}};
    for (int path : allPaths())
        for (bool lacked : {false, true})
            cases.push_back({path, lacked});
    for (const Case& c : cases) {
        const auto priority = [&](int path) { return path == c.top ? highest + 1 : fft_path_priority(path); };
        int expected = -1;
        for (int path : allPaths())
            if (fft_path_available(path) && !(path == c.top && c.lacked) &&
                (expected < 0 || priority(path) > priority(expected)))
                expected = path;
        EXPECT_EXIT(
            {
                if (c.top >= 0) {
                    fftPaths[c.top].priority = highest + 1;
                    if (c.lacked)
                        fftPaths[c.top].available = [] { return false; };
                }
                const CountedPaths counted;
                transformAfresh(1024);
                std::fprintf(stderr, "current %s, ran %s\n", fft_path_name(fft_current_path()), rowsThatRan().c_str());
                std::exit(0);
            },
            testing::ExitedWithCode(0),
            std::string("current ") + fft_path_name(expected) + ", ran " + fft_path_name(expected) + "\n")
            << "the highest priority given to " << fft_path_name(c.top) << (c.lacked ? ", lacked" : "");
    }
}

// A path's check of the processor asks for every instruction set that its
// kernels were compiled for, of those a processor may show one without the
// other: a path would otherwise run where its instructions fault.
TEST(FftPaths, EachChecksForEveryInstructionSetItsKernelsUse)
{
    for (int row = 0; row < fftPathCount; ++row) {
        std::istringstream compiledFor(fftPaths[row].kernels->compiledFor);
        const std::string checked = std::string(" ") + fftPaths[row].instructionSets + " ";
        for (std::string set; compiledFor >> set;)
            EXPECT_NE(checked.find(" " + set + " "), std::string::npos) << fftPaths[row].name << " uses " << set;
    }
}

namespace {

// The mapping of /proc/self/smaps that holds address: its bounds and flags.
struct Mapping {
    std::uintptr_t start = 0, end = 0;
    std::string flags;
};

Mapping mappingOf(const void* address)
{
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    Mapping found;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long start, end;
        char dash;
        std::istringstream fields(line);
        if (line.find("VmFlags:") == 0) {
            if (inside) {
                found.flags = line.substr(8) + " ";
                return found;
            }
        } else if (line.find(':') > line.find(' ') && (fields >> std::hex >> start >> dash >> end) && dash == '-') {
            inside = start <= at && at < end;
            if (inside) {
                found.start = start;
                found.end = end;
            }
        }
    }
    return Mapping();
}

std::size_t virtualKib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.find("VmSize:") == 0)
            return std::stoul(line.substr(7));
    return 0;
}

} // namespace

// From 32768 points, an array is a mapping of its own on whole large pages:
// aligned on 2 MiB, a whole number of them, marked for the system to back
// with large pages; below, it comes from the heap.
TEST(FftAlloc, MapsLargeArraysOnWholeLargePages)
{
    SKIP_UNLESS(Need::proc);
    const std::uintptr_t large = std::uintptr_t(2) << 20;
    const bool marked = std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").good();
    for (int n : {32768, 65536, 131072, 200000}) {
        const fft_array points = fft_make_array(n);
        const Mapping mapping = mappingOf(points.get());
        const std::uintptr_t bytes = sizeof(fft_complex) * static_cast<std::uintptr_t>(n);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(points.get()) % large, 0u) << n;
        EXPECT_EQ(mapping.start, reinterpret_cast<std::uintptr_t>(points.get())) << n;
        EXPECT_EQ((mapping.end - mapping.start) % large, 0u) << n;
        EXPECT_GE(mapping.end - mapping.start, bytes) << n;
        EXPECT_LT(mapping.end - mapping.start, bytes + large) << n;
        if (marked) {
            EXPECT_NE(mapping.flags.find(" hg "), std::string::npos) << n << ":" << mapping.flags;
        }
    }
    if (!marked)
        GTEST_SKIP() << "this system has no transparent large pages to mark the arrays for";
}

// Every array starts on a cache line, the widest vectors' alignment.
TEST(FftAlloc, AlignsEveryArrayOn64Bytes)
{
    for (int n : {1, 2, 3, 5, 1000, 32767, 32768, 131072}) {
        std::vector<fft_array> arrays;
        for (int round = 0; round < 4; ++round) {
            arrays.push_back(fft_make_array(n));
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(arrays.back().get()) % 64, 0u) << "n " << n << " round " << round;
        }
    }
}

// fft_free gives a large array's mapping back: 2000 arrays taken and freed
// one after the other leave the process no larger (kept, they would take 4
// GiB).
TEST(FftAlloc, FreeGivesLargeArraysBack)
{
    SKIP_UNLESS(Need::proc);
    fft_free(fft_alloc(131072));
    const std::size_t before = virtualKib();
    for (int round = 0; round < 2000; ++round) {
        fft_complex* points = fft_alloc(round % 2 == 0 ? 32768 : 131072);
        points[round][0] = 1.0;
        fft_free(points);
    }
    EXPECT_LT(virtualKib(), before + 16 * 1024);
}

// Up to 2^17 points the tables are the ones built into the library, and
// making them runs no kernel of the table; beyond, they are computed.
TEST(FftTables, AreBuiltInUpTo2To17PointsAndComputedBeyond)
{
    ASSERT_LE(fftPathCount, kCountedRows) << "kCountedRows needs a row for each path";
    for (int n = 4; n <= 1 << 18; n *= 2) {
        const CountedPaths counted;
        fft_release_tables();
        const std::shared_ptr<const Twiddles> twiddles = twiddlesFor(n);
        const bool builtIn = n <= 131072;
        EXPECT_EQ(twiddles->tables().stages == builtInTwiddleStages, builtIn) << "length " << n;
        int runs = 0;
        for (int row = 0; row < fftPathCount; ++row)
            runs += calls[row].twiddleRun;
        EXPECT_EQ(runs > 0, !builtIn) << "length " << n;
    }
}

// The tables of the two lengths most recently asked for are kept: a call
// at either takes the very table made before, and one at a third length
// drops the one asked for least recently.
struct KeptTablesCase {
    const char* what;
    std::vector<int> asked; // lengths in the order asked for, 0 for fft_release_tables
    bool lastIsKept;        // whether the last call takes the table made at its length before
};

const KeptTablesCase kKeptTablesCases[] = {
    {"the length just asked for", {1024, 1024}, true},
    {"the length asked for before the last", {1024, 2048, 1024}, true},
    {"a length found second, then a third length", {1024, 2048, 1024, 4096, 1024}, true},
    {"the length asked for least recently of three", {1024, 2048, 4096, 1024}, false},
    {"the lengths after their release", {1024, 2048, 0, 1024}, false},
    {"a computed length found second", {1 << 18, 1024, 1 << 18, 2048, 1 << 18}, true},
    {"a computed length dropped", {1 << 18, 1024, 2048, 1 << 18}, false},
};

class KeptTables : public testing::TestWithParam<KeptTablesCase> {};

TEST_P(KeptTables, AreThoseOfTheTwoLengthsAskedForMostRecently)
{
    fft_release_tables();
    // Every table stays alive here, so that none can take another's address.
    std::vector<std::shared_ptr<const Twiddles>> made;
    for (int n : GetParam().asked) {
        if (n == 0)
            fft_release_tables();
        else
            made.push_back(twiddlesFor(n));
    }
    const std::shared_ptr<const Twiddles>& last = made.back();
    ASSERT_EQ(last->tables().n, GetParam().asked.back());
    const auto previous = std::find_if(made.rbegin() + 1, made.rend(),
                                       [&](const auto& t) { return t->tables().n == last->tables().n; });
    ASSERT_NE(previous, made.rend()) << "the case asks for its last length only once";
    EXPECT_EQ(previous->get() == last.get(), GetParam().lastIsKept);
    fft_release_tables();
}

INSTANTIATE_TEST_SUITE_P(FftTables, KeptTables, testing::ValuesIn(kKeptTablesCases), RowName());

// A computed table that is dropped, or released, gives its memory back:
// tables of 2^18 to 2^20 points made one after the other, each dropping
// one, leave the process no larger than the two kept (kept, they would
// take half a gigabyte), and their release gives those back too.
TEST(FftTables, ComputedTablesGiveTheirMemoryBack)
{
    SKIP_UNLESS(Need::proc);
    const int lengths[] = {1 << 18, 1 << 19, 1 << 20};
    for (int n : lengths)
        twiddlesFor(n);
    fft_release_tables();
    const std::size_t before = virtualKib();
    for (int round = 0; round < 36; ++round)
        twiddlesFor(lengths[round % 3]);
    // The two kept, 24 MiB with their large pages, and room.
    EXPECT_LT(virtualKib(), before + 64 * 1024);
    fft_release_tables();
    EXPECT_LT(virtualKib(), before + 8 * 1024);
}

namespace {

typedef double TwoDoubles __attribute__((vector_size(16)));
typedef long long TwoLongs __attribute__((vector_size(16)));

// The angle of entry k as the twiddle table computes it, high + low, and
// as fft_twiddle does, RN64(k p) / N in long double, where p is the long
// double p, high + low exactly.
struct AngleOfEntry {
    long double table, definition;
};

AngleOfEntry angleOfEntry(long double p, int N, int k)
{
    TwoDoubles high, low;
    TwiddleKernel<TwoDoubles, TwoLongs>::exactAngle(TwoDoubles{} + k, twiddleAngle(p, N), high, low);
    return {static_cast<long double>(high[0]) + low[0],
            static_cast<long double>(k) * p / static_cast<long double>(static_cast<double>(N))};
}

} // namespace

// The table takes each angle exactly as fft_twiddle rounds it: at every
// entry of the tables up to 2^20 points, with fft_twiddle's 2 pi.
TEST(TwiddleAngle, IsTheDefinitionsAtEveryEntry)
{
    const long double twoPi = 6.283185307179586477L;
    for (int N : {1 << 20, 1 << 25}) {
        for (int k = 0; k < 1 << 20; ++k) {
            const AngleOfEntry angle = angleOfEntry(twoPi, N, k);
            ASSERT_EQ(angle.table, angle.definition) << "k " << k << " of " << N;
        }
    }
}

// Where k high rounds to a power of two, k p lies on either side of it, and
// the grid of long double below a power of two is twice as fine as above:
// the rounding of k p takes the grid of the side it lies on. No k of
// fft_twiddle's 2 pi meets a power of two so closely, so these are p near 4
// / 3, 8 / 5 and 16 / 7, each at every long double that rounds to the same
// double high.
TEST(TwiddleAngle, TakesTheGridOfTheSideOfAPowerOfTwo)
{
    struct Near {
        int k;
        long double power;
    };
    for (const Near near : {Near{3, 4.0L}, Near{5, 8.0L}, Near{7, 16.0L}, Near{3 << 20, 0x1p22L}}) {
        const double high = static_cast<double>(near.power / near.k);
        ASSERT_EQ(near.k * high, static_cast<double>(near.power)) << "k high rounds to the power of two";
        int below = 0, above = 0;
        // The long doubles within half a unit of high's last bit.
        const long double unit = std::ldexp(1.0L, std::ilogb(high) - 63);
        for (int j = -1023; j <= 1023; ++j) {
            const long double p = high + j * unit;
            ASSERT_EQ(static_cast<double>(p), high);
            const long double kp = near.k * p;
            below += kp < near.power;
            above += kp > near.power;
            for (int N : {1, 1 << 20}) {
                const AngleOfEntry angle = angleOfEntry(p, N, near.k);
                ASSERT_EQ(angle.table, angle.definition) << "k " << near.k << ", p " << high << " + " << j << " units, N " << N;
            }
        }
        EXPECT_GT(below, 0) << near.k;
        EXPECT_GT(above, 0) << near.k;
    }
}
