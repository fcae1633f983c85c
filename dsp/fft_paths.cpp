// The table of vector paths and the choice among them. A path is a file
// that defines its kernels, compiled for its instruction set alone (a line
// of CMakeLists.txt), and a row here; everything that loops over the paths,
// the tests and the benchmarks among them, then takes it too.
#include "fft.h"
#include "fft_internal.h"

#include <atomic>

namespace fft_sse2 {
extern const FftKernels kernels;
}
namespace fft_avx2 {
extern const FftKernels kernels;
}
namespace fft_avx512 {
extern const FftKernels kernels;
}

namespace {

bool always()
{
    return true;
}

bool hasAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// -mavx512f lets the compiler use AVX2's instructions too, which a virtual
// machine may withhold while it shows AVX-512.
bool hasAvx512()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}

// The row of each path, -1 until the first call chooses the widest.
std::atomic<int> chosenPath{-1};

} // namespace

FftPathRow fftPaths[] = {
    {"SSE2", always, &fft_sse2::kernels, 2},
    {"AVX2", hasAvx2, &fft_avx2::kernels, 4},
    {"AVX512", hasAvx512, &fft_avx512::kernels, 8},
};
const int fftPathCount = sizeof fftPaths / sizeof fftPaths[0];

int fft_path_count()
{
    return fftPathCount;
}

const char* fft_path_name(fft_path path)
{
    return path >= 0 && path < fftPathCount ? fftPaths[path].name : "none";
}

bool fft_path_available(fft_path path)
{
    return path >= 0 && path < fftPathCount && fftPaths[path].available();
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
        int widest = 0;
        for (int row = 0; row < fftPathCount; ++row)
            if (fftPaths[row].available())
                widest = row;
        int unset = -1;
        chosenPath.compare_exchange_strong(unset, widest);
        path = chosenPath.load();
    }
    return static_cast<fft_path>(path);
}

const FftKernels& fftKernels()
{
    return *fftPaths[fft_current_path()].kernels;
}
