#include "fft.h"
#include "fft_internal.h"
#include "fft_passes.h"
#include "twiddle_kernel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include <emmintrin.h>
#include <sys/mman.h>

namespace {

// 2 pi rounded to the 64-bit mantissa of long double.
const long double kTwoPi = 6.283185307179586477L;

void requirePowerOfTwo(const char* function, int N)
{
    if (N < 2 || (N & (N - 1)) != 0) {
        std::fprintf(stderr, "%s: length %d is not a power of two of at least 2\n", function, N);
        std::abort();
    }
}

const std::size_t kLargePage = std::size_t(2) << 20;
const std::size_t kPage = 4096;

// Blocks of this size or more are mapped apart and rounded up to whole large
// pages: on the development machine one large page costs the system as much
// to map and clear as about 30 small pages, and a quarter of it holds 128.
const std::size_t kLargeBlock = kLargePage / 4;

// The 16 bytes before the memory of every block: the length of its mapping,
// or 0 for a block from calloc.
struct BlockHeader {
    std::size_t mapping;
    std::size_t unused;
};

BlockHeader* headerOf(void* memory)
{
    return static_cast<BlockHeader*>(memory) - 1;
}

// A large block: large pages aligned on their size, offered to the system to
// back with them, preceded by one small page for the header. Fresh from the
// system, so already zero.
void* mapLargeBlock(std::size_t bytes)
{
    if (bytes > SIZE_MAX / 2)
        return nullptr;
    const std::size_t rounded = (bytes + kLargePage - 1) / kLargePage * kLargePage;
    const std::size_t span = kPage + rounded + kLargePage;
    void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t start = (first + kPage + kLargePage - 1) / kLargePage * kLargePage;
    const std::uintptr_t begin = start - kPage;
    const std::uintptr_t end = start + rounded;
    if (begin > first)
        munmap(mapped, begin - first);
    if (first + span > end)
        munmap(reinterpret_cast<void*>(end), first + span - end);
    void* memory = reinterpret_cast<void*>(start);
#ifdef MADV_HUGEPAGE
    madvise(memory, rounded, MADV_HUGEPAGE);
#endif
    headerOf(memory)->mapping = end - begin;
    return memory;
}

void* allocateBlock(std::size_t bytes)
{
    if (bytes >= kLargeBlock)
        return mapLargeBlock(bytes);
    // calloc clears only what it reuses: memory fresh from the system is zero.
    void* block = std::calloc(1, sizeof(BlockHeader) + bytes);
    if (block == nullptr)
        return nullptr;
    static_cast<BlockHeader*>(block)->mapping = 0;
    return static_cast<BlockHeader*>(block) + 1;
}

// Memory from allocate(bytes). While it cannot be had, the installed
// new-handler is called and the allocation tried again, as operator new
// does; with no handler the failure is reported and the program aborts.
void* allocateOrAbort(void* (*allocate)(std::size_t), std::size_t bytes, const char* what, int N)
{
    for (;;) {
        void* memory = allocate(bytes);
        if (memory != nullptr)
            return memory;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            std::fprintf(stderr, "fft: cannot allocate the %s of %d points\n", what, N);
            std::abort();
        }
        handler();
    }
}

void releaseBlock(void* memory)
{
    if (memory == nullptr)
        return;
    BlockHeader* header = headerOf(memory);
    if (header->mapping != 0)
        munmap(static_cast<char*>(memory) - kPage, header->mapping);
    else
        std::free(header);
}

} // namespace

fft_complex* fft_alloc(int n)
{
    const std::size_t bytes = sizeof(fft_complex) * static_cast<std::size_t>(n);
    return static_cast<fft_complex*>(allocateOrAbort(allocateBlock, bytes, "complex array", n));
}

void fft_free(fft_complex* points)
{
    releaseBlock(points);
}

void fft_twiddle(int k, int N, double* cs, double* sn)
{
    const long double theta = static_cast<long double>(k) * kTwoPi /
                              static_cast<long double>(static_cast<double>(N));
    *cs = static_cast<double>(std::cos(theta));
    *sn = static_cast<double>(std::sin(theta));
}

namespace {

std::atomic<int> chosenPath{-1};

struct DoubleDouble {
    double hi, lo;
};

DoubleDouble normalized(double hi, double lo)
{
    DoubleDouble r;
    fastTwoSum(hi, lo, r.hi, r.lo);
    return r;
}

DoubleDouble operator+(DoubleDouble a, DoubleDouble b)
{
    double s, e;
    twoSum(a.hi, b.hi, s, e);
    return normalized(s, e + (a.lo + b.lo));
}

DoubleDouble operator-(DoubleDouble a)
{
    return {-a.hi, -a.lo};
}

DoubleDouble operator*(DoubleDouble a, DoubleDouble b)
{
    double aHigh, aLow, bHigh, bLow;
    split(a.hi, aHigh, aLow);
    split(b.hi, bHigh, bLow);
    const double p = a.hi * b.hi;
    return normalized(p, productError(p, aHigh, aLow, bHigh, bLow) + (a.hi * b.lo + a.lo * b.hi));
}

DoubleDouble operator/(DoubleDouble a, double b)
{
    const double q = a.hi / b;
    double qHigh, qLow, bHigh, bLow;
    split(q, qHigh, qLow);
    split(b, bHigh, bLow);
    const double p = q * b;
    const double rest = ((a.hi - p) - productError(p, qHigh, qLow, bHigh, bLow)) + a.lo;
    return normalized(q, rest / b);
}

// The anchors e^(i j pi / 512), j = 0 .. 512: those up to pi / 4 as powers
// of the first, whose cosine and sine are summed from their Taylor series,
// the others by the symmetries of the exact values. About 2^-96 at worst.
struct AnchorTable {
    TwiddleAnchor entries[kAnchors + 1];

    AnchorTable()
    {
        const DoubleDouble x = {kPiHigh / kAnchors, kPiLow / kAnchors};
        const DoubleDouble xx = x * x;
        DoubleDouble sinTerm = x, cosTerm = {1.0, 0.0};
        DoubleDouble step[2] = {cosTerm, sinTerm};
        for (int n = 2; n <= 16; n += 2) {
            cosTerm = -(cosTerm * xx) / double((n - 1) * n);
            sinTerm = -(sinTerm * xx) / double(n * (n + 1));
            step[0] = step[0] + cosTerm;
            step[1] = step[1] + sinTerm;
        }
        DoubleDouble power[2] = {{1.0, 0.0}, {0.0, 0.0}};
        const int eighth = kAnchors / 4;
        for (int j = 0; j <= eighth; ++j) {
            set(entries[j], power[0], power[1]);
            const DoubleDouble c = power[0] * step[0] + -(power[1] * step[1]);
            const DoubleDouble s = power[0] * step[1] + power[1] * step[0];
            power[0] = c;
            power[1] = s;
        }
        for (int j = eighth + 1; j <= 2 * eighth; ++j) {
            const TwiddleAnchor& mirror = entries[2 * eighth - j];
            set(entries[j], {mirror.sinHi, mirror.sinLo}, {mirror.cosHi, mirror.cosLo});
        }
        for (int j = 2 * eighth + 1; j <= kAnchors; ++j) {
            const TwiddleAnchor& mirror = entries[kAnchors - j];
            set(entries[j], {-mirror.cosHi, -mirror.cosLo}, {mirror.sinHi, mirror.sinLo});
        }
    }

    static void set(TwiddleAnchor& a, DoubleDouble cos, DoubleDouble sin)
    {
        a.cosHi = cos.hi;
        a.cosLo = cos.lo;
        a.sinHi = sin.hi;
        a.sinLo = sin.lo;
        double rest;
        split(a.cosHi, a.cosA, rest);
        a.cosB = rest + a.cosLo;
        split(a.sinHi, a.sinA, rest);
        a.sinB = rest + a.sinLo;
    }
};

const TwiddleAnchor* anchors()
{
    static const AnchorTable table;
    return table.entries;
}

// The first entry whose angle is nearer to anchor j than to anchor j - 1:
// 2 pi k / N >= (j - 1/2) pi / 512.
int firstOfAnchor(int j, int N)
{
    if (j == 0)
        return 0;
    return static_cast<int>(((2 * static_cast<long long>(j) - 1) * N + 4 * kAnchors - 1) / (4 * kAnchors));
}

void evaluateTwiddleRunSse2(int first, int count, const TwiddleAngle& angle, const TwiddleAnchor& anchor, int j,
                            double (*out)[2])
{
    typedef double Vd __attribute__((vector_size(16)));
    typedef long long Vi __attribute__((vector_size(16)));
    TwiddleKernel<Vd, Vi>::evaluate(first, count, angle, anchor, j, out);
}

} // namespace

// Entry 0 by fft_twiddle, then the entries nearest to each anchor in one run.
void fft_twiddle_table(int N, double (*table)[2])
{
    requirePowerOfTwo("fft_twiddle_table", N);
    fft_twiddle(0, N, &table[0][0], &table[0][1]);
    const int half = N / 2;
    const TwiddleRunFunction evaluate =
        fft_current_path() == fft_path_avx2 ? fft_avx2::evaluateTwiddleRun : evaluateTwiddleRunSse2;
    const TwiddleAnchor* anchor = anchors();
    TwiddleAngle angle;
    angle.high = static_cast<double>(kTwoPi);
    angle.low = static_cast<double>(kTwoPi - angle.high);
    split(angle.high, angle.highHigh, angle.highLow);
    // Dividing by a power of two is exact, and so is multiplying by its
    // inverse.
    angle.length = N;
    angle.inverseLength = 1.0 / N;
    for (int j = 0; j <= kAnchors; ++j) {
        const int first = j == 0 ? 1 : firstOfAnchor(j, N);
        const int end = std::min(half, firstOfAnchor(j + 1, N));
        if (first < end)
            evaluate(first, end - first, angle, anchor[j], j, table + first);
    }
}

bool fft_path_available(fft_path path)
{
    switch (path) {
    case fft_path_sse2:
        return true;
    case fft_path_avx2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    }
    return false;
}

bool fft_use_path(fft_path path)
{
    if (!fft_path_available(path))
        return false;
    chosenPath.store(path);
    return true;
}

fft_path fft_current_path()
{
    int path = chosenPath.load();
    if (path < 0) {
        int unset = -1;
        chosenPath.compare_exchange_strong(unset, fft_path_available(fft_path_avx2) ? fft_path_avx2 : fft_path_sse2);
        path = chosenPath.load();
    }
    return static_cast<fft_path>(path);
}

// Transforms the even-numbered and the odd-numbered points into XX, each
// half with X as its scratch, then combines the two halves into X with one
// butterfly per output pair.
void fft_rec(int N, int offset, int delta, const double (*x)[2], double (*X)[2], double (*XX)[2])
{
    requirePowerOfTwo("fft_rec", N);
    if (N == 2) {
        const double* a = x[offset];
        const double* b = x[offset + delta];
        const double re0 = a[0], im0 = a[1], re1 = b[0], im1 = b[1];
        X[offset + delta][0] = re0 - re1;
        X[offset + delta][1] = im0 - im1;
        X[offset][0] = re0 + re1;
        X[offset][1] = im0 + im1;
        return;
    }

    const int N2 = N / 2;
    fft_rec(N2, offset, 2 * delta, x, XX, X);
    fft_rec(N2, offset + delta, 2 * delta, x, XX, X);

    for (int k = 0; k < N2; ++k) {
        const int k00 = offset + k * delta;
        const int k01 = k00 + N2 * delta;
        const int k10 = offset + 2 * k * delta;
        const int k11 = k10 + delta;
        double cs, sn;
        fft_twiddle(k, N, &cs, &sn);
        const double tmp0 = cs * XX[k11][0] + sn * XX[k11][1];
        const double tmp1 = cs * XX[k11][1] - sn * XX[k11][0];
        X[k01][0] = XX[k10][0] - tmp0;
        X[k01][1] = XX[k10][1] - tmp1;
        X[k00][0] = XX[k10][0] + tmp0;
        X[k00][1] = XX[k10][1] + tmp1;
    }
}

#ifdef FFT_REFERENCE

// The reference build transforms through the recursion itself, as plainly
// as it is written.
void fft_release_tables() {}

void fft(int N, const double (*x)[2], double (*X)[2])
{
    requirePowerOfTwo("fft", N);
    auto scratch = static_cast<double (*)[2]>(allocateOrAbort(std::malloc, sizeof(double[2]) * std::size_t(N), "scratch array", N));
    fft_rec(N, 0, 1, x, X, scratch);
    std::free(scratch);
}

// The inverse is the forward transform with the output indices reversed,
// n -> N - n, and divided by N.
void ifft(int N, double (*x)[2], const double (*X)[2])
{
    requirePowerOfTwo("ifft", N);
    fft(N, X, x);
    const double n = static_cast<double>(N);
    const int half = N / 2;
    for (int part = 0; part < 2; ++part) {
        x[0][part] /= n;
        x[half][part] /= n;
    }
    for (int i = 1; i < half; ++i) {
        for (int part = 0; part < 2; ++part) {
            const double t = x[i][part] / n;
            x[i][part] = x[N - i][part] / n;
            x[N - i][part] = t;
        }
    }
}

#else

namespace {

struct Sse2 {
    typedef __m128d Vector;
    static constexpr int kPoints = 1;

    static Vector load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, Vector v) { _mm_storeu_pd(p, v); }
    static Vector add(Vector a, Vector b) { return _mm_add_pd(a, b); }
    static Vector sub(Vector a, Vector b) { return _mm_sub_pd(a, b); }
    static Vector mul(Vector a, Vector b) { return _mm_mul_pd(a, b); }
    static Vector splat(double v) { return _mm_set1_pd(v); }
    static Vector swapParts(Vector v) { return _mm_shuffle_pd(v, v, 1); }
    static Vector reverse(Vector v) { return v; }
    static void storeLanes(double* at, std::ptrdiff_t, Vector v) { store(at, v); }

    static void expanded(const double* stage, int k, Vector& cs, Vector& sn)
    {
        const double* pair = stage + 8 * (k >> 1) + 2 * (k & 1);
        cs = load(pair);
        sn = load(pair + 4);
    }
    static void broadcast(const double* stage, int k, Vector& cs, Vector& sn) { expanded(stage, k, cs, sn); }
    static void strided(const double (*top)[2], int stride, int k, Vector& cs, Vector& sn)
    {
        const Vector w = load(top[k * stride]);
        cs = _mm_unpacklo_pd(w, w);
        sn = _mm_xor_pd(_mm_unpackhi_pd(w, w), _mm_set_pd(-0.0, 0.0));
    }
};

// The transform of n < 64 points, on SSE2 whatever the path.
void smallForward(const FftTables& t, const double (*x)[2], double (*X)[2])
{
    const int n = t.n;
    const int bits = log2Of(n);
    for (int i = 0; i < n; ++i)
        _mm_storeu_pd(X[reverseBits(i, bits)], _mm_loadu_pd(x[i]));
    for (int s = 0; s < n; s += 2) {
        const __m128d a = _mm_loadu_pd(X[s]);
        const __m128d b = _mm_loadu_pd(X[s + 1]);
        _mm_storeu_pd(X[s], _mm_add_pd(a, b));
        _mm_storeu_pd(X[s + 1], _mm_sub_pd(a, b));
    }
    for (int h = 2; h < n; h *= 2)
        Passes<Sse2>::radix2(X, n, h, Passes<Sse2>::factors(t, h));
}

// The twiddle factors of a length N >= 4, in one block: the top table and
// the expanded stages.
class Twiddles {
public:
    explicit Twiddles(int N)
    {
        const int lastStage = std::min(N / 2, kExpandedStages);
        const std::size_t topDoubles = std::size_t(N);
        const std::size_t expandedDoubles = 4 * std::size_t(2 * lastStage - 2);
        memory = static_cast<double*>(allocateOrAbort(allocateBlock, sizeof(double) * (topDoubles + expandedDoubles), "twiddle table", N));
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
    ~Twiddles() { releaseBlock(memory); }
    Twiddles(const Twiddles&) = delete;
    Twiddles& operator=(const Twiddles&) = delete;

    const FftTables& tables() const { return t; }

private:
    double* memory;
    FftTables t;
};

// The tables of the most recent lengths, shared by the calls that transform
// at those lengths, from any thread.
std::mutex recentMutex;
std::shared_ptr<const Twiddles> recent[2];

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

} // namespace

void fft_release_tables()
{
    std::lock_guard<std::mutex> lock(recentMutex);
    recent[0].reset();
    recent[1].reset();
}

void fft(int N, const double (*x)[2], double (*X)[2])
{
    requirePowerOfTwo("fft", N);
    if (N == 2) {
        const __m128d a = _mm_loadu_pd(x[0]);
        const __m128d b = _mm_loadu_pd(x[1]);
        _mm_storeu_pd(X[1], _mm_sub_pd(a, b));
        _mm_storeu_pd(X[0], _mm_add_pd(a, b));
        return;
    }
    const std::shared_ptr<const Twiddles> twiddles = twiddlesFor(N);
    if (N < 64)
        smallForward(twiddles->tables(), x, X);
    else if (fft_current_path() == fft_path_avx2)
        fft_avx2::forward(twiddles->tables(), x, X);
    else
        Passes<Sse2>::forward(twiddles->tables(), x, X);
}

// The inverse is the forward transform with the output indices reversed,
// n -> N - n, and divided by N.
void ifft(int N, double (*x)[2], const double (*X)[2])
{
    requirePowerOfTwo("ifft", N);
    fft(N, X, x);
    if (fft_current_path() == fft_path_avx2)
        fft_avx2::reverseAndScale(N, x);
    else
        Passes<Sse2>::reverseAndScale(N, x);
}

#endif
