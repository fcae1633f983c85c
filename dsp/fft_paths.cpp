// The table of vector paths, made from the list in CMakeLists.txt, and the
// choice among them. A path is a file that defines its kernels, compiled
// for its instruction sets alone, and a row of that list; everything that
// loops over the paths, the tests and the benchmarks among them, then takes
// it too.
#include "fft.h"
#include "fft_internal.h"
#include "vector_paths.h"

#include <atomic>
#include <cstring>

#define DECLARE_KERNELS(NAME, name, doubles, priority, sets, words, available) \
    namespace fft_##name {                                                   \
    extern const FftKernels kernels;                                         \
    }
VECTOR_PATH_LIST(DECLARE_KERNELS)
#undef DECLARE_KERNELS

#define PATH_ROW(NAME, name, doubles, priority, sets, words, available) \
    {#NAME, [] { return available; }, &fft_##name::kernels, doubles, priority, words},
FftPathRow fftPaths[] = {VECTOR_PATH_LIST(PATH_ROW)};
#undef PATH_ROW
const int fftPathCount = sizeof fftPaths / sizeof fftPaths[0];

namespace {

// The row of the path the calls take, -1 until the first call chooses.
std::atomic<int> chosenPath{-1};

bool isPath(int path)
{
    return path >= 0 && path < fftPathCount;
}

} // namespace

int fft_path_count()
{
    return fftPathCount;
}

const char* fft_path_name(int path)
{
    return isPath(path) ? fftPaths[path].name : "none";
}

int fft_find_path(const char* name)
{
    for (int path = 0; path < fftPathCount; ++path)
        if (std::strcmp(fftPaths[path].name, name) == 0)
            return path;
    return -1;
}

int fft_path_priority(int path)
{
    return isPath(path) ? fftPaths[path].priority : -1;
}

bool fft_path_available(int path)
{
    return isPath(path) && fftPaths[path].available();
}

bool fft_use_path(int path)
{
    if (!fft_path_available(path))
        return false;
    chosenPath.store(path);
    return true;
}

// SSE2, which every x86-64 processor has, is on the list: some path is
// always available.
int fft_current_path()
{
    int path = chosenPath.load();
    if (path < 0) {
        int unset = -1;
        chosenPath.compare_exchange_strong(unset, preferredVectorPath(fftPaths, fftPathCount));
        path = chosenPath.load();
    }
    return path;
}

const FftKernels& fftKernels()
{
    return *fftPaths[fft_current_path()].kernels;
}
